// Start-up: settings, the database handle, then either a database command or the server.
#include <sys/resource.h>

#include <chrono>
#include <iostream>
#include <string>
#include <string_view>

#include "api/settings.h"
#include "credentials/hash_pool.h"
#include "ground/log.h"
#include "server/config.h"
#include "server/http_server.h"
#include "server/metrics/metrics_routes.h"
#include "storage/copy/copy_db.h"
#include "storage/postgres/commands.h"
#include "storage/postgres/pool.h"
#include "storage/postgres/postgres_store.h"
#include "storage/postgres/schema_parts.h"
#include "storage/postgres/search_index.h"
#include "storage/postgres/search_words_build.h"
#include "storage/sqlite/commands.h"
#include "storage/sqlite/database.h"
#include "storage/sqlite/layout.h"
#include "storage/sqlite/sqlite_store.h"
#include "storage/store.h"

int main(int argc, char** argv) {
  using namespace qm;
  const config::Settings& settings = config::loadOrExit();
  api::TrustedProxies trustedProxies;
  if (Status parsed = api::TrustedProxies::parse(settings.trustedProxies, &trustedProxies);
      !parsed.ok()) {
    log::fatal("[FATAL] TRUSTED_PROXIES is not a list of addresses and CIDR ranges:",
               parsed.message());
  }
  api::configure({settings.secretKey, settings.maxStorage, settings.loginWindowSeconds * 1000,
                  std::move(trustedProxies)});

  // Making the handle opens nothing: the commands decide by whether the file exists.
  storage::sqlite::install("database.db");

  const std::string_view command = argc > 1 ? argv[1] : "";
  if (!settings.databaseUrl.empty()) {
    // PostgreSQL: the database must answer before anything runs, which one connection tells.
    // A command runs on it; the server on connections of its engine, opened as it needs them.
    const std::chrono::seconds timeout(settings.databaseTimeout);
    storage::postgres::openOrExit(settings.databaseUrl, 1, timeout);
    if (command == "copy_db") {
      storage::copyDb();
      return 0;
    }
    if (storage::postgres::runCommand(command, std::cin)) return 0;
    if (Status completed = storage::postgres::completeLayout(); !completed.ok()) {
      log::write("[ERROR] Unknown in main() layout at", log::secondsColon(), completed.message());
    }
    // A database made before the summaries or the search gets their indexes now; should that
    // fail, the server serves everything else and logs why.
    if (Status completed = storage::postgres::completeSummaryIndexes(); !completed.ok()) {
      log::write("[ERROR] Unknown in main() summary indexes at", log::secondsColon(),
                 completed.message());
    }
    // A database made before the search gets its index now; should that fail, the server
    // serves everything else and logs why.
    if (Status completed = storage::postgres::completeSearchIndex(); !completed.ok()) {
      log::write("[ERROR] Unknown in main() search index at", log::secondsColon(),
                 completed.message());
    }
    // Then the words the search narrows its candidates with: for every note of a database
    // made before them, again when this build splits words under another Unicode version, and
    // for the notes still pending (other programs' writes, or a stop before the catch-up).
    if (Status completed = storage::postgres::completeSearchWords(); !completed.ok()) {
      log::write("[ERROR] Unknown in main() search words at", log::secondsColon(),
                 completed.message());
    }
    storage::postgres::pool().closeIdle();
    storage::postgres::install(settings.databaseUrl,
                               static_cast<size_t>(settings.databaseConnections), timeout);
  } else if (command == "copy_db") {
    log::fatal("[FATAL] copy_db needs DATABASE_URL: the PostgreSQL database to copy into");
  }
  if (command == "init_db") {
    storage::sqlite::initDb(std::cin);
    return 0;
  }
  if (command == "migrate_db") {
    storage::sqlite::migrateDb(std::cin);
    return 0;
  }

  // An earlier layout keeps tokens in the clear, which the lookups never match: served as it
  // is, every client would be logged out.
  if (settings.databaseUrl.empty() &&
      storage::sqlite::holdsEarlierLayout(storage::sqlite::processDatabase().path())) {
    log::fatal(
        "[FATAL] database.db has the layout of an earlier version: back it up, run migrate_db, "
        "then start the server again");
  }
  // A file made before an index was added to the layout gets it now. It only speeds reads up,
  // so a file that cannot take it yet (another process holding the write lock) is served
  // without it.
  if (settings.databaseUrl.empty()) {
    if (Status completed = storage::sqlite::completeIndexes(storage::sqlite::processDatabase());
        !completed.ok()) {
      log::write("[ERROR] Unknown in main() index at", log::secondsColon(), completed.message());
    }
  }

  // Every connection holds a descriptor, and the soft limit is often 1024: take all that the
  // hard limit allows, so a thousand idle clients cannot shut everybody else out.
  if (rlimit files{}; getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  http::Server server;
  log::write("[INFO] Server started at", log::unixSeconds());
  log::write("[INFO] Welcome to Quillmere! Today we are running on IP " + settings.host +
             " on port " + std::to_string(settings.port) + ".");
  if (Status listening = server.listen(settings.host, settings.port); !listening.ok()) {
    log::fatal("[FATAL] Server failed to begin operations at", log::unixSeconds(),
               listening.message());
  }
  if (settings.metricsPort != 0) {
    metrics::watchApi(server.apiState());
    if (Status listening =
            server.listenMetrics(settings.metricsHost, settings.metricsPort, &metrics::answer);
        !listening.ok()) {
      log::fatal("[FATAL] Metrics failed to begin operations at", log::unixSeconds(),
                 listening.message());
    }
    log::write("[INFO] Metrics on IP " + settings.metricsHost + " on port " +
               std::to_string(settings.metricsPort) + ".");
  }
  // Requests that outlive the grace may still wait for a hash or a write. The pool and the
  // store's writes stop while the server can still answer them, and before its contexts go: else
  // they would resume those requests on destroyed contexts.
  server.run([] {
    credentials::hashPool().stop();
    storage::store().stop();
  });
  // No request runs any more: closing the connections checkpoints SQLite's write-ahead log
  // and ends the PostgreSQL sessions.
  if (Status closed = storage::store().close(); !closed.ok()) {
    log::write("[ERROR] Unknown in main() defer at", log::secondsColon(), closed.message());
  }
  log::write("[INFO] Server stopped at", log::unixSeconds());
  return 0;
}

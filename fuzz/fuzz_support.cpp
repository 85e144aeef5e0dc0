/*
 * Builds the scratch server environment once per process and reports findings by aborting. The
 * first prepareServer() call runs makePrepared(), which writes a config, loads the settings,
 * creates the database and adds an account with a session; later calls return the same object. A
 * failed set-up step ends in fail() too, through check().
 */
#include "fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <utility>

#include "api/settings.h"
#include "credentials/digest.h"
#include "server/config.h"
#include "storage/sqlite/database.h"
#include "storage/sqlite/sqlite_store.h"

namespace qm::fuzz {
namespace {

// A file that cannot be opened gives an empty string, not an error.
std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs at exit while the static in prepareServer() is still alive, so that call only returns the
// path. The error_code overload keeps a failed removal from throwing.
void removeDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(prepareServer().directory, ignored);
}

Prepared makePrepared() {
  Prepared prepared;
  std::string pattern = (std::filesystem::temp_directory_path() / "quillmere-fuzz-XXXXXX").string();
  // mkdtemp() overwrites the six X characters in place, so pattern then holds the real directory
  // name.
  check(mkdtemp(pattern.data()) != nullptr, "mkdtemp failed");
  prepared.directory = pattern;

  {
    // The enclosing block closes the stream, so the text is on file before loadOrExit() reads it.
    std::ofstream config(prepared.directory + "/config.ini");
    config << "[config]\nHOST = 127.0.0.1\nPORT = 1\nSECRET_KEY = fuzz-secret\n"
              "MAX_STORAGE = 100000\n";
  }
  // The settings come through the real start-up reader, which looks in the working directory.
  const auto previous = std::filesystem::current_path();
  std::filesystem::current_path(prepared.directory);
  const config::Settings& settings = config::loadOrExit();
  api::Settings handlerSettings;
  handlerSettings.secretKey = settings.secretKey;
  handlerSettings.maxStorage = settings.maxStorage;
  api::configure(std::move(handlerSettings));
  std::filesystem::current_path(previous);

  storage::sqlite::install(prepared.directory + "/database.db");
  Status status = storage::sqlite::processDatabase().execScript(readWhole(QUILLMERE_SCHEMA));
  check(status.ok(), "schema.sql failed", status.message());
  status = storage::sqlite::processDatabase().exec(
      "INSERT INTO users (username, password, created) VALUES ('fuzzer', 'none', '0')", {});
  check(status.ok(), "inserting the account failed", status.message());
  storage::sqlite::Rows rows;
  status = storage::sqlite::processDatabase().query(
      "SELECT id FROM users WHERE username = 'fuzzer'", {}, &rows);
  check(status.ok() && rows.next() && rows.readInt(0, &prepared.userId).ok(),
        "reading the account id failed");
  rows.close();
  // The session row stores the digest, while requests carry kToken itself.
  const std::string digest = credentials::tokenDigest(kToken);
  status = storage::sqlite::processDatabase().exec(
      "INSERT INTO sessions (session, id, device) VALUES (?, ?, 'fuzz')",
      {std::string_view(digest), prepared.userId});
  check(status.ok(), "inserting the session failed", status.message());
  return prepared;
}

}  // namespace

const Prepared& prepareServer() {
  static const Prepared prepared = makePrepared();
  // Registered after `prepared` is complete, so it runs before `prepared` is destroyed.
  static const bool removedAtExit = std::atexit(removeDirectory) == 0;
  (void)removedAtExit;
  return prepared;
}

void fail(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "fuzz finding: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) {
    std::fprintf(stderr, "  detail: %.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  // abort() skips atexit handlers, so the scratch directory remains after a finding.
  std::abort();
}

}  // namespace qm::fuzz

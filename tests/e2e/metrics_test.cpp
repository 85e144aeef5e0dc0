// The metrics listener end to end: what it serves and what the API port does not, the names
// and types of the metrics, counts that move with requests, no secret in the output, the
// readiness check, and no listener without the setting.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "account_support.h"
#include "harness.h"
#include "metrics_support.h"
#include "postgres_support.h"
#include "server_database.h"

namespace qm::test {
namespace {

// Each scraping test brings up its own metered server, sends it known requests and reads the
// metrics page back as text. From that text familyTypes gives the type of each metric name and
// seriesValue the number of one labelled series. Counters that sign-up already moves are read
// before and after the requests and compared by difference, so the first scrape must come after
// the account is made. The names expected, and one label, depend on whether the suite runs on
// PostgreSQL or SQLite.
const Headers kVersion200 = {{"X-Quillmere-Version", "200"}};

// The quotes around both values come from jsonString, not from the text here, so pass the username
// and password raw.
std::string loginBody(const std::string& username, const std::string& password) {
  return "{\"passwordchange\":\"\",\"username\":" + jsonString(username) +
         ",\"password\":" + jsonString(password) + "}";
}

TEST(Metrics, TheListenerServesMetricsAndReadinessAndTheApiPortNeither) {
  MeteredServer metered;
  HttpResponse metrics = request(metered.metricsPort, "GET", "/metrics");
  EXPECT_EQ(metrics.status, 200);
  EXPECT_EQ(metrics.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  HttpResponse ready = request(metered.metricsPort, "GET", "/ready");
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "ready\n");
  // Each port answers only its own routes.
  for (const char* path : {"/metrics", "/ready"}) {
    EXPECT_EQ(metered.server.get(path).status, 404) << path;
  }
  EXPECT_EQ(request(metered.metricsPort, "GET", "/api/version").status, 404);
  // The login body is well formed, so the 404 tells of a route this port lacks and not of a bad
  // request.
  EXPECT_EQ(request(metered.metricsPort, "POST", "/api/login", loginBody("a", "b")).status, 404);
  // Comparing whole sets means a third listening port would fail the test, not just a missing one.
  EXPECT_EQ(listeningPorts(metered.server.pid()),
            (std::set<int>{metered.server.port(), metered.metricsPort}));
}

// A balancer asks /ready before it sends requests: a server whose database is gone says so
// with 503 and why, in one line, and is ready again once the database is back.
TEST(Metrics, ReadinessFollowsTheDatabase) {
  QM_POSTGRES_ONLY("a database server that stops and starts under a running server");
  // The test stops and starts the database server, so it needs a cluster of its own.
  PrivateCluster cluster;
  FreshDatabase database(cluster.url());
  database.createTables();
  TestServer::Options options;
  options.databaseUrl = database.url();
  MeteredServer metered(options);
  // Asks /ready until it answers with the wanted status or 60 seconds have passed, and returns the
  // last reply either way. A time-out is therefore no failure in itself: the caller must check
  // what came back.
  auto readyUntil = [&](int status) {
    HttpResponse ready;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      ready = request(metered.metricsPort, "GET", "/ready");
      // The deadline is looked at after the request, so there is at least one real reply to
      // return.
      if (ready.status == status || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // between two looks
    }
    return ready;
  };
  EXPECT_EQ(readyUntil(200).body, "ready\n");

  cluster.down();
  // What it answered lately holds for a second; then it asks again and finds no database.
  const HttpResponse gone = readyUntil(503);
  EXPECT_EQ(gone.status, 503);
  // rfind with position 0 can match only at the very start, which makes this a prefix test.
  EXPECT_EQ(gone.body.rfind("the database failed: ", 0), 0u) << gone.body;
  // The first newline must also be the last character: in "abc\n" it is found at 3, and the size
  // is 4. An empty body would pass too, since npos equals 0 - 1 in size_t, but the prefix check
  // above fails it.
  EXPECT_EQ(gone.body.find('\n'), gone.body.size() - 1) << "not one line: " << gone.body;

  cluster.up();
  const HttpResponse back = readyUntil(200);
  EXPECT_EQ(back.status, 200) << back.body;
  // The API is served again by the same process, which was not restarted along with its database.
  EXPECT_EQ(metered.server.get("/api/version").status, 200);
}

TEST(Metrics, NoListenerWithoutTheSetting) {
  TestServer server;
  EXPECT_EQ(listeningPorts(server.pid()), std::set<int>{server.port()});
  EXPECT_EQ(server.log().find("Metrics on"), std::string::npos) << server.log();
  EXPECT_EQ(server.get("/metrics").status, 404);
}

TEST(Metrics, NamesAndTypesFollowPrometheusConventions) {
  MeteredServer metered;
  signUp(metered.server, "typed");  // a hash, a write, a request of a route
  // Taken after the sign-up, so that metrics which appear only once something has happened have
  // had their cause.
  const std::map<std::string, std::string> types = familyTypes(metered.metrics());
  const std::map<std::string, std::string> expected = {
      {"quillmere_build_info", "gauge"},
      {"quillmere_http_requests_total", "counter"},
      {"quillmere_http_request_duration_seconds", "histogram"},
      {"quillmere_http_requests_in_flight", "gauge"},
      {"quillmere_http_connections_open", "gauge"},
      {"quillmere_http_connections_parked", "gauge"},
      {"quillmere_http_refusals_total", "counter"},
      {"quillmere_http_idle_cuts_total", "counter"},
      {"quillmere_hashing_queued", "gauge"},
      {"quillmere_hashing_running", "gauge"},
      {"quillmere_hashing_completed_total", "counter"},
      {"quillmere_hashing_skipped_total", "counter"},
      {"quillmere_hashing_wait_seconds", "histogram"},
      {"quillmere_body_budget_capacity_bytes", "gauge"},
      {"quillmere_body_budget_granted_bytes", "gauge"},
      {"quillmere_body_budget_waiting_requests", "gauge"},
      {"quillmere_storage_write_batches_total", "counter"},
      {"quillmere_storage_write_failures_total", "counter"},
      {"quillmere_storage_write_batch_size", "histogram"},
      {"quillmere_storage_commit_duration_seconds", "histogram"},
      {"quillmere_storage_writes_queued", "gauge"},
      {"process_cpu_seconds_total", "counter"},
      {"process_resident_memory_bytes", "gauge"},
      {"process_virtual_memory_bytes", "gauge"},
      {"process_start_time_seconds", "gauge"},
      {"process_open_fds", "gauge"},
      {"process_max_fds", "gauge"},
  };
  for (const auto& [name, type] : expected) {
    auto found = types.find(name);
    // ASSERT and not EXPECT: the next line dereferences the iterator, which must not be the end.
    ASSERT_NE(found, types.end()) << name << " missing";
    EXPECT_EQ(found->second, type) << name;
  }
  // Families that exist for one storage engine only. Both branches name the map type because bare
  // braces have no type for the conditional operator to work with.
  const std::map<std::string, std::string> engine =
      onPostgres()
          ? std::map<std::string, std::string>{{"quillmere_postgres_connections_in_use", "gauge"},
                                               {"quillmere_postgres_connections_idle", "gauge"},
                                               {"quillmere_postgres_connection_waiters", "gauge"},
                                               {"quillmere_postgres_connection_waits_total",
                                                "counter"},
                                               {"quillmere_postgres_connection_wait_seconds",
                                                "histogram"},
                                               {"quillmere_postgres_reconnects_total", "counter"}}
          : std::map<std::string, std::string>{
                {"quillmere_sqlite_wal_frames_total", "counter"},
                {"quillmere_sqlite_checkpoints_total", "counter"},
                {"quillmere_sqlite_batch_writes", "gauge"},
                {"quillmere_sqlite_search_unindexed_notes", "gauge"}};
  // A missing family compares as an empty string, so it is reported as a mismatch where a bare
  // at() would throw.
  for (const auto& [name, type] : engine) EXPECT_EQ(types.count(name) ? types.at(name) : "", type);
  // Goes over what the server really serves, so a family in neither list above must keep the
  // naming rules as well.
  for (const auto& [name, type] : types) {
    EXPECT_TRUE(name.rfind("quillmere_", 0) == 0 || name.rfind("process_", 0) == 0) << name;
    if (type == "counter") {
      EXPECT_TRUE(name.ends_with("_total")) << name;
    }
  }
  const std::string text = metered.metrics();
  // The value is a constant 1; the information is in the labels.
  EXPECT_EQ(seriesValue(text, "quillmere_build_info{engine=\"" +
                                  std::string(onPostgres() ? "postgres" : "sqlite") +
                                  "\",version=\"2.0.0\"}"),
            1);
  // The floor also catches a wrong unit: a process of 20 MB would read about 20000 in kilobytes,
  // or 5000 in pages of 4 kB.
  EXPECT_GT(seriesValue(text, "process_resident_memory_bytes"), 1e6);
  EXPECT_GT(seriesValue(text, "process_open_fds"), 3);
}

TEST(Metrics, CountsMoveWithRequests) {
  MeteredServer metered;
  const TestServer& server = metered.server;
  // Before the first scrape, so that the hash and the writes of the sign-up stay out of the
  // differences.
  signUp(server, "counted", "right");
  const std::string before = metered.metrics();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(server.get("/api/version").status, 200);
  EXPECT_EQ(server.post("/api/login", loginBody("counted", "wrong"), kVersion200).status, 401);
  EXPECT_EQ(server.post("/api/login", loginBody("counted", "right"), kVersion200).status, 200);
  // Sent raw because the request is malformed on purpose: its second header line has no colon.
  EXPECT_EQ(parseResponse(sendRaw(server.port(), "GET / HTTP/1.1\r\nHost: x\r\nBad header\r\n\r\n"))
                .status,
            400);
  // One header value of 70 * 1024 = 71680 bytes, which is refused for its size with 431.
  EXPECT_EQ(parseResponse(sendRaw(server.port(), "GET /api/version HTTP/1.1\r\nHost: x\r\nX: " +
                                                     std::string(70 * 1024, 'a') + "\r\n\r\n"))
                .status,
            431);
  const std::string after = metered.metrics();

  const auto moved = [&](const std::string& series) {
    return seriesValue(after, series) - seriesValue(before, series);
  };
  EXPECT_EQ(moved("quillmere_http_requests_total{code=\"200\",route=\"/api/version\"}"), 3);
  EXPECT_EQ(moved("quillmere_http_request_duration_seconds_count{route=\"/api/version\"}"), 3);
  EXPECT_EQ(moved("quillmere_http_requests_total{code=\"401\",route=\"/api/login\"}"), 1);
  EXPECT_EQ(moved("quillmere_http_requests_total{code=\"200\",route=\"/api/login\"}"), 1);
  // The time taken varies from run to run, so the sum need only have grown.
  EXPECT_GT(moved("quillmere_http_request_duration_seconds_sum{route=\"/api/login\"}"), 0);
  EXPECT_EQ(moved("quillmere_http_refusals_total{code=\"400\"}"), 1);
  EXPECT_EQ(moved("quillmere_http_refusals_total{code=\"431\"}"), 1);
  // Two logins, two hashes: the wrong password has to be hashed as well before it can be refused.
  EXPECT_EQ(moved("quillmere_hashing_completed_total"), 2);
  EXPECT_EQ(moved("quillmere_hashing_wait_seconds_count"), 2);
  // Each login writes its count and then settles it, and the right one opens a session.
  EXPECT_GE(moved("quillmere_storage_write_batches_total"), 3);
  // The scrape that reports this 0 was itself being answered, so requests to the metrics listener
  // are not in the gauge.
  EXPECT_EQ(seriesValue(after, "quillmere_http_requests_in_flight"), 0);
  // The scrape before this one was answered on the metrics listener.
  EXPECT_GE(seriesValue(after, "quillmere_http_requests_total{code=\"200\",route=\"/metrics\"}"),
            1);
}

TEST(Metrics, InternalErrorsAreCountedByTheirCode) {
  MeteredServer metered;
  const std::string token = signUp(metered.server, "broken");
  // Done after the sign-up, which needs a whole database. The token still gets the request past
  // the session check, and the failure comes from the query on notes.
  ServerDatabase(metered.server).hideTable("notes");
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(metered.server.post("/api/listnotes", tokenBody(token)).status, 500);
  }
  const std::string text = metered.metrics();
  // Indexing gives an empty string for an absent family, so the comparison fails cleanly.
  EXPECT_EQ(familyTypes(text)["quillmere_internal_errors_total"], "counter");
  // The label holds the error code of the route, not the HTTP status. The server is fresh, so the
  // total is exactly the two failed requests.
  EXPECT_EQ(
      seriesValue(text, "quillmere_internal_errors_total{code=\"UNKNOWN-API-LISTNOTES-DBQUERY\"}"),
      2);
}

TEST(Metrics, TheOutputHoldsNoSecretTokenOrName) {
  TestServer::Options options;
  options.secret = "metrics-secret-7f3a9c";
  MeteredServer metered(options);
  const TestServer& server = metered.server;
  const std::string token = signUp(server, "SecretiveUser", "hunter2-password");
  const std::string second = logIn(server, "SecretiveUser", "hunter2-password");
  // These three requests put a live token, the master key and an unknown token through the server.
  // Their replies don't matter here.
  server.post("/api/listnotes", tokenBody(token));
  server.post("/api/listusers", "{\"masterkey\":\"metrics-secret-7f3a9c\"}");
  server.post("/api/loggedin", tokenBody("not-a-token-but-secret-looking"));
  const std::string text = metered.metrics();
  // An empty string is found in any text, so an empty token would look like a leak in the loop
  // below.
  ASSERT_FALSE(token.empty());
  // The first 32 characters of the token are searched for too, so a shortened token is caught, and
  // so is the username in lower case.
  for (const std::string& secret :
       {token, second, token.substr(0, 32), std::string("metrics-secret-7f3a9c"),
        std::string("SecretiveUser"), std::string("secretiveuser"), std::string("hunter2-password"),
        std::string("not-a-token-but-secret-looking")}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << "the output holds " << secret;
  }
}

TEST(Metrics, AThrottledLoginCostsNoHash) {
  MeteredServer metered;
  const TestServer& server = metered.server;
  signUp(server, "guarded", "right");
  const std::string before = metered.metrics();
  // Five wrong passwords are each hashed and refused, which brings the account to its limit.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(server.post("/api/login", loginBody("guarded", "w"), kVersion200).status, 401);
  }
  // The password is right this time, so the 429 shows that the throttle answers before the
  // password is looked at.
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(server.post("/api/login", loginBody("guarded", "right"), kVersion200).status, 429);
  }
  const std::string after = metered.metrics();
  // Of the 25 logins only the first five cost a hash; any of the 20 throttled ones reaching the
  // hasher would push this above 5.
  EXPECT_EQ(seriesValue(after, "quillmere_hashing_completed_total") -
                seriesValue(before, "quillmere_hashing_completed_total"),
            5);
  EXPECT_EQ(seriesValue(after, "quillmere_http_requests_total{code=\"429\",route=\"/api/login\"}"),
            20);
}

TEST(Metrics, AMetricsPortOutsideTheRangeStopsTheStart) {
  ScratchDir dir;
  // The file gives a free API port, so the metrics port is what stops the start.
  dir.write("config.ini", configText(freePort()));
  // 70000 is a well-formed number but above 65535, so this tests the range and not the parsing.
  RunResult run = runBinary(dir.path(), {}, std::nullopt, {{"CONFIG.METRICS_PORT", "70000"}});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NE(run.log.find("[FATAL] METRICS_PORT is not a port number from 1 to 65535"),
            std::string::npos)
      << run.log;
}

}  // namespace
}  // namespace qm::test

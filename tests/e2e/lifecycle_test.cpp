// The server's life end to end where it meets the operating system: stopping with work still
// queued, a small stack limit, clients that hang up, and a host name to listen on.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "metrics_support.h"
#include "note_helpers.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

const Headers kVersion200 = {{"X-Quillmere-Version", "200"}};

std::string loginBody(const std::string& username, const std::string& password) {
  return "{\"passwordchange\":\"\",\"username\":" + jsonString(username) +
         ",\"password\":" + jsonString(password) + "}";
}

std::string loginRequest(const std::string& username, const std::string& password) {
  const std::string body = loginBody(username, password);
  return "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Quillmere-Version: 200\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// CPU time (user and system) that process `pid` has used so far, in seconds.
double cpuSeconds(int pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(file)), {});
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  long long ticks = 0;
  for (int index = 3; fields >> field && index <= 15; ++index) {
    if (index >= 14) ticks += std::stoll(field);  // utime, stime
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Waits until the process's CPU time stops growing (or a minute passes); returns it.
double cpuSecondsOnceIdle(int pid) {
  double last = cpuSeconds(pid);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(300ms);
    const double now = cpuSeconds(pid);
    if (now - last < 0.02) return now;
    last = now;
  }
  return last;
}

int usableCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
}

// Runs `body` with this thread (and so every process it starts) allowed on one CPU only.
template <typename Body>
void onOneCpu(Body body) {
  cpu_set_t saved, one;
  ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  body();
  sched_setaffinity(0, sizeof(saved), &saved);
}

// Logins sent at once, each on a connection of its own; the statuses once all have ended.
class LoginCrowd {
 public:
  LoginCrowd(const TestServer& server, int count, const std::string& username) {
    statuses_.resize(count);
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([&server, this, i, username] {
        statuses_[i] = server.post("/api/login", loginBody(username, "pw"), kVersion200).status;
      });
    }
  }
  std::vector<int> finish() {
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
    return statuses_;
  }
  ~LoginCrowd() { finish(); }

 private:
  std::vector<int> statuses_;
  std::vector<std::thread> threads_;
};

// Past the grace, requests still wait: 50 logins whose sessions wait for a lock that another
// process holds. The stop fails those writes, each login answers its internal error, and the
// process exits cleanly; nothing of theirs is stored.
TEST(Lifecycle, SigtermWhileLoginsWaitForAnotherProcesssLockFailsThemAndExitsCleanly) {
  constexpr int kLogins = 50;
  MeteredServer metered;
  TestServer& server = metered.server;
  signUp(server, "stopper");
  DatabaseFile locker(server);
  // Writes wait; reads go on.
  locker.exec(forEngine("BEGIN IMMEDIATE", "BEGIN; LOCK TABLE sessions IN EXCLUSIVE MODE"));
  const std::string before = metered.metrics();
  const double hashedBefore = seriesValue(before, "quillmere_hashing_completed_total");
  const double batchesBefore = seriesValue(before, "quillmere_storage_write_batches_total");

  LoginCrowd crowd(server, kLogins, "stopper");
  // Every login is being answered and none gets further. On SQLite the throttle's count of
  // the attempt comes before the hash and waits for the lock: nothing is hashed, no write
  // batch gets through, and every login's count is with the writer (in its batch or queued). On
  // PostgreSQL the throttle lets five checks of one name from one address run at once: those five
  // are hashed and wait to store their sessions, the others wait for them.
  constexpr int kChecksAtOnce = 5;
  const bool waiting = waitForMetrics(
      metered,
      {"quillmere_http_requests_in_flight", "quillmere_hashing_completed_total",
       "quillmere_hashing_queued", "quillmere_hashing_running",
       "quillmere_storage_write_batches_total", "quillmere_sqlite_batch_writes",
       "quillmere_storage_writes_queued"},
      [&](const std::vector<double>& v) {
        if (v[0] != kLogins || v[2] != 0 || v[3] != 0) return false;
        if (onPostgres()) return v[1] == hashedBefore + kChecksAtOnce;
        return v[1] == hashedBefore && v[4] == batchesBefore && v[5] + v[6] == kLogins;
      });
  ASSERT_TRUE(waiting) << metered.metrics() << server.log();
  EXPECT_EQ(server.stop(), 0) << server.log();
  const std::string log = server.log();
  EXPECT_NE(log.find("[INFO] Server stopped at"), std::string::npos) << log;
  // On SQLite a login's first write is the throttle's count of it, before the hash; the
  // PostgreSQL lock holds up the sessions alone.
  EXPECT_NE(log.find(onPostgres() ? "[ERROR] Unknown in /api/login session Exec() at"
                                  : "[ERROR] Unknown in /api/login throttle at"),
            std::string::npos)
      << log;

  EXPECT_EQ(crowd.finish(), std::vector<int>(kLogins, 500)) << log;
  locker.exec("ROLLBACK");
  EXPECT_EQ(locker.value("SELECT COUNT(*) FROM sessions"), "1");  // the sign-up's alone
  if (!onPostgres()) {
    EXPECT_EQ(locker.value("PRAGMA integrity_check"), "ok");
  }
}

// Past the grace, hashes are still queued: on one CPU the hashing pool has one thread, and
// 150 logins keep it busy for longer than the grace. The stop drops the queued hashes, lets
// the one in progress finish and exits cleanly; every login is answered, those whose hash was
// dropped with their internal error.
TEST(Lifecycle, SigtermWithHashesStillQueuedExitsCleanly) {
  constexpr int kLogins = 150;
  std::unique_ptr<MeteredServer> metered;
  onOneCpu([&] { metered = std::make_unique<MeteredServer>(); });
  TestServer* server = &metered->server;
  signUp(*server, "hasher");

  LoginCrowd crowd(*server, kLogins, "hasher");
  // Every login is being answered and hashes wait their turn.
  ASSERT_TRUE(
      waitForMetrics(*metered, {"quillmere_http_requests_in_flight", "quillmere_hashing_queued"},
                     [](const std::vector<double>& v) { return v[0] == kLogins && v[1] > 0; }))
      << metered->metrics();
  EXPECT_EQ(server->stop(), 0) << server->log();
  EXPECT_NE(server->log().find("[INFO] Server stopped at"), std::string::npos) << server->log();
  int answered = 0, failed = 0;
  for (int status : crowd.finish()) {
    answered += status == 200;
    failed += status == 500;
  }
  EXPECT_LT(answered, kLogins) << "every login was answered within the grace: nothing queued";
  EXPECT_EQ(answered + failed, kLogins) << server->log();
  EXPECT_NE(server->log().find("[ERROR] Unknown in /api/login verifyHash() at"), std::string::npos)
      << server->log();
}

// The body reader nests 10,000 levels deep; under `ulimit -s 256` the serving threads still
// have room for that, and the server goes on serving.
TEST(Lifecycle, DeepBodyUnderSmallStackLimitIsAnsweredAndServingGoesOn) {
  TestServer::Options options;
  options.stackLimitKiB = 256;
  TestServer server(options);

  const auto nested = [](int depth) {  // an object holding depth - 1 nested lists
    return "{\"a\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  HttpResponse deepest = server.post("/api/login", nested(10000));
  EXPECT_EQ(deepest.status, 400);
  EXPECT_EQ(deepest.body, "{\"error\":\"Missing or invalid field: passwordchange\"}");
  HttpResponse tooDeep = server.post("/api/login", nested(10001));
  EXPECT_EQ(tooDeep.status, 400);
  EXPECT_EQ(tooDeep.body, "{\"error\":\"Invalid JSON\"}");

  EXPECT_EQ(server.get("/api/version").status, 200);
  signUp(server, "smallstack");
  EXPECT_EQ(server.post("/api/login", loginBody("smallstack", "pw"), kVersion200).status, 200);
  EXPECT_EQ(server.stop(), 0) << server.log();
}

// Logins whose clients hang up at once are not hashed for nobody: once the flood has been
// sent, the server's CPU time soon stops growing, far short of a hash per login.
TEST(Lifecycle, LoginsWhoseClientsHangUpAreNotHashed) {
  TestServer server;
  signUp(server, "flood");
  const int pid = server.pid();

  // What one login's hash costs here, measured on logins that are waited for.
  constexpr int kMeasured = 4;
  const double beforeMeasured = cpuSeconds(pid);
  for (int i = 0; i < kMeasured; ++i) {
    ASSERT_EQ(server.post("/api/login", loginBody("flood", "pw"), kVersion200).status, 200);
  }
  const double perLogin = (cpuSecondsOnceIdle(pid) - beforeMeasured) / kMeasured;
  ASSERT_GT(perLogin, 0.0);

  const int flood = std::max(120, 8 * usableCpus());
  const std::string request = loginRequest("flood", "pw");
  const double beforeFlood = cpuSeconds(pid);
  for (int i = 0; i < flood; ++i) sendRaw(server.port(), request, 0ms);  // send, then close
  const double spent = cpuSecondsOnceIdle(pid) - beforeFlood;

  std::printf("flood of %d logins cost %.2f s of CPU, %.1f logins' worth (%.3f s each)\n", flood,
              spent, spent / perLogin, perLogin);
  EXPECT_LT(spent, flood * perLogin / 3) << "most of the hashes ran for clients that had gone";
  EXPECT_EQ(server.post("/api/login", loginBody("flood", "pw"), kVersion200).status, 200);
  EXPECT_EQ(server.log().find("[ERROR]"), std::string::npos) << server.log();
}

// HOST given as a name listens on the name's IPv4 address: "localhost" answers on 127.0.0.1.
TEST(Lifecycle, HostNameListensOnItsIpv4Address) {
  TestServer::Options options;
  options.env["CONFIG.HOST"] = "localhost";
  TestServer server(options);
  EXPECT_EQ(server.get("/api/version").status, 200);
  EXPECT_NE(server.log().find("running on IP localhost on port"), std::string::npos)
      << server.log();
}

}  // namespace
}  // namespace qm::test

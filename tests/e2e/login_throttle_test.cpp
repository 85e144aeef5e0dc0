// The login throttle end to end: the limits of a name with an address and of an address
// alone, their windows and Retry-After, a success clearing its pair, the owner logging in from
// elsewhere while a guesser is refused, the client's address behind trusted proxies, and the
// counts shared by two servers of one database.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "auth_support.h"
#include "harness.h"
#include "server_database.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

const char kThrottled[] = "{\"error\":\"Too many failed logins. Try again in 15 minutes.\"}";

std::string loginBody(const std::string& username, const std::string& password) {
  return "{\"passwordchange\":\"\",\"username\":" + jsonString(username) +
         ",\"password\":" + jsonString(password) + "}";
}

// A version-2 login, through X-Forwarded-For when `forwardedFor` is given.
HttpResponse logInAs(const TestServer& server, const std::string& username,
                     const std::string& password, const std::string& forwardedFor = "") {
  Headers headers = {{"X-Quillmere-Version", "200"}};
  if (!forwardedFor.empty()) headers.emplace_back("X-Forwarded-For", forwardedFor);
  return server.post("/api/login", loginBody(username, password), headers);
}

// The same login sent from another loopback address, `source` (127.0.0.2 and so on).
HttpResponse logInFrom(const TestServer& server, const std::string& source,
                       const std::string& username, const std::string& password) {
  const std::string body = loginBody(username, password);
  const std::string bytes =
      "POST /api/login HTTP/1.1\r\nHost: x\r\nConnection: close\r\nX-Quillmere-Version: 200\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, source.c_str(), &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(server.port()));
  inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  std::string raw;
  if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 &&
      connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) == 0 &&
      send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    char buffer[4096];
    for (ssize_t got; (got = recv(fd, buffer, sizeof buffer, 0)) > 0;) raw.append(buffer, got);
  } else {
    ADD_FAILURE() << "cannot send from " << source << ": " << std::strerror(errno);
  }
  close(fd);
  return parseResponse(raw);
}

// `count` wrong passwords for `username`, each answered 401 "Incorrect password".
void guess(const TestServer& server, const std::string& username, int count,
           const std::string& forwardedFor = "") {
  for (int i = 0; i < count; ++i) {
    HttpResponse response = logInAs(server, username, "wrong-" + std::to_string(i), forwardedFor);
    EXPECT_EQ(response.status, 401) << "guess " << i << ": " << response.body;
    EXPECT_EQ(response.body, errorBody("Incorrect password"));
  }
}

// Checks a refusal: 429, the message, and a Retry-After of whole seconds within `window`.
void expectThrottled(const HttpResponse& response, const std::string& body = kThrottled,
                     int window = 900) {
  EXPECT_EQ(response.status, 429) << response.body;
  EXPECT_EQ(response.body, body);
  const std::string retryAfter = response.header("retry-after");
  ASSERT_FALSE(retryAfter.empty()) << "no Retry-After";
  const int seconds = std::stoi(retryAfter);
  EXPECT_GT(seconds, window - 60) << retryAfter;
  EXPECT_LE(seconds, window) << retryAfter;
}

TestServer::Options withEnv(std::map<std::string, std::string> env) {
  TestServer::Options options;
  options.env = std::move(env);
  return options;
}

TEST(LoginThrottle, FiveFailuresOfANameFromAnAddressRefuseThatPairOnly) {
  TestServer server;
  signUp(server, "Owner", "right");
  guess(server, "owner", 5);
  // The sixth, and the right password too, are refused before the password is checked; the
  // name counts in any letter case.
  expectThrottled(logInAs(server, "owner", "wrong-5"));
  expectThrottled(logInAs(server, "OWNER", "right"));
  // The owner elsewhere is not locked out, and other names from the guesser's address are
  // still checked.
  EXPECT_EQ(logInFrom(server, "127.0.0.2", "Owner", "right").status, 200);
  EXPECT_EQ(logInAs(server, "nobody", "x").body, errorBody("User does not exist"));
  EXPECT_EQ(logInFrom(server, "127.0.0.2", "Owner", "wrong").status, 401);
}

TEST(LoginThrottle, ASuccessClearsThePair) {
  TestServer server;
  signUp(server, "forgetful", "right");
  guess(server, "forgetful", 4);
  EXPECT_EQ(logInAs(server, "forgetful", "right").status, 200);
  // The four before no longer count: five more are checked, the sixth is refused.
  guess(server, "forgetful", 5);
  expectThrottled(logInAs(server, "forgetful", "right"));
}

TEST(LoginThrottle, UnknownNamesCountForTheAddressUpToItsLimit) {
  TestServer server;
  signUp(server, "bystander", "right");
  for (int i = 0; i < 100; ++i) {
    HttpResponse response = logInAs(server, "probe" + std::to_string(i), "x");
    ASSERT_EQ(response.body, errorBody("User does not exist")) << "probe " << i;
  }
  // Every login from the address is refused now, of any name; other addresses are not.
  expectThrottled(logInAs(server, "bystander", "right"));
  expectThrottled(logInAs(server, "probe-new", "x"));
  EXPECT_EQ(logInFrom(server, "127.0.0.3", "bystander", "right").status, 200);
}

TEST(LoginThrottle, TheWindowPassesAndTheOwnerGetsIn) {
  TestServer server(withEnv({{"CONFIG.LOGIN_WINDOW_SECONDS", "5"}}));
  // Failures of a name that does not exist yet count for it too, and cost no hash: the five
  // come within a moment, however slow the machine.
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(logInAs(server, "patient", "x").body, errorBody("User does not exist"));
  }
  signUp(server, "patient", "right");
  expectThrottled(logInAs(server, "patient", "right"),
                  "{\"error\":\"Too many failed logins. Try again in 1 minutes.\"}", 5);
  // Refused until the oldest failure is five seconds old, then let through.
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  HttpResponse response;
  for (;;) {
    response = logInAs(server, "patient", "right");
    if (response.status != 429 || std::chrono::steady_clock::now() > deadline) break;
    std::this_thread::sleep_for(50ms);  // between two looks: refused logins cost nothing
  }
  EXPECT_EQ(response.status, 200) << response.body;
}

TEST(LoginThrottle, ManyLoginsOfOneAccountAtOnceAreAllLetThrough) {
  TestServer server;
  signUp(server, "busy", "right");
  std::vector<std::thread> clients;
  std::atomic<int> loggedIn{0};
  for (int i = 0; i < 12; ++i) {
    clients.emplace_back([&] {
      if (logInAs(server, "busy", "right").status == 200) ++loggedIn;
    });
  }
  for (std::thread& client : clients) client.join();
  EXPECT_EQ(loggedIn, 12);
}

// ---------------------------------------------------------------------------------------
// The client's address behind proxies

TEST(LoginThrottle, ATrustedProxyNamesTheClientInXForwardedFor) {
  TestServer server(withEnv({{"CONFIG.TRUSTED_PROXIES", "10.1.0.0/16 127.0.0.1, ::1"}}));
  signUp(server, "proxied", "right");
  guess(server, "proxied", 5, "203.0.113.7");
  expectThrottled(logInAs(server, "proxied", "right", "203.0.113.7"));
  // Another client behind the proxy is not locked out.
  EXPECT_EQ(logInAs(server, "proxied", "right", "203.0.113.8").status, 200);
  // The right-most address that is no trusted proxy is the client: what the client wrote
  // itself, to the left of it, changes nothing, and trusted hops to its right are skipped.
  expectThrottled(logInAs(server, "proxied", "right", "198.51.100.1, 203.0.113.7"));
  expectThrottled(logInAs(server, "proxied", "right", "203.0.113.7, 10.1.4.4"));
  HttpResponse twoHeaders = server.post("/api/login", loginBody("proxied", "right"),
                                        {{"X-Quillmere-Version", "200"},
                                         {"X-Forwarded-For", "203.0.113.7"},
                                         {"X-Forwarded-For", "10.1.0.9"}});
  expectThrottled(twoHeaders);
  // Without the header the proxy itself is the client.
  EXPECT_EQ(logInAs(server, "proxied", "right").status, 200);
}

TEST(LoginThrottle, XForwardedForFromAnUntrustedPeerIsIgnored) {
  // Only 127.0.0.2 is trusted, and the test connects from 127.0.0.1.
  TestServer server(withEnv({{"CONFIG.TRUSTED_PROXIES", "127.0.0.2"}}));
  signUp(server, "forger", "right");
  guess(server, "forger", 5, "203.0.113.1");
  // A forged header names another client each time: the peer is counted all the same.
  expectThrottled(logInAs(server, "forger", "right", "203.0.113.2"));
  expectThrottled(logInAs(server, "forger", "right"));
}

TEST(LoginThrottle, AMalformedTrustedProxiesSettingStopsTheStart) {
  ScratchDir dir;
  dir.write("config.ini", configText(freePort()));
  RunResult run = runBinary(dir.path(), {}, std::nullopt, {{"CONFIG.TRUSTED_PROXIES", "10.0.0/8"}});
  EXPECT_EQ(run.exitStatus, 1);
  EXPECT_NE(run.log.find("[FATAL] TRUSTED_PROXIES is not a list of addresses and CIDR ranges: "
                         "not an address or CIDR range: 10.0.0/8"),
            std::string::npos)
      << run.log;
}

TEST(LoginThrottle, ADatabaseMadeBeforeTheTableGetsItAtStartUp) {
  TestServer server;
  signUp(server, "earlier", "right");
  server.stop();
  ServerDatabase(server).script("DROP TABLE login_failures");
  server.restart();
  EXPECT_EQ(ServerDatabase(server).query("SELECT COUNT(*) FROM login_failures"),
            (std::vector<ServerDatabase::Row>{{"0"}}));
  guess(server, "earlier", 5);
  expectThrottled(logInAs(server, "earlier", "right"));
  EXPECT_EQ(server.log().find("[ERROR]"), std::string::npos) << server.log();
}

// ---------------------------------------------------------------------------------------
// Several servers

TEST(LoginThrottle, TwoServersOfOneDatabaseShareTheCount) {
  QM_POSTGRES_ONLY("several servers share a database on PostgreSQL");
  TestServer first;
  TestServer::Options options;
  options.databaseUrl = first.databaseUrl();
  TestServer second(options);
  signUp(first, "shared", "right");
  guess(first, "shared", 3);
  guess(second, "shared", 2);
  expectThrottled(logInAs(first, "shared", "right"));
  expectThrottled(logInAs(second, "shared", "right"));
  EXPECT_EQ(logInFrom(second, "127.0.0.2", "shared", "right").status, 200);
}

}  // namespace
}  // namespace qm::test

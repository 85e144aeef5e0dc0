// The HTTP front end to end: routing, redirects, cross-origin headers, protocol limits and
// the orderly stop.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness.h"

namespace qm::test {
namespace {

// Sends requests, some built by the harness and some written byte by byte, to a real server
// process and checks the replies and how the connection ends. The FrontTest cases share one
// server, started before the first and stopped after the last, so a case that brought it down
// would fail those after it. Cases that need exact bytes or count replies use sendRaw and look at
// the raw text; the others let the harness build the request and parse one reply. The lifecycle
// test starts its own server because it has to stop it.
const char kVersionBody[] = "Quillmere Version 2.0 Beta 1";

// Names are given in lower case because parseResponse stores them so. A missing header reads as an
// empty string and fails the comparison too.
void expectCrossOrigin(const HttpResponse& response) {
  EXPECT_EQ(response.header("access-control-allow-origin"), "*");
  EXPECT_EQ(response.header("access-control-allow-headers"), "*, Authorization");
  EXPECT_EQ(response.header("access-control-allow-methods"), "*");
}

class FrontTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new TestServer(); }
  static void TearDownTestSuite() {
    // The destructor stops the process; if it had already ended by itself, stop() reports a
    // failure with the server's log.
    delete server_;
    server_ = nullptr;
  }
  static TestServer* server_;
};
TestServer* FrontTest::server_ = nullptr;

TEST_F(FrontTest, VersionRouteAnswersItsTextWithAnyQuery) {
  // %76 is "v", so the third target matches only if the path is decoded before routing.
  for (const std::string target : {"/api/version", "/api/version?x=1&y", "/api/%76ersion"}) {
    HttpResponse response = server_->get(target);
    EXPECT_EQ(response.status, 200) << target;
    EXPECT_EQ(response.body, kVersionBody) << target;
    EXPECT_EQ(response.header("content-type"), "text/plain; charset=utf-8");
    expectCrossOrigin(response);
  }
}

TEST_F(FrontTest, PreflightIsAnsweredForAnyPath) {
  // The last path would redirect a POST; OPTIONS gets 200 there, so the preflight answer comes
  // before the redirect.
  for (const std::string target : {"/api/login", "/no/such/path", "/api/login/"}) {
    HttpResponse response = request(server_->port(), "OPTIONS", target);
    EXPECT_EQ(response.status, 200) << target;
    EXPECT_EQ(response.body, "");
    expectCrossOrigin(response);
  }
}

TEST_F(FrontTest, UnmatchedMethodsAndPathsAre404WithCrossOriginHeaders) {
  struct Case {
    std::string method, target;
  };
  // A known path with the wrong method gives 404, not 405. Methods and paths are case-sensitive,
  // and a decoded %00 must not cut the path short, or the last target would match /api/version.
  const std::vector<Case> cases = {
      {"POST", "/api/version"},
      {"GET", "/api/login"},
      {"get", "/api/version"},
      {"POST", "/api/Login"},
      {"PUT", "/api/login"},
      {"DELETE", "/api/newnote"},
      {"POST", "/"},
      {"POST", "/api%2Flogin2"},
      {"GET", "/api/version%00"},
  };
  for (const Case& c : cases) {
    HttpResponse response = request(server_->port(), c.method, c.target);
    EXPECT_EQ(response.status, 404) << c.method << " " << c.target;
    EXPECT_EQ(response.body, "404 page not found") << c.method << " " << c.target;
    EXPECT_EQ(response.header("content-type"), "text/plain");
    expectCrossOrigin(response);
  }
}

TEST_F(FrontTest, HeadGets404WithoutBody) {
  std::string raw = sendRaw(server_->port(),
                            "HEAD /api/version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  HttpResponse response = parseResponse(raw);
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(response.body, "");
  // Searches the raw bytes because parseResponse trims the body to Content-Length and could hide
  // text sent after a length of 0.
  EXPECT_EQ(raw.find("404 page not found"), std::string::npos);
}

TEST_F(FrontTest, TrailingSlashRedirectsKeepTheQueryAndSkipCrossOrigin) {
  HttpResponse post = server_->post("/api/login/?a=b", "{}");
  // 307 makes a client repeat the POST with its body; the GET below gets 301.
  EXPECT_EQ(post.status, 307);
  EXPECT_EQ(post.header("location"), "/api/login?a=b");
  EXPECT_EQ(post.body, "");
  EXPECT_FALSE(post.hasHeader("access-control-allow-origin"));

  HttpResponse get = server_->get("/api/version/");
  EXPECT_EQ(get.status, 301);
  EXPECT_EQ(get.header("location"), "/api/version");
  EXPECT_EQ(get.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(get.body.find("/api/version"), std::string::npos);
  EXPECT_FALSE(get.hasHeader("access-control-allow-origin"));

  // Decoded paths are what the redirect looks at.
  HttpResponse decoded = server_->post("/api/%6cogin%2F", "{}");
  // %6c is "l" and %2F is "/", so the path decodes to /api/login/ and loses its last slash.
  EXPECT_EQ(decoded.status, 307);
  EXPECT_EQ(decoded.header("location"), "/api/login");
}

TEST_F(FrontTest, KeepAliveServesSeveralRequestsInOrderOnOneConnection) {
  std::string one = "GET /api/version HTTP/1.1\r\nHost: x\r\n\r\n";
  // All three requests are written before any reply is read. The last asks for close, so sendRaw
  // returns when the server closes instead of waiting out its timeout.
  std::string raw =
      sendRaw(server_->port(),
              one + one + "GET /api/version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  size_t count = 0;
  for (size_t at = raw.find(kVersionBody); at != std::string::npos;
       at = raw.find(kVersionBody, at + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 3u);
}

TEST_F(FrontTest, Http10IsAnsweredInKindAndClosedUnlessKeptAlive) {
  std::string raw = sendRaw(server_->port(), "GET /api/version HTTP/1.0\r\n\r\n");
  EXPECT_EQ(raw.rfind("HTTP/1.0 200", 0), 0u) << raw;
  EXPECT_NE(raw.find(kVersionBody), std::string::npos);

  // With keep-alive the connection stays open for the second request.
  std::string both = sendRaw(server_->port(),
                             "GET /api/version HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
                             "GET /api/version HTTP/1.0\r\n\r\n");
  EXPECT_NE(both.find("Connection: keep-alive"), std::string::npos);
  // The first and last positions differ only when the text occurs at least twice; with no match
  // both are npos and the check fails.
  EXPECT_NE(both.find(kVersionBody), both.rfind(kVersionBody));
}

TEST_F(FrontTest, ProtocolViolationsGetOneRefusalAndTheServerGoesOn) {
  struct Case {
    std::string name, bytes;
    int status;
  };
  // 70 * 1024 is 71680 bytes of filler, past the limit of 65536.
  const std::string bigHead =
      "GET /api/version HTTP/1.1\r\nHost: x\r\nX-Fill: " + std::string(70 * 1024, 'a') + "\r\n\r\n";
  // The 413 case announces 70000000 bytes, above 67108864, but sends two, so the refusal rests on
  // the announced length. The gzip case appends a second request, which must not be answered
  // because the end of the first body is unknown.
  const std::vector<Case> cases = {
      {"not http", "\x16\x03\x01 hello there\r\n\r\n", 400},
      {"head over 64 KiB", bigHead, 431},
      {"body over 64 MiB",
       "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: 70000000\r\n\r\n{}", 413},
      {"length and chunked",
       "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n"
       "Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
       400},
      {"unchunked transfer coding",
       "POST /api/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n"
       "GET /api/version HTTP/1.1\r\nHost: x\r\n\r\n",
       400},
      {"bad content length", "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\n",
       400},
  };
  for (const Case& c : cases) {
    std::string raw = sendRaw(server_->port(), c.bytes);
    HttpResponse response = parseResponse(raw);
    EXPECT_EQ(response.status, c.status) << c.name << ": " << raw.substr(0, 200);
    // Exactly one reply, then the connection is closed.
    EXPECT_EQ(raw.find("HTTP/1.1", 1), std::string::npos) << c.name;
    if (c.status == 413) {
      EXPECT_EQ(response.body, "{\"error\":\"Request body too large\"}");
    }
  }
  EXPECT_EQ(server_->get("/api/version").status, 200);
}

TEST_F(FrontTest, TruncatedBodyClosesWithoutReply) {
  // Five of the 100 announced bytes are sent, so the read lasts the full 300 ms.
  std::string raw = sendRaw(server_->port(),
                            "POST /api/login HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n"
                            "Connection: close\r\n\r\n{\"a\":",
                            std::chrono::milliseconds(300));
  // The server is still waiting for the body; the client gives up and nothing was answered.
  EXPECT_EQ(raw, "");
  // Also shows that the empty result above did not come from a failed connection, for which
  // sendRaw returns an empty string too.
  EXPECT_EQ(server_->get("/api/version").status, 200);
}

TEST_F(FrontTest, ChunkedBodiesAreRead) {
  // The two one-byte chunks join to [], which is well-formed JSON but an array, and login still
  // answers Invalid JSON.
  std::string raw = sendRaw(server_->port(),
                            "POST /api/login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
                            "Connection: close\r\n\r\n1\r\n[\r\n1\r\n]\r\n0\r\n\r\n");
  HttpResponse response = parseResponse(raw);
  EXPECT_EQ(response.status, 400);
  EXPECT_EQ(response.body, "{\"error\":\"Invalid JSON\"}");
}

TEST(FrontLifecycle, SigtermStopsInOrder) {
  TestServer server;
  ASSERT_EQ(server.get("/api/version").status, 200);
  // stop() returns -1 when a signal ended the process or it outlived the 15 seconds, so 0 means it
  // exited normally after SIGTERM.
  EXPECT_EQ(server.stop(), 0);
  // Read after stop() has waited for the process, so its last lines are in the file.
  EXPECT_NE(server.log().find("[INFO] Server stopped at"), std::string::npos) << server.log();
}

}  // namespace
}  // namespace qm::test

// The web client's files as the server serves them: the bytes of web/, their content types,
// ETags from their SHA-256 with 304 for a matching If-None-Match, HEAD, Cache-Control and the
// security headers; and around them, the API's front unchanged.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "credentials/hex.h"
#include "harness.h"

namespace qm::test {
namespace {

// Holds the server's answers against the files under web/ as they lie on disk, so what is expected
// is computed at run time and follows an edited file by itself. servedFiles() pairs request paths
// with their sources and types, expectedEtag() derives a tag from a source's bytes, and the two
// expect helpers hold the header rules that several tests share. The tests talk to one server that
// lives for the whole suite. Where the exact bytes on the wire matter, a request is written out by
// hand and sent raw; elsewhere the parsed answer is enough.
const fs::path kWebDir = fs::path(QUILLMERE_SCHEMA).parent_path() / "web";

// Binary mode keeps the bytes as they are, so that size, hash and comparison hold for what is
// served. A file that cannot be opened gives an empty string, not an error.
std::string fileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  return credentials::lowerHex(digest, size);
}

struct ServedFile {
  std::string path;  // request path
  fs::path source;   // the file under web/
  std::string contentType;
};

// Every file the client has, with the path and type it must be served with.
std::vector<ServedFile> servedFiles() {
  // The walk below has no fixed order, so the page is the one entry with a known place: it goes in
  // first, and callers take it with front().
  std::vector<ServedFile> files = {{"/", kWebDir / "index.html", "text/html; charset=utf-8"}};
  for (const auto& entry : fs::recursive_directory_iterator(kWebDir / "assets")) {
    if (!entry.is_regular_file()) continue;
    const std::string extension = entry.path().extension().string();
    // A new kind of file gets a text that is no content type, so the content-type check fails and
    // names the extension until a case is added here.
    std::string type = extension == ".js"    ? "text/javascript; charset=utf-8"
                       : extension == ".css" ? "text/css; charset=utf-8"
                       : extension == ".svg" ? "image/svg+xml"
                       : extension == ".txt" ? "text/plain; charset=utf-8"
                                             : "unexpected extension " + extension;
    // The path below assets/ with forward slashes: web/assets/vendor/x.js is requested as
    // /assets/vendor/x.js.
    files.push_back(
        {"/assets/" + entry.path().lexically_relative(kWebDir / "assets").generic_string(),
         entry.path(), type});
  }
  return files;
}

void expectCrossOrigin(const HttpResponse& response) {
  EXPECT_EQ(response.header("access-control-allow-origin"), "*");
  // Authorization is named next to the wildcard because browsers do not count it as covered by *.
  EXPECT_EQ(response.header("access-control-allow-headers"), "*, Authorization");
  EXPECT_EQ(response.header("access-control-allow-methods"), "*");
}

void expectCachingAndSecurityHeaders(const HttpResponse& response, const std::string& etag) {
  EXPECT_EQ(response.header("etag"), etag);
  // no-cache lets a browser keep the file but has it ask again before reusing it, which is what
  // gives the tags and 304s below their use.
  EXPECT_EQ(response.header("cache-control"), "no-cache");
  EXPECT_EQ(response.header("content-security-policy"),
            "default-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'");
  EXPECT_EQ(response.header("x-content-type-options"), "nosniff");
  EXPECT_EQ(response.header("referrer-policy"), "no-referrer");
}

std::string expectedEtag(const ServedFile& file) {
  // The first 32 of the digest's 64 hex digits within double quotes, which belong to the tag: 34
  // characters in all.
  return "\"" + sha256Hex(fileText(file.source)).substr(0, 32) + "\"";
}

class WebClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new TestServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static TestServer* server_;
};
TestServer* WebClientTest::server_ = nullptr;

TEST_F(WebClientTest, EveryFileIsServedAsBuiltWithItsTypeEtagAndHeaders) {
  const std::vector<ServedFile> files = servedFiles();
  // The page and at least three assets: without this bound an almost empty assets directory would
  // let the loop pass having checked next to nothing.
  ASSERT_GE(files.size(), 4u);
  for (const ServedFile& file : files) {
    SCOPED_TRACE(file.path);
    HttpResponse response = server_->get(file.path);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, fileText(file.source));
    EXPECT_EQ(response.header("content-type"), file.contentType);
    expectCachingAndSecurityHeaders(response, expectedEtag(file));
    expectCrossOrigin(response);
  }
}

TEST_F(WebClientTest, PageLoadsOnlyItsOwnFilesWithNoInlineScriptOrStyle) {
  const std::string page = server_->get("/").body;
  EXPECT_NE(page.find("<script type=\"module\" src=\"/assets/app.js\"></script>"),
            std::string::npos);
  EXPECT_EQ(page.find("<style"), std::string::npos);
  EXPECT_EQ(page.find("style="), std::string::npos);
  EXPECT_EQ(page.find("http://"), std::string::npos);
  EXPECT_EQ(page.find("https://"), std::string::npos);
  size_t scripts = 0;
  // One script tag in all, and the check above found it with a src and nothing between its tags,
  // so there is no room for an inline script, which the policy's default-src 'self' would block.
  for (size_t at = page.find("<script"); at != std::string::npos;
       at = page.find("<script", at + 1)) {
    ++scripts;
  }
  EXPECT_EQ(scripts, 1u);
}

TEST_F(WebClientTest, IfNoneMatchAnswers304WithoutBodyOnlyForTheFilesOwnTag) {
  const ServedFile page = servedFiles().front();
  const std::string etag = expectedEtag(page);
  struct Case {
    std::string ifNoneMatch;
    int status;
  };
  // A weak tag, a list holding the tag and * count as matches. The last case takes the first 32 of
  // the tag's 34 characters, the quote and 31 digits, and closes the quote again: a tag one digit
  // short must not match.
  const std::vector<Case> cases = {
      {etag, 304}, {"W/" + etag, 304}, {"\"other\", " + etag, 304},
      {"*", 304},  {"\"other\"", 200}, {etag.substr(0, etag.size() - 2) + "\"", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ifNoneMatch);
    std::string raw =
        sendRaw(server_->port(), "GET / HTTP/1.1\r\nHost: x\r\nIf-None-Match: " + c.ifNoneMatch +
                                     "\r\nConnection: close\r\n\r\n");
    HttpResponse response = parseResponse(raw);
    EXPECT_EQ(response.status, c.status);
    expectCachingAndSecurityHeaders(response, etag);
    if (c.status == 304) {
      EXPECT_EQ(response.body, "");
      EXPECT_FALSE(response.hasHeader("content-length"));
      EXPECT_FALSE(response.hasHeader("content-type"));
      // The blank line after the headers is the last thing sent: no body bytes follow, not even
      // ones a parser might pass over.
      EXPECT_TRUE(raw.ends_with("\r\n\r\n"));
    } else {
      EXPECT_EQ(response.body, fileText(page.source));
    }
  }
}

TEST_F(WebClientTest, HeadAnswersTheHeadersAndLengthWithoutTheBody) {
  for (const ServedFile& file : servedFiles()) {
    SCOPED_TRACE(file.path);
    std::string raw = sendRaw(
        server_->port(), "HEAD " + file.path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    HttpResponse response = parseResponse(raw);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.header("content-length"), std::to_string(fileText(file.source).size()));
    EXPECT_EQ(response.header("content-type"), file.contentType);
    expectCachingAndSecurityHeaders(response, expectedEtag(file));
    EXPECT_TRUE(raw.ends_with("\r\n\r\n"));
  }
}

TEST_F(WebClientTest, BrowsersThatTakeGzipGetTheFilesCompressedWithATagOfTheirOwn) {
  // The Accept-Encoding values that take gzip, and those that do not.
  const std::vector<std::pair<std::string, bool>> codings = {
      {"gzip", true},
      {"gzip, deflate, br", true},
      {"GZIP;q=0.5", true},
      {"*", true},
      {"br;q=1, gzip;q=0.001", true},
      {"gzip;q=0", false},
      {"deflate, gzip; q=0.00", false},
      {"br", false},
      {"identity", false},
      {"gzipped", false},
  };
  const ServedFile library = {"/assets/vendor/markdown-it.umd.min.js",
                              kWebDir / "assets/vendor/markdown-it.umd.min.js",
                              "text/javascript; charset=utf-8"};
  const std::string plainTag = expectedEtag(library);
  // The suffix goes inside the quotes: the closing one is cut off and put back after -gzip, so
  // "ab" would become "ab-gzip".
  const std::string gzipTag = plainTag.substr(0, plainTag.size() - 1) + "-gzip\"";
  for (const auto& [coding, takes] : codings) {
    SCOPED_TRACE(coding);
    HttpResponse response = server_->get(library.path, {{"Accept-Encoding", coding}});
    EXPECT_EQ(response.status, 200);
    // Expected on the plain answers as well: a cache must know that the coding asked for decides
    // which body it may hand out.
    EXPECT_EQ(response.header("vary"), "Accept-Encoding");
    EXPECT_EQ(response.header("content-type"), library.contentType);
    if (takes) {
      EXPECT_EQ(response.header("content-encoding"), "gzip");
      EXPECT_EQ(response.header("etag"), gzipTag);
      EXPECT_TRUE(response.body.starts_with("\x1f\x8b")) << "not gzip";
      EXPECT_LT(response.body.size(), fileText(library.source).size() / 2);
    } else {
      EXPECT_FALSE(response.hasHeader("content-encoding"));
      EXPECT_EQ(response.header("etag"), plainTag);
      EXPECT_EQ(response.body, fileText(library.source));
    }
  }
  // Each representation is revalidated by its own tag only.
  for (const auto& [tag, status] :
       std::vector<std::pair<std::string, int>>{{gzipTag, 304}, {plainTag, 200}}) {
    // With gzip accepted the compressed body is the one on offer, so the plain file's tag does not
    // match it and brings a full 200.
    HttpResponse response =
        server_->get(library.path, {{"Accept-Encoding", "gzip"}, {"If-None-Match", tag}});
    EXPECT_EQ(response.status, status) << tag;
  }
  // Every file of the client is served compressed when that is smaller.
  for (const ServedFile& file : servedFiles()) {
    HttpResponse response = server_->get(file.path, {{"Accept-Encoding", "gzip"}});
    EXPECT_EQ(response.status, 200) << file.path;
    if (fileText(file.source).size() > 1024) {
      EXPECT_EQ(response.header("content-encoding"), "gzip") << file.path;
    }
  }
}

TEST_F(WebClientTest, ConditionalRequestsShareAKeptAliveConnection) {
  const std::string etag = expectedEtag(servedFiles().front());
  // Both requests go out together. The first does not ask to close, so the 304, which has no body,
  // must leave the connection open for the second answer.
  std::string raw = sendRaw(
      server_->port(), "GET / HTTP/1.1\r\nHost: x\r\nIf-None-Match: " + etag +
                           "\r\n\r\n"
                           "GET /api/version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(raw.starts_with("HTTP/1.1 304 Not Modified\r\n"));
  const size_t second = raw.find("HTTP/1.1 200 OK\r\n");
  ASSERT_NE(second, std::string::npos);
  EXPECT_TRUE(raw.ends_with("Quillmere Version 2.0 Beta 1"));
}

TEST_F(WebClientTest, OtherPathsAndMethodsKeepThe404AndTheFrontsRules) {
  struct Case {
    std::string method, target;
  };
  // Near misses of paths that do exist: the page answers at / but not under its file name, a
  // directory or a trailing slash is no file, and case counts.
  const std::vector<Case> cases = {
      {"POST", "/"},
      {"PUT", "/"},
      {"POST", "/assets/app.js"},
      {"GET", "/index.html"},
      {"GET", "/assets"},
      {"GET", "/assets/"},
      {"GET", "/assets/app.js/"},
      {"GET", "/assets/nothing.js"},
      {"GET", "/assets/../index.html"},
      {"GET", "/ASSETS/app.js"},
      {"GET", "//"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    HttpResponse response = request(server_->port(), c.method, c.target);
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.body, "404 page not found");
    EXPECT_EQ(response.header("content-type"), "text/plain");
    EXPECT_FALSE(response.hasHeader("etag"));
    EXPECT_FALSE(response.hasHeader("content-security-policy"));
    expectCrossOrigin(response);
  }
}

TEST_F(WebClientTest, PercentEscapesAndQueriesReachTheFiles) {
  // %61 is the letter a, so the escaped targets name /assets/app.js once decoded, and the query
  // plays no part in finding the file.
  for (const std::string target : {"/?from=bookmark", "/assets/%61pp.js", "/%61ssets/app.js?v=1"}) {
    SCOPED_TRACE(target);
    HttpResponse response = server_->get(target);
    EXPECT_EQ(response.status, 200);
    EXPECT_FALSE(response.body.empty());
  }
}

TEST_F(WebClientTest, ApiRoutesRedirectsAndPreflightStayAsTheyWere) {
  HttpResponse version = server_->get("/api/version");
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(version.body, "Quillmere Version 2.0 Beta 1");
  EXPECT_FALSE(version.hasHeader("content-security-policy"));
  EXPECT_FALSE(version.hasHeader("etag"));

  HttpResponse slash = server_->get("/api/version/");
  EXPECT_EQ(slash.status, 301);
  EXPECT_EQ(slash.header("location"), "/api/version");
  EXPECT_FALSE(slash.hasHeader("access-control-allow-origin"));

  for (const std::string target : {"/", "/assets/app.js"}) {
    // OPTIONS on a file's path is answered as a preflight, with an empty body and no tag, and not
    // with the file.
    HttpResponse preflight = request(server_->port(), "OPTIONS", target);
    EXPECT_EQ(preflight.status, 200) << target;
    EXPECT_EQ(preflight.body, "") << target;
    EXPECT_FALSE(preflight.hasHeader("etag")) << target;
    expectCrossOrigin(preflight);
  }

  HttpResponse signup = server_->post("/api/signup", R"({"username":"webuser","password":"pw"})");
  EXPECT_EQ(signup.status, 200);
  EXPECT_FALSE(signup.hasHeader("content-security-policy"));
}

}  // namespace
}  // namespace qm::test

#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "postgres_support.h"

namespace qm::test {

namespace {

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Starts the binary in `dir`; standard error goes to `logPath`, standard input comes from a
// pipe whose write end is returned in *stdinWrite (or /dev/null when stdinWrite is null).
// A `fileSizeLimit` above 0 makes every write past that many bytes of a file fail, as on a
// full disk (SIGXFSZ is ignored, so the write reports the error instead of ending the process).
// A `stackLimitKiB` above 0 becomes the child's soft stack limit.
int spawn(const fs::path& dir, const std::vector<std::string>& args,
          const std::map<std::string, std::string>& env, const fs::path& logPath, int* stdinWrite,
          unsigned long long fileSizeLimit = 0, long stackLimitKiB = 0) {
  int pipeFds[2] = {-1, -1};
  if (stdinWrite != nullptr && pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    int in = stdinWrite != nullptr ? pipeFds[0] : open("/dev/null", O_RDONLY);
    dup2(in, 0);
    int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    dup2(log, 2);
    int out = open("/dev/null", O_WRONLY);
    dup2(out, 1);
    if (stdinWrite != nullptr) close(pipeFds[1]);
    for (const auto& [key, value] : env) setenv(key.c_str(), value.c_str(), 1);
    if (fileSizeLimit > 0) {
      signal(SIGXFSZ, SIG_IGN);
      const rlimit limit = {static_cast<rlim_t>(fileSizeLimit), static_cast<rlim_t>(fileSizeLimit)};
      if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
    }
    if (stackLimitKiB > 0) {
      rlimit stack{};
      getrlimit(RLIMIT_STACK, &stack);
      stack.rlim_cur = static_cast<rlim_t>(stackLimitKiB) * 1024;
      if (setrlimit(RLIMIT_STACK, &stack) != 0) _exit(127);
    }
    std::vector<char*> argv;
    std::string binary = QUILLMERE_BINARY;
    argv.push_back(binary.data());
    std::vector<std::string> copies = args;
    for (auto& arg : copies) argv.push_back(arg.data());
    argv.push_back(nullptr);
    execv(binary.c_str(), argv.data());
    _exit(127);
  }
  if (stdinWrite != nullptr) {
    close(pipeFds[0]);
    *stdinWrite = pipeFds[1];
  }
  return pid;
}

// Waits for `pid` up to `timeout`; returns its exit status, or -1 when it was signalled or
// had to be killed.
int waitFor(int pid, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

Engine testEngine() {
  static const Engine engine = [] {
    const char* chosen = std::getenv("QUILLMERE_TEST_ENGINE");
    const std::string name = chosen != nullptr ? chosen : "";
    if (name.empty() || name == "sqlite") return Engine::kSqlite;
    if (name == "postgres") return Engine::kPostgres;
    throw std::runtime_error("QUILLMERE_TEST_ENGINE is neither sqlite nor postgres: " + name);
  }();
  return engine;
}

ScratchDir::ScratchDir() {
  std::string pattern = (fs::temp_directory_path() / "quillmere-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDir::~ScratchDir() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

void ScratchDir::write(const std::string& name, const std::string& content) const {
  std::ofstream out(path_ / name, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string ScratchDir::read(const std::string& name) const { return readFile(path_ / name); }

void ScratchDir::copySchema() const {
  fs::copy_file(QUILLMERE_SCHEMA, path_ / "schema.sql", fs::copy_options::overwrite_existing);
}

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t length = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &length);
  int port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

std::string configText(int port, long long maxStorage, const std::string& secret) {
  return "[config]\nHOST = 127.0.0.1\nPORT = " + std::to_string(port) + "\nSECRET_KEY = " + secret +
         "\nMAX_STORAGE = " + std::to_string(maxStorage) + "\n";
}

RunResult runBinary(const fs::path& dir, const std::vector<std::string>& args,
                    const std::optional<std::string>& stdinText,
                    const std::map<std::string, std::string>& env,
                    std::chrono::milliseconds timeout) {
  fs::path logPath = dir / ".run-stderr.log";
  fs::remove(logPath);
  int stdinWrite = -1;
  int pid = spawn(dir, args, env, logPath, stdinText ? &stdinWrite : nullptr);
  if (stdinText) {
    signal(SIGPIPE, SIG_IGN);
    const std::string& text = *stdinText;
    size_t written = 0;
    while (written < text.size()) {
      ssize_t n = ::write(stdinWrite, text.data() + written, text.size() - written);
      if (n <= 0) break;
      written += static_cast<size_t>(n);
    }
    close(stdinWrite);
  }
  RunResult result;
  result.exitStatus = waitFor(pid, timeout);
  result.log = readFile(logPath);
  fs::remove(logPath);
  return result;
}

std::string sendRaw(int port, const std::string& bytes, std::chrono::milliseconds timeout) {
  int fd = connectTo(port);
  if (fd < 0) return {};
  size_t written = 0;
  while (written < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  std::string received;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char chunk[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) break;
    received.append(chunk, static_cast<size_t>(n));
  }
  close(fd);
  return received;
}

HttpResponse parseResponse(const std::string& raw) {
  HttpResponse response;
  auto headEnd = raw.find("\r\n\r\n");
  if (headEnd == std::string::npos || raw.compare(0, 5, "HTTP/") != 0) return response;
  std::istringstream head(raw.substr(0, headEnd));
  std::string statusLine;
  std::getline(head, statusLine);
  auto space = statusLine.find(' ');
  response.status = std::atoi(statusLine.c_str() + space + 1);
  std::string line;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    response.headers.emplace(name, value);
  }
  std::string rest = raw.substr(headEnd + 4);
  if (response.header("transfer-encoding") == "chunked") {
    // Each chunk: its size in hex, CRLF, the bytes, CRLF; the last one is empty.
    size_t at = 0;
    for (;;) {
      const size_t lineEnd = rest.find("\r\n", at);
      if (lineEnd == std::string::npos) break;
      const size_t size = std::stoull(rest.substr(at, lineEnd - at), nullptr, 16);
      if (size == 0) {
        response.complete = true;
        break;
      }
      if (rest.size() < lineEnd + 2 + size + 2) {
        response.body += rest.substr(lineEnd + 2, size);
        break;
      }
      response.body += rest.substr(lineEnd + 2, size);
      at = lineEnd + 2 + size + 2;
    }
    return response;
  }
  auto length = response.headers.find("content-length");
  if (length != response.headers.end()) {
    const size_t announced = std::stoull(length->second);
    response.complete = rest.size() >= announced;
    rest = rest.substr(0, std::min<size_t>(rest.size(), announced));
  }
  response.body = rest;
  return response;
}

HttpResponse request(int port, const std::string& method, const std::string& target,
                     const std::string& body, const Headers& headers) {
  std::string bytes =
      method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  for (const auto& [name, value] : headers) bytes += name + ": " + value + "\r\n";
  if (!body.empty() || method == "POST") {
    bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  bytes += "\r\n" + body;
  return parseResponse(sendRaw(port, bytes, std::chrono::seconds(30)));
}

TestServer::TestServer() : TestServer(Options{}) {}

TestServer::TestServer(Options options) : options_(std::move(options)) {
  port_ = freePort();
  std::string config = configText(port_, options_.maxStorage, options_.secret);
  bool initDatabase = options_.initDatabase;
  if (onPostgres()) {
    if (options_.databaseUrl.empty()) {
      database_ = std::make_unique<FreshDatabase>();
      databaseUrl_ = database_->url();
    } else {
      databaseUrl_ = options_.databaseUrl;
      initDatabase = false;
    }
    // A few connections each: many servers run at once, and each test is small.
    config += "DATABASE_URL = " + databaseUrl_ + "\nDATABASE_CONNECTIONS = 4\n";
    fs::copy_file(postgresSchemaPath(), dir_.path() / "schema-postgres.sql",
                  fs::copy_options::overwrite_existing);
  }
  dir_.write("config.ini", config);
  dir_.copySchema();
  if (initDatabase) {
    RunResult init = runBinary(dir_.path(), {"init_db"});
    if (init.exitStatus != 0) throw std::runtime_error("init_db failed: " + init.log);
  }
  start();
}

TestServer::~TestServer() {
  if (pid_ > 0) stop();
}

void TestServer::start() {
  pid_ = spawn(dir_.path(), {}, options_.env, dir_.path() / "server.log", nullptr,
               options_.fileSizeLimit, options_.stackLimitKiB);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = connectTo(port_);
    if (fd >= 0) {
      close(fd);
      return;
    }
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("server exited at start: " + log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  throw std::runtime_error("server did not start listening: " + log());
}

std::string TestServer::log() const { return readFile(dir_.path() / "server.log"); }

HttpResponse TestServer::get(const std::string& target, const Headers& headers) const {
  return request(port_, "GET", target, "", headers);
}

HttpResponse TestServer::post(const std::string& target, const std::string& body,
                              const Headers& headers) const {
  return request(port_, "POST", target, body, headers);
}

int TestServer::stop() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = waitFor(pid_, std::chrono::seconds(15));
  pid_ = -1;
  return status;
}

void TestServer::kill() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
}

void TestServer::restart() {
  if (pid_ > 0) stop();
  start();
}

std::string jsonString(const std::string& text) {
  return boost::json::serialize(boost::json::value(text));
}

std::string signUp(const TestServer& server, const std::string& username,
                   const std::string& password) {
  HttpResponse response =
      server.post("/api/signup", "{\"username\":" + jsonString(username) +
                                     ",\"password\":" + jsonString(password) + "}");
  EXPECT_EQ(response.status, 200) << response.body;
  boost::system::error_code ec;
  auto parsed = boost::json::parse(response.body, ec);
  if (ec || !parsed.is_object() || !parsed.as_object().contains("key")) {
    ADD_FAILURE() << "sign-up of " << username << " gave no key: " << response.body;
    return {};
  }
  return std::string(parsed.as_object().at("key").as_string());
}

}  // namespace qm::test

#include "harness.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <set>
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

namespace {

// Test servers listen on ports from here up to the lower of kEndOfTestPorts and the first
// port of the kernel's range for outgoing connections (which bind(0) also draws from): no
// connection of any process takes one of them as its local port, and neither the PostgreSQL
// cluster of the tests nor the benchmarks, which pick from kEndOfTestPorts up, choose them.
constexpr int kFirstTestPort = 10000;
constexpr int kEndOfTestPorts = 20000;

int firstEphemeralPort() {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int first = 0;
  return range >> first ? first : 32768;
}

// Claims `port` for this process for as long as it runs: an abstract unix socket can have
// one owner on the machine, and the kernel lets go of it when the process ends, however it
// ends. Returns the claiming descriptor, or -1 when another process holds the claim.
int claimPort(int port) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const std::string name = "quillmere-test-port-" + std::to_string(port);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());  // sun_path[0] = 0: abstract
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Whether a server could listen on the port now, as the server binds (SO_REUSEADDR, so the
// connections of an earlier server waiting out TIME_WAIT are no obstacle).
bool canListenOn(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return bound;
}

// The inodes of the TCP sockets that listen on `port`, on any address.
std::set<std::string> listeningSocketInodes(int port) {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
            timeout >> inode)) {
        continue;
      }
      const auto colon = local.rfind(':');
      if (state != "0A" || colon == std::string::npos) continue;  // 0A: LISTEN
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) inodes.insert(inode);
    }
  }
  return inodes;
}

// Whether process `pid` itself listens on `port`: whatever else may answer there, a test
// speaks to its own server only.
bool listensOn(int pid, int port) {
  const std::set<std::string> inodes = listeningSocketInodes(port);
  if (inodes.empty()) return false;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code unreadable;
    const std::string target = fs::read_symlink(entry.path(), unreadable).string();
    if (target.starts_with("socket:[") && target.ends_with("]") &&
        inodes.count(target.substr(8, target.size() - 9)) > 0) {
      return true;
    }
  }
  return false;
}

std::string describeWaitStatus(int status) {
  if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    return "signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
  }
  return "wait status " + std::to_string(status);
}

}  // namespace

int freePort() {
  static std::mutex mutex;
  static std::mt19937 random(std::random_device{}());
  std::lock_guard lock(mutex);
  const int end = std::min(kEndOfTestPorts, firstEphemeralPort());
  const int count = end - kFirstTestPort;
  if (count <= 0) throw std::runtime_error("no test ports below the ephemeral range");
  const int offset = std::uniform_int_distribution<int>(0, count - 1)(random);
  for (int i = 0; i < count; ++i) {
    const int port = kFirstTestPort + (offset + i) % count;
    const int claim = claimPort(port);
    if (claim < 0) continue;
    if (canListenOn(port)) return port;  // the claim stays open until the process ends
    close(claim);
  }
  throw std::runtime_error("no free test port left");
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
  // Serving means this process listens on the port: a connection that something else
  // accepts there says nothing about the server.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    if (listensOn(pid_, port_)) return;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("server exited at start (" + describeWaitStatus(status) +
                               "): " + log());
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
  // A server ends only when a test ends it: one that ended by itself crashed or was stopped
  // by someone else, and every reply the test missed since then is explained here.
  if (int status = 0; waitpid(pid_, &status, WNOHANG) == pid_) {
    ADD_FAILURE() << "the server (process " << pid_ << ") had ended by itself, with "
                  << describeWaitStatus(status) << "; its log:\n"
                  << log();
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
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

std::unique_ptr<TestServer> serverOnCpus(int cpus, TestServer::Options options) {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) {
    throw std::runtime_error("sched_getaffinity failed");
  }
  cpu_set_t narrowed;
  CPU_ZERO(&narrowed);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < cpus; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &narrowed);
      ++taken;
    }
  }
  if (sched_setaffinity(0, sizeof(narrowed), &narrowed) != 0) {
    throw std::runtime_error("sched_setaffinity failed");
  }
  std::unique_ptr<TestServer> server;
  try {
    server = std::make_unique<TestServer>(std::move(options));  // inherits the mask
  } catch (...) {
    sched_setaffinity(0, sizeof(allowed), &allowed);
    throw;
  }
  sched_setaffinity(0, sizeof(allowed), &allowed);
  return server;
}

boost::json::value parseJson(const std::string& text) {
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(text, ec);
  EXPECT_FALSE(ec) << "not JSON: " << text;
  return value;
}

std::vector<std::string> messagesOf(const std::string& log) {
  static const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)$)");
  std::vector<std::string> messages;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    std::smatch match;
    if (std::regex_match(line, match, prefix)) {
      messages.push_back(match[1]);
    } else {
      ADD_FAILURE() << "log line without date and time prefix: " << line;
    }
  }
  return messages;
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

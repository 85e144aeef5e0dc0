// Start-up end to end: the real binary in a scratch directory, its log lines, exit status
// and whether it ends up answering on the port the settings name.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "earlier_layout.h"
#include "harness.h"

// Runs the server binary against a scratch directory and judges it by its log, its exit status and
// its answers to GET /api/version. Runs that must fail go through `runBinary`, and their whole log
// is matched line by line. Runs that must serve go through `ServingProcess`: the test polls until
// the port answers, stops the process, then matches only the first lines of its log. Both ways end
// in `expectMessages`, which needs a start time taken before the process was launched. The
// parameterised suites differ only in the configuration, environment, arguments or database file
// they put in place first.
extern char** environ;

namespace qm::test {
namespace {

using namespace std::chrono_literals;

// The body is compared whole, so some other program that happens to answer on the port does not
// count as the server.
const char kVersionBody[] = "Quillmere Version 2.0 Beta 1";

// Uses the wall clock, since the results are compared with times printed in the log. The value is
// cut to whole seconds like the logged ones, so a line written in the same second as `from` still
// passes a >= comparison.
int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One log line taken apart by `linesOf`: the time from its prefix and the text that follows the
// prefix.
struct LogLine {
  int64_t localTime;  // the prefix read back as local time, in Unix seconds
  std::string message;
};

// Splits a log into its lines, failing the test for any line without the
// "YYYY/MM/DD HH:MM:SS " prefix or without its newline.
std::vector<LogLine> linesOf(const std::string& log) {
  static const std::regex prefix(R"(^(\d{4})/(\d{2})/(\d{2}) (\d{2}):(\d{2}):(\d{2}) (.*)$)");
  std::vector<LogLine> lines;
  EXPECT_TRUE(log.empty() || log.back() == '\n') << "log does not end with a newline:\n" << log;
  std::istringstream stream(log);
  std::string line;
  while (std::getline(stream, line)) {
    std::smatch match;
    // A bad line is reported without ending the loop, so one run shows every malformed line. It is
    // also left out of the result, which makes the line count in `expectMessages` come up short.
    if (!std::regex_match(line, match, prefix)) {
      ADD_FAILURE() << "log line without date and time prefix: " << line;
      continue;
    }
    std::tm fields{};
    // std::tm counts years from 1900 and months from 0, so "2031/03" becomes tm_year 131 and
    // tm_mon 2.
    fields.tm_year = std::stoi(match[1]) - 1900;
    fields.tm_mon = std::stoi(match[2]) - 1;
    fields.tm_mday = std::stoi(match[3]);
    fields.tm_hour = std::stoi(match[4]);
    fields.tm_min = std::stoi(match[5]);
    fields.tm_sec = std::stoi(match[6]);
    // A negative value lets mktime work out whether daylight saving applied at that moment. With
    // the 0 left by the initialiser, times logged in summer could come out an hour off and fall
    // outside the window.
    fields.tm_isdst = -1;
    lines.push_back({static_cast<int64_t>(std::mktime(&fields)), match[7]});
  }
  return lines;
}

// Matches each message against one pattern, in order and with nothing left over. A "%T"
// in a pattern stands for the Unix seconds, which must lie between `from` and now, as must
// the local date and time in front of every line.
void expectMessages(const std::string& log, const std::vector<std::string>& patterns,
                    int64_t from) {
  std::vector<LogLine> lines = linesOf(log);
  // The counts must agree before the loop indexes `lines` by pattern number. A fatal assertion
  // leaves only this function, so the calling test carries on with its remaining checks.
  ASSERT_EQ(lines.size(), patterns.size()) << log;
  for (size_t i = 0; i < patterns.size(); ++i) {
    const std::string& message = lines[i].message;
    EXPECT_GE(lines[i].localTime, from) << "prefix not in local time: " << message;
    EXPECT_LE(lines[i].localTime, nowSeconds()) << "prefix not in local time: " << message;
    // Each %T becomes a capture group: "loaded at %T" turns into "loaded at ([0-9]+)". The rest of
    // the pattern is regular expression text, so literal dots and brackets have to be escaped by
    // whoever writes it.
    std::string pattern = std::regex_replace(patterns[i], std::regex("%T"), "([0-9]+)");
    std::smatch match;
    ASSERT_TRUE(std::regex_match(message, match, std::regex(pattern)))
        << "line " << i + 1 << ": " << message << "\nexpected: " << patterns[i];
    // Every group is read as Unix seconds, so a pattern must not bring a capture group of its own;
    // std::stoll would throw on text that is not a number. Use (?:...) where grouping is needed.
    for (size_t group = 1; group < match.size(); ++group) {
      int64_t seconds = std::stoll(match[group]);
      EXPECT_GE(seconds, from) << message;
      EXPECT_LE(seconds, nowSeconds()) << message;
    }
  }
}

// The first `count` lines of a log; what the front logs when it is stopped comes after them.
std::string firstLines(const std::string& log, size_t count) {
  size_t end = 0;
  for (size_t i = 0; i < count && end != std::string::npos; ++i) {
    end = log.find('\n', end);
    if (end != std::string::npos) ++end;
  }
  return end == std::string::npos ? log : log.substr(0, end);
}

// These are patterns for `expectMessages`, not plain text, which is why the brackets and dots are
// escaped. Both time-stamped lines use %T and so have their seconds checked as well.
const std::string kLoaded = R"(\[INFO\] Config loaded at %T)";
const std::string kStarted = R"(\[INFO\] Server started at %T)";
const std::string kWarning =
    R"(\[WARN\] SECRET_KEY is set to a default value\. Please set it to another value\.)";

std::string welcome(const std::string& host, int port) {
  return R"(\[INFO\] Welcome to Quillmere! Today we are running on IP )" +
         std::regex_replace(host, std::regex(R"([\[\]\.])"), R"(\$&)") + " on port " +
         std::to_string(port) + R"(\.)";
}

// The port is passed as text so that a case can write it in any syntax, even an invalid one. Text
// added at the end still belongs to the [config] section, because no other section header follows.
std::string configWith(const std::string& host, const std::string& port,
                       const std::string& extra = "") {
  return "[config]\nHOST = " + host + "\nPORT = " + port +
         "\nSECRET_KEY = test-secret-key\nMAX_STORAGE = 1000000\n" + extra;
}

// GET /api/version over IPv6 loopback, which the harness client does not speak.
bool answersOnIpv6Loopback(int port) {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_port = htons(static_cast<uint16_t>(port));
  address.sin6_addr = in6addr_loopback;
  // Limits each recv to two seconds. Without it, a server that accepts and then stays silent would
  // block the poll and keep `waitUntilServing` from noticing its deadline.
  timeval limit{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    // "Connection: close" matters because the loop below reads until the peer closes. On a
    // connection kept open it would end only through the receive timeout.
    const std::string ask = "GET /api/version HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    if (send(fd, ask.data(), ask.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(ask.size())) {
      char buffer[4096];
      ssize_t count;
      while ((count = recv(fd, buffer, sizeof buffer, 0)) > 0) reply.append(buffer, count);
    }
  }
  close(fd);
  HttpResponse response = parseResponse(reply);
  return response.status == 200 && response.body == kVersionBody;
}

bool answersOnIpv4Loopback(int port) {
  HttpResponse response = request(port, "GET", "/api/version");
  return response.status == 200 && response.body == kVersionBody;
}

// Whether this machine can listen on ::1 at all (containers often have no IPv6).
bool ipv6LoopbackWorks() {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  bool works = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return works;
}

// Holds a listening socket on 127.0.0.1:port for as long as it lives.
class PortHolder {
 public:
  // SOCK_CLOEXEC keeps the socket out of the server process started later, so the port is held by
  // the test process alone. The outcome is kept in `listening_` because a constructor cannot use
  // fatal assertions; the test checks it before relying on the port being taken.
  explicit PortHolder(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // As the server binds: a connection of an earlier test on this port may still linger in
    // TIME_WAIT, which refuses a bind without it. A second listener is refused all the same.
    const int on = 1;
    if (fd_ >= 0) setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    listening_ = fd_ >= 0 &&
                 bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                 listen(fd_, 4) == 0;
  }
  ~PortHolder() {
    if (fd_ >= 0) close(fd_);
  }
  bool listening() const { return listening_; }

 private:
  int fd_;
  bool listening_ = false;
};

// The binary started in `dir` and left running, standard error going to a file there, so a
// test can wait until it answers and then stop it instead of waiting for a timeout.
class ServingProcess {
 public:
  // Everything that allocates memory happens before the fork, so the child only makes system calls
  // up to execve. Since the child changes directory first, a relative binary path would be looked
  // up from `dir`.
  ServingProcess(const fs::path& dir, const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env)
      : logPath_(dir / "stderr.log") {
    std::vector<std::string> arguments{QUILLMERE_BINARY};
    arguments.insert(arguments.end(), args.begin(), args.end());
    // The test's own environment minus any settings, plus the case's variables.
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      // Drops every variable whose name begins with CONFIG, which covers both CONFIG itself and
      // names such as CONFIG.PORT. One left over from the developer's shell could otherwise
      // override the file under test.
      if (!std::string_view(*entry).starts_with("CONFIG")) environment.emplace_back(*entry);
    }
    for (const auto& [name, value] : env) environment.push_back(name + "=" + value);
    std::vector<char*> argv, envp;
    // The pointers are taken only once both string vectors are complete. Adding a string later
    // could move the others and leave these pointers dangling. The closing null entries are how
    // execve finds the end of each array.
    for (std::string& a : arguments) argv.push_back(a.data());
    for (std::string& e : environment) envp.push_back(e.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);

    pid_ = fork();
    if (pid_ == 0) {
      // The log is opened before chdir so that a relative path means the same here as it does to
      // the parent in `log`.
      int logFd = open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      int nullFd = open("/dev/null", O_RDWR);
      if (logFd < 0 || nullFd < 0 || chdir(dir.c_str()) != 0) _exit(127);
      dup2(nullFd, STDIN_FILENO);
      dup2(nullFd, STDOUT_FILENO);
      dup2(logFd, STDERR_FILENO);
      execve(argv[0], argv.data(), envp.data());
      // Reached only if execve fails. _exit ends the child at once, without running the exit
      // handlers or flushing the buffers it copied from the test process.
      _exit(127);
    }
  }
  ~ServingProcess() { stop(); }

  // Polls until `answers` is true (true), or the process ended or time ran out (false).
  bool waitUntilServing(const std::function<bool()>& answers) {
    auto deadline = std::chrono::steady_clock::now() + 15s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (answers()) return true;
      if (exited()) return false;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // Ends the process if it still runs; returns its exit status (-1 for a signal).
  int stop() {
    if (pid_ > 0 && !exited()) {
      ::kill(pid_, SIGTERM);
      auto deadline = std::chrono::steady_clock::now() + 5s;
      while (!exited() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
      }
      if (!exited()) {
        ::kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
        reaped_ = true;
      }
    }
    pid_ = -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

  // Reads whatever the file holds at that moment. Tests call `stop` before they compare, so that
  // the log is complete; a file that cannot be opened gives an empty string.
  std::string log() const {
    std::ifstream file(logPath_);
    return std::string(std::istreambuf_iterator<char>(file), {});
  }

 private:
  // Checks without blocking: waitpid with WNOHANG returns 0 while the child runs and its pid once
  // it has ended. That second answer comes only once, so it is remembered in `reaped_` and the
  // exit status is kept in `status_`.
  bool exited() {
    if (reaped_) return true;
    if (waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
    return reaped_;
  }

  fs::path logPath_;
  pid_t pid_ = -1;
  int status_ = 0;
  bool reaped_ = false;
};

// A case that must stop before serving: exit status 1 and exactly these lines.
struct RefusedCase {
  // Also becomes part of the test's name, where GoogleTest accepts only letters, digits and
  // underscores.
  const char* name;
  std::optional<std::string> config;  // nullopt: no config.ini at all
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  // Patterns for `expectMessages`, covering the whole log from first line to last.
  std::vector<std::string> lines;
};

// GoogleTest finds this by overload and prints the case's name in its messages; without it the
// parameter would be shown as raw bytes.
void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

class StartupRefused : public testing::TestWithParam<RefusedCase> {};

TEST_P(StartupRefused, EndsWithFatalLine) {
  const RefusedCase& c = GetParam();
  ScratchDir dir;
  dir.copySchema();
  if (c.config) dir.write("config.ini", *c.config);
  // Taken before the launch, as it is the lower bound for every time in the log.
  int64_t from = nowSeconds();
  RunResult result = runBinary(dir.path(), c.args, std::nullopt, c.env);
  EXPECT_EQ(result.exitStatus, 1) << result.log;
  expectMessages(result.log, c.lines, from);
  // Nothing of the database commands runs before the settings pass.
  EXPECT_FALSE(dir.exists("database.db"));
}

// The settings other than HOST and PORT, both valid, so a case that appends them can fail only on
// the part it writes itself.
const std::string kValidRest = "SECRET_KEY = s\nMAX_STORAGE = 1\n";

// Each case expects a single fatal line, even where several settings are missing. Syntax errors
// come after the "Config loaded" line and name a line counted from 1. 08080 fails because a
// leading zero means octal, which has no digit 8. In ";secret" the semicolon starts a comment,
// leaving an empty value. A variable named CONFIG hides the file's whole section, and a complete
// set of CONFIG.* variables does not excuse a malformed file.
INSTANTIATE_TEST_SUITE_P(
    Settings, StartupRefused,
    testing::Values(
        RefusedCase{
            "NoConfigFile", std::nullopt, {}, {}, {R"(\[FATAL\] config.ini does not exist)"}},
        RefusedCase{"NoConfigFileInitDb",
                    std::nullopt,
                    {"init_db"},
                    {},
                    {R"(\[FATAL\] config.ini does not exist)"}},
        RefusedCase{"SectionWithoutBracket",
                    "[config\nHOST = 127.0.0.1\n",
                    {},
                    {},
                    {kLoaded, R"(\[FATAL\] Error in config file at %T: line 1: .+)"}},
        RefusedCase{"LineWithoutSeparatorInitDb",
                    "[config]\nHOST = 127.0.0.1\njust words\n",
                    {"init_db"},
                    {},
                    {kLoaded, R"(\[FATAL\] Error in config file at %T: line 3: .+)"}},
        RefusedCase{"PortWithFraction",
                    "[config]\nHOST = 127.0.0.1\nPORT = 8080.5\n" + kValidRest,
                    {},
                    {},
                    {kLoaded, R"(\[FATAL\] PORT is not set)"}},
        RefusedCase{"PortOctalWithEight",
                    "[config]\nHOST = 127.0.0.1\nPORT = 08080\n" + kValidRest,
                    {},
                    {},
                    {kLoaded, R"(\[FATAL\] PORT is not set)"}},
        RefusedCase{"PortInWords",
                    "[config]\nHOST = 127.0.0.1\nPORT = eighty\n" + kValidRest,
                    {"migrate_db"},
                    {},
                    {kLoaded, R"(\[FATAL\] PORT is not set)"}},
        RefusedCase{"SettingsBeforeFirstSection",
                    "HOST = 127.0.0.1\nPORT = 8080\n" + kValidRest + "[config]\n",
                    {},
                    {},
                    {kLoaded, R"(\[FATAL\] HOST is not set)"}},
        RefusedCase{"ConfigVariableHidesSection",
                    "[config]\nHOST = 127.0.0.1\nPORT = 8080\n" + kValidRest,
                    {},
                    {{"CONFIG", "anything"}},
                    {kLoaded, R"(\[FATAL\] HOST is not set)"}},
        RefusedCase{
            "SecretCutToNothing",
            "[config]\nHOST = 127.0.0.1\nPORT = 8080\nSECRET_KEY = ;secret\nMAX_STORAGE = 1\n",
            {},
            {},
            {kLoaded, R"(\[FATAL\] SECRET_KEY is not set)"}},
        RefusedCase{"StorageMissingAfterWarning",
                    "[config]\nHOST = 127.0.0.1\nPORT = 8080\nSECRET_KEY = placeholdvalue\n",
                    {},
                    {},
                    {kLoaded, kWarning, R"(\[FATAL\] MAX_STORAGE is not set)"}},
        RefusedCase{"FileStillRequiredWithEnvironment",
                    "[config]\nHOST 127.0.0.1\n",
                    {},
                    {{"CONFIG.HOST", "127.0.0.1"},
                     {"CONFIG.PORT", "8080"},
                     {"CONFIG.SECRET_KEY", "s"},
                     {"CONFIG.MAX_STORAGE", "1"}},
                    {kLoaded, R"(\[FATAL\] Error in config file at %T: line 2: .+)"}}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

// Unlike a missing file, a failed lookup is reported with the system's own text, here the one for
// ELOOP. No "Config loaded" line may come before it.
TEST(StartupConfigFile, ThatCannotBeLookedUp) {
  ScratchDir dir;
  // A link to itself exists as a name but has no status to look up.
  fs::create_symlink("config.ini", dir.path() / "config.ini");
  int64_t from = nowSeconds();
  RunResult result = runBinary(dir.path(), {});
  EXPECT_EQ(result.exitStatus, 1) << result.log;
  expectMessages(result.log,
                 {R"(\[FATAL\] File is in quantum uncertainty: Too many levels of symbolic links)"},
                 from);
}

// A case that must serve: the listening port is computed from freePort() and written in
// the case's syntax.
struct ServedCase {
  const char* name;
  // Called with the port once the test has picked one, since the file's text cannot be fixed in
  // advance.
  std::function<std::string(int port)> config;
  // A value of exactly "%PORT" is replaced by the chosen port before the launch; other values are
  // passed on as they are.
  std::map<std::string, std::string> env = {};
  std::vector<std::string> args = {};
  // When set, the default-secret warning must appear between the loaded and started lines;
  // otherwise its presence fails the test.
  bool warns = false;
};

// 8080 gives "0x1F90": std::uppercase affects the digits, while the prefix is written by hand and
// stays lower case.
std::string hexText(int port) {
  std::ostringstream text;
  text << "0x" << std::uppercase << std::hex << port;
  return text.str();
}

// 8080 gives "017620", the leading zero being what marks the number as octal.
std::string octalText(int port) {
  std::ostringstream text;
  text << "0" << std::oct << port;
  return text.str();
}

// 8080 gives "8_080". The underscore goes after the first digit, whatever the length of the
// number.
std::string underscoredText(int port) {
  std::string digits = std::to_string(port);
  return digits.substr(0, 1) + "_" + digits.substr(1);
}

void PrintTo(const ServedCase& c, std::ostream* out) { *out << c.name; }

class StartupServes : public testing::TestWithParam<ServedCase> {};

TEST_P(StartupServes, ListensOnTheConfiguredPort) {
  const ServedCase& c = GetParam();
  ScratchDir dir;
  dir.copySchema();
  int port = freePort();
  dir.write("config.ini", c.config(port));
  std::map<std::string, std::string> env = c.env;
  // Works on a copy, because the parameter is const and shared by the suite.
  for (auto& [name, value] : env) {
    if (value == "%PORT") value = std::to_string(port);
  }
  int64_t from = nowSeconds();
  ServingProcess server(dir.path(), c.args, env);
  ASSERT_TRUE(server.waitUntilServing([port] { return answersOnIpv4Loopback(port); }))
      << server.log();
  server.stop();
  std::vector<std::string> expected{kLoaded};
  if (c.warns) expected.push_back(kWarning);
  expected.push_back(kStarted);
  expected.push_back(welcome("127.0.0.1", port));
  // Compares only the start-up lines, since the log may go on with what the server writes while
  // stopping.
  expectMessages(firstLines(server.log(), expected.size()), expected, from);
}

INSTANTIATE_TEST_SUITE_P(
    Settings, StartupServes,
    testing::Values(
        ServedCase{"PortInHex", [](int p) { return configWith("127.0.0.1", hexText(p)); }},
        ServedCase{"PortInOctal", [](int p) { return configWith("127.0.0.1", octalText(p)); }},
        ServedCase{"PortWithUnderscore",
                   [](int p) { return configWith("127.0.0.1", underscoredText(p)); }},
        ServedCase{"PortWithZeroFraction",
                   [](int p) { return configWith("127.0.0.1", std::to_string(p) + ".0"); }},
        ServedCase{"UpperSectionLowerKeys",
                   [](int p) {
                     // Section and key names are matched without regard to case, and a colon
                     // separates key and value as well as an equals sign does.
                     return "[CONFIG]\nhost = 127.0.0.1\nport: " + std::to_string(p) +
                            "\nsecret_key = s\nmax_storage = 5\n";
                   }},
        ServedCase{"QuotedAndCommentedValues",
                   [](int p) {
                     // The HOST under [other] must have no effect. Double and single quotes are
                     // stripped along with the comment after them, and backquotes are there to
                     // hold a value containing both comment characters.
                     return "; settings\n[other]\nHOST = 10.255.255.1\n[config]\n"
                            "HOST = \"127.0.0.1\" # loopback only\nPORT = '" +
                            std::to_string(p) + "'\nSECRET_KEY = `a#b;c`\nMAX_STORAGE = 1_000\n";
                   }},
        ServedCase{"LaterKeyWins",
                   [](int p) {
                     // Repeats both keys within the same section. The last one counts, even though
                     // "port" and "PORT" differ in case.
                     return configWith("10.255.255.1", "1") +
                            "HOST = 127.0.0.1\nport = " + std::to_string(p) + "\n";
                   }},
        ServedCase{"EnvironmentPortWins",
                   [](int) { return configWith("127.0.0.1", "not-a-port"); },
                   {{"CONFIG.PORT", "%PORT"}}},
        ServedCase{"EmptyEnvironmentPortIgnored",
                   [](int p) { return configWith("127.0.0.1", std::to_string(p)); },
                   {{"CONFIG.PORT", ""}, {"CONFIG.HOST", ""}}},
        ServedCase{"EnvironmentSuppliesHiddenSection",
                   [](int) { return std::string("[config]\nHOST = 10.255.255.1\n"); },
                   {{"CONFIG", "1"},
                    {"CONFIG.HOST", "127.0.0.1"},
                    {"CONFIG.PORT", "%PORT"},
                    {"CONFIG.SECRET_KEY", "s"},
                    {"CONFIG.MAX_STORAGE", "9"}}},
        ServedCase{"NegativeStorage",
                   [](int p) {
                     // Start-up requires MAX_STORAGE to be a number but does not insist on a
                     // positive one.
                     return "[config]\nHOST = 127.0.0.1\nPORT = " + std::to_string(p) +
                            "\nSECRET_KEY = s\nMAX_STORAGE = -5\n";
                   }},
        ServedCase{"PlaceholderSecretWarns",
                   [](int p) {
                     return "[config]\nHOST = 127.0.0.1\nPORT = " + std::to_string(p) +
                            "\nSECRET_KEY = placeholdvalue\nMAX_STORAGE = 5\n";
                   },
                   {},
                   {},
                   true},
        ServedCase{"UpperCasePlaceholderQuiet",
                   [](int p) {
                     // The warning compares the secret exactly, so the same word in capitals
                     // counts as a chosen value.
                     return "[config]\nHOST = 127.0.0.1\nPORT = " + std::to_string(p) +
                            "\nSECRET_KEY = PLACEHOLDVALUE\nMAX_STORAGE = 5\n";
                   }},
        ServedCase{"OtherArgumentServes",
                   [](int p) { return configWith("127.0.0.1", std::to_string(p)); },
                   {},
                   {"help", "init_db"}},
        ServedCase{"CommandNameIsCaseSensitive",
                   [](int p) { return configWith("127.0.0.1", std::to_string(p)); },
                   {},
                   {"INIT_DB"}}),
    [](const testing::TestParamInfo<ServedCase>& info) { return std::string(info.param.name); });

// A case that gets as far as listening and fails there: started and welcome lines, then the
// fatal line with the seconds and no colon after them.
void expectListeningFails(const fs::path& dir, const std::string& host, int port) {
  int64_t from = nowSeconds();
  RunResult result = runBinary(dir, {});
  EXPECT_EQ(result.exitStatus, 1) << result.log;
  expectMessages(result.log,
                 {kLoaded, kStarted, welcome(host, port),
                  R"(\[FATAL\] Server failed to begin operations at %T [^:\s].*)"},
                 from);
}

TEST(StartupListening, UnbracketedIpv6AddressFails) {
  ScratchDir dir;
  int port = freePort();
  // The host is written without brackets, and the welcome line must still show it just as
  // configured.
  dir.write("config.ini", configWith("::1", std::to_string(port)));
  expectListeningFails(dir.path(), "::1", port);
}

TEST(StartupListening, PortHeldByAnotherProcessFails) {
  ScratchDir dir;
  int port = freePort();
  // Has to be listening before the server starts and stay alive until the check is over, which its
  // scope ensures.
  PortHolder holder(port);
  ASSERT_TRUE(holder.listening());
  dir.write("config.ini", configWith("127.0.0.1", std::to_string(port)));
  expectListeningFails(dir.path(), "127.0.0.1", port);
}

TEST(StartupListening, BracketedIpv6AddressListens) {
  if (!ipv6LoopbackWorks()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  ScratchDir dir;
  dir.copySchema();
  int port = freePort();
  dir.write("config.ini", configWith("[::1]", std::to_string(port)));
  int64_t from = nowSeconds();
  ServingProcess server(dir.path(), {}, {});
  ASSERT_TRUE(server.waitUntilServing([port] { return answersOnIpv6Loopback(port); }))
      << server.log();
  server.stop();
  expectMessages(firstLines(server.log(), 3), {kLoaded, kStarted, welcome("[::1]", port)}, from);
}

// What database.db holds at start-up decides whether the server serves it: an earlier layout
// is refused, anything else serves as before. The check itself changes no byte of the file
// and creates none.
struct DatabaseCase {
  const char* name;
  // Puts database.db into the scratch directory, or leaves it absent, before the server starts.
  std::function<void(const ScratchDir&)> prepare;
  bool refused;
};

void PrintTo(const DatabaseCase& c, std::ostream* out) { *out << c.name; }

// The connection is closed before the test reads the file, so the bytes taken for comparison are
// the finished ones and SQLite holds nothing open when the server starts.
void writeWithSqlite(const ScratchDir& dir, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((dir.path() / "database.db").c_str(), &db), SQLITE_OK);
  runSql(db, sql);
  sqlite3_close(db);
}

std::string schemaText() {
  std::ifstream file(QUILLMERE_SCHEMA);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

class StartupDatabase : public testing::TestWithParam<DatabaseCase> {};

TEST_P(StartupDatabase, EarlierLayoutIsRefusedAndNothingIsWritten) {
  QM_SQLITE_ONLY("database.db files of earlier layouts");
  const DatabaseCase& c = GetParam();
  ScratchDir dir;
  dir.copySchema();
  int port = freePort();
  dir.write("config.ini", configWith("127.0.0.1", std::to_string(port)));
  c.prepare(dir);
  // Recorded after `prepare` and before the launch, so that the checks at the end compare against
  // exactly what the server found.
  const bool existed = dir.exists("database.db");
  const std::string before = existed ? dir.read("database.db") : "";
  int64_t from = nowSeconds();
  if (c.refused) {
    RunResult result = runBinary(dir.path(), {}, std::nullopt, {}, 10s);
    EXPECT_EQ(result.exitStatus, 1) << result.log;
    // The fatal line follows the loaded line directly: an earlier layout is refused before the
    // server reports itself started.
    expectMessages(result.log,
                   {kLoaded, R"(\[FATAL\] database\.db has the layout of an earlier version: )"
                             R"(back it up, run migrate_db, then start the server again)"},
                   from);
  } else {
    ServingProcess server(dir.path(), {}, {});
    ASSERT_TRUE(server.waitUntilServing([port] { return answersOnIpv4Loopback(port); }))
        << server.log();
    server.stop();
    expectMessages(firstLines(server.log(), 3), {kLoaded, kStarted, welcome("127.0.0.1", port)},
                   from);
  }
  // Holds for both outcomes. In the "Missing" case the server must have answered a request without
  // creating the file.
  ASSERT_EQ(dir.exists("database.db"), existed);
  if (existed) {
    // Compared inside EXPECT_TRUE rather than with EXPECT_EQ, which would print the binary
    // contents of both files on failure.
    EXPECT_TRUE(dir.read("database.db") == before) << "database.db was changed";
  }
  // SQLite creates these side files when it opens a database in WAL mode, so they would give away
  // an access that left the main file's bytes alone.
  EXPECT_FALSE(dir.exists("database.db-wal"));
  EXPECT_FALSE(dir.exists("database.db-shm"));
}

// The lambda captures `layout` by value because it runs long after this function has returned.
DatabaseCase earlierCase(const char* name, EarlierLayout layout) {
  return {name, [layout](const ScratchDir& dir) { writeEarlierDatabase(dir.path(), layout); },
          true};
}

// An empty file and one holding only a header, made by setting user_version, contain no tables and
// so do not count as an earlier layout.
INSTANTIATE_TEST_SUITE_P(
    Files, StartupDatabase,
    testing::Values(
        DatabaseCase{"Missing", [](const ScratchDir&) {}, false},
        DatabaseCase{"Empty", [](const ScratchDir& dir) { dir.write("database.db", ""); }, false},
        DatabaseCase{"WithoutTables",
                     [](const ScratchDir& dir) { writeWithSqlite(dir, "PRAGMA user_version = 3"); },
                     false},
        DatabaseCase{"Current", [](const ScratchDir& dir) { writeWithSqlite(dir, schemaText()); },
                     false},
        // Served as it is, to fail where the change is met.
        DatabaseCase{"CurrentChangedByHand",
                     [](const ScratchDir& dir) {
                       // Starts from the current schema, then renames a column and drops a table.
                       // A mere difference from the current schema must therefore not be enough
                       // for a refusal.
                       writeWithSqlite(dir, schemaText() +
                                                "ALTER TABLE sessions RENAME COLUMN device TO "
                                                "gadget; DROP TABLE spaces;");
                     },
                     false},
        earlierCase("WithoutLegacyColumn", EarlierLayout::kWithoutLegacyColumn),
        earlierCase("WithLegacyColumn", EarlierLayout::kWithLegacyColumn),
        earlierCase("WithoutSpaces", EarlierLayout::kWithoutSpaces)),
    [](const testing::TestParamInfo<DatabaseCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qm::test

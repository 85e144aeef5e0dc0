// The setting DATABASE_URL at start-up, end to end: without it everything stays on SQLite; a
// URI that libpq refuses, or a database that does not answer, stops the process with one
// fatal line that names host, port and database and never the password.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "harness.h"

namespace qm::test {
namespace {

// Runs the server binary in scratch directories with different DATABASE_URL values and judges each
// run by its exit status, its log messages and whether a SQLite file appeared. A table of refused
// URLs drives one parameterised test, and separate tests cover an empty URL, a missing one and
// hosts that stay silent. Each run gets its own directory holding the schema and a config.ini,
// written before the process starts. The password constant goes into the refused and the
// silent-host URLs, so that a search of the log can show whether it leaked.
const char kPassword[] = "Pw4Quill-Secret";

struct RefusedUrl {
  const char* name;
  // The pattern in `fatal` may carry the same placeholder. The test puts one port number into
  // both, so a case can expect the very port its URL named.
  std::string url;  // %P stands for a port where nothing listens
  bool inFile;      // in config.ini instead of CONFIG.DATABASE_URL
  std::vector<std::string> args;
  std::string fatal;  // the pattern after "[FATAL] Cannot open database at <seconds>: "
};

// GoogleTest finds this overload by argument-dependent lookup and prints a failing case by its
// name instead of dumping the bytes of the struct.
void PrintTo(const RefusedUrl& c, std::ostream* out) { *out << c.name; }

class DatabaseUrlRefused : public testing::TestWithParam<RefusedUrl> {};

TEST_P(DatabaseUrlRefused, WithOneFatalLineWithoutThePassword) {
  const RefusedUrl& c = GetParam();
  const std::string port = std::to_string(freePort());
  const std::string url = std::regex_replace(c.url, std::regex("%P"), port);
  ScratchDir dir;
  dir.copySchema();
  std::map<std::string, std::string> env;
  if (c.inFile) {
    dir.write("config.ini", configText(freePort()) + "DATABASE_URL = `" + url + "`\n");
  } else {
    dir.write("config.ini", configText(freePort()));
    env["CONFIG.DATABASE_URL"] = url;
  }
  RunResult result = runBinary(dir.path(), c.args, "y\n", env);
  EXPECT_EQ(result.exitStatus, 1) << result.log;
  std::vector<std::string> messages = messagesOf(result.log);
  // An ASSERT, not an EXPECT, because the lines below index both messages. The exact count also
  // fails a run that logs anything more than the config line and the fatal line.
  ASSERT_EQ(messages.size(), 2u) << result.log;
  EXPECT_TRUE(std::regex_match(messages[0], std::regex(R"(\[INFO\] Config loaded at [0-9]+)")));
  const std::string fatal = std::regex_replace(c.fatal, std::regex("%P"), port);
  // regex_match has to cover the whole message, so text before or after the pattern fails the
  // case. Literal parentheses, asterisks and dots in `fatal` therefore need escaping where they
  // must match exactly.
  EXPECT_TRUE(std::regex_match(messages[1],
                               std::regex(R"(\[FATAL\] Cannot open database at [0-9]+: )" + fatal)))
      << messages[1] << "\nexpected: " << fatal;
  // Searches the whole log, not just the fatal line.
  EXPECT_EQ(result.log.find(kPassword), std::string::npos) << result.log;
  // Nothing falls back to SQLite.
  EXPECT_FALSE(dir.exists("database.db"));
}

const std::string kPass = std::string(":") + kPassword + "@";

// The first three cases parse and then fail to connect; the last three are refused as URIs, and
// their messages still name the host, port and database, with "unknown" where the string gives no
// port. The lambda turns `name` into the test's suffix, so names must be unique and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    StartUp, DatabaseUrlRefused,
    testing::Values(
        RefusedUrl{"Unreachable",
                   "postgresql://quill" + kPass + "127.0.0.1:%P/notesdb",
                   false,
                   {},
                   "cannot connect to PostgreSQL at host 127.0.0.1, port %P, database "
                   "notesdb: .*Connection refused.*"},
        RefusedUrl{"UnreachableFromTheFileForInitDb",
                   "postgresql://quill" + kPass + "127.0.0.1:%P/notesdb",
                   true,
                   {"init_db"},
                   "cannot connect to PostgreSQL at host 127.0.0.1, port %P, database "
                   "notesdb: .+"},
        RefusedUrl{"UnreachableForCopyDb",
                   "postgres://quill" + kPass + "127.0.0.1:%P/other",
                   false,
                   {"copy_db"},
                   "cannot connect to PostgreSQL at host 127.0.0.1, port %P, database other: .+"},
        RefusedUrl{"BadEscapeInPassword",
                   "postgresql://quill:" + std::string(kPassword) + "%zz@db.example:5432/notesdb",
                   false,
                   {},
                   R"(DATABASE_URL is not a valid PostgreSQL connection URI \(host )"
                   R"(db\.example, port 5432, database notesdb\): invalid percent-encoded )"
                   R"(token: "\*\*\*\*")"},
        RefusedUrl{"UnknownParameter",
                   "postgresql://quill" + kPass + "db.example:6432/notesdb?colour=blue",
                   true,
                   {"migrate_db"},
                   R"(DATABASE_URL is not a valid PostgreSQL connection URI \(host )"
                   R"(db\.example, port 6432, database notesdb\): invalid URI query )"
                   R"(parameter: "colour")"},
        RefusedUrl{"NotAUri",
                   "host=db.example dbname=notesdb password=" + std::string(kPassword),
                   false,
                   {},
                   R"(DATABASE_URL is not a valid PostgreSQL connection URI \(host db\.example, )"
                   R"(port unknown, database notesdb\): )"
                   R"(DATABASE_URL is not a postgresql:// URI)"}),
    [](const testing::TestParamInfo<RefusedUrl>& info) { return std::string(info.param.name); });

TEST(DatabaseUrl, EmptyKeepsSqlite) {
  ScratchDir dir;
  dir.copySchema();
  dir.write("config.ini", configText(freePort()) + "DATABASE_URL =\n");
  // The setting is empty in the file and in the environment alike, so neither source may count an
  // empty value as a URL.
  RunResult result = runBinary(dir.path(), {"init_db"}, "", {{"CONFIG.DATABASE_URL", ""}});
  EXPECT_EQ(result.exitStatus, 0) << result.log;
  std::vector<std::string> messages = messagesOf(result.log);
  ASSERT_EQ(messages.size(), 2u) << result.log;
  EXPECT_EQ(messages[1], "[INFO] Generated database");
  EXPECT_TRUE(dir.exists("database.db"));
}

TEST(DatabaseUrl, CopyDbWithoutItIsRefused) {
  ScratchDir dir;
  dir.copySchema();
  dir.write("config.ini", configText(freePort()));
  RunResult result = runBinary(dir.path(), {"copy_db"}, "");
  EXPECT_EQ(result.exitStatus, 1) << result.log;
  std::vector<std::string> messages = messagesOf(result.log);
  ASSERT_EQ(messages.size(), 2u) << result.log;
  EXPECT_EQ(messages[1],
            "[FATAL] copy_db needs DATABASE_URL: the PostgreSQL database to copy into");
  EXPECT_FALSE(dir.exists("database.db"));
}

// A port on 127.0.0.1 whose connections the kernel completes and nobody ever answers: a
// database host that vanished without closing anything.
class SilentPort {
 public:
  // The address starts zeroed, so bind gets port 0 and the kernel picks a free one; getsockname
  // then reads back which. Nothing calls accept: connections complete in the listen backlog of 64,
  // and a client waits for a reply that never comes.
  SilentPort() : fd_(socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(fd_, 64);
    socklen_t size = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
  }
  // The socket has to stay open as long as clients should hang; once it is closed, new connections
  // are refused at once instead.
  ~SilentPort() { close(fd_); }
  std::string port() const { return std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
};

// The start-up check and every command give up on hosts that never answer within
// DATABASE_TIMEOUT (shared among the hosts), naming each.
TEST(DatabaseUrl, HostsThatNeverAnswerAreNamedWithinTheTimeout) {
  SilentPort first;
  SilentPort second;
  // One URI listing two hosts, separated by a comma. Both sockets outlive the loop, so every
  // command meets the same silent pair.
  const std::string url = "postgresql://quill" + kPass + "127.0.0.1:" + first.port() +
                          ",127.0.0.1:" + second.port() + "/notesdb";
  // The empty argument list is the plain server start; the others are the commands.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"init_db"}, {"migrate_db"}, {"copy_db"}}) {
    ScratchDir dir;
    dir.copySchema();
    dir.write("config.ini", configText(freePort()));
    const auto start = std::chrono::steady_clock::now();
    RunResult result = runBinary(dir.path(), args, "y\n",
                                 {{"CONFIG.DATABASE_URL", url}, {"CONFIG.DATABASE_TIMEOUT", "2"}});
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(result.exitStatus, 1) << result.log;
    // The timeout of 2 s split over two hosts gives each 1 s, which is the figure in the expected
    // message. The limit of 4 s leaves 2 s for starting and ending the process, yet fails if each
    // host were given the full timeout.
    EXPECT_LT(seconds, 4.0) << result.log;
    const std::vector<std::string> messages = messagesOf(result.log);
    ASSERT_EQ(messages.size(), 2u) << result.log;
    // The hosts must appear in the order of the URI, joined by a semicolon, each with its own
    // port.
    EXPECT_TRUE(std::regex_match(
        messages[1],
        std::regex(R"(\[FATAL\] Cannot open database at [0-9]+: cannot connect to PostgreSQL )"
                   R"(at host 127\.0\.0\.1, port )" +
                   first.port() +
                   R"(, database notesdb: no answer within 1 s; host 127\.0\.0\.1, port )" +
                   second.port() + R"(, database notesdb: no answer within 1 s)")))
        << messages[1];
    EXPECT_EQ(result.log.find(kPassword), std::string::npos);
  }
}

}  // namespace
}  // namespace qm::test

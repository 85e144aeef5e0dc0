/*
 * Checks configuration loading at three levels: the INI reader, the integer syntax, and the
 * startup loader that combines config.ini with environment variables. The first two are called
 * directly and compared with tables of input and expected result. The loader may end the process,
 * so its tests write a file into a scratch directory and run the load in a child process, which
 * reports the settings on stderr for a regular expression to match. The exit code tells a
 * completed load from a fatal message, and the expected text also fixes the order of the log
 * lines.
 */
#include "server/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace qm::config {
namespace {

using Section = std::map<std::string, std::string>;

struct IniCase {
  // Becomes the last part of the test's name, so it must be unique within the suite and made of
  // characters GoogleTest accepts there, which rules out blanks and dashes.
  const char* name;
  std::string text;
  Section expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// IniCase. It makes failures and test listings show the case name instead of a dump of the object.
void PrintTo(const IniCase& c, std::ostream* out) { *out << c.name; }

class IniReadable : public testing::TestWithParam<IniCase> {};

TEST_P(IniReadable, YieldsTheConfigSection) {
  // The section starts with a stale entry, and the comparison below is for the whole map, so a
  // reader that only added keys to its output would fail every case.
  Section section{{"STALE", "left over from an earlier call"}};
  Status status = parseIni(GetParam().text, &section);
  ASSERT_TRUE(status.ok()) << status.message();
  EXPECT_EQ(section, GetParam().expected);
}

// Keys come out in upper case whatever the file uses. A value that starts with a backquote and has
// a later one runs to the last backquote, so `a`b`c` # tail gives a`b`c. Any other value is cut at
// the first # or ; before quotes are looked at: "ab#cd" becomes "ab and keeps its unpaired quote,
// while "abc" # note is cut and trimmed to "abc" and then loses the pair. Only one matching pair
// is removed.
INSTANTIATE_TEST_SUITE_P(
    Rules, IniReadable,
    testing::Values(
        IniCase{"EmptyText", "", {}},
        IniCase{"OnlyBlanksAndComments",
                "\n   \n# hash comment\n  ; semicolon comment\n\t# indented\n",
                {}},
        IniCase{
            "EqualsAndColon",
            "[config]\nHOST = 127.0.0.1\nPORT: 8080\nSECRET_KEY=abc\nMAX_STORAGE :5\n",
            {{"HOST", "127.0.0.1"}, {"PORT", "8080"}, {"SECRET_KEY", "abc"}, {"MAX_STORAGE", "5"}}},
        IniCase{"FirstSeparatorWinsEquals", "[config]\nHOST = [::1]:80\n", {{"HOST", "[::1]:80"}}},
        IniCase{"FirstSeparatorWinsColon", "[config]\nKEY: a=b\n", {{"KEY", "a=b"}}},
        IniCase{"ColonSeparatorKeepsIpv6Value", "[config]\nHOST: ::1\n", {{"HOST", "::1"}}},
        IniCase{"SectionAndKeyCase",
                "[CONFIG]\nhost = h\n[Config]\nPort = 1\n",
                {{"HOST", "h"}, {"PORT", "1"}}},
        IniCase{"SectionNameBlanks", "[ config ]\nHOST = h\n", {{"HOST", "h"}}},
        IniCase{
            "KeysBeforeFirstSectionIgnored", "HOST = early\n[config]\nPORT = 1\n", {{"PORT", "1"}}},
        IniCase{"OtherSectionsIgnored",
                "[server]\nHOST = other\n[config]\nPORT = 1\n[configs]\nHOST = x\n",
                {{"PORT", "1"}}},
        IniCase{"SectionReopened",
                "[config]\nHOST = a\n[other]\nX = 1\n[config]\nPORT = 2\n",
                {{"HOST", "a"}, {"PORT", "2"}}},
        IniCase{"LaterKeyWins", "[config]\nHOST = first\nhost = second\n", {{"HOST", "second"}}},
        IniCase{"BlanksAroundKeyAndValueDropped",
                "[config]\n \t HOST \t =  \t 1.2.3.4 \t \n",
                {{"HOST", "1.2.3.4"}}},
        IniCase{"EmptyValue", "[config]\nHOST =\nPORT =   \n", {{"HOST", ""}, {"PORT", ""}}},
        IniCase{
            "InlineHashComment", "[config]\nHOST = 127.0.0.1 # local\n", {{"HOST", "127.0.0.1"}}},
        IniCase{"InlineSemicolonWithoutBlank",
                "[config]\nHOST = 127.0.0.1;local\n",
                {{"HOST", "127.0.0.1"}}},
        IniCase{"CommentCutsInsideDoubleQuotes",
                "[config]\nSECRET_KEY = \"ab#cd\"\n",
                {{"SECRET_KEY", "\"ab"}}},
        IniCase{"CommentCutsInsideSingleQuotes",
                "[config]\nSECRET_KEY = 'ab;cd'\n",
                {{"SECRET_KEY", "'ab"}}},
        IniCase{"DoubleQuotesRemoved",
                "[config]\nSECRET_KEY = \" spaced value \"\n",
                {{"SECRET_KEY", " spaced value "}}},
        IniCase{
            "SingleQuotesRemoved", "[config]\nSECRET_KEY = 'quoted'\n", {{"SECRET_KEY", "quoted"}}},
        IniCase{"OnlyOnePairOfQuotesRemoved",
                "[config]\nSECRET_KEY = \"\"inner\"\"\n",
                {{"SECRET_KEY", "\"inner\""}}},
        IniCase{"QuotesAfterCommentCutRemoved",
                "[config]\nSECRET_KEY = \"abc\" # note\n",
                {{"SECRET_KEY", "abc"}}},
        IniCase{
            "MismatchedQuotesKept", "[config]\nSECRET_KEY = \"abc'\n", {{"SECRET_KEY", "\"abc'"}}},
        IniCase{"LoneQuoteKept", "[config]\nSECRET_KEY = \"\n", {{"SECRET_KEY", "\""}}},
        IniCase{"EmptyQuotes", "[config]\nSECRET_KEY = ''\n", {{"SECRET_KEY", ""}}},
        IniCase{"BackquotesKeepCommentCharacters",
                "[config]\nSECRET_KEY = `ab#cd;ef`\n",
                {{"SECRET_KEY", "ab#cd;ef"}}},
        IniCase{"BackquotedRunsToLastBackquote",
                "[config]\nSECRET_KEY = `a`b`c` # tail\n",
                {{"SECRET_KEY", "a`b`c"}}},
        IniCase{"BackquotedKeepsQuotesAndBlanks",
                "[config]\nSECRET_KEY = ` \"x\" `\n",
                {{"SECRET_KEY", " \"x\" "}}},
        IniCase{"BackquoteNotFirstIsOrdinary",
                "[config]\nSECRET_KEY = a`b#c`\n",
                {{"SECRET_KEY", "a`b"}}},
        IniCase{"LoneBackquoteIsOrdinary",
                "[config]\nSECRET_KEY = `abc # cut\n",
                {{"SECRET_KEY", "`abc"}}},
        IniCase{"CommentLineInsideSection",
                "[config]\n# HOST = commented\nHOST = real\n",
                {{"HOST", "real"}}},
        IniCase{
            "CrLfLineEnds", "[config]\r\nHOST = h\r\nPORT = 1\r\n", {{"HOST", "h"}, {"PORT", "1"}}},
        IniCase{"NoFinalNewline", "[config]\nHOST = h", {{"HOST", "h"}}},
        IniCase{"ByteOrderMarkSkipped", "\xEF\xBB\xBF[config]\nHOST = h\n", {{"HOST", "h"}}},
        IniCase{"TextAfterClosingBracketIgnored", "[config] # main\nHOST = h\n", {{"HOST", "h"}}}),
    [](const testing::TestParamInfo<IniCase>& info) { return std::string(info.param.name); });

struct UnreadableCase {
  const char* name;
  std::string text;
  std::string errorPrefix;  // the error text must name the line
};

void PrintTo(const UnreadableCase& c, std::ostream* out) { *out << c.name; }

class IniUnreadable : public testing::TestWithParam<UnreadableCase> {};

TEST_P(IniUnreadable, FailsNamingTheLine) {
  Section section;
  Status status = parseIni(GetParam().text, &section);
  ASSERT_FALSE(status.ok());
  EXPECT_TRUE(status.message().starts_with(GetParam().errorPrefix)) << status.message();
  EXPECT_GT(status.message().size(), GetParam().errorPrefix.size());
}

INSTANTIATE_TEST_SUITE_P(
    Rules, IniUnreadable,
    testing::Values(
        UnreadableCase{"SectionWithoutBracket", "[config\nHOST = h\n", "line 1: "},
        UnreadableCase{"LineWithoutSeparator", "[config]\nHOST = h\n\nPORT 8080\n", "line 4: "},
        UnreadableCase{"NothingBeforeEquals", "[config]\n = value\n", "line 2: "},
        UnreadableCase{"NothingBeforeColon", "# c\n[config]\n:value\n", "line 3: "},
        // The whole file counts, not only the config section.
        UnreadableCase{"FaultBeforeFirstSection", "junk\n[config]\nHOST = h\n", "line 1: "},
        UnreadableCase{"FaultInOtherSection", "[config]\nHOST = h\n[other]\nbroken\n", "line 4: "},
        UnreadableCase{"CrLfCounted", "[config]\r\nHOST = h\r\n[other\r\n", "line 3: "}),
    [](const testing::TestParamInfo<UnreadableCase>& info) {
      return std::string(info.param.name);
    });

struct IntegerCase {
  std::string text;
  // Zero stands both for a real zero and for text that is refused, so a caller of
  // parseIntegerSetting cannot tell the two apart from the result alone.
  int64_t expected;
};

TEST(IntegerSetting, Table) {
  // A leading zero selects base 8, so 017620 is 4096 + 3584 + 384 + 16 = 8080, while 08080 is
  // refused for its digit 8. Refusal applies to the whole text: 12abc gives 0, not 12. Blanks are
  // not trimmed either. At the 64-bit edge the sign matters, since 0x8000000000000000 fits only
  // when negative.
  const std::vector<IntegerCase> cases = {
      // Base 10 and signs.
      {"8080", 8080},
      {"+8080", 8080},
      {"-5", -5},
      {"0", 0},
      {"-0", 0},
      {"1", 1},
      // Prefixes in either letter case.
      {"0x1F90", 8080},
      {"0X1f90", 8080},
      {"-0x10", -16},
      {"+0x10", 16},
      {"0b1010", 10},
      {"0B11", 3},
      {"0o17620", 8080},
      {"0O17", 15},
      {"017620", 8080},
      {"010", 8},
      {"00", 0},
      {"-010", -8},
      // Underscores: one at a time, only between digits.
      {"8_080", 8080},
      {"1_000_000", 1000000},
      {"0x1F_90", 8080},
      {"0_17", 15},
      {"0_7", 7},
      {"1__0", 0},
      {"_1", 0},
      {"1_", 0},
      {"0x_1F", 0},
      {"-_1", 0},
      {"0_8", 0},
      // Trailing zero fraction.
      {"8080.0", 8080},
      {"8080.00", 8080},
      {"0.0", 0},
      {"-5.000", -5},
      {"0x1F90.0", 8080},
      {"8080.", 0},
      {"8080.5", 0},
      {"8080.05", 0},
      {".0", 0},
      {"1.0.0", 0},
      // Digits outside the base and other junk.
      {"08080", 0},
      {"09", 0},
      {"0b102", 0},
      {"0o8", 0},
      {"0x1G", 0},
      {"0x", 0},
      {"0b", 0},
      {"0o", 0},
      {"+", 0},
      {"-", 0},
      {"", 0},
      {"+-1", 0},
      {"--1", 0},
      {"eighty", 0},
      {" 8080", 0},
      {"8080 ", 0},
      {"1e3", 0},
      {"12abc", 0},
      // The 64-bit range.
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 0},
      {"-9223372036854775809", 0},
      {"18446744073709551616", 0},
      {"0x7fffffffffffffff", INT64_MAX},
      {"0x8000000000000000", 0},
      {"-0x8000000000000000", INT64_MIN},
      {"0xffffffffffffffff", 0},
      {"0x10000000000000000", 0},
      {"99999999999999999999999", 0},
  };
  for (const IntegerCase& c : cases) {
    EXPECT_EQ(parseIntegerSetting(c.text), c.expected) << "text: \"" << c.text << "\"";
  }
}

// loadOrExit reads the working directory and the environment and may end the process, so
// each case runs in a death-test child, which keeps chdir and setenv out of this process.
class LoadOrExit : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal. If it fails, the ASSERT keeps the test body from running without a
    // directory.
    char pattern[] = "/tmp/quillmere-config-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before any child process reads it. A second call replaces the earlier contents.
  void writeConfig(const std::string& text) const { std::ofstream(dir_ / "config.ini") << text; }

  // Runs loadOrExit in the scratch directory with the given environment, then exits 0
  // after printing the settings it returned.
  void loadThenReport(const std::map<std::string, std::string>& env) const {
    // The child inherits the environment of whoever runs the tests, so every setting is cleared
    // first; otherwise a variable set on the developer's machine could override the file.
    for (const char* name :
         {"CONFIG", "CONFIG.HOST", "CONFIG.PORT", "CONFIG.SECRET_KEY", "CONFIG.MAX_STORAGE",
          "CONFIG.DATABASE_URL", "CONFIG.DATABASE_CONNECTIONS", "CONFIG.DATABASE_TIMEOUT"}) {
      unsetenv(name);
    }
    // An empty value still creates the variable, which lets a test tell an empty variable from an
    // absent one.
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    // Exit codes 3 and 4 differ from the 0 and 1 that the tests expect, so a failed setup or a
    // mismatch between settings() and the returned value cannot pass for a normal outcome.
    if (chdir(dir_.c_str()) != 0) std::_Exit(3);
    Settings loaded = loadOrExit();
    const Settings& kept = settings();
    if (kept.host != loaded.host || kept.port != loaded.port) std::_Exit(4);
    // The report goes to stderr because that is the stream EXPECT_EXIT matches against, together
    // with the loader's own log lines.
    fprintf(stderr, "host=%s port=%lld secret=%s max=%lld\n", loaded.host.c_str(),
            static_cast<long long>(loaded.port), loaded.secretKey.c_str(),
            static_cast<long long>(loaded.maxStorage));
    fprintf(stderr, "url=[%s] connections=%lld\n", loaded.databaseUrl.c_str(),
            static_cast<long long>(loaded.databaseConnections));
    fprintf(stderr, "timeout=%lld\n", static_cast<long long>(loaded.databaseTimeout));
    // The child must end here, since a death-test statement that returns counts as a failure.
    // _Exit also skips exit handlers and static destructors.
    std::_Exit(0);
  }

  std::filesystem::path dir_;
};

// Matches the date and time at the start of a log line, including the blank after it. Tests that
// anchor a pattern with ^ need it to account for the output from its first character.
const char kPrefix[] = "[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} ";

TEST_F(LoadOrExit, ReadsFileAndEnvironment) {
  writeConfig("[config]\nHOST = 127.0.0.1\nPORT = 0x1F90\nSECRET_KEY = `s#1`\nMAX_STORAGE = -5\n");
  // The hexadecimal port is 4096 + 3840 + 144 = 8080, and the backquotes keep the # in the secret
  // from starting a comment. A negative storage limit is accepted.
  EXPECT_EXIT(loadThenReport({}), testing::ExitedWithCode(0),
              "Config loaded at [0-9]+\n.*host=127.0.0.1 port=8080 secret=s#1 max=-5\n");
  EXPECT_EXIT(loadThenReport({{"CONFIG.PORT", "9000"}, {"CONFIG.HOST", "localhost"}}),
              testing::ExitedWithCode(0), "host=localhost port=9000 secret=s#1 max=-5");
  // An empty variable does not override: the port stays at the file's 8080.
  EXPECT_EXIT(loadThenReport({{"CONFIG.PORT", ""}}), testing::ExitedWithCode(0),
              "host=127.0.0.1 port=8080 ");
}

TEST_F(LoadOrExit, DatabaseSettingsAreOptionalAndOverridable) {
  const std::string base = "[config]\nHOST = h\nPORT = 1\nSECRET_KEY = s\nMAX_STORAGE = 5\n";
  writeConfig(base);
  // Without the database keys the load still succeeds and reports an empty URL and zero
  // connections, so zero here means not configured.
  EXPECT_EXIT(loadThenReport({}), testing::ExitedWithCode(0), "\nurl=\\[\\] connections=0\n");
  // The backquotes are needed because the URL contains a #, which would otherwise cut the value
  // after sslmode=require. The count 0x10 is read as 16.
  writeConfig(base + "DATABASE_URL = `postgresql://u@db:5432/notes?sslmode=require#x`\n" +
              "DATABASE_CONNECTIONS = 0x10\n");
  EXPECT_EXIT(loadThenReport({}), testing::ExitedWithCode(0),
              "url=\\[postgresql://u@db:5432/notes\\?sslmode=require#x\\] connections=16\n");
  EXPECT_EXIT(loadThenReport({{"CONFIG.DATABASE_URL", "postgresql:///other"},
                              {"CONFIG.DATABASE_CONNECTIONS", "3"}}),
              testing::ExitedWithCode(0), "url=\\[postgresql:///other\\] connections=3\n");
  // An empty variable leaves the file's value; CONFIG hides it like every other setting.
  EXPECT_EXIT(loadThenReport({{"CONFIG.DATABASE_URL", ""}}), testing::ExitedWithCode(0),
              "url=\\[postgresql://u@db:5432/notes\\?sslmode=require#x\\]");
  // With CONFIG set, the four required settings must come from variables, or the load would stop
  // at the first missing one before the database values could be seen.
  EXPECT_EXIT(loadThenReport({{"CONFIG", "x"},
                              {"CONFIG.HOST", "h"},
                              {"CONFIG.PORT", "1"},
                              {"CONFIG.SECRET_KEY", "k"},
                              {"CONFIG.MAX_STORAGE", "2"}}),
              testing::ExitedWithCode(0), "url=\\[\\] connections=0\n");
  // The range is checked only when the key is given: leaving it out reports 0, but text that is no
  // number is fatal. 10001 is the first value above the limit.
  for (const char* bad : {"-1", "many", "10001"}) {
    writeConfig(base + "DATABASE_CONNECTIONS = " + bad + "\n");
    EXPECT_EXIT(loadThenReport({}), testing::ExitedWithCode(1),
                "\\[FATAL\\] DATABASE_CONNECTIONS is not a number from 1 to 10000\n$")
        << bad;
  }
}

TEST_F(LoadOrExit, DatabaseTimeoutIsSecondsFromOneToAnHourFiveByDefault) {
  const std::string base = "[config]\nHOST = h\nPORT = 1\nSECRET_KEY = k\nMAX_STORAGE = 2\n";
  writeConfig(base);
  EXPECT_EXIT(loadThenReport({}), testing::ExitedWithCode(0), "\ntimeout=5\n");
  writeConfig(base + "DATABASE_TIMEOUT = 0x10\n");
  EXPECT_EXIT(loadThenReport({}), testing::ExitedWithCode(0), "\ntimeout=16\n");
  EXPECT_EXIT(loadThenReport({{"CONFIG.DATABASE_TIMEOUT", "3600"}}), testing::ExitedWithCode(0),
              "\ntimeout=3600\n");
  // These probe both edges of the range, 0 and 3601, while 3600 was accepted above. The fraction
  // 1.5 is refused and not rounded, and a bad value does not fall back to the default of 5.
  for (const char* bad : {"0", "-1", "many", "3601", "1.5"}) {
    writeConfig(base + "DATABASE_TIMEOUT = " + bad + "\n");
    EXPECT_EXIT(loadThenReport({}), testing::ExitedWithCode(1),
                "\\[FATAL\\] DATABASE_TIMEOUT is not a number from 1 to 3600\n$")
        << bad;
  }
}

TEST_F(LoadOrExit, NonEmptyConfigVariableHidesSection) {
  writeConfig("[config]\nHOST = 127.0.0.1\nPORT = 8080\nSECRET_KEY = s\nMAX_STORAGE = 5\n");
  // The file holds all four settings, yet HOST is reported missing, because a non-empty CONFIG
  // hides the whole section and HOST is checked first.
  EXPECT_EXIT(loadThenReport({{"CONFIG", "x"}}), testing::ExitedWithCode(1),
              "\\[FATAL\\] HOST is not set\n$");
  EXPECT_EXIT(loadThenReport({{"CONFIG", "x"},
                              {"CONFIG.HOST", "h"},
                              {"CONFIG.PORT", "1"},
                              {"CONFIG.SECRET_KEY", "k"},
                              {"CONFIG.MAX_STORAGE", "2"}}),
              testing::ExitedWithCode(0), "host=h port=1 secret=k max=2");
  // An empty CONFIG counts as unset, so the file's section is used again.
  EXPECT_EXIT(loadThenReport({{"CONFIG", ""}}), testing::ExitedWithCode(0),
              "host=127.0.0.1 port=8080 secret=s max=5");
}

TEST_F(LoadOrExit, ChecksRunInOrder) {
  struct Case {
    std::string body;
    std::string fatal;
  };
  // Several bodies break more than one setting, and only the earliest in the order HOST, PORT,
  // SECRET_KEY, MAX_STORAGE may be reported. Numbers that read as zero count as not set: 08080 has
  // a digit outside base 8, and 1.5 has a fraction that is not zero. A secret of # is cut as a
  // comment and ends up empty.
  const std::vector<Case> cases = {
      {"PORT = 0\nSECRET_KEY =\nMAX_STORAGE = 0\n", "HOST is not set"},
      {"HOST = h\nPORT = 0\nSECRET_KEY =\n", "PORT is not set"},
      {"HOST = h\nPORT = 08080\nSECRET_KEY = s\nMAX_STORAGE = 1\n", "PORT is not set"},
      {"HOST = h\nPORT = 1\nSECRET_KEY = #\nMAX_STORAGE = 0\n", "SECRET_KEY is not set"},
      {"HOST = h\nPORT = 1\nSECRET_KEY = s\nMAX_STORAGE = 1.5\n", "MAX_STORAGE is not set"},
  };
  for (const Case& c : cases) {
    writeConfig("[config]\n" + c.body);
    // Anchoring at both ends allows exactly two lines, the load notice and one fatal message, so a
    // second complaint would fail the match.
    EXPECT_EXIT(loadThenReport({}), testing::ExitedWithCode(1),
                std::string("^") + kPrefix + "\\[INFO\\] Config loaded at [0-9]+\n" + kPrefix +
                    "\\[FATAL\\] " + c.fatal + "\n$")
        << c.body;
  }
}

TEST_F(LoadOrExit, PlaceholderSecretWarnsOnlyWhenExact) {
  const std::string warning =
      "\\[WARN\\] SECRET_KEY is set to a default value\\. Please set it to another value\\.\n";
  writeConfig("[config]\nHOST = h\nPORT = 1\nSECRET_KEY = placeholdvalue\nMAX_STORAGE = 1\n");
  // The pattern has no gap between its parts, so the warning must come directly after the load
  // notice and be followed by the report: it does not stop the load.
  EXPECT_EXIT(loadThenReport({}), testing::ExitedWithCode(0),
              std::string("Config loaded at [0-9]+\n") + kPrefix + warning + "host=h");
  // The warning comes before the storage check.
  writeConfig("[config]\nHOST = h\nPORT = 1\nSECRET_KEY = placeholdvalue\n");
  EXPECT_EXIT(loadThenReport({}), testing::ExitedWithCode(1),
              warning + kPrefix + "\\[FATAL\\] MAX_STORAGE is not set\n$");
  writeConfig("[config]\nHOST = h\nPORT = 1\nSECRET_KEY = PLACEHOLDVALUE\nMAX_STORAGE = 1\n");
  // The report follows the load notice directly, which leaves no room for a warning. The
  // comparison with the default value is therefore case-sensitive.
  EXPECT_EXIT(loadThenReport({}), testing::ExitedWithCode(0),
              std::string("Config loaded at [0-9]+\nhost=h port=1 secret=PLACEHOLDVALUE"));
}

TEST_F(LoadOrExit, FileProblems) {
  // Nothing at all: the only line.
  EXPECT_EXIT(loadThenReport({}), testing::ExitedWithCode(1),
              std::string("^") + kPrefix + "\\[FATAL\\] config.ini does not exist\n$");
  // A dangling link is a file that does not exist.
  std::filesystem::create_symlink("missing.ini", dir_ / "config.ini");
  // The existence check follows the link to its target, so the result is the same as with no file.
  // The load notice is absent because this check comes before it.
  EXPECT_EXIT(loadThenReport({}), testing::ExitedWithCode(1),
              std::string("^") + kPrefix + "\\[FATAL\\] config.ini does not exist\n$");
  // A link to itself cannot be looked up at all.
  std::filesystem::remove(dir_ / "config.ini");
  std::filesystem::create_symlink("config.ini", dir_ / "config.ini");
  // The lookup itself fails here, which is reported apart from a missing file and also before the
  // load notice.
  EXPECT_EXIT(loadThenReport({}), testing::ExitedWithCode(1),
              std::string("^") + kPrefix +
                  "\\[FATAL\\] File is in quantum uncertainty: Too many levels of symbolic "
                  "links\n$");
  // Present but not readable as a file.
  std::filesystem::remove(dir_ / "config.ini");
  std::filesystem::create_directory(dir_ / "config.ini");
  // A directory passes the existence check, so the load notice appears first and the failure comes
  // from reading it. The number in the message is matched only as digits because it changes from
  // run to run.
  EXPECT_EXIT(loadThenReport({}), testing::ExitedWithCode(1),
              std::string("^") + kPrefix + "\\[INFO\\] Config loaded at [0-9]+\n" + kPrefix +
                  "\\[FATAL\\] Error in config file at [0-9]+: read config.ini: Is a "
                  "directory\n$");
  // The directory has to go first, since writeConfig cannot open a file for writing under a name
  // that a directory holds.
  std::filesystem::remove(dir_ / "config.ini");
  // Present but not valid: the reader's error text follows the seconds and colon.
  writeConfig("[config]\nHOST = h\n[config\n");
  EXPECT_EXIT(loadThenReport({}), testing::ExitedWithCode(1),
              std::string("^") + kPrefix + "\\[INFO\\] Config loaded at [0-9]+\n" + kPrefix +
                  "\\[FATAL\\] Error in config file at [0-9]+: line 3: [^\n]+\n$");
}

}  // namespace
}  // namespace qm::config

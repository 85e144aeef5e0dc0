/*
 * Builds the server's settings from config.ini and the environment. loadOrExit reads the file
 * whole, parseIni turns its config section into a map, and each setting is then looked up in the
 * environment first and in the map second. Numbers go through parseIntegerSetting, which answers 0
 * for what it cannot read, so the checks on them treat 0 as missing or invalid. The finished
 * settings are copied into one process-wide object, which settings() hands out; before loadOrExit
 * has run, that object holds only its defaults.
 */
#include "server/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "ground/log.h"

namespace qm::config {
namespace {

// Holds '\r', so lines ending in CRLF lose it in trim. '\n' is not needed, as the parser cuts the
// text at it first.
constexpr std::string_view kBlanks = " \t\r\f\v";
constexpr std::string_view kSectionName = "config";

std::string_view trim(std::string_view text) {
  size_t first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  // Some character is not blank at this point, so this search succeeds and last is not before
  // first.
  size_t last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

// Both conversions change ASCII letters alone and do not depend on the locale; other bytes, such
// as those of UTF-8 sequences, pass unchanged.
char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
char asciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string upperCased(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = asciiUpper(c);
  return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

Status lineError(size_t lineNumber, std::string_view what) {
  return Status::Error("line " + std::to_string(lineNumber) + ": " + std::string(what));
}

// The value part of a key line (everything after the separator).
std::string valueOf(std::string_view raw) {
  std::string_view value = trim(raw);
  // A backquoted value is literal: comment characters and quotes inside it stay.
  if (!value.empty() && value.front() == '`') {
    // Searching from the end keeps inner backquotes: `a`b` gives a`b, and whatever follows the
    // last one is dropped. A position of 0 means the opening backquote is alone, and the value is
    // then read like any other.
    size_t closing = value.find_last_of('`');
    if (closing > 0) return std::string(value.substr(1, closing - 1));
  }
  // The comment is cut first, so a '#' or ';' inside quotes also ends the value.
  size_t comment = value.find_first_of("#;");
  if (comment != std::string_view::npos) value = trim(value.substr(0, comment));
  // Takes off one matching pair only. The size test keeps a lone quote from counting as both its
  // opening and its closing one.
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    value = value.substr(1, value.size() - 2);
  }
  return std::string(value);
}

int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Larger than any base in use, so the caller's comparison with the base refuses the character.
  return 99;
}

// Digits of one base with single underscores between them; nullopt when that is not what
// the text holds or the value does not fit in 64 bits.
std::optional<uint64_t> parseMagnitude(std::string_view digits, unsigned base) {
  if (digits.empty() || digits.front() == '_' || digits.back() == '_') return std::nullopt;
  uint64_t value = 0;
  char previous = 0;
  for (char c : digits) {
    if (c == '_') {
      // Refuses a doubled underscore: "1_000" gives 1000, "1__000" gives nothing.
      if (previous == '_') return std::nullopt;
      previous = c;
      continue;
    }
    previous = c;
    int digit = digitValue(c);
    if (digit >= static_cast<int>(base)) return std::nullopt;
    // Tests before multiplying, since the product could wrap unnoticed. In base 10,
    // 1844674407370955161 may still take a final 5, which makes UINT64_MAX, but not a 6.
    if (value > (UINT64_MAX - static_cast<uint64_t>(digit)) / base) return std::nullopt;
    value = value * base + static_cast<uint64_t>(digit);
  }
  return value;
}

// An environment variable that is set and not empty.
std::optional<std::string> environmentValue(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

Status readFile(const char* path, std::string* contents) {
  int descriptor = open(path, O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    return Status::Error(std::string("open ") + path + ": " + std::strerror(errno));
  }
  char buffer[8192];
  while (true) {
    ssize_t count = read(descriptor, buffer, sizeof buffer);
    if (count == 0) break;
    if (count < 0) {
      // A signal interrupted the call before it read anything; the read is simply tried again.
      if (errno == EINTR) continue;
      // The message is built before close, which may overwrite errno.
      Status failed = Status::Error(std::string("read ") + path + ": " + std::strerror(errno));
      close(descriptor);
      return failed;
    }
    contents->append(buffer, static_cast<size_t>(count));
  }
  close(descriptor);
  return Status::Ok();
}

// Written once by loadOrExit before any other thread exists, read-only afterwards.
Settings processSettings;

}  // namespace

// Keys are stored in upper case and a repeated key replaces the earlier value. The config section
// may appear several times; its parts are merged. After an error the map still holds the keys of
// the lines before it.
Status parseIni(std::string_view text, std::map<std::string, std::string>* configSection) {
  configSection->clear();
  // A UTF-8 byte-order mark written by some editors is not part of the first line.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  bool inConfig = false;
  size_t lineNumber = 0;
  // The test of lineNumber lets an empty text in for one pass, which sees a blank line; the result
  // is Ok and an empty map.
  while (!text.empty() || lineNumber == 0) {
    ++lineNumber;
    size_t end = text.find('\n');
    std::string_view line = trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);

    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      size_t closing = line.find(']');
      if (closing == std::string_view::npos) {
        return lineError(lineNumber, "section line without closing ']'");
      }
      // Whatever follows the ']' on the line is ignored. Section names match in any letter case,
      // so "[ Config ]" counts too.
      inConfig = equalsIgnoringCase(trim(line.substr(1, closing - 1)), kSectionName);
      continue;
    }
    // The first of either separator splits the line, so the value may contain both: "A = b:c=d"
    // gives the key A and the value "b:c=d".
    size_t separator = line.find_first_of("=:");
    if (separator == std::string_view::npos) {
      return lineError(lineNumber, "no '=' or ':' between key and value");
    }
    std::string_view key = trim(line.substr(0, separator));
    if (key.empty()) return lineError(lineNumber, "no key before the separator");
    // Comes after the format checks on purpose of order: a malformed line in another section, or
    // before the first one, still fails the whole file.
    if (!inConfig) continue;
    (*configSection)[upperCased(key)] = valueOf(line.substr(separator + 1));
  }
  return Status::Ok();
}

// Reads an integer with optional sign, base prefix and underscores: "0x1F" gives 31, "-010" gives
// -8. Unreadable or out-of-range text gives 0, which a caller cannot tell from a written 0.
int64_t parseIntegerSetting(std::string_view text) {
  // "8080.0" and "8080.00" stand for 8080; any other fraction makes the text unreadable.
  size_t point = text.find('.');
  if (point != std::string_view::npos) {
    std::string_view fraction = text.substr(point + 1);
    // A point with nothing after it, as in "8080.", is refused as well.
    if (fraction.empty() || fraction.find_first_not_of('0') != std::string_view::npos) return 0;
    text = text.substr(0, point);
  }
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  unsigned base = 10;
  // The size test leaves a plain "0" in base 10.
  if (text.size() >= 2 && text[0] == '0') {
    char marker = asciiLower(text[1]);
    if (marker == 'x' || marker == 'b' || marker == 'o') {
      base = marker == 'x' ? 16 : marker == 'b' ? 2 : 8;
      // If nothing follows the prefix, parseMagnitude gets an empty text and the result is 0;
      // "0x_1F" is refused too, for its leading underscore.
      text.remove_prefix(2);
    } else {
      // A leading 0 means octal; it stays a digit, so "0_17" is 017 like "01_7".
      base = 8;
    }
  }
  std::optional<uint64_t> magnitude = parseMagnitude(text, base);
  if (!magnitude) return 0;
  constexpr uint64_t kMaxPositive = static_cast<uint64_t>(INT64_MAX);
  if (negative) {
    // The negative range reaches one further than the positive one: a magnitude of 2^63 is allowed
    // here and becomes INT64_MIN.
    if (*magnitude > kMaxPositive + 1) return 0;
    // Negating in unsigned arithmetic keeps INT64_MIN representable.
    return static_cast<int64_t>(0 - *magnitude);
  }
  if (*magnitude > kMaxPositive) return 0;
  return static_cast<int64_t>(*magnitude);
}

Settings loadOrExit() {
  constexpr const char* kFileName = "config.ini";
  struct stat fileStatus;
  if (stat(kFileName, &fileStatus) != 0) {
    // Saved at once, because later calls may change errno.
    int lookupError = errno;
    if (lookupError == ENOENT) log::fatal("[FATAL] config.ini does not exist");
    log::fatal("[FATAL] File is in quantum uncertainty:", std::strerror(lookupError));
  }

  // Logged before reading, so a file that fails to parse still shows when it was tried.
  log::write("[INFO] Config loaded at", log::unixSeconds());

  std::string text;
  std::map<std::string, std::string> fileValues;
  Status status = readFile(kFileName, &text);
  if (status.ok()) status = parseIni(text, &fileValues);
  if (!status.ok()) {
    log::fatal("[FATAL] Error in config file at", log::secondsColon(), status.message());
  }

  // A non-empty CONFIG variable stands for the whole section, which hides what the file says.
  if (environmentValue("CONFIG")) fileValues.clear();
  // The environment wins over the file, one key at a time: CONFIG.PORT replaces PORT. An empty
  // variable counts as unset, and a key found nowhere gives an empty string, which the checks
  // below take as not set.
  auto setting = [&fileValues](const std::string& key) {
    if (std::optional<std::string> fromEnvironment = environmentValue("CONFIG." + key)) {
      return *fromEnvironment;
    }
    auto found = fileValues.find(key);
    return found == fileValues.end() ? std::string() : found->second;
  };

  Settings loaded;
  loaded.host = setting("HOST");
  loaded.port = parseIntegerSetting(setting("PORT"));
  loaded.secretKey = setting("SECRET_KEY");
  loaded.maxStorage = parseIntegerSetting(setting("MAX_STORAGE"));

  if (loaded.host.empty()) log::fatal("[FATAL] HOST is not set");
  // Zero stands for a missing, an unreadable and a literally zero value alike.
  if (loaded.port == 0) log::fatal("[FATAL] PORT is not set");
  if (loaded.secretKey.empty()) log::fatal("[FATAL] SECRET_KEY is not set");
  if (loaded.secretKey == "placeholdvalue") {
    log::write("[WARN] SECRET_KEY is set to a default value. Please set it to another value.");
  }
  if (loaded.maxStorage == 0) log::fatal("[FATAL] MAX_STORAGE is not set");

  // Optional: without them the server runs on SQLite, as it always did.
  loaded.databaseUrl = setting("DATABASE_URL");
  // The optional numbers share a pattern: an empty setting leaves the default in Settings alone,
  // while text that cannot be read becomes 0 and falls outside the accepted range.
  if (std::string connections = setting("DATABASE_CONNECTIONS"); !connections.empty()) {
    loaded.databaseConnections = parseIntegerSetting(connections);
    if (loaded.databaseConnections <= 0 || loaded.databaseConnections > 10000) {
      log::fatal("[FATAL] DATABASE_CONNECTIONS is not a number from 1 to 10000");
    }
  }
  if (std::string timeout = setting("DATABASE_TIMEOUT"); !timeout.empty()) {
    loaded.databaseTimeout = parseIntegerSetting(timeout);
    if (loaded.databaseTimeout <= 0 || loaded.databaseTimeout > 3600) {
      log::fatal("[FATAL] DATABASE_TIMEOUT is not a number from 1 to 3600");
    }
  }
  if (std::string port = setting("METRICS_PORT"); !port.empty()) {
    loaded.metricsPort = parseIntegerSetting(port);
    if (loaded.metricsPort <= 0 || loaded.metricsPort > 65535) {
      log::fatal("[FATAL] METRICS_PORT is not a port number from 1 to 65535");
    }
  }
  if (std::string host = setting("METRICS_HOST"); !host.empty()) loaded.metricsHost = host;
  loaded.trustedProxies = setting("TRUSTED_PROXIES");
  if (std::string window = setting("LOGIN_WINDOW_SECONDS"); !window.empty()) {
    loaded.loginWindowSeconds = parseIntegerSetting(window);
    if (loaded.loginWindowSeconds <= 0 || loaded.loginWindowSeconds > 86400) {
      log::fatal("[FATAL] LOGIN_WINDOW_SECONDS is not a number from 1 to 86400");
    }
  }

  // Stored after the checks. The caller gets a separate copy, so changing that one does not affect
  // what settings() returns.
  processSettings = loaded;
  return loaded;
}

const Settings& settings() { return processSettings; }

}  // namespace qm::config

/*
 * Carries out the database commands as a short dialogue with the operator, and reads whole files
 * into memory. Each command first asks the target whether a database exists: a missing one is
 * generated without a question, an existing one is changed only after a yes. Helpers return a
 * Status, and the OrExit functions turn a failed one into a fatal line that ends the process.
 */
#include "storage/commands.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "ground/log.h"

namespace qm::storage {
namespace {

// Reads errno, so it has to run before any other call that could change it.
Status fileError(const char* action, const char* path) {
  return Status::Error(std::string(action) + " " + path + ": " + std::strerror(errno));
}

}  // namespace

Status readWholeFile(const char* path, std::string* out) {
  out->clear();
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fileError("open", path);
  char buffer[16384];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    // Zero means the end of the file; an empty file therefore succeeds with an empty string.
    if (got == 0) break;
    if (got < 0) {
      // A signal interrupted the read before any byte arrived, so it is simply repeated.
      if (errno == EINTR) continue;
      // The message is built before the close, which could overwrite errno.
      Status failed = fileError("read", path);
      ::close(fd);
      return failed;
    }
    out->append(buffer, static_cast<size_t>(got));
  }
  ::close(fd);
  return Status::Ok();
}

namespace {

// The newline is left out on purpose of the check: it ends the answer and must not be skipped as a
// blank.
bool isBlank(int c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

// Reads the operator's one-word answer: blanks around the word are skipped, and the line (or
// the input) must end after it.
Status readAnswer(std::istream& input, std::string* answer) {
  answer->clear();
  int c = input.get();
  while (c != EOF && isBlank(c)) c = input.get();
  if (c == EOF) return Status::Error("EOF");
  if (c == '\n') return Status::Error("unexpected newline");
  // From " y \n" this collects "y". From "y n" it also collects "y", but the 'n' found after the
  // blanks makes the answer an error.
  while (c != EOF && c != '\n' && !isBlank(c)) {
    answer->push_back(static_cast<char>(c));
    c = input.get();
  }
  while (c != EOF && isBlank(c)) c = input.get();
  if (c != EOF && c != '\n') return Status::Error("expected newline");
  return Status::Ok();
}

// Only the single letter counts; "yes" is treated as a refusal.
bool isYes(const std::string& answer) { return answer == "y" || answer == "Y"; }

void generateOrExit(CommandTarget& target) {
  Status generated = target.generate();
  if (!generated.ok()) {
    log::fatal("[FATAL] Unknown while generating database at", log::secondsColon(),
               generated.message());
  }
}

std::string askOrExit(std::istream& input, const char* prompt) {
  log::write(prompt);
  std::string answer;
  Status read = readAnswer(input, &answer);
  // An empty line or the end of input ends the process here, so neither can pass for an answer.
  if (!read.ok()) {
    log::fatal("[FATAL] Unknown while scanning input at", log::secondsColon(), read.message());
  }
  return answer;
}

}  // namespace

void initDb(std::istream& input, CommandTarget& target) {
  if (target.missing()) {
    generateOrExit(target);
    return;
  }
  std::string answer =
      askOrExit(input, "[PROMPT] Proceeding will overwrite the database. Proceed? (y/n): ");
  // Generating replaces the existing database, so every other answer leaves the target untouched.
  if (isYes(answer)) {
    generateOrExit(target);
  } else if (answer == ":3") {
    log::write("[:3] :3");
  } else {
    log::write("[INFO] Stopped");
  }
}

void migrateDb(std::istream& input, CommandTarget& target) {
  if (target.missing()) {
    // A new database gets the current columns from the script already.
    generateOrExit(target);
    return;
  }
  std::string answer = askOrExit(input,
                                 "[PROMPT] Proceeding will render the database unusable for "
                                 "older versions of Quillmere. Proceed? (y/n): ");
  if (isYes(answer)) {
    Status migrated = target.migrate();
    if (!migrated.ok()) {
      log::fatal("[FATAL] Unknown while migrating database at", log::secondsColon(),
                 migrated.message());
    }
  } else if (answer == ":3") {
    log::write("[:3] :3");
  } else {
    log::write("[INFO] Stopped");
  }
}

}  // namespace qm::storage

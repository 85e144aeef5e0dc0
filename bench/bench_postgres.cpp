// The bare libpq work behind three routes on PostgreSQL, as anchors for the server's figures:
// for each request the statements the server's engine sends, in the same round trips, on
// CONNECTIONS connections of its own, with no HTTP, JSON or scheduling around them.
//
//   bench_postgres readnote URL CONNECTIONS SECONDS TOKEN_DIGEST NOTE_ID
//       The session by its token's digest, then the note, in one read-only transaction.
//   bench_postgres newnote URL CONNECTIONS SECONDS TOKEN_DIGEST QUOTA
//       The session, then the note's creation under the quota as one transaction.
//   bench_postgres login URL CONNECTIONS SECONDS LOWERED_NAME
//       The account and its password hash; one scrypt with the password parameters; a new
//       session; then the account's legacy password.
//
// CONNECTIONS threads each run requests one after another on their own connection until
// SECONDS pass; SECONDS 0 runs exactly one request on one connection (to compare the
// statements run with the server's). Every request checks its rows: a session, note or
// account not found, or a note not stored, counts as an error. Prints
// "per_s R done N errors E".
//
// The round trips, as the engine makes them: a read view sends its BEGIN in one pipeline
// with its first statement, its later statements one at a time, and its COMMIT unanswered
// (read by the connection's next request); a write of several statements is one pipeline.
// Statements are prepared before the clock starts, as the server's are after its first
// requests.
#include <libpq-fe.h>
#include <openssl/evp.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "credentials/password.h"

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "bench_postgres: %s\n", message.c_str());
  std::exit(2);
}

long toNumber(const char* text, const char* what, long least) {
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < least) {
    die(std::string(what) + " must be a number of at least " + std::to_string(least));
  }
  return value;
}

// The engine's statements, word for word.
struct Statement {
  const char* name;
  const char* sql;
  int params;
};
constexpr const char* kBeginRead = "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY";
constexpr const char* kBegin = "BEGIN";
constexpr const char* kCommit = "COMMIT";
constexpr Statement kFindSession{
    "qm_find_session", "SELECT sessionid, id FROM sessions WHERE session = $1 LIMIT 1", 1};
constexpr Statement kGetNote{
    "qm_get_note",
    "SELECT creator, created, edited, content, title FROM notes WHERE id = $1 LIMIT 1", 1};
constexpr Statement kFindUser{"qm_find_user",
                              "SELECT id FROM users WHERE lowerusername = $1 LIMIT 1", 1};
constexpr Statement kGetUser{
    "qm_get_user", "SELECT created, username, password FROM users WHERE id = $1 LIMIT 1", 1};
constexpr Statement kLegacyPassword{"qm_legacy_password",
                                    "SELECT versionTwoLegacyPassword FROM users WHERE id = $1", 1};
constexpr Statement kInsertSession{
    "qm_insert_session", "INSERT INTO sessions (session, id, device) VALUES ($1, $2, $3)", 3};
constexpr Statement kLockSpace{"qm_lock_space",
                               "SELECT used FROM spaces WHERE creator = $1 FOR UPDATE", 1};
constexpr Statement kInsertNoteWithinQuota{
    "qm_insert_note_within_quota",
    "INSERT INTO notes (title, content, creator, created, edited) "
    "SELECT $2::bytea, ''::bytea, $1::bigint, $3::bytea, $3::bytea "
    "WHERE COALESCE((SELECT used FROM spaces WHERE creator = $1::bigint), 0)::numeric "
    "+ $4::numeric <= $5::numeric",
    5};
constexpr Statement kAll[] = {kFindSession,    kGetNote,       kFindUser,  kGetUser,
                              kLegacyPassword, kInsertSession, kLockSpace, kInsertNoteWithinQuota};

// A parameter as the engine sends it: integers as decimal text, texts and bytes in binary
// format (the exact bytes).
struct Param {
  std::string value;
  bool binary;
};
Param integer(int64_t value) { return {std::to_string(value), false}; }
Param bytes(std::string_view value) { return {std::string(value), true}; }

// One command of a round trip: a named statement with parameters, or SQL without any.
struct Command {
  const Statement* statement = nullptr;  // null: `sql`
  const char* sql = nullptr;
  std::vector<Param> params;
};

class Session {
 public:
  explicit Session(const std::string& url) {
    conn_ = PQconnectdb(url.c_str());
    if (PQstatus(conn_) != CONNECTION_OK) die(std::string("connect: ") + PQerrorMessage(conn_));
    for (const Statement& statement : kAll) {
      PGresult* result = PQprepare(conn_, statement.name, statement.sql, statement.params, nullptr);
      if (PQresultStatus(result) != PGRES_COMMAND_OK) {
        die(std::string("prepare ") + statement.name + ": " + PQerrorMessage(conn_));
      }
      PQclear(result);
    }
  }
  ~Session() {
    readUnanswered();
    PQfinish(conn_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // One statement in its own round trip; the results are binary. Returns the result (or
  // null after a failure, reported by ok()).
  PGresult* run(const Statement& statement, const std::vector<Param>& params) {
    readUnanswered();
    std::vector<const char*> values;
    std::vector<int> lengths, formats;
    encode(params, &values, &lengths, &formats);
    PGresult* result = PQexecPrepared(conn_, statement.name, static_cast<int>(params.size()),
                                      values.data(), lengths.data(), formats.data(), 1);
    return keepIfOk(result);
  }

  // The commands in one pipeline, one round trip; the results of all of them, or none (an
  // empty list) after a failure.
  std::vector<PGresult*> pipeline(const std::vector<Command>& commands) {
    readUnanswered();
    if (PQenterPipelineMode(conn_) != 1) return {};
    for (const Command& command : commands) {
      int queued = 0;
      if (command.statement == nullptr) {
        queued = PQsendQueryParams(conn_, command.sql, 0, nullptr, nullptr, nullptr, nullptr, 0);
      } else {
        std::vector<const char*> values;
        std::vector<int> lengths, formats;
        encode(command.params, &values, &lengths, &formats);
        queued = PQsendQueryPrepared(conn_, command.statement->name,
                                     static_cast<int>(command.params.size()), values.data(),
                                     lengths.data(), formats.data(), 1);
      }
      if (queued != 1) die(std::string("pipeline: ") + PQerrorMessage(conn_));
    }
    if (PQpipelineSync(conn_) != 1) die(std::string("pipeline sync: ") + PQerrorMessage(conn_));
    std::vector<PGresult*> results;
    bool failed = false;
    for (size_t i = 0; i < commands.size(); ++i) {
      PGresult* result = PQgetResult(conn_);
      if (result == nullptr) die("pipeline: a result is missing");
      const ExecStatusType status = PQresultStatus(result);
      if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) failed = true;
      results.push_back(result);
      while (PGresult* extra = PQgetResult(conn_)) PQclear(extra);  // each ends with a null
    }
    PGresult* sync = PQgetResult(conn_);
    if (sync == nullptr || PQresultStatus(sync) != PGRES_PIPELINE_SYNC) die("pipeline: no sync");
    PQclear(sync);
    if (PQexitPipelineMode(conn_) != 1) die(std::string("pipeline: ") + PQerrorMessage(conn_));
    if (failed) {
      for (PGresult* result : results) PQclear(result);
      results.clear();
      finishWithoutWaiting();  // the failed transaction's ROLLBACK
    }
    return results;
  }

  // Ends the open transaction without waiting for the answer, which the next command reads
  // first.
  void finishWithoutWaiting() {
    const PGTransactionStatusType state = PQtransactionStatus(conn_);
    if (state != PQTRANS_INTRANS && state != PQTRANS_INERROR) return;
    if (PQsendQuery(conn_, state == PQTRANS_INTRANS ? kCommit : "ROLLBACK") != 1) {
      die(std::string("end of transaction: ") + PQerrorMessage(conn_));
    }
    unanswered_ = true;
  }

 private:
  static void encode(const std::vector<Param>& params, std::vector<const char*>* values,
                     std::vector<int>* lengths, std::vector<int>* formats) {
    for (const Param& param : params) {
      values->push_back(param.value.c_str());
      lengths->push_back(static_cast<int>(param.value.size()));
      formats->push_back(param.binary ? 1 : 0);
    }
  }

  PGresult* keepIfOk(PGresult* result) {
    const ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return result;
    PQclear(result);
    finishWithoutWaiting();
    return nullptr;
  }

  void readUnanswered() {
    if (!unanswered_) return;
    unanswered_ = false;
    while (PGresult* result = PQgetResult(conn_)) PQclear(result);
  }

  PGconn* conn_ = nullptr;
  bool unanswered_ = false;
};

// Frees a result at the end of the scope.
struct Owned {
  explicit Owned(PGresult* owned) : result(owned) {}
  ~Owned() { PQclear(result); }
  Owned(const Owned&) = delete;
  Owned& operator=(const Owned&) = delete;
  PGresult* result;
};

int64_t bigintAt(const PGresult* result, int column) {
  // Binary bigint: eight bytes, most significant first.
  const auto* p = reinterpret_cast<const unsigned char*>(PQgetvalue(result, 0, column));
  uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | p[i];
  return static_cast<int64_t>(value);
}

std::string hexSha256(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1) {
    die("sha256 failed");
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  return hex;
}

// One request of each route; false when a row the request needs was not there.

bool readNote(Session& session, const std::string& digest, int64_t noteId) {
  std::vector<PGresult*> found =
      session.pipeline({{nullptr, kBeginRead, {}}, {&kFindSession, nullptr, {bytes(digest)}}});
  if (found.empty()) return false;
  Owned begin{found[0]}, sessionRow{found[1]};
  if (PQntuples(sessionRow.result) != 1) {
    session.finishWithoutWaiting();
    return false;
  }
  Owned note{session.run(kGetNote, {integer(noteId)})};
  session.finishWithoutWaiting();
  return note.result != nullptr && PQntuples(note.result) == 1;
}

bool newNote(Session& session, const std::string& digest, int64_t quota) {
  std::vector<PGresult*> found =
      session.pipeline({{nullptr, kBeginRead, {}}, {&kFindSession, nullptr, {bytes(digest)}}});
  if (found.empty()) return false;
  Owned begin{found[0]}, sessionRow{found[1]};
  session.finishWithoutWaiting();
  if (PQntuples(sessionRow.result) != 1) return false;
  const int64_t userId = bigintAt(sessionRow.result, 1);

  const std::string now = std::to_string(std::time(nullptr));
  const std::string title = "t";
  std::vector<PGresult*> created =
      session.pipeline({{nullptr, kBegin, {}},
                        {&kLockSpace, nullptr, {integer(userId)}},
                        {&kInsertNoteWithinQuota,
                         nullptr,
                         {integer(userId), bytes(title), bytes(now),
                          integer(static_cast<int64_t>(title.size())), integer(quota)}},
                        {nullptr, kCommit, {}}});
  if (created.empty()) return false;
  const bool stored = std::strcmp(PQcmdTuples(created[2]), "1") == 0;
  for (PGresult* result : created) PQclear(result);
  return stored;
}

bool login(Session& session, const std::string& loweredName, long thread, long round) {
  std::vector<PGresult*> found =
      session.pipeline({{nullptr, kBeginRead, {}}, {&kFindUser, nullptr, {bytes(loweredName)}}});
  if (found.empty()) return false;
  Owned begin{found[0]}, userRow{found[1]};
  if (PQntuples(userRow.result) != 1) {
    session.finishWithoutWaiting();
    return false;
  }
  const int64_t userId = bigintAt(userRow.result, 0);
  Owned user{session.run(kGetUser, {integer(userId)})};
  session.finishWithoutWaiting();
  if (user.result == nullptr || PQntuples(user.result) != 1) return false;

  // The password check: one scrypt with the parameters of the stored hashes.
  std::string derived;
  const std::string password =
      "bench password " + std::to_string(thread) + "/" + std::to_string(round);
  if (!qm::credentials::scryptRaw(password, "abcdefghijklmnop", 32768, 8, 1, 64, &derived).ok()) {
    die("scrypt failed");
  }

  const std::string token = "bench token " + std::to_string(thread) + "/" + std::to_string(round) +
                            "/" + std::to_string(std::time(nullptr));
  Owned inserted{
      session.run(kInsertSession, {bytes(hexSha256(token)), integer(userId), bytes("")})};
  if (inserted.result == nullptr) return false;

  std::vector<PGresult*> legacy =
      session.pipeline({{nullptr, kBeginRead, {}}, {&kLegacyPassword, nullptr, {integer(userId)}}});
  if (legacy.empty()) return false;
  Owned legacyBegin{legacy[0]}, legacyRow{legacy[1]};
  session.finishWithoutWaiting();
  return PQntuples(legacyRow.result) == 1;
}

static_assert(qm::credentials::kHashMethod == "scrypt:32768:8:1",
              "the anchor must run the parameters that password hashes use");

}  // namespace

int main(int argc, char** argv) {
  const std::string route = argc > 1 ? argv[1] : "";
  const int expected = route == "login" ? 6 : 7;
  if ((route != "readnote" && route != "newnote" && route != "login") || argc != expected) {
    die("usage: bench_postgres readnote URL CONNECTIONS SECONDS TOKEN_DIGEST NOTE_ID | "
        "newnote URL CONNECTIONS SECONDS TOKEN_DIGEST QUOTA | "
        "login URL CONNECTIONS SECONDS LOWERED_NAME");
  }
  const std::string url = argv[2];
  const long seconds = toNumber(argv[4], "SECONDS", 0);
  const long connections = seconds == 0 ? 1 : toNumber(argv[3], "CONNECTIONS", 1);
  const std::string key = argv[5];
  const long number = route == "login" ? 0 : toNumber(argv[6], "NOTE_ID or QUOTA", 1);

  // Every connection is open and prepared before the clock starts.
  std::vector<std::unique_ptr<Session>> sessions;
  for (long i = 0; i < connections; ++i) sessions.push_back(std::make_unique<Session>(url));

  std::atomic<long> done{0};
  std::atomic<long> errors{0};
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(seconds);
  std::vector<std::thread> threads;
  for (long t = 0; t < connections; ++t) {
    threads.emplace_back([&, t] {
      Session& session = *sessions[t];
      long mine = 0;
      long failed = 0;
      do {
        bool ok = false;
        if (route == "readnote") {
          ok = readNote(session, key, number);
        } else if (route == "newnote") {
          ok = newNote(session, key, number);
        } else {
          ok = login(session, key, t, mine + failed);
        }
        ++(ok ? mine : failed);
      } while (seconds > 0 && Clock::now() < deadline);
      done += mine;
      errors += failed;
    });
  }
  for (std::thread& thread : threads) thread.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  sessions.clear();  // reads the last unanswered COMMITs, so every request has ended
  std::printf("per_s %.1f done %ld errors %ld\n", static_cast<double>(done) / elapsed, done.load(),
              errors.load());
  return errors == 0 ? 0 : 1;
}

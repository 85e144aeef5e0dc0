/*
 * Runs SQL on one libpq session and blocks the calling thread, with each wait for the server
 * bounded by poll(). A statement passes through ready(), which opens or replaces the session, then
 * a PQsend call, then sent(), which has collect() read the answer and turns it into a Result or an
 * error Status. A session that broke or became unusable is closed at once, and the next statement
 * opens another. The session and the set of names prepared on it belong together and are dropped
 * together. Nothing here takes a lock, so a connection serves one thread at a time.
 */
#include "storage/postgres/connection.h"

#include <poll.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <vector>

#include "storage/postgres/url.h"

namespace qm::storage::postgres {
namespace {

// Type oids of the built-in types the readers know (fixed in every PostgreSQL release).
constexpr Oid kBoolOid = 16;
constexpr Oid kInt8Oid = 20;
constexpr Oid kInt2Oid = 21;
constexpr Oid kInt4Oid = 23;

// Notices (such as "table does not exist, skipping") would go to standard error in a form of
// their own; the log has a format every line keeps.
void ignoreNotice(void*, const char*) {}

// Size must be 1 to 8; readInt() passes 2, 4 or 8. The bytes FF FE give 0xFFFE with 48 unused
// bits; shifting left and then right by 48 copies the sign bit down and gives -2. The unsigned
// char cast keeps a byte from 0x80 up from setting the higher bits.
int64_t bigEndian(const char* bytes, int size) {
  uint64_t value = 0;
  for (int i = 0; i < size; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[i]);
  // Sign-extend the narrower integer types.
  const int unusedBits = 64 - 8 * size;
  return unusedBits == 0 ? static_cast<int64_t>(value)
                         : static_cast<int64_t>(value << unusedBits) >> unusedBits;
}

Status columnError(const PGresult* result, int column, std::string_view what) {
  const char* name = PQfname(result, column);
  return Status::Error("column " + std::string(name != nullptr ? name : "?") + " " +
                       std::string(what));
}

}  // namespace

// The arrays point into `decimals` and into the caller's bytes, so those bytes must stay alive
// until the statement is sent. `decimals` gets its full size first, because growing it would move
// the strings the pointers refer to. A parameter of none of the types below keeps its null
// pointer, which libpq sends as NULL.
EncodedParams::EncodedParams(std::span<const Param> params)
    : decimals(params.size()),
      values(params.size(), nullptr),
      lengths(params.size(), 0),
      formats(params.size(), 0) {
  for (size_t i = 0; i < params.size(); ++i) {
    const Param& param = params[i];
    if (const int64_t* number = std::get_if<int64_t>(&param)) {
      // Decimal text suits whichever integer type the server inferred for the parameter; the
      // binary form would need exactly that type's width.
      decimals[i] = std::to_string(*number);
      values[i] = decimals[i].c_str();
    } else if (const std::string_view* text = std::get_if<std::string_view>(&param)) {
      // Text parameters go in binary format too: the server then takes exactly these bytes
      // instead of reading up to a NUL.
      values[i] = text->data() != nullptr ? text->data() : "";
      lengths[i] = static_cast<int>(text->size());
      formats[i] = 1;
    } else if (const Bytes* bytes = std::get_if<Bytes>(&param)) {
      // A null pointer would mean NULL to libpq, so an empty value without data points to an empty
      // literal instead.
      values[i] = bytes->bytes.data() != nullptr ? bytes->bytes.data() : "";
      lengths[i] = static_cast<int>(bytes->bytes.size());
      formats[i] = 1;
    }
  }
}

// Frees the result held so far and takes over the other's, which is left empty. Without the check,
// assigning an object to itself would lose its result.
Result& Result::operator=(Result&& other) noexcept {
  if (this != &other) {
    PQclear(result_);
    result_ = other.result_;
    other.result_ = nullptr;
  }
  return *this;
}

Result::~Result() { PQclear(result_); }

// An empty Result counts as 0 rows and 0 columns, so the readers' range check turns it away before
// they ask libpq for a value.
int Result::rows() const { return result_ != nullptr ? PQntuples(result_) : 0; }
int Result::columns() const { return result_ != nullptr ? PQnfields(result_) : 0; }

bool Result::isNull(int row, int column) const {
  return result_ == nullptr || PQgetisnull(result_, row, column) != 0;
}

// On each failure *out is 0, so a caller must look at the Status to tell a failure from a stored
// 0.
Status Result::readInt(int row, int column, int64_t* out) const {
  *out = 0;
  if (row >= rows() || column >= columns()) return Status::Error("no such row or column");
  if (isNull(row, column)) return columnError(result_, column, "is NULL");
  const char* value = PQgetvalue(result_, row, column);
  const int size = PQgetlength(result_, row, column);
  const Oid type = PQftype(result_, column);
  if (type != kInt8Oid && type != kInt4Oid && type != kInt2Oid) {
    return columnError(result_, column, "is not an integer");
  }
  // Both formats occur: run() asks for binary results, while execute() receives text.
  if (PQfformat(result_, column) == 1) {
    if (size != 8 && size != 4 && size != 2) return columnError(result_, column, "has a bad size");
    *out = bigEndian(value, size);
    return Status::Ok();
  }
  auto [end, error] = std::from_chars(value, value + size, *out);
  // The whole value must be used up: "12x" would otherwise pass as 12. A number too large for
  // int64_t arrives here as an error too.
  if (error != std::errc() || end != value + size) {
    *out = 0;
    return columnError(result_, column, "is not a decimal integer");
  }
  return Status::Ok();
}

Status Result::readBool(int row, int column, bool* out) const {
  *out = false;
  if (row >= rows() || column >= columns()) return Status::Error("no such row or column");
  if (isNull(row, column)) return columnError(result_, column, "is NULL");
  if (PQftype(result_, column) != kBoolOid) return columnError(result_, column, "is not boolean");
  // The binary form is one byte, 0 or 1; the text form is the letter t or f.
  const char* value = PQgetvalue(result_, row, column);
  *out = PQfformat(result_, column) == 1 ? value[0] != 0 : value[0] == 't';
  return Status::Ok();
}

Status Result::readBytes(int row, int column, std::string* out) const {
  out->clear();
  if (row >= rows() || column >= columns()) return Status::Error("no such row or column");
  if (isNull(row, column)) return columnError(result_, column, "is NULL");
  const char* value = PQgetvalue(result_, row, column);
  const size_t size = static_cast<size_t>(PQgetlength(result_, row, column));
  constexpr Oid kByteaOid = 17;
  if (PQfformat(result_, column) == 0 && PQftype(result_, column) == kByteaOid) {
    // The text form of bytea is escaped (\x followed by hex digits).
    size_t decodedSize = 0;
    // The text \x4142 becomes the two bytes "AB". libpq allocates the decoded copy, so it must be
    // released with PQfreemem() once copied.
    unsigned char* decoded =
        PQunescapeBytea(reinterpret_cast<const unsigned char*>(value), &decodedSize);
    if (decoded == nullptr) return Status::Error("out of memory");
    out->assign(reinterpret_cast<const char*>(decoded), decodedSize);
    PQfreemem(decoded);
    return Status::Ok();
  }
  out->assign(value, size);
  return Status::Ok();
}

// The view points into the libpq result and is valid only while this Result holds it. Text format
// is refused because escaped bytea would have to be decoded into storage of its own.
Status Result::readBytes(int row, int column, std::string_view* out) const {
  *out = {};
  if (row >= rows() || column >= columns()) return Status::Error("no such row or column");
  if (isNull(row, column)) return columnError(result_, column, "is NULL");
  if (PQfformat(result_, column) != 1) return columnError(result_, column, "is not binary");
  *out = std::string_view(PQgetvalue(result_, row, column),
                          static_cast<size_t>(PQgetlength(result_, row, column)));
  return Status::Ok();
}

// libpq gives the count as text, "3" after an UPDATE of three rows. For a command without a count
// the text is empty, and the count stays 0.
int64_t Result::changes() const {
  if (result_ == nullptr) return 0;
  const char* text = PQcmdTuples(result_);
  int64_t count = 0;
  std::from_chars(text, text + std::strlen(text), count);
  return count;
}

// Empty also for an error that libpq raised itself, since the code comes from the server.
std::string Result::sqlState() const {
  if (result_ == nullptr) return {};
  const char* state = PQresultErrorField(result_, PG_DIAG_SQLSTATE);
  return state != nullptr ? state : "";
}

namespace {

// Waits until `fd` is ready for `events` or `deadline` passes (false then, or on an error).
bool waitSocket(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  if (fd < 0) return false;
  for (;;) {
    // Rounded up: with 0.4 ms left, truncation would give 0 and report the deadline as passed too
    // early.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd socket{fd, events, 0};
    const int ready = poll(&socket, 1, static_cast<int>(left.count()));
    // An error or hang-up on the socket counts as ready as well; the libpq call that follows then
    // reports it. A timeout or a signal goes round again with the time left worked out anew.
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return false;
  }
}

}  // namespace

// Tells whether a failure calls for a new session. 57P01 (the server is shutting down) and the
// connection errors of class 08 do, as does 25006, a write refused in a read-only transaction;
// 23505, a duplicate key, does not, nor does an empty code.
bool sessionUnusable(std::string_view sqlState) {
  // 57014 is a statement cancelled (by its timeout, say): the session itself is sound.
  return sqlState == "25006" || (sqlState.starts_with("57") && sqlState != "57014") ||
         sqlState.starts_with("08");
}

Connection::Connection(std::string url) : Connection(std::make_shared<Hosts>(std::move(url))) {}

Connection::Connection(std::shared_ptr<const Hosts> hosts)
    : hosts_(std::move(hosts)), url_(hosts_->url()) {}

Connection::~Connection() { close(); }

// Prepared statements end with their session. A name left in the set would make run() skip the
// preparation on the next session, which does not know the statement.
void Connection::close() {
  if (conn_ != nullptr) PQfinish(conn_);
  conn_ = nullptr;
  prepared_.clear();
}

// Tries the hosts in the order hosts_ gives and keeps the first that accepts. The waits add up:
// three silent hosts take up to three times hostTimeout(). If none accepts, the error covers the
// failure of each.
Status Connection::open() {
  close();
  std::vector<std::string> failures;
  for (size_t index : hosts_->order()) {
    // Each host has a deadline of its own: one that does not answer leaves time for the next.
    const auto deadline = std::chrono::steady_clock::now() + hosts_->hostTimeout();
    conn_ = PQconnectStartParams(hosts_->keywords(index), hosts_->values(index),
                                 hosts_->expandDbname());
    if (conn_ == nullptr) return Status::Error("out of memory");
    bool timedOut = false;
    // libpq wants a fresh connection treated as if it had asked to write, unless it is bad from
    // the start.
    PostgresPollingStatusType polling =
        PQstatus(conn_) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
    while (polling != PGRES_POLLING_OK && polling != PGRES_POLLING_FAILED) {
      // The socket is asked for on each pass, because libpq may change it while connecting.
      if (!waitSocket(PQsocket(conn_), polling == PGRES_POLLING_READING ? POLLIN : POLLOUT,
                      deadline)) {
        timedOut = true;
        break;
      }
      polling = PQconnectPoll(conn_);
    }
    if (polling == PGRES_POLLING_OK) {
      hosts_->worked(index);
      host_ = index;
      PQsetNoticeProcessor(conn_, ignoreNotice, nullptr);
      ++opens_;
      return Status::Ok();
    }
    if (timedOut) hosts_->unanswered(index);
    // The message has to be taken before close(), which frees the connection that holds it.
    failures.push_back(
        hostFailure(*hosts_, index, conn_,
                    timedOut ? noAnswerWithin(hosts_->hostTimeout()) : PQerrorMessage(conn_)));
    close();
  }
  return Status::Error(connectFailure(*hosts_, failures));
}

// The caller owns the result returned. Reading goes on until libpq gives null, as it accepts no
// new command before that. For a text whose first statement succeeds and whose second fails, the
// first result is freed and the failed one returned.
PGresult* Connection::collect() {
  // As PQexec: the first failed result, else the last one. Null when the connection broke or
  // a wait for the server outlasted the timeout (then timedOut_ is set).
  timedOut_ = false;
  PGresult* kept = nullptr;
  for (;;) {
    while (PQisBusy(conn_) != 0) {
      // The deadline starts anew with each wait, so it bounds the server's silence and not the
      // whole statement: at 5 seconds, an answer arriving in pieces 4 seconds apart is still read
      // to its end.
      const auto deadline = std::chrono::steady_clock::now() + hosts_->timeout();
      if (!waitSocket(PQsocket(conn_), POLLIN, deadline)) {
        timedOut_ = true;
        PQclear(kept);
        return nullptr;
      }
      if (PQconsumeInput(conn_) == 0) {
        PQclear(kept);
        return nullptr;
      }
    }
    PGresult* result = PQgetResult(conn_);
    if (result == nullptr) return kept;
    const ExecStatusType status = PQresultStatus(result);
    // Asking for another result before the copy is over would return the copy status again and
    // again, and this loop would not end.
    if (status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH) {
      PQclear(kept);
      return result;  // the caller goes on with the copy
    }
    const bool keptFailed = kept != nullptr && PQresultStatus(kept) != PGRES_COMMAND_OK &&
                            PQresultStatus(kept) != PGRES_TUPLES_OK;
    if (keptFailed) {
      PQclear(result);
    } else {
      PQclear(kept);
      kept = result;
    }
  }
}

// Takes what a PQsend call returned, 1 when the command was queued. The result goes to `out` or is
// freed, whatever the outcome. No result means a lost session, while a failed one normally leaves
// the session open for the next statement.
Status Connection::sent(int queued, Result* out) {
  PGresult* result = queued == 1 ? collect() : nullptr;
  const ExecStatusType status = PQresultStatus(result);
  if (result != nullptr && (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK)) {
    if (out != nullptr) {
      *out = Result(result);
    } else {
      PQclear(result);
    }
    return Status::Ok();
  }
  if (result == nullptr) {
    // Nothing can be read back from this session any more: the next use opens another.
    std::string why =
        timedOut_ ? noAnswerWithin(hosts_->timeout()) : oneLine(PQerrorMessage(conn_));
    if (why.empty()) why = "the connection broke";
    // Otherwise the code of an earlier failure would seem to belong to this one.
    lastSqlState_.clear();
    if (out != nullptr) *out = Result();
    Status failed = Status::Error(
        withoutPassword("PostgreSQL at " + describe(hosts_->name(host_)) + ": " + why, url_));
    close();
    return failed;
  }
  Status failed = failure(result, out);
  // Comes after failure(), which sets the SQLSTATE tested here and may still read the message from
  // the connection.
  if (PQstatus(conn_) != CONNECTION_OK || sessionUnusable(lastSqlState_)) close();
  return failed;
}

bool Connection::hungUpWhileIdle() {
  // An idle connection is sent nothing unasked (this program neither listens for
  // notifications nor changes settings while idle), so anything there is the server's
  // goodbye: the error it sends as it ends the session, or the end of the stream. Reading
  // it need not show the end yet, so any arrival counts as a hang-up.
  pollfd socket{PQsocket(conn_), POLLIN, 0};
  if (socket.fd < 0) return true;
  // A timeout of 0 only looks and does not wait.
  return poll(&socket, 1, 0) > 0;
}

Status Connection::ready() {
  if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) return open();
  // Looked at only outside a transaction: a session opened in the middle of one would lack its
  // earlier statements.
  if (PQtransactionStatus(conn_) == PQTRANS_IDLE && hungUpWhileIdle()) return open();
  return Status::Ok();
}

// Takes over `result`, so the message and the SQLSTATE are copied out first. The message is the
// server's primary line if there is one, then the result's full text, then the connection's, then
// a fixed phrase.
Status Connection::failure(PGresult* result, Result* out) {
  std::string message;
  if (result != nullptr) {
    const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    message = oneLine(primary != nullptr ? primary : PQresultErrorMessage(result));
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    lastSqlState_ = state != nullptr ? state : "";
  } else {
    lastSqlState_.clear();
  }
  if (message.empty()) message = oneLine(PQerrorMessage(conn_));
  if (message.empty()) message = "the statement failed";
  if (out != nullptr) {
    *out = Result(result);
  } else {
    PQclear(result);
  }
  return Status::Error(withoutPassword(std::move(message), url_));
}

Status Connection::run(const Statement& statement, std::initializer_list<Param> params,
                       Result* out) {
  return run(statement, std::span<const Param>(params.begin(), params.size()), out);
}

// The set is keyed by name alone, so a name must stand for the same SQL throughout a session.
// ready() has to come before the lookup, since opening a session empties the set. The first use of
// a name costs an extra round trip.
Status Connection::run(const Statement& statement, std::span<const Param> params, Result* out) {
  if (Status status = ready(); !status.ok()) return status;
  const std::string name(statement.name);
  if (prepared_.count(name) == 0) {
    const std::string sql(statement.sql);
    Result prepared;
    Status status = sent(
        PQsendPrepare(conn_, name.c_str(), sql.c_str(), static_cast<int>(params.size()), nullptr),
        &prepared);
    if (!status.ok()) {
      if (out != nullptr) *out = std::move(prepared);
      return status;
    }
    // Added only after success, so a statement whose preparation failed is prepared again on its
    // next use.
    prepared_.insert(name);
  }
  const EncodedParams encoded(params);
  return sent(PQsendQueryPrepared(conn_, name.c_str(), static_cast<int>(params.size()),
                                  encoded.values.data(), encoded.lengths.data(),
                                  encoded.formats.data(), /*resultFormat=*/1),
              out);
}

// The text may hold several statements, which run as one transaction unless it has its own BEGIN
// or COMMIT. Results come in text format, so the string_view form of readBytes() refuses them. A
// NUL byte would end the text early.
Status Connection::execute(std::string_view sql, Result* out) {
  if (Status status = ready(); !status.ok()) return status;
  return sent(PQsendQuery(conn_, std::string(sql).c_str()), out);
}

// Reads the first column of the first row. If the query itself fails, *answer keeps its old value.
Status Connection::queryBool(std::string_view sql, bool* answer) {
  Result result;
  Status status = execute(sql, &result);
  if (status.ok()) status = result.readBool(0, 0, answer);
  return status;
}

// The body must return any failure it meets: the server answers COMMIT in a failed transaction
// with a rollback and no error, so a failure left out would look like success.
Status Connection::transaction(const std::function<Status()>& body, std::string_view begin) {
  if (Status begun = execute(begin); !begun.ok()) return begun;
  Status outcome = body();
  if (outcome.ok()) outcome = execute("COMMIT");
  // A failed COMMIT has ended the transaction already; ROLLBACK then only warns.
  if (!outcome.ok()) abandonTransaction();
  return outcome;
}

void Connection::abandonTransaction() {
  if (conn_ == nullptr || PQstatus(conn_) != CONNECTION_OK) return;
  if (PQtransactionStatus(conn_) == PQTRANS_IDLE) return;
  // The outcome is ignored, as the caller already has the failure that led here. A ROLLBACK that
  // succeeds leaves lastSqlState_ as that failure set it.
  sent(PQsendQuery(conn_, "ROLLBACK"), nullptr);
}

}  // namespace qm::storage::postgres

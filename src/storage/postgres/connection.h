// One libpq connection to the database of DATABASE_URL, with its named statements and the
// results they give. Not safe for concurrent use: a Connection belongs to one thread at a
// time (the pool leases it).
//
// A connection that breaks (the server restarted, the network dropped it), a server that does
// not answer within the timeout, and a session that lands on a server that is no longer the
// primary fail the statement that found it with the reason; the session is then closed, and
// the next use opens a new one (trying the hosts of the URI one by one), preparing its
// statements anew. Each wait for the server is bounded by the timeout of the Hosts. An idle
// connection whose server hung up in the meantime is noticed before a statement is sent, so that
// statement does not fail.
#pragma once

#include <libpq-fe.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>
#include <vector>

#include "ground/status.h"
#include "storage/postgres/hosts.h"

namespace qm::storage::postgres {

// A bytea value: sent in binary, so every byte (NUL included) arrives as it is.
struct Bytes {
  std::string_view bytes;
};

// A statement parameter: NULL, an integer (sent as its decimal text), a text (sent as text,
// for text columns: it must be UTF-8 without NUL) or bytes (for bytea columns).
using Param = std::variant<std::nullptr_t, int64_t, std::string_view, Bytes>;

// Parameters as libpq's calls take them (integers as decimal text, texts and bytes in binary);
// what they point to must outlive the call.
struct EncodedParams {
  explicit EncodedParams(std::span<const Param> params);
  std::vector<std::string> decimals;
  std::vector<const char*> values;
  std::vector<int> lengths;
  std::vector<int> formats;
};

// A statement known by name: prepared on each connection the first time it runs there and
// reused afterwards. Parameter types are inferred by the server from the SQL; write a cast
// ($1::bytea) where the SQL leaves a type open. Names must be unique per SQL text.
struct Statement {
  std::string_view name;
  std::string_view sql;
};

// The outcome of one statement: its rows, or its error. Named statements give binary
// columns, plain SQL text columns; the readers take either.
class Result {
 public:
  Result() = default;
  explicit Result(PGresult* result) : result_(result) {}
  Result(Result&& other) noexcept : result_(other.result_) { other.result_ = nullptr; }
  Result& operator=(Result&& other) noexcept;
  Result(const Result&) = delete;
  Result& operator=(const Result&) = delete;
  ~Result();

  int rows() const;
  int columns() const;
  bool isNull(int row, int column) const;
  // bigint, integer or smallint; fails on NULL or on any other type.
  Status readInt(int row, int column, int64_t* out) const;
  // boolean; fails on NULL.
  Status readBool(int row, int column, bool* out) const;
  // The bytes of a text or bytea value exactly as stored; fails on NULL.
  Status readBytes(int row, int column, std::string* out) const;
  // The same without a copy, valid while this Result lives (binary columns only).
  Status readBytes(int row, int column, std::string_view* out) const;
  // Rows changed by an INSERT, UPDATE or DELETE.
  int64_t changes() const;
  // The five-character SQLSTATE of a failed statement ("23505": unique violation), else "".
  std::string sqlState() const;
  PGresult* raw() const { return result_; }

 private:
  PGresult* result_ = nullptr;
};

inline constexpr std::string_view kUniqueViolation = "23505";

// Whether a session whose statement failed with `sqlState` must be replaced rather than used
// again: it is on a server that is no longer the primary (25006, read_only_sql_transaction),
// the server is shutting it down (class 57 but a cancelled statement), or the connection
// failed (class 08).
bool sessionUnusable(std::string_view sqlState);

class Connection {
 public:
  explicit Connection(std::string url);  // opens nothing yet; the default timeout
  explicit Connection(std::shared_ptr<const Hosts> hosts);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Opens the connection, or opens it again when it broke; the error names host, port and
  // database, never the password.
  Status open();

  // Runs a named statement (prepared here on first use). `out` receives the rows, or on a
  // failure the failed result (for its sqlState()). Results are in binary format.
  Status run(const Statement& statement, std::initializer_list<Param> params,
             Result* out = nullptr);
  Status run(const Statement& statement, std::span<const Param> params, Result* out = nullptr);

  // Runs SQL text without parameters by the simple protocol: one statement or several
  // (which the server runs in one transaction unless the text holds its own BEGIN/COMMIT).
  // `out` receives the last statement's result.
  Status execute(std::string_view sql, Result* out = nullptr);
  // Runs a query of SQL text whose answer is one boolean in its first row and column (say,
  // whether the tables are there: to_regclass) and reads it into `answer`.
  Status queryBool(std::string_view sql, bool* answer);

  // Runs `body` between `begin` (BEGIN, or for instance BEGIN ISOLATION LEVEL SERIALIZABLE)
  // and COMMIT; rolls back when the body fails (its failure is returned) or the commit fails.
  Status transaction(const std::function<Status()>& body, std::string_view begin = "BEGIN");

  // The SQLSTATE of the last statement that failed on this connection ("" when none did).
  const std::string& lastSqlState() const { return lastSqlState_; }

  // Ends an open or failed transaction left behind by a caller; the pool calls this when a
  // lease ends.
  void abandonTransaction();

  // For tests and benchmarks: whether `name` is prepared on the current session, how many
  // statements are, and how many times the connection was opened.
  bool isPrepared(std::string_view name) const { return prepared_.count(std::string(name)) > 0; }
  size_t preparedCount() const { return prepared_.size(); }
  int64_t opens() const { return opens_; }
  PGconn* raw() const { return conn_; }

  // Ends the session now (the next statement opens a new one).
  void close();

 private:
  // A live connection ready for a statement: opened when missing, opened again when broken
  // or when its idle socket shows that the server hung up.
  Status ready();
  bool hungUpWhileIdle();
  Status failure(PGresult* result, Result* out);

  // The results of the command sent; see connection.cpp.
  PGresult* collect();
  Status sent(int queued, Result* out);

  std::shared_ptr<const Hosts> hosts_;
  const std::string& url_;
  size_t host_ = 0;  // the host of the open session
  bool timedOut_ = false;
  PGconn* conn_ = nullptr;
  std::unordered_set<std::string> prepared_;
  std::string lastSqlState_;
  int64_t opens_ = 0;
};

}  // namespace qm::storage::postgres

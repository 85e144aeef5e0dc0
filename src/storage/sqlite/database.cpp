#include "storage/sqlite/database.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ground/cpu.h"
#include "ground/log.h"
#include "ground/thread.h"
#include "storage/figures.h"
#include "storage/sqlite/write_gate.h"

namespace qm::storage::sqlite {
namespace {

constexpr int kBusyTimeoutMs = 5000;

// Connections that read at once (the I/O threads' shared transactions, snapshots of their own,
// exports): four per usable CPU, at least this many. Each holds its page cache (up to 2 MiB).
constexpr size_t kLeastReadConnectionBound = 64;

int64_t unixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Every write of this process waits its turn here, whichever file it goes to.
WriteGate& writeGate() {
  static WriteGate gate{std::chrono::milliseconds(kBusyTimeoutMs)};
  return gate;
}

Status lockedError() { return Status::Error("database is locked"); }

Status errorOf(sqlite3* db) { return Status::Error(sqlite3_errmsg(db)); }

void configureLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Allocation statistics take a global mutex on every allocation and nothing reads them.
    // The call only works before the library is initialized; later it fails harmlessly.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlite3_initialize();
  });
}

bool onlyBlanksAndSemicolons(const char* text, const char* end) {
  for (; text < end; ++text) {
    char c = *text;
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != ';') return false;
  }
  return true;
}

Status bindParams(sqlite3_stmt* statement, std::initializer_list<Param> params, bool copyText) {
  const int expected = sqlite3_bind_parameter_count(statement);
  if (static_cast<int>(params.size()) != expected) {
    return Status::Error("expected " + std::to_string(expected) + " parameters, got " +
                         std::to_string(params.size()));
  }
  int index = 1;
  for (const Param& param : params) {
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::nullptr_t>(param)) {
      rc = sqlite3_bind_null(statement, index);
    } else if (const int64_t* number = std::get_if<int64_t>(&param)) {
      rc = sqlite3_bind_int64(statement, index, *number);
    } else if (const double* real = std::get_if<double>(&param)) {
      rc = sqlite3_bind_double(statement, index, *real);
    } else {
      std::string_view text = std::get<std::string_view>(param);
      // An empty view may have no data pointer, which SQLite would bind as NULL.
      const char* data = text.data() != nullptr ? text.data() : "";
      rc = sqlite3_bind_text64(statement, index, data, text.size(),
                               copyText ? SQLITE_TRANSIENT : SQLITE_STATIC, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return errorOf(sqlite3_db_handle(statement));
    ++index;
  }
  return Status::Ok();
}

std::string columnLabel(sqlite3_stmt* statement, int column) {
  const char* name = sqlite3_column_name(statement, column);
  return "column " + std::to_string(column) + " (" + (name != nullptr ? name : "?") + ")";
}

}  // namespace

// ---- Connection ----------------------------------------------------------------------------

struct Connection::Cache {
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  // Idle prepared statements by SQL text. Usually one each; a second is prepared when the
  // same text runs again while the first still has an open result on this connection.
  std::unordered_map<std::string, std::vector<sqlite3_stmt*>, Hash, std::equal_to<>> idle;
  // Every statement of this connection and the list it goes back to (map nodes are stable).
  std::unordered_map<sqlite3_stmt*, std::vector<sqlite3_stmt*>*> home;
};

Connection::~Connection() { close(); }

Status Connection::close() {
  if (cache_) {
    for (auto& [statement, list] : cache_->home) sqlite3_finalize(statement);
    cache_->home.clear();
    cache_->idle.clear();
  }
  if (db_ == nullptr) return Status::Ok();
  Status status = sqlite3_close(db_) == SQLITE_OK ? Status::Ok() : errorOf(db_);
  if (!status.ok()) sqlite3_close_v2(db_);  // closes once the last statement is gone
  db_ = nullptr;
  return status;
}

// Counts each commit's frames and checkpoints the log (defined with the checkpoints below).
int afterCommit(void*, sqlite3* db, const char* name, int frames);

Status Connection::open(const std::string& path) {
  cache_ = std::make_unique<Cache>();
  // No mutex of the library's own: every connection is used by one thread at a time. The pool
  // hands each one to a single holder under its mutex (a statement, a result, a write lease, a
  // checkpoint); a thread's shared read transaction runs statements only on its own thread
  // while snapshots use it, and the sweeper touches it only when none do, under its mutex. The
  // serialized mode would take the connection's mutex on every step and column read.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    Status failed = db_ != nullptr ? errorOf(db_) : Status::Error(sqlite3_errstr(rc));
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return failed;
  }
  sqlite3_busy_timeout(db_, kBusyTimeoutMs);
  // WAL: readers do not wait for the writer. synchronous FULL syncs the log at every commit,
  // so a write that was answered survives a power loss; the writer thread's batches share one
  // commit, and so one sync, among the writes that wait together.
  rc = sqlite3_exec(db_,
                    "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; "
                    "PRAGMA locking_mode=NORMAL;",
                    nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) {
    Status failed = errorOf(db_);
    sqlite3_close_v2(db_);
    db_ = nullptr;
    return failed;
  }
  sqlite3_wal_hook(db_, &afterCommit, nullptr);
  return Status::Ok();
}

Status Connection::prepare(std::string_view sql, std::initializer_list<Param> params, bool copyText,
                           sqlite3_stmt** out) {
  *out = nullptr;
  auto entry = cache_->idle.find(sql);
  sqlite3_stmt* statement = nullptr;
  if (entry != cache_->idle.end() && !entry->second.empty()) {
    statement = entry->second.back();
    entry->second.pop_back();
  } else {
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                                SQLITE_PREPARE_PERSISTENT, &statement, &tail);
    if (rc != SQLITE_OK) return errorOf(db_);
    if (statement == nullptr) return Status::Error("empty statement");
    if (!onlyBlanksAndSemicolons(tail, sql.data() + sql.size())) {
      sqlite3_finalize(statement);
      return Status::Error("more than one statement (scripts go through execScript)");
    }
    if (entry == cache_->idle.end()) entry = cache_->idle.try_emplace(std::string(sql)).first;
    cache_->home.emplace(statement, &entry->second);
  }
  Status bound = bindParams(statement, params, copyText);
  if (!bound.ok()) {
    release(statement);
    return bound;
  }
  *out = statement;
  return Status::Ok();
}

Status Connection::release(sqlite3_stmt* statement) {
  Status result = sqlite3_reset(statement) == SQLITE_OK ? Status::Ok() : errorOf(db_);
  sqlite3_clear_bindings(statement);
  cache_->home.at(statement)->push_back(statement);
  return result;
}

Status Connection::exec(std::string_view sql, std::initializer_list<Param> params,
                        int64_t* changes) {
  if (changes != nullptr) *changes = 0;
  sqlite3_stmt* statement = nullptr;
  Status status = prepare(sql, params, /*copyText=*/false, &statement);
  if (!status.ok()) return status;
  const bool writes = !sqlite3_stmt_readonly(statement);
  const bool takesGate = writes && !inTransaction_;
  if (takesGate && !writeGate().acquire()) {
    release(statement);
    return lockedError();
  }
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
  }
  if (rc == SQLITE_DONE) {
    if (changes != nullptr && writes) *changes = sqlite3_changes64(db_);
  } else {
    status = errorOf(db_);
  }
  release(statement);
  if (takesGate) writeGate().release();
  return status;
}

Status Connection::query(std::string_view sql, std::initializer_list<Param> params, Rows* rows) {
  rows->close();
  rows->iterationStatus_ = Status::Ok();
  rows->finished_ = false;
  rows->rowPending_ = false;
  sqlite3_stmt* statement = nullptr;
  Status status = prepare(sql, params, /*copyText=*/true, &statement);
  if (!status.ok()) return status;
  // A writing statement with a result (RETURNING) keeps the write open until it is closed.
  const bool takesGate = !sqlite3_stmt_readonly(statement) && !inTransaction_;
  if (takesGate && !writeGate().acquire()) {
    release(statement);
    return lockedError();
  }
  // The first step runs here, so that whatever keeps the statement from running reports as a
  // failed query wherever it shows: a statement prepared now fails to prepare when its table
  // is gone, while a cached one prepared earlier fails only at its first step.
  const int rc = sqlite3_step(statement);
  if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
    status = errorOf(db_);
    release(statement);
    if (takesGate) writeGate().release();
    return status;
  }
  rows->connection_ = this;
  rows->statement_ = statement;
  rows->owner_ = nullptr;
  rows->holdsWriteGate_ = takesGate;
  rows->rowPending_ = rc == SQLITE_ROW;
  rows->finished_ = rc == SQLITE_DONE;
  return Status::Ok();
}

Status Connection::begin(std::string_view beginSql) {
  Status status = exec(beginSql, {});
  if (!status.ok()) return status;
  // A statement prepared now is compiled against the schema this connection read last, which
  // another process may have changed since: SQLite notices that only when a statement that
  // reads a table starts, and prepares again only after "no such table" and the like, not
  // after an error such as "cannot modify users because it is a view". This read of the
  // schema table starts the transaction (a deferred one takes its read lock here) and, when
  // the schema changed, makes SQLite drop the one it holds, so every statement of the
  // transaction is compiled against the schema the transaction sees.
  status = exec("SELECT 1 FROM sqlite_schema LIMIT 0", {});
  if (!status.ok()) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  return status;
}

Status Connection::execScript(const std::string& script) {
  const bool takesGate = !inTransaction_;
  if (takesGate && !writeGate().acquire()) return lockedError();
  const bool wasAutocommit = sqlite3_get_autocommit(db_) != 0;
  Status status;
  if (sqlite3_exec(db_, script.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    status = errorOf(db_);
  } else if (wasAutocommit && !sqlite3_get_autocommit(db_)) {
    status = Status::Error("the script left a transaction open");
  }
  // The script stops at a failing statement; a transaction it opened would otherwise stay
  // open on this connection and keep its half-done changes.
  if (wasAutocommit && !sqlite3_get_autocommit(db_)) {
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  if (takesGate) writeGate().release();
  return status;
}

// ---- Rows ----------------------------------------------------------------------------------

Rows::Rows(Rows&& other) noexcept { *this = std::move(other); }

Rows& Rows::operator=(Rows&& other) noexcept {
  if (this != &other) {
    close();
    connection_ = std::exchange(other.connection_, nullptr);
    statement_ = std::exchange(other.statement_, nullptr);
    owner_ = std::exchange(other.owner_, nullptr);
    holdsWriteGate_ = std::exchange(other.holdsWriteGate_, false);
    finished_ = std::exchange(other.finished_, false);
    rowPending_ = std::exchange(other.rowPending_, false);
    iterationStatus_ = std::exchange(other.iterationStatus_, Status::Ok());
  }
  return *this;
}

Rows::~Rows() { close(); }

bool Rows::next() {
  if (statement_ == nullptr || finished_) return false;
  if (rowPending_) {
    rowPending_ = false;  // the row query() stepped to
    return true;
  }
  int rc = sqlite3_step(statement_);
  if (rc == SQLITE_ROW) return true;
  finished_ = true;
  if (rc != SQLITE_DONE) iterationStatus_ = errorOf(connection_->db_);
  return false;
}

Status Rows::readOtherInt(int column, int64_t* out) const {
  *out = 0;
  switch (sqlite3_column_type(statement_, column)) {
    case SQLITE_INTEGER:
      *out = sqlite3_column_int64(statement_, column);
      return Status::Ok();
    case SQLITE_NULL:
      return Status::Error(columnLabel(statement_, column) + " is NULL, expected an integer");
    case SQLITE_FLOAT: {
      double real = sqlite3_column_double(statement_, column);
      if (real >= -9223372036854775808.0 && real < 9223372036854775808.0 &&
          real == static_cast<double>(static_cast<int64_t>(real))) {
        *out = static_cast<int64_t>(real);
        return Status::Ok();
      }
      return Status::Error(columnLabel(statement_, column) + " holds " + std::to_string(real) +
                           ", not an integer");
    }
    default: {
      // Text (or a blob) that spells a decimal integer is read as one, like SQLite's own
      // type affinity would; anything else is a failure, never a silent 0.
      std::string_view text;
      Status readable = readText(column, &text);
      if (!readable.ok()) return readable;
      int64_t value = 0;
      const char* end = text.data() + text.size();
      auto [stop, error] = std::from_chars(text.data(), end, value);
      if (text.empty() || error != std::errc() || stop != end) {
        return Status::Error(columnLabel(statement_, column) + " holds the text \"" +
                             std::string(text) + "\", not an integer");
      }
      *out = value;
      return Status::Ok();
    }
  }
}

Status Rows::readNullText(int column, std::string_view* out) const {
  *out = {};
  if (sqlite3_column_type(statement_, column) == SQLITE_NULL) {
    return Status::Error(columnLabel(statement_, column) + " is NULL, expected text");
  }
  return Status::Error(sqlite3_errstr(SQLITE_NOMEM));  // converting to text ran out of memory
}

Status Rows::readText(int column, std::string* out) const {
  std::string_view view;
  Status status = readText(column, &view);
  out->assign(view);
  return status;
}

Status Rows::close() {
  if (statement_ == nullptr) return Status::Ok();
  Status status = connection_->release(statement_);
  // After a failed step the reset only repeats the error that next() already recorded.
  if (finished_) status = Status::Ok();
  statement_ = nullptr;
  rowPending_ = false;
  // Resetting ends the statement's implicit transaction, so the queue opens only now.
  if (holdsWriteGate_) writeGate().release();
  if (holdsWriteGate_ && owner_ != nullptr) owner_->noteCommit();
  holdsWriteGate_ = false;
  if (owner_ != nullptr) owner_->giveBack(connection_);
  connection_ = nullptr;
  owner_ = nullptr;
  return status;
}

// ---- Database ------------------------------------------------------------------------------

using Clock = std::chrono::steady_clock;

// The write-ahead log is checkpointed once it holds this many frames (SQLite's own default).
constexpr uint32_t kCheckpointFrames = 1000;

// SQLite's own hook checkpoints at the end of a commit once the log holds kCheckpointFrames;
// this one, which takes its place, does the same and counts the log's frames and checkpoints
// for the metrics. `frames` is what the log holds after the commit.
int afterCommit(void*, sqlite3* db, const char* name, int frames) {
  static std::atomic<int> lastFrames{0};
  const int before = lastFrames.exchange(frames, std::memory_order_relaxed);
  WriteFigures& figures = writeFigures();
  // A log started anew holds only this commit's frames.
  figures.walFrames.fetch_add(static_cast<uint64_t>(frames > before ? frames - before : frames),
                              std::memory_order_relaxed);
  if (frames >= static_cast<int>(kCheckpointFrames)) {
    sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    figures.checkpoints.fetch_add(1, std::memory_order_relaxed);
  }
  return SQLITE_OK;
}

// The head of the write-ahead log's index, in the -shm file beside the database: its header
// (two copies), which every commit to the file from any process changes (its transaction
// counter, frame count and checksums), and the count of frames checkpointed. SQLite leaves
// this layout to each VFS; it is that of the default unix VFS these connections use. The code
// checks only that the -shm file exists and holds these bytes; without them read() always
// answers the same and only the other tests of freshness apply. Read from a
// map of our own, it tells a thread without taking any lock that its shared transaction has
// missed a commit, or that a checkpoint has copied frames: readers that begin again once all
// are copied need none of the log, which lets the next write start it over. The map is made
// and dropped together with a connection of this process, which keeps the file from being
// truncated while mapped.
class WalIndexHeader {
 public:
  // Header, its copy, and the checkpointed-frame count (the read marks after it change
  // whenever a reader begins, so they are left out).
  static constexpr size_t kBytes = 100;
  using Bytes = std::array<unsigned char, kBytes>;

  WalIndexHeader() = default;
  WalIndexHeader(const WalIndexHeader&) = delete;
  WalIndexHeader& operator=(const WalIndexHeader&) = delete;
  ~WalIndexHeader() { unmap(); }

  // Maps the index of the database `connection` has open; without one (no WAL, no file)
  // read() always answers the same, and only the other tests of freshness apply.
  void map(sqlite3* connection) {
    unmap();
    const char* database = sqlite3_db_filename(connection, "main");
    if (database == nullptr || *database == '\0') return;
    const std::string path = std::string(database) + "-shm";
    const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file < 0) return;
    struct stat info;
    if (::fstat(file, &info) == 0 && info.st_size >= static_cast<off_t>(kBytes)) {
      void* mapped = ::mmap(nullptr, kBytes, PROT_READ, MAP_SHARED, file, 0);
      if (mapped != MAP_FAILED) base_ = static_cast<const unsigned char*>(mapped);
    }
    ::close(file);
  }
  void unmap() {
    if (base_ != nullptr) ::munmap(const_cast<unsigned char*>(base_), kBytes);
    base_ = nullptr;
  }
  // Whether the log has grown to its checkpoint and not all of it is copied yet (the frame
  // count of the header, and the checkpointed-frame count after both copies).
  static bool awaitsCheckpoint(const Bytes& bytes) {
    uint32_t frames = 0;
    uint32_t copied = 0;
    std::memcpy(&frames, bytes.data() + 16, sizeof(frames));
    std::memcpy(&copied, bytes.data() + 96, sizeof(copied));
    return frames >= kCheckpointFrames && copied < frames;
  }
  Bytes read() const {
    Bytes bytes{};
    if (base_ == nullptr) return bytes;
    // Word by word, each an acquire load: other processes write these words as we read them
    // (a torn copy only makes the header look changed, which ends sharing early).
    const auto* words = reinterpret_cast<const uint32_t*>(base_);
    for (size_t i = 0; i < kBytes / sizeof(uint32_t); ++i) {
      const uint32_t word = __atomic_load_n(words + i, __ATOMIC_ACQUIRE);
      std::memcpy(bytes.data() + i * sizeof(word), &word, sizeof(word));
    }
    return bytes;
  }

 private:
  const unsigned char* base_ = nullptr;
};

// One thread's shared read transaction (see Snapshot). Its thread and the sweeper take turns
// on it under `mutex`; statements run on it only while `openSnapshots` is above zero, and only on its
// own thread then.
struct SharedRead {
  std::mutex mutex;
  bool open = false;                  // between BEGIN and its end
  uint64_t commits = 0;               // this process's commit count before it began
  WalIndexHeader::Bytes walHeader{};  // the log index's header before it began
  Clock::time_point began;
  int openSnapshots = 0;     // snapshots reading from it now
  bool endWhenDone = false;  // ended, not kept, when its last snapshot ends
  bool orphaned = false;     // its thread has ended: the sweeper gives the connection back

  Connection* connection() const { return connection_.get(); }
  void attach(std::unique_ptr<Connection> connection) {
    connection_ = std::move(connection);
    walIndex.map(connection_->raw());
  }
  std::unique_ptr<Connection> detach() {
    walIndex.unmap();
    return std::move(connection_);
  }
  WalIndexHeader walIndex;

 private:
  std::unique_ptr<Connection> connection_;  // made on first use; none after closeIdle()
};

namespace {

bool fresh(const SharedRead& shared, uint64_t commits, const WalIndexHeader::Bytes& walHeader,
           Clock::time_point now) {
  return shared.open && shared.commits == commits && shared.walHeader == walHeader &&
         now - shared.began < kSharedReadMaxAge &&
         !sqlite3_get_autocommit(shared.connection()->raw());  // an error may have ended it
}

// Ends the read transaction, which releases its read lock. Under the session's mutex.
void endSharedRead(SharedRead& shared) {
  Connection* connection = shared.connection();
  if (shared.open && connection != nullptr && !sqlite3_get_autocommit(connection->raw())) {
    if (!connection->exec("COMMIT", {}).ok()) {
      sqlite3_exec(connection->raw(), "ROLLBACK", nullptr, nullptr, nullptr);
    }
  }
  shared.open = false;
}

// The shared read transactions of the current thread, one per handle it has read from. When
// the thread ends they are left to the sweeper.
struct ThreadSharedReads {
  std::vector<std::pair<uint64_t, std::shared_ptr<SharedRead>>> byHandle;
  ~ThreadSharedReads() {
    for (auto& [handle, shared] : byHandle) {
      std::lock_guard lock(shared->mutex);
      shared->orphaned = true;
    }
  }
};
thread_local ThreadSharedReads threadSharedReads;

std::atomic<uint64_t> nextHandleId{1};

}  // namespace

// A checkpoint that could not copy every frame (a reader still needed some) is tried again
// this much later, and twice as late after each further try, up to the longest wait (a
// backup tool may read for minutes).
constexpr auto kCheckpointRetry = std::chrono::milliseconds(1);
constexpr auto kCheckpointRetryLongest = std::chrono::milliseconds(128);

struct Database::Pool {
  std::mutex mutex;
  std::vector<std::unique_ptr<Connection>> idle;
  size_t readLeases = 0;     // connections handed out for reads, the threads' shared ones included
  bool boundLogged = false;  // the line for reaching the bound is out

  // Every thread's shared read transaction on this handle.
  std::mutex sharedMutex;
  std::vector<std::shared_ptr<SharedRead>> shared;

  // The sweeper ends shared transactions that their threads leave idle, and checkpoints a
  // log that writes left waiting. It sleeps until the oldest open transaction is due, or,
  // with none open, until a thread opens one or asks for a checkpoint. The mutex is never
  // held across a statement.
  std::mutex sweepMutex;
  std::condition_variable sweepWake;
  std::atomic<bool> sweeperIdle{false};
  std::atomic<bool> sweeperRunning{false};
  std::atomic<bool> checkpointWanted{false};
  std::atomic<uint64_t> checkpointAskedAt{0};  // this process's commit count when asked
  bool stopSweeping = false;
  std::unique_ptr<SizedThread> sweeper;
};

Database::Database(std::string path)
    : id_(nextHandleId.fetch_add(1)), path_(std::move(path)), pool_(std::make_unique<Pool>()) {
  configureLibraryOnce();
}

void Database::stopSweeper() {
  std::unique_ptr<SizedThread> sweeper;
  {
    std::lock_guard lock(pool_->sweepMutex);
    pool_->stopSweeping = true;
    pool_->sweeperRunning.store(false);
    sweeper = std::move(pool_->sweeper);
  }
  pool_->sweepWake.notify_one();
  if (sweeper) sweeper->join();
  std::lock_guard lock(pool_->sweepMutex);
  pool_->stopSweeping = false;
}

Database::~Database() {
  stopSweeper();
  // Threads may still hold their entries; they find them closed and never use them again,
  // since no later handle has this id.
  std::lock_guard lock(pool_->sharedMutex);
  for (auto& shared : pool_->shared) {
    std::lock_guard sharedLock(shared->mutex);
    endSharedRead(*shared);
    shared->detach();
  }
}

SharedRead* Database::threadSharedRead() {
  for (auto& [handle, shared] : threadSharedReads.byHandle) {
    if (handle == id_) return shared.get();
  }
  auto shared = std::make_shared<SharedRead>();
  {
    std::lock_guard lock(pool_->sharedMutex);
    pool_->shared.push_back(shared);
  }
  threadSharedReads.byHandle.emplace_back(id_, shared);
  return shared.get();
}

void Database::wakeSweeper() {
  // Running and due to look again anyway: nothing to do, the common case.
  if (pool_->sweeperRunning.load() && !pool_->sweeperIdle.load()) return;
  std::lock_guard lock(pool_->sweepMutex);
  startSweeperLocked();
  pool_->sweeperIdle.store(false);
  pool_->sweepWake.notify_one();
}

void Database::startSweeperLocked() {
  // Started by the first shared transaction, and again after closeIdle() stopped it.
  if (pool_->sweeper || pool_->stopSweeping) return;
  pool_->sweeperRunning.store(true);
  pool_->sweeper = std::make_unique<SizedThread>(kLibraryThreadStackBytes, [this] { sweep(); });
}

void Database::wantCheckpoint() {
  pool_->checkpointAskedAt.store(commits_.load(std::memory_order_acquire));
  if (pool_->checkpointWanted.exchange(true)) return;  // asked already
  std::lock_guard lock(pool_->sweepMutex);
  startSweeperLocked();
  pool_->sweepWake.notify_one();
}

std::optional<Clock::time_point> Database::sweepSharedReads() {
  std::vector<std::shared_ptr<SharedRead>> sessions;
  {
    std::lock_guard sharedLock(pool_->sharedMutex);
    sessions = pool_->shared;
  }
  const Clock::time_point now = Clock::now();
  std::optional<Clock::time_point> due;
  auto lookAgainAt = [&](Clock::time_point at) {
    if (!due || at < *due) due = at;
  };
  std::vector<std::unique_ptr<Connection>> released;
  bool anyOrphaned = false;
  for (const auto& shared : sessions) {
    std::unique_lock sharedLock(shared->mutex, std::try_to_lock);
    if (!sharedLock.owns_lock()) {
      lookAgainAt(now + kSharedReadMaxAge);  // its thread is taking or ending a snapshot
      continue;
    }
    if (shared->openSnapshots > 0) {
      // Reading: its thread renews it when it goes stale.
      if (shared->open) lookAgainAt(now + kSharedReadMaxAge);
      continue;
    }
    if (shared->open && !shared->orphaned && now - shared->began < kSharedReadMaxAge) {
      lookAgainAt(shared->began + kSharedReadMaxAge);
      continue;
    }
    endSharedRead(*shared);
    if (shared->orphaned) {
      anyOrphaned = true;
      if (shared->connection() != nullptr) released.push_back(shared->detach());
    }
  }
  sessions.clear();
  for (auto& connection : released) giveBack(connection.release());
  if (anyOrphaned) {
    std::lock_guard sharedLock(pool_->sharedMutex);
    std::erase_if(pool_->shared, [](const std::shared_ptr<SharedRead>& shared) {
      std::lock_guard lock(shared->mutex);
      return shared->orphaned;
    });
  }
  return due;
}

bool Database::checkpoint() {
  std::unique_ptr<Connection> connection;
  if (!acquire(&connection).ok()) return false;
  int logFrames = -1;
  int copiedFrames = -1;
  const int rc = sqlite3_wal_checkpoint_v2(connection->raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE,
                                           &logFrames, &copiedFrames);
  giveBack(connection.release());
  if (rc == SQLITE_OK) writeFigures().checkpoints.fetch_add(1, std::memory_order_relaxed);
  // Busy: another checkpoint runs (another process's), which does the same work.
  return rc == SQLITE_BUSY || (rc == SQLITE_OK && copiedFrames == logFrames);
}

void Database::sweep() {
  std::optional<Clock::time_point> retryAt;  // of a checkpoint that left frames behind
  std::chrono::milliseconds retryDelay = kCheckpointRetry;
  for (;;) {
    // Idle first, then look: a thread that opens a transaction after this look has seen
    // idle and wakes the sweeper (see wakeSweeper), so none stays open unswept.
    pool_->sweeperIdle.store(true);
    std::optional<Clock::time_point> due = sweepSharedReads();
    bool wanted = pool_->checkpointWanted.exchange(false);
    // While this process writes, its commits checkpoint the log themselves (SQLite's own
    // checkpoint at the end of a commit, the moment no other write can interleave). One from
    // here would run beside them, rarely finish before the next commit adds frames, and keep
    // theirs from running; so only a log left waiting by writes that stopped (or by another
    // process's) is checkpointed here.
    const bool writesGoOn = pool_->checkpointAskedAt.load() != commits_.load();
    if (writesGoOn) {
      wanted = false;
      retryAt.reset();
    }
    if (wanted || (retryAt && Clock::now() >= *retryAt)) {
      // Once every frame is copied, readers that begin from here on need none of the log,
      // and the next write starts it over from the beginning.
      if (checkpoint()) {
        retryAt.reset();
        retryDelay = kCheckpointRetry;
      } else {
        retryDelay = wanted ? kCheckpointRetry : std::min(retryDelay * 2, kCheckpointRetryLongest);
        retryAt = Clock::now() + retryDelay;
      }
    }
    if (retryAt && (!due || *retryAt < *due)) due = retryAt;
    std::unique_lock lock(pool_->sweepMutex);
    auto woken = [this] { return pool_->stopSweeping || pool_->checkpointWanted.load(); };
    if (due) {
      pool_->sweeperIdle.store(false);
      pool_->sweepWake.wait_until(lock, *due, woken);
    } else {
      pool_->sweepWake.wait(lock, [&] { return woken() || !pool_->sweeperIdle.load(); });
    }
    if (pool_->stopSweeping) return;
  }
}

size_t readConnectionBound() {
  return std::max<size_t>(kLeastReadConnectionBound, 4 * size_t{usableCpuCount()});
}

Status Database::acquire(std::unique_ptr<Connection>* out, Lease lease) {
  const bool reads = lease == Lease::kRead;
  {
    std::lock_guard lock(pool_->mutex);
    if (reads) {
      const size_t bound = readConnectionBound();
      if (pool_->readLeases >= bound) {
        if (!pool_->boundLogged) {
          pool_->boundLogged = true;
          log::write("[WARN] The database's read connections reached their bound of", bound, "at",
                     std::to_string(unixSeconds()) + ":",
                     "reads that find none free fail until one is given back");
        }
        return Status::Error("all " + std::to_string(bound) +
                             " read connections of the database are in use");
      }
      ++pool_->readLeases;
    }
    if (!pool_->idle.empty()) {
      *out = std::move(pool_->idle.back());
      pool_->idle.pop_back();
      (*out)->readLease_ = reads;
      return Status::Ok();
    }
  }
  // Writes and checkpoints are never refused: a statement that finds no idle connection
  // opens one; reads do too, up to their bound.
  auto connection = std::make_unique<Connection>();
  Status opened = connection->open(path_);
  connection->readLease_ = reads;
  if (!opened.ok()) {
    endLease(connection.get());
    return opened;
  }
  *out = std::move(connection);
  return Status::Ok();
}

void Database::endLease(Connection* connection) {
  if (!connection->readLease_) return;
  connection->readLease_ = false;
  std::lock_guard lock(pool_->mutex);
  --pool_->readLeases;
  // Logged again only once the reads have let go of a quarter of the bound.
  if (pool_->readLeases <= readConnectionBound() * 3 / 4) pool_->boundLogged = false;
}

void Database::giveBack(Connection* connection) {
  // A connection never goes back to the pool inside a transaction somebody forgot to end.
  if (!sqlite3_get_autocommit(connection->db_)) {
    sqlite3_exec(connection->db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  endLease(connection);
  std::lock_guard lock(pool_->mutex);
  pool_->idle.emplace_back(connection);
}

namespace {
// The batch the current thread is running (the writer thread, between BEGIN and COMMIT).
thread_local const Database* batchOwner = nullptr;
thread_local Connection* batchLease = nullptr;
}  // namespace

Connection* Database::batchConnection() const { return batchOwner == this ? batchLease : nullptr; }

Status Database::exec(std::string_view sql, std::initializer_list<Param> params, int64_t* changes) {
  if (changes != nullptr) *changes = 0;
  if (Connection* batch = batchConnection()) return batch->exec(sql, params, changes);
  std::unique_ptr<Connection> connection;
  Status status = acquire(&connection);
  if (!status.ok()) return status;
  status = connection->exec(sql, params, changes);
  giveBack(connection.release());
  noteCommit();  // it may have been a write, which has committed by now
  return status;
}

Status Database::query(std::string_view sql, std::initializer_list<Param> params, Rows* rows) {
  rows->close();
  if (Connection* batch = batchConnection()) return batch->query(sql, params, rows);
  std::unique_ptr<Connection> connection;
  Status status = acquire(&connection);
  if (!status.ok()) return status;
  status = connection->query(sql, params, rows);
  if (!status.ok()) {
    giveBack(connection.release());
    return status;
  }
  rows->owner_ = this;  // the result now holds the connection until it is closed
  connection.release();
  return Status::Ok();
}

Status Database::execScript(const std::string& script) {
  std::unique_ptr<Connection> connection;
  Status status = acquire(&connection);
  if (!status.ok()) return status;
  status = connection->execScript(script);
  giveBack(connection.release());
  noteCommit();
  return status;
}

class Database::WriteTransaction {
 public:
  explicit WriteTransaction(Database& database) : database_(database) {
    status_ = database_.acquire(&connection_);
    if (!status_.ok()) return;
    if (!writeGate().acquire()) {
      database_.giveBack(connection_.release());
      status_ = lockedError();
      return;
    }
    connection_->inTransaction_ = true;
    // IMMEDIATE takes the write lock up front, so nothing fails half-way for want of it.
    status_ = connection_->begin("BEGIN IMMEDIATE");
  }
  // Anything not committed is rolled back before the queue opens and the connection goes back.
  ~WriteTransaction() {
    if (!connection_) return;
    connection_->inTransaction_ = false;
    Connection* leased = connection_.release();
    if (!sqlite3_get_autocommit(leased->db_)) {
      sqlite3_exec(leased->db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    // Counted before the writer answers any caller of the batch.
    database_.noteCommit();
    writeGate().release();
    database_.giveBack(leased);
  }
  const Status& status() const { return status_; }
  Connection& connection() { return *connection_; }

 private:
  Database& database_;
  std::unique_ptr<Connection> connection_;
  Status status_;
};

Status Database::transaction(const std::function<Status(Connection&)>& body) {
  if (Connection* batch = batchConnection()) {
    // Inside a batch the write transaction is open already: the body gets a savepoint.
    Status status = batch->exec("SAVEPOINT body", {});
    if (!status.ok()) return status;
    status = body(*batch);
    if (!status.ok()) batch->exec("ROLLBACK TO body", {});
    batch->exec("RELEASE body", {});
    return status;
  }
  WriteTransaction lease(*this);
  if (!lease.status().ok()) return lease.status();
  Status status = body(lease.connection());
  if (!status.ok()) return status;
  return lease.connection().exec("COMMIT", {});
}

namespace {
Status readFirstRow(Rows& rows, const std::function<Status(const Rows&)>& read) {
  if (!rows.next()) {
    Status status = rows.iterationStatus().ok() ? Status::NoRow() : rows.iterationStatus();
    rows.close();
    return status;
  }
  Status status = read(rows);
  Status closed = rows.close();
  return status.ok() ? closed : status;
}
}  // namespace

Status Database::queryRow(std::string_view sql, std::initializer_list<Param> params,
                          const std::function<Status(const Rows&)>& read) {
  if (Connection* batch = batchConnection()) return batch->queryRow(sql, params, read);
  Rows rows;
  Status status = query(sql, params, &rows);
  if (!status.ok()) return status;
  return readFirstRow(rows, read);
}

Status Connection::queryRow(std::string_view sql, std::initializer_list<Param> params,
                            const std::function<Status(const Rows&)>& read) {
  Rows rows;
  Status status = query(sql, params, &rows);
  if (!status.ok()) return status;
  return readFirstRow(rows, read);
}

Status Database::closeIdle() {
  // The sweeper starts again if anything reads later.
  stopSweeper();
  std::vector<std::unique_ptr<Connection>> idle;
  {
    // The threads' shared transactions end here and their connections close with the rest;
    // a thread that reads again later opens a new one.
    std::lock_guard lock(pool_->sharedMutex);
    for (auto& shared : pool_->shared) {
      std::lock_guard sharedLock(shared->mutex);
      if (shared->openSnapshots > 0 || shared->connection() == nullptr) continue;
      endSharedRead(*shared);
      idle.push_back(shared->detach());
      endLease(idle.back().get());
    }
  }
  {
    std::lock_guard lock(pool_->mutex);
    for (auto& connection : pool_->idle) idle.push_back(std::move(connection));
    pool_->idle.clear();
  }
  Status first;
  for (auto& connection : idle) {
    Status closed = connection->close();
    if (first.ok() && !closed.ok()) first = closed;
  }
  return first;
}

namespace {
// Runs one job inside a savepoint of its own; a failed job leaves nothing behind.
Status runJob(Connection& connection, const std::function<Status()>& job) {
  Status outcome = connection.exec("SAVEPOINT job", {});
  if (!outcome.ok()) return outcome;
  outcome = job();
  if (!outcome.ok()) connection.exec("ROLLBACK TO job", {});
  connection.exec("RELEASE job", {});
  return outcome;
}
}  // namespace

std::vector<Status> Database::runBatch(const std::vector<std::function<Status()>*>& jobs) {
  WriteTransaction lease(*this);
  if (!lease.status().ok()) return std::vector<Status>(jobs.size(), lease.status());
  Connection& connection = lease.connection();
  // While the jobs run, this thread's statements go to the batch's connection; the scope ends
  // on every way out, a throwing job included.
  struct BatchScope {
    BatchScope(const Database* owner, Connection* connection) {
      batchOwner = owner;
      batchLease = connection;
    }
    ~BatchScope() {
      batchOwner = nullptr;
      batchLease = nullptr;
    }
  };
  BatchScope scope(this, &connection);
  std::vector<Status> outcomes(jobs.size());
  std::vector<size_t> pending(jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i) pending[i] = i;
  // Each pass either commits every pending job or ends with one job whose failure ended the
  // whole transaction, so there are at most as many passes as jobs.
  for (;;) {
    std::vector<size_t> inTransaction;
    size_t next = 0;
    bool ended = false;
    while (next < pending.size() && !ended) {
      const size_t index = pending[next++];
      Status outcome = runJob(connection, *jobs[index]);
      // Some failures (a full disk, an I/O error, no memory, a constraint with OR ROLLBACK)
      // roll back the whole transaction, not only the savepoint. Jobs after it would each
      // commit on their own and the final COMMIT would fail; the jobs before it are gone.
      ended = sqlite3_get_autocommit(connection.raw()) != 0;
      if (ended && outcome.ok()) {
        outcome = Status::Error("the write transaction ended during this write");
      }
      outcomes[index] = std::move(outcome);
      if (!ended) inTransaction.push_back(index);
    }
    if (!ended) {
      // Nothing of the batch is on disk unless the commit succeeds, whatever a job decided.
      if (Status committed = connection.exec("COMMIT", {}); !committed.ok()) {
        for (size_t index : inTransaction) outcomes[index] = committed;
      }
      return outcomes;
    }
    // The job that ended the transaction keeps its failure (nothing of it was written). The
    // jobs rolled back with it run again, with those not yet run, in a new transaction.
    inTransaction.insert(inTransaction.end(), pending.begin() + next, pending.end());
    pending = std::move(inTransaction);
    if (pending.empty()) return outcomes;
    if (Status begun = connection.begin("BEGIN IMMEDIATE"); !begun.ok()) {
      for (size_t index : pending) outcomes[index] = begun;
      return outcomes;
    }
  }
}

// ---- Snapshot -----------------------------------------------------------------------------

Snapshot::Snapshot(Database& database) : database_(database) {
  // Inside a write batch, reads go to the batch's connection, never to a shared transaction.
  if (database_.batchConnection() == nullptr) {
    SharedRead* shared = database_.threadSharedRead();
    std::unique_lock lock(shared->mutex);
    // Both read before the transaction takes its read lock (at its first statement): a commit
    // that either misses is one the transaction may miss too, and ends its sharing.
    const uint64_t commits = database_.commits_.load(std::memory_order_acquire);
    WalIndexHeader::Bytes walHeader = shared->walIndex.read();
    const Clock::time_point now = Clock::now();
    // While the log waits for a checkpoint, a transaction kept open between requests would
    // hold it back (it must let go of the frames before it, and begin again once all are
    // copied for the log to start over): each snapshot then reads in a transaction of its
    // own, until the checkpoint is done.
    bool holdsLogBack = WalIndexHeader::awaitsCheckpoint(walHeader);
    if (shared->openSnapshots == 0) {
      bool opened = false;
      if (holdsLogBack || !fresh(*shared, commits, walHeader, now)) {
        endSharedRead(*shared);
        if (shared->connection() == nullptr) {
          std::unique_ptr<Connection> connection;
          status_ = database_.acquire(&connection, Database::Lease::kRead);
          if (!status_.ok()) return;  // every statement reports it
          shared->attach(std::move(connection));
          // Mapped only now; still read before the read lock.
          walHeader = shared->walIndex.read();
          holdsLogBack = WalIndexHeader::awaitsCheckpoint(walHeader);
        }
        // Deferred: the read lock is taken by the first statement and kept until the end.
        status_ = shared->connection()->begin("BEGIN");
        if (!status_.ok()) return;
        shared->open = true;
        shared->commits = commits;
        shared->walHeader = walHeader;
        shared->began = now;
        shared->endWhenDone = holdsLogBack;
        opened = !holdsLogBack;
      }
      ++shared->openSnapshots;
      shared_ = shared;
      reading_ = shared->connection();
      lock.unlock();
      if (opened) database_.wakeSweeper();
      if (holdsLogBack) database_.wantCheckpoint();
      return;
    }
    if (!holdsLogBack && fresh(*shared, commits, walHeader, now)) {
      ++shared->openSnapshots;
      shared_ = shared;
      reading_ = shared->connection();
      return;
    }
  }
  status_ = database_.acquire(&connection_, Database::Lease::kRead);
  if (status_.ok()) status_ = connection_->begin("BEGIN");
  reading_ = connection_.get();
}

Snapshot::~Snapshot() { end(); }

void Snapshot::end() {
  reading_ = nullptr;
  if (status_.ok()) status_ = Status::Error("the read view has ended");
  if (shared_ != nullptr) {
    // The transaction stays open for the thread's next snapshot, unless the log needs it gone
    // (and the sweeper ends it soon if no snapshot comes).
    std::lock_guard lock(shared_->mutex);
    if (--shared_->openSnapshots == 0 && shared_->endWhenDone) {
      endSharedRead(*shared_);
      shared_->endWhenDone = false;
    }
    shared_ = nullptr;
    return;
  }
  if (!connection_) return;
  if (!sqlite3_get_autocommit(connection_->db_)) connection_->exec("COMMIT", {});
  database_.giveBack(connection_.release());  // rolls back whatever COMMIT left open
}

Status Snapshot::query(std::string_view sql, std::initializer_list<Param> params, Rows* rows) {
  if (!status_.ok()) return status_;
  return reading_->query(sql, params, rows);
}

Status Snapshot::queryRow(std::string_view sql, std::initializer_list<Param> params,
                          const std::function<Status(const Rows&)>& read) {
  if (!status_.ok()) return status_;
  return reading_->queryRow(sql, params, read);
}

// ---- The process-wide handle ---------------------------------------------------------------

namespace {
std::unique_ptr<Database>& processHandle() {
  static std::unique_ptr<Database> handle;
  return handle;
}
}  // namespace

void initConnection(std::string path) {
  processHandle() = std::make_unique<Database>(std::move(path));
}

Database& conn() {
  std::unique_ptr<Database>& handle = processHandle();
  if (!handle) {
    log::write("[FATAL] the database handle was used before initConnection()");
    std::abort();
  }
  return *handle;
}

}  // namespace qm::storage::sqlite

#include "storage/postgres/async_connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <memory>
#include <utility>
#include <vector>

#include "storage/postgres/url.h"

namespace qm::storage::postgres {
namespace {

namespace asio = boost::asio;
using Descriptor = asio::posix::descriptor_base;

// Notices (such as "there is no transaction in progress") would go to standard error in a form
// of their own; the log has a format every line keeps.
void ignoreNotice(void*, const char*) {}

// Whether `command` ends the transaction: when the connection breaks after it went out, the
// transaction's outcome is unknown, and the failure is the commit's.
// A budget this close to the full timeout counts as full: no round trip to set it.
constexpr std::chrono::milliseconds kBudgetSlack{250};
// How long past its deadline an operation waits for the server's own timeout error.
constexpr std::chrono::milliseconds kServerGrace{1000};

// While an operation with more than the timeout runs, the connection's tcp_user_timeout
// (the timeout) is raised to its budget: a server busy with one command of a pipeline (or
// waiting for a lock) reads no more of the next one's parameters, and a large import's would
// otherwise sit unacknowledged past tcp_user_timeout, which ends the connection. Restored after.
class LongerUserTimeout {
 public:
  LongerUserTimeout(int fd, std::chrono::milliseconds budget) : fd_(fd) {
    socklen_t size = sizeof(previous_);
    if (fd_ < 0 || getsockopt(fd_, IPPROTO_TCP, TCP_USER_TIMEOUT, &previous_, &size) != 0) return;
    const auto wanted = static_cast<unsigned>(budget.count());
    if (previous_ == 0 || wanted <= previous_) return;  // 0: the kernel's own, longer, bound
    raised_ = setsockopt(fd_, IPPROTO_TCP, TCP_USER_TIMEOUT, &wanted, sizeof(wanted)) == 0;
  }
  ~LongerUserTimeout() {
    if (raised_) setsockopt(fd_, IPPROTO_TCP, TCP_USER_TIMEOUT, &previous_, sizeof(previous_));
  }
  LongerUserTimeout(const LongerUserTimeout&) = delete;
  LongerUserTimeout& operator=(const LongerUserTimeout&) = delete;

 private:
  int fd_;
  unsigned previous_ = 0;
  bool raised_ = false;
};

bool isCommit(const AsyncConnection::Command& command) {
  return command.statement.name.empty() && command.statement.sql == "COMMIT";
}

}  // namespace

AsyncConnection::AsyncConnection(std::string url)
    : AsyncConnection(std::make_shared<Hosts>(std::move(url))) {}

AsyncConnection::AsyncConnection(std::shared_ptr<const Hosts> hosts)
    : hosts_(std::move(hosts)), url_(hosts_->url()) {}

AsyncConnection::~AsyncConnection() { close(); }

class AsyncConnection::Watch {
 public:
  Watch(AsyncConnection& connection, const asio::any_io_executor& executor,
        std::chrono::steady_clock::time_point deadline)
      : connection_(connection) {
    connection_.executor_ = executor;
    connection_.deadline_ = deadline;
    connection_.timedOut_ = false;
  }
  ~Watch() {
    connection_.unwatchSocket();
    connection_.executor_.reset();
    connection_.deadline_.reset();
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

 private:
  AsyncConnection& connection_;
};

void AsyncConnection::unwatchSocket() {
  // The descriptor belongs to libpq: it is let go, never closed, and the context that
  // watched it may be gone before the connection is used again.
  if (socket_) socket_->release();
  socket_.reset();
}

void AsyncConnection::close() {
  unwatchSocket();
  {
    std::lock_guard lock(cancelMutex_);
    if (serverCancel_ != nullptr) PQfreeCancel(serverCancel_);
    serverCancel_ = nullptr;
  }
  if (conn_ != nullptr) PQfinish(conn_);
  conn_ = nullptr;
  prepared_.clear();
  unreadSyncs_ = 0;
  broken_ = false;
}

void AsyncConnection::watchSocket() {
  if (!executor_ || conn_ == nullptr) return;
  const int fd = PQsocket(conn_);
  if (socket_ && socket_->native_handle() == fd) return;
  unwatchSocket();
  if (fd >= 0) socket_.emplace(*executor_, fd);
}

void AsyncConnection::cancelOnServer() {
  std::lock_guard lock(cancelMutex_);
  if (serverCancel_ == nullptr) return;
  char error[256];
  PQcancel(serverCancel_, error, sizeof error);  // on failure the cancel() that follows serves
}

void AsyncConnection::cancel() {
  cancelled_ = true;
  if (socket_) socket_->cancel();
}

asio::awaitable<bool> AsyncConnection::waitFor(
    Descriptor::wait_type type, std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!deadline) deadline = deadline_;
  if (!socket_ || cancelled_) co_return false;
  if (deadline && std::chrono::steady_clock::now() >= *deadline) {
    timedOut_ = true;
    co_return false;
  }
  // A statement half done cannot be dropped: the wait ignores the caller's cancellation (its
  // client hanging up, say), and ends only with the server's answer, the deadline or cancel().
  boost::system::error_code failed;
  auto uncancellable = asio::bind_cancellation_slot(
      asio::cancellation_slot(), asio::redirect_error(asio::use_awaitable, failed));
  if (!deadline) {
    co_await socket_->async_wait(type, uncancellable);
    co_return !failed;
  }
  // The timer cancels the wait when the deadline comes first. Both run on the lease's one
  // thread, so the timer's handler sees whether the wait is over.
  struct Race {
    bool over = false;
  };
  auto race = std::make_shared<Race>();
  asio::steady_timer timer(*executor_, *deadline);
  asio::posix::stream_descriptor* socket = &*socket_;
  timer.async_wait([race, socket](boost::system::error_code expired) {
    if (!expired && !race->over) socket->cancel();
  });
  co_await socket_->async_wait(type, uncancellable);
  race->over = true;
  timer.cancel();
  if (failed && std::chrono::steady_clock::now() >= *deadline) timedOut_ = true;
  co_return !failed;
}

asio::awaitable<Status> AsyncConnection::open() {
  close();
  std::vector<std::string> failures;
  for (size_t index : hosts_->order()) {
    // Each host has a deadline of its own, so a silent one leaves time for the next; none
    // outlasts the operation's.
    const auto start = std::chrono::steady_clock::now();
    auto deadline = start + hosts_->hostTimeout();
    if (deadline_ && *deadline_ < deadline) deadline = *deadline_;
    conn_ = PQconnectStartParams(hosts_->keywords(index), hosts_->values(index),
                                 hosts_->expandDbname());
    if (conn_ == nullptr) co_return Status::Error("out of memory");
    // As PQconnectStart asks: poll as if the socket had just become writable.
    PostgresPollingStatusType polling =
        PQstatus(conn_) == CONNECTION_BAD ? PGRES_POLLING_FAILED : PGRES_POLLING_WRITING;
    bool timedOut = false;
    while (polling != PGRES_POLLING_OK && polling != PGRES_POLLING_FAILED) {
      // Trying the next address, libpq may have closed the socket and opened another under
      // the same number: watch it anew every time.
      unwatchSocket();
      watchSocket();
      const bool ready = co_await waitFor(
          polling == PGRES_POLLING_READING ? Descriptor::wait_read : Descriptor::wait_write,
          deadline);
      if (!ready) {
        timedOut = true;
        break;
      }
      polling = PQconnectPoll(conn_);
    }
    timedOut_ = false;
    if (polling == PGRES_POLLING_OK && PQsetnonblocking(conn_, 1) == 0 &&
        PQenterPipelineMode(conn_) == 1) {
      hosts_->worked(index);
      host_ = index;
      PQsetNoticeProcessor(conn_, ignoreNotice, nullptr);
      {
        std::lock_guard lock(cancelMutex_);
        serverCancel_ = PQgetCancel(conn_);
      }
      ++opens_;
      sessionTimeout_ = hosts_->timeout();  // as the connection's options set it
      co_return Status::Ok();
    }
    if (timedOut) hosts_->unanswered(index);
    failures.push_back(hostFailure(
        *hosts_, index, conn_,
        timedOut ? noAnswerWithin(std::chrono::ceil<std::chrono::milliseconds>(deadline - start))
                 : PQerrorMessage(conn_)));
    close();
    if (deadline_ && std::chrono::steady_clock::now() >= *deadline_) break;
  }
  co_return Status::Error(connectFailure(*hosts_, failures));
}

bool AsyncConnection::hungUpWhileIdle() {
  // An idle connection has nothing to read; anything there is the server's goodbye (an
  // error message before it closes, or the end of the stream).
  pollfd socket{PQsocket(conn_), POLLIN, 0};
  if (socket.fd < 0) return true;
  if (poll(&socket, 1, 0) <= 0) return false;
  if (PQconsumeInput(conn_) == 0) return true;
  return PQstatus(conn_) != CONNECTION_OK;
}

asio::awaitable<Status> AsyncConnection::ready() {
  watchSocket();
  if (conn_ != nullptr && !broken_ && unreadSyncs_ > 0) {
    // The ends of transactions sent without waiting: their answers come first.
    Status flushed = co_await flush();
    while (flushed.ok() && unreadSyncs_ > 0 && !broken_) {
      PGresult* result = co_await nextResult();
      if (result != nullptr && PQresultStatus(result) == PGRES_PIPELINE_SYNC) --unreadSyncs_;
      PQclear(result);
    }
  }
  if (conn_ == nullptr || broken_ || PQstatus(conn_) != CONNECTION_OK) co_return co_await open();
  if (PQtransactionStatus(conn_) == PQTRANS_IDLE && hungUpWhileIdle()) co_return co_await open();
  co_return Status::Ok();
}

asio::awaitable<Status> AsyncConnection::flush() {
  for (;;) {
    const int left = PQflush(conn_);
    if (left == 0) co_return Status::Ok();
    // Read what the server sends meanwhile, so that neither side waits for the other.
    if (left < 0 || PQconsumeInput(conn_) == 0 || !(co_await waitFor(Descriptor::wait_write))) {
      broken_ = true;
      co_return failure(nullptr, nullptr);
    }
  }
}

asio::awaitable<PGresult*> AsyncConnection::nextResult() {
  for (;;) {
    if (PQisBusy(conn_) == 0) {
      PGresult* result = PQgetResult(conn_);
      if (result == nullptr && PQstatus(conn_) != CONNECTION_OK) broken_ = true;
      co_return result;
    }
    if (PQconsumeInput(conn_) == 0) {
      broken_ = true;
      co_return nullptr;
    }
    if (PQisBusy(conn_) != 0 && !(co_await waitFor(Descriptor::wait_read))) {
      broken_ = true;
      co_return nullptr;
    }
  }
}

Status AsyncConnection::failure(PGresult* result, Result* out) {
  std::string message;
  if (result != nullptr) {
    const char* primary = PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY);
    message = oneLine(primary != nullptr ? primary : PQresultErrorMessage(result));
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    if (state != nullptr && sessionUnusable(state)) replace_ = true;
  } else if (timedOut_) {
    message =
        "PostgreSQL at " + describe(hosts_->name(host_)) + ": " + noAnswerWithin(hosts_->timeout());
  }
  if (message.empty() && conn_ != nullptr) message = oneLine(PQerrorMessage(conn_));
  if (message.empty()) message = "the statement failed";
  if (out != nullptr) {
    *out = Result(result);
  } else {
    PQclear(result);
  }
  return Status::Error(withoutPassword(std::move(message), url_));
}

asio::awaitable<Status> AsyncConnection::boundOnServer() {
  // The server ends what it runs for this operation by the operation's deadline, so that a
  // statement the client gave up on never completes afterwards: the server's timeout covers
  // a whole pipeline from its arrival, and a wait for a connection or a connect used part of
  // the budget, which then costs a round trip to lower the session's statement_timeout. The
  // client waits a little past the deadline for the server's own error, which tells that
  // nothing was done; only a server that stays silent leaves the outcome unknown.
  using std::chrono::milliseconds;
  const auto left = std::chrono::floor<milliseconds>(*deadline_ - std::chrono::steady_clock::now());
  if (left.count() <= 0) {
    timedOut_ = true;
    co_return failure(nullptr, nullptr);
  }
  // An operation whose work grows with its size may have more than the timeout.
  const milliseconds full = hosts_->timeout();
  const milliseconds wanted =
      left >= full - kBudgetSlack && left <= full + kBudgetSlack ? full : left;
  deadline_ = *deadline_ + kServerGrace;
  if (sessionTimeout_ == wanted) co_return Status::Ok();
  const std::string set = "SET statement_timeout = " + std::to_string(wanted.count());
  Status outcome;
  if (PQsendQueryParams(conn_, set.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0) != 1 ||
      PQpipelineSync(conn_) != 1) {
    outcome = failure(nullptr, nullptr);
    close();
    co_return outcome;
  }
  outcome = co_await flush();
  if (outcome.ok()) {
    PGresult* result = co_await nextResult();
    if (!broken_ && PQresultStatus(result) != PGRES_COMMAND_OK) {
      outcome = failure(result, nullptr);
      result = nullptr;
    }
    PQclear(result);
    // The command's results end with a null; the sync's result follows.
    while (!broken_ && (result = co_await nextResult()) != nullptr) PQclear(result);
    if (!broken_) {
      result = co_await nextResult();
      if (PQresultStatus(result) != PGRES_PIPELINE_SYNC) broken_ = true;
      PQclear(result);
    }
    if (broken_ && outcome.ok()) outcome = failure(nullptr, nullptr);
  }
  if (!outcome.ok()) {
    close();
    co_return outcome;
  }
  sessionTimeout_ = wanted;
  co_return Status::Ok();
}

asio::awaitable<Status> AsyncConnection::pipeline(
    std::span<const Command> commands, std::span<Result> results, size_t* failedAt,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  *failedAt = 0;
  replace_ = false;
  Watch watch(*this, co_await asio::this_coro::executor,
              deadline.value_or(std::chrono::steady_clock::now() + hosts_->timeout()));
  if (Status status = co_await ready(); !status.ok()) co_return status;
  if (Status bounded = co_await boundOnServer(); !bounded.ok()) co_return bounded;
  // Only an operation given more than the timeout (see boundOnServer) raises it.
  const auto budget =
      std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
  const LongerUserTimeout userTimeout(
      budget > hosts_->timeout() + kServerGrace + kBudgetSlack ? PQsocket(conn_) : -1, budget);

  // What went out, in order: each command, after its preparation when it is new here.
  struct Sent {
    size_t command;
    bool preparation;
  };
  std::vector<Sent> sent;
  sent.reserve(commands.size() * 2);
  std::unordered_set<std::string> preparing;
  for (size_t i = 0; i < commands.size(); ++i) {
    const Command& command = commands[i];
    const std::string sql(command.statement.sql);
    int queued = 0;
    if (command.statement.name.empty()) {
      queued = PQsendQueryParams(conn_, sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
    } else {
      const std::string name(command.statement.name);
      queued = 1;
      if (prepared_.count(name) == 0 && preparing.count(name) == 0) {
        queued = PQsendPrepare(conn_, name.c_str(), sql.c_str(),
                               static_cast<int>(command.params.size()), nullptr);
        preparing.insert(name);
        sent.push_back({i, true});
      }
      const EncodedParams encoded(command.params);
      queued = queued == 1 ? PQsendQueryPrepared(conn_, name.c_str(),
                                                 static_cast<int>(command.params.size()),
                                                 encoded.values.data(), encoded.lengths.data(),
                                                 encoded.formats.data(), /*resultFormat=*/1)
                           : 0;
    }
    if (queued != 1) {
      // Nothing reliable can be read back from a half-sent pipeline: start a new session.
      *failedAt = i;
      Status failed = failure(nullptr, nullptr);
      close();
      co_return failed;
    }
    sent.push_back({i, false});
  }
  if (PQpipelineSync(conn_) != 1) {
    Status failed = failure(nullptr, nullptr);
    close();
    co_return failed;
  }
  // From here on a COMMIT may have reached the server: a connection lost before its answer
  // leaves the transaction's outcome unknown, which only the commit's failure tells.
  size_t commitAt = commands.size();
  for (size_t i = 0; i < commands.size(); ++i) {
    if (isCommit(commands[i])) commitAt = i;
  }
  if (Status flushed = co_await flush(); !flushed.ok()) {
    if (commitAt < commands.size()) *failedAt = commitAt;
    close();
    co_return flushed;
  }

  Status outcome;
  for (const Sent& item : sent) {
    PGresult* result = co_await nextResult();
    if (broken_) break;
    const ExecStatusType status = PQresultStatus(result);
    if (status == PGRES_PIPELINE_ABORTED) {
      PQclear(result);
    } else if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
      if (outcome.ok()) {
        *failedAt = item.command;
        outcome = failure(result, &results[item.command]);
      } else {
        PQclear(result);
      }
    } else if (item.preparation) {
      prepared_.insert(std::string(commands[item.command].statement.name));
      PQclear(result);
    } else {
      results[item.command] = Result(result);
    }
    // Each command's results end with a null.
    while (PGresult* extra = co_await nextResult()) PQclear(extra);
    if (broken_) break;
  }
  if (!broken_) {
    PGresult* sync = co_await nextResult();
    if (PQresultStatus(sync) != PGRES_PIPELINE_SYNC) broken_ = true;
    PQclear(sync);
  }
  if (broken_) {
    if (outcome.ok()) {
      *failedAt = 0;
      for (const Sent& item : sent) {
        if (!item.preparation && results[item.command].raw() == nullptr) {
          *failedAt = item.command;
          break;
        }
      }
      if (commitAt < commands.size()) *failedAt = commitAt;
      outcome = failure(nullptr, nullptr);
    }
    close();
  } else if (replace_) {
    close();  // on a server that is no longer the primary, or one that ends the session
  } else if (!outcome.ok()) {
    // A SET in a transaction that failed is undone with it: the session's value is unknown.
    sessionTimeout_ = std::chrono::milliseconds(-1);
  }
  co_return outcome;
}

asio::awaitable<Status> AsyncConnection::run(
    const Statement& statement, std::span<const Param> params, Result* out,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  const Command commands[] = {Command{statement, params}};
  Result results[1];
  size_t failedAt = 0;
  Status status = co_await pipeline(commands, results, &failedAt, deadline);
  if (out != nullptr) *out = std::move(results[0]);
  co_return status;
}

void AsyncConnection::endTransactionWithoutWaiting() {
  if (conn_ == nullptr || broken_ || PQstatus(conn_) != CONNECTION_OK) return;
  const PGTransactionStatusType state = PQtransactionStatus(conn_);
  if (state != PQTRANS_INTRANS && state != PQTRANS_INERROR) return;
  const char* end = state == PQTRANS_INTRANS ? "COMMIT" : "ROLLBACK";
  if (PQsendQueryParams(conn_, end, 0, nullptr, nullptr, nullptr, nullptr, 0) != 1 ||
      PQpipelineSync(conn_) != 1 || PQflush(conn_) < 0) {
    close();  // a session that cannot take a command is of no further use
    return;
  }
  // What the socket did not take yet goes out first on the next use (ready()).
  ++unreadSyncs_;
}

bool AsyncConnection::inTransaction() const {
  return conn_ != nullptr && !broken_ && PQtransactionStatus(conn_) == PQTRANS_INTRANS;
}

}  // namespace qm::storage::postgres

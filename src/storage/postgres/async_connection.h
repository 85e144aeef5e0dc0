// One libpq connection driven from the Asio loop without blocking: libpq sends and reads in
// non-blocking mode, and every wait for the server is an asynchronous wait on the
// connection's socket, so the thread of the awaiting coroutine serves other work meanwhile.
// The connection stays in libpq's pipeline mode: several commands go out together and their
// results come back in order, one round trip for all.
//
// Used by one coroutine at a time (AsyncPool leases it). The socket is watched by the
// context of the coroutine's executor only while an operation runs, so a connection moves
// freely between contexts, and none of them has to outlive it. That context must run on one
// thread (the server runs one per CPU).
//
// Every operation has a deadline (by default the timeout of its Hosts from its start): the
// server ends the operation's work by then (statement_timeout), and each wait for the server
// ends a second later at most, the operation then failing. A connection that breaks (the
// server restarted, the network dropped it), that outlasted a deadline or whose session is on
// a server no longer the primary fails the operation that found it and opens itself again
// on its next use (trying the URI's hosts one by one), preparing its statements anew; an idle
// connection whose server hung up in the meantime is noticed before anything is sent, so that use
// does not fail.
#pragma once

#include <libpq-fe.h>

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_set>

#include "ground/status.h"
#include "storage/postgres/connection.h"

namespace qm::storage::postgres {

class AsyncConnection {
 public:
  // One command of a pipeline: a named statement with its parameters, or, when the name is
  // empty, SQL without parameters (BEGIN, COMMIT and the like).
  struct Command {
    Statement statement;
    std::span<const Param> params = {};
  };

  explicit AsyncConnection(std::string url);  // opens nothing yet; the default timeout
  explicit AsyncConnection(std::shared_ptr<const Hosts> hosts);
  ~AsyncConnection();
  AsyncConnection(const AsyncConnection&) = delete;
  AsyncConnection& operator=(const AsyncConnection&) = delete;

  // Sends every command at once and reads their results in order: one round trip for all
  // (statements new on this session are prepared in the same trip). `results` has one slot
  // per command. On the first failure returns it, with its index in *failedAt and its result
  // in its slot; the commands after it do not run. Without a BEGIN among them the commands
  // run in one implicit transaction; a failure leaves an explicit one open in its failed
  // state. A connection lost after a COMMIT among them went out fails at the COMMIT: the
  // transaction's outcome is unknown then.
  boost::asio::awaitable<Status> pipeline(
      std::span<const Command> commands, std::span<Result> results, size_t* failedAt,
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  // One named statement; `out` receives its rows, or on a failure the failed result.
  boost::asio::awaitable<Status> run(
      const Statement& statement, std::span<const Param> params, Result* out,
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);

  // Ends the open transaction (COMMIT, or ROLLBACK after a failure) without waiting for the
  // server's answer, which the next operation reads first.
  void endTransactionWithoutWaiting();
  // Whether the session is inside a transaction that has not failed.
  bool inTransaction() const;

  // Ends the session now (the next operation opens a new one).
  void close();
  // Asks the server to cancel the statement it runs for this session, if any (the operation
  // under way then fails with the server's error). Blocks briefly; any thread may call it.
  void cancelOnServer();
  // Makes the operation under way, and every later one, fail instead of waiting for the
  // server any more. Runs on the executor of the operation under way.
  void cancel();

  // For tests: how many times the connection was opened.
  int64_t opens() const { return opens_.load(std::memory_order_relaxed); }

 private:
  // A live session ready for commands: opened when missing, opened again when broken or when
  // its idle socket shows that the server hung up; the answers left unread are read first.
  boost::asio::awaitable<Status> ready();
  boost::asio::awaitable<Status> open();
  bool hungUpWhileIdle();
  // The socket watched by the context of `executor` while an operation runs.
  class Watch;
  // Watches the current socket (libpq may change it while connecting).
  void watchSocket();
  void unwatchSocket();
  // Waits until the socket can be read (or written); false when the deadline passed first
  // or the wait failed.
  boost::asio::awaitable<bool> waitFor(
      boost::asio::posix::descriptor_base::wait_type type,
      std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  boost::asio::awaitable<Status> flush();
  // Makes the server end this operation's work by its deadline (see the .cpp), and moves the
  // client's deadline a little past it.
  boost::asio::awaitable<Status> boundOnServer();
  // The next result, waiting for the server as needed; null between the results of two
  // commands, and when the connection broke (then broken_ is set).
  boost::asio::awaitable<PGresult*> nextResult();
  Status failure(PGresult* result, Result* out);

  std::shared_ptr<const Hosts> hosts_;
  const std::string& url_;
  size_t host_ = 0;  // the host of the open session
  // The deadline of the operation under way, whether a wait outlasted it, and whether a
  // failure showed the session unusable (sessionUnusable()).
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool timedOut_ = false;
  bool replace_ = false;
  // The session's statement_timeout as last set (negative: unknown).
  std::chrono::milliseconds sessionTimeout_{-1};
  PGconn* conn_ = nullptr;
  std::unordered_set<std::string> prepared_;
  // Syncs sent whose results nobody waited for (endTransactionWithoutWaiting()).
  int unreadSyncs_ = 0;
  bool broken_ = false;
  bool cancelled_ = false;
  // What cancelOnServer() needs, made when the session opens; guarded by cancelMutex_.
  std::mutex cancelMutex_;
  PGcancel* serverCancel_ = nullptr;
  std::atomic<int64_t> opens_{0};  // read by the metrics from any thread
  std::optional<boost::asio::any_io_executor> executor_;
  std::optional<boost::asio::posix::stream_descriptor> socket_;
};

}  // namespace qm::storage::postgres

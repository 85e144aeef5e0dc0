// The thread that runs this process's writes. SQLite admits one writer at a time, so writes
// queue for it in arrival order; an I/O thread hands its write over and serves other
// connections meanwhile, even while the write waits out another process's lock (up to the
// busy timeout). Reads run where they are asked for: with the write-ahead log they never wait
// for a writer.
//
// The thread also feeds the search indexes (search_feed.h) between batches: after a batch
// once enough notes wait for them, and when it has been idle a while with anything unfed.
//
// The writes waiting when the thread gets to them run as one batch: one write transaction,
// each write in a savepoint of its own, one commit for all (see Database::runBatch). Each
// caller resumes only after that commit, so a write that was answered is on disk.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <utility>

#include "ground/status.h"

namespace qm::storage::sqlite {

namespace detail {
// One queued write: the work, and how its outcome reaches the caller.
struct WriteJob {
  std::function<Status()> work;
  virtual void complete(Status outcome) = 0;
  virtual ~WriteJob() = default;
};
void enqueueWrite(std::unique_ptr<WriteJob> job);
// Called by a write on the writer thread (an import): the search indexes are fed right after
// its batch instead of once enough notes wait (see search_feed.h).
void feedSearchAfterBatch();

template <typename Handler>
struct HandlerJob final : WriteJob {
  Handler handler;
  boost::asio::executor_work_guard<boost::asio::associated_executor_t<Handler>> caller;
  explicit HandlerJob(Handler h)
      : handler(std::move(h)),
        caller(boost::asio::make_work_guard(boost::asio::get_associated_executor(handler))) {}
  void complete(Status outcome) override {
    // The guard stays until post() has returned, so the caller's context cannot run out of
    // work and be destroyed while it is being signalled.
    boost::asio::post(caller.get_executor(),
                      [handler = std::move(handler), outcome = std::move(outcome)]() mutable {
                        std::move(handler)(std::move(outcome));
                      });
    caller.reset();
  }
};
}  // namespace detail

// Stops the writer thread: the batch it is running finishes, writes still queued and any that
// come later fail with "the server is stopping". Returns once the thread has ended, after which
// no caller's executor is touched any more.
void stopWriter();

// Runs `work` (which runs its writing statements through processDatabase()) on the writer thread
// and resumes the caller on its own executor with the outcome, once the batch has committed. The
// outcome is ok only when the work's writes are committed. `work` may run more than once
// (Database::runBatch), so it sets whatever it reports afresh on each run.
template <typename Work>
boost::asio::awaitable<Status> onWriter(Work work) {
  auto initiate = [](auto handler, std::function<Status()> run) {
    auto job = std::make_unique<detail::HandlerJob<decltype(handler)>>(std::move(handler));
    job->work = std::move(run);
    detail::enqueueWrite(std::move(job));
  };
  co_return co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable),
                                                 void(Status)>(
      std::move(initiate), boost::asio::use_awaitable, std::function<Status()>(std::move(work)));
}

}  // namespace qm::storage::sqlite

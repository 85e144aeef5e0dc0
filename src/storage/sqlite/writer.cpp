#include "storage/sqlite/writer.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <vector>

#include "ground/thread.h"
#include "storage/figures.h"
#include "storage/sqlite/database.h"

namespace qm::storage::sqlite::detail {
namespace {

// A batch this size commits at once; more waiting writes go into the next one.
constexpr size_t kMaxBatch = 64;

Status stoppingFailure() { return Status::Error("the server is stopping"); }

// What the metrics show of a batch.
void countBatch(const std::vector<Status>& outcomes, std::chrono::steady_clock::duration took) {
  WriteFigures& figures = writeFigures();
  figures.batches.fetch_add(1, std::memory_order_relaxed);
  figures.batchSize.observe(outcomes.size());
  figures.commitNanoseconds.observe(
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count()));
  for (const Status& outcome : outcomes) {
    if (!outcome.ok()) figures.failedWrites.fetch_add(1, std::memory_order_relaxed);
  }
}

class WriterThread {
 public:
  WriterThread() : thread_(kLibraryThreadStackBytes, [this] { run(); }) {}

  void enqueue(std::unique_ptr<WriteJob> job) {
    {
      std::lock_guard lock(mutex_);
      if (!stopping_) {
        queue_.push_back(std::move(job));
        writeFigures().queuedWrites.fetch_add(1, std::memory_order_relaxed);
        ready_.notify_one();
        return;
      }
    }
    job->complete(stoppingFailure());
  }

  void stop() {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    ready_.notify_one();
    thread_.join();
  }

 private:
  void run() {
    std::vector<std::unique_ptr<WriteJob>> batch;
    std::vector<std::function<Status()>*> works;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !queue_.empty() || stopping_; });
        if (stopping_) {
          // The batch that was running has finished; what waits behind it is failed, since
          // another process may hold the lock for as long again.
          writeFigures().queuedWrites.fetch_sub(static_cast<int64_t>(queue_.size()),
                                                std::memory_order_relaxed);
          for (auto& job : queue_) job->complete(stoppingFailure());
          queue_.clear();
          return;
        }
        while (!queue_.empty() && batch.size() < kMaxBatch) {
          batch.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
        const auto taken = static_cast<int64_t>(batch.size());
        writeFigures().queuedWrites.fetch_sub(taken, std::memory_order_relaxed);
        writeFigures().batchWrites.store(taken, std::memory_order_relaxed);
      }
      works.clear();
      for (auto& job : batch) works.push_back(&job->work);
      std::vector<Status> outcomes;
      const auto started = std::chrono::steady_clock::now();
      try {
        outcomes = conn().runBatch(works);
      } catch (const std::exception& failure) {
        outcomes.assign(batch.size(), Status::Error(failure.what()));
      }
      countBatch(outcomes, std::chrono::steady_clock::now() - started);
      writeFigures().batchWrites.store(0, std::memory_order_relaxed);
      for (size_t i = 0; i < batch.size(); ++i) batch[i]->complete(std::move(outcomes[i]));
      batch.clear();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::unique_ptr<WriteJob>> queue_;
  bool stopping_ = false;
  SizedThread thread_;  // last: it starts running at construction
};

WriterThread& writerThread() {
  // Never destroyed, like the hashing pool: the server stops it before its I/O contexts go.
  static WriterThread* const thread = new WriterThread();
  return *thread;
}

}  // namespace

void enqueueWrite(std::unique_ptr<WriteJob> job) { writerThread().enqueue(std::move(job)); }

}  // namespace qm::storage::sqlite::detail

namespace qm::storage::sqlite {

void stopWriter() { detail::writerThread().stop(); }

}  // namespace qm::storage::sqlite

#include "storage/sqlite/writer.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "storage/sqlite/database.h"

namespace qm::storage::sqlite::detail {
namespace {

// A batch this size commits at once; more waiting writes go into the next one.
constexpr size_t kMaxBatch = 64;

class WriterThread {
 public:
  WriterThread() : thread_([this] { run(); }) { thread_.detach(); }

  void enqueue(std::unique_ptr<WriteJob> job) {
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(job));
    }
    ready_.notify_one();
  }

 private:
  void run() {
    std::vector<std::unique_ptr<WriteJob>> batch;
    std::vector<std::function<Status()>*> works;
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return !queue_.empty(); });
        while (!queue_.empty() && batch.size() < kMaxBatch) {
          batch.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
      }
      works.clear();
      for (auto& job : batch) works.push_back(&job->work);
      std::vector<Status> outcomes;
      try {
        outcomes = conn().runBatch(works);
      } catch (const std::exception& failure) {
        outcomes.assign(batch.size(), Status::Error(failure.what()));
      }
      for (size_t i = 0; i < batch.size(); ++i) batch[i]->complete(std::move(outcomes[i]));
      batch.clear();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::unique_ptr<WriteJob>> queue_;
  std::thread thread_;
};

WriterThread& writerThread() {
  // Never destroyed, like the hashing pool: nothing may wait for it at exit.
  static WriterThread* const thread = new WriterThread();
  return *thread;
}

}  // namespace

void enqueueWrite(std::unique_ptr<WriteJob> job) { writerThread().enqueue(std::move(job)); }

}  // namespace qm::storage::sqlite::detail

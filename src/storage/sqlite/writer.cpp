#include "storage/sqlite/writer.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <vector>

#include "ground/log.h"
#include "ground/thread.h"
#include "storage/figures.h"
#include "storage/sqlite/database.h"
#include "storage/sqlite/rows.h"
#include "storage/sqlite/search_feed.h"

namespace qm::storage::sqlite::detail {
namespace {

// A batch this size commits at once; more waiting writes go into the next one.
constexpr size_t kMaxBatch = 64;

// The search indexes are fed once this many notes wait above the mark or changed since they
// went in (or an import ended): the search reads those notes itself, and each one costs it a
// check of the note's texts (about 1 us per KB), while each feed costs the writes behind it
// the feed's time and a commit. Changes count with the new notes: feeding after every batch
// that edits an older note would double the commits of edits.
constexpr int64_t kFeedAbove = 256;
// Or once the writer has been idle this long with anything unfed.
constexpr auto kFeedWhenIdle = std::chrono::milliseconds(50);

// Set by a write on the writer thread that wants the feed to follow its batch.
thread_local bool feedWanted = false;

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
  // Reads how much the indexes lack (shown by the metrics before the writes' callers resume,
  // so that they see their own notes counted). A file whose search tables cannot be read (a
  // layout the start-up could not complete) is never fed by this process.
  void countUnfed() {
    if (!feeding_) return;
    unfed_ = 0;
    pending_ = 0;
    Status read = processDatabase().queryRow(
        "SELECT (SELECT COUNT(*) FROM notes WHERE id > s.indexed_through), "
        "(SELECT COUNT(*) FROM notes_search_pending) FROM search_state s",
        {}, [&](const Rows& row) {
          Status column = row.readInt(0, &unfed_);
          if (column.ok()) column = row.readInt(1, &pending_);
          return column;
        });
    if (!read.ok()) {
      feeding_ = false;
      unfed_ = 0;
      pending_ = 0;
      log::write("[ERROR] Unknown in the search index feed at", log::secondsColon(),
                 read.message());
    }
    writeFigures().unindexedNotes.store(unfed_ + pending_, std::memory_order_relaxed);
  }

  // Feeds the indexes once when what countUnfed() found calls for it (`idle`: the writer has
  // waited kFeedWhenIdle with nothing to write).
  void feedIfDue(bool idle) {
    const bool wanted = feedWanted;
    feedWanted = false;
    if (unfed_ + pending_ == 0 || (!idle && !wanted && unfed_ + pending_ < kFeedAbove)) {
      return;
    }
    FeedOutcome outcome;
    VocabularyAdditions added;
    Status fed;
    try {
      fed = processDatabase().transaction([&](Connection& connection) {
        return feedSearch(connection, FeedLimits(), true, &added, &outcome);
      });
    } catch (const std::exception& failure) {
      fed = Status::Error(failure.what());  // no memory, say: the writer goes on
    }
    if (!fed.ok()) {
      // Tried again at the next turn: the notes are searched all the same meanwhile.
      log::write("[ERROR] Unknown in the search index feed at", log::secondsColon(), fed.message());
      return;
    }
    rememberVocabulary(std::move(added));
    if (outcome.more) {
      // What an import left beyond one feed goes in at the next turns.
      countUnfed();
      feedWanted = true;
    } else {
      unfed_ = 0;
      pending_ = 0;
      writeFigures().unindexedNotes.store(0, std::memory_order_relaxed);
    }
  }

  void run() {
    std::vector<std::unique_ptr<WriteJob>> batch;
    std::vector<std::function<Status()>*> works;
    for (;;) {
      bool idle = false;
      {
        std::unique_lock lock(mutex_);
        const auto due = [this] { return !queue_.empty() || stopping_; };
        if (unfed_ + pending_ > 0) {
          idle = !ready_.wait_for(lock, feedWanted ? std::chrono::milliseconds(0) : kFeedWhenIdle,
                                  due);
        } else {
          ready_.wait(lock, due);
        }
        if (stopping_) {
          // The batch that was running has finished; what waits behind it is failed, since
          // another process may hold the lock for as long again.
          writeFigures().queuedWrites.fetch_sub(static_cast<int64_t>(queue_.size()),
                                                std::memory_order_relaxed);
          for (auto& job : queue_) job->complete(stoppingFailure());
          queue_.clear();
          return;
        }
        if (idle) {
          lock.unlock();
          feedIfDue(true);
          continue;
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
        outcomes = processDatabase().runBatch(works);
      } catch (const std::exception& failure) {
        outcomes.assign(batch.size(), Status::Error(failure.what()));
      }
      countBatch(outcomes, std::chrono::steady_clock::now() - started);
      writeFigures().batchWrites.store(0, std::memory_order_relaxed);
      countUnfed();
      for (size_t i = 0; i < batch.size(); ++i) batch[i]->complete(std::move(outcomes[i]));
      batch.clear();
      feedIfDue(false);
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::unique_ptr<WriteJob>> queue_;
  bool stopping_ = false;
  // Writer thread only: whether the search may be fed, and whether it lacks anything.
  bool feeding_ = true;
  int64_t unfed_ = 0;
  int64_t pending_ = 0;
  SizedThread thread_;  // last: it starts running at construction
};

WriterThread& writerThread() {
  // Never destroyed, like the hashing pool: the server stops it before its I/O contexts go.
  static WriterThread* const thread = new WriterThread();
  return *thread;
}

}  // namespace

void enqueueWrite(std::unique_ptr<WriteJob> job) { writerThread().enqueue(std::move(job)); }

void feedSearchAfterBatch() { feedWanted = true; }

}  // namespace qm::storage::sqlite::detail

namespace qm::storage::sqlite {

void stopWriter() { detail::writerThread().stop(); }

}  // namespace qm::storage::sqlite

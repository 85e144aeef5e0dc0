// The sweeper of one database handle: a thread of its own that ends the shared read
// transactions their threads leave idle (see shared_read.h), and checkpoints a log that
// writes left waiting, so that readers never keep checkpoints from finishing nor the log from
// starting over. It sleeps until the oldest open transaction is due, or, with none open, until
// a thread opens one or asks for a checkpoint. Internal to the SQLite engine.
//
// Threading: wake() and wantCheckpoint() from any thread, cheap when the sweeper is already
// due to look again; stop() and the destruction from one thread, never the sweeper's own.
// Its mutex is never held across a statement.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "ground/thread.h"

namespace qm::storage::sqlite {

class ConnectionPool;
class SharedReads;

class Sweeper {
 public:
  // Starts no thread: the first wake() or wantCheckpoint() does.
  Sweeper(SharedReads& reads, ConnectionPool& pool) : reads_(reads), pool_(pool) {}
  ~Sweeper() { stop(); }
  Sweeper(const Sweeper&) = delete;
  Sweeper& operator=(const Sweeper&) = delete;

  // A thread has opened a shared transaction: the sweeper looks at it once it is due.
  void wake();
  // Asks for a checkpoint of a log that waits for one.
  void wantCheckpoint();
  // Stops the thread and waits for it; the next wake() or wantCheckpoint() starts it again.
  void stop();

 private:
  void startLocked();  // under mutex_
  void run();

  SharedReads& reads_;
  ConnectionPool& pool_;
  std::mutex mutex_;
  std::condition_variable wakeUp_;
  std::atomic<bool> idle_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> checkpointWanted_{false};
  std::atomic<uint64_t> checkpointAskedAt_{0};  // this process's commit count when asked
  bool stopping_ = false;
  std::unique_ptr<SizedThread> thread_;
};

}  // namespace qm::storage::sqlite

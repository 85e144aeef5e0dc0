// What the storage reports to the metrics: its writes, counted by each engine where they
// already take turns (the SQLite writer thread, a PostgreSQL write's lease), and the figures
// of its engine, read when the metrics are scraped.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>

#include "ground/histogram.h"

namespace qm::storage {

struct WriteFigures {
  // Write transactions, each of one or more writes (a batch of the SQLite writer, one
  // transaction on PostgreSQL), how many writes each held, and how long each took to commit.
  std::atomic<uint64_t> batches{0};
  std::atomic<uint64_t> failedWrites{0};  // writes whose outcome was a failure
  Histogram batchSize{batchSizeBounds()};
  Histogram commitNanoseconds{durationBounds()};
  // SQLite: frames added to the write-ahead log, and checkpoints run.
  std::atomic<uint64_t> walFrames{0};
  std::atomic<uint64_t> checkpoints{0};
  // SQLite: writes handed to the writer thread that wait for its next batch, and the writes
  // of the batch it runs now.
  std::atomic<int64_t> queuedWrites{0};
  std::atomic<int64_t> batchWrites{0};
  // SQLite: the notes the search indexes do not hold yet (written since the last feed, and
  // changed or removed ones), as the writer last counted them.
  std::atomic<int64_t> unindexedNotes{0};

  static std::span<const uint64_t> batchSizeBounds();
};

// The process's, for either engine.
WriteFigures& writeFigures();

// The figures of the connections to PostgreSQL.
struct PoolFigures {
  int64_t inUse = 0;
  int64_t idle = 0;
  int64_t waiting = 0;        // callers waiting for a connection now
  int64_t writesWaiting = 0;  // of them, writes
  uint64_t waits = 0;         // callers that had to wait, ever
  uint64_t reopens = 0;       // sessions opened again after the first (broken, hung up)
  Histogram::Snapshot waitNanoseconds;
};

}  // namespace qm::storage

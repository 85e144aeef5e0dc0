// The head of the write-ahead log's index, read from the -shm file beside the database
// without taking any lock: it tells a thread that its shared read transaction has missed a
// commit, or that a checkpoint has copied frames (see snapshot.h).
//
// What is read: the first kBytes bytes of the -shm file, which in the default unix VFS that
// these connections use hold the index header (two copies, which every commit of any process
// changes: its transaction counter, frame count and checksums) and the count of frames
// checkpointed. SQLite leaves this layout to each VFS, so nothing here relies on it beyond
// comparing the bytes and reading two counts for awaitsCheckpoint(). What is checked: only
// that the -shm file exists and holds these bytes when it is mapped. What it falls back to:
// without them (no WAL, no file, a shorter file) read() always answers the same, and only
// the other tests of freshness apply (this process's commit count and the age bound).
//
// Threading: map() and unmap() by the owner, under the shared read transaction's mutex;
// read() from the thread that owns that transaction. The map is made and dropped together
// with a connection of this process, which keeps SQLite from truncating the file while mapped.
#pragma once

#include <sqlite3.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "storage/sqlite/log_checkpoints.h"

namespace qm::storage::sqlite {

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
  void map(sqlite3* connection);
  void unmap();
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

}  // namespace qm::storage::sqlite

// The head of the write-ahead log's index, read without taking any lock: it tells a thread
// that its shared read transaction has missed a commit, or that a checkpoint has copied
// frames (see snapshot.h).
//
// What is read: the first kBytes bytes of the index's first region, which in the default
// unix VFS that these connections use hold the index header (two copies, which every commit
// of any process changes: its transaction counter, frame count and checksums) and the count
// of frames checkpointed. SQLite leaves this layout to each VFS, so nothing here relies on it
// beyond comparing the bytes and reading two counts for awaitsCheckpoint().
//
// Where it is read: in the connection's own mapping of the index, which the VFS hands out
// (xShmMap of the connection's file, the region it has mapped already). The -shm file is
// never opened here: closing a descriptor of a file gives up every lock this process holds
// on it, the locks SQLite's connections keep on the index included, and without them another
// process may rebuild the index under this one's readers. The mapping is SQLite's, valid as
// long as the connection stays open, and SQLite's locks keep other processes from truncating
// the file meanwhile.
//
// What it falls back to: when the connection is not in WAL mode or has no such mapping (a VFS
// without shared memory, the region not mapped yet), read() always answers the same, and only the
// other tests of freshness apply (this process's commit count and the age bound).
//
// Threading: map() and unmap() by the owner of the shared read transaction, under its mutex,
// while no statement runs on the connection; read() from the thread that owns it.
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

  // Finds the mapping of the index of the database `connection` has open (running one
  // statement on it, outside any transaction); without one read() always answers the same.
  // The connection must stay open until unmap().
  void map(sqlite3* connection);
  // Lets go of the mapping (which stays SQLite's); read() answers the same from now on.
  void unmap() { base_ = nullptr; }
  // Whether the log has grown to `frames` (by default its checkpoint) and not all of it is
  // copied yet (the frame count of the header, and the checkpointed-frame count after both
  // copies).
  static bool awaitsCheckpoint(const Bytes& bytes, uint32_t frames = kCheckpointFrames) {
    uint32_t held = 0;
    uint32_t copied = 0;
    std::memcpy(&held, bytes.data() + 16, sizeof(held));
    std::memcpy(&copied, bytes.data() + 96, sizeof(copied));
    return held >= frames && copied < held;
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

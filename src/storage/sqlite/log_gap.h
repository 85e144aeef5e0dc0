// The gap that long reads leave for the write-ahead log to start over. A reader needs the
// log's frames up to the last commit before it began, and the log starts over from its
// beginning only when every frame is copied into the database and no reader still needs one.
// Searches, each reading for milliseconds on the search threads, run one after another and
// overlap: some search always began before the last commit, the log is never all copied, and
// it grows as long as writes go on, which every write and read then pays for. So while the
// log has grown past kLogGapFrames and not all of it is copied, a search waits before it
// begins to read, up to kLogGapLongest: the searches under way end, the next checkpoint (a
// commit's, or the sweeper's when writes have stopped) copies every frame, and the next write
// starts the log over. The writes never wait for this. Internal to the SQLite engine.
//
// Threading: any thread but the writer's; it blocks the calling thread, so only the search
// threads call awaitLogGap(). logMoved() from any thread, cheap while nobody waits.
#pragma once

#include <chrono>
#include <cstdint>

#include "storage/sqlite/log_checkpoints.h"

namespace qm::storage::sqlite {

class Database;

// A log this long that is not all copied makes searches wait (four times the checkpoint's
// length, 16 MiB of 4 KiB pages): long enough that searches rarely wait, short enough that
// reading through the log's index stays cheap.
inline constexpr uint32_t kLogGapFrames = 4 * kCheckpointFrames;
// The longest a search waits for the searches under way: many searches' length, which grows
// when every CPU is busy (searches run at a lowered priority). Should the log not be copied by
// then (a search scanning every note), the search reads anyway, and searches do not wait again
// for a second.
inline constexpr std::chrono::milliseconds kLogGapLongest{100};
// With no search reading, a log still not copied after this long is held back by some other
// reader (a backup, another process's open read, a short read preempted while every CPU is
// busy): the search reads, and searches do not wait again for 100 ms. Long enough for the
// commits to find a moment when the short reads of other requests need no old frame.
inline constexpr std::chrono::milliseconds kLogGapOthers{25};

// Returns at once while the log is short or all copied (or cannot be seen from this thread
// yet); otherwise waits until it is, up to kLogGapLongest, or kLogGapOthers once no search
// reads. The search then reads a state as new as the one before the wait, or newer.
void awaitLogGap(Database& database);

// Tells the waiting searches that a commit or a checkpoint has changed the log.
void logMoved();

// Counts a search reading, from the end of its wait to the end of its snapshot: a waiting search
// tells so whether searches hold the log back or some other reader does.
class SearchReading {
 public:
  SearchReading();
  ~SearchReading();
  SearchReading(const SearchReading&) = delete;
  SearchReading& operator=(const SearchReading&) = delete;
};

}  // namespace qm::storage::sqlite

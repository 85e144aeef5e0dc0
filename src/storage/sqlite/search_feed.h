// The feed of SQLite's search indexes (notes_search, notes_words and the vocabulary, see
// schema.sql): the notes above the mark search_state.indexed_through and the changed ones that
// notes_search_pending lists go in, a bounded number at a time, and the mark moves up. A note's
// insert writes nothing for the search: the writer thread runs the feed once a few hundred
// notes or changes are waiting, when it is idle, and after an import; start-up
// runs it for whatever an earlier process left. Until then the search reads those notes itself,
// so its answers never depend on when the feed ran.
//
// Threading: the functions run inside a write transaction of the caller's (on the writer
// thread, or at start-up before the writer runs). The vocabulary words known to be stored are
// remembered for the whole process, under a lock.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>

#include "ground/status.h"

namespace qm::storage::sqlite {

class Connection;

// What one feed may take: the notes above the mark and the pending changes, counted together,
// and the bytes of their texts. Sized so that the write lock is held for a few ms with small
// notes and about 0.2 s with large ones.
struct FeedLimits {
  int64_t notes = 512;
  int64_t bytes = int64_t{1} << 20;
};

// New vocabulary words of a feed's transaction: remembered (rememberVocabulary) only once it
// has committed, since a rolled-back word is not in the table.
using VocabularyAdditions = std::unordered_set<std::string>;

struct FeedOutcome {
  int64_t notes = 0;  // notes put in, pending changes counted
  bool more = false;  // the limits stopped it: something is left unfed
};

// One feed, within `limits`. With `words` false only the trigrams are fed (the words are
// about to be filled anew, see fillWords).
Status feedSearch(Connection& connection, const FeedLimits& limits, bool words,
                  VocabularyAdditions* added, FeedOutcome* outcome);

// Puts the words of the notes with ids in (after, through] into notes_words and the
// vocabulary, as the feed does; for filling an empty words index.
Status fillWords(Connection& connection, int64_t after, int64_t through,
                 VocabularyAdditions* added);

// After the transaction that added them committed.
void rememberVocabulary(VocabularyAdditions&& added);
// When the vocabulary is made anew.
void forgetVocabulary();

}  // namespace qm::storage::sqlite

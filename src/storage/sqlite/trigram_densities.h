// How common each trigram is among the newest notes of the search index, so that a search asks
// the index only for the trigrams that narrow it down (see matchExpression): the index reads a
// trigram's whole list of notes to intersect it, and a trigram most notes hold costs that and
// leaves out almost none. Remembered for the whole process, a while for each trigram, since
// one note more or less hardly moves it; safe on any thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace qm::storage::sqlite {

class Snapshot;

// The share (0 to 1) of notes holding `trigram` (UTF-8, no '"') among the newest that the
// index holds, `newestId` being the highest note id: read from the index (its newest 64 notes
// holding the trigram, and how far back they reach) unless remembered. 1 when it cannot be
// read, and then not remembered.
double trigramDensity(Snapshot& snapshot, std::string_view trigram, int64_t newestId);

}  // namespace qm::storage::sqlite

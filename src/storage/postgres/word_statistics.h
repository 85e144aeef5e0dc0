// How many notes hold each word of the search's vocabulary, as the planner's statistics of
// notes_search_words.words reckon it (pg_stats.most_common_elems: its commonest words, up to ten
// thousand, and their shares), so that the search can tell a run of a query that narrows the
// candidates down from one that most notes hold. Kept for the whole process and read again every
// ten minutes; safe on any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>

#include "storage/postgres/connection.h"

namespace qm::storage::postgres {

// Rows (-1, notes), then (word, share in parts per billion) for each listed word.
extern const Statement kWordStatistics;

// Whether the statistics are due to be read again (never read, over ten minutes ago, or over ten
// seconds ago when they listed no word); true
// for one caller at a time, which then calls rememberWordStatistics or forgoWordStatistics.
bool wordStatisticsDue(std::chrono::steady_clock::time_point now);
void rememberWordStatistics(const Result& rows, std::chrono::steady_clock::time_point now);
void forgoWordStatistics();

// The notes reckoned to hold any of `words`: the sum of their shares times the notes; a word
// not listed counts as the least common listed one. 0 when no statistics were read.
double reckonNotes(std::span<const int32_t> words);
// The notes the statistics counted; 0 when none were read.
double reckonedTotal();

}  // namespace qm::storage::postgres

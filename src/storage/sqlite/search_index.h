// The search indexes of SQLite files (see schema.sql), fed by the writer (search_feed.h).
// notes_words holds each note's words: a query word's runs are looked up in the vocabulary,
// and a run that few words hold names them (wordsExpression), which gives almost exactly the
// notes that match. notes_search, an FTS5 table with the trigram tokenizer over each note's
// title and content, serves the queries whose runs are too common or too short for that. It
// stores no positions (detail=none), so it answers which notes hold all of some trigrams, and
// the search asks it for those of the fragments' trigrams that narrow it down
// (matchExpression). Either gives a superset of the notes that match, out of which the
// statement's own check of the notes' bytes keeps those that hold the words.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qm::storage::sqlite {

// What the statements below check in each candidate's own bytes, so that few notes besides
// those that match are read out: the query's ASCII word shapes and its fragments. Texts made of
// ASCII alone (a shape, an ASCII fragment) are looked for by LIKE, which ignores the case of A
// to Z itself and so needs no lowered copy of each text (measured: under half the time of
// instr() over lower() for notes of a few KB), and whose '_' stands for the one character, of
// any length in bytes, that a shape leaves open (the long s, say, where the word has an s).
// LIKE stops at a U+0000, so a text that holds one passes, for the matcher to decide. Other
// fragments are looked for by instr() over lower(), byte for byte (LIKE reads texts as UTF-8
// characters, and a stray byte before a character of the fragment would hide it from LIKE,
// not from the matcher); their letters are folded already, their other characters stand for
// themselves. Filter n takes ?(2n+3), a LIKE pattern (likePattern()) or NULL, and ?(2n+4), a
// fragment for instr() or NULL; with both NULL it checks nothing.
inline constexpr size_t kSearchFilters = 8;
#define QM_SEARCH_FILTER(like, text)                                                             \
  " AND (CASE WHEN ?" #like " IS NOT NULL THEN n.title LIKE ?" #like                             \
  " ESCAPE '\\' OR "                                                                             \
  "n.content LIKE ?" #like                                                                       \
  " ESCAPE '\\' OR instr(n.title, char(0)) > 0 OR "                                              \
  "instr(n.content, char(0)) > 0 WHEN ?" #text " IS NOT NULL THEN instr(lower(n.title), ?" #text \
  ") > 0 OR instr(lower(n.content), ?" #text ") > 0 ELSE 1 END)"
#define QM_SEARCH_FILTERS  \
  QM_SEARCH_FILTER(5, 6)   \
  QM_SEARCH_FILTER(7, 8)   \
  QM_SEARCH_FILTER(9, 10)  \
  QM_SEARCH_FILTER(11, 12) \
  QM_SEARCH_FILTER(13, 14) \
  QM_SEARCH_FILTER(15, 16) QM_SEARCH_FILTER(17, 18) QM_SEARCH_FILTER(19, 20)

// The search's candidates, newest first: ?1 the MATCH expression, ?2 the account, ?3 the id
// bound, ?4 the count, ?5 to ?20 the filters. Each index arm walks its index from the highest id
// down and stops at the count: CROSS JOIN keeps the index first, where the planner would
// otherwise walk the account's notes and ask the index about each. The indexes hold only the
// notes up to the mark, and of those the texts they had when they went in (search_feed.h), so
// the notes above it and the changed ones are read as they are, with the same filters: the
// unindexed arm, in the same read, so that each note is in one arm or the other. A changed
// note may come from both, with the same row, which UNION keeps once.
#define QM_SEARCH_COLUMNS "SELECT n.id, COALESCE(n.title, ''), COALESCE(n.content, '')"
#define QM_SEARCH_UNINDEXED                                                                  \
  "SELECT * FROM (" QM_SEARCH_COLUMNS                                                        \
  " FROM notes n WHERE n.id > (SELECT indexed_through FROM search_state) AND n.id < ?3 AND " \
  "n.creator = ?2" QM_SEARCH_FILTERS                                                         \
  " ORDER BY n.id DESC LIMIT ?4) UNION SELECT * FROM (" QM_SEARCH_COLUMNS                    \
  " FROM notes_search_pending p CROSS JOIN notes n ON n.id = p.id WHERE p.id < ?3 AND "      \
  "n.creator = ?2" QM_SEARCH_FILTERS " ORDER BY n.id DESC LIMIT ?4)"
#define QM_SEARCH_INDEXED(table, alias)                                               \
  "SELECT * FROM (" QM_SEARCH_COLUMNS " FROM " table " " alias                        \
  " CROSS JOIN notes n ON n.id = " alias ".rowid WHERE " table " MATCH ?1 AND " alias \
  ".rowid < ?3 AND n.creator = ?2" QM_SEARCH_FILTERS " ORDER BY " alias               \
  ".rowid DESC LIMIT ?4) UNION " QM_SEARCH_UNINDEXED " ORDER BY 1 DESC LIMIT ?4"
// ?1 some trigrams (matchExpression()).
inline constexpr std::string_view kSearchIndexedSql = QM_SEARCH_INDEXED("notes_search", "s");
// ?1 the words holding each run (wordsExpression()).
inline constexpr std::string_view kSearchWordsSql = QM_SEARCH_INDEXED("notes_words", "w");
// When some run of the query is in no word of the vocabulary: no indexed note can match, and
// only the unindexed arm is read (?1 unused: its place stays, as SQLite numbers them).
inline constexpr std::string_view kSearchUnindexedSql =
    QM_SEARCH_UNINDEXED " ORDER BY 1 DESC LIMIT ?4";
// Without fragments for the index: the account's notes from the highest id down, the same
// parameters (?1 unused).
inline constexpr std::string_view kSearchScanSql =
    "SELECT n.id, COALESCE(n.title, ''), COALESCE(n.content, '') FROM notes n "
    "WHERE n.creator = ?2 AND n.id < ?3 AND ?1 = ''" QM_SEARCH_FILTERS
    " ORDER BY n.id DESC LIMIT ?4";
#undef QM_SEARCH_INDEXED
#undef QM_SEARCH_UNINDEXED
#undef QM_SEARCH_COLUMNS
#undef QM_SEARCH_FILTERS
#undef QM_SEARCH_FILTER

// The LIKE pattern that finds `text` anywhere in a text: '%', '_' and '\' escaped, and each
// U+0000 (in a word shape) as '_', any one character.
std::string likePattern(std::string_view text);

// Whether `fragment` is all ASCII, so that LIKE finds it where instr() over lower() does.
bool isAscii(std::string_view fragment);

// The fragments of three characters or more, which the index can look for.
std::span<const std::string> indexedFragments(std::span<const std::string> fragments);

// The MATCH expression that finds every note holding all of `fragments` (UTF-8 texts of three
// code points or more, without '"') and some more: some of their trigrams as FTS5 strings, so
// that nothing in them is query syntax, all required. Which ones: by `density` (the share of
// notes holding a trigram, as trigramDensity() gives it), the rarest first and then each that
// narrows the candidates down by more than its own list costs to read, at most 24; any part of
// them finds a superset all the same.
std::string matchExpression(std::span<const std::string> fragments,
                            const std::function<double(std::string_view)>& density);

// A run held by more words of the vocabulary than this is left to the trigrams and the
// filters: an OR of so many costs more than it leaves out.
inline constexpr size_t kMostRunWords = 64;

// ?1 runTrigrams() of a run, ?2 the run: the vocabulary's words holding it, one more than
// kMostRunWords at most. Walks the trigrams' matches and stops at the count.
inline constexpr std::string_view kRunWordsSql =
    "SELECT v.word FROM search_vocab_trigrams t CROSS JOIN search_vocab v ON v.id = t.rowid "
    "WHERE search_vocab_trigrams MATCH ?1 AND instr(v.word, ?2) > 0 LIMIT 65";

// The MATCH expression of search_vocab_trigrams for a run (UTF-8, three code points or more,
// no '"'): its first and its last trigram, which leave few words besides those holding it
// (measured: a third of the time of all its trigrams as one phrase, for runs of 8 or more).
std::string runTrigrams(std::string_view run);

// The MATCH expression of notes_words for `runWords`, the words holding each run (none empty,
// none over kMostRunWords; words hold no '"'): every note holding one word of each.
std::string wordsExpression(std::span<const std::vector<std::string>* const> runWords);

}  // namespace qm::storage::sqlite

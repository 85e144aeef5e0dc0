#include "storage/sqlite/layout.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <utility>

#include "credentials/digest.h"
#include "ground/log.h"
#include "ground/text_fold.h"
#include "storage/sqlite/connection.h"
#include "storage/sqlite/database.h"
#include "storage/sqlite/search_feed.h"

namespace qm::storage::sqlite {
namespace {

constexpr int kBusyTimeoutMs = 5000;

enum class LayoutKind {
  kCurrent,  // every table (with its columns), index and trigger of the current layout
  kEarlier,  // not current, but the tables and columns that every earlier layout had
  kNeither,  // neither: a new or empty file, or one whose tables were changed by hand
};

// What the layout of a database consists of: its tables with their columns in order, and the
// names of its indexes, triggers and views. SQLite's own objects are left out.
struct Signature {
  std::map<std::string, std::vector<std::string>> columns;
  std::set<std::pair<std::string, std::string>> objects;  // (type, name)
  std::map<std::string, std::string> statements;          // the statement of each object
  // search_state's row and what the search indexes lack, when the file has the table.
  bool hasSearchState = false;
  int64_t indexedThrough = 0;
  std::string unicode;
  int64_t unfed = 0;

  bool hasColumn(const std::string& table, const std::string& column) const {
    auto found = columns.find(table);
    if (found == columns.end()) return false;
    for (const std::string& name : found->second) {
      if (name == column) return true;
    }
    return false;
  }
};

Status errorOf(sqlite3* db) { return Status::Error(sqlite3_errmsg(db)); }

std::string columnText(sqlite3_stmt* statement, int column) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  if (text == nullptr) return {};
  return std::string(reinterpret_cast<const char*>(text),
                     static_cast<size_t>(sqlite3_column_bytes(statement, column)));
}

// Runs one statement, with `param` bound to its `?` when given, and hands over each row.
Status eachRow(sqlite3* db, const char* sql, const std::string* param,
               const std::function<void(sqlite3_stmt*)>& row) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) != SQLITE_OK) return errorOf(db);
  if (param != nullptr &&
      sqlite3_bind_text(statement, 1, param->data(), static_cast<int>(param->size()),
                        SQLITE_TRANSIENT) != SQLITE_OK) {
    Status failed = errorOf(db);
    sqlite3_finalize(statement);
    return failed;
  }
  int rc;
  while ((rc = sqlite3_step(statement)) == SQLITE_ROW) row(statement);
  Status status = rc == SQLITE_DONE ? Status::Ok() : errorOf(db);
  sqlite3_finalize(statement);
  return status;
}

Status execAll(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK) return Status::Ok();
  Status failed = Status::Error(error != nullptr ? error : sqlite3_errmsg(db));
  sqlite3_free(error);
  return failed;
}

Status readSignature(sqlite3* db, Signature* out) {
  *out = {};
  std::vector<std::string> tables;
  Status status = eachRow(
      db, "SELECT type, name, sql FROM sqlite_schema WHERE name NOT LIKE 'sqlite\\_%' ESCAPE '\\'",
      nullptr, [&](sqlite3_stmt* row) {
        std::string type = columnText(row, 0);
        std::string name = columnText(row, 1);
        out->statements[name] = columnText(row, 2);
        if (type == "table") {
          tables.push_back(std::move(name));
        } else {
          out->objects.emplace(std::move(type), std::move(name));
        }
      });
  for (const std::string& table : tables) {
    if (!status.ok()) break;
    std::vector<std::string>& columns = out->columns[table];
    status = eachRow(db, "SELECT name FROM pragma_table_info(?) ORDER BY cid", &table,
                     [&](sqlite3_stmt* row) { columns.push_back(columnText(row, 0)); });
  }
  if (status.ok() && out->hasColumn("search_state", "unicode") &&
      out->hasColumn("search_state", "indexed_through") &&
      out->columns.count("notes_search_pending") != 0 && out->columns.count("notes") != 0) {
    status = eachRow(db,
                     "SELECT indexed_through, unicode, (SELECT COUNT(*) FROM notes WHERE id > "
                     "indexed_through) + (SELECT COUNT(*) FROM notes_search_pending) FROM "
                     "search_state",
                     nullptr, [&](sqlite3_stmt* row) {
                       out->hasSearchState = true;
                       out->indexedThrough = sqlite3_column_int64(row, 0);
                       out->unicode = columnText(row, 1);
                       out->unfed = sqlite3_column_int64(row, 2);
                     });
  }
  return status;
}

// The current layout, read once from a database in memory that the built-in script made.
Status currentSignature(const Signature** out) {
  static Signature signature;
  static Status made;
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      made = db != nullptr ? errorOf(db) : Status::Error("cannot open a database in memory");
    } else {
      made = execAll(db, std::string(currentLayoutScript()));
      if (made.ok()) made = readSignature(db, &signature);
    }
    sqlite3_close_v2(db);
  });
  *out = &signature;
  return made;
}

// The tables that every earlier layout had, with the columns they all had (the oldest lack
// the legacy password column), and the name each is moved aside to while its rows are copied
// into the table of the current layout.
struct EarlierTable {
  const char* name;
  const char* asideName;
  std::vector<std::string> columns;
};
const std::vector<EarlierTable>& earlierTables() {
  static const std::vector<EarlierTable> tables = {
      {"users", "earlier_users", {"id", "username", "password", "created"}},
      {"notes", "earlier_notes", {"id", "creator", "created", "edited", "title", "content"}},
      {"sessions", "earlier_sessions", {"sessionid", "session", "id", "device"}},
  };
  return tables;
}
constexpr const char* kLegacyColumn = "versionTwoLegacyPassword";

// Indexes of the current layout that a file made before they were part of it lacks. They
// change no row and no reply, so such a file is of the current layout all the same: start-up
// makes them (see completeIndexes). Nothing is dropped for them, so the version before still
// finds every object it expects and serves the file too.
struct AddedIndex {
  const char* name;
};
constexpr AddedIndex kAddedIndexes[] = {
    // Covers the listing, which read each title from the table before.
    {"notes_creator_title"},
    // The pages of summaries.
    {"notes_creator_edited_key"},
    {"notes_creator_created_key"},
    {"notes_creator_title_key"},
    // The failed logins' (kAddedTables), made after their table.
    {"login_failures_address"},
    {"login_failures_failed"},
};

// Tables of the current layout that a file made before them lacks, made at start-up before
// the indexes above like them: the failed logins that the login throttle counts.
constexpr const char* kAddedTables[] = {"login_failures"};

bool isAddedTable(const std::string& table) {
  return std::find_if(std::begin(kAddedTables), std::end(kAddedTables),
                      [&table](const char* added) { return table == added; }) !=
         std::end(kAddedTables);
}

// The search indexes, their tables and the triggers that list the changes for them: added to
// a file of the current layout made before them (see completeIndexes) like the indexes above.
// The version before kept the trigrams alone, by triggers that wrote them; those have other
// names than the triggers of now, so that the version before, finding its own triggers gone
// from a file this version upgraded, makes its index anew and serves the file with exact
// answers, and this version, finding them back, takes them out and fills its words anew.
constexpr std::string_view kSearchTable = "notes_search";
constexpr std::string_view kSearchTables[] = {"notes_search", "notes_words",
                                              "search_vocab", "search_vocab_trigrams",
                                              "search_state", "notes_search_pending"};
// The full-text tables among them, whose own tables (notes_search_data, ...) FTS5 makes.
constexpr std::string_view kFullTextTables[] = {"notes_search", "notes_words",
                                                "search_vocab_trigrams"};
constexpr std::string_view kFullTextParts[] = {"_data", "_idx", "_content", "_docsize", "_config"};
constexpr std::string_view kSearchTriggers[] = {"notes_search_mark_insert",
                                                "notes_search_mark_update",
                                                "notes_search_mark_delete", "search_vocab_insert"};
constexpr std::string_view kPreviousSearchTriggers[] = {
    "notes_search_insert", "notes_search_delete", "notes_search_update"};
// The words are made anew, the trigrams kept when they are exact.
constexpr std::string_view kWordsTables[] = {"notes_words", "search_vocab",
                                             "search_vocab_trigrams"};
// Notes put into the index between two progress lines.
constexpr int64_t kSearchProgressEvery = 10000;
// A feed's limits when all is fed at once (far from overflowing when added to).
constexpr int64_t kUnbounded = int64_t{1} << 60;

template <typename Names>
bool isOneOf(const Names& names, std::string_view name) {
  return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// A search table or one of the tables FTS5 keeps one in (notes_search_data, ...).
bool isSearchTable(std::string_view name) {
  if (isOneOf(kSearchTables, name)) return true;
  for (std::string_view table : kFullTextTables) {
    if (name.starts_with(table) && isOneOf(kFullTextParts, name.substr(table.size()))) return true;
  }
  return false;
}

bool isAddedIndex(const std::pair<std::string, std::string>& object) {
  if (object.first == "trigger") return isOneOf(kSearchTriggers, object.second);
  if (object.first != "index") return false;
  for (const AddedIndex& index : kAddedIndexes) {
    if (object.second == index.name) return true;
  }
  return false;
}

Status inspect(sqlite3* db, LayoutKind* kind, Signature* file) {
  *kind = LayoutKind::kNeither;
  const Signature* current = nullptr;
  Status status = currentSignature(&current);
  if (status.ok()) status = readSignature(db, file);
  if (!status.ok()) return status;
  // Columns added to a table by hand do not make a file any less current.
  bool isCurrent = true;
  for (const auto& [table, columns] : current->columns) {
    if (isSearchTable(table)) continue;
    // An added table that the file lacks is made at start-up; one that it has is checked.
    if (isAddedTable(table) && file->columns.count(table) == 0) continue;
    for (const std::string& column : columns) {
      if (!file->hasColumn(table, column)) isCurrent = false;
    }
  }
  for (const auto& object : current->objects) {
    if (file->objects.count(object) == 0 && !isAddedIndex(object)) isCurrent = false;
  }
  // A file whose tables were changed by hand (a column renamed, a table hidden) is no earlier
  // layout: it is served as it is, and fails where its changes are met.
  bool isEarlier = !isCurrent;
  for (const EarlierTable& table : earlierTables()) {
    for (const std::string& column : table.columns) {
      if (!file->hasColumn(table.name, column)) isEarlier = false;
    }
  }
  *kind = isCurrent   ? LayoutKind::kCurrent
          : isEarlier ? LayoutKind::kEarlier
                      : LayoutKind::kNeither;
  return Status::Ok();
}

// ---- The upgrade ---------------------------------------------------------------------------

// The rebuild copies the columns it knows: a column that an earlier table holds beyond them
// would be lost, so the upgrade refuses instead.
Status checkNothingIsLeftBehind(const Signature& file) {
  for (const EarlierTable& table : earlierTables()) {
    for (const std::string& column : file.columns.at(table.name)) {
      bool known = column == kLegacyColumn && std::string_view(table.name) == "users";
      for (const std::string& copied : table.columns) known = known || column == copied;
      if (!known) {
        return Status::Error(std::string("the column ") + table.name + "." + column +
                             " is not part of any layout and would be lost; nothing was changed");
      }
    }
  }
  return Status::Ok();
}

constexpr const char* kAddLegacyColumn =
    "ALTER TABLE users ADD COLUMN versionTwoLegacyPassword TEXT NOT NULL DEFAULT 'nil'";

// Names are grouped by SQLite's lower(), the function the unique index is built with.
Status findCollisions(sqlite3* db, NameCollisions* collisions) {
  collisions->clear();
  std::string group;
  return eachRow(db,
                 "SELECT lower(username), username FROM users WHERE lower(username) IN "
                 "(SELECT lower(username) FROM users WHERE username IS NOT NULL "
                 "GROUP BY lower(username) HAVING COUNT(*) > 1) ORDER BY lower(username), id",
                 nullptr, [&](sqlite3_stmt* row) {
                   std::string lowered = columnText(row, 0);
                   if (collisions->empty() || lowered != group) {
                     collisions->emplace_back();
                     group = lowered;
                   }
                   collisions->back().push_back(columnText(row, 1));
                 });
}

bool isDigestForm(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// SQL function migratedToken(session): the digest the lookups match a token by. Tokens are
// 512 letters and digits, so a value already in digest form (64 lower-case hex digits, as a
// file of the first versions with digests holds) is kept rather than hashed twice.
void migratedToken(sqlite3_context* context, int, sqlite3_value** args) {
  if (sqlite3_value_type(args[0]) == SQLITE_NULL) {
    sqlite3_result_null(context);
    return;
  }
  const unsigned char* text = sqlite3_value_text(args[0]);
  if (text == nullptr) {
    sqlite3_result_error_nomem(context);
    return;
  }
  std::string_view token(reinterpret_cast<const char*>(text),
                         static_cast<size_t>(sqlite3_value_bytes(args[0])));
  if (isDigestForm(token)) {
    sqlite3_result_text(context, token.data(), static_cast<int>(token.size()), SQLITE_TRANSIENT);
    return;
  }
  const std::string digest = credentials::tokenDigest(token);
  sqlite3_result_text(context, digest.data(), static_cast<int>(digest.size()), SQLITE_TRANSIENT);
}

// Runs the built-in script's statements one by one, leaving out its BEGIN and COMMIT so that
// they join the transaction already open. The parser tells which statements those are.
Status runLayoutStatements(sqlite3* db) {
  bool transactionControl = false;
  sqlite3_set_authorizer(
      db,
      [](void* flag, int action, const char*, const char*, const char*, const char*) {
        if (action == SQLITE_TRANSACTION) *static_cast<bool*>(flag) = true;
        return SQLITE_OK;
      },
      &transactionControl);
  const std::string_view script = currentLayoutScript();
  const char* next = script.data();
  const char* const end = script.data() + script.size();
  Status status;
  while (status.ok() && next < end) {
    sqlite3_stmt* statement = nullptr;
    const char* tail = nullptr;
    transactionControl = false;
    if (sqlite3_prepare_v2(db, next, static_cast<int>(end - next), &statement, &tail) !=
        SQLITE_OK) {
      status = errorOf(db);
      break;
    }
    if (statement == nullptr) break;  // only blanks and comments were left
    next = tail;
    if (!transactionControl && sqlite3_step(statement) != SQLITE_DONE) status = errorOf(db);
    sqlite3_finalize(statement);
  }
  sqlite3_set_authorizer(db, nullptr, nullptr);
  return status;
}

// Indexes and triggers of the earlier tables go first: they would move aside with their tables
// and keep names that the current statements create anew.
Status dropEarlierIndexesAndTriggers(sqlite3* db) {
  std::vector<std::string> drops;
  Status status = eachRow(db,
                          "SELECT type, name FROM sqlite_schema WHERE type IN ('index', "
                          "'trigger') AND sql IS NOT NULL AND tbl_name IN ('users', 'notes', "
                          "'sessions')",
                          nullptr, [&](sqlite3_stmt* row) {
                            char* drop =
                                sqlite3_mprintf("DROP %s \"%w\"",
                                                columnText(row, 0) == "index" ? "INDEX" : "TRIGGER",
                                                columnText(row, 1).c_str());
                            drops.emplace_back(drop != nullptr ? drop : "");
                            sqlite3_free(drop);
                          });
  for (const std::string& drop : drops) {
    if (!status.ok()) break;
    status = drop.empty() ? Status::Error("out of memory") : execAll(db, drop);
  }
  return status;
}

Status copyRows(sqlite3* db, bool hasLegacyColumn) {
  Status status = execAll(
      db, std::string("INSERT INTO users (id, username, password, created, "
                      "versionTwoLegacyPassword) SELECT id, username, password, created, ") +
              (hasLegacyColumn ? "versionTwoLegacyPassword" : "'nil'") +
              " FROM earlier_users ORDER BY id");
  // The triggers of the current layout fill `spaces` as the notes come in.
  if (status.ok()) {
    status = execAll(db,
                     "INSERT INTO notes (id, creator, created, edited, title, content) "
                     "SELECT id, creator, created, edited, title, content FROM earlier_notes "
                     "ORDER BY id");
  }
  if (status.ok()) {
    status = execAll(db,
                     "INSERT INTO sessions (sessionid, session, id, device) "
                     "SELECT sessionid, migratedToken(session), id, device FROM "
                     "earlier_sessions ORDER BY sessionid");
  }
  return status;
}

// Copying the ids sets each table's sequence to its highest id. A file whose tables already
// counted with AUTOINCREMENT may have counted higher (rows removed since), and keeps that.
Status keepSequences(sqlite3* db) {
  Status status;
  for (const EarlierTable& table : earlierTables()) {
    if (!status.ok()) break;
    char* sql = sqlite3_mprintf(
        "UPDATE sqlite_sequence SET seq = (SELECT MAX(seq) FROM sqlite_sequence WHERE name IN "
        "(%Q, %Q)) WHERE name = %Q; "
        "INSERT INTO sqlite_sequence (name, seq) SELECT %Q, seq FROM sqlite_sequence WHERE "
        "name = %Q AND NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = %Q);",
        table.name, table.asideName, table.name, table.name, table.asideName, table.name);
    status = sql != nullptr ? execAll(db, sql) : Status::Error("out of memory");
    sqlite3_free(sql);
  }
  return status;
}

// AUTOINCREMENT cannot be added to a table in place, so the tables are rebuilt: the earlier
// ones are moved aside, the current statements create the layout, and the rows are copied
// with their ids. Every id stays, and no id is given out twice afterwards.
Status rebuild(sqlite3* db, bool hasLegacyColumn) {
  Status status = dropEarlierIndexesAndTriggers(db);
  for (const EarlierTable& table : earlierTables()) {
    if (!status.ok()) break;
    status =
        execAll(db, std::string("ALTER TABLE ") + table.name + " RENAME TO " + table.asideName);
  }
  if (status.ok()) status = runLayoutStatements(db);
  if (status.ok()) {
    if (sqlite3_create_function_v2(db, "migratedToken", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                   nullptr, migratedToken, nullptr, nullptr,
                                   nullptr) != SQLITE_OK) {
      return errorOf(db);
    }
    status = copyRows(db, hasLegacyColumn);
    sqlite3_create_function_v2(db, "migratedToken", 1, SQLITE_UTF8, nullptr, nullptr, nullptr,
                               nullptr, nullptr);
  }
  if (status.ok()) status = keepSequences(db);
  for (const EarlierTable& table : earlierTables()) {
    if (!status.ok()) break;
    status = execAll(db, std::string("DROP TABLE ") + table.asideName);
  }
  return status;
}

// Inspects the file at `path` without creating it or changing a byte of it; false when it is
// missing, empty or cannot be read.
bool inspectFile(const std::string& path, LayoutKind* kind, Signature* file) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0 || info.st_size == 0) return false;
  // Read-write but never create: the file exists, and as the last connection to close this
  // one removes the write-ahead log files that reading may have opened.
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    sqlite3_close_v2(db);
    return false;
  }
  sqlite3_busy_timeout(db, kBusyTimeoutMs);
  const bool inspected = inspect(db, kind, file).ok();
  sqlite3_close_v2(db);
  return inspected;
}

// The added indexes that a file of the current layout lacks.
std::vector<const AddedIndex*> missingIndexes(const Signature& file) {
  std::vector<const AddedIndex*> missing;
  for (const AddedIndex& index : kAddedIndexes) {
    if (file.objects.count({"index", index.name}) == 0) missing.push_back(&index);
  }
  return missing;
}

// Whether the file lacks any part of the search index.
std::vector<const char*> missingTables(const Signature& file) {
  std::vector<const char*> missing;
  for (const char* table : kAddedTables) {
    if (file.columns.count(table) == 0) missing.push_back(table);
  }
  return missing;
}

enum class SearchLayout {
  kComplete,      // every search table and trigger of now, and none of the version before
  kTrigramsOnly,  // the trigrams of the version before, exact by its triggers
  kOther,         // nothing, or parts: made anew
};

SearchLayout searchLayoutOf(const Signature& file, const Signature& current) {
  const auto same = [&](std::string_view name) {
    const auto found = file.statements.find(std::string(name));
    return found != file.statements.end() &&
           found->second == current.statements.at(std::string(name));
  };
  const auto has = [&](std::string_view trigger) {
    return file.objects.count({"trigger", std::string(trigger)}) != 0;
  };
  const bool previous = std::ranges::all_of(kPreviousSearchTriggers, has);
  if (previous && same(kSearchTable)) return SearchLayout::kTrigramsOnly;
  if (std::ranges::any_of(kPreviousSearchTriggers, has) || !file.hasSearchState ||
      !std::ranges::all_of(kSearchTables, same) || !std::ranges::all_of(kSearchTriggers, same)) {
    return SearchLayout::kOther;
  }
  return SearchLayout::kComplete;
}

// Whether the words were folded by another Unicode version than this build's. A file that
// never had any note indexed has nothing folded yet.
bool foldedByOtherUnicode(const Signature& file) {
  return file.unicode != unicodeVersion() && !(file.unicode.empty() && file.indexedThrough == 0);
}

Status countNotes(sqlite::Connection& connection, int64_t* total, int64_t* highest) {
  return connection.queryRow("SELECT COUNT(*), COALESCE(MAX(id), 0) FROM notes", {},
                             [&](const sqlite::Rows& row) {
                               Status read = row.readInt(0, total);
                               if (read.ok()) read = row.readInt(1, highest);
                               return read;
                             });
}

Status dropObjects(sqlite3* db, const char* type, std::span<const std::string_view> names) {
  Status status;
  for (std::string_view name : names) {
    if (status.ok())
      status = execAll(db, std::string("DROP ") + type + " IF EXISTS " + std::string(name));
  }
  return status;
}

// Makes the objects named, in the order given, by their statements of now.
Status makeObjects(sqlite3* db, const Signature& current, std::span<const std::string_view> names) {
  Status status;
  for (std::string_view name : names) {
    if (status.ok()) status = execAll(db, current.statements.at(std::string(name)));
  }
  return status;
}

// Fills the words of every note (and its trigrams too, with `trigrams`), a batch of ids at a
// time, with a progress line every kSearchProgressEvery notes headed `progress`.
Status fillAll(sqlite::Connection& connection, bool trigrams, int64_t total,
               std::string_view progress, VocabularyAdditions* added, int64_t* done) {
  Status status;
  *done = 0;
  int64_t after = INT64_MIN;
  while (status.ok()) {
    int64_t count = 0;
    int64_t last = after;
    status = connection.queryRow(
        "SELECT COUNT(*), MAX(id) FROM (SELECT id FROM notes WHERE id > ?1 ORDER BY id LIMIT ?2)",
        {after, kSearchProgressEvery}, [&](const sqlite::Rows& row) {
          Status read = row.readInt(0, &count);
          if (read.ok() && count > 0) read = row.readInt(1, &last);
          return read;
        });
    if (!status.ok() || count == 0) break;
    if (trigrams) {
      status = connection.exec(
          "INSERT INTO notes_search (rowid, title, content) SELECT id, json_quote(title), "
          "json_quote(content) FROM notes WHERE id > ?1 AND id <= ?2",
          {after, last});
    }
    if (status.ok()) status = fillWords(connection, after, last, added);
    after = last;
    *done += count;
    if (status.ok() && count == kSearchProgressEvery) {
      log::write("[INFO] " + std::string(progress) + ": " + std::to_string(*done) + " of " +
                 std::to_string(total) + " notes");
    }
  }
  return status;
}

Status setSearchState(sqlite::Connection& connection, int64_t indexedThrough) {
  return connection.exec(
      "INSERT INTO search_state (id, indexed_through, unicode) VALUES (1, ?1, ?2) "
      "ON CONFLICT (id) DO UPDATE SET indexed_through = ?1, unicode = ?2",
      {indexedThrough, std::string_view(unicodeVersion())});
}

// Makes the search indexes, their tables and triggers, dropping any part of them left (a
// trigger removed by hand), and puts every note in, with a progress line every
// kSearchProgressEvery notes. The trigrams of the version before are kept (`layout`
// kTrigramsOnly): its triggers kept them exact up to now. Inside the caller's transaction.
Status addSearchIndex(sqlite::Connection& connection, const Signature& current, SearchLayout layout,
                      VocabularyAdditions* added) {
  sqlite3* db = connection.raw();
  const bool keepTrigrams = layout == SearchLayout::kTrigramsOnly;
  const std::string what = keepTrigrams ? "search words notes_words" : "search index notes_search";
  int64_t total = 0;
  int64_t highest = 0;
  Status status = countNotes(connection, &total, &highest);
  if (!status.ok()) return status;
  log::write("[INFO] Adding the " + what + " to database.db, once, for " + std::to_string(total) +
             " notes: a large file takes a while");
  forgetVocabulary();
  status = dropObjects(db, "TRIGGER", kPreviousSearchTriggers);
  if (status.ok()) status = dropObjects(db, "TRIGGER", kSearchTriggers);
  // The external-content table before the one it reads.
  static constexpr std::string_view kDropped[] = {"notes_search_pending", "search_state",
                                                  "search_vocab_trigrams", "search_vocab",
                                                  "notes_words"};
  if (status.ok()) status = dropObjects(db, "TABLE", kDropped);
  if (status.ok() && !keepTrigrams) status = execAll(db, "DROP TABLE IF EXISTS notes_search");
  if (status.ok() && !keepTrigrams) status = makeObjects(db, current, {&kSearchTables[0], 1});
  if (status.ok()) status = makeObjects(db, current, std::span(kSearchTables).subspan(1));
  if (status.ok()) status = makeObjects(db, current, kSearchTriggers);
  int64_t done = 0;
  if (status.ok()) {
    status = fillAll(connection, !keepTrigrams, total,
                     keepTrigrams ? "Search words" : "Search index", added, &done);
  }
  if (status.ok()) status = setSearchState(connection, highest);
  if (status.ok()) {
    log::write("[INFO] Added the " + what + " to database.db: " + std::to_string(done) + " notes");
  }
  return status;
}

// The words folded by another Unicode version: a contentless index cannot take them out by
// this build's words, so they are made anew, once the trigrams hold every note.
Status refillWords(sqlite::Connection& connection, const Signature& current, const Signature& file,
                   VocabularyAdditions* added) {
  sqlite3* db = connection.raw();
  int64_t total = 0;
  int64_t highest = 0;
  Status status = countNotes(connection, &total, &highest);
  if (!status.ok()) return status;
  log::write("[INFO] Rebuilding the search words notes_words of database.db for " +
             std::to_string(total) + " notes: they were folded by Unicode " + file.unicode +
             " and this build folds by Unicode " + unicodeVersion());
  forgetVocabulary();
  FeedOutcome fed;
  do {
    status = feedSearch(connection, {kUnbounded, kUnbounded}, false, added, &fed);
  } while (status.ok() && fed.more);
  if (status.ok()) status = dropObjects(db, "TABLE", {std::begin(kWordsTables) + 2, 1});
  if (status.ok()) status = dropObjects(db, "TABLE", {std::begin(kWordsTables), 2});
  if (status.ok()) status = makeObjects(db, current, kWordsTables);
  if (status.ok()) status = makeObjects(db, current, {&kSearchTriggers[3], 1});
  int64_t done = 0;
  if (status.ok()) status = fillAll(connection, false, total, "Search words", added, &done);
  if (status.ok()) status = setSearchState(connection, highest);
  if (status.ok()) {
    log::write("[INFO] Rebuilt the search words notes_words of database.db: " +
               std::to_string(done) + " notes");
  }
  return status;
}

// Feeds what an earlier process (or a file made by migrate_db) left unfed, all of it, so that
// searches do not read many notes themselves.
Status catchUp(sqlite::Connection& connection, int64_t unfed, VocabularyAdditions* added) {
  if (unfed >= kSearchProgressEvery) {
    log::write("[INFO] Search index: feeding " + std::to_string(unfed) +
               " notes written or changed since it was last fed");
  }
  int64_t done = 0;
  int64_t told = 0;
  FeedOutcome fed;
  Status status;
  do {
    status = feedSearch(connection, {kSearchProgressEvery, int64_t{64} << 20}, true, added, &fed);
    done += fed.notes;
    if (status.ok() && unfed >= kSearchProgressEvery && done - told >= kSearchProgressEvery) {
      told = done;
      log::write("[INFO] Search index: fed " + std::to_string(done) + " of " +
                 std::to_string(unfed) + " notes");
    }
  } while (status.ok() && fed.more);
  return status;
}

}  // namespace

bool holdsEarlierLayout(const std::string& path) {
  LayoutKind kind = LayoutKind::kNeither;
  Signature file;
  return inspectFile(path, &kind, &file) && kind == LayoutKind::kEarlier;
}

Status completeIndexes(sqlite::Database& database) {
  LayoutKind kind = LayoutKind::kNeither;
  Signature file;
  const Signature* current = nullptr;
  if (Status made = currentSignature(&current); !made.ok()) return made;
  // Looked at first on a connection of its own, which leaves a complete file as it was.
  if (!inspectFile(database.path(), &kind, &file) || kind != LayoutKind::kCurrent ||
      (missingTables(file).empty() && missingIndexes(file).empty() &&
       searchLayoutOf(file, *current) == SearchLayout::kComplete && !foldedByOtherUnicode(file) &&
       file.unfed == 0)) {
    return Status::Ok();
  }
  VocabularyAdditions added;
  Status completed = database.transaction([&](sqlite::Connection& connection) -> Status {
    added.clear();
    // Looked at again inside the write transaction: another process may have made them since.
    Signature now;
    if (Status read = readSignature(connection.raw(), &now); !read.ok()) return read;
    for (const char* table : missingTables(now)) {
      if (Status made = execAll(connection.raw(), current->statements.at(table)); !made.ok()) {
        return made;
      }
    }
    for (const AddedIndex* index : missingIndexes(now)) {
      // Built from every note of the file, which may take a while on a large one.
      log::write(std::string("[INFO] Adding the index ") + index->name +
                 " to database.db, once: a large file takes a while");
      if (Status made = execAll(connection.raw(), current->statements.at(index->name));
          !made.ok()) {
        return made;
      }
    }
    const SearchLayout layout = searchLayoutOf(now, *current);
    if (layout != SearchLayout::kComplete)
      return addSearchIndex(connection, *current, layout, &added);
    Status status;
    if (foldedByOtherUnicode(now)) status = refillWords(connection, *current, now, &added);
    if (status.ok() && now.unfed > 0) status = catchUp(connection, now.unfed, &added);
    return status;
  });
  if (completed.ok()) rememberVocabulary(std::move(added));
  return completed;
}

Status upgradeToCurrentLayout(sqlite::Database& database, NameCollisions* collisions) {
  collisions->clear();
  return database.transaction([&](sqlite::Connection& connection) -> Status {
    sqlite3* db = connection.raw();
    LayoutKind kind = LayoutKind::kNeither;
    Signature file;
    Status status = inspect(db, &kind, &file);
    if (!status.ok()) return status;
    if (kind != LayoutKind::kEarlier) return connection.exec(kAddLegacyColumn, {});
    status = checkNothingIsLeftBehind(file);
    if (!status.ok()) return status;
    status = findCollisions(db, collisions);
    if (!status.ok()) {
      collisions->clear();
      return status;
    }
    if (!collisions->empty()) return Status::Error("usernames collide when lowered");
    return rebuild(db, file.hasColumn("users", kLegacyColumn));
  });
}

}  // namespace qm::storage::sqlite

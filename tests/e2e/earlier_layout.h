// A database.db as earlier versions of the server left it, for the upgrade and start-up tests:
// made with those versions' own statements and holding accounts, notes (ids with gaps, one
// imported without content) and sessions whose tokens are stored as those versions did.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sqlite3.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "harness.h"

namespace qm::test {

enum class EarlierLayout {
  // The first layout: no legacy password column, tokens in the clear, no name index.
  kWithoutLegacyColumn,
  // The same with the legacy password column that migrate_db used to add.
  kWithLegacyColumn,
  // Ids that are never reused, the unique name index and token digests, but no `spaces`.
  kWithoutSpaces,
};

inline const char* nameOf(EarlierLayout layout) {
  switch (layout) {
    case EarlierLayout::kWithoutLegacyColumn:
      return "WithoutLegacyColumn";
    case EarlierLayout::kWithLegacyColumn:
      return "WithLegacyColumn";
    case EarlierLayout::kWithoutSpaces:
      return "WithoutSpaces";
  }
  return "?";
}

inline std::string earlierStatements(EarlierLayout layout) {
  switch (layout) {
    case EarlierLayout::kWithoutLegacyColumn:
      return "CREATE TABLE users (id INTEGER PRIMARY KEY, username TEXT, password TEXT, "
             "created TEXT);"
             "CREATE TABLE notes (id INTEGER PRIMARY KEY, creator INTEGER, created TEXT, "
             "edited TEXT, title TEXT, content TEXT);"
             "CREATE TABLE sessions (sessionid INTEGER PRIMARY KEY, session TEXT, id INTEGER, "
             "device TEXT);";
    case EarlierLayout::kWithLegacyColumn:
      return "CREATE TABLE users (id INTEGER PRIMARY KEY, username TEXT, password TEXT, "
             "created TEXT, versionTwoLegacyPassword TEXT NOT NULL DEFAULT 'nil');"
             "CREATE TABLE notes (id INTEGER PRIMARY KEY, creator INTEGER, created TEXT, "
             "edited TEXT, title TEXT, content TEXT);"
             "CREATE TABLE sessions (sessionid INTEGER PRIMARY KEY, session TEXT, id INTEGER, "
             "device TEXT);";
    case EarlierLayout::kWithoutSpaces:
      return "CREATE TABLE users (id INTEGER PRIMARY KEY AUTOINCREMENT, username TEXT NOT "
             "NULL, password TEXT NOT NULL, created TEXT NOT NULL, versionTwoLegacyPassword "
             "TEXT NOT NULL DEFAULT 'nil');"
             "CREATE UNIQUE INDEX users_lower_username ON users (lower(username));"
             "CREATE TABLE notes (id INTEGER PRIMARY KEY AUTOINCREMENT, creator INTEGER NOT "
             "NULL, created TEXT, edited TEXT, title TEXT, content TEXT);"
             "CREATE INDEX notes_creator_id ON notes (creator, id);"
             "CREATE INDEX notes_creator_edited ON notes (creator, edited);"
             "CREATE TABLE sessions (sessionid INTEGER PRIMARY KEY AUTOINCREMENT, session TEXT "
             "NOT NULL, id INTEGER NOT NULL, device TEXT);"
             "CREATE UNIQUE INDEX sessions_session ON sessions (session);"
             "CREATE INDEX sessions_id ON sessions (id);";
  }
  return {};
}

// A token as the server makes them: 512 letters and digits.
inline std::string fixtureToken(unsigned seed) {
  static const std::string kChars =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::mt19937 random(seed);
  std::string token;
  for (int i = 0; i < 512; ++i) token.push_back(kChars[random() % kChars.size()]);
  return token;
}

inline std::string sha256Hex(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size; ++i) {
    hex.push_back(kHex[digest[i] >> 4]);
    hex.push_back(kHex[digest[i] & 15]);
  }
  return hex;
}

struct EarlierSession {
  int64_t sessionId;
  int64_t userId;
  std::string token;
};

// What an earlier file holds beyond its rows' plain values: the sessions with their tokens.
struct EarlierContent {
  std::vector<EarlierSession> sessions;
};

inline void runSql(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << (error ? error : "?");
  }
  sqlite3_free(error);
}

// Writes database.db in `dir` with the layout's statements and the fixture's rows; the
// accounts are alice (1), Bob (2) and carol (4), followed by `extraUsers`.
inline EarlierContent writeEarlierDatabase(const fs::path& dir, EarlierLayout layout,
                                           const std::vector<std::string>& extraUsers = {}) {
  sqlite3* db = nullptr;
  const std::string path = (dir / "database.db").string();
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
      SQLITE_OK) {
    ADD_FAILURE() << "cannot create " << path;
  }
  runSql(db, earlierStatements(layout));
  runSql(db,
         "INSERT INTO users (id, username, password, created) VALUES "
         "(1, 'alice', 'scrypt:32768:8:1$saltA$aa', '1700000000'), "
         "(2, 'Bob', 'scrypt:32768:8:1$saltB$bb', '1700000100'), "
         "(4, 'carol', 'scrypt:32768:8:1$saltC$cc', '1700000200')");
  for (size_t i = 0; i < extraUsers.size(); ++i) {
    runSql(db, "INSERT INTO users (username, password, created) VALUES ('" + extraUsers[i] +
                   "', 'h', '1700000300')");
  }
  if (layout != EarlierLayout::kWithoutLegacyColumn) {
    runSql(db,
           "UPDATE users SET versionTwoLegacyPassword = 'scrypt:32768:8:1$saltL$dd' WHERE id = 2");
  }
  runSql(db,
         "INSERT INTO notes (id, creator, created, edited, title, content) VALUES "
         "(1, 1, '1700000001', '1700000001', 'ab', 'h\xC3\xA9llo'), "
         "(2, 1, '1600000000', '1600000000', 'imported', NULL), "
         "(5, 2, '1700000003', '1700000003', '\xE6\x97\xA5\xE6\x9C\xAC', 'text'), "
         "(6, 1, '1700000002', '1700000005', 'shopping', 'milk, eggs')");
  EarlierContent content;
  content.sessions = {{1, 1, fixtureToken(1)},
                      {2, 2, fixtureToken(2)},
                      {3, 1, fixtureToken(3)},
                      {5, 4, fixtureToken(5)}};
  for (const EarlierSession& session : content.sessions) {
    const std::string stored =
        layout == EarlierLayout::kWithoutSpaces ? sha256Hex(session.token) : session.token;
    runSql(db, "INSERT INTO sessions (sessionid, session, id, device) VALUES (" +
                   std::to_string(session.sessionId) + ", '" + stored + "', " +
                   std::to_string(session.userId) + ", 'device " +
                   std::to_string(session.sessionId) + "')");
  }
  if (layout == EarlierLayout::kWithoutSpaces) {
    // Notes up to 9 were made once and the last ones removed since.
    runSql(db, "UPDATE sqlite_sequence SET seq = 9 WHERE name = 'notes'");
  }
  sqlite3_close(db);
  return content;
}

}  // namespace qm::test

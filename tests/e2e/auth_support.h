// Helpers for the sign-up, login and password tests: request bodies, the calls themselves,
// reading stored texts behind the server's back and checking tokens.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "account_support.h"
#include "harness.h"
#include "legacy_hash.h"
#include "server_database.h"

namespace qm::test {

// A legacy hash text made by another program (Python's hashlib) for the password "ready"
// and the salt "ReadyMadeSalt123": what legacyHashText must give for that pair.
inline const std::string kReadyMadeHash =
    "scrypt:32768:8:1$ReadyMadeSalt123$6ae1a41cc69e25c76b5333ef515b1c1fd2ed625a18e487e4dfe0158f"
    "0ccecacca0e8e409431ba9a9b768d314ccc197911cb74e845c2072cebc3430f707c7889d";
inline const std::string kReadyMadePassword = "ready";

// True when the bytes of `text` occur in the server's database: on SQLite in its file or in
// its write-ahead log, where recent writes sit until a checkpoint; on PostgreSQL in any value
// of any row.
inline bool databaseHolds(const TestServer& server, const std::string& text) {
  bool found = false;
  if (onPostgres()) {
    ServerDatabase db(server);
    for (const char* table : {"users", "notes", "sessions", "spaces"}) {
      for (const ServerDatabase::Row& row : db.query(std::string("SELECT * FROM ") + table)) {
        for (const std::optional<std::string>& value : row) {
          found = found || (value && value->find(text) != std::string::npos);
        }
      }
    }
    return found;
  }
  for (const char* name : {"database.db", "database.db-wal"}) {
    std::ifstream in(server.dir().path() / name, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (std::string_view(name) == "database.db") {
      EXPECT_FALSE(bytes.empty()) << "no database.db";
    }
    found = found || bytes.find(text) != std::string::npos;
  }
  return found;
}

// A JSON object of string members, e.g. stringBody({{"username", "a"}, {"password", "b"}}).
inline std::string stringBody(const std::vector<std::pair<std::string, std::string>>& members) {
  boost::json::object object;
  for (const auto& [key, value] : members) object[key] = value;
  return boost::json::serialize(object);
}

inline Headers versionHeader(const std::optional<std::string>& version) {
  if (!version) return {};
  return {{"X-Quillmere-Version", *version}};
}

inline HttpResponse signUpRequest(const TestServer& server, const std::string& username,
                                  const std::string& password,
                                  const std::optional<std::string>& version = std::nullopt,
                                  const std::optional<std::string>& legacyPassword = std::nullopt,
                                  Headers headers = {}) {
  std::vector<std::pair<std::string, std::string>> members = {{"username", username},
                                                              {"password", password}};
  if (legacyPassword) members.emplace_back("legacyPassword", *legacyPassword);
  for (auto& header : versionHeader(version)) headers.push_back(header);
  return server.post("/api/signup", stringBody(members), headers);
}

inline HttpResponse loginRequest(const TestServer& server,
                                 const std::optional<std::string>& version,
                                 const std::string& passwordchange, const std::string& username,
                                 const std::string& password, Headers headers = {}) {
  for (auto& header : versionHeader(version)) headers.push_back(header);
  return server.post(
      "/api/login",
      stringBody(
          {{"passwordchange", passwordchange}, {"username", username}, {"password", password}}),
      headers);
}

// The member `key` of a 200 reply, checked to be a 512-character token of letters and digits.
inline std::string keyOf(const HttpResponse& response) {
  EXPECT_EQ(response.status, 200) << response.body;
  boost::json::value reply = parseJson(response.body);
  if (!reply.is_object() || !reply.as_object().contains("key") ||
      !reply.as_object().at("key").is_string()) {
    ADD_FAILURE() << "no key in " << response.body;
    return {};
  }
  std::string key(reply.as_object().at("key").as_string());
  EXPECT_EQ(key.size(), 512u);
  EXPECT_EQ(key.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"),
            std::string::npos)
      << key;
  return key;
}

inline std::string errorBody(const std::string& message) {
  return "{\"error\":" + jsonString(message) + "}";
}

// True when the token opens a session (/api/loggedin answers 200).
inline bool tokenWorks(const TestServer& server, const std::string& token) {
  return server.post("/api/loggedin", tokenBody(token)).status == 200;
}

// The first column of the first row as text: nullopt for NULL or no row.
inline std::optional<std::string> storedText(const TestServer& server, const std::string& sql,
                                             const std::string& param) {
  ServerDatabase db(server);
  std::vector<ServerDatabase::Row> rows = db.query(sql, {param});
  if (rows.empty() || rows.front().empty()) return std::nullopt;
  return rows.front().front();
}

inline std::optional<std::string> storedPassword(const TestServer& server,
                                                 const std::string& username) {
  return storedText(server, "SELECT password FROM users WHERE username = ?", username);
}

inline std::optional<std::string> storedLegacyPassword(const TestServer& server,
                                                       const std::string& username) {
  return storedText(server, "SELECT versionTwoLegacyPassword FROM users WHERE username = ?",
                    username);
}

// How many times `text` occurs in the server's log so far.
inline size_t logCount(const TestServer& server, const std::string& text) {
  std::string log = server.log();
  size_t count = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
    ++count;
  }
  return count;
}

}  // namespace qm::test

// Helpers for the sign-up, login and password tests: request bodies, the calls themselves,
// reading stored texts behind the server's back and checking tokens.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/json.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "account_support.h"
#include "harness.h"

namespace qm::test {

// A password hash text that a client of version 2.0 may send ready-made as its legacy
// password: the hash of "ready" with the salt "ReadyMadeSalt123".
inline const std::string kReadyMadeHash =
    "scrypt:32768:8:1$ReadyMadeSalt123$0899afa357e24806045c66d7e23ba6e536312a65fd2633b427b22f5d"
    "b2d68586c70f99a0a2a26aa890ad7a8bf75206e43ebe68c19820901896368d0b640cb5b4";
inline const std::string kReadyMadePassword = "ready";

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

// The first column of the first row as text: nullopt for NULL or no row. The text type is
// checked so that an empty text is told apart from NULL.
inline std::optional<std::string> storedText(const TestServer& server, const std::string& sql,
                                             const std::string& param) {
  std::string path = (server.dir().path() / "database.db").string();
  sqlite3* db = nullptr;
  std::optional<std::string> text;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << path;
    sqlite3_close(db);
    return text;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  } else {
    sqlite3_bind_text(statement, 1, param.data(), static_cast<int>(param.size()), SQLITE_TRANSIENT);
    // A read-only connection can meet a busy write-ahead log in ways the busy timeout does not
    // cover (the server checkpointing, say): try again rather than read it as no row.
    int step = sqlite3_step(statement);
    for (int attempt = 0; (step & 0xff) == SQLITE_BUSY && attempt < 100; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      sqlite3_reset(statement);
      step = sqlite3_step(statement);
    }
    if (step == SQLITE_ROW && sqlite3_column_type(statement, 0) == SQLITE_TEXT) {
      const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
      text.emplace(bytes, static_cast<size_t>(sqlite3_column_bytes(statement, 0)));
    } else if (step != SQLITE_ROW && step != SQLITE_DONE) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db) << " (" << step << ")";
    }
  }
  sqlite3_finalize(statement);
  sqlite3_close(db);
  return text;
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

// Helpers shared by the account, session and user-listing tests: logging in, reading and
// changing the scratch database behind the server's back, and checking internal-error
// replies against their log lines.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "harness.h"

namespace qm::test {

inline boost::json::value parseJson(const std::string& text) {
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(text, ec);
  EXPECT_FALSE(ec) << "not JSON: " << text;
  return value;
}

// A version-2 login; returns the new session's token (empty, with a test failure, otherwise).
inline std::string logIn(const TestServer& server, const std::string& username,
                         const std::string& password = "pw", const std::string& userAgent = "") {
  Headers headers = {{"X-Quillmere-Version", "200"}};
  if (!userAgent.empty()) headers.emplace_back("User-Agent", userAgent);
  HttpResponse response =
      server.post("/api/login",
                  "{\"passwordchange\":\"\",\"username\":" + jsonString(username) +
                      ",\"password\":" + jsonString(password) + "}",
                  headers);
  EXPECT_EQ(response.status, 200) << response.body;
  boost::json::value reply = parseJson(response.body);
  if (!reply.is_object() || !reply.as_object().contains("key")) {
    ADD_FAILURE() << "login of " << username << " gave no key: " << response.body;
    return {};
  }
  return std::string(reply.as_object().at("key").as_string());
}

// {"secretKey": token}
inline std::string tokenBody(const std::string& token) {
  return "{\"secretKey\":" + jsonString(token) + "}";
}

// Direct access to the server's database.db, for arranging rows and breaking tables while
// the server runs.
class ScratchDatabase {
 public:
  using Param = std::variant<int64_t, std::string>;

  explicit ScratchDatabase(const TestServer& server) {
    std::string path = (server.dir().path() / "database.db").string();
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db_);
    }
    sqlite3_busy_timeout(db_, 5000);
  }
  ~ScratchDatabase() { sqlite3_close(db_); }
  ScratchDatabase(const ScratchDatabase&) = delete;
  ScratchDatabase& operator=(const ScratchDatabase&) = delete;

  // Runs one or more statements without parameters.
  void script(const std::string& sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (error ? error : "?");
    }
    sqlite3_free(error);
  }

  // Runs one statement; returns the first column of every row, as integers.
  std::vector<int64_t> integers(const std::string& sql, const std::vector<Param>& params = {}) {
    std::vector<int64_t> values;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return values;
    }
    for (size_t i = 0; i < params.size(); ++i) {
      int index = static_cast<int>(i) + 1;
      if (const auto* number = std::get_if<int64_t>(&params[i])) {
        sqlite3_bind_int64(statement, index, *number);
      } else {
        const std::string& text = std::get<std::string>(params[i]);
        sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT);
      }
    }
    int step = SQLITE_ROW;
    for (int attempt = 0;; ++attempt) {
      while ((step = sqlite3_step(statement)) == SQLITE_ROW) {
        values.push_back(sqlite3_column_int64(statement, 0));
      }
      // The busy timeout does not cover every busy state of the write-ahead log (the server
      // checkpointing, say): a read that met one starts again.
      if ((step & 0xff) != SQLITE_BUSY || attempt == 100) break;
      values.clear();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      sqlite3_reset(statement);
    }
    if (step != SQLITE_DONE)
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_) << " (" << step << ")";
    sqlite3_finalize(statement);
    return values;
  }
  void exec(const std::string& sql, const std::vector<Param>& params = {}) {
    integers(sql, params);
  }
  int64_t integer(const std::string& sql, const std::vector<Param>& params = {}) {
    std::vector<int64_t> values = integers(sql, params);
    EXPECT_EQ(values.size(), 1u) << sql;
    return values.empty() ? -1 : values.front();
  }

  int64_t userId(const std::string& username) {
    return integer("SELECT id FROM users WHERE username = ?", {username});
  }
  void addNote(int64_t creator, const std::string& title, const std::string& content) {
    exec(
        "INSERT INTO notes (creator, created, edited, title, content) "
        "VALUES (?, '1700000000', '1700000000', ?, ?)",
        {creator, title, content});
  }

  // Moves a table out of the way (statements naming it then fail) and back.
  void hideTable(const std::string& table) {
    script("ALTER TABLE " + table + " RENAME TO " + table + "_hidden");
  }
  void restoreTable(const std::string& table) {
    script("ALTER TABLE " + table + "_hidden RENAME TO " + table);
  }
  // Puts a read-only view in the table's place: SELECTs keep working (through `select`,
  // which reads FROM <table>_hidden), every write to the name fails.
  void replaceWithView(const std::string& table, const std::string& select) {
    hideTable(table);
    script("CREATE VIEW " + table + " AS " + select);
  }
  void restoreFromView(const std::string& table) {
    script("DROP VIEW " + table);
    restoreTable(table);
  }

 private:
  sqlite3* db_ = nullptr;
};

// An SQL expression that fails with "integer overflow" when evaluated (and only then, so it
// can fail the stepping of one chosen row).
inline std::string failingExpression(const std::string& anyIntegerColumn) {
  return "abs(" + anyIntegerColumn + " - " + anyIntegerColumn + " - 9223372036854775807 - 1)";
}

// A 500 internal-error reply naming `code`, preceded by the shared log line for `context`.
inline void expectInternalError(const TestServer& server, const HttpResponse& response,
                                const std::string& context, const std::string& code) {
  EXPECT_EQ(response.status, 500) << response.body;
  EXPECT_EQ(response.header("content-type"), "application/json; charset=utf-8");
  boost::json::value reply = parseJson(response.body);
  ASSERT_TRUE(reply.is_object()) << response.body;
  ASSERT_EQ(reply.as_object().size(), 1u) << response.body;
  ASSERT_TRUE(reply.as_object().contains("error")) << response.body;
  std::string message(reply.as_object().at("error").as_string());
  EXPECT_TRUE(message.starts_with("Something went wrong on our end. Please report this bug at "))
      << message;
  EXPECT_TRUE(message.ends_with(
      " and refer to the documentation for more info. Your error code is: " + code))
      << message;
  std::string log = server.log();
  std::string head = "[ERROR] Unknown in " + context + " at ";
  size_t at = log.find(head);
  ASSERT_NE(at, std::string::npos) << "no log line for " << context << " in:\n" << log;
  // After the context: the Unix seconds, ":" and the error text.
  size_t digits = at + head.size();
  size_t colon = log.find(':', digits);
  ASSERT_NE(colon, std::string::npos);
  EXPECT_GT(colon, digits);
  EXPECT_EQ(log.substr(digits, colon - digits).find_first_not_of("0123456789"), std::string::npos)
      << log.substr(at, 120);
}

}  // namespace qm::test

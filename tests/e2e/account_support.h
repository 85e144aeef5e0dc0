// Helpers shared by the account, session and user-listing tests: logging in, reading and
// changing the scratch database behind the server's back, and checking internal-error
// replies against their log lines.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "harness.h"
#include "server_database.h"

namespace qm::test {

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

// Direct access to the server's database, for arranging rows and breaking tables while the
// server runs.
class ScratchDatabase : public ServerDatabase {
 public:
  using ServerDatabase::ServerDatabase;

  // Runs one statement; returns the first column of every row, as integers.
  std::vector<int64_t> integers(const std::string& sql, const std::vector<Param>& params = {}) {
    std::vector<int64_t> values;
    for (const Row& row : query(sql, params)) {
      if (row.empty() || !row.front()) {
        ADD_FAILURE() << sql << ": no integer in a row";
        continue;
      }
      values.push_back(std::stoll(*row.front()));
    }
    return values;
  }
  void exec(const std::string& sql, const std::vector<Param>& params = {}) { query(sql, params); }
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
};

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

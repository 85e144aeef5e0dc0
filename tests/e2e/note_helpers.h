// Helpers for the note route tests: calls of the note routes for one account, JSON parsing of
// replies, and direct access to a running server's database file (to read what was stored,
// or to break it on purpose).
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <boost/json.hpp>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"

namespace qm::test {

inline boost::json::value parseJson(const std::string& text) {
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(text, ec);
  EXPECT_FALSE(ec) << "not JSON: " << text;
  return value;
}

inline std::string errorBody(const std::string& message) {
  return "{\"error\":" + jsonString(message) + "}";
}

// The whole 500 body for an internal-error code.
inline std::string internalErrorBody(const std::string& code) {
  return errorBody(std::string("Something went wrong on our end. Please report this bug at ") +
                   QUILLMERE_BUG_REPORT_URL +
                   " and refer to the documentation for more info. Your error code is: " + code);
}

inline constexpr const char* kSuccessBody = "{\"success\":true}";

struct ListedNote {
  int64_t id = 0;
  std::string title;
  bool operator==(const ListedNote&) const = default;
};

// One signed-up account and the note routes called with its token.
class NoteClient {
 public:
  NoteClient(const TestServer& server, const std::string& username)
      : server_(&server), token_(signUp(server, username)), username_(username) {}

  const std::string& token() const { return token_; }
  const std::string& username() const { return username_; }

  HttpResponse call(const std::string& route, const std::string& extraMembers = "") const {
    std::string body = "{\"secretKey\":" + jsonString(token_);
    if (!extraMembers.empty()) body += "," + extraMembers;
    body += "}";
    return server_->post(route, body);
  }
  HttpResponse newNote(const std::string& title) const {
    return call("/api/newnote", "\"noteName\":" + jsonString(title));
  }
  HttpResponse editNote(const std::string& noteId, const std::string& title,
                        const std::string& content) const {
    return call("/api/editnote", "\"noteId\":" + noteId + ",\"content\":" + jsonString(content) +
                                     ",\"title\":" + jsonString(title));
  }
  HttpResponse readNote(const std::string& noteId) const {
    return call("/api/readnote", "\"noteId\":" + noteId);
  }
  HttpResponse removeNote(const std::string& noteId) const {
    return call("/api/removenote", "\"noteId\":" + noteId);
  }
  HttpResponse importNotes(const std::string& notesText) const {
    return call("/api/importnotes", "\"notes\":" + jsonString(notesText));
  }
  HttpResponse exportNotes() const { return call("/api/exportnotes"); }

  // The listing, failing the test when it does not answer 200 with an array of {id, title}.
  std::vector<ListedNote> list() const {
    HttpResponse response = call("/api/listnotes");
    EXPECT_EQ(response.status, 200) << response.body;
    std::vector<ListedNote> notes;
    boost::json::value parsed = parseJson(response.body);
    if (!parsed.is_array()) {
      ADD_FAILURE() << "listing is not an array: " << response.body;
      return notes;
    }
    for (const boost::json::value& element : parsed.as_array()) {
      const boost::json::object& object = element.as_object();
      EXPECT_EQ(object.size(), 2u) << response.body;
      EXPECT_TRUE(object.at("id").is_int64()) << response.body;
      notes.push_back(
          {object.at("id").to_number<int64_t>(), std::string(object.at("title").as_string())});
    }
    return notes;
  }

  // Creates a note and returns its id (the newest in the listing).
  int64_t create(const std::string& title) const {
    HttpResponse response = newNote(title);
    EXPECT_EQ(response.status, 200) << response.body;
    EXPECT_EQ(response.body, kSuccessBody);
    std::vector<ListedNote> notes = list();
    if (notes.empty()) {
      ADD_FAILURE() << "no note after creating one";
      return 0;
    }
    EXPECT_EQ(notes.front().title, title);
    return notes.front().id;
  }

 private:
  const TestServer* server_;
  std::string token_;
  std::string username_;
};

// A connection of the test's own to the server's database.db.
class DatabaseFile {
 public:
  explicit DatabaseFile(const TestServer& server) {
    std::string path = (server.dir().path() / "database.db").string();
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot open " << path;
    }
    sqlite3_busy_timeout(db_, 5000);
  }
  ~DatabaseFile() { sqlite3_close(db_); }
  DatabaseFile(const DatabaseFile&) = delete;
  DatabaseFile& operator=(const DatabaseFile&) = delete;

  void exec(const std::string& sql) const {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (error ? error : "?");
    }
    sqlite3_free(error);
  }

  // The rows of a query with one text parameter, each column as text ("NULL" for NULL).
  std::vector<std::vector<std::string>> rows(const std::string& sql,
                                             const std::string& param = "") const {
    std::vector<std::vector<std::string>> result;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return result;
    }
    if (sqlite3_bind_parameter_count(statement) > 0) {
      sqlite3_bind_text(statement, 1, param.data(), static_cast<int>(param.size()),
                        SQLITE_TRANSIENT);
    }
    while (sqlite3_step(statement) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        const unsigned char* text = sqlite3_column_text(statement, i);
        row.push_back(text ? std::string(reinterpret_cast<const char*>(text),
                                         static_cast<size_t>(sqlite3_column_bytes(statement, i)))
                           : "NULL");
      }
      result.push_back(std::move(row));
    }
    sqlite3_finalize(statement);
    return result;
  }

  std::string value(const std::string& sql, const std::string& param = "") const {
    auto result = rows(sql, param);
    return result.empty() || result.front().empty() ? "" : result.front().front();
  }

  // Storage used by the account with this name, as the server counts it.
  int64_t storageUsed(const std::string& username) const {
    return std::stoll(
        value("SELECT COALESCE(SUM(LENGTH(content) + LENGTH(title)), 0) FROM notes "
              "WHERE creator = (SELECT id FROM users WHERE username = ?)",
              username));
  }
  int64_t noteCount(const std::string& username) const {
    return std::stoll(value(
        "SELECT COUNT(*) FROM notes WHERE creator = (SELECT id FROM users WHERE username = ?)",
        username));
  }

 private:
  sqlite3* db_ = nullptr;
};

// A suite whose tests share one server with the default quota; each test signs up accounts
// of its own through account(), so tests never see each other's notes.
class SharedNoteServerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new TestServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static NoteClient account(const std::string& prefix) {
    static int counter = 0;
    return NoteClient(*server_, prefix + std::to_string(++counter));
  }
  static inline TestServer* server_ = nullptr;
};

}  // namespace qm::test

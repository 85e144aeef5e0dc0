// Helpers for the note route tests: calls of the note routes for one account, JSON parsing of
// replies, and direct access to a running server's database (to read what was stored,
// or to break it on purpose).
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "server_database.h"

namespace qm::test {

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

// The frames in the server's write-ahead log, from the header of its index (database.db-shm),
// whose layout the file format fixes; -1 when it cannot be read.
inline int64_t framesInLog(const TestServer& server) {
  const std::string path = (server.dir().path() / "database.db-shm").string();
  const int file = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (file < 0) return -1;
  uint32_t frames = 0;
  const ssize_t n = ::pread(file, &frames, sizeof(frames), 16);
  ::close(file);
  return n == sizeof(frames) ? frames : -1;
}

// A connection of the test's own to the server's database.
class DatabaseFile : public ServerDatabase {
 public:
  using ServerDatabase::ServerDatabase;

  void exec(const std::string& sql) const { script(sql); }

  // The rows of a query with at most one text parameter, each column as text ("NULL" for
  // NULL).
  std::vector<std::vector<std::string>> rows(const std::string& sql,
                                             const std::string& param = "") const {
    std::vector<std::vector<std::string>> result;
    const bool bound = sql.find('?') != std::string::npos;
    for (const Row& row : query(sql, bound ? std::vector<Param>{param} : std::vector<Param>{})) {
      std::vector<std::string> texts;
      for (const std::optional<std::string>& value : row) texts.push_back(value.value_or("NULL"));
      result.push_back(std::move(texts));
    }
    return result;
  }

  std::string value(const std::string& sql, const std::string& param = "") const {
    auto result = rows(sql, param);
    return result.empty() || result.front().empty() ? "" : result.front().front();
  }

  // Storage used by the account with this name, as the server counts it.
  int64_t storageUsed(const std::string& username) const {
    return std::stoll(value("SELECT COALESCE(SUM(" + storedLengthSql("content") + " + " +
                                storedLengthSql("title") +
                                "), 0) FROM notes "
                                "WHERE creator = (SELECT id FROM users WHERE username = ?)",
                            username));
  }
  int64_t noteCount(const std::string& username) const {
    return std::stoll(value(
        "SELECT COUNT(*) FROM notes WHERE creator = (SELECT id FROM users WHERE username = ?)",
        username));
  }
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

// Crash safety end to end: a write load from several clients, the server killed with SIGKILL
// at random moments and started again; after every kill the database file is sound and holds
// every write that was answered 200 before it. And a database locked by another process
// beyond the busy timeout: the internal-error reply, then normal service once it is free.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "metrics_support.h"
#include "note_helpers.h"

namespace qm::test {
namespace {

constexpr int kWorkers = 4;
constexpr int kRounds = 5;
constexpr int kNotesPerImport = 40;

std::string tokenField(const std::string& token) { return "{\"secretKey\":" + jsonString(token); }

// The id and title of the newest note in a listing reply, if the reply holds one.
std::optional<std::pair<int64_t, std::string>> newestNote(const HttpResponse& listing) {
  if (listing.status != 200) return std::nullopt;
  boost::system::error_code ec;
  boost::json::value parsed = boost::json::parse(listing.body, ec);
  if (ec || !parsed.is_array() || parsed.as_array().empty()) return std::nullopt;
  const boost::json::object& first = parsed.as_array().front().as_object();
  return std::make_pair(first.at("id").to_number<int64_t>(),
                        std::string(first.at("title").as_string()));
}

// One client of the write load and the ledger of what it was told: every write answered 200
// is acknowledged and must survive any later kill; a write whose reply never came (the server
// died first) may or may not have been stored, but never half.
class Worker {
 public:
  explicit Worker(int index) : index_(index), username_("crashw" + std::to_string(index)) {}

  void signUpOwnAccount(const TestServer& server) { token_ = signUp(server, username_); }

  // Runs writes until `stop` is set or a request goes unanswered. Returns the writes that
  // were acknowledged in this round.
  // `progress` counts the round's acknowledged writes of every worker as they come.
  int runRound(int port, const std::atomic<bool>& stop, std::atomic<int>& progress) {
    int acknowledged = 0;
    while (!stop.load()) {
      const int before = acknowledged;
      const int64_t step = sequence_++;
      bool answered = false;
      switch (step % 10) {
        case 0:
          answered = signUpAnother(port, step, &acknowledged);
          break;
        case 1:
        case 2:
        case 3:
          answered = createNote(port, step, &acknowledged);
          break;
        case 8:
        case 9:
          answered = importNotes(port, step, &acknowledged);
          break;
        default:
          answered = notes_.empty() ? createNote(port, step, &acknowledged)
                                    : editNote(port, step, &acknowledged);
      }
      progress += acknowledged - before;
      if (!answered) break;
    }
    return acknowledged;
  }

  // The checks after a kill, against the database file with no server running; then the
  // writes left in doubt are settled by what the file holds.
  void checkAndSettle(DatabaseFile& db) {
    std::map<std::string, std::pair<int, std::string>> notesByTitle;  // count, content
    for (const auto& row :
         db.rows("SELECT n.title, n.content FROM notes n JOIN users u ON n.creator = u.id "
                 "WHERE u.username = ?",
                 username_)) {
      auto& entry = notesByTitle[row[0]];
      ++entry.first;
      entry.second = row[1];
    }
    std::set<std::string> usernames;
    for (const auto& row : db.rows("SELECT username FROM users")) usernames.insert(row[0]);

    EXPECT_TRUE(usernames.count(username_)) << username_;
    for (const auto& [name, token] : signUps_) {
      EXPECT_TRUE(usernames.count(name)) << "acknowledged sign-up lost: " << name;
    }
    for (const std::string& title : createdTitles_) {
      EXPECT_EQ(notesByTitle[title].first, 1) << "acknowledged note: " << title;
    }
    for (auto& [id, note] : notes_) {
      const auto& stored = notesByTitle[note.title];
      EXPECT_EQ(stored.first, 1) << note.title;
      if (note.pendingContent && stored.second == *note.pendingContent) {
        note.content = *note.pendingContent;  // the unanswered edit did land
      }
      EXPECT_EQ(stored.second, note.content) << "note " << note.title;
      note.pendingContent.reset();
    }
    for (auto it = imports_.begin(); it != imports_.end();) {
      int present = 0;
      for (const std::string& title : it->titles) present += notesByTitle[title].first;
      if (it->acknowledged) {
        EXPECT_EQ(present, kNotesPerImport) << "acknowledged import " << it->titles.front();
        ++it;
      } else {
        // All or nothing, whatever moment the kill hit.
        EXPECT_TRUE(present == 0 || present == kNotesPerImport)
            << present << " notes of an unanswered import " << it->titles.front();
        it = imports_.erase(it);
      }
    }
  }

  // Every acknowledged session token still opens its account after the restart.
  void checkTokens(const TestServer& server) const {
    EXPECT_EQ(server.post("/api/loggedin", tokenField(token_) + "}").status, 200) << username_;
    for (const auto& [name, token] : signUps_) {
      EXPECT_EQ(server.post("/api/loggedin", tokenField(token) + "}").status, 200) << name;
    }
  }

  const std::vector<std::string>& unexpectedReplies() const { return unexpected_; }

 private:
  struct Note {
    std::string title;
    std::string content;                        // as last acknowledged
    std::optional<std::string> pendingContent;  // an edit sent but not answered
  };
  struct Import {
    std::vector<std::string> titles;
    bool acknowledged = false;
  };

  // False when the server did not answer (it is gone); an answer other than 200 is noted as
  // unexpected, since no write of this load is ever refused.
  bool accept(const HttpResponse& response, const std::string& what) {
    if (response.status == 0) return false;
    if (response.status != 200) {
      unexpected_.push_back(what + ": " + std::to_string(response.status) + " " + response.body);
      return false;
    }
    return true;
  }

  std::string name(const char* kind, int64_t step) const {
    std::string text(1, 'w');
    text += std::to_string(index_);
    text += kind;
    text += std::to_string(step);
    return text;
  }

  bool signUpAnother(int port, int64_t step, int* acknowledged) {
    const std::string username = "crash" + std::to_string(index_) + "x" + std::to_string(step);
    HttpResponse response =
        request(port, "POST", "/api/signup",
                "{\"username\":" + jsonString(username) + ",\"password\":\"pw\"}");
    if (!accept(response, "sign-up")) return false;
    boost::json::value reply = parseJson(response.body);
    signUps_[username] = std::string(reply.as_object().at("key").as_string());
    ++*acknowledged;
    return true;
  }

  bool createNote(int port, int64_t step, int* acknowledged) {
    const std::string title = name("n", step);
    HttpResponse response =
        request(port, "POST", "/api/newnote",
                tokenField(token_) + ",\"noteName\":" + jsonString(title) + "}");
    if (!accept(response, "newnote")) return false;
    createdTitles_.push_back(title);
    ++*acknowledged;
    // Only this worker writes to its account, so the newest note is the one just made.
    HttpResponse listing = request(port, "POST", "/api/listnotes", tokenField(token_) + "}");
    if (listing.status == 0) return false;
    auto newest = newestNote(listing);
    if (!newest || newest->second != title) {
      unexpected_.push_back("listing after creating " + title + ": " + listing.body.substr(0, 200));
      return false;
    }
    notes_[newest->first] = Note{title, "", std::nullopt};
    return true;
  }

  bool editNote(int port, int64_t step, int* acknowledged) {
    auto it = notes_.begin();
    std::advance(it, static_cast<long>(step % static_cast<int64_t>(notes_.size())));
    Note& note = it->second;
    const std::string content = name("e", step);
    note.pendingContent = content;
    HttpResponse response = request(
        port, "POST", "/api/editnote",
        tokenField(token_) + ",\"noteId\":" + std::to_string(it->first) +
            ",\"title\":" + jsonString(note.title) + ",\"content\":" + jsonString(content) + "}");
    if (!accept(response, "editnote")) return false;
    note.content = content;
    note.pendingContent.reset();
    ++*acknowledged;
    return true;
  }

  bool importNotes(int port, int64_t step, int* acknowledged) {
    Import batch;
    std::string list = "[";
    for (int k = 0; k < kNotesPerImport; ++k) {
      batch.titles.push_back(name("i", step) + "-" + std::to_string(k));
      if (k > 0) list += ",";
      list += "{\"created\":\"1700000000\",\"edited\":\"1700000000\",\"title\":" +
              jsonString(batch.titles.back()) + ",\"content\":\"imported\"}";
    }
    list += "]";
    imports_.push_back(batch);
    HttpResponse response = request(port, "POST", "/api/importnotes",
                                    tokenField(token_) + ",\"notes\":" + jsonString(list) + "}");
    if (!accept(response, "importnotes")) return false;
    imports_.back().acknowledged = true;
    ++*acknowledged;
    return true;
  }

  int index_;
  std::string username_;
  std::string token_;
  int64_t sequence_ = 0;
  std::map<std::string, std::string> signUps_;  // acknowledged: name -> token
  std::vector<std::string> createdTitles_;
  std::map<int64_t, Note> notes_;
  std::vector<Import> imports_;
  std::vector<std::string> unexpected_;
};

TEST(CrashSafety, KilledUnderWriteLoadLosesNothingAcknowledged) {
  TestServer server;
  std::vector<Worker> workers;
  for (int i = 0; i < kWorkers; ++i) {
    workers.emplace_back(i);
    workers.back().signUpOwnAccount(server);
  }
  // A fixed seed: the kill moments vary from round to round but not from run to run.
  std::mt19937 random(20261220);
  std::uniform_int_distribution<int> killAfterMs(250, 900);

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::atomic<bool> stop{false};
    std::atomic<int> progress{0};
    std::vector<int> acknowledged(kWorkers, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < kWorkers; ++i) {
      threads.emplace_back(
          [&, i] { acknowledged[i] = workers[i].runRound(server.port(), stop, progress); });
    }
    // The kill moment counts from the first acknowledged write, so a slow machine (sign-ups
    // hash their passwords) still has writes in flight when it comes.
    const auto waitLimit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (progress.load() == 0 && std::chrono::steady_clock::now() < waitLimit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const int killAfter = killAfterMs(random);
    // A random moment among the writes: the fault's timing, not a wait for a state.
    std::this_thread::sleep_for(std::chrono::milliseconds(killAfter));
    server.kill();
    stop = true;
    for (std::thread& thread : threads) thread.join();

    int total = 0;
    for (int i = 0; i < kWorkers; ++i) {
      total += acknowledged[i];
      EXPECT_TRUE(workers[i].unexpectedReplies().empty())
          << "worker " << i << ": " << workers[i].unexpectedReplies().front();
    }
    EXPECT_GT(total, 0) << "the load wrote nothing before the kill";
    std::printf("round %d: killed after %d ms, %d writes acknowledged before\n", round, killAfter,
                total);

    {
      DatabaseFile db(server);
      if (!onPostgres()) {
        EXPECT_EQ(db.value("PRAGMA integrity_check"), "ok");
      }
      for (Worker& worker : workers) worker.checkAndSettle(db);
    }
    server.restart();
    EXPECT_EQ(server.get("/api/version").status, 200);
    for (const Worker& worker : workers) worker.checkTokens(server);
    if (HasFailure()) break;
  }
}

TEST(CrashSafety, LockHeldBeyondBusyTimeoutGivesInternalErrorThenServingResumes) {
  QM_SQLITE_ONLY("the busy timeout of SQLite's file lock; PostgreSQL waits for its locks");
  TestServer server;
  NoteClient client(server, "locked");
  const int64_t noteId = client.create("before");
  const std::string id = std::to_string(noteId);

  DatabaseFile locker(server);
  locker.exec("BEGIN EXCLUSIVE");
  // In write-ahead-log mode the lock stops writers only: reads go on meanwhile.
  HttpResponse read = client.readNote(id);
  EXPECT_EQ(read.status, 200) << read.body;
  // The edit waits out the busy timeout and is refused with the internal-error reply.
  HttpResponse edit = client.editNote(id, "during", "during");
  EXPECT_EQ(edit.status, 500);
  EXPECT_EQ(edit.body, internalErrorBody("UNKNOWN-API-EDITNOTE-DBUPDATE"));
  EXPECT_NE(server.log().find("[ERROR] Unknown in /api/editnote Exec() at"), std::string::npos)
      << server.log();
  EXPECT_NE(server.log().find("database is locked"), std::string::npos) << server.log();
  locker.exec("ROLLBACK");

  // Nothing of the refused edit was stored, and writes work again at once.
  EXPECT_EQ(client.readNote(id).body, "{\"content\":\"\"}");
  EXPECT_EQ(client.editNote(id, "after", "after").body, kSuccessBody);
  EXPECT_EQ(client.readNote(id).body, "{\"content\":\"after\"}");
  EXPECT_EQ(client.newNote("another").body, kSuccessBody);
  EXPECT_EQ(client.list().size(), 2u);
}

// Writes that wait for another process's lock queue off the I/O threads: while a crowd of
// them waits, reads and the version route are still answered.
TEST(CrashSafety, WritesWaitingForALockDelayNoRead) {
  MeteredServer metered;
  TestServer& server = metered.server;
  NoteClient client(server, "crowd");
  const std::string id = std::to_string(client.create("before"));
  DatabaseFile locker(server);
  // A lock that stops every write to notes and no read.
  locker.exec(forEngine("BEGIN EXCLUSIVE", "BEGIN; LOCK TABLE notes IN EXCLUSIVE MODE"));

  std::atomic<int> writesAnswered{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < 16; ++i) {
    writers.emplace_back([&] {
      client.editNote(id, "during", "during");
      ++writesAnswered;
    });
  }
  // Every edit is being answered, so each waits for the lock before the reads are sent.
  ASSERT_TRUE(waitForMetrics(metered, {"quillmere_http_requests_in_flight"},
                             [](const std::vector<double>& v) { return v[0] == 16; }))
      << metered.metrics();
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(server.get("/api/version").status, 200);
    EXPECT_EQ(client.readNote(id).status, 200);
  }
  // Every read came back while the writes were still waiting for the lock.
  EXPECT_EQ(writesAnswered.load(), 0);
  locker.exec("ROLLBACK");
  for (std::thread& writer : writers) writer.join();
  EXPECT_EQ(writesAnswered.load(), 16);
}

}  // namespace
}  // namespace qm::test

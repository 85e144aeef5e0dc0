// Several servers on one PostgreSQL database, as behind a load balancer: whatever one server
// writes, the others see at their next request, and the rules that hold within one server
// (the quota, one account per name) hold across all of them. And the database server
// restarting under a running server: what was in flight fails with its route's reply, and
// serving goes on without a restart of the server.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "auth_support.h"
#include "harness.h"
#include "postgres_support.h"
#include "server_database.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

constexpr char kWhy[] = "several servers share a database on PostgreSQL";
constexpr char kSuccessBody[] = "{\"success\":true}";

std::string internalErrorBody(const std::string& code) {
  return errorBody(std::string("Something went wrong on our end. Please report this bug at ") +
                   QUILLMERE_BUG_REPORT_URL +
                   " and refer to the documentation for more info. Your error code is: " + code);
}

// Two servers on the database of the first.
class TwoServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    QM_POSTGRES_ONLY(kWhy);
    first_ = std::make_unique<TestServer>(options(""));
    second_ = std::make_unique<TestServer>(options(first_->databaseUrl()));
  }
  static TestServer::Options options(const std::string& databaseUrl) {
    TestServer::Options options;
    options.maxStorage = 100;
    options.databaseUrl = databaseUrl;
    return options;
  }
  // The server for the i-th of several requests: every other one goes to the second.
  const TestServer& serverFor(int i) const { return i % 2 == 0 ? *first_ : *second_; }

  std::unique_ptr<TestServer> first_;
  std::unique_ptr<TestServer> second_;
};

std::string removeBody(const std::string& token, int64_t sessionId) {
  return "{\"secretKey\":" + jsonString(token) + ",\"sessionId\":" + std::to_string(sessionId) +
         "}";
}

// The id of the caller's own session, from its session list.
int64_t ownSessionId(const TestServer& server, const std::string& token) {
  HttpResponse response = server.post("/api/sessions/list", tokenBody(token));
  EXPECT_EQ(response.status, 200) << response.body;
  const boost::json::value sessions = parseJson(response.body);
  for (const boost::json::value& item : sessions.as_array()) {
    if (item.as_object().at("thisSession").as_bool()) return item.as_object().at("id").as_int64();
  }
  ADD_FAILURE() << "no session of the caller in " << response.body;
  return 0;
}

TEST_F(TwoServersTest, TokenMadeOnOneWorksOnTheOther) {
  const std::string token = signUp(*first_, "Traveller");
  EXPECT_TRUE(tokenWorks(*second_, token));
  const std::string loggedIn = logIn(*second_, "traveller");
  EXPECT_TRUE(tokenWorks(*first_, loggedIn));

  // A note made through one server is read, listed and edited through the other.
  EXPECT_EQ(first_
                ->post("/api/newnote",
                       "{\"secretKey\":" + jsonString(token) + ",\"noteName\":\"shared\"}")
                .body,
            kSuccessBody);
  HttpResponse listed = second_->post("/api/listnotes", tokenBody(loggedIn));
  ASSERT_EQ(listed.status, 200) << listed.body;
  const boost::json::array notes = parseJson(listed.body).as_array();
  ASSERT_EQ(notes.size(), 1u);
  const std::string id = std::to_string(notes[0].as_object().at("id").as_int64());
  EXPECT_EQ(second_
                ->post("/api/editnote", "{\"secretKey\":" + jsonString(loggedIn) + ",\"noteId\":" +
                                            id + ",\"title\":\"shared\",\"content\":\"both\"}")
                .body,
            kSuccessBody);
  EXPECT_EQ(
      first_
          ->post("/api/readnote", "{\"secretKey\":" + jsonString(token) + ",\"noteId\":" + id + "}")
          .body,
      "{\"content\":\"both\"}");
}

TEST_F(TwoServersTest, SessionRemovedThroughOneIsRefusedByTheOtherAtOnce) {
  const std::string staying = signUp(*first_, "Remover");
  const std::string leaving = logIn(*first_, "Remover");
  ASSERT_TRUE(tokenWorks(*first_, leaving));
  ASSERT_TRUE(tokenWorks(*second_, leaving));

  const int64_t leavingId = ownSessionId(*first_, leaving);
  EXPECT_EQ(second_->post("/api/sessions/remove", removeBody(staying, leavingId)).body,
            kSuccessBody);
  // The very next request on the first server, which saw the token work a moment ago.
  HttpResponse refused = first_->post("/api/loggedin", tokenBody(leaving));
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.body, errorBody("Invalid session"));
  EXPECT_TRUE(tokenWorks(*first_, staying));

  // An account deleted through one server is gone on the other as well.
  EXPECT_EQ(second_->post("/api/deleteaccount", tokenBody(staying)).body, kSuccessBody);
  EXPECT_FALSE(tokenWorks(*first_, staying));
  EXPECT_EQ(first_
                ->post("/api/login",
                       "{\"passwordchange\":\"\",\"username\":\"Remover\","
                       "\"password\":\"pw\"}",
                       {{"X-Quillmere-Version", "200"}})
                .status,
            401);
}

TEST_F(TwoServersTest, ParallelCreationsWithRoomForOneMakeOne) {
  const std::string token = signUp(*first_, "Crowded");
  // 93 of the 100 characters used: room for exactly one more 7-byte title.
  ASSERT_EQ(first_
                ->post("/api/newnote", "{\"secretKey\":" + jsonString(token) + ",\"noteName\":\"" +
                                           std::string(93, 'x') + "\"}")
                .body,
            kSuccessBody);
  constexpr int kRounds = 4;
  constexpr int kRequests = 32;
  ServerDatabase db(*first_);
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::latch start(kRequests);
    std::atomic<int> created{0}, refused{0}, other{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kRequests; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();  // all requests go out together
        const int status = serverFor(i)
                               .post("/api/newnote", "{\"secretKey\":" + jsonString(token) +
                                                         ",\"noteName\":\"seven.7\"}")
                               .status;
        (status == 200 ? created : status == 403 ? refused : other)++;
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(created.load(), 1);
    EXPECT_EQ(refused.load(), kRequests - 1);
    EXPECT_EQ(other.load(), 0);
    EXPECT_EQ(db.query("SELECT COUNT(*) FROM notes WHERE title = 'seven.7'"),
              (std::vector<ServerDatabase::Row>{{"1"}}));
    db.script("DELETE FROM notes WHERE title = 'seven.7'");  // room for one again
  }
}

TEST_F(TwoServersTest, ParallelSignUpsOfOneNameInAnyCaseMakeOneAccount) {
  const std::vector<std::string> spellings = {"racer", "Racer", "RACER", "rAcer",
                                              "raCer", "racEr", "RaceR", "rACER"};
  std::latch start(static_cast<std::ptrdiff_t>(spellings.size()));
  std::vector<HttpResponse> replies(spellings.size());
  std::vector<std::thread> threads;
  for (size_t i = 0; i < spellings.size(); ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      replies[i] =
          serverFor(static_cast<int>(i))
              .post("/api/signup", "{\"username\":\"" + spellings[i] + "\",\"password\":\"pw\"}");
    });
  }
  for (std::thread& thread : threads) thread.join();
  int created = 0;
  std::string winner;
  for (size_t i = 0; i < spellings.size(); ++i) {
    if (replies[i].status == 200) {
      ++created;
      winner = spellings[i];
      continue;
    }
    EXPECT_EQ(replies[i].status, 409) << spellings[i] << ": " << replies[i].body;
    EXPECT_EQ(replies[i].body, errorBody("Username is taken"));
  }
  EXPECT_EQ(created, 1);
  ServerDatabase db(*first_);
  EXPECT_EQ(db.query("SELECT username FROM users"), (std::vector<ServerDatabase::Row>{{winner}}));
  // The account has its one session, and either server logs it in by any spelling.
  EXPECT_EQ(db.query("SELECT COUNT(*) FROM sessions"), (std::vector<ServerDatabase::Row>{{"1"}}));
  logIn(*first_, "RACER");
  logIn(*second_, "racer");
}

// Runs `sql` on a connection of the test's own to the database at `url`.
void runOnOwnConnection(const std::string& url, const std::string& sql) {
  PGconn* conn = PQconnectdb(url.c_str());
  EXPECT_EQ(PQstatus(conn), CONNECTION_OK) << PQerrorMessage(conn);
  PGresult* result = PQexec(conn, sql.c_str());
  EXPECT_EQ(PQresultStatus(result), PGRES_COMMAND_OK) << PQresultErrorMessage(result);
  PQclear(result);
  PQfinish(conn);
}

// A lock held by a prepared transaction, from the constructor until release(). A session's
// lock would end with its session when the database server stops; but the stop ends the
// sessions one after another, and a waiting one that outlived the holder's could take the
// lock and finish its statement. A prepared transaction keeps its locks through the restart.
class PreparedLock {
 public:
  PreparedLock(std::string url, const std::string& lock) : url_(std::move(url)) {
    runOnOwnConnection(url_, "BEGIN; " + lock + "; PREPARE TRANSACTION 'test-lock'");
  }
  void release() {
    if (released_) return;
    released_ = true;
    runOnOwnConnection(url_, "ROLLBACK PREPARED 'test-lock'");
  }
  ~PreparedLock() { release(); }
  PreparedLock(const PreparedLock&) = delete;
  PreparedLock& operator=(const PreparedLock&) = delete;

 private:
  std::string url_;
  bool released_ = false;
};

// How many sessions of the database at `url` wait for a lock, as the database itself counts
// them; -1 when it cannot say.
int sessionsWaitingForALock(const std::string& url) {
  PGconn* conn = PQconnectdb(url.c_str());
  int waiting = -1;
  if (PQstatus(conn) == CONNECTION_OK) {
    PGresult* result = PQexec(conn,
                              "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = "
                              "'Lock' AND datname = current_database()");
    if (PQresultStatus(result) == PGRES_TUPLES_OK) waiting = std::stoi(PQgetvalue(result, 0, 0));
    PQclear(result);
  }
  PQfinish(conn);
  return waiting;
}

// The database server restarts while requests wait in it: each of them gets the
// internal-error reply of its route, and the very next requests are served as before, by the
// same server process.
TEST(DatabaseRestart, RequestsInFlightFailThenServingResumes) {
  QM_POSTGRES_ONLY("the PostgreSQL server restarting under a running server");
  PrivateCluster cluster;
  FreshDatabase database(cluster.url());
  database.createTables();
  TestServer::Options options;
  options.databaseUrl = database.url();
  TestServer server(options);
  const int pid = server.pid();
  const std::string token = signUp(server, "Steady");
  const std::string listBody = "{\"masterkey\":\"test-secret-key\"}";
  ASSERT_EQ(server.post("/api/listusers", listBody).status, 200);

  struct InFlight {
    std::string path, body, code;
    std::future<HttpResponse> reply;
  };
  std::vector<InFlight> inFlight;
  {
    // Every statement that reads users waits for this lock: the requests stay in flight
    // until the restart ends their sessions.
    PreparedLock lock(database.url(), "LOCK TABLE users IN ACCESS EXCLUSIVE MODE");
    // As many as the server's four connections hold at once, so that each is in the database,
    // not queued for a connection, when it restarts: one that has not begun may well succeed.
    for (int i = 0; i < 2; ++i) {
      inFlight.push_back({"/api/listusers", listBody, "UNKNOWN-API-LISTUSERS-DBQUERY", {}});
      inFlight.push_back({"/api/signup",
                          "{\"username\":\"waiting" + std::to_string(i) + "\",\"password\":\"pw\"}",
                          "UNKNOWN-API-SIGNUP-USERTAKEN",
                          {}});
    }
    for (InFlight& request : inFlight) {
      request.reply = std::async(std::launch::async, [&server, &request] {
        return server.post(request.path, request.body);
      });
    }
    // Each of them waits in the database, behind the lock, before it restarts.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    int waiting = 0;
    while ((waiting = sessionsWaitingForALock(database.url())) <
               static_cast<int>(inFlight.size()) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(waiting, static_cast<int>(inFlight.size()));
    for (InFlight& request : inFlight) {
      EXPECT_EQ(request.reply.wait_for(0ms), std::future_status::timeout)
          << request.path << " was answered while the lock was held";
    }
    cluster.restart();  // ends every session; the prepared lock stays
    for (InFlight& request : inFlight) {
      SCOPED_TRACE(request.path);
      HttpResponse reply = request.reply.get();
      EXPECT_EQ(reply.status, 500) << reply.body;
      EXPECT_EQ(reply.body, internalErrorBody(request.code));
    }
    lock.release();
  }

  // Served again at once, on new sessions, by the same process.
  EXPECT_EQ(server.post("/api/listusers", listBody).status, 200);
  EXPECT_TRUE(tokenWorks(server, token));
  const std::string after = signUp(server, "Afterwards");
  EXPECT_TRUE(tokenWorks(server, after));
  EXPECT_EQ(server.pid(), pid);
  EXPECT_EQ(server.log().find("[FATAL]"), std::string::npos) << server.log();
}

}  // namespace
}  // namespace qm::test

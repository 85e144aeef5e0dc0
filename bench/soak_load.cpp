// Mixed-traffic load for the soak run (bench/soak.sh), loopback only, bounded in time and count.
//
//   soak_load PORT SECONDS CONNECTIONS [--max-requests N] [--seed N] [--pause S]
//             [--login-every S] [--signup-every S]
//
// Each connection is one thread with one keep-alive socket and an account of its own, signed
// up before the clock starts; then "ready" is printed and the load waits --pause seconds
// (default 0) so that the server's memory can be read at rest. Then each connection sends,
// until SECONDS pass or N requests were sent in all, a mix of note traffic (create, edit,
// list, read, remove, export, import) and a few requests that must be refused (a bad token:
// 401; a removed note: 422), and every --login-every seconds (default 20) a login and every
// --signup-every seconds (default 60) a sign-up, at moments spread over the connections. A reply
// with any other status than its request's expected one, and any socket failure, is an error.
// Prints the counts, the rate and latency percentiles per kind of request; exits 1 when there was
// any error.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Exit status 2 marks a run that could not be set up, apart from the 1 that main returns when
// requests went wrong.
[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "soak_load: %s\n", message.c_str());
  std::exit(2);
}

long argNumber(const char* text, const char* what) {
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || value <= 0) die(std::string(what) + " must be a number");
  return value;
}

// The values index kKindNames, kPerMille and the arrays in Tally, and kKinds, being last, is their
// size. A new kind goes before kKinds and needs an entry at the same position in both tables; a
// missing one would silently become a null name or a zero weight.
enum Kind : int {
  kSignup,
  kLogin,
  kCreate,
  kEdit,
  kList,
  kRead,
  kRemove,
  kExport,
  kImport,
  kBadToken,
  kRemovedNote,
  kKinds
};
constexpr std::array<const char*, kKinds> kKindNames = {"signup",
                                                        "login",
                                                        "newnote",
                                                        "editnote",
                                                        "listnotes",
                                                        "readnote",
                                                        "removenote",
                                                        "exportnotes",
                                                        "importnotes",
                                                        "refused: bad token",
                                                        "refused: removed note"};
// Share of each kind in a thousand requests of the mix. Sign-ups and logins cost a password
// hash each (a tenth of a CPU second), so they come by the clock instead, a few a second in
// all; the rest is the note traffic an ordinary client makes.
constexpr std::array<int, kKinds> kPerMille = {0, 0, 140, 200, 200, 250, 100, 40, 10, 25, 28};
// Bounds the list each client keeps: at 40 notes a create turns into a remove, and an import of 3
// is skipped from 38 notes on, since 37 + 3 just fits.
constexpr int kMaxNotesPerAccount = 40;

// One keep-alive connection to 127.0.0.1:port; reconnects after a failure.
class Connection {
 public:
  explicit Connection(int port) : port_(port) {}
  ~Connection() { disconnect(); }

  // Sends one POST and reads its reply; false on a socket failure (counted by the caller).
  bool post(std::string_view path, const std::string& body, const char* extraHeader, int* status,
            std::string* replyBody) {
    // The socket is opened on first use and again after a failure, so the latency of such a
    // request includes the connect.
    if (fd_ < 0 && !connectNow()) return false;
    request_.clear();
    request_.append("POST ").append(path).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    if (extraHeader != nullptr) request_.append(extraHeader).append("\r\n");
    request_.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
    request_.append(body);
    // After a failure the stream may hold half a request or half a reply, so the socket is
    // dropped. The request is not sent again; the next post starts on a new connection.
    if (!writeAll(request_) || !readReply(status, replyBody)) {
      disconnect();
      return false;
    }
    return true;
  }

 private:
  bool connectNow() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port_));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
      disconnect();
      return false;
    }
    int one = 1;
    // Turns off Nagle's algorithm, so that small writes are not held back waiting for
    // acknowledgements and do not distort the latencies.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    // Bytes left from the previous connection must not be read as the start of the next reply.
    buffer_.clear();
    return true;
  }
  // May be called repeatedly: fd_ = -1 prevents a second close and tells post to reconnect.
  void disconnect() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  bool writeAll(std::string_view bytes) {
    while (!bytes.empty()) {
      // send may take only part of the bytes, so the rest goes round again. MSG_NOSIGNAL turns a
      // write to a closed peer into an error return instead of a SIGPIPE that would end the
      // process.
      ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  // Blocks until at least one byte arrives and appends it to buffer_. A close by the peer returns
  // 0 and counts as failure, since it is called only while a reply is incomplete.
  bool fill() {
    char chunk[65536];
    for (;;) {
      ssize_t n = recv(fd_, chunk, sizeof(chunk), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<size_t>(n));
      return true;
    }
  }
  // Collects bytes up to the blank line that ends the head, takes the status and length from it,
  // then waits for the whole body. Only replies framed by Content-Length are understood; without
  // that header the body is taken as empty.
  bool readReply(int* status, std::string* body) {
    size_t headEnd;
    while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill()) return false;
    }
    // In "HTTP/1.1 200 OK" the status digits begin at offset 9, just after the version and a
    // space.
    if (buffer_.compare(0, 5, "HTTP/") != 0) return false;
    *status = std::atoi(buffer_.c_str() + 9);
    size_t length = 0;
    // Each CRLF found marks the start of a header line at + 2, and the CRLF at headEnd stops the
    // loop. For "HTTP/1.1 200 OK", then "Content-Length: 5", at is 15, the header starts at 17,
    // its value is read from 32 (strtoull skips the space), and headEnd is 34. The full reply is
    // then 34 + 4 + 5 = 43 bytes.
    for (size_t at = buffer_.find("\r\n"); at < headEnd; at = buffer_.find("\r\n", at + 2)) {
      // Header names are case-insensitive in HTTP, hence strncasecmp.
      if (strncasecmp(buffer_.c_str() + at + 2, "content-length:", 15) == 0) {
        length = std::strtoull(buffer_.c_str() + at + 17, nullptr, 10);
      }
    }
    while (buffer_.size() < headEnd + 4 + length) {
      if (!fill()) return false;
    }
    body->assign(buffer_, headEnd + 4, length);
    // Removes exactly this reply, leaving the buffer ready for the next one on the same socket.
    buffer_.erase(0, headEnd + 4 + length);
    return true;
  }

  int port_;
  int fd_ = -1;
  // Bytes received but not yet consumed; one recv can end anywhere within a reply, so they are
  // kept between calls to fill.
  std::string buffer_;
  // A member rather than a local, so its storage can be reused from request to request.
  std::string request_;
};

// The value of "key":"..." in a flat reply.
std::string keyOf(const std::string& reply) {
  // For {"key":"abc"} the match is at 1, the value starts at 8 and the next quote is at 11, giving
  // 3 characters. No match gives an empty string, which signUpOwnAccount treats as failure.
  size_t at = reply.find("\"key\":\"");
  if (at == std::string::npos) return {};
  at += 7;
  return reply.substr(at, reply.find('"', at) - at);
}

// The ids of a listing reply, [{"id":N,"title":"..."},...]; titles made here hold no quotes.
std::vector<int64_t> idsOf(const std::string& listing) {
  std::vector<int64_t> ids;
  for (size_t at = listing.find("\"id\":"); at != std::string::npos;
       at = listing.find("\"id\":", at + 5)) {
    // strtoll stops by itself at the comma after the number.
    ids.push_back(std::strtoll(listing.c_str() + at + 5, nullptr, 10));
  }
  return ids;
}

// Each connection's thread fills its own Tally, so counting needs no locks; main adds them up
// after the threads are joined.
struct Tally {
  std::array<uint64_t, kKinds> sent{};
  std::array<uint64_t, kKinds> wrongStatus{};
  // Not split by kind. These requests appear in sent but have no entry in micros.
  uint64_t socketErrors = 0;
  std::array<std::vector<uint32_t>, kKinds> micros;  // one per answered request
  std::vector<std::string> examples;                 // a few unexpected replies
};

// more is pasted in as it is, so it must begin with a comma and already be valid JSON: token T
// with ,"noteId":7 gives {"secretKey":"T","noteId":7}.
std::string tokenBody(const std::string& token, const std::string& more = "") {
  return "{\"secretKey\":\"" + token + "\"" + more + "}";
}

// One simulated user, used by one thread at a time. signUpOwnAccount must succeed before run,
// because the note requests send the token it stores.
class Client {
 public:
  // Adding the index gives each client its own random sequence, which the same seed repeats: seed
  // 1 makes generators 1, 2, 3 and so on.
  Client(int port, int index, uint32_t seed)
      : connection_(port), index_(index), random_(seed + static_cast<uint32_t>(index)) {}

  // The account of this connection; false when it could not be made.
  bool signUpOwnAccount() {
    username_ = "soak" + std::to_string(index_);
    int status = 0;
    std::string reply;
    // Goes to the connection directly rather than through call, because tally_ is not set until
    // run; these sign-ups therefore stay out of the figures.
    if (!connection_.post("/api/signup", credentials(username_), nullptr, &status, &reply) ||
        status != 200) {
      return false;
    }
    token_ = keyOf(reply);
    return !token_.empty();
  }

  void run(Clock::time_point began, Clock::time_point deadline, std::chrono::seconds loginEvery,
           std::chrono::seconds signupEvery, std::atomic<long>& budget, Tally* tally) {
    tally_ = tally;
    // Each weight is divided by their sum, so kRead comes up 250 times in 993, about a quarter.
    // The zero weights mean that sign-ups and logins are not drawn here.
    std::discrete_distribution<int> pick(kPerMille.begin(), kPerMille.end());
    // Picks a random first moment within one interval from the start, so that the clients do not
    // all send their costly requests together.
    auto spread = [&](std::chrono::seconds every) {
      return began +
             std::chrono::milliseconds(std::uniform_int_distribution<int64_t>(
                 0, std::chrono::duration_cast<std::chrono::milliseconds>(every).count())(random_));
    };
    Clock::time_point nextLogin = spread(loginEvery);
    Clock::time_point nextSignup = spread(signupEvery);
    // The budget is shared by all clients. fetch_sub returns the value before the subtraction, so
    // with 1 left one thread gets 1 and goes on, while the others get 0 or less and stop.
    while (Clock::now() < deadline && budget.fetch_sub(1) > 0) {
      Kind kind = static_cast<Kind>(pick(random_));
      // A request that is due replaces the one drawn. If both are due, the login goes now and the
      // sign-up on the next pass.
      if (Clock::now() >= nextLogin) {
        kind = kLogin;
        // Steps from the planned moment, not from now, so delays do not add up: a first login at 7
        // s with an interval of 20 s is followed by 27 and 47.
        nextLogin += loginEvery;
      } else if (Clock::now() >= nextSignup) {
        kind = kSignup;
        nextSignup += signupEvery;
      }
      // These three kinds call anyNote, which needs at least one note.
      if (notes_.empty() && (kind == kEdit || kind == kRead || kind == kRemove)) kind = kCreate;
      if (kind == kCreate && notes_.size() >= kMaxNotesPerAccount) kind = kRemove;
      step(kind);
    }
  }

 private:
  static std::string credentials(const std::string& username) {
    return "{\"username\":\"" + username + "\",\"password\":\"soak-pw\"}";
  }

  // Sends one request and counts it; false when no reply came or it was not `expected`.
  bool call(Kind kind, std::string_view path, const std::string& body, int expected,
            std::string* reply, const char* header = nullptr) {
    // Counted before the attempt, so the sent total exceeds the answered total by the socket
    // failures.
    ++tally_->sent[kind];
    int status = 0;
    const auto began = Clock::now();
    if (!connection_.post(path, body, header, &status, reply)) {
      ++tally_->socketErrors;
      return false;
    }
    const auto took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - began);
    // Recorded before the status is judged, so replies with a wrong status have a latency too.
    // Times are capped at UINT32_MAX microseconds, about 71 minutes, instead of wrapping.
    tally_->micros[kind].push_back(
        static_cast<uint32_t>(std::min<int64_t>(took.count(), UINT32_MAX)));
    if (status != expected) {
      ++tally_->wrongStatus[kind];
      // Five examples per client, each cut to 200 bytes of body, keep memory and output small when
      // every request goes wrong.
      if (tally_->examples.size() < 5) {
        tally_->examples.push_back(std::string(kKindNames[kind]) + ": " + std::to_string(status) +
                                   " " + reply->substr(0, 200));
      }
      return false;
    }
    return true;
  }

  // notes_ must not be empty: size() - 1 would wrap round to a huge upper bound.
  int64_t anyNote() {
    return notes_[std::uniform_int_distribution<size_t>(0, notes_.size() - 1)(random_)];
  }

  std::string content() {
    // 100 to 1,000 bytes, so edits vary the storage used.
    size_t size = std::uniform_int_distribution<size_t>(100, 1000)(random_);
    std::string text(size, 'x');
    // Every seventh byte becomes the next letter: 'a' at 0, 'b' at 7, and 'a' again at 182. Only
    // lower-case letters occur, so the text goes into JSON without escaping.
    for (size_t i = 0; i < size; i += 7) text[i] = static_cast<char>('a' + (i / 7) % 26);
    return text;
  }

  // Replaces the whole list with what the server reports; after a failure the old list stays. It
  // counts as a kList request also when it follows a create or an import.
  void refreshNotes() {
    std::string reply;
    if (call(kList, "/api/listnotes", tokenBody(token_), 200, &reply)) notes_ = idsOf(reply);
  }

  void step(Kind kind) {
    std::string reply;
    switch (kind) {
      case kSignup:
        // The "x" keeps names from colliding between clients: without it, soak1 with serial 12 and
        // soak11 with serial 2 would both be soak112. These accounts are not used afterwards.
        call(kSignup, "/api/signup", credentials(username_ + "x" + std::to_string(serial_++)), 200,
             &reply);
        break;
      case kLogin:
        // Only the status matters here: the reply is dropped and token_ stays the one from
        // sign-up.
        call(
            kLogin, "/api/login",
            "{\"passwordchange\":\"\",\"username\":\"" + username_ + "\",\"password\":\"soak-pw\"}",
            200, &reply, "X-Quillmere-Version: 200");
        break;
      case kCreate:
        if (call(kCreate, "/api/newnote",
                 tokenBody(token_, ",\"noteName\":\"note " + std::to_string(serial_++) + "\""), 200,
                 &reply)) {
          refreshNotes();  // the new note's id comes from the listing
        }
        break;
      case kEdit:
        call(kEdit, "/api/editnote",
             tokenBody(token_, ",\"noteId\":" + std::to_string(anyNote()) + ",\"title\":\"edited " +
                                   std::to_string(serial_++) + "\",\"content\":\"" + content() +
                                   "\""),
             200, &reply);
        break;
      case kList:
        refreshNotes();
        break;
      case kRead:
        call(kRead, "/api/readnote", tokenBody(token_, ",\"noteId\":" + std::to_string(anyNote())),
             200, &reply);
        break;
      case kRemove: {
        // The id is kept in a local because it is needed again after the reply. It came from
        // notes_, so the find below succeeds, and the note moves to removed_ only once the server
        // has answered 200.
        const int64_t id = anyNote();
        if (call(kRemove, "/api/removenote", tokenBody(token_, ",\"noteId\":" + std::to_string(id)),
                 200, &reply)) {
          notes_.erase(std::find(notes_.begin(), notes_.end(), id));
          removed_.push_back(id);
        }
        break;
      }
      case kExport:
        call(kExport, "/api/exportnotes", tokenBody(token_), 200, &reply);
        break;
      case kImport: {
        // A few notes at once, kept under the per-account bound.
        if (notes_.size() + 3 > kMaxNotesPerAccount) break;
        // The notes field is a JSON string that itself holds a JSON array, so the inner quotes
        // travel escaped: "notes":"[{\"created\":\"1700000000\",...}]".
        std::string list = "[";
        for (int i = 0; i < 3; ++i) {
          if (i > 0) list += ",";
          list +=
              "{\\\"created\\\":\\\"1700000000\\\",\\\"edited\\\":\\\"1700000000\\\","
              "\\\"title\\\":\\\"imported\\\",\\\"content\\\":\\\"" +
              std::to_string(serial_++) + "\\\"}";
        }
        list += "]";
        if (call(kImport, "/api/importnotes", tokenBody(token_, ",\"notes\":\"" + list + "\""), 200,
                 &reply)) {
          refreshNotes();
        }
        break;
      }
      case kBadToken:
        // Replaces the last character, so the token keeps its length but no longer matches.
        // signUpOwnAccount has made sure that token_ is not empty, so size() - 1 is in range.
        call(kBadToken, "/api/listnotes", tokenBody(token_.substr(0, token_.size() - 1) + "!"), 401,
             &reply);
        break;
      case kRemovedNote:
        // Until this client has removed a note there is no id to ask for, and the pass sends
        // nothing.
        if (removed_.empty()) break;
        call(kRemovedNote, "/api/readnote",
             tokenBody(token_, ",\"noteId\":" + std::to_string(removed_.back())), 422, &reply);
        break;
      // Named in place of a default branch, so that compiler warnings can point out a kind added
      // to the enum but not handled here.
      case kKinds:
        break;
    }
  }

  Connection connection_;
  int index_;
  std::mt19937 random_;
  // Not owned; set by run and required by call.
  Tally* tally_ = nullptr;
  std::string username_;
  std::string token_;
  // The ids this client believes it has, taken from listings and reduced by its own removals.
  std::vector<int64_t> notes_;
  std::vector<int64_t> removed_;
  uint64_t serial_ = 0;
};

// Takes the nearest rank from an ascending vector and turns microseconds into milliseconds. With
// 100 samples, 0.99 gives 0.99 * 99 + 0.5 = 98.51, so index 98.
double percentile(std::vector<uint32_t>& sorted, double fraction) {
  if (sorted.empty()) return 0;
  size_t at = static_cast<size_t>(fraction * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[at] / 1000.0;
}

// Sorts the caller's vector in place, which percentile relies on and which puts the maximum at the
// back.
void printLatency(const char* label, std::vector<uint32_t>& micros) {
  std::sort(micros.begin(), micros.end());
  std::printf("  %-24s %10zu  p50 %7.2f  p90 %7.2f  p99 %7.2f  p99.9 %7.2f  max %8.2f ms\n", label,
              micros.size(), percentile(micros, 0.5), percentile(micros, 0.9),
              percentile(micros, 0.99), percentile(micros, 0.999),
              micros.empty() ? 0.0 : micros.back() / 1000.0);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    die("usage: soak_load PORT SECONDS CONNECTIONS [--max-requests N] [--seed N] [--pause S] "
        "[--login-every S] [--signup-every S]");
  }
  const int port = static_cast<int>(argNumber(argv[1], "PORT"));
  const long seconds = argNumber(argv[2], "SECONDS");
  const int connections = static_cast<int>(argNumber(argv[3], "CONNECTIONS"));
  long maxRequests = 50'000'000;
  uint32_t seed = 1;
  long pauseSeconds = 0;
  long loginEvery = 20;
  long signupEvery = 60;
  // Options come as name and value, hence the step of 2.
  for (int i = 4; i + 1 < argc; i += 2) {
    std::string option = argv[i];
    if (option == "--max-requests") {
      maxRequests = argNumber(argv[i + 1], "--max-requests");
    } else if (option == "--seed") {
      seed = static_cast<uint32_t>(argNumber(argv[i + 1], "--seed"));
    } else if (option == "--pause") {
      pauseSeconds = argNumber(argv[i + 1], "--pause");
    } else if (option == "--login-every") {
      loginEvery = argNumber(argv[i + 1], "--login-every");
    } else if (option == "--signup-every") {
      signupEvery = argNumber(argv[i + 1], "--signup-every");
    } else {
      die("unknown option " + option);
    }
  }
  if (connections > 4096) die("at most 4096 connections");

  std::vector<Client> clients;
  // The vector reaches its full size before any client opens a socket, and it does not grow later,
  // so the threads can hold references to its elements.
  clients.reserve(static_cast<size_t>(connections));
  for (int i = 0; i < connections; ++i) clients.emplace_back(port, i, seed);

  // The accounts first, in parallel: each costs a password hash.
  const auto setupBegan = Clock::now();
  std::atomic<int> failedSignups{0};
  {
    std::vector<std::thread> threads;
    for (Client& client : clients) {
      // client refers to the element in the vector, so capturing it by reference outlasts the loop
      // pass. The plain counter i in the second loop has to be copied instead.
      threads.emplace_back([&] {
        if (!client.signUpOwnAccount()) ++failedSignups;
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  // Each connection needs its own account, so a single failure ends the run before any load is
  // sent.
  if (failedSignups > 0) die(std::to_string(failedSignups.load()) + " accounts could not be made");
  const double setupSeconds = std::chrono::duration<double>(Clock::now() - setupBegan).count();
  std::printf("ready: %d accounts signed up in %.1f s\n", connections, setupSeconds);
  // Output to a pipe or file is buffered, and without the flush a waiting script would not see
  // "ready" until after the pause.
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::seconds(pauseSeconds));

  // Sized in full before the threads start, so the pointers handed to run stay valid.
  std::vector<Tally> tallies(static_cast<size_t>(connections));
  std::atomic<long> budget{maxRequests};
  const auto began = Clock::now();
  const auto deadline = began + std::chrono::seconds(seconds);
  {
    std::vector<std::thread> threads;
    for (int i = 0; i < connections; ++i) {
      threads.emplace_back([&, i] {
        clients[i].run(began, deadline, std::chrono::seconds(loginEvery),
                       std::chrono::seconds(signupEvery), budget, &tallies[i]);
      });
    }
    for (std::thread& thread : threads) thread.join();
  }
  // Includes the requests that were still under way at the deadline, so it can be longer than
  // SECONDS.
  const double elapsed = std::chrono::duration<double>(Clock::now() - began).count();

  Tally total;
  for (Tally& tally : tallies) {
    for (int k = 0; k < kKinds; ++k) {
      total.sent[k] += tally.sent[k];
      total.wrongStatus[k] += tally.wrongStatus[k];
      total.micros[k].insert(total.micros[k].end(), tally.micros[k].begin(), tally.micros[k].end());
    }
    total.socketErrors += tally.socketErrors;
    for (const std::string& example : tally.examples) {
      if (total.examples.size() < 5) total.examples.push_back(example);
    }
  }
  uint64_t sent = 0, answered = 0, errors = total.socketErrors, refusals = 0;
  std::vector<uint32_t> all;
  for (int k = 0; k < kKinds; ++k) {
    sent += total.sent[k];
    answered += total.micros[k].size();
    errors += total.wrongStatus[k];
    // For these two kinds the expected status is the refusal itself, so answers minus wrong
    // statuses are the refusals that came as intended.
    if (k == kBadToken || k == kRemovedNote)
      refusals += total.micros[k].size() - total.wrongStatus[k];
    // Copied, not moved, because the vectors by kind are printed below as well.
    all.insert(all.end(), total.micros[k].begin(), total.micros[k].end());
  }

  std::printf("requests sent %llu, answered %llu in %.1f s: %.0f requests/s from %d connections\n",
              static_cast<unsigned long long>(sent), static_cast<unsigned long long>(answered),
              elapsed, static_cast<double>(answered) / elapsed, connections);
  std::printf("intended refusals %llu; errors %llu (wrong status %llu, socket failures %llu)\n",
              static_cast<unsigned long long>(refusals), static_cast<unsigned long long>(errors),
              static_cast<unsigned long long>(errors - total.socketErrors),
              static_cast<unsigned long long>(total.socketErrors));
  std::printf("latency per request (count, milliseconds):\n");
  printLatency("all", all);
  for (int k = 0; k < kKinds; ++k) printLatency(kKindNames[k], total.micros[k]);
  for (const std::string& example : total.examples)
    std::printf("  unexpected: %s\n", example.c_str());
  return errors == 0 ? 0 : 1;
}

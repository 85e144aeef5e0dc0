// The search benchmark's program: loads an account with notes of generated text, times
// POST /api/searchnotes through the real server, times the LIKE scan it replaces on the same
// file, measures newnote under concurrent searches, and measures the index's size and build.
//
//   search_bench load PORT TOKEN NOTES SEED
//       Imports NOTES notes (a few hundred words each, from SEED) in chunks; prints
//       "notes N text_bytes B" (the UTF-8 bytes of their titles and contents).
//   search_bench queries PORT TOKEN NOTES SEED ROUNDS OUT_FILE
//       Runs the query set (one, two and three words, present and absent; made from SEED as
//       the notes were) ROUNDS times over one keep-alive connection; prints for each kind
//       "kind K requests N median_ms M p99_ms P results R" and writes the queries to OUT_FILE.
//   search_bench like DB_FILE QUERY_FILE ROUNDS
//       The same queries as LIKE scans over every note of the account on the file (its own
//       read-only connection), all matches newest first: "kind K median_ms M first20_ms F",
//       F the same scan stopped at its first 20 matches (which, for common words, reads only
//       the newest notes and so is no scan of every note).
//   search_bench newnote PORT TOKEN SECONDS CONNECTIONS [SEARCH_TOKEN SEARCHERS QUERY_FILE]
//       newnote from CONNECTIONS clients for SECONDS, optionally with SEARCHERS clients
//       searching the account of SEARCH_TOKEN meanwhile with the queries of QUERY_FILE:
//       "newnote_per_s R searches_per_s S".
//   search_bench index DB_FILE
//       Sizes of the search indexes' tables against the note text: "index_bytes I (the
//       trigrams) words_bytes W (the words index and its vocabulary) text_bytes T".
//   search_bench previous DB_FILE COPY
//       Makes COPY a file of the version before the words index: the search tables of now
//       dropped, the trigram index built again from the notes in one transaction, kept by the
//       triggers of then: "build_s S", the time of that build. The server fills the words of
//       such a file at its start.
//   search_bench bare DB_FILE COPY
//       Makes COPY a file with no search index at all, which the server fills at its start.
//   search_bench fed DB_FILE
//       Waits (up to 20 minutes) until the server serving the file has fed its search indexes
//       every note, as after a load; prints "fed_after_s S".
//   search_bench triggers DB_FILE on|off
//       Takes the search away from the writes of a server serving the file, and gives it back:
//       off drops the triggers that list changes for the indexes and moves their mark past every
//       id, so that the writer finds nothing to feed; on makes the triggers again and sets the
//       mark to the highest id (the notes written in between stay out of the indexes: for
//       measuring newnote alone).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "search_bench: %s\n", message.c_str());
  std::exit(2);
}

// ---- Text ------------------------------------------------------------------------------------

// Common words of English prose, most frequent first; the generated tail follows them.
const char* const kCommon[] = {
    "the",     "of",      "and",     "to",      "in",      "is",      "that",    "for",
    "it",      "as",      "was",     "with",    "be",      "by",      "on",      "not",
    "he",      "this",    "are",     "or",      "his",     "from",    "at",      "which",
    "but",     "have",    "an",      "had",     "they",    "you",     "were",    "their",
    "one",     "all",     "we",      "can",     "her",     "has",     "there",   "been",
    "if",      "more",    "when",    "will",    "would",   "who",     "so",      "no",
    "she",     "other",   "its",     "may",     "these",   "what",    "them",    "than",
    "some",    "him",     "time",    "into",    "only",    "do",      "could",   "new",
    "about",   "two",     "then",    "first",   "also",    "after",   "any",     "like",
    "should",  "made",    "out",     "our",     "such",    "very",    "must",    "before",
    "over",    "most",    "where",   "through", "people",  "work",    "years",   "even",
    "much",    "back",    "because", "good",    "each",    "those",   "between", "life",
    "both",    "under",   "never",   "day",     "same",    "another", "know",    "while",
    "last",    "might",   "great",   "since",   "against", "right",   "three",   "states",
    "himself", "few",     "house",   "world",   "during",  "without", "again",   "place",
    "around",  "however", "home",    "small",   "found",   "thought", "went",    "part",
    "general", "high",    "school",  "number",  "meeting", "project", "invoice", "budget",
    "travel",  "garden",  "recipe",  "letter",  "book",    "music",   "doctor",  "family",
    "friday",  "monday",  "summer",  "winter",  "office",  "report",  "market",  "river",
    "morning", "evening", "coffee",  "window",  "paper",   "train",   "station", "question",
    "answer",  "problem", "system",  "service", "money",   "water",   "city",    "country",
};

// The vocabulary: the common words, then the words of an English word list (wamerican) in an
// order made from the seed, with Zipf weights over the whole list: a long tail of words, and
// letter sequences as English has them.
constexpr const char* kWordList = "/usr/share/dict/american-english";
constexpr size_t kVocabularySize = 60000;

struct Vocabulary {
  std::vector<std::string> words;
  std::vector<double> cumulative;

  explicit Vocabulary(unsigned seed) {
    for (const char* word : kCommon) words.emplace_back(word);
    std::ifstream list(kWordList);
    if (!list) die(std::string("no word list at ") + kWordList + " (package wamerican)");
    std::vector<std::string> tail;
    for (std::string word; std::getline(list, word);) {
      const bool plain = word.size() >= 3 && std::all_of(word.begin(), word.end(), [](char c) {
                           return c >= 'a' && c <= 'z';
                         });
      if (plain) tail.push_back(word);
    }
    std::mt19937 random(seed);
    std::shuffle(tail.begin(), tail.end(), random);
    for (std::string& word : tail) {
      if (words.size() == kVocabularySize) break;
      words.push_back(std::move(word));
    }
    double sum = 0;
    for (size_t rank = 1; rank <= words.size(); ++rank) {
      sum += 1.0 / std::pow(static_cast<double>(rank), 1.05);
      cumulative.push_back(sum);
    }
  }

  const std::string& pick(std::mt19937& random) const {
    std::uniform_real_distribution<double> at(0, cumulative.back());
    const auto found = std::upper_bound(cumulative.begin(), cumulative.end(), at(random));
    return words[std::min<size_t>(found - cumulative.begin(), words.size() - 1)];
  }
};

struct Note {
  std::string title;
  std::string content;
};

Note makeNote(const Vocabulary& vocabulary, std::mt19937& random) {
  Note note;
  const int titleWords = 2 + static_cast<int>(random() % 4);
  for (int i = 0; i < titleWords; ++i) {
    if (i > 0) note.title += ' ';
    std::string word = vocabulary.pick(random);
    if (i == 0) word[0] = static_cast<char>(std::toupper(word[0]));
    note.title += word;
  }
  const int words = 150 + static_cast<int>(random() % 250);
  bool sentenceStart = true;
  for (int i = 0; i < words; ++i) {
    if (i > 0) note.content += ' ';
    std::string word =
        random() % 40 == 0 ? std::to_string(random() % 10000) : vocabulary.pick(random);
    if (sentenceStart) word[0] = static_cast<char>(std::toupper(word[0]));
    note.content += word;
    sentenceStart = random() % 12 == 0;
    if (sentenceStart) note.content += random() % 8 == 0 ? "?" : ".";
    if (!sentenceStart && random() % 15 == 0) note.content += ',';
    if (sentenceStart && random() % 6 == 0) note.content += "\n\n";
  }
  note.content += '.';
  return note;
}

void appendJsonString(std::string& out, const std::string& text) {
  out += '"';
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      out += escape;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// ---- HTTP --------------------------------------------------------------------------------------

class Connection {
 public:
  explicit Connection(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      die("cannot connect to port " + std::to_string(port));
    }
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~Connection() { close(fd_); }

  // Posts `body` to `path`; the reply's status, its body in `reply`.
  int post(const std::string& path, const std::string& body, std::string* reply) {
    std::string request = "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: " +
                          "application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\n\r\n" + body;
    size_t sent = 0;
    while (sent < request.size()) {
      const ssize_t wrote = send(fd_, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (wrote <= 0) die("send failed");
      sent += static_cast<size_t>(wrote);
    }
    size_t headEnd;
    while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos) fill();
    const int status = std::atoi(buffer_.c_str() + 9);
    size_t length = 0;
    std::string head = buffer_.substr(0, headEnd);
    for (char& c : head) c = static_cast<char>(std::tolower(c));
    const size_t at = head.find("content-length:");
    if (at != std::string::npos) length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
    while (buffer_.size() < headEnd + 4 + length) fill();
    reply->assign(buffer_, headEnd + 4, length);
    buffer_.erase(0, headEnd + 4 + length);
    return status;
  }

 private:
  void fill() {
    char chunk[65536];
    const ssize_t got = recv(fd_, chunk, sizeof chunk, 0);
    if (got <= 0) die("the server closed the connection");
    buffer_.append(chunk, static_cast<size_t>(got));
  }
  int fd_ = -1;
  std::string buffer_;
};

// ---- Queries -------------------------------------------------------------------------------

struct Query {
  std::string kind;
  std::string text;
};

// Present queries take their words from one generated note (so some note holds them all);
// absent ones add a word no note holds. Words of three characters or more.
std::vector<Query> makeQueries(unsigned seed, int notes) {
  const Vocabulary vocabulary(seed);
  std::mt19937 random(seed);
  // 400 notes of the load, from all over it, made again from the same seed.
  std::vector<Note> sample;
  std::mt19937 picker(seed + 2);
  for (int i = 0; i < notes; ++i) {
    Note note = makeNote(vocabulary, random);
    if (picker() % static_cast<unsigned>(std::max(1, notes / 400)) == 0)
      sample.push_back(std::move(note));
  }
  std::mt19937 chooser(seed + 1);
  auto wordOf = [&](const Note& note) {
    std::vector<std::string> words;
    std::istringstream in(note.content);
    for (std::string word; in >> word;) {
      while (!word.empty() && std::ispunct(static_cast<unsigned char>(word.back())))
        word.pop_back();
      if (word.size() >= 3) words.push_back(word);
    }
    return words[chooser() % words.size()];
  };
  std::vector<Query> queries;
  const char* absent[] = {"zqxwv", "plorfnax", "vexquim", "qazzle", "snorkeltron", "wibblyx"};
  for (int i = 0; i < 20; ++i) {
    const Note& note = sample[chooser() % sample.size()];
    const std::string a = wordOf(note), b = wordOf(note), c = wordOf(note);
    const std::string none = std::string(absent[i % std::size(absent)]) + std::to_string(i);
    queries.push_back({"1 word present", a});
    queries.push_back({"2 words present", a + " " + b});
    queries.push_back({"3 words present", a + " " + b + " " + c});
    queries.push_back({"1 word absent", none});
    queries.push_back({"2 words absent", a + " " + none});
    queries.push_back({"3 words absent", a + " " + b + " " + none});
  }
  return queries;
}

std::vector<Query> readQueries(const char* path) {
  std::ifstream in(path);
  std::vector<Query> set;
  for (std::string line; std::getline(in, line);) {
    const size_t tab = line.find('\t');
    set.push_back({line.substr(0, tab), line.substr(tab + 1)});
  }
  if (set.empty()) die(std::string("no queries in ") + path);
  return set;
}

const std::vector<std::string> kKinds = {"1 word present", "2 words present", "3 words present",
                                         "1 word absent",  "2 words absent",  "3 words absent"};

double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t at =
      std::min(values.size() - 1, static_cast<size_t>(std::ceil(share * values.size())) - 1);
  return values[at];
}

std::string searchBody(const std::string& token, const std::string& query) {
  std::string body = "{\"secretKey\":\"" + token + "\",\"query\":";
  appendJsonString(body, query);
  return body + "}";
}

// ---- Commands ------------------------------------------------------------------------------

int load(int port, const std::string& token, int notes, unsigned seed) {
  const Vocabulary vocabulary(seed);
  std::mt19937 random(seed);
  Connection connection(port);
  size_t textBytes = 0;
  constexpr int kChunk = 5000;
  for (int done = 0; done < notes; done += kChunk) {
    std::string array = "[";
    for (int i = done; i < std::min(notes, done + kChunk); ++i) {
      const Note note = makeNote(vocabulary, random);
      textBytes += note.title.size() + note.content.size();
      if (i > done) array += ',';
      array += "{\"created\":\"1700000000\",\"edited\":\"1700000000\",\"title\":";
      appendJsonString(array, note.title);
      array += ",\"content\":";
      appendJsonString(array, note.content);
      array += '}';
    }
    array += ']';
    std::string body = "{\"secretKey\":\"" + token + "\",\"notes\":";
    appendJsonString(body, array);
    body += '}';
    std::string reply;
    const int status = connection.post("/api/importnotes", body, &reply);
    if (status != 200) die("import failed: " + std::to_string(status) + " " + reply);
  }
  std::printf("notes %d text_bytes %zu\n", notes, textBytes);
  return 0;
}

int queries(int port, const std::string& token, int notes, unsigned seed, int rounds,
            const char* out) {
  const std::vector<Query> set = makeQueries(seed, notes);
  std::ofstream file(out);
  for (const Query& query : set) file << query.kind << '\t' << query.text << '\n';
  Connection connection(port);
  std::string reply;
  // One warm round, unmeasured.
  for (const Query& query : set)
    connection.post("/api/searchnotes", searchBody(token, query.text), &reply);
  for (const std::string& kind : kKinds) {
    std::vector<double> times;
    std::map<std::string, double> slowest;  // each query's slowest time
    size_t results = 0;
    for (int round = 0; round < rounds; ++round) {
      for (const Query& query : set) {
        if (query.kind != kind) continue;
        const auto start = Clock::now();
        const int status =
            connection.post("/api/searchnotes", searchBody(token, query.text), &reply);
        times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
        slowest[query.text] = std::max(slowest[query.text], times.back());
        if (status != 200) die("search failed: " + reply);
        if (round == 0) results += static_cast<size_t>(std::count(reply.begin(), reply.end(), '{'));
      }
    }
    std::printf("kind %s requests %zu median_ms %.3f p99_ms %.3f results %zu\n", kind.c_str(),
                times.size(), percentile(times, 0.5), percentile(times, 0.99), results);
    // The queries behind the tail, to look into.
    std::vector<std::pair<double, std::string>> tail;
    for (const auto& [text, ms] : slowest) tail.emplace_back(ms, text);
    std::sort(tail.rbegin(), tail.rend());
    for (size_t i = 0; i < std::min<size_t>(3, tail.size()); ++i) {
      std::printf("slowest %s ms %.3f query %s\n", kind.c_str(), tail[i].first,
                  tail[i].second.c_str());
    }
  }
  return 0;
}

sqlite3* openFile(const char* path, int flags) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path, &db, flags, nullptr) != SQLITE_OK)
    die("cannot open " + std::string(path));
  sqlite3_busy_timeout(db, 5000);
  return db;
}

void exec(sqlite3* db, const std::string& sql) {
  char* error = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
    die(sql.substr(0, 80) + ": " + (error ? error : "?"));
  }
}

// One LIKE scan of the account's notes for `words`, newest first, stopped after `most` matches
// (0: none, every note is read); its time in ms.
double likeScan(sqlite3* db, const std::vector<std::string>& words, int most) {
  std::string sql = "SELECT id FROM notes WHERE creator = 1";
  for (size_t i = 0; i < words.size(); ++i) sql += " AND (title LIKE ? OR content LIKE ?)";
  sql += " ORDER BY id DESC";
  if (most > 0) sql += " LIMIT " + std::to_string(most);
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr);
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string pattern = "%" + words[i] + "%";
    sqlite3_bind_text(statement, static_cast<int>(2 * i + 1), pattern.c_str(), -1,
                      SQLITE_TRANSIENT);
    sqlite3_bind_text(statement, static_cast<int>(2 * i + 2), pattern.c_str(), -1,
                      SQLITE_TRANSIENT);
  }
  const auto start = Clock::now();
  while (sqlite3_step(statement) == SQLITE_ROW) {
  }
  const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  sqlite3_finalize(statement);
  return took;
}

int like(const char* dbPath, const char* queryFile, int rounds) {
  sqlite3* db = openFile(dbPath, SQLITE_OPEN_READONLY);
  const std::vector<Query> set = readQueries(queryFile);
  for (const std::string& kind : kKinds) {
    std::vector<double> every, first;
    for (int round = 0; round < rounds; ++round) {
      for (const Query& query : set) {
        if (query.kind != kind) continue;
        std::vector<std::string> words;
        std::istringstream split(query.text);
        for (std::string word; split >> word;) words.push_back(word);
        every.push_back(likeScan(db, words, 0));
        first.push_back(likeScan(db, words, 20));
      }
    }
    std::printf("kind %s median_ms %.3f first20_ms %.3f\n", kind.c_str(), percentile(every, 0.5),
                percentile(first, 0.5));
  }
  sqlite3_close(db);
  return 0;
}

int newnote(int port, const std::string& token, double seconds, int connections,
            const std::string& searchToken, int searchers, const char* queryFile) {
  std::atomic<bool> stop{false};
  std::atomic<long> created{0}, searched{0};
  std::vector<std::thread> threads;
  const std::vector<Query> set = searchers > 0 ? readQueries(queryFile) : std::vector<Query>{};
  for (int i = 0; i < connections; ++i) {
    threads.emplace_back([&] {
      Connection connection(port);
      std::string reply;
      const std::string body = "{\"secretKey\":\"" + token + "\",\"noteName\":\"load note\"}";
      while (!stop.load()) {
        if (connection.post("/api/newnote", body, &reply) != 200) die("newnote failed: " + reply);
        created.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < searchers; ++i) {
    threads.emplace_back([&, i] {
      Connection connection(port);
      std::string reply;
      for (size_t at = static_cast<size_t>(i); !stop.load(); at = (at + 7) % set.size()) {
        if (connection.post("/api/searchnotes", searchBody(searchToken, set[at].text), &reply) !=
            200) {
          die("search failed: " + reply);
        }
        searched.fetch_add(1);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (std::thread& thread : threads) thread.join();
  std::printf("newnote_per_s %.1f searches_per_s %.1f\n", created.load() / seconds,
              searched.load() / seconds);
  return 0;
}

int64_t single(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) != SQLITE_OK)
    die(sqlite3_errmsg(db));
  int64_t value = 0;
  if (sqlite3_step(statement) == SQLITE_ROW) value = sqlite3_column_int64(statement, 0);
  sqlite3_finalize(statement);
  return value;
}

// The trigram index's triggers of the version before the words index.
constexpr const char* kPreviousTriggers =
    "CREATE TRIGGER notes_search_insert AFTER INSERT ON notes BEGIN "
    "INSERT INTO notes_search (rowid, title, content) VALUES (NEW.id, json_quote(NEW.title), "
    "json_quote(NEW.content)); END; "
    "CREATE TRIGGER notes_search_delete AFTER DELETE ON notes BEGIN "
    "INSERT INTO notes_search (notes_search, rowid, title, content) VALUES ('delete', OLD.id, "
    "json_quote(OLD.title), json_quote(OLD.content)); END; "
    "CREATE TRIGGER notes_search_update AFTER UPDATE OF id, title, content ON notes BEGIN "
    "INSERT INTO notes_search (notes_search, rowid, title, content) VALUES ('delete', OLD.id, "
    "json_quote(OLD.title), json_quote(OLD.content)); "
    "INSERT INTO notes_search (rowid, title, content) VALUES (NEW.id, json_quote(NEW.title), "
    "json_quote(NEW.content)); END;";
// Every search table and trigger of now.
constexpr const char* kDropSearch =
    "DROP TRIGGER notes_search_mark_insert; DROP TRIGGER notes_search_mark_update; "
    "DROP TRIGGER notes_search_mark_delete; DROP TABLE notes_search_pending; "
    "DROP TABLE search_state; DROP TABLE search_vocab_trigrams; DROP TABLE search_vocab; "
    "DROP TABLE notes_words; DROP TABLE notes_search;";
constexpr const char* kIsTrigrams =
    "(name LIKE 'notes\\_search%' ESCAPE '\\' AND name <> 'notes_search_pending')";
constexpr const char* kIsWords =
    "(name LIKE 'notes\\_words%' ESCAPE '\\' OR name LIKE 'search\\_vocab%' ESCAPE '\\')";

int index(const char* dbPath) {
  sqlite3* db = openFile(dbPath, SQLITE_OPEN_READONLY);
  const int64_t indexBytes =
      single(db, std::string("SELECT SUM(pgsize) FROM dbstat WHERE ") + kIsTrigrams);
  const int64_t wordsBytes =
      single(db, std::string("SELECT SUM(pgsize) FROM dbstat WHERE ") + kIsWords);
  const int64_t textBytes = single(
      db, "SELECT SUM(LENGTH(CAST(title AS BLOB)) + LENGTH(CAST(content AS BLOB))) FROM notes");
  sqlite3_close(db);
  std::printf("index_bytes %lld words_bytes %lld text_bytes %lld\n",
              static_cast<long long>(indexBytes), static_cast<long long>(wordsBytes),
              static_cast<long long>(textBytes));
  return 0;
}

// A copy of the file without the search tables of now.
sqlite3* bareCopy(const char* dbPath, const char* copyPath) {
  sqlite3* db = openFile(dbPath, SQLITE_OPEN_READONLY);
  std::remove(copyPath);
  exec(db, "VACUUM INTO '" + std::string(copyPath) + "'");
  sqlite3_close(db);
  sqlite3* target = openFile(copyPath, SQLITE_OPEN_READWRITE);
  exec(target, std::string(kDropSearch) + " VACUUM;");
  return target;
}

int previous(const char* dbPath, const char* copyPath) {
  sqlite3* target = bareCopy(dbPath, copyPath);
  const auto start = Clock::now();
  exec(target,
       "BEGIN IMMEDIATE; CREATE VIRTUAL TABLE notes_search USING fts5(\n  title, content, "
       "content='', tokenize='trigram', detail='none'\n); " +
           std::string(kPreviousTriggers) +
           " INSERT INTO notes_search (rowid, title, content) SELECT id, json_quote(title), "
           "json_quote(content) FROM notes; COMMIT;");
  const double build = std::chrono::duration<double>(Clock::now() - start).count();
  sqlite3_close(target);
  std::printf("build_s %.2f\n", build);
  return 0;
}

int bare(const char* dbPath, const char* copyPath) {
  sqlite3_close(bareCopy(dbPath, copyPath));
  return 0;
}

int fed(const char* dbPath) {
  const auto start = Clock::now();
  for (;;) {
    sqlite3* db = openFile(dbPath, SQLITE_OPEN_READONLY);
    const int64_t unfed =
        single(db,
               "SELECT (SELECT COUNT(*) FROM notes WHERE id > s.indexed_through) + "
               "(SELECT COUNT(*) FROM notes_search_pending) FROM search_state s");
    sqlite3_close(db);
    const double waited = std::chrono::duration<double>(Clock::now() - start).count();
    if (unfed == 0) {
      std::printf("fed_after_s %.2f\n", waited);
      return 0;
    }
    if (waited > 1200) die("the search indexes were not fed in 20 minutes");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // between two looks
  }
}

int triggers(const char* dbPath, bool on) {
  sqlite3* db = openFile(dbPath, SQLITE_OPEN_READWRITE);
  if (on) {
    exec(db,
         "BEGIN IMMEDIATE; UPDATE search_state SET indexed_through = (SELECT MAX(id) FROM notes);");
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT sql FROM bench_saved_triggers", -1, &statement, nullptr) !=
        SQLITE_OK) {
      die(sqlite3_errmsg(db));
    }
    std::vector<std::string> saved;
    while (sqlite3_step(statement) == SQLITE_ROW) {
      saved.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
    }
    sqlite3_finalize(statement);
    for (const std::string& sql : saved) exec(db, sql);
    exec(db, "DROP TABLE bench_saved_triggers; COMMIT;");
  } else {
    exec(db,
         "BEGIN IMMEDIATE; CREATE TABLE bench_saved_triggers AS SELECT sql FROM sqlite_schema "
         "WHERE type = 'trigger' AND name LIKE 'notes\\_search\\_mark\\_%' ESCAPE '\\'; "
         "DROP TRIGGER notes_search_mark_insert; DROP TRIGGER notes_search_mark_update; "
         "DROP TRIGGER notes_search_mark_delete; "
         "UPDATE search_state SET indexed_through = 9223372036854775807; COMMIT;");
  }
  sqlite3_close(db);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  const std::string command = args.empty() ? "" : args[0];
  if (command == "load" && args.size() == 5) {
    return load(std::atoi(argv[2]), args[2], std::atoi(argv[4]),
                std::strtoul(argv[5], nullptr, 10));
  }
  if (command == "queries" && args.size() == 7) {
    return queries(std::atoi(argv[2]), args[2], std::atoi(argv[4]),
                   std::strtoul(argv[5], nullptr, 10), std::atoi(argv[6]), argv[7]);
  }
  if (command == "like" && args.size() == 4) return like(argv[2], argv[3], std::atoi(argv[4]));
  if (command == "newnote" && (args.size() == 5 || args.size() == 8)) {
    return newnote(std::atoi(argv[2]), args[2], std::atof(argv[4]), std::atoi(argv[5]),
                   args.size() == 8 ? args[5] : "", args.size() == 8 ? std::atoi(argv[7]) : 0,
                   args.size() == 8 ? argv[8] : nullptr);
  }
  if (command == "index" && args.size() == 2) return index(argv[2]);
  if (command == "previous" && args.size() == 3) return previous(argv[2], argv[3]);
  if (command == "bare" && args.size() == 3) return bare(argv[2], argv[3]);
  if (command == "fed" && args.size() == 2) return fed(argv[2]);
  if (command == "triggers" && args.size() == 3) return triggers(argv[2], args[2] == "on");
  die("usage: see the head of bench/search_bench.cpp");
}

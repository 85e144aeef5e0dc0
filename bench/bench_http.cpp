// Small HTTP/1.1 client for the benchmark scripts, loopback only.
//
//   bench_http request PORT METHOD PATH [--body TEXT | --body-file FILE] [--header 'N: v']...
//                      [--repeat N] [--timing] [--quiet] [--save-content-type FILE]
//       Sends the request N times (default 1) over one keep-alive connection and writes the
//       last reply's body to standard output (none with --quiet). With --repeat or --timing,
//       writes "min_s S median_s S" for the round trips (request written to last body byte read) to
//       standard error. Exits 1 when a reply is missing or its status is not 2xx.
//       --save-content-type writes the reply's Content-Type to FILE.
//   bench_http idle PORT COUNT HOLD_SECONDS
//       Opens COUNT keep-alive connections, sends GET /api/version on each and reads the
//       replies, prints "ready COUNT" and holds the connections open, idle, for HOLD_SECONDS
//       or until it is killed.
//   bench_http burst PORT COUNT METHOD PATH [--body TEXT] [--header 'N: v']... [--limit S]
//       Connects COUNT sockets first, then writes the same request on all of them at once and
//       waits for every reply (at most --limit seconds, default 120). Prints
//       "wall_s S ok N failed M first_s F median_s D": S from the first write to the last
//       reply byte, F and D the same for the first and the median reply.
//   bench_http parallel PORT COUNT METHOD PATH [--body TEXT | --body-file FILE] [--limit S]
//       COUNT clients at once, one thread each: every one connects, writes the whole request
//       (blocking, so a server that reads no further holds it back) and reads the reply.
//       Prints "wall_s S ok N failed M" (at most --limit seconds, default 600). Exits 1 when
//       a reply is missing or not 2xx.
//   bench_http import-body TOKEN COUNT CONTENT_BYTES
//       Writes an importnotes request body with COUNT notes to standard output.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& message) {
  std::fprintf(stderr, "bench_http: %s\n", message.c_str());
  std::exit(2);
}

long toNumber(const std::string& text, const char* what) {
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || value < 0) die(std::string(what) + " must be a number");
  return value;
}

int connectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) die(std::string("socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    die(std::string("connect: ") + std::strerror(errno));
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return fd;
}

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) die(std::string("write: ") + std::strerror(errno));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

struct Request {
  std::string method = "GET";
  std::string path = "/";
  std::string body;
  std::vector<std::string> headers;

  std::string bytes() const {
    std::string out = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (const std::string& header : headers) out += header + "\r\n";
    if (method != "GET" || !body.empty()) {
      out += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n";
    }
    out += "\r\n";
    out += body;
    return out;
  }
};

// Collects one reply from the bytes of a connection as they arrive: a body of announced length,
// or one in chunks (a streamed export), decoded.
class ReplyReader {
 public:
  // Feeds bytes; true once the whole reply is in.
  bool feed(const char* data, size_t size) {
    buffer_.append(data, size);
    return complete();
  }
  bool complete() {
    if (headerEnd_ == std::string::npos) {
      headerEnd_ = buffer_.find("\r\n\r\n");
      if (headerEnd_ == std::string::npos) return false;
      parseHead();
    }
    if (chunked_) return readChunks();
    return buffer_.size() >= headerEnd_ + 4 + contentLength_;
  }
  int status() const { return status_; }
  // The value of a header (name in lower case), empty when absent.
  std::string header(const std::string& lowerName) const {
    size_t at = lowerHead_.find("\r\n" + lowerName + ":");
    if (at == std::string::npos) return "";
    size_t begin = lowerHead_.find_first_not_of(" ", at + 3 + lowerName.size());
    size_t end = lowerHead_.find("\r\n", begin);
    return buffer_.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  }
  std::string body() const {
    return chunked_ ? decoded_ : buffer_.substr(headerEnd_ + 4, contentLength_);
  }
  void reset() {
    // Keeps bytes of a following reply, if the peer sent any.
    if (headerEnd_ != std::string::npos) {
      buffer_.erase(0, chunked_ ? chunkAt_ : headerEnd_ + 4 + contentLength_);
    }
    headerEnd_ = std::string::npos;
    contentLength_ = 0;
    status_ = 0;
    chunked_ = false;
    chunksDone_ = false;
    decoded_.clear();
  }

 private:
  void parseHead() {
    std::string head = buffer_.substr(0, headerEnd_);
    if (head.size() > 12) status_ = std::atoi(head.c_str() + 9);
    lowerHead_ = head;
    std::string& lower = lowerHead_;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower.find("\r\ntransfer-encoding: chunked") != std::string::npos) {
      chunked_ = true;
      chunkAt_ = headerEnd_ + 4;
      return;
    }
    size_t at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) die("reply without Content-Length");
    contentLength_ = std::strtoull(lower.c_str() + at + 17, nullptr, 10);
  }

  // Decodes the chunks that have come whole; true after the last, empty one.
  bool readChunks() {
    while (!chunksDone_) {
      const size_t lineEnd = buffer_.find("\r\n", chunkAt_);
      if (lineEnd == std::string::npos) return false;
      const size_t size = std::strtoull(buffer_.c_str() + chunkAt_, nullptr, 16);
      if (buffer_.size() < lineEnd + 2 + size + 2) return false;
      decoded_.append(buffer_, lineEnd + 2, size);
      chunkAt_ = lineEnd + 2 + size + 2;
      chunksDone_ = size == 0;
    }
    return true;
  }

  bool chunked_ = false;
  bool chunksDone_ = false;
  size_t chunkAt_ = 0;  // where the next chunk's size line begins
  std::string decoded_;
  std::string buffer_;
  std::string lowerHead_;
  size_t headerEnd_ = std::string::npos;
  size_t contentLength_ = 0;
  int status_ = 0;
};

// Reads one reply from a blocking socket; false when the peer closed first.
bool readReply(int fd, ReplyReader& reader) {
  char chunk[65536];
  while (!reader.complete()) {
    ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    reader.feed(chunk, static_cast<size_t>(n));
  }
  return true;
}

// Waits for one reply on each socket; returns the statuses (0 where none came in time). With
// `finished`, records when each connection's reply was complete (or the connection ended).
std::vector<int> collectReplies(const std::vector<int>& fds, Clock::time_point deadline,
                                std::vector<Clock::time_point>* finished) {
  std::vector<ReplyReader> readers(fds.size());
  std::vector<int> statuses(fds.size(), 0);
  std::vector<pollfd> waiting;
  for (int fd : fds) waiting.push_back({fd, POLLIN, 0});
  size_t open = fds.size();
  char chunk[65536];
  while (open > 0 && Clock::now() < deadline) {
    int timeout = static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    int ready = poll(waiting.data(), waiting.size(), std::max(timeout, 1));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) die(std::string("poll: ") + std::strerror(errno));
    for (size_t i = 0; i < waiting.size(); ++i) {
      if (waiting[i].fd < 0 || waiting[i].revents == 0) continue;
      ssize_t n = read(waiting[i].fd, chunk, sizeof(chunk));
      bool done = n <= 0;
      if (n > 0 && readers[i].feed(chunk, static_cast<size_t>(n))) {
        statuses[i] = readers[i].status();
        done = true;
      }
      if (done) {
        waiting[i].fd = -1;  // poll skips negative descriptors
        --open;
        if (finished != nullptr) finished->push_back(Clock::now());
      }
    }
  }
  return statuses;
}

// Reads --body, --body-file and --header options from argv[from...].
void readRequestOptions(int argc, char** argv, int from, Request& request,
                        std::vector<std::pair<std::string, std::string>>* rest) {
  for (int i = from; i < argc; ++i) {
    std::string option = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) die(option + " needs a value");
      return argv[++i];
    };
    if (option == "--body") {
      request.body = value();
    } else if (option == "--body-file") {
      std::ifstream in(value(), std::ios::binary);
      if (!in) die("cannot read the body file");
      std::ostringstream text;
      text << in.rdbuf();
      request.body = text.str();
    } else if (option == "--header") {
      request.headers.push_back(value());
    } else if (rest != nullptr && option.rfind("--", 0) == 0) {
      if (option == "--quiet" || option == "--timing") {
        rest->emplace_back(option, "");
      } else {
        rest->emplace_back(option, value());
      }
    } else {
      die("unknown option " + option);
    }
  }
}

int commandRequest(int argc, char** argv) {
  if (argc < 5) die("request PORT METHOD PATH [options]");
  int port = static_cast<int>(toNumber(argv[2], "PORT"));
  Request request;
  request.method = argv[3];
  request.path = argv[4];
  std::vector<std::pair<std::string, std::string>> rest;
  readRequestOptions(argc, argv, 5, request, &rest);
  long repeat = 1;
  bool quiet = false;
  bool timing = false;
  std::string contentTypeFile;
  for (auto& [option, value] : rest) {
    if (option == "--repeat") {
      repeat = std::max(1L, toNumber(value, "--repeat"));
    } else if (option == "--quiet") {
      quiet = true;
    } else if (option == "--timing") {
      timing = true;
    } else if (option == "--save-content-type") {
      contentTypeFile = value;
    } else {
      die("unknown option " + option);
    }
  }

  int fd = connectLoopback(port);
  const std::string bytes = request.bytes();
  std::vector<double> seconds;
  ReplyReader reader;
  std::string body;
  for (long round = 0; round < repeat; ++round) {
    auto start = Clock::now();
    writeAll(fd, bytes);
    if (!readReply(fd, reader)) die("connection closed before the reply");
    seconds.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    int status = reader.status();
    body = reader.body();
    if (!contentTypeFile.empty()) std::ofstream(contentTypeFile) << reader.header("content-type");
    if (status < 200 || status > 299) {
      std::fprintf(stderr, "bench_http: %s %s answered %d: %.300s\n", request.method.c_str(),
                   request.path.c_str(), status, body.c_str());
      return 1;
    }
    reader.reset();
  }
  close(fd);
  if (!quiet) std::fwrite(body.data(), 1, body.size(), stdout);
  if (repeat > 1 || timing) {
    std::sort(seconds.begin(), seconds.end());
    std::fprintf(stderr, "min_s %.6f median_s %.6f\n", seconds.front(),
                 seconds[seconds.size() / 2]);
  }
  return 0;
}

int commandIdle(int argc, char** argv) {
  if (argc != 5) die("idle PORT COUNT HOLD_SECONDS");
  int port = static_cast<int>(toNumber(argv[2], "PORT"));
  long count = toNumber(argv[3], "COUNT");
  long hold = toNumber(argv[4], "HOLD_SECONDS");
  Request request;
  request.path = "/api/version";
  const std::string bytes = request.bytes();

  std::vector<int> fds;
  for (long i = 0; i < count; ++i) fds.push_back(connectLoopback(port));
  for (int fd : fds) writeAll(fd, bytes);
  std::vector<int> statuses = collectReplies(fds, Clock::now() + std::chrono::seconds(30), nullptr);
  long ok = std::count(statuses.begin(), statuses.end(), 200);
  if (ok != count) die(std::to_string(count - ok) + " connections got no 200");
  std::printf("ready %ld\n", count);
  std::fflush(stdout);

  // Idle until the hold time runs out (or a signal ends the process).
  std::this_thread::sleep_for(std::chrono::seconds(hold));
  for (int fd : fds) close(fd);
  return 0;
}

int commandBurst(int argc, char** argv) {
  if (argc < 6) die("burst PORT COUNT METHOD PATH [options]");
  int port = static_cast<int>(toNumber(argv[2], "PORT"));
  long count = toNumber(argv[3], "COUNT");
  Request request;
  request.method = argv[4];
  request.path = argv[5];
  std::vector<std::pair<std::string, std::string>> rest;
  readRequestOptions(argc, argv, 6, request, &rest);
  long limit = 120;
  for (auto& [option, value] : rest) {
    if (option != "--limit") die("unknown option " + option);
    limit = toNumber(value, "--limit");
  }
  const std::string bytes = request.bytes();

  std::vector<int> fds;
  for (long i = 0; i < count; ++i) fds.push_back(connectLoopback(port));
  auto start = Clock::now();
  for (int fd : fds) writeAll(fd, bytes);
  std::vector<Clock::time_point> finished;
  std::vector<int> statuses = collectReplies(fds, start + std::chrono::seconds(limit), &finished);
  auto since = [&](Clock::time_point at) {
    return std::chrono::duration<double>(at - start).count();
  };
  // Replies in arrival order: served first come, first served, they spread evenly over the
  // wall time, and the median arrives about half-way.
  const double wall = finished.empty() ? 0.0 : since(finished.back());
  const double first = finished.empty() ? 0.0 : since(finished.front());
  const double median = finished.empty() ? 0.0 : since(finished[finished.size() / 2]);
  long ok = std::count_if(statuses.begin(), statuses.end(),
                          [](int status) { return status >= 200 && status <= 299; });
  std::printf("wall_s %.3f ok %ld failed %ld first_s %.3f median_s %.3f\n", wall, ok, count - ok,
              first, median);
  for (int fd : fds) close(fd);
  return ok == count ? 0 : 1;
}

int commandParallel(int argc, char** argv) {
  if (argc < 6) die("parallel PORT COUNT METHOD PATH [options]");
  int port = static_cast<int>(toNumber(argv[2], "PORT"));
  long count = toNumber(argv[3], "COUNT");
  Request request;
  request.method = argv[4];
  request.path = argv[5];
  std::vector<std::pair<std::string, std::string>> rest;
  readRequestOptions(argc, argv, 6, request, &rest);
  long limit = 600;
  for (auto& [option, value] : rest) {
    if (option != "--limit") die("unknown option " + option);
    limit = toNumber(value, "--limit");
  }
  const std::string bytes = request.bytes();
  request.body.clear();
  request.body.shrink_to_fit();

  std::vector<int> statuses(static_cast<size_t>(count), 0);
  std::vector<std::thread> clients;
  const auto start = Clock::now();
  for (long i = 0; i < count; ++i) {
    clients.emplace_back([&, i] {
      int fd = connectLoopback(port);
      // A client that gets no reply within the limit gives up; the reply counts as missing.
      timeval wait{static_cast<time_t>(limit), 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof(wait));
      setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof(wait));
      std::string_view left = bytes;
      while (!left.empty()) {
        ssize_t n = write(fd, left.data(), left.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        left.remove_prefix(static_cast<size_t>(n));
      }
      ReplyReader reader;
      if (left.empty() && readReply(fd, reader)) statuses[static_cast<size_t>(i)] = reader.status();
      close(fd);
    });
  }
  for (std::thread& client : clients) client.join();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  long ok = std::count_if(statuses.begin(), statuses.end(),
                          [](int status) { return status >= 200 && status <= 299; });
  std::printf("wall_s %.3f ok %ld failed %ld\n", wall, ok, count - ok);
  return ok == count ? 0 : 1;
}

int commandImportBody(int argc, char** argv) {
  if (argc != 5) die("import-body TOKEN COUNT CONTENT_BYTES");
  const std::string token = argv[2];
  long count = toNumber(argv[3], "COUNT");
  long contentBytes = toNumber(argv[4], "CONTENT_BYTES");
  // The notes travel as JSON text inside a JSON string, so their quotes are escaped once.
  std::string notes = "[";
  const long base = 1700000000;
  for (long i = 0; i < count; ++i) {
    if (i > 0) notes += ",";
    std::string content(static_cast<size_t>(contentBytes), 'a' + static_cast<char>(i % 26));
    notes += "{\\\"created\\\":\\\"" + std::to_string(base + i) + "\\\",\\\"edited\\\":\\\"" +
             std::to_string(base + 2 * i) + "\\\",\\\"title\\\":\\\"imported note " +
             std::to_string(i) + "\\\",\\\"content\\\":\\\"" + content + "\\\"}";
  }
  notes += "]";
  std::cout << "{\"secretKey\":\"" << token << "\",\"notes\":\"" << notes << "\"}";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  if (command == "request") return commandRequest(argc, argv);
  if (command == "idle") return commandIdle(argc, argv);
  if (command == "burst") return commandBurst(argc, argv);
  if (command == "parallel") return commandParallel(argc, argv);
  if (command == "import-body") return commandImportBody(argc, argv);
  die("usage: bench_http request|idle|burst|parallel|import-body ...");
}

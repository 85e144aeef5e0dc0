#include "server/reply_head.h"

#include <array>
#include <charconv>
#include <ctime>
#include <string_view>

namespace qm::http {

namespace {

std::string_view reasonPhrase(unsigned status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 409:
      return "Conflict";
    case 413:
      return "Request Entity Too Large";
    case 422:
      return "Unprocessable Entity";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    default:
      return "Unknown";
  }
}

// The Date header, formatted at most once a second per thread.
std::string_view httpDate() {
  thread_local std::time_t cachedSecond = 0;
  thread_local char cached[64];
  thread_local size_t cachedLength = 0;
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm utc;
    gmtime_r(&now, &utc);
    cachedLength = std::strftime(cached, sizeof(cached), "%a, %d %b %Y %H:%M:%S GMT", &utc);
    cachedSecond = now;
  }
  return {cached, cachedLength};
}

// The head of the most common replies up to and including its Date line, made at most once a
// second per thread: the status line, the cross-origin headers and the content type.
class HeadCache {
 public:
  // The cached start of the head, or empty when this reply's kind is not cached.
  std::string_view lookUp(const RoutedReply& routed, unsigned httpVersion) {
    const Reply& reply = routed.reply;
    if (!routed.location.empty() || !routed.headers.empty()) return {};
    const std::time_t now = std::time(nullptr);
    if (now != second_) {
      for (Entry& entry : entries_) entry.head.clear();
      second_ = now;
    }
    Entry* free = nullptr;
    for (Entry& entry : entries_) {
      if (entry.head.empty()) {
        if (free == nullptr) free = &entry;
        continue;
      }
      if (entry.status == reply.status && entry.httpVersion == httpVersion &&
          entry.crossOrigin == routed.crossOrigin && entry.contentType == reply.contentType) {
        return entry.head;
      }
    }
    if (free == nullptr) return {};  // a second with more kinds of reply than entries
    free->status = reply.status;
    free->httpVersion = httpVersion;
    free->crossOrigin = routed.crossOrigin;
    free->contentType = std::string(reply.contentType);
    startHead(routed, httpVersion, &free->head);
    return free->head;
  }

  // The head up to its Date line, for any reply.
  static void startHead(const RoutedReply& routed, unsigned httpVersion, std::string* out);

 private:
  struct Entry {
    unsigned status = 0;
    unsigned httpVersion = 0;
    bool crossOrigin = false;
    std::string contentType;
    std::string head;  // empty: unused
  };
  std::time_t second_ = 0;
  std::array<Entry, 8> entries_;
};

void HeadCache::startHead(const RoutedReply& routed, unsigned httpVersion, std::string* out) {
  const Reply& reply = routed.reply;
  out->append(httpVersion == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
  char number[24];
  auto end = std::to_chars(number, number + sizeof(number), reply.status).ptr;
  out->append(number, end);
  out->push_back(' ');
  out->append(reasonPhrase(reply.status));
  out->append("\r\n");
  if (routed.crossOrigin) {
    out->append(
        "Access-Control-Allow-Headers: *, Authorization\r\n"
        "Access-Control-Allow-Methods: *\r\n"
        "Access-Control-Allow-Origin: *\r\n");
  }
  if (!routed.location.empty()) {
    out->append("Location: ").append(routed.location).append("\r\n");
  }
  if (!reply.contentType.empty()) {
    out->append("Content-Type: ").append(reply.contentType).append("\r\n");
  }
  for (const auto& [name, value] : routed.headers) {
    out->append(name).append(": ").append(value).append("\r\n");
  }
  out->append("Date: ").append(httpDate()).append("\r\n");
}

}  // namespace

void serializeHead(const RoutedReply& routed, unsigned httpVersion, bool keepAlive, Framing framing,
                   size_t bodyBytes, std::string* out) {
  thread_local HeadCache cache;
  out->clear();
  const std::string_view start = cache.lookUp(routed, httpVersion);
  if (start.empty()) {
    HeadCache::startHead(routed, httpVersion, out);
  } else {
    out->append(start);
  }
  // A 304 has no body, and a length there would have to be that of the full representation.
  if (framing == Framing::kLength && routed.reply.status != 304) {
    out->append("Content-Length: ");
    char number[24];
    const auto end = std::to_chars(number, number + sizeof(number), bodyBytes).ptr;
    out->append(number, end);
    out->append("\r\n");
  }
  if (framing == Framing::kChunked) out->append("Transfer-Encoding: chunked\r\n");
  if (httpVersion == 10 && keepAlive) out->append("Connection: keep-alive\r\n");
  if (httpVersion != 10 && !keepAlive) out->append("Connection: close\r\n");
  out->append("\r\n");
}

}  // namespace qm::http

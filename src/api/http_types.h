// What a route handler sees of a request and what it hands back. The front fills a Request
// from the wire and writes the Reply; handlers never touch sockets.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <string>
#include <string_view>

namespace qm::http {

using RawRequest = boost::beast::http::request<boost::beast::http::string_body>;

struct Request {
  RawRequest& raw;
  std::string_view path;  // percent-decoded, without the query string

  std::string_view body() const { return raw.body(); }
  // Frees the body's memory once the handler has read what it needs from it; body() is empty
  // afterwards. A large body would otherwise stay beside everything built from it until the
  // reply is written.
  void releaseBody() const { std::string().swap(raw.body()); }
  // The first occurrence of a header (names match in any letter case), or empty.
  std::string_view header(std::string_view name) const {
    auto it = raw.find(boost::beast::string_view(name.data(), name.size()));
    if (it == raw.end()) return {};
    auto value = it->value();
    return {value.data(), value.size()};
  }
  bool hasHeader(std::string_view name) const {
    return raw.find(boost::beast::string_view(name.data(), name.size())) != raw.end();
  }
};

struct Reply {
  unsigned status = 200;
  std::string contentType;  // empty: no Content-Type header
  std::string body;
};

// A route handler: runs its steps in order and returns exactly one reply. It is a
// coroutine so that it can wait for the hashing pool without holding an I/O thread.
using Handler = boost::asio::awaitable<Reply> (*)(const Request&);

}  // namespace qm::http

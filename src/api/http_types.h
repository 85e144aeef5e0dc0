// What a route handler sees of a request and what it hands back. The front fills a Request
// from the wire and writes the Reply; handlers never touch sockets. A Request refers to the
// raw request its connection owns, valid until the reply is returned; a Reply is the
// handler's to hand over, and the front owns it from then on.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::http {

using RawRequest = boost::beast::http::request<boost::beast::http::string_body>;

struct Request {
  RawRequest& raw;
  std::string_view path;          // percent-decoded, without the query string
  boost::asio::ip::address peer;  // the TCP peer (api/client_address.h tells the client)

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

// Where a streamed reply's body goes (see Reply::stream): bytes are appended to buffer(), and
// sent whenever the producer, finding it full(), awaits flush().
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  virtual std::string& buffer() = 0;
  // The buffer holds a chunk worth sending.
  virtual bool full() const = 0;
  // Sends what the buffer holds and empties it. False when the client is gone or the write
  // failed: the producer should stop, since nothing it makes will be sent.
  virtual boost::asio::awaitable<bool> flush() = 0;
};

// How producing a streamed body ended.
struct StreamEnd {
  bool complete = true;  // the whole body was produced
  // Not complete: the reply to answer instead (its content type is the streamed reply's), or
  // none when the producer stopped because its client had gone.
  bool failed = false;
  unsigned failureStatus = 500;
  std::string failureBody;

  static StreamEnd done() { return {}; }
  static StreamEnd clientGone() { return {false, false, 0, {}}; }
  static StreamEnd failure(unsigned status, std::string body) {
    return {false, true, status, std::move(body)};
  }
};

struct Reply {
  Reply() = default;
  Reply(unsigned status, std::string_view contentType, std::string body)
      : status(status), contentType(contentType), body(std::move(body)) {}

  unsigned status = 200;
  std::string_view contentType;  // text that outlives the reply; empty: no Content-Type header
  std::string body;
  // A body of text that outlives the reply (a fixed reply), sent when `body` is empty.
  std::string_view fixedBody;
  // Headers beside Content-Type and Content-Length (Retry-After, say), as given.
  std::vector<std::pair<std::string, std::string>> headers;
  // When set, the body is produced while it is sent, into a BodyWriter, for bodies too large
  // to hold at once (`body` then stays empty). Until its first chunk goes out nothing is sent,
  // so a producer that fails early still gets its failure reply answered whole; a body
  // produced within one chunk is answered as any other reply. Once a chunk has gone out, the
  // body follows in chunks (to HTTP/1.0 clients, up to the close), and a later failure closes
  // the connection instead of ending the body: the client sees it incomplete, never a 200
  // with a bad body.
  std::function<boost::asio::awaitable<StreamEnd>(BodyWriter&)> stream;

  std::string_view bodyText() const { return body.empty() ? fixedBody : std::string_view(body); }
};

}  // namespace qm::http

// A streamed reply's body (see Reply::stream), sent as it is produced: held back until its
// first chunk is full, so that a body produced within one chunk, or a failure before then, is
// answered whole as any other reply; after that, the head and the chunks go out (to HTTP/1.0
// clients unframed, up to the close). Lives on the connection's serving thread for one reply;
// it refers to the connection's link, the routed reply and the head buffer, which outlive it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <string>
#include <string_view>

#include "api/http_types.h"
#include "server/reply_head.h"
#include "server/request_io.h"
#include "server/serving_state.h"

namespace qm::http {

class StreamedBody final : public BodyWriter {
 public:
  // A streamed body's chunks are this large; a body that fits in one is sent as a whole.
  static constexpr size_t kChunkBytes = 256 * 1024;

  StreamedBody(Link& link, const RoutedReply& routed, unsigned httpVersion, bool keepAlive,
               bool headRequest, const Limits& limits, std::string* head);

  std::string& buffer() override { return buffer_; }
  bool full() const override { return buffer_.size() >= kChunkBytes; }
  boost::asio::awaitable<bool> flush() override;

  // After the producer ended: answers what it produced, or its failure reply while nothing
  // has gone out yet. False when the connection must close.
  boost::asio::awaitable<bool> finish(StreamEnd end);

 private:
  boost::asio::awaitable<ErrorCode> writeChunk(std::string_view data);

  Link& link_;
  const RoutedReply& routed_;
  const unsigned httpVersion_;
  const bool keepAlive_;
  const bool headRequest_;
  const Limits& limits_;
  std::string* head_;
  std::string buffer_;
  bool started_ = false;
  Framing framing_ = Framing::kLength;
  ErrorCode ec_;
};

}  // namespace qm::http

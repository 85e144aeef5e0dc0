/*
 * Sends a reply body of unknown length while it is still being produced. The producer fills
 * buffer() and calls flush(); the first flush commits the reply to its status, head and framing,
 * and finish() then only ends the body. If no flush came, finish() still has a free choice and
 * sends an ordinary reply. The first write error is kept in ec_ and stops later writes.
 */
#include "server/streamed_body.h"

#include <charconv>

namespace qm::http {

namespace asio = boost::asio;

StreamedBody::StreamedBody(Link& link, const RoutedReply& routed, unsigned httpVersion,
                           bool keepAlive, bool headRequest, const Limits& limits,
                           std::string* head)
    : link_(link),
      routed_(routed),
      httpVersion_(httpVersion),
      keepAlive_(keepAlive),
      headRequest_(headRequest),
      limits_(limits),
      head_(head) {
  // 327,680 bytes: room for the append that takes the buffer past the chunk size, without a
  // reallocation.
  buffer_.reserve(kChunkBytes + kChunkBytes / 4);
}

asio::awaitable<bool> StreamedBody::flush() {
  if (ec_) co_return false;
  if (!started_) {
    // The first chunk: the head goes out with it, and the body is framed from here on.
    started_ = true;
    framing_ = httpVersion_ == 10 ? Framing::kUntilClose : Framing::kChunked;
    serializeHead(routed_, httpVersion_, framing_ == Framing::kChunked && keepAlive_, framing_, 0,
                  head_);
    ec_ = co_await writeAll(link_, *head_, {}, limits_);
  }
  // An empty buffer must not be written as a chunk, because a chunk of size zero ends the body.
  if (!ec_ && !buffer_.empty() && !headRequest_) ec_ = co_await writeChunk(buffer_);
  buffer_.clear();
  co_return !ec_;
}

asio::awaitable<bool> StreamedBody::finish(StreamEnd end) {
  if (!started_) {
    RoutedReply whole;
    whole.crossOrigin = routed_.crossOrigin;
    whole.reply.contentType = routed_.reply.contentType;
    if (end.complete) {
      whole.reply.status = routed_.reply.status;
      whole.reply.body = std::move(buffer_);
    } else if (end.failed) {
      whole.reply.status = end.failureStatus;
      whole.reply.body = std::move(end.failureBody);
    } else {
      co_return false;  // nobody is listening
    }
    ec_ = co_await writeReply(link_, whole, httpVersion_, keepAlive_, headRequest_, limits_, head_);
    co_return !ec_ && keepAlive_;
  }
  // Bytes have gone out under a 200: a failure can only cut the body short.
  if (!end.complete || ec_) co_return false;
  if (!buffer_.empty() && !headRequest_) ec_ = co_await writeChunk(buffer_);
  if (!ec_ && framing_ == Framing::kChunked && !headRequest_) {
    ec_ = co_await writeAll(link_, "0\r\n\r\n", {}, limits_);
  }
  // Without chunked framing the close itself marks the end of the body, so the connection cannot
  // be kept.
  co_return !ec_ && keepAlive_ && framing_ == Framing::kChunked;
}

asio::awaitable<ErrorCode> StreamedBody::writeChunk(std::string_view data) {
  if (framing_ == Framing::kUntilClose) co_return co_await writeAll(link_, {}, data, limits_);
  char size[24];
  // Writes the size in hexadecimal, keeping two bytes free for the line end: a full chunk of
  // 262,144 bytes starts with "40000\r\n".
  const auto end = std::to_chars(size, size + sizeof(size) - 2, data.size(), 16).ptr;
  end[0] = '\r';
  end[1] = '\n';
  ErrorCode ec = co_await writeAll(link_, std::string_view(size, end + 2 - size), data, limits_);
  if (!ec) ec = co_await writeAll(link_, "\r\n", {}, limits_);
  co_return ec;
}

}  // namespace qm::http

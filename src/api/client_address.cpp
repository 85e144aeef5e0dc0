/*
 * Works out a client's address in two stages. A text list is first parsed into network ranges, and
 * a request's peer and forwarded hops are then tested against them, from the nearest hop outward.
 * Peer, ranges and hops all pass through the same IPv4-mapping step, so an address compares equal
 * in either notation. The ranges must be parsed before lookups; with none, the peer itself is the
 * answer.
 */
#include "api/client_address.h"

#include <array>
#include <cstdint>

namespace qm::api {
namespace {

namespace ip = boost::asio::ip;

constexpr std::string_view kSeparators = ", \t";

std::string_view trimmed(std::string_view text) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

bool parseAddress(std::string_view text, ip::address* out) {
  // "[::1]" as some proxies write IPv6 addresses.
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  boost::system::error_code ec;
  ip::address address = ip::make_address(std::string(text), ec);
  if (ec) return false;
  *out = plainAddress(address);
  return true;
}

// The address's bytes, 4 for IPv4 and 16 for IPv6.
std::array<uint8_t, 16> bytesOf(const ip::address& address, size_t* size) {
  // Zero-filled, so the twelve bytes after an IPv4 address have a defined value.
  std::array<uint8_t, 16> bytes{};
  if (address.is_v4()) {
    const auto v4 = address.to_v4().to_bytes();
    std::copy(v4.begin(), v4.end(), bytes.begin());
    *size = 4;
  } else {
    const auto v6 = address.to_v6().to_bytes();
    std::copy(v6.begin(), v6.end(), bytes.begin());
    *size = 16;
  }
  return bytes;
}

}  // namespace

ip::address plainAddress(const ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address.to_v6());
  }
  return address;
}

// `out` is cleared first, so after a failure it holds the ranges that came before the bad item.
Status TrustedProxies::parse(std::string_view text, TrustedProxies* out) {
  out->ranges_.clear();
  while (!text.empty()) {
    const size_t start = text.find_first_not_of(kSeparators);
    if (start == std::string_view::npos) break;
    text.remove_prefix(start);
    // With no separator left, find_first_of gives npos, and min turns that into the rest of the
    // text.
    const size_t end = std::min(text.find_first_of(kSeparators), text.size());
    const std::string_view item = text.substr(0, end);
    text.remove_prefix(end);

    const size_t slash = item.find('/');
    Range range;
    if (!parseAddress(item.substr(0, slash), &range.network)) {
      return Status::Error("not an address or CIDR range: " + std::string(item));
    }
    // Judged after mapping, so an IPv4 network written in IPv6 form takes a prefix of at most 32.
    const unsigned bits = range.network.is_v4() ? 32 : 128;
    range.prefix = bits;
    if (slash != std::string_view::npos) {
      const std::string_view digits = item.substr(slash + 1);
      unsigned prefix = 0;
      // Three digits are enough for 128; a longer text is refused whatever value the loop computes
      // from it.
      bool valid = !digits.empty() && digits.size() <= 3;
      for (char c : digits) {
        valid = valid && c >= '0' && c <= '9';
        prefix = prefix * 10 + static_cast<unsigned>(c - '0');
      }
      if (!valid || prefix > bits) {
        return Status::Error("not an address or CIDR range: " + std::string(item));
      }
      range.prefix = prefix;
    }
    out->ranges_.push_back(range);
  }
  return Status::Ok();
}

bool TrustedProxies::contains(const ip::address& given) const {
  const ip::address address = plainAddress(given);
  size_t size = 0;
  const auto bytes = bytesOf(address, &size);
  for (const Range& range : ranges_) {
    // IPv4 bytes would otherwise be compared with the leading bytes of an IPv6 network.
    if (range.network.is_v4() != address.is_v4()) continue;
    size_t rangeSize = 0;
    const auto network = bytesOf(range.network, &rangeSize);
    bool match = true;
    // Compares from the highest bit down: a /12 checks all of byte 0 and the top four bits of byte
    // 1. Network bits past the prefix are ignored, and /0 matches its whole family.
    for (unsigned bit = 0; bit < range.prefix && match; ++bit) {
      const uint8_t mask = static_cast<uint8_t>(0x80u >> (bit % 8));
      match = (bytes[bit / 8] & mask) == (network[bit / 8] & mask);
    }
    if (match) return true;
  }
  return false;
}

std::string clientAddress(const http::Request& request, const TrustedProxies& trusted) {
  ip::address client = plainAddress(request.peer);
  if (trusted.empty() || !trusted.contains(client)) return client.to_string();
  // Every X-Forwarded-For header in order, as one list.
  std::vector<std::string_view> hops;
  auto [first, last] = request.raw.equal_range("X-Forwarded-For");
  for (auto it = first; it != last; ++it) {
    std::string_view value(it->value().data(), it->value().size());
    while (!value.empty()) {
      const size_t comma = std::min(value.find(','), value.size());
      if (std::string_view hop = trimmed(value.substr(0, comma)); !hop.empty()) {
        hops.push_back(hop);
      }
      // After the last hop `comma` equals the size, so the step past it must be capped.
      value.remove_prefix(std::min(comma + 1, value.size()));
    }
  }
  // With hops A, B, P and only P trusted, P is passed over and B is returned; A is not looked at.
  // If every hop is trusted, the left-most one is returned.
  for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
    ip::address address;
    if (!parseAddress(*hop, &address)) break;  // the proxy that wrote it is the client we know
    client = address;
    if (!trusted.contains(address)) break;
  }
  return client.to_string();
}

}  // namespace qm::api

// The client's address as the login throttle counts it: the TCP peer, or, when the peer is a
// proxy the operator trusts (TRUSTED_PROXIES), the address that proxy reports in
// X-Forwarded-For. Proxies append the address they were reached from, so the list is read from
// its right end: the right-most address that is not itself a trusted proxy is the client.
// Anything to the left of it was written by the client and is never believed.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "api/http_types.h"
#include "ground/status.h"

namespace qm::api {

// Addresses and CIDR ranges (IPv4 and IPv6). IPv4 addresses mapped into IPv6 are matched as
// IPv4.
class TrustedProxies {
 public:
  // Parses a list separated by commas or blanks, each item an address or address/prefix;
  // fails naming the first item that is neither. An empty text is an empty list.
  static Status parse(std::string_view text, TrustedProxies* out);
  bool contains(const boost::asio::ip::address& address) const;
  bool empty() const { return ranges_.empty(); }

 private:
  struct Range {
    boost::asio::ip::address network;
    unsigned prefix = 0;  // leading bits that must match
  };
  std::vector<Range> ranges_;
};

// IPv4 addresses mapped into IPv6 as plain IPv4, every other address as it is.
boost::asio::ip::address plainAddress(const boost::asio::ip::address& address);

// The client's address of `request` in text form, with `trusted` applied as described above.
// An X-Forwarded-For entry that is no address ends the walk at the proxy that wrote it.
std::string clientAddress(const http::Request& request, const TrustedProxies& trusted);

}  // namespace qm::api

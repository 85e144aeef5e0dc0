// The client's address behind proxies: the setting's syntax, range matching, and the walk
// through X-Forwarded-For from its right end.
#include "api/client_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm::api {
namespace {

namespace ip = boost::asio::ip;

// A failed parse is recorded with the offending text but does not stop the caller, because ASSERT
// macros cannot be used in a function that returns a value.
TrustedProxies parsed(const std::string& text) {
  TrustedProxies proxies;
  Status status = TrustedProxies::parse(text, &proxies);
  EXPECT_TRUE(status.ok()) << text << ": " << status.message();
  return proxies;
}

TEST(TrustedProxies, ParsesAddressesAndRangesAndRefusesTheRest) {
  // An empty setting and one holding only separators both parse successfully to an empty list, so
  // stray commas or blanks are not errors.
  EXPECT_TRUE(parsed("").empty());
  EXPECT_TRUE(parsed(" , ").empty());
  // Each string is one entry, so the error must repeat it whole. The prefixes 33 and 129 are one
  // past the 32 and 128 bits of their address families, and 0008 is refused although its numeric
  // value would fit.
  for (const char* bad : {"10.0.0/8", "10.0.0.1/33", "::1/129", "host.example", "10.0.0.1/",
                          "10.0.0.1/x", "1.2.3.4/0008"}) {
    TrustedProxies proxies;
    Status status = TrustedProxies::parse(bad, &proxies);
    EXPECT_FALSE(status.ok()) << bad;
    EXPECT_EQ(status.message(), std::string("not an address or CIDR range: ") + bad);
  }
}

TEST(TrustedProxies, MatchesByPrefix) {
  // The setting mixes a comma, a blank and both as separators, and writes one IPv6 address in
  // brackets; all four entries must be read for the table below to hold.
  const TrustedProxies proxies = parsed("10.1.0.0/16, 192.168.7.7 fd00::/8,[::1]");
  struct Case {
    const char* address;
    bool trusted;
  };
  for (const Case& c : std::vector<Case>{{"10.1.255.3", true},
                                         {"10.2.0.1", false},
                                         {"192.168.7.7", true},
                                         {"192.168.7.8", false},
                                         {"fd12:3456::1", true},
                                         {"fe80::1", false},
                                         {"::1", true},
                                         {"::ffff:10.1.2.3", true},  // IPv4 mapped into IPv6
                                         {"127.0.0.1", false}}) {
    EXPECT_EQ(proxies.contains(ip::make_address(c.address)), c.trusted) << c.address;
  }
  EXPECT_TRUE(parsed("0.0.0.0/0").contains(ip::make_address("203.0.113.9")));
  // A zero-length IPv4 prefix covers all of IPv4 but does not reach into IPv6.
  EXPECT_FALSE(parsed("0.0.0.0/0").contains(ip::make_address("2001:db8::1")));
}

TEST(ClientAddress, TheRightMostUntrustedHopOfATrustedPeer) {
  const TrustedProxies proxies = parsed("127.0.0.1 10.0.0.0/8");
  struct Case {
    const char* peer;
    std::vector<const char*> headers;
    const char* client;
  };
  for (const Case& c : std::vector<Case>{
           {"127.0.0.1", {}, "127.0.0.1"},
           {"127.0.0.1", {"203.0.113.5"}, "203.0.113.5"},
           {"127.0.0.1", {"198.51.100.1, 203.0.113.5"}, "203.0.113.5"},
           {"127.0.0.1", {"203.0.113.5, 10.0.0.7"}, "203.0.113.5"},
           {"127.0.0.1", {"203.0.113.5", "10.0.0.7 , 10.9.9.9"}, "203.0.113.5"},
           {"127.0.0.1", {"10.0.0.2, 10.0.0.7"}, "10.0.0.2"},  // every hop a proxy
           {"127.0.0.1", {"unknown, 10.0.0.7"}, "10.0.0.7"},   // the proxy that wrote it
           {"127.0.0.1", {"[2001:db8::5]"}, "2001:db8::5"},
           {"203.0.113.9", {"198.51.100.1"}, "203.0.113.9"},  // an untrusted peer
           {"::ffff:127.0.0.1", {"203.0.113.5"}, "203.0.113.5"},
       }) {
    http::RawRequest raw;
    for (const char* value : c.headers) raw.insert("X-Forwarded-For", value);
    const http::Request request{raw, "/api/login", ip::make_address(c.peer)};
    EXPECT_EQ(clientAddress(request, proxies), c.client) << c.peer;
  }
  http::RawRequest raw;
  raw.insert("X-Forwarded-For", "203.0.113.5");
  // With no proxies configured the peer itself is untrusted, so the header is ignored and the
  // peer's address is the answer.
  EXPECT_EQ(clientAddress({raw, "/", ip::make_address("127.0.0.1")}, TrustedProxies()),
            "127.0.0.1");
}

}  // namespace
}  // namespace qm::api

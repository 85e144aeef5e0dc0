// Which of the addresses a host name resolves to the server listens on.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>
#include <string>
#include <vector>

#include "server/http_server.h"

namespace qm::http {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::tcp;

TEST(ListenEndpoint, PrefersTheFirstIpv4AddressElseTakesTheFirst) {
  struct Case {
    std::vector<std::string> resolved;
    std::string chosen;
  };
  const Case cases[] = {
      {{"::1", "127.0.0.1"}, "127.0.0.1"},  // "localhost" where IPv6 comes first
      {{"127.0.0.1", "::1"}, "127.0.0.1"}, {{"::1", "fe80::1", "10.0.0.2", "10.0.0.3"}, "10.0.0.2"},
      {{"::1", "fe80::1"}, "::1"},         {{"192.0.2.7"}, "192.0.2.7"},
  };
  for (const Case& c : cases) {
    std::vector<tcp::endpoint> endpoints;
    for (const std::string& address : c.resolved) {
      endpoints.emplace_back(make_address(address), 8080);
    }
    const tcp::endpoint chosen = listenEndpoint(endpoints);
    EXPECT_EQ(chosen.address().to_string(), c.chosen) << c.resolved.front();
    EXPECT_EQ(chosen.port(), 8080);
  }
}

}  // namespace
}  // namespace qm::http

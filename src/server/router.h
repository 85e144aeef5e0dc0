// The route table and the dispatch of one request: exact, case-sensitive match on method and
// percent-decoded path; trailing-slash redirects (301 for GET, 307 otherwise, without
// cross-origin headers); the cross-origin middleware on everything else, which answers
// OPTIONS itself; the web client's files for GET and HEAD of their paths; 404 "404 page not
// found" for the rest.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/routes.h"

namespace qm::http {

// A reply plus the headers the front adds beside Content-Type and Content-Length.
struct RoutedReply {
  Reply reply;
  bool crossOrigin = false;                                  // add the three cross-origin headers
  std::string location;                                      // non-empty: a Location header
  std::vector<std::pair<std::string, std::string>> headers;  // further headers, as given
  // What answered, for the metrics: an index of routeTable(), or one of the kinds of
  // server/metrics/front_counts.h.
  int route = -1;
};

// Dispatches a request whose target has been checked; `rawRequest.target()` is decoded here.
// The handler may give the body's memory back (Request::releaseBody).
// `peer` is the connection's TCP peer, which the handlers see as Request::peer.
boost::asio::awaitable<RoutedReply> dispatch(RawRequest& rawRequest,
                                             const boost::asio::ip::address& peer = {});

}  // namespace qm::http

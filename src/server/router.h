// The dispatch of one request through the route table (api/routes.h): exact, case-sensitive
// match on method and percent-decoded path; trailing-slash redirects (301 for GET, 307
// otherwise, without cross-origin headers); the cross-origin middleware on everything else,
// which answers OPTIONS itself; the web client's files for GET and HEAD of their paths; 404
// "404 page not found" for the rest. A dispatch runs on the serving thread of its connection
// and resumes there; any number run at once on different threads. Every failure is a reply:
// only the cancellation of work the request waits for (its client hung up) ends it by an
// exception, boost::system::system_error with operation_aborted.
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
// The request belongs to the caller and must live until the reply is returned; the handler
// may give the body's memory back (Request::releaseBody). `peer` is the connection's TCP peer,
// which the handlers see as Request::peer.
boost::asio::awaitable<RoutedReply> dispatch(RawRequest& rawRequest,
                                             const boost::asio::ip::address& peer = {});

}  // namespace qm::http

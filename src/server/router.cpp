#include "server/router.h"

#include <algorithm>
#include <boost/url/parse.hpp>

#include "server/metrics/front_counts.h"
#include "server/static_assets.h"

namespace qm::http {

namespace {

struct Target {
  bool valid = false;
  std::string path;   // decoded
  std::string query;  // as sent, without '?'
  bool hasQuery = false;
};

// Origin form (/path?query) is what clients send; absolute form is accepted as HTTP/1.1
// requires of servers; "*" only makes sense for OPTIONS and matches no route.
// A character that stands for itself in an origin-form path: unreserved, a sub-delimiter,
// ":", "@" or "/". A target made only of these is valid and already its decoded path.
constexpr bool isPlainPathChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) !=
             std::string_view::npos;
}

Target parseTarget(std::string_view target) {
  Target parsed;
  // The common case, a plain path without escapes or query, needs no URL parser.
  if (target.starts_with('/') && std::all_of(target.begin(), target.end(), [](char c) {
        return isPlainPathChar(static_cast<unsigned char>(c));
      })) {
    parsed.valid = true;
    parsed.path = target;
    return parsed;
  }
  if (target == "*") {
    parsed.valid = true;
    parsed.path.push_back('*');
    return parsed;
  }
  auto url = target.starts_with('/') ? boost::urls::parse_origin_form(target)
                                     : boost::urls::parse_absolute_uri(target);
  if (!url) return parsed;
  parsed.valid = true;
  parsed.path = url->path();
  if (parsed.path.empty()) parsed.path.push_back('/');
  parsed.hasQuery = url->has_query();
  if (parsed.hasQuery) parsed.query = url->encoded_query();
  return parsed;
}

const Route* findRoute(std::string_view method, std::string_view path) {
  for (const Route& route : routeTable()) {
    if (route.method == method && route.path == path) return &route;
  }
  return nullptr;
}

// The route path that `path` reaches by adding or removing one trailing slash, if any.
const Route* findSlashVariant(std::string_view method, std::string_view path) {
  if (path == "/") return nullptr;
  for (const Route& route : routeTable()) {
    if (route.method != method) continue;
    std::string_view candidate = route.path;
    bool requestHasExtraSlash =
        path.size() == candidate.size() + 1 && path.back() == '/' && path.starts_with(candidate);
    bool requestLacksSlash = candidate.size() == path.size() + 1 && candidate.back() == '/' &&
                             candidate.starts_with(path);
    if (requestHasExtraSlash || requestLacksSlash) return &route;
  }
  return nullptr;
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

RoutedReply redirect(std::string_view method, const Route& route, const Target& target) {
  RoutedReply routed;
  routed.location = std::string(route.path);
  if (target.hasQuery) routed.location += "?" + target.query;
  if (method == "GET") {
    routed.reply.status = 301;
    routed.reply.contentType = "text/html; charset=utf-8";
    routed.reply.body =
        "<a href=\"" + htmlEscape(routed.location) + "\">Moved Permanently</a>.\n\n";
  } else {
    routed.reply.status = 307;
  }
  return routed;
}

// Whether any Accept-Encoding header of the request takes gzip.
bool takesGzip(const RawRequest& rawRequest) {
  auto [first, last] = rawRequest.equal_range(boost::beast::http::field::accept_encoding);
  for (auto it = first; it != last; ++it) {
    if (acceptsGzip(std::string_view(it->value().data(), it->value().size()))) return true;
  }
  return false;
}

// Every If-None-Match header of the request, joined as one list.
std::string ifNoneMatch(const RawRequest& rawRequest) {
  std::string joined;
  auto [first, last] = rawRequest.equal_range(boost::beast::http::field::if_none_match);
  for (auto it = first; it != last; ++it) {
    if (!joined.empty()) joined += ", ";
    joined.append(it->value().data(), it->value().size());
  }
  return joined;
}

}  // namespace

boost::asio::awaitable<RoutedReply> dispatch(RawRequest& rawRequest,
                                             const boost::asio::ip::address& peer) {
  auto methodText = rawRequest.method_string();
  std::string_view method(methodText.data(), methodText.size());
  auto targetText = rawRequest.target();
  Target target = parseTarget(std::string_view(targetText.data(), targetText.size()));

  RoutedReply routed;
  if (!target.valid) {
    routed.reply = Reply{400, "text/plain; charset=utf-8", "400 Bad Request"};
    co_return routed;
  }

  const Route* route = findRoute(method, target.path);
  if (route == nullptr) {
    if (const Route* variant = findSlashVariant(method, target.path)) {
      co_return redirect(method, *variant, target);
    }
  }

  // The cross-origin middleware: its headers go on every reply from here on, and it answers
  // pre-flight requests itself without reading the body.
  routed.crossOrigin = true;
  if (method == "OPTIONS") {
    routed.reply = Reply{200, "", ""};
    co_return routed;
  }
  if (route == nullptr) {
    // The web client's files answer GET and HEAD behind the same middleware.
    if (method == "GET" || method == "HEAD") {
      if (const StaticAsset* asset = findStaticAsset(target.path)) {
        RoutedReply assetRouted =
            assetReply(*asset, ifNoneMatch(rawRequest), takesGzip(rawRequest));
        assetRouted.crossOrigin = true;
        assetRouted.route = metrics::kStaticAsset;
        co_return assetRouted;
      }
    }
    routed.reply = Reply{404, "text/plain", "404 page not found"};
    co_return routed;
  }
  routed.route = static_cast<int>(route - routeTable().data());
  Request request{rawRequest, target.path, peer};
  api::Call call(request, route->sessionCode);
  routed.reply = co_await answer(*route, call);
  std::swap(routed.headers, routed.reply.headers);
  co_return routed;
}

}  // namespace qm::http

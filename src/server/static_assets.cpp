/*
 * Turns the embedded web files into a table once, then looks requests up in it and builds their
 * replies. The reply depends on two request headers: acceptsGzip reads the one, and its result
 * goes into assetReply together with the If-None-Match value. assetReply picks the representation
 * first and compares tags second, so the tag, the body and the headers describe the same bytes.
 */
#include "server/static_assets.h"

#include <boost/beast/core/string.hpp>
#include <vector>

#include "server/embedded_web.h"

namespace qm::http {

namespace {

// The page runs only its own files: no inline script or style, no framing, no <base>
// rewriting, and forms send only to this origin.
constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; base-uri 'none'; form-action 'self'; frame-ancestors 'none'";
// Every use revalidates, so a new build's page is never mixed with modules cached from an
// old one; the ETag keeps each check down to a 304.
constexpr std::string_view kCacheControl = "no-cache";

std::vector<StaticAsset> buildAssets() {
  std::vector<StaticAsset> assets;
  for (const embedded::File& file : embedded::files()) {
    std::string_view name = file.name;
    StaticAsset asset;
    if (name == "index.html") {
      asset.path = "/";
    } else if (name.starts_with("assets/")) {
      asset.path = "/" + std::string(name);
    } else {
      continue;  // nothing else under web/ is served
    }
    asset.contentType = contentTypeFor(name);
    // A view of the embedded bytes, not a copy: they must outlive the table.
    asset.body = {reinterpret_cast<const char*>(file.bytes), file.size};
    // The first 32 characters of the hash, inside the double quotes that are part of an entity
    // tag.
    asset.etag = "\"" + std::string(file.sha256).substr(0, 32) + "\"";
    // When gzip gains nothing, gzipBody stays empty, and assetReply takes that as the sign that
    // the asset has a single representation.
    if (file.gzipSize < file.size) {
      asset.gzipBody = {reinterpret_cast<const char*>(file.gzipBytes), file.gzipSize};
      // Another representation, so another tag: a cache never mixes the two up.
      asset.gzipEtag = "\"" + std::string(file.sha256).substr(0, 32) + "-gzip\"";
    }
    assets.push_back(std::move(asset));
  }
  return assets;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

std::span<const StaticAsset> staticAssets() {
  // Initialization of a local static runs once even when several threads arrive together. The
  // vector does not change afterwards, so the pointers findStaticAsset returns stay valid.
  static const std::vector<StaticAsset> assets = buildAssets();
  return assets;
}

const StaticAsset* findStaticAsset(std::string_view path) {
  for (const StaticAsset& asset : staticAssets()) {
    if (asset.path == path) return &asset;
  }
  return nullptr;
}

std::string_view contentTypeFor(std::string_view name) {
  struct Type {
    std::string_view extension, contentType;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".ico", "image/x-icon"},
      {".txt", "text/plain; charset=utf-8"},
      {".woff2", "font/woff2"},
  };
  // The order of the table does not matter, since no extension in it is the ending of another:
  // "data.json" does not end with ".js". The comparison is case-sensitive.
  for (const Type& type : kTypes) {
    if (name.ends_with(type.extension)) return type.contentType;
  }
  return "application/octet-stream";
}

bool ifNoneMatchHits(std::string_view ifNoneMatch, std::string_view etag) {
  if (trim(ifNoneMatch) == "*") return true;
  // Takes one tag off the front per round. For W/"a", "b" against "b", the first round compares
  // "a" and misses, the second compares "b" and hits.
  while (!ifNoneMatch.empty()) {
    size_t comma = ifNoneMatch.find(',');
    std::string_view candidate = trim(ifNoneMatch.substr(0, comma));
    ifNoneMatch =
        comma == std::string_view::npos ? std::string_view() : ifNoneMatch.substr(comma + 1);
    if (candidate.starts_with("W/")) candidate.remove_prefix(2);
    if (candidate == etag) return true;
  }
  return false;
}

// An empty value never enters the loop and gives false, so a request without the header gets the
// plain body.
bool acceptsGzip(std::string_view acceptEncoding) {
  while (!acceptEncoding.empty()) {
    const size_t comma = acceptEncoding.find(',');
    std::string_view coding = acceptEncoding.substr(0, comma);
    acceptEncoding =
        comma == std::string_view::npos ? std::string_view() : acceptEncoding.substr(comma + 1);
    std::string_view weight;
    // Splits "gzip; q=0.5" into the coding "gzip" and the weight "q=0.5"; without a semicolon the
    // weight stays empty and the coding is taken.
    if (const size_t semicolon = coding.find(';'); semicolon != std::string_view::npos) {
      weight = trim(coding.substr(semicolon + 1));
      coding = coding.substr(0, semicolon);
    }
    coding = trim(coding);
    if (!boost::beast::iequals(coding, "gzip") && coding != "*") continue;
    // "q=0", "q=0.0" and the like refuse it; any other weight takes it.
    if (weight.size() >= 2 && (weight[0] == 'q' || weight[0] == 'Q') && weight[1] == '=') {
      std::string_view value = weight.substr(2);
      // A zero starts with '0' and holds nothing but zeros and dots: "0.000" refuses, while "0.5"
      // is stopped by its 5 and accepts.
      const bool zero = !value.empty() && value[0] == '0' &&
                        value.find_first_not_of("0.", 0) == std::string_view::npos;
      if (zero) continue;
    }
    return true;
  }
  return false;
}

RoutedReply assetReply(const StaticAsset& asset, std::string_view ifNoneMatch, bool gzip) {
  RoutedReply routed;
  // A client that takes gzip still gets the plain body, under the plain tag, when the asset has no
  // compressed one.
  const bool compressed = gzip && !asset.gzipBody.empty();
  const std::string& etag = compressed ? asset.gzipEtag : asset.etag;
  if (!ifNoneMatch.empty() && ifNoneMatchHits(ifNoneMatch, etag)) {
    routed.reply = Reply{304, "", ""};
  } else {
    routed.reply.contentType = asset.contentType;
    routed.reply.fixedBody = compressed ? asset.gzipBody : asset.body;
  }
  // Set for the 304 as well as the full reply, so a revalidated copy is confirmed under the same
  // tag and caching rule.
  routed.headers = {
      {"ETag", etag},
      {"Cache-Control", std::string(kCacheControl)},
      {"Content-Security-Policy", std::string(kContentSecurityPolicy)},
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
  };
  // Depends on the asset, not on what this client got: the plain reply needs it too, or a shared
  // cache could reuse one client's representation for another.
  if (!asset.gzipBody.empty()) routed.headers.emplace_back("Vary", "Accept-Encoding");
  if (compressed) routed.headers.emplace_back("Content-Encoding", "gzip");
  return routed;
}

}  // namespace qm::http

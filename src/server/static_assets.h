// The web client the server carries: GET and HEAD of "/" answer the page (web/index.html) and
// of "/assets/NAME" the file web/assets/NAME, each with its content type, a strong ETag
// (a matching If-None-Match answers 304), Cache-Control and the page's security headers.
// The table is built on first use from the files the build embedded and never changes; any
// thread may read it.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "server/router.h"

namespace qm::http {

struct StaticAsset {
  std::string path;  // the request path that serves it: "/" or "/assets/NAME"
  std::string_view contentType;
  std::string_view body;
  std::string etag;  // quoted, from the build-time SHA-256 of the body
  // The body compressed with gzip, and its own entity tag; empty when that is no smaller.
  std::string_view gzipBody;
  std::string gzipEtag;
};

// Every served file, in the order of their names below web/.
std::span<const StaticAsset> staticAssets();

// The file served at the percent-decoded `path`, or null.
const StaticAsset* findStaticAsset(std::string_view path);

// The content type for a file name, by its extension.
std::string_view contentTypeFor(std::string_view name);

// Whether an If-None-Match value (a list of entity tags, or "*") names `etag`; entity tags
// compare weakly, as a conditional GET asks.
bool ifNoneMatchHits(std::string_view ifNoneMatch, std::string_view etag);

// Whether an Accept-Encoding value (a list of codings with optional weights) takes gzip:
// named, or by "*", with a weight above 0.
bool acceptsGzip(std::string_view acceptEncoding);

// The reply to GET or HEAD of `asset` (the front leaves out the body of a HEAD reply), given
// the request's If-None-Match values joined by ", " (empty when it sent none) and whether it
// takes gzip (then the compressed body, with Content-Encoding, when the asset has one).
RoutedReply assetReply(const StaticAsset& asset, std::string_view ifNoneMatch, bool gzip);

}  // namespace qm::http

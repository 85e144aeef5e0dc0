// The files of web/ as the build embedded them (cmake/embed_web.cmake writes the definition).
#pragma once

#include <cstddef>
#include <span>

namespace qm::http::embedded {

struct File {
  const char* name;  // path below web/, such as "index.html" or "assets/app.js"
  const unsigned char* bytes;
  size_t size;
  const char* sha256;              // lower-case hex digest of the bytes
  const unsigned char* gzipBytes;  // the bytes compressed with gzip
  size_t gzipSize;
};

// Every embedded file, sorted by name.
std::span<const File> files();

}  // namespace qm::http::embedded

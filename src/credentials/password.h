// Password hash texts: "scrypt:32768:8:1$SALT$HEX" with scrypt N=32768, r=8, p=1 and a
// 64-byte output as 128 lower-case hex digits. Each hash costs ~32 MiB and ~0.1 s of CPU:
// call these only from the hashing pool (hash_pool.h), never on an I/O thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ground/status.h"

namespace qm::credentials {

inline constexpr std::string_view kHashMethod = "scrypt:32768:8:1";

Status hash(std::string_view password, std::string_view salt, std::string* out);

// InvalidFormat unless the text has exactly three "$" fields and the first is kHashMethod;
// otherwise *match tells whether hashing `password` with the stored salt gives the same
// text (compared in constant time).
Status verifyHash(std::string_view werkzeugHash, std::string_view password, bool* match);

// True when the text has the shape of a password hash text (three fields, exact method).
bool looksLikeHashText(std::string_view text);

// The bare scrypt key derivation (RFC 7914) with any parameters: `length` raw bytes in
// *out. hash() is this with N=32768, r=8, p=1, 64 bytes; it is exposed for tests against
// published vectors and for the benchmark. Does not log.
Status scryptRaw(std::string_view password, std::string_view salt, uint64_t n, uint32_t r,
                 uint32_t p, size_t length, std::string* out);

}  // namespace qm::credentials

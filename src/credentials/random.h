// Random strings of letters and digits for salts (16 characters) and session tokens (512).
#pragma once

#include <cstdint>
#include <string>

#include "ground/status.h"

namespace qm::credentials {

inline constexpr char kSaltChars[] =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

// Each random byte b picks kSaltChars[b % 62]. A length below 1 logs a line and gives the
// empty string; a failing random source is logged and returned.
Status genSalt(int64_t length, std::string* out);

}  // namespace qm::credentials

// The legacy password an account keeps for clients below version 2.0. It is never stored in
// the clear: the column holds "nil" (none on record) or a password hash text.
#pragma once

#include <string_view>

#include "credentials/password.h"

namespace qm::api {

inline constexpr std::string_view kNoLegacyPassword = "nil";

// True when the text a client sent is stored unchanged: "nil", or a text that already is a
// password hash text (clients of version 2.0 may send the hash they made themselves). Every
// other text is stored as its hash with a new salt.
inline bool storeLegacyPasswordAsIs(std::string_view legacyPassword) {
  return legacyPassword == kNoLegacyPassword || credentials::looksLikeHashText(legacyPassword);
}

}  // namespace qm::api

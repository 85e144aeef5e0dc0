// The legacy password an account keeps for clients below version 2.0. Older servers kept it
// as a password hash text of the legacy chain (credentials/digest.h), and clients of version
// 2.0 copy that text over; a legacy login checks the chain of the given password against it.
// The column holds "nil" (none on record), such a hash text, or the placeholder below.
#pragma once

#include <cstdint>
#include <string_view>

#include "credentials/password.h"

namespace qm::api {

inline constexpr std::string_view kNoLegacyPassword = "nil";

// Rounds of the legacy chain that older servers hashed.
inline constexpr int64_t kLegacyChainRounds = 128;

// Stands for any other text a client recorded. No login could ever match such a text, and
// it may be a password in the clear, so it is not kept. Being neither nil nor a hash text,
// it reports a legacy password on record and makes a legacy login "Invalid hash format",
// just as the text itself would.
inline constexpr std::string_view kUncheckableLegacyPassword = "uncheckable";

// What the column stores for the text a client sent: nil and hash texts as they are, every
// other text as the placeholder.
inline std::string_view legacyPasswordToStore(std::string_view legacyPassword) {
  if (legacyPassword == kNoLegacyPassword || credentials::looksLikeHashText(legacyPassword)) {
    return legacyPassword;
  }
  return kUncheckableLegacyPassword;
}

}  // namespace qm::api

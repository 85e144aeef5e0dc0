// Hash chains and digests. hashSha3 is the legacy iterated SHA3-512 chain over hex text;
// tokenDigest is what the sessions table stores in place of a token.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qm::credentials {

// `iterations` rounds of: key = lower-case hex of SHA3-512(key). 0 or fewer: input as is.
std::string hashSha3(int64_t iterations, std::string_view input);
// Lower-case hex SHA-256 of the token.
std::string tokenDigest(std::string_view token);
// Constant-time equality of two byte strings (lengths may differ).
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace qm::credentials

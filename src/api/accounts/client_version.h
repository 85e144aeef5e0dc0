// The client-version check shared by sign-up, login and the legacy password route. Clients
// of version 2.0 and above send their version as a decimal integer in X-Quillmere-Version
// (2.0 is written 200); older clients send no such header.
#pragma once

#include <string_view>

#include "api/http_types.h"
#include "ground/status.h"

namespace qm::api {

inline constexpr std::string_view kVersionHeader = "X-Quillmere-Version";

struct ClientVersion {
  bool announced = false;          // the header was present with a non-empty value
  bool enableAPIVersion2 = false;  // announced a number of 200 or more
};

// Parses a header value: optional "+" or "-", one or more ASCII digits and nothing else,
// inside the signed 64-bit range (leading zeros allowed). An empty value announces nothing.
// A value that does not parse is an error whose text names the value.
Status parseClientVersion(std::string_view value, ClientVersion* out);

// The same for the request's first X-Quillmere-Version header.
Status checkClientVersion(const http::Request& request, ClientVersion* out);

}  // namespace qm::api

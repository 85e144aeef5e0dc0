// The settings the handlers read: the server secret, the storage quota and the login
// throttle's. Start-up hands them over once, before serving; nothing changes them afterwards.
#pragma once

#include <cstdint>
#include <string>

#include "api/client_address.h"

namespace qm::api {

struct Settings {
  std::string secretKey;
  int64_t maxStorage = 0;
  // Failed logins older than this no longer count (see accounts/login_throttle.h).
  int64_t loginWindowMs = 15 * 60 * 1000;
  // Peers whose X-Forwarded-For names the client (see client_address.h).
  TrustedProxies trustedProxies;
};

void configure(Settings settings);
const Settings& settings();

}  // namespace qm::api

// Settings: config.ini in the working directory, section [config], keys HOST, PORT,
// SECRET_KEY, MAX_STORAGE and the optional DATABASE_URL, DATABASE_CONNECTIONS,
// DATABASE_TIMEOUT, METRICS_PORT, METRICS_HOST, TRUSTED_PROXIES and LOGIN_WINDOW_SECONDS, each
// overridable by a non-empty environment variable CONFIG.HOST and so on. Read once at
// start-up and never changed afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "ground/status.h"

namespace qm::config {

struct Settings {
  std::string host;
  int64_t port = 0;
  std::string secretKey;
  int64_t maxStorage = 0;
  // A PostgreSQL connection URI; empty: the SQLite file database.db.
  std::string databaseUrl;
  // Connections to that database (and workers running on them); 0: one per usable CPU.
  int64_t databaseConnections = 0;
  // Seconds any one operation on that database may take, waits for a connection, for a lock
  // and for the server's answers included.
  int64_t databaseTimeout = 5;
  // The listener of /metrics and /ready; port 0: none.
  int64_t metricsPort = 0;
  std::string metricsHost = "127.0.0.1";
  // Proxies whose X-Forwarded-For names the client, as written (see api/client_address.h).
  std::string trustedProxies;
  // The login throttle's window in seconds.
  int64_t loginWindowSeconds = 15 * 60;
};

// Parses INI text and returns the members of the section "config" (any letter case), keyed
// by upper-cased key name; fails with the reader's error text when the text is unreadable.
Status parseIni(std::string_view text, std::map<std::string, std::string>* configSection);

// The integer setting syntax; 0 (= not set) for anything that does not parse or overflows.
int64_t parseIntegerSetting(std::string_view text);

// Start-up steps 1 to 5: every check, info, warning and fatal line. Returns the settings or
// ends the process with a fatal line.
Settings loadOrExit();

// The settings of this process (valid after loadOrExit()).
const Settings& settings();

}  // namespace qm::config

// The hosts of DATABASE_URL, each with the connection parameters that reach it alone, and the
// bounds every connection to them keeps. Connecting goes host by host, each with a deadline
// of its own, starting with the host that worked last: libpq's non-blocking connect applies no
// connect_timeout, so one silent host would otherwise hold the whole attempt.
//
// Made once per pool and shared by its connections, from any thread: only the host that
// worked last changes, atomically.
#pragma once

#include <libpq-fe.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "storage/postgres/url.h"

namespace qm::storage::postgres {

// How long one database operation may take when DATABASE_TIMEOUT is not set: as long as
// SQLite's busy timeout.
inline constexpr std::chrono::milliseconds kDefaultTimeout{5000};

class Hosts {
 public:
  // `timeout` bounds each operation: server-side as statement_timeout and lock_timeout, and
  // on the client as the deadline of each wait. Parameters the URI sets itself are kept.
  Hosts(std::string url, std::chrono::milliseconds timeout = kDefaultTimeout);
  Hosts(const Hosts&) = delete;
  Hosts& operator=(const Hosts&) = delete;

  const std::string& url() const { return url_; }
  std::chrono::milliseconds timeout() const { return timeout_; }
  size_t count() const { return hosts_.size(); }

  // The indexes of the hosts in the order to try them: the one that worked last first.
  std::vector<size_t> order() const;
  void worked(size_t index) const { lastGood_.store(index, std::memory_order_relaxed); }
  // Host `index` did not answer in time: if it was the one to try first, the next one is, so
  // the other connections reconnecting after a partition do not each wait for it again.
  void unanswered(size_t index) const {
    size_t expected = index;
    lastGood_.compare_exchange_strong(expected, (index + 1) % hosts_.size(),
                                      std::memory_order_relaxed);
  }

  // How long a connection attempt to one host may take: the URI's connect_timeout, else the
  // timeout shared among the hosts (at least a second), so that trying every host fits in it.
  std::chrono::milliseconds hostTimeout() const { return hostTimeout_; }

  // The arguments of PQconnectStartParams for host `index` (null-terminated arrays) and
  // whether libpq must read the dbname value as a URI (only for a URI it cannot parse,
  // so that libpq itself reports what is wrong).
  const char* const* keywords(size_t index) const { return hosts_[index].keywords.data(); }
  const char* const* values(size_t index) const { return hosts_[index].values.data(); }
  int expandDbname() const { return parsed_ ? 0 : 1; }

  // Where host `index` is, for messages (never the password).
  const ServerName& name(size_t index) const { return hosts_[index].name; }

 private:
  struct Host {
    std::vector<std::string> keys;
    std::vector<std::string> texts;
    std::vector<const char*> keywords;
    std::vector<const char*> values;
    ServerName name;
  };

  std::string url_;
  std::chrono::milliseconds timeout_;
  std::chrono::milliseconds hostTimeout_;
  bool parsed_ = false;
  std::vector<Host> hosts_;
  mutable std::atomic<size_t> lastGood_{0};
};

// "host H, port P, database D: why" for a failed attempt on host `index` (libpq's defaults,
// as `conn` used them, fill what the URI leaves out; null when no attempt was made).
std::string hostFailure(const Hosts& hosts, size_t index, PGconn* conn, std::string_view why);
// "cannot connect to PostgreSQL at <failure>; <failure>" without the password.
std::string connectFailure(const Hosts& hosts, const std::vector<std::string>& failures);
// "1.5 s", "5 s".
std::string secondsText(std::chrono::milliseconds duration);
// "no answer within 1.5 s".
std::string noAnswerWithin(std::chrono::milliseconds timeout);

}  // namespace qm::storage::postgres

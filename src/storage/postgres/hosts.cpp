/*
 * Turns one connection URI into a ready list of libpq keywords and values for each host, and words
 * the errors for hosts that fail. The constructor does the parsing, merges in the timeouts and
 * keepalive settings, and stores at least one host even when the URI cannot be parsed. order()
 * then yields indexes into that list, and hostFailure() takes such an index to name the host in an
 * error. connectFailure() joins those texts into one message.
 */
#include "storage/postgres/hosts.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <utility>

namespace qm::storage::postgres {
namespace {

// Idle connections are probed after 2 s without traffic, then every second, so a host cut
// off is noticed in a few seconds (tcp_user_timeout decides when the probes have failed),
// not after the kernel's two hours. The probes cost a packet a second per idle connection.
constexpr const char* kKeepalivesIdle = "2";
constexpr const char* kKeepalivesInterval = "1";
constexpr const char* kKeepalivesCount = "3";

// Keeps empty entries, so positions in the host, hostaddr and port lists still match: "a,,b" gives
// "a", "" and "b", and an empty text gives one empty entry.
std::vector<std::string> splitList(const std::string& list) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    parts.push_back(list.substr(start, comma == std::string::npos ? comma : comma - start));
    if (comma == std::string::npos) return parts;
    start = comma + 1;
  }
}

// The n-th entry of a comma-separated list given for each host, or its single value for all.
std::string entry(const std::vector<std::string>& list, size_t index) {
  if (list.empty()) return {};
  return list.size() == 1 ? list[0] : index < list.size() ? list[index] : std::string();
}

}  // namespace

// hostTimeout_ starts as the whole timeout and keeps that value for a URI that does not parse or
// whose connect_timeout is 0.
Hosts::Hosts(std::string url, std::chrono::milliseconds timeout)
    : url_(std::move(url)), timeout_(timeout), hostTimeout_(timeout) {
  PQconninfoOption* options = PQconninfoParse(url_.c_str(), nullptr);
  parsed_ = options != nullptr;
  if (!parsed_) {
    // libpq reads the URI itself and reports what is wrong with it.
    Host host;
    host.keys = {"dbname"};
    host.texts = {url_};
    checkUrl(url_, &host.name);
    hosts_.push_back(std::move(host));
  } else {
    std::vector<std::pair<std::string, std::string>> given;
    std::vector<std::string> hostList, addressList, portList;
    for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
      // libpq lists every keyword it knows; those the URI does not set have a null value.
      if (option->val == nullptr) continue;
      const std::string_view key = option->keyword;
      if (key == "host") {
        hostList = splitList(option->val);
      } else if (key == "hostaddr") {
        addressList = splitList(option->val);
      } else if (key == "port") {
        portList = splitList(option->val);
      } else {
        given.emplace_back(option->keyword, option->val);
      }
    }
    // Everything needed was copied into strings above, as the option values die here.
    PQconninfoFree(options);
    auto isGiven = [&given](std::string_view key) {
      return std::any_of(given.begin(), given.end(),
                         [key](const auto& p) { return p.first == key; });
    };
    const std::string ms = std::to_string(timeout_.count());
    // Ours first: a -c the URI's options give for the same setting comes later and wins.
    std::string serverOptions = "-c statement_timeout=" + ms + " -c lock_timeout=" + ms;
    // With a timeout of 5000 ms and "-c lock_timeout=100" in the URI, the text ends in "-c
    // lock_timeout=5000 -c lock_timeout=100", so 100 applies.
    for (auto& [key, value] : given) {
      if (key == "options") {
        serverOptions += " " + value;
      }
    }
    // The merged text replaces the URI's own entry, leaving a single "options" keyword.
    std::erase_if(given, [](const auto& p) { return p.first == "options"; });
    given.emplace_back("options", serverOptions);
    const std::pair<const char*, std::string> defaults[] = {
        {"fallback_application_name", "quillmere"}, {"keepalives", "1"},
        {"keepalives_idle", kKeepalivesIdle},       {"keepalives_interval", kKeepalivesInterval},
        {"keepalives_count", kKeepalivesCount},     {"tcp_user_timeout", ms},
    };
    for (const auto& [key, value] : defaults) {
      if (!isGiven(key)) given.emplace_back(key, value);
    }
    std::string database;
    for (const auto& [key, value] : given) {
      if (key == "dbname") database = value;
    }
    // At least one host, even when the URI names none: the division below and the modulo in
    // order() need a non-empty list.
    const size_t count = std::max({hostList.size(), addressList.size(), size_t{1}});
    for (size_t i = 0; i < count; ++i) {
      Host host;
      for (const auto& [key, value] : given) {
        host.keys.push_back(key);
        host.texts.push_back(value);
      }
      const std::pair<const char*, std::string> place[] = {{"host", entry(hostList, i)},
                                                           {"hostaddr", entry(addressList, i)},
                                                           {"port", entry(portList, i)}};
      for (const auto& [key, value] : place) {
        // An empty part is left out, which leaves the choice to libpq's own default.
        if (value.empty()) continue;
        host.keys.push_back(key);
        host.texts.push_back(value);
      }
      host.name.host = entry(hostList, i).empty() ? entry(addressList, i) : entry(hostList, i);
      host.name.port = entry(portList, i);
      host.name.database = database;
      hosts_.push_back(std::move(host));
    }
    if (isGiven("connect_timeout")) {
      for (const auto& [key, value] : given) {
        // As libpq reads it: 0 (or nothing readable) waits as long as the timeout allows.
        if (key == "connect_timeout" && std::atoi(value.c_str()) > 0) {
          hostTimeout_ = std::chrono::seconds(std::atoi(value.c_str()));
        }
      }
    } else {
      // An equal share of the timeout, but at least a second: 10 s over three hosts gives 3333 ms
      // each, while 2 s over four gives 1 s rather than 500 ms.
      hostTimeout_ = std::max<std::chrono::milliseconds>(
          std::chrono::seconds(1), timeout_ / static_cast<int64_t>(hosts_.size()));
    }
  }
  // These pointers refer to the strings in keys and texts, which must not change from here on. The
  // closing nulls mark the end of both arrays for libpq.
  for (Host& host : hosts_) {
    for (size_t i = 0; i < host.keys.size(); ++i) {
      host.keywords.push_back(host.keys[i].c_str());
      host.values.push_back(host.texts[i].c_str());
    }
    host.keywords.push_back(nullptr);
    host.values.push_back(nullptr);
  }
}

// Rotates the list to start at the last good host: with three hosts and lastGood_ at 1 the order
// is 1, 2, 0. A relaxed load is enough, since a stale value only changes which host comes first.
std::vector<size_t> Hosts::order() const {
  std::vector<size_t> order;
  const size_t first = lastGood_.load(std::memory_order_relaxed) % hosts_.size();
  for (size_t i = 0; i < hosts_.size(); ++i) order.push_back((first + i) % hosts_.size());
  return order;
}

// Parts the URI left empty are filled from what the connection used; without a connection they
// stay empty.
std::string hostFailure(const Hosts& hosts, size_t index, PGconn* conn, std::string_view why) {
  ServerName name = hosts.name(index);
  auto orDefault = [conn](std::string& part, char* (*used)(const PGconn*)) {
    if (!part.empty() || conn == nullptr) return;
    if (const char* value = used(conn)) part = value;
  };
  orDefault(name.host, PQhost);
  orDefault(name.port, PQport);
  orDefault(name.database, PQdb);
  return describe(name) + ": " + oneLine(why);
}

std::string secondsText(std::chrono::milliseconds duration) {
  // Rounds to the nearest tenth: 1250 ms becomes 13 tenths, "1.3 s", and 2000 ms prints as "2 s".
  const int64_t tenths = (duration.count() + 50) / 100;
  std::string seconds = std::to_string(tenths / 10);
  if (tenths % 10 != 0) seconds += "." + std::to_string(tenths % 10);
  return seconds + " s";
}

std::string noAnswerWithin(std::chrono::milliseconds timeout) {
  return "no answer within " + secondsText(timeout);
}

std::string connectFailure(const Hosts& hosts, const std::vector<std::string>& failures) {
  std::string message = "cannot connect to PostgreSQL at ";
  for (size_t i = 0; i < failures.size(); ++i) {
    if (i > 0) message += "; ";
    message += failures[i];
  }
  // Runs last, over the joined text, so that the reasons from libpq pass through it too.
  return withoutPassword(std::move(message), hosts.url());
}

}  // namespace qm::storage::postgres

// Helpers for the tests of the metrics listener: a server with one, its exposition read and
// looked into, and the TCP ports a process listens on.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace qm::test {

// A server with a metrics listener on a port of its own.
struct MeteredServer {
  explicit MeteredServer(TestServer::Options options = {})
      : metricsPort(freePort()), server(withMetrics(std::move(options), metricsPort)) {}
  static TestServer::Options withMetrics(TestServer::Options options, int port) {
    options.env["CONFIG.METRICS_PORT"] = std::to_string(port);
    return options;
  }
  // The exposition text (a test failure when it is not answered 200).
  std::string metrics() const {
    HttpResponse response = request(metricsPort, "GET", "/metrics");
    EXPECT_EQ(response.status, 200) << response.body;
    return response.body;
  }
  int metricsPort;
  TestServer server;
};

// The value of one series, written as the exposition writes it (labels in name order), e.g.
// quillmere_http_requests_total{code="200",route="/api/version"}; 0 when it is absent.
inline double seriesValue(const std::string& text, const std::string& series) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > series.size() && line.compare(0, series.size(), series) == 0 &&
        line[series.size()] == ' ') {
      return std::stod(line.substr(series.size() + 1));
    }
  }
  return 0;
}

// Reads the metrics until every one of `series` satisfies `holds` (given the values in the
// order named), or `timeout` passes; true when they did. How a test waits for the server to
// reach a state it cannot see from the API, instead of sleeping for long enough.
inline bool waitForMetrics(const MeteredServer& metered, const std::vector<std::string>& series,
                           const std::function<bool(const std::vector<double>&)>& holds,
                           std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const HttpResponse response = request(metered.metricsPort, "GET", "/metrics");
    if (response.status == 200) {
      std::vector<double> values;
      for (const std::string& name : series) values.push_back(seriesValue(response.body, name));
      if (holds(values)) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // between two looks
  }
}

// Every family's type, from the "# TYPE" lines.
inline std::map<std::string, std::string> familyTypes(const std::string& text) {
  std::map<std::string, std::string> types;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("# TYPE ", 0) != 0) continue;
    std::istringstream words(line.substr(7));
    std::string name, type;
    words >> name >> type;
    types[name] = type;
  }
  return types;
}

// The TCP ports on which process `pid` listens (IPv4 and IPv6).
inline std::set<int> listeningPorts(int pid) {
  std::set<std::string> inodes;
  const std::filesystem::path fds = "/proc/" + std::to_string(pid) + "/fd";
  for (const auto& entry : std::filesystem::directory_iterator(fds)) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    if (!ec && target.rfind("socket:[", 0) == 0) {
      inodes.insert(target.substr(8, target.size() - 9));
    }
  }
  std::set<int> ports;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
          timeout >> inode;
      if (state == "0A" && inodes.count(inode) > 0) {  // 0A: LISTEN
        ports.insert(std::stoi(local.substr(local.find(':') + 1), nullptr, 16));
      }
    }
  }
  return ports;
}

}  // namespace qm::test

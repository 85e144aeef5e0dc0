// A real Prometheus (Debian's binary) scrapes a test server's metrics listener once a second:
// the test asks Prometheus's HTTP API whether the target is up and for the rate of the request
// counter, polling until the answer is there.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "harness.h"
#include "metrics_support.h"

namespace qm::test {
namespace {

using namespace std::chrono_literals;

constexpr char kPrometheus[] = "/usr/bin/prometheus";

// Prometheus on a private port with its storage in a scratch directory, stopped at the end.
class PrometheusServer {
 public:
  PrometheusServer(const ScratchDir& dir, int targetPort) : port_(freePort()) {
    dir.write("prometheus.yml",
              "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
              "scrape_configs:\n  - job_name: quillmere\n    static_configs:\n"
              "      - targets: ['127.0.0.1:" +
                  std::to_string(targetPort) + "']\n");
    const std::string config = (dir.path() / "prometheus.yml").string();
    const std::string data = (dir.path() / "data").string();
    const std::string listen = "--web.listen-address=127.0.0.1:" + std::to_string(port_);
    const std::string log = (dir.path() / "prometheus.log").string();
    pid_ = fork();
    if (pid_ == 0) {
      FILE* out = freopen(log.c_str(), "w", stderr);
      (void)out;
      execl(kPrometheus, kPrometheus, ("--config.file=" + config).c_str(),
            ("--storage.tsdb.path=" + data).c_str(), listen.c_str(), "--log.level=warn",
            static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  ~PrometheusServer() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  PrometheusServer(const PrometheusServer&) = delete;
  PrometheusServer& operator=(const PrometheusServer&) = delete;

  // The first sample's value of an instant query, when the query has one.
  std::optional<double> query(const std::string& promql) const {
    std::string encoded;
    for (unsigned char c : promql) {
      if (std::isalnum(c) || c == '_') {
        encoded.push_back(static_cast<char>(c));
      } else {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        encoded += hex;
      }
    }
    HttpResponse response = request(port_, "GET", "/api/v1/query?query=" + encoded);
    if (response.status != 200) return std::nullopt;
    boost::system::error_code ec;
    const boost::json::value reply = boost::json::parse(response.body, ec);
    if (ec || !reply.is_object()) return std::nullopt;
    const auto* data = reply.as_object().if_contains("data");
    if (data == nullptr || !data->is_object()) return std::nullopt;
    const auto* result = data->as_object().if_contains("result");
    if (result == nullptr || !result->is_array() || result->as_array().empty()) {
      return std::nullopt;
    }
    const auto& value = result->as_array()[0].as_object().at("value").as_array();
    return std::stod(std::string(value[1].as_string()));
  }

  // Polls `promql` until `accept` takes its value, for at most `limit`.
  bool waitFor(const std::string& promql, const std::function<bool(double)>& accept,
               std::chrono::seconds limit, const std::function<void()>& meanwhile) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      meanwhile();
      if (std::optional<double> value = query(promql); value && accept(*value)) return true;
    }
    return false;
  }

  int port() const { return port_; }

 private:
  int port_;
  pid_t pid_ = -1;
};

TEST(PrometheusScrape, ARealPrometheusScrapesTheServer) {
  if (!std::filesystem::exists(kPrometheus)) {
    FAIL() << kPrometheus << " is missing: scripts/install-test-deps.sh installs it";
  }
  MeteredServer metered;
  ScratchDir dir;
  PrometheusServer prometheus(dir, metered.metricsPort);
  // The server's requests go on while Prometheus is asked, so that the rate has something to
  // see; each poll sends a few.
  const auto traffic = [&] {
    for (int i = 0; i < 5; ++i) EXPECT_EQ(metered.server.get("/api/version").status, 200);
  };
  EXPECT_TRUE(prometheus.waitFor(
      "up{job=\"quillmere\"}", [](double up) { return up == 1; }, 60s, traffic))
      << dir.read("prometheus.log");
  EXPECT_TRUE(prometheus.waitFor(
      "sum(rate(quillmere_http_requests_total{route=\"/api/version\",code=\"200\"}[5s]))",
      [](double rate) { return rate > 0; }, 60s, traffic))
      << dir.read("prometheus.log");
  EXPECT_TRUE(prometheus.waitFor(
      "quillmere_build_info", [](double info) { return info == 1; }, 30s, [] {}));
}

}  // namespace
}  // namespace qm::test

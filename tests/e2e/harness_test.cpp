// The harness's own promises that the other tests rest on: each test server has a port that
// nothing else on the machine is handed, and the server a test speaks to is its own.
#include "harness.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <vector>

namespace qm::test {
namespace {

constexpr int kPortsEach = 300;

std::set<int> takePorts(int count) {
  std::set<int> ports;
  for (int i = 0; i < count; ++i) ports.insert(freePort());
  return ports;
}

// Outgoing connections take their local port from this range: a test server's port there
// could be taken by any client (its own included) before the server listens.
TEST(Harness, PortsLieBelowTheRangeOfOutgoingConnections) {
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  int firstEphemeral = 0;
  ASSERT_TRUE(range >> firstEphemeral);
  for (int port : takePorts(20)) {
    EXPECT_GE(port, 1024);
    EXPECT_LT(port, firstEphemeral);
  }
}

// Two test processes running at once are never handed one port, nor one process twice.
TEST(Harness, PortsAreNeverHandedOutTwiceWhileTheirProcessRuns) {
  int reported[2];
  int finished[2];
  ASSERT_EQ(pipe(reported), 0);
  ASSERT_EQ(pipe(finished), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(reported[0]);
    close(finished[1]);
    for (int port : takePorts(kPortsEach)) {
      if (write(reported[1], &port, sizeof port) != sizeof port) _exit(1);
    }
    close(reported[1]);
    char done;
    _exit(read(finished[0], &done, 1) == 0 ? 0 : 1);  // holds its ports until told
  }
  close(reported[1]);
  close(finished[0]);
  std::set<int> childPorts;
  for (int port = 0; read(reported[0], &port, sizeof port) == sizeof port;) {
    childPorts.insert(port);
  }
  close(reported[0]);
  const std::set<int> ownPorts = takePorts(kPortsEach);
  close(finished[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  EXPECT_EQ(childPorts.size(), static_cast<size_t>(kPortsEach));
  EXPECT_EQ(ownPorts.size(), static_cast<size_t>(kPortsEach));
  std::vector<int> shared;
  for (int port : ownPorts) {
    if (childPorts.count(port) > 0) shared.push_back(port);
  }
  EXPECT_TRUE(shared.empty()) << shared.size() << " ports handed to both processes, such as "
                              << shared.front();
}

}  // namespace
}  // namespace qm::test

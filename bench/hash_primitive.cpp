// Throughput of the bare scrypt primitive with the password parameters (N=32768, r=8, p=1,
// 64 bytes): the ceiling that sign-up and login can reach, since each costs one or two of
// these on the hashing pool.
//
//   hash_primitive [THREADS [SECONDS]]
//
// THREADS defaults to the CPUs this process may use (the hashing pool's size), SECONDS to 5.
// Each thread hashes in a loop until the time is up; the result is hashes per second over
// all threads and the wall time of one hash as a thread sees it.
//
// Built by CMake as `hash_primitive` (linked with quillmere_core), or by hand after building
// the library:
//   g++ -std=c++20 -O2 -Isrc bench/hash_primitive.cpp build/libquillmere_core.a
//       -lcrypto -lspdlog -lfmt -pthread -o hash_primitive
// (one command line).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "credentials/password.h"
#include "ground/cpu.h"

namespace {

constexpr uint64_t kN = 32768;
constexpr uint32_t kR = 8;
constexpr uint32_t kP = 1;
static_assert(qm::credentials::kHashMethod == "scrypt:32768:8:1",
              "the benchmark must run the parameters that password hashes use");

long parsePositive(const char* text, const char* what) {
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 1) {
    std::fprintf(stderr, "%s must be a positive whole number, not \"%s\"\n", what, text);
    std::exit(2);
  }
  return value;
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned threads =
      argc > 1 ? static_cast<unsigned>(parsePositive(argv[1], "THREADS")) : qm::usableCpuCount();
  const long seconds = argc > 2 ? parsePositive(argv[2], "SECONDS") : 5;

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(seconds);
  std::atomic<uint64_t> hashes{0};
  std::atomic<bool> failed{false};

  std::vector<std::thread> workers;
  for (unsigned t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      // A different password per thread and round, so nothing can be reused between calls.
      std::string password = "benchmark password " + std::to_string(t) + "/";
      std::string derived;
      uint64_t mine = 0;
      while (Clock::now() < deadline) {
        qm::Status status = qm::credentials::scryptRaw(
            password + std::to_string(mine), "abcdefghijklmnop", kN, kR, kP, 64, &derived);
        if (!status.ok()) {
          std::fprintf(stderr, "scrypt failed: %s\n", status.message().c_str());
          failed = true;
          return;
        }
        ++mine;
      }
      hashes += mine;
    });
  }
  for (std::thread& worker : workers) worker.join();
  if (failed) return 1;

  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double perSecond = static_cast<double>(hashes) / elapsed;
  std::printf("threads %u, %.1f s, %llu hashes: %.1f hashes/s, %.1f ms per hash per thread\n",
              threads, elapsed, static_cast<unsigned long long>(hashes.load()), perSecond,
              hashes > 0 ? 1000.0 * elapsed * threads / static_cast<double>(hashes) : 0.0);
  return 0;
}

/*
 * Counts the CPUs in the affinity mask, falling back to the hardware count and then to 1, so
 * callers never get zero.
 */
#include "ground/cpu.h"

#include <sched.h>

#include <thread>

namespace qm {

unsigned usableCpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<unsigned>(count);
  }
  unsigned fallback = std::thread::hardware_concurrency();
  return fallback > 0 ? fallback : 1;
}

}  // namespace qm

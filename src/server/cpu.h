// The number of CPUs this process may run on (its affinity mask), which sizes every pool.
#pragma once

#include <thread>
#include <vector>

namespace qm {
unsigned usableCpuCount();
// The CPUs of the affinity mask, in ascending order (empty if the mask cannot be read).
std::vector<int> usableCpus();
// Restricts a thread to one CPU; a failure leaves it where it was.
void pinToCpu(std::thread& thread, int cpu);
}  // namespace qm

// The number of CPUs this process may run on (its affinity mask), which sizes every pool.
#pragma once

namespace qm {
unsigned usableCpuCount();
}

/*
 * Raises the nice value of the calling thread, addressed by its kernel thread id, relative to its
 * present value.
 */
#include "ground/thread_priority.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace qm {

bool lowerThisThreadPriority(int steps) {
  const auto self = static_cast<id_t>(gettid());
  // -1 is also a legitimate nice value, so only errno, cleared beforehand, tells a failure from
  // it.
  errno = 0;
  const int current = getpriority(PRIO_PROCESS, self);
  if (current == -1 && errno != 0) return false;
  return setpriority(PRIO_PROCESS, self, current + steps) == 0;
}

}  // namespace qm

// Lowering the scheduling priority of the calling thread alone (Linux: each thread has its own
// nice value). Any thread may lower its own; raising it again needs a privilege the server
// does not have, so a lowered thread stays lowered.
#pragma once

namespace qm {

// Adds `steps` (1 to 19) to the calling thread's nice value. Returns false, changing nothing,
// when the system refuses; a thread that keeps its priority still works, only unfavoured less.
bool lowerThisThreadPriority(int steps);

}  // namespace qm

// The text of GET /metrics: every figure of the server in the Prometheus text exposition
// format, made afresh for each scrape from the figures the parts keep (the front's per-thread
// counts, the hashing pool, the body budget, the storage, the internal errors, the process).
// Labels are few and fixed: a route of the route table, a status code, an error code; never a
// user, a token or an id. Safe from any thread.
#pragma once

#include <string>

#include "server/serving_state.h"

namespace qm::metrics {

std::string exposition(const http::ServingState& api);

}  // namespace qm::metrics

// The internal-error replies answered, counted by their error code (UNKNOWN-API-...), for the
// metrics. The codes are the handlers' fixed texts, so they are few. Rare by nature, so one
// mutex serves every thread. Safe from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace qm::api {

void countInternalError(std::string_view code);
// Every code answered so far with its count.
std::map<std::string, uint64_t> internalErrorCounts();

}  // namespace qm::api

// The settings the handlers read: the server secret and the storage quota. Start-up hands
// them over once, before serving; nothing changes them afterwards.
#pragma once

#include <cstdint>
#include <string>

namespace qm::api {

struct Settings {
  std::string secretKey;
  int64_t maxStorage = 0;
};

void configure(Settings settings);
const Settings& settings();

}  // namespace qm::api

/*
 * Holds one process-wide Settings without a lock, so configure() must finish before other threads
 * call settings().
 */
#include "api/settings.h"

#include <utility>

namespace qm::api {

namespace {
Settings& mutableSettings() {
  static Settings current;
  return current;
}
}  // namespace

void configure(Settings settings) { mutableSettings() = std::move(settings); }
const Settings& settings() { return mutableSettings(); }

}  // namespace qm::api

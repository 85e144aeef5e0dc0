/*
 * Sends each line through one shared spdlog logger to standard error and supplies the clock text
 * that callers put in their messages.
 */
#include "ground/log.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdlib>
#include <memory>

namespace qm::log {
namespace {

spdlog::logger& logger() {
  // The sink is mutex-guarded, which is what keeps lines of parallel requests whole.
  static const std::shared_ptr<spdlog::logger> instance = [] {
    auto sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    auto made = std::make_shared<spdlog::logger>("quillmere", sink);
    made->set_pattern("%Y/%m/%d %H:%M:%S %v", spdlog::pattern_time_type::local);
    made->set_level(spdlog::level::trace);
    // Trace is the lowest level, so every line is flushed as it is written.
    made->flush_on(spdlog::level::trace);
    return made;
  }();
  return *instance;
}

}  // namespace

void line(std::string_view message) {
  if (!message.empty() && message.back() == '\n') message.remove_suffix(1);
  // The message is passed as an argument, not as the format, so braces in it are printed
  // literally.
  logger().info("{}", message);
}

int64_t unixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string secondsColon() { return std::to_string(unixSeconds()) + ":"; }

// _Exit skips static destructors and exit handlers, so the logger is flushed by hand first.
void exitFatal() {
  logger().flush();
  std::_Exit(1);
}

}  // namespace qm::log

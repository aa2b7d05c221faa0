/*
 * Decides whether a database failure is logged now or held back, using one throttle shared by all
 * threads.
 */
#include "request_dblog.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "logger.h"
#include "logthrottle.h"

namespace tollgate {
namespace {

const utils::Duration kInterval = 10 * utils::Second;

struct Throttle {
  std::mutex mu;
  std::shared_ptr<utils::LogThrottle> t = std::make_shared<utils::LogThrottle>(kInterval);
};

// Allocated once and not deleted, so it outlives static destruction.
Throttle& State() {
  static auto* s = new Throttle;
  return *s;
}

}  // namespace

std::optional<std::string> RequestDbFailureText(std::string_view errText, std::source_location site) {
  std::shared_ptr<utils::LogThrottle> t;
  {
    // The lock covers only the pointer copy; the copy keeps this throttle alive if
    // ConfigRequestDbLogClock swaps it meanwhile.
    std::lock_guard lk(State().mu);
    t = State().t;
  }
  std::string kind = site.file_name();
  kind += ':';
  kind += std::to_string(site.line());
  kind += '\n';
  // Cutting the text bounds the key's length.
  kind.append(errText.substr(0, utils::kLogTextMax));
  auto held = t->Allow(kind);
  if (!held) return std::nullopt;
  return utils::LogText(errText) + utils::HeldBackSuffix(*held);
}

void ConfigRequestDbLogClock(const utils::Clock* clock) {
  auto t = std::make_shared<utils::LogThrottle>(kInterval, clock);
  std::lock_guard lk(State().mu);
  State().t = std::move(t);
}

}  // namespace tollgate

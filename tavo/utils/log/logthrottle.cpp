/*
 * Tracks, per kind, when a line last went through and how many were held since, and makes room by
 * forgetting the kind let through longest ago.
 */
#include "logthrottle.h"

#include <algorithm>
#include <chrono>

#include "fmt.h"

namespace utils {

LogThrottle::LogThrottle(Duration interval, const Clock* clock, size_t maxKinds)
    : interval_(interval), clock_(clock ? clock : &SystemClock::Instance()), maxKinds_(std::max<size_t>(maxKinds, 1)) {}

std::optional<int64_t> LogThrottle::Allow(std::string_view kind) {
  // Read before the lock is taken, so another thread may have stored a later time by then; the
  // negative difference is below a positive interval and holds the line.
  const auto now = clock_->Mono();
  const auto every = std::chrono::nanoseconds(interval_.Nanoseconds());
  std::lock_guard lk(mu_);
  auto it = kinds_.find(std::string(kind));
  if (it == kinds_.end()) {
    if (kinds_.size() >= maxKinds_) {
      auto oldest = std::min_element(kinds_.begin(), kinds_.end(),
                                     [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
      kinds_.erase(oldest);
    }
    kinds_.emplace(std::string(kind), Entry{now, 0});
    return 0;
  }
  Entry& e = it->second;
  if (now - e.last < every) {
    e.held++;
    return std::nullopt;
  }
  int64_t held = e.held;
  e = Entry{now, 0};
  return held;
}

std::string HeldBackSuffix(int64_t held) {
  if (held <= 0) return "";
  return Sprintf(" (%d more like it held back)", held);
}

}  // namespace utils

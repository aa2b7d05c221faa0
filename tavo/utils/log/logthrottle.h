// Holds back repeated log lines: a line of one kind is let through at most
// once per interval, and the line let through tells how many of that kind
// were held back since the last one. Used where a lasting fault (a database
// outage, a full queue) would otherwise write a line per request.
//
//   static utils::LogThrottle throttle(10 * utils::Second);
//   if (auto held = throttle.Allow(err.Text()))
//     log->Warnf("...%s", utils::HeldBackSuffix(*held));
//
// Thread rule: any thread may call Allow at any time (one internal lock).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "clock.h"
#include "timeutil.h"

namespace utils {

class LogThrottle {
 public:
  // At most maxKinds kinds are tracked; past that the oldest is forgotten
  // (its next line goes through at once).
  explicit LogThrottle(Duration interval, const Clock* clock = nullptr, size_t maxKinds = 256);

  // nullopt: hold this line back. Otherwise log it; the value is the number
  // of lines of this kind held back since the last one let through.
  std::optional<int64_t> Allow(std::string_view kind);

 private:
  struct Entry {
    Clock::MonoTime last;
    int64_t held = 0;
  };
  const Duration interval_;
  const Clock* clock_;
  const size_t maxKinds_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> kinds_;
};

// "" for 0; else " (<n> more like it held back)".
std::string HeldBackSuffix(int64_t held);

}  // namespace utils

// The value library's clock wheel: one process-wide TimeWheelWorker (500 ms
// tick, 7200 slots, so waits of up to an hour) whose tick keeps a cached
// clock, the current time cut down to a whole multiple of 50 ms. It is started
// by InitClockWheel or on the first CachedNow, never by a static initializer,
// and never stopped.
#pragma once

#include <atomic>
#include <cstdint>

#include "clock.h"
#include "timeutil.h"
#include "timewheelworker.h"

namespace JexCommonLib {

// A time stored whole, replaced atomically: a reader sees the previous or the
// new time, never a mixture.
class CachedClock {
 public:
  static constexpr int64_t kStepNanos = 50'000'000;

  // Stores clock.Now() cut down to the step.
  void Refresh(const utils::Clock& clock);
  // The stored time (local); the Unix epoch before the first Refresh.
  utils::Time Now() const;

 private:
  std::atomic<int64_t> unixNanos_{0};
};

// Starts the package's worker once (the clock is stored before its first
// tick); later calls return the same worker.
TimeWheelWorker& InitClockWheel();
// The cached clock of the package's worker, started when needed.
utils::Time CachedNow();

}  // namespace JexCommonLib

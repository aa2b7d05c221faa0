/*
 * Keeps a coarse process-wide clock: a wheel task rewrites one atomic nanosecond count on each
 * tick, and readers rebuild a local time from that count.
 */
#include "clockwheel.h"

#include <chrono>
#include <mutex>

namespace JexCommonLib {

void CachedClock::Refresh(const utils::Clock& clock) {
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   clock.Now().time_since_epoch())
                   .count();
  int64_t rem = ns % kStepNanos;
  // The remainder takes the sign of ns, so this keeps the cut downward before 1970: -1 is stored
  // as -50,000,000.
  if (rem < 0) rem += kStepNanos;
  unixNanos_.store(ns - rem, std::memory_order_release);
}

utils::Time CachedClock::Now() const {
  const int64_t ns = unixNanos_.load(std::memory_order_acquire);
  int64_t sec = ns / 1'000'000'000, nsec = ns % 1'000'000'000;
  if (nsec < 0) {
    nsec += 1'000'000'000;
    sec--;
  }
  return utils::Time::FromUnix(sec, nsec, utils::Location::Local());
}

namespace {

struct PackageWheel {
  CachedClock clock;
  std::unique_ptr<TimeWheelWorker> worker;
};

PackageWheel& Package() {
  static PackageWheel* p = [] {
    auto* w = new PackageWheel();  // never destroyed: its task runs to the end
    // Without this store, readers would see the epoch until the first tick, 500 ms later.
    w->clock.Refresh(utils::SystemClock::Instance());
    w->worker = NewTimeWheelWorker(std::chrono::milliseconds(500), 7200,
                                   [w] { w->clock.Refresh(utils::SystemClock::Instance()); });
    return w;
  }();
  return *p;
}

}  // namespace

TimeWheelWorker& InitClockWheel() { return *Package().worker; }

utils::Time CachedNow() { return Package().clock.Now(); }

}  // namespace JexCommonLib

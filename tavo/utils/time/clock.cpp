/*
 * Puts threads to sleep on real time or on time moved by hand. The manual clock keeps its state
 * under one mutex and uses one condition variable both for sleepers and for those waiting for
 * sleepers, so its changes notify all and each waiter tests its own condition again.
 */
#include "clock.h"

#include <thread>

namespace utils {

void SystemClock::SleepFor(std::chrono::nanoseconds d) {
  if (d.count() > 0) std::this_thread::sleep_for(d);
}

bool Clock::SleepForOrUntil(std::chrono::nanoseconds d, const std::function<bool()>& woken) {
  if (woken()) return true;
  SleepFor(d);
  return woken();
}

bool SystemClock::SleepForOrUntil(std::chrono::nanoseconds d,
                                  const std::function<bool()>& woken) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, woken);
}

void SystemClock::WakeSleepers() {
  // Taking the lock keeps the notice from falling between a sleeper's test of woken and its wait.
  // The caller must have changed what woken reads before calling.
  std::lock_guard lk(mu_);
  cv_.notify_all();
}

SystemClock& SystemClock::Instance() {
  static auto* c = new SystemClock;
  return *c;
}

ManualClock::ManualClock(WallTime start) : wall_(start) {}

Clock::WallTime ManualClock::Now() const {
  std::lock_guard lk(mu_);
  return wall_;
}

Clock::MonoTime ManualClock::Mono() const {
  std::lock_guard lk(mu_);
  return MonoTime(elapsed_);
}

void ManualClock::SleepFor(std::chrono::nanoseconds d) {
  std::unique_lock lk(mu_);
  auto until = elapsed_ + d;
  sleepers_++;
  cv_.notify_all();
  cv_.wait(lk, [&] { return elapsed_ >= until; });
  sleepers_--;
  cv_.notify_all();
}

bool ManualClock::SleepForOrUntil(std::chrono::nanoseconds d,
                                  const std::function<bool()>& woken) {
  std::unique_lock lk(mu_);
  auto until = elapsed_ + d;
  sleepers_++;
  cv_.notify_all();
  bool byWoken = false;
  // woken is asked first, so it wins when the time is up as well.
  cv_.wait(lk, [&] { return (byWoken = woken()) || elapsed_ >= until; });
  sleepers_--;
  cv_.notify_all();
  return byWoken;
}

void ManualClock::WakeSleepers() {
  std::lock_guard lk(mu_);
  cv_.notify_all();
}

void ManualClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard lk(mu_);
  elapsed_ += d;
  wall_ += std::chrono::duration_cast<WallTime::duration>(d);
  cv_.notify_all();
}

void ManualClock::Set(WallTime t) {
  std::lock_guard lk(mu_);
  auto d = t - wall_;
  // Moving the wall clock back leaves elapsed_ alone, so Mono does not run backwards and sleepers
  // do not wait longer.
  if (d.count() > 0) elapsed_ += d;
  wall_ = t;
  cv_.notify_all();
}

bool ManualClock::WaitForSleepers(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return sleepers_ >= n; });
}

size_t ManualClock::Sleepers() const {
  std::lock_guard lk(mu_);
  return sleepers_;
}

}  // namespace utils

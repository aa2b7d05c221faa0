// Time sources. Components that wait on time take a Clock so that tests can
// drive time with a ManualClock instead of sleeping.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace utils {

class Clock {
 public:
  using WallTime = std::chrono::system_clock::time_point;
  using MonoTime = std::chrono::steady_clock::time_point;

  virtual ~Clock() = default;
  virtual WallTime Now() const = 0;
  virtual MonoTime Mono() const = 0;
  // Blocks the caller for d of this clock's time.
  virtual void SleepFor(std::chrono::nanoseconds d) = 0;
  // Sleeps d of this clock's time, or less: woken is looked at when the
  // sleep begins and after every WakeSleepers, and a true answer ends the
  // sleep. True when woken ended it. woken runs under the clock's lock and
  // must not call the clock. By default the sleep cannot be cut short.
  virtual bool SleepForOrUntil(std::chrono::nanoseconds d, const std::function<bool()>& woken);
  // Makes every thread in SleepForOrUntil on this clock look at its woken.
  virtual void WakeSleepers() {}
};

class SystemClock final : public Clock {
 public:
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  MonoTime Mono() const override { return std::chrono::steady_clock::now(); }
  void SleepFor(std::chrono::nanoseconds d) override;
  bool SleepForOrUntil(std::chrono::nanoseconds d, const std::function<bool()>& woken) override;
  void WakeSleepers() override;
  // The process-wide instance (never destroyed).
  static SystemClock& Instance();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

// Time stands still until Advance; sleepers wake when their time has come.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(WallTime start = WallTime(std::chrono::seconds(1700000000)));

  WallTime Now() const override;
  MonoTime Mono() const override;
  void SleepFor(std::chrono::nanoseconds d) override;
  bool SleepForOrUntil(std::chrono::nanoseconds d, const std::function<bool()>& woken) override;
  void WakeSleepers() override;

  void Advance(std::chrono::nanoseconds d);
  void Set(WallTime t);
  // Waits (really) until at least n threads sleep on this clock, or the
  // timeout ends; true when they do.
  bool WaitForSleepers(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  size_t Sleepers() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  WallTime wall_;
  std::chrono::nanoseconds elapsed_{0};
  size_t sleepers_ = 0;
};

}  // namespace utils

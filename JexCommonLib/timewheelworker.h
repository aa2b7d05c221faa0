// TimeWheelWorker: a small timing wheel of the value library, driven by a
// periodic tick on a run task of its own. Each tick visits one slot, releases
// the waits that fall due there, advances curindex (wrapping after the last
// slot) and then calls the tick callback on the run task. A tick that comes
// while the previous one is undelivered is dropped.
//
// Ticks come from an injectable TickSource (utils::ManualTicker in tests).
#pragma once

#include <cstdint>
#include <functional>
#include <future>
#include <memory>

#include "timeutil.h"
#include "timewheel.h"

namespace JexCommonLib {

class TimeWheelWorker {
  struct State;
  struct Key {
    explicit Key() = default;
  };

 public:
  TimeWheelWorker(Key, std::shared_ptr<State> st) : st_(std::move(st)) {}
  ~TimeWheelWorker();
  TimeWheelWorker(const TimeWheelWorker&) = delete;
  TimeWheelWorker& operator=(const TimeWheelWorker&) = delete;

  // A signal released on the tick that ends a wait of d: d in whole ticks,
  // rounded up, at least one and at most maxTimeout.
  std::shared_future<void> After(utils::Duration d);
  // Ends the run task and stops the tick source; returns once the task has
  // ended (at once when called from the tick callback). Waits still pending
  // are never released.
  void Stop();

  utils::Duration interval() const;
  int64_t slockcount() const;
  utils::Duration maxTimeout() const;
  // The slot visited at the next tick.
  int64_t curindex() const;

 private:
  friend std::unique_ptr<TimeWheelWorker> NewTimeWheelWorker(utils::Duration, int64_t,
                                                             std::function<void()>,
                                                             std::unique_ptr<utils::TickSource>);
  std::shared_ptr<State> st_;
};

// An interval below 2 ms is raised to 2 ms, a slot count below 1 to 1. The
// tick callback may be empty. Without a tick source the worker ticks every
// interval of steady time. The run task starts at once.
std::unique_ptr<TimeWheelWorker> NewTimeWheelWorker(
    utils::Duration interval, int64_t slots, std::function<void()> tkfunc,
    std::unique_ptr<utils::TickSource> ticker = nullptr);

}  // namespace JexCommonLib

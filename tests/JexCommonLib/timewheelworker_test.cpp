/*
 * Drives a TimeWheelWorker through a manual ticker, so slot moves and releases are checked tick by
 * tick instead of against real time. After hands out shared futures that become ready on a later
 * tick. The last tests cover the coarse cached clock and the shared package wheel, which runs on
 * the real clock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <vector>

#include "clockwheel.h"
#include "eventually.h"
#include "timewheelworker.h"

using namespace JexCommonLib;
using namespace std::chrono_literals;

namespace {

// A zero wait polls the future, so a wait not yet released reads as false instead of blocking the
// test.
bool Released(const std::shared_future<void>& f) { return f.wait_for(0s) == std::future_status::ready; }

// A worker whose ticks the test gives by hand, one at a time.
struct DrivenWheel {
  // Not owned: the worker receives the ticker, and this pointer is taken before the move empties
  // the unique_ptr.
  utils::ManualTicker* ticker;
  // Declared before w, so it is destroyed after the worker whose callback increments it.
  std::atomic<int> ticks{0};
  std::unique_ptr<TimeWheelWorker> w;

  explicit DrivenWheel(int64_t slots, utils::Duration interval = std::chrono::milliseconds(10)) {
    auto t = std::make_unique<utils::ManualTicker>();
    ticker = t.get();
    w = NewTimeWheelWorker(interval, slots, [this] { ticks++; }, std::move(t));
  }
  // Returns once the callback has counted the tick, so the tests can check the slot and the
  // futures straight afterwards.
  void Tick() {
    int before = ticks.load();
    ticker->Tick();
    ASSERT_TRUE(testsupport::Eventually([&] { return ticks.load() > before; }));
  }
};

// Too small arguments are raised: 1 ms becomes 2 ms and 0 slots become 1, so the longest wait is 2
// ms × 1. A null callback is accepted, and a second Stop must do no harm.
TEST(TimeWheelWorker, Limits) {
  auto w = NewTimeWheelWorker(1ms, 0, nullptr, std::make_unique<utils::ManualTicker>());
  EXPECT_EQ(w->interval(), utils::Duration(2ms));
  EXPECT_EQ(w->slockcount(), 1);
  EXPECT_EQ(w->maxTimeout(), utils::Duration(2ms));
  w->Stop();
  w->Stop();
}

TEST(TimeWheelWorker, EachTickAdvancesTheSlotAndCallsBack) {
  DrivenWheel d(3);
  EXPECT_EQ(d.w->curindex(), 0);
  std::vector<int64_t> seen;
  for (int i = 0; i < 7; i++) {
    d.Tick();
    seen.push_back(d.w->curindex());
  }
  EXPECT_EQ(seen, (std::vector<int64_t>{1, 2, 0, 1, 2, 0, 1}));
  EXPECT_EQ(d.ticks.load(), 7);
}

TEST(TimeWheelWorker, WaitsAreReleasedOnTheirTick) {
  DrivenWheel d(4);  // 10 ms ticks, 40 ms at most
  auto first = d.w->After(0ms);
  auto sameSlot = d.w->After(5ms);
  // 25 ms rounds up to three 10 ms ticks; the 1 h wait below is cut to the wheel's 40 ms and so
  // ends on the fourth.
  auto third = d.w->After(25ms);
  auto capped = d.w->After(1h);
  d.Tick();
  EXPECT_TRUE(Released(first));
  EXPECT_TRUE(Released(sameSlot));
  EXPECT_FALSE(Released(third));
  d.Tick();
  EXPECT_FALSE(Released(third));
  d.Tick();
  EXPECT_TRUE(Released(third));
  EXPECT_FALSE(Released(capped));
  d.Tick();
  EXPECT_TRUE(Released(capped));

  // A wait placed mid-turn counts from the slot the wheel stands on.
  d.Tick();
  // Five ticks have passed, so the wheel stands on slot 1 (5 mod 4), and 20 ms means two more
  // ticks from there.
  auto later = d.w->After(20ms);
  d.Tick();
  EXPECT_FALSE(Released(later));
  d.Tick();
  EXPECT_TRUE(Released(later));
}

// Stop runs inside the worker's own callback here, so it must not wait for that callback to
// finish, or the two would deadlock.
TEST(TimeWheelWorker, StopFromTheTickCallback) {
  auto t = std::make_unique<utils::ManualTicker>();
  auto* ticker = t.get();
  std::atomic<bool> called{false};
  std::unique_ptr<TimeWheelWorker> w;
  w = NewTimeWheelWorker(10ms, 2, [&] {
    w->Stop();
    called = true;
  }, std::move(t));
  ticker->Tick();
  ASSERT_TRUE(testsupport::Eventually([&] { return called.load(); }));
  w.reset();  // returns once the run task has ended
}

TEST(CachedClock, CutsDownToFiftyMilliseconds) {
  utils::ManualClock clock(utils::ManualClock::WallTime(1700000000123456789ns));
  CachedClock c;
  c.Refresh(clock);
  EXPECT_EQ(c.Now().UnixNano(), 1700000000100000000);
  clock.Advance(49ms);  // .172
  c.Refresh(clock);
  EXPECT_EQ(c.Now().UnixNano(), 1700000000150000000);
  EXPECT_EQ(c.Now().Loc(), utils::Location::Local());
}

// Repeated InitClockWheel calls return the same worker; 7200 slots of 500 ms make its one-hour
// limit.
TEST(ClockWheel, PackageWorker) {
  TimeWheelWorker& w = InitClockWheel();
  EXPECT_EQ(&w, &InitClockWheel());
  EXPECT_EQ(w.interval(), utils::Duration(500ms));
  EXPECT_EQ(w.slockcount(), 7200);
  EXPECT_EQ(w.maxTimeout(), utils::Duration(1h));
  // Stored at start and on every tick: behind the clock by at most a tick
  // plus the 50 ms step (a late tick on a loaded machine).
  auto now = utils::Time::FromTimePoint(std::chrono::system_clock::now(), utils::Location::Local());
  utils::Time cached = CachedNow();
  EXPECT_FALSE(cached.After(now));
  EXPECT_LE(now.Sub(cached), utils::Duration(500ms + testsupport::Scaled(50ms)));
}

}  // namespace

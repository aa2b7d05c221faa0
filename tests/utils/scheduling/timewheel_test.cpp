#include "timewheel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "eventually.h"
#include "fileutil.h"
#include "panic_guard.h"
#include "temp_dir.h"
#include "thread.h"
#include "time_routines.h"

using namespace utils;
using namespace std::chrono_literals;

namespace {

// A wheel with a 100 ms tick on a manual clock and manual ticks; due tasks
// run on the loop itself, so a finished tick has run them.
class Wheel : public ::testing::Test {
 protected:
  void SetUp() override {
    auto t = std::make_unique<ManualTicker>();
    ticker_ = t.get();
    TimeWheel::Options o;
    o.clock = &clock_;
    o.ticker = std::move(t);
    w_ = std::make_unique<TimeWheel>(100 * Millisecond, std::move(o));
    w_->ConfigExecTaskFunc([](const TWTaskPtr& t) { t->DoTask(); });
    StartThread("tw-loop", [w = w_.get()] { w->Start(); });
    ASSERT_TRUE(clock_.WaitForSleepers(1));  // aligning to the next second
    clock_.Advance(1s);
  }
  void TearDown() override {
    w_->Stop();
    w_->WaitFor();
  }

  // Advances the clock one tick and lets the loop scan.
  void Step(int n = 1) {
    for (int i = 0; i < n; i++) {
      clock_.Advance(100ms);
      step_++;
      ticker_->Tick();
      ASSERT_TRUE(w_->WaitTicksDone(static_cast<uint64_t>(step_)));
    }
  }
  Time Now() const { return utils::Now(clock_); }

  TWTaskRec::OnceFunc Once(const std::string& name) {
    return [this, name] { Record(name); };
  }
  TWTaskRec::RepeatFunc Repeat(const std::string& name, int times = -1) {
    return [this, name, times, calls = 0]() mutable {
      Record(name);
      return times < 0 || ++calls < times;
    };
  }
  void Record(const std::string& name) {
    std::lock_guard lk(mu_);
    runs_[name].push_back(step_);
  }
  std::vector<int> Runs(const std::string& name) {
    std::lock_guard lk(mu_);
    return runs_[name];
  }

  ManualClock clock_;
  ManualTicker* ticker_ = nullptr;
  std::unique_ptr<TimeWheel> w_;
  int step_ = 0;
  std::mutex mu_;
  std::map<std::string, std::vector<int>> runs_;
};

TEST_F(Wheel, OneShotTasksRunOnTheirTick) {
  Time now = Now();
  testing::internal::CaptureStderr();
  EXPECT_EQ(w_->AddTaskNextTime("soon", Once("soon"), now.Add(50 * Millisecond)), 1u);
  EXPECT_EQ(w_->AddTaskNextTime("past", Once("past"), now.Add(-5 * Second)), 2u);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[时间轮]插入任务时间(2023-11-15 06:13:16)比当前时(2023-11-15 06:13:21)间更早, "
                     "自动往后到下一个时间点触发(2023-11-15 06:13:21.1)\r\n"),
            std::string::npos)
      << err;
  w_->AddTaskNextTime("250ms", Once("250ms"), now.Add(250 * Millisecond));
  w_->AddTaskNextTime("1024", Once("1024"), now.Add(1024 * 100 * Millisecond));
  w_->AddTaskNextTime("1025", Once("1025"), now.Add(1025 * 100 * Millisecond));
  Step(1025);
  EXPECT_EQ(Runs("soon"), std::vector<int>{1});
  EXPECT_EQ(Runs("past"), std::vector<int>{1});
  EXPECT_EQ(Runs("250ms"), std::vector<int>{2});
  EXPECT_EQ(Runs("1024"), std::vector<int>{1024});
  EXPECT_EQ(Runs("1025"), std::vector<int>{1025});
}

// The line on a task due in the past is an ordinary one: while standard
// error is pointed at a fatal dump file, it goes to the standard error of
// before, and the dump file stays empty.
TEST_F(Wheel, PastDueLineStaysOutOfTheFatalDump) {
  testsupport::TempDir tmp;
  const std::string fatal = tmp.File("fatal.log");
  testing::internal::CaptureStderr();
  ASSERT_FALSE(SetFatalRec(fatal));
  w_->AddTaskNextTime("past", Once("past"), Now().Add(-5 * Second));
  DeferFatalRec();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[时间轮]插入任务时间("), std::string::npos) << err;
  EXPECT_FALSE(FileIsExists(fatal));  // nothing written: removed
}

TEST_F(Wheel, RepeatingTasks) {
  Time now = Now();
  testing::internal::CaptureStderr();
  EXPECT_EQ(w_->AddTaskInterval("short", Repeat("short"), 100 * Millisecond - Nanosecond, now), 0u);
  EXPECT_EQ(w_->AddTaskAfterInterval("short", 0 * Second, Duration(), Repeat("short")), 0u);
  EXPECT_EQ(w_->AddTaskFixedInterval("fixed", 500 * Millisecond, Repeat("fixed")), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "interval must be > roll time[100ms]interval must be > roll time[100ms]"
            "interval must be > roll time[100ms] and a second");

  EXPECT_NE(w_->AddTaskInterval("every", Repeat("every"), 100 * Millisecond, ZeroTime), 0u);
  // start in the past: the next point of its grid (start - 2.5 s + 3 s)
  w_->AddTaskInterval("grid", Repeat("grid"), Second, now.Add(-2500 * Millisecond));
  w_->AddTaskInterval("future", Repeat("future"), Second, now.Add(300 * Millisecond));
  // first due one tick + after, then one interval after each dispatch
  w_->AddTaskAfterInterval("after", 200 * Millisecond, Second, Repeat("after"));
  w_->AddTaskInterval("once", Repeat("once", 1), 200 * Millisecond, ZeroTime);
  Step(25);
  EXPECT_EQ(Runs("every").size(), 25u);
  EXPECT_EQ(Runs("grid"), (std::vector<int>{5, 15, 25}));
  EXPECT_EQ(Runs("future"), (std::vector<int>{3, 13, 23}));
  EXPECT_EQ(Runs("after"), (std::vector<int>{3, 13, 23}));
  EXPECT_EQ(Runs("once"), std::vector<int>{2});  // answered false: never again
  EXPECT_TRUE(Runs("short").empty());
  EXPECT_TRUE(Runs("fixed").empty());
}

TEST_F(Wheel, FixedGridOfWholeSeconds) {
  // The clock is at 1700000001.0; multiples of 20 s fall on ...020, 040, 060.
  w_->AddTaskFixedInterval("fix", 20 * Second, Repeat("fix"));
  Step(600);
  std::vector<int> runs = Runs("fix");
  ASSERT_EQ(runs.size(), 3u);
  for (int i = 0; i < 3; i++) {
    // step s is at 1700000001 + s/10 seconds: at or one tick before the grid point
    int gridStep = (19 + 20 * i) * 10;
    EXPECT_GE(runs[i], gridStep - 1);
    EXPECT_LE(runs[i], gridStep);
  }
}

TEST_F(Wheel, Removal) {
  Time due = Now().Add(300 * Millisecond);
  w_->AddTaskNextTime("dup", Once("a"), due);
  w_->AddTaskNextTime("dup", Once("b"), due);
  uint32_t h = w_->AddTaskNextTime("keep", Once("c"), due);
  uint32_t gone = w_->AddTaskInterval(7, Repeat("d"), 100 * Millisecond, ZeroTime);
  w_->RemoveByID("dup");
  w_->RemoveByHandleAndWait(gone);
  w_->RemoveByHandleAndWait(9999);  // unknown: nothing changes, still returns
  Step(5);
  EXPECT_TRUE(Runs("a").empty());
  EXPECT_TRUE(Runs("b").empty());
  EXPECT_TRUE(Runs("d").empty());
  EXPECT_EQ(Runs("c"), std::vector<int>{3});
  w_->RemoveByHandle(h);
}

TEST_F(Wheel, FailingCallbackLeavesTheWheelRunning) {
  SetOnPanicHook([](const CaughtFailure&) { return true; });  // no dump files
  w_->AddTaskInterval("boom", [] () -> bool { throw Panic("boom"); }, 100 * Millisecond, ZeroTime);
  w_->AddTaskNextTime("after", Once("after"), Now().Add(300 * Millisecond));
  Step(3);
  EXPECT_EQ(Runs("after"), std::vector<int>{3});
  SetOnPanicHook(nullptr);
}

TEST(WheelLifecycle, StopWaitForAndRefusalAfterTheEnd) {
  ManualClock clock;
  TimeWheel::Options o;
  o.clock = &clock;
  o.ticker = std::make_unique<ManualTicker>();
  TimeWheel w(Duration(), std::move(o));
  EXPECT_EQ(w.Tick(), 100 * Millisecond);
  w.WaitFor();  // no loop yet: returns at once
  std::atomic<bool> ran{false};
  StartThread("tw-loop", [&] { w.Start(); });
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(1s);
  w.AddTaskNextTime("x", [&] { ran = true; }, Now(clock).Add(Second));
  w.Stop();
  w.WaitFor();
  EXPECT_FALSE(w.Active());
  EXPECT_EQ(w.AddTaskNextTime("y", [] {}, Now(clock)), 0u);
  EXPECT_FALSE(ran.load());
}

// Stop before the loop has begun returns, and the loop then never runs.
TEST(WheelLifecycle, StopBeforeTheLoopStarts) {
  ManualClock clock;
  TimeWheel::Options o;
  o.clock = &clock;
  o.ticker = std::make_unique<ManualTicker>();
  auto w = std::make_unique<TimeWheel>(Duration(), std::move(o));
  auto stopped = std::make_shared<std::promise<void>>();
  std::thread([p = w.get(), stopped] {
    p->Stop();
    stopped->set_value();
  }).detach();
  if (stopped->get_future().wait_for(testsupport::Scaled(10s)) != std::future_status::ready) {
    (void)w.release();  // still in use by Stop
    FAIL() << "Stop waited for a loop that never started";
  }
  w->Start();  // stopped before it began: returns at once
  EXPECT_FALSE(w->Active());
  EXPECT_EQ(w->AddTaskNextTime("x", [] {}, Now(clock).Add(Second)), 0u);
  w->WaitFor();

}

// A wheel destroyed before (or just after) its loop thread got going waits
// for that thread.
TEST(WheelLifecycle, DestroyedBeforeItsLoopThreadRuns) {
  for (int i = 0; i < 20; i++) {
    auto real = NewTW(10 * Millisecond);
    real->StartOnThread("tw-loop");
  }
}

// The real ticker and the default execution on new threads.
TEST(WheelLifecycle, RealTicksAndAsyncExecution) {
  auto w = NewTW(10 * Millisecond);
  StartThread("tw-loop", [p = w.get()] { p->Start(); });
  // Runs may overlap and outlive the test body: their state is shared.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int runs = 0;
  };
  auto st = std::make_shared<State>();
  w->AddTaskAfterInterval("r", Duration(), 10 * Millisecond, [st] {
    std::lock_guard lk(st->mu);
    st->runs++;
    st->cv.notify_all();
    return st->runs < 3;
  });
  std::unique_lock lk(st->mu);
  EXPECT_TRUE(st->cv.wait_for(lk, testsupport::Scaled(10s), [&] { return st->runs >= 3; }));
  lk.unlock();
  w->Stop();
  w->WaitFor();
}

TEST(WheelRoutines, CalcuTWSlot) {
  Time now = Unix(1700000000, 0);
  struct Case {
    int64_t idx;
    Duration ahead;
    int64_t slot, turns;
  } cases[] = {
      {0, 50 * Millisecond, 1, 0},      {0, 250 * Millisecond, 2, 0},
      {5, 1024 * 100 * Millisecond, 5, 0}, {5, 1025 * 100 * Millisecond, 6, 1},
      {1023, 100 * Millisecond, 0, 0},  {0, 2049 * 100 * Millisecond, 1, 2},
  };
  for (const auto& c : cases) {
    auto [slot, turns] = CalcuTWSlot(c.idx, 1024, now, now.Add(c.ahead), 100 * Millisecond);
    EXPECT_EQ(slot, c.slot) << c.ahead.String();
    EXPECT_EQ(turns, c.turns) << c.ahead.String();
  }
  try {
    CalcuTWSlot(0, 1024, now, now.Add(-Second), 100 * Millisecond);
    FAIL();
  } catch (const Panic& p) {
    EXPECT_EQ(p.text(), "next_t(" + now.Add(-Second).String() + ") must after now time(" + now.String() + ")");
  }
  try {
    CalcuTWSlot(-3, 1024, now, now.Add(50 * Millisecond), 100 * Millisecond);
    FAIL();
  } catch (const Panic& p) {
    EXPECT_EQ(p.text(), "idx:-2, n:0, now:2023-11-15 06:13:20, next_t:2023-11-15 06:13:20, roll_t:100ms");
  }
  // a tick of zero never divides
  EXPECT_THROW(CalcuTWSlot(0, 1024, now, now.Add(Second), Duration()), Panic);
}

TEST(WheelRoutines, NextTime) {
  Time start = Unix(1000, 0);
  EXPECT_EQ(NextTime(start, start, 10 * Second), Unix(1010, 0));
  EXPECT_EQ(NextTime(start, Unix(1025, 0), 10 * Second), Unix(1030, 0));
  EXPECT_EQ(NextTime(start, Unix(1030, 0), 10 * Second), Unix(1030, 0));
  EXPECT_EQ(NextTime(start, Unix(1025, 0), Duration()), Unix(1025, 0));
}

}  // namespace

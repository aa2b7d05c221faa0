#include "default_timewheel.h"

#include "eventually.h"
#include "fileutil.h"
#include "multigrouptask.h"
#include "panic_guard.h"
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace utils;
using namespace std::chrono_literals;

namespace {

// Runs first in this program: the wheel does not exist yet.
TEST(DefaultTimeWheel, MadeOnceUnderARace) {
  ASSERT_EQ(DefaultTimeWheel(), nullptr);
  constexpr int kThreads = 8;
  std::atomic<int> ready{0}, made{0};
  std::vector<TimeWheel*> seen(kThreads);
  std::vector<std::thread> ts;
  for (int i = 0; i < kThreads; i++) {
    ts.emplace_back([&, i] {
      ready++;
      while (ready.load() < kThreads) {
      }
      if (checkDefaultTimeWheel()) made++;
      seen[i] = DefaultTimeWheel();  // exists for winner and losers alike
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(made.load(), 1);
  for (TimeWheel* w : seen) EXPECT_EQ(w, seen[0]);
  ASSERT_NE(seen[0], nullptr);
  EXPECT_EQ(seen[0]->Tick(), 100 * Millisecond);
  EXPECT_FALSE(checkDefaultTimeWheel());
}

struct Done {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> order;
  void Add(int v) {
    std::lock_guard lk(mu);
    order.push_back(v);
    cv.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, testsupport::Scaled(20s), [&] { return order.size() >= n; });
  }
};

TEST(DefaultTimeWheel, AfterExecuteUnderOneIdRunsSerially) {
  static Done done;  // outlives late runs
  static std::atomic<int> inFlight{0}, overlaps{0};
  constexpr int kThreads = 4, kEach = 10;
  std::vector<std::thread> ts;
  for (int t = 0; t < kThreads; t++) {
    ts.emplace_back([t] {
      for (int i = 0; i < kEach; i++) {
        AfterExecute("serial", (i % 3) * 100 * Millisecond, [v = t * kEach + i] {
          if (inFlight.fetch_add(1) != 0) overlaps++;
          std::this_thread::sleep_for(1ms);  // long enough to be caught overlapping
          inFlight.fetch_sub(1);
          done.Add(v);
        });
      }
    });
  }
  for (auto& t : ts) t.join();
  ASSERT_TRUE(done.WaitFor(kThreads * kEach));
  EXPECT_EQ(overlaps.load(), 0);
}

TEST(DefaultTimeWheel, AfterExecuteKeepsTheOrderOfDueTimes) {
  static Done done;
  // posted out of order; run in the order of their due ticks
  AfterExecute(Key(int64_t{42}), 700 * Millisecond, [] { done.Add(3); });
  AfterExecute(Key(int64_t{42}), 100 * Millisecond, [] { done.Add(1); });
  AfterExecute(Key(int64_t{42}), 400 * Millisecond, [] { done.Add(2); });
  ASSERT_TRUE(done.WaitFor(3));
  std::lock_guard lk(done.mu);
  EXPECT_EQ(done.order, (std::vector<int>{1, 2, 3}));
}

TEST(DefaultTimeWheel, RepeatingTasksAndRefusals) {
  static Done done;
  static std::atomic<int> calls{0};
  EXPECT_TRUE(AddTaskAfterInterval("rep", Duration(), 100 * Millisecond, [] {
    int n = ++calls;
    done.Add(n);
    return n < 3;  // false ends it: never called again
  }));
  ASSERT_TRUE(done.WaitFor(3));

  testing::internal::CaptureStderr();
  EXPECT_TRUE(AddTaskFxiedInterval("fx", 500 * Millisecond, [] { return true; }));
  EXPECT_TRUE(AddTaskAfterInterval("ai", Duration(), Duration(), [] { return true; }));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "interval must be > roll time[100ms] and a second"
            "interval must be > roll time[100ms]");

  // a few more ticks: the finished task stays finished
  static Done later;
  AfterExecute("rep", 300 * Millisecond, [] { later.Add(0); });
  ASSERT_TRUE(later.WaitFor(1));
  EXPECT_EQ(calls.load(), 3);
}

// A post that the pool refuses is reported and the task is lost. The line
// is an ordinary one: while standard error is pointed at a fatal dump file,
// it goes to the standard error of before, and the dump file stays empty.
TEST(DefaultTimeWheel, RefusedPostIsReported) {
  MultiGroupTask* pool = DefaultWorkers();
  ASSERT_NE(pool, nullptr);
  pool->ConfigChannelMaxQueueSize(1);
  struct Latch {
    std::mutex mu;
    std::condition_variable cv;
    bool started = false, release = false;
  };
  auto latch = std::make_shared<Latch>();
  ASSERT_FALSE(pool->PostTaskFunc("full", [latch] {
    std::unique_lock lk(latch->mu);
    latch->started = true;
    latch->cv.notify_all();
    latch->cv.wait(lk, [&] { return latch->release; });
  }));
  {
    std::unique_lock lk(latch->mu);
    ASSERT_TRUE(latch->cv.wait_for(lk, testsupport::Scaled(10s), [&] { return latch->started; }));
  }
  ASSERT_FALSE(pool->PostTaskFunc("full", [] {}));  // fills the queue of one
  pool->ConfigChannelMaxQueueSize(8192);

  auto rec = std::make_shared<TWTaskRec>();
  rec->id = "full";
  std::atomic<bool> ran{false};
  rec->cb = TWTaskRec::OnceFunc([&] { ran = true; });
  testsupport::TempDir tmp;
  const std::string fatal = tmp.File("fatal.log");
  testing::internal::CaptureStderr();
  ASSERT_FALSE(SetFatalRec(fatal));
  Func_ExecTask_GroupSync(rec);
  DeferFatalRec();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(FileIsExists(fatal));  // nothing written: removed
  EXPECT_EQ(err.find("["), 0u) << err;
  EXPECT_NE(err.find("]投递异步任务到组[%!p(string=full)]出现异常:队列[full]超过堆积数量[1]！, 任务未被执行!\n"),
            std::string::npos)
      << err;
  {
    std::lock_guard lk(latch->mu);
    latch->release = true;
    latch->cv.notify_all();
  }
  EXPECT_FALSE(ran.load());
}

// Tells the test of each recalculation.
struct SignalRec : IMonitorRec {
  std::mutex mu;
  std::condition_variable cv;
  int calcs = 0;
  void Calcu(double) override {
    std::lock_guard lk(mu);
    calcs++;
    cv.notify_all();
  }
  void GetInfo(const GetInfoCbFunc&) override {}
  void Reset() override {}
};

// The real wheel: the first recalculation comes a little over a second
// after the start.
TEST(DefaultMonitorCenter, RecalculatesOnTheDefaultWheel) {
  MonitorCenter& mc = DefaultMonitorCenter();
  EXPECT_EQ(&mc, &DefaultMonitorCenter());
  auto rec = std::make_shared<SignalRec>();
  mc.AddMonitorRec("default-test", rec);
  mc.CheckStartSpeedTask();
  EXPECT_EQ(mc.CalcuInterval(), Second);
  {
    std::unique_lock lk(rec->mu);
    ASSERT_TRUE(rec->cv.wait_for(lk, testsupport::Scaled(20s), [&] { return rec->calcs > 0; }));
  }
  EXPECT_FALSE(mc.LastCalcuTime().IsZero());
}

}  // namespace

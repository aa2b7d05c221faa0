/*
 * Exercises a queue whose worker threads take items, call back, and sleep when idle. Push both
 * stores an item and may start a worker once enough items wait, so several tests never call Start.
 * Most tests put the workers on a manual clock: a sleeping worker then wakes only when the test
 * advances time, so waits and Stop need a helper that keeps the clock moving. Callbacks run on
 * worker threads, which is why results are kept in atomics or under a mutex, and the queue is
 * stopped before those locals go away.
 */
#include "queuetask.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"

using namespace utils;
using testsupport::Eventually;
using namespace std::chrono_literals;

namespace {

using StrQueue = QueueTask<std::string>;

// Waits for pred while moving the manual clock on, so that a worker already
// in its idle sleep wakes up and looks at the queue again.
template <class P>
bool EventuallyDriving(ManualClock& clock, P pred) {
  return Eventually([&] {
    // Advances on every poll and not just once, since a worker may fall asleep after one advance
    // and then needs another.
    clock.Advance(100ms);
    return pred();
  });
}

// Stops a queue whose workers sleep on a manual clock.
void StopOn(StrQueue& q, ManualClock& clock) {
  std::atomic<bool> done{false};
  // Stop waits for the workers, and they wait for the clock. Calling it on this thread would block
  // the one thread that can move time on.
  std::thread t([&] {
    q.Stop();
    done = true;
  });
  ASSERT_TRUE(Eventually([&] {
    clock.Advance(10s);
    return done.load();
  }));
  t.join();
}

// Sleeps pass at once; counts them.
class InstantClock final : public Clock {
 public:
  // Readings stand still, so an idle time measured with this clock has to be added up from the
  // requested sleeps.
  WallTime Now() const override { return WallTime(); }
  MonoTime Mono() const override { return MonoTime(); }
  void SleepFor(std::chrono::nanoseconds) override {
    sleeps++;
    std::this_thread::yield();
  }
  std::atomic<int> sleeps{0};
};

TEST(QueueTask, FullQueueRefusesAndCounts) {
  auto q = NewQueueTaskFunc<std::string>();  // unstarted: items wait
  EXPECT_EQ(q->String(), R"({"max_size":8192,"remain":0,"worknum":0})");
  for (int i = 0; i < 8192; i++) ASSERT_FALSE(q->Push("x")) << i;
  Error err = q->Push("lost");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "队列超过堆积数量[8192]！");
  EXPECT_EQ(q->String(), R"({"max_size":8192,"remain":8192,"worknum":0,"push_fail_cnt":1})");

  auto pop = NewMonitorSpeedNTimeRec();
  auto push = NewMonitorSpeedNTimeRec();
  // Attached after the 8192 pushes, so the push monitor counts only "y" while the pop monitor sees
  // all 8192 items leave.
  q->ConfigMonitor(pop, push);
  std::string last;
  EXPECT_EQ(q->PopTaskArgMaxFunc(8192, [&](std::string& s) {
    last = s;
    return true;
  }),
            8192);
  EXPECT_EQ(last, "x");
  ASSERT_FALSE(q->Push("y"));
  EXPECT_EQ(q->String(),
            R"({"max_size":8192,"remain":1,"worknum":0,"push_fail_cnt":1,"pop":"0(s) 8192",)"
            R"("push":"0(s) 1"})");

  // "y" is still queued, so a limit of 1 is already reached: "z" is refused and the failure count
  // goes from 1 to 2.
  q->ConfigMaxQueueSize(1);
  EXPECT_EQ(q->Push("z").Text(), "队列超过堆积数量[1]！");
  EXPECT_EQ(q->PushFailCnt(), 2);
}

TEST(QueueTask, PopTaskArgMaxFunc) {
  auto q = NewQueueTaskFunc<std::string>();
  int calls = 0;
  EXPECT_EQ(q->PopTaskArgMaxFunc(8192, [&](std::string&) { return ++calls > 0; }), 0);
  EXPECT_EQ(calls, 0);
  for (const char* s : {"a", "b", "c", "d"}) q->Push(s);
  EXPECT_EQ(q->PopTaskArgMaxFunc(2, [](std::string&) { return true; }), 2);
  // false stops the pass; that item counts as popped.
  EXPECT_EQ(q->PopTaskArgMaxFunc(9, [](std::string& s) { return s != "c"; }), 1);
  EXPECT_EQ(q->Count(), 1);
}

TEST(QueueTask, PushStartsWorkerAboveThreshold) {
  ManualClock clock;
  auto q = NewQueueTaskFunc<std::string>();
  // With nothing taking items, the queue only grows, so each push meets a known length: 2 and 3
  // start a worker each, 4 meets the maximum.
  q->ConfigWorkNum(1, 2).ConfigClock(clock);  // no callbacks: workers only sleep
  q->Push("1");
  EXPECT_EQ(q->WorkerNum(), 0);  // 1 queued: not above the threshold
  q->Push("2");
  EXPECT_EQ(q->WorkerNum(), 1);
  q->Push("3");
  EXPECT_EQ(q->WorkerNum(), 2);
  q->Push("4");
  EXPECT_EQ(q->WorkerNum(), 2);  // the maximum
  ASSERT_TRUE(clock.WaitForSleepers(2));
  StopOn(*q, clock);
  EXPECT_EQ(q->WorkerNum(), 0);
  EXPECT_EQ(q->Push("5").Text(), "任务已经请求停止！");

  // Growth off.
  auto g = NewQueueTaskFunc<std::string>();
  // A threshold of 0 switches growth off instead of starting a worker for each item.
  g->ConfigWorkNum(1, 2).ConfigGrowWorkerIfTaskNum(0);
  for (int i = 0; i < 10; i++) g->Push("x");
  EXPECT_EQ(g->WorkerNum(), 0);
}

TEST(QueueTask, ZeroWorkLimitsRunOneWorker) {
  ManualClock clock;
  auto q = NewQueueTaskFunc<std::string>();
  std::atomic<int> seen{0};
  q->ConfigWorkNum(0, 0).ConfigClock(clock).ConfigWorkCallBackCallBackFunc(
      [&](StrQueue::WorkerRec& w, std::string&) {
        EXPECT_EQ(w.State(), 1);
        seen++;
      });
  q->Start();
  EXPECT_EQ(q->WorkerNum(), 1);
  EXPECT_EQ(q->MinWorkCnt(), 1);
  EXPECT_EQ(q->MaxWorkCnt(), 1);
  // Five queued items exceed the growth threshold, but the limit raised from 0 to 1 still holds.
  for (int i = 0; i < 5; i++) q->Push("x");
  EXPECT_EQ(q->WorkerNum(), 1);
  ASSERT_TRUE(EventuallyDriving(clock, [&] { return seen.load() == 5; }));
  StopOn(*q, clock);
}

TEST(QueueTask, IntervalCallbackRerunsWithoutSleeping) {
  ManualClock clock;
  auto q = NewQueueTaskFunc<std::string>();
  std::mutex mu;
  std::vector<std::pair<int, size_t>> calls;  // (items popped, sleepers at the call)
  for (int i = 0; i < 5; i++) q->Push("x");  // no worker yet: the maximum is 0
  q->ConfigWorkNum(1, 1).ConfigIntervalCallBack(
      [&] {
        int n = q->PopTaskArgMaxFunc(2, [](std::string&) { return true; });
        std::lock_guard lk(mu);
        calls.emplace_back(n, clock.Sleepers());
      },
      5s);
  q->ConfigClock(clock).Start();
  ASSERT_TRUE(clock.WaitForSleepers(1));
  {
    std::lock_guard lk(mu);
    // Five items taken two at a time give 2, 2 and 1. No sleepers at each call shows the worker
    // went straight back to the callback while items were left.
    EXPECT_EQ(calls, (std::vector<std::pair<int, size_t>>{{2, 0}, {2, 0}, {1, 0}}));
  }
  auto t0 = clock.Mono();
  // Nothing else moves the clock before the fourth call, so one full interval is enough to bring
  // it about.
  clock.Advance(5s);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return calls.size() == 4;
  }));
  EXPECT_EQ(clock.Mono() - t0, 5s);
  StopOn(*q, clock);
}

TEST(QueueTask, SurplusWorkerLeavesAfterASecondIdle) {
  InstantClock clock;
  auto q = NewQueueTaskFunc<std::string>();
  std::atomic<int> done{0}, leaving{0};
  std::mutex mu;
  std::vector<Duration> leftAfter;
  q->ConfigWorkNum(1, 2)
      .ConfigClock(clock)
      .ConfigWorkCallBackCallBackFunc([&](StrQueue::WorkerRec&, std::string&) { done++; })
      .ConfigIdleCallBackFunc([&](StrQueue::WorkerRec& w) {
        // The idle callback also runs for workers that stay; state 0 picks out the call made on
        // leaving.
        if (w.State() == 0) {
          leaving++;
          std::lock_guard lk(mu);
          leftAfter.push_back(w.IdleTime());
        }
      });
  for (int i = 0; i < 3; i++) q->Push("x");  // the second and third push start workers
  q->Start();
  ASSERT_TRUE(Eventually(
      [&] { return q->WorkerNum() == 1 && leaving.load() == 1 && done.load() == 3; }));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(leftAfter, std::vector<Duration>{1100 * Millisecond});
  }
  q->Stop();
  EXPECT_EQ(q->WorkerNum(), 0);
  // One surplus worker left by itself and Stop sent off the last, each with its own leaving call.
  EXPECT_EQ(leaving.load(), 2);
}

TEST(QueueTask, FailingCallbackEndsOnlyItsWorker) {
  std::mutex mu;
  std::vector<std::string> dumps;
  // The handler is global and refers to locals here, so it is set before any worker exists and put
  // back only after the queue has stopped.
  auto old = SetFailureHandler([&](const CaughtFailure& f) {
    std::lock_guard lk(mu);
    dumps.push_back(f.text);
  });
  ManualClock clock;
  auto q = NewQueueTaskFunc<std::string>();
  std::atomic<int> ok{0};
  q->ConfigWorkNum(1, 1).ConfigClock(clock).ConfigWorkCallBackCallBackFunc(
      [&](StrQueue::WorkerRec&, std::string& s) {
        if (s == "bad") throw Panic("bad item");
        ok++;
      });
  q->Start();
  q->Push("bad");
  ASSERT_TRUE(EventuallyDriving(clock, [&] {
    std::lock_guard lk(mu);
    return !dumps.empty();
  }));
  // Read as soon as the handler has run, so the worker must be taken off the count before its
  // failure is reported.
  EXPECT_EQ(q->WorkerNum(), 0);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(dumps, std::vector<std::string>{"bad item"});
  }
  q->Push("a");
  EXPECT_EQ(q->WorkerNum(), 0);  // one queued item: no replacement yet
  // Two queued items exceed the threshold, so this push starts the replacement, which then works
  // off "a" as well.
  q->Push("b");
  EXPECT_EQ(q->WorkerNum(), 1);
  ASSERT_TRUE(EventuallyDriving(clock, [&] { return ok.load() == 2; }));
  StopOn(*q, clock);
  SetFailureHandler(old);
}

TEST(QueueTask, StopWaitsForJustStartedWorkers) {
  // Repeated because the outcome depends on timing: Stop may arrive before some of the four
  // threads have begun to run.
  for (int round = 0; round < 50; round++) {
    auto q = NewQueueTaskFunc<std::string>();
    std::atomic<int> left{0};
    q->ConfigWorkNum(4, 4)
        .ConfigIdleSleepTime(Millisecond)
        .ConfigWorkCallBackCallBackFunc([](StrQueue::WorkerRec&, std::string&) {})
        .ConfigIdleCallBackFunc([&](StrQueue::WorkerRec& w) {
          if (w.State() == 0) left++;
        });
    q->Start();
    q->Stop();
    // Each worker must finish its leaving call before Stop returns, as the callback writes to a
    // counter that ends with this round.
    ASSERT_EQ(left.load(), 4) << "round " << round;
    EXPECT_EQ(q->WorkerNum(), 0);
  }
}

}  // namespace

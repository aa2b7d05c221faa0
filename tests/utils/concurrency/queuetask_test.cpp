#include "queuetask.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "eventually.h"
#include "scope_exit.h"

using namespace utils;
using testsupport::Eventually;
using namespace std::chrono_literals;

namespace {

using StrQueue = QueueTask<std::string>;

// Sleeps pass at once; counts them.
class InstantClock final : public Clock {
 public:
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
  q->Stop();
  EXPECT_EQ(q->WorkerNum(), 0);
  EXPECT_EQ(q->Push("5").Text(), "任务已经请求停止！");

  // Growth off.
  auto g = NewQueueTaskFunc<std::string>();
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
  for (int i = 0; i < 5; i++) q->Push("x");
  EXPECT_EQ(q->WorkerNum(), 1);
  ASSERT_TRUE(Eventually([&] { return seen.load() == 5; }));
  q->Stop();
}

// Passes that leave items run again at once; an empty queue sleeps the
// interval, and a push does not cut that sleep short.
TEST(QueueTask, IntervalCallbackRerunsWithoutSleeping) {
  ManualClock clock;
  auto q = NewQueueTaskFunc<std::string>();
  std::mutex mu;
  std::vector<std::pair<int, Clock::MonoTime>> calls;  // (items popped, clock at the call)
  for (int i = 0; i < 5; i++) q->Push("x");  // no worker yet: the maximum is 0
  q->ConfigWorkNum(1, 1).ConfigIntervalCallBack(
      [&] {
        int n = q->PopTaskArgMaxFunc(2, [](std::string&) { return true; });
        std::lock_guard lk(mu);
        calls.emplace_back(n, clock.Mono());
      },
      5s);
  const auto t0 = clock.Mono();
  q->ConfigClock(clock).Start();
  ASSERT_TRUE(clock.WaitForSleepers(1));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(calls, (std::vector<std::pair<int, Clock::MonoTime>>{{2, t0}, {2, t0}, {1, t0}}));
  }
  ASSERT_FALSE(q->Push("y"));
  clock.Advance(5s);
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return calls.size() == 4;
  }));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(calls.back(), std::make_pair(1, t0 + 5s));
  }
  q->Stop();
}

TEST(QueueTask, SurplusWorkerLeavesAfterASecondIdle) {
  InstantClock clock;
  auto q = NewQueueTaskFunc<std::string>();
  std::atomic<int> done{0}, leaving{0};
  std::atomic<bool> open{false};  // items wait until both workers exist
  std::mutex mu;
  std::vector<Duration> leftAfter;
  q->ConfigWorkNum(1, 2)
      .ConfigClock(clock)
      .ConfigWorkCallBackCallBackFunc([&](StrQueue::WorkerRec&, std::string&) {
        open.wait(false);
        done++;
      })
      .ConfigIdleCallBackFunc([&](StrQueue::WorkerRec& w) {
        if (w.State() == 0) {
          std::lock_guard lk(mu);
          leftAfter.push_back(w.IdleTime());
          leaving++;
        }
      });
  for (int i = 0; i < 3; i++) q->Push("x");  // the second and third push start workers
  EXPECT_EQ(q->WorkerNum(), 2);
  open = true;
  open.notify_all();
  q->Start();
  ASSERT_TRUE(Eventually(
      [&] { return q->WorkerNum() == 1 && leaving.load() == 1 && done.load() == 3; }));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(leftAfter, std::vector<Duration>{1100 * Millisecond});
  }
  q->Stop();
  EXPECT_EQ(q->WorkerNum(), 0);
  EXPECT_EQ(leaving.load(), 2);
}

TEST(QueueTask, FailingCallbackEndsOnlyItsWorker) {
  std::mutex mu;
  std::vector<std::string> dumps;
  // Put back on every way out: a worker outliving a failed ASSERT must not
  // reach this test's dead mutex.
  ScopeExit restore([old = SetFailureHandler([&](const CaughtFailure& f) {
                       std::lock_guard lk(mu);
                       dumps.push_back(f.text);
                     })] { SetFailureHandler(old); });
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
  // The dump symbolizes a stack trace: slow work.
  ASSERT_TRUE(Eventually(
      [&] {
        std::lock_guard lk(mu);
        return !dumps.empty() && q->WorkerNum() == 0;
      },
      testsupport::kSlowWorkLimit));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(dumps, std::vector<std::string>{"bad item"});
  }
  q->Push("a");
  EXPECT_EQ(q->WorkerNum(), 0);  // one queued item: no replacement yet
  q->Push("b");
  EXPECT_EQ(q->WorkerNum(), 1);
  ASSERT_TRUE(Eventually([&] { return ok.load() == 2; }));
  q->Stop();
}

TEST(QueueTask, StopWaitsForJustStartedWorkers) {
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
    ASSERT_EQ(left.load(), 4) << "round " << round;
    EXPECT_EQ(q->WorkerNum(), 0);
  }
}

// A failing callback still gets its worker's leaving call, and the
// worker's own resources are gone by the time Stop returns.
TEST(QueueTask, FailingWorkerMakesItsLeavingCall) {
  std::atomic<int> dumps{0};
  auto old = SetFailureHandler([&](const CaughtFailure&) { dumps++; });
  struct Conn {
    explicit Conn(std::atomic<int>* c) : closed(c) {}
    ~Conn() { (*closed)++; }
    std::atomic<int>* closed;
  };
  std::atomic<int> closed{0}, leaving{0}, leavingWithConn{0};
  auto q = NewQueueTaskFunc<std::string>();
  q->ConfigWorkNum(1, 1)
      .ConfigWorkCallBackCallBackFunc([&](StrQueue::WorkerRec& w, std::string& s) {
        w.TagPtr = std::make_shared<Conn>(&closed);
        if (s == "bad") throw Panic("bad item");
      })
      .ConfigIdleCallBackFunc([&](StrQueue::WorkerRec& w) {
        if (w.State() != 0) return;
        leaving++;
        if (w.TagPtr.has_value()) leavingWithConn++;
      });
  q->Start();
  q->Push("bad");
  ASSERT_TRUE(Eventually([&] { return dumps.load() == 1; }));
  q->Stop();
  EXPECT_EQ(leaving.load(), 1);
  EXPECT_EQ(leavingWithConn.load(), 1);
  EXPECT_EQ(closed.load(), 1);
  EXPECT_EQ(q->WorkerNum(), 0);
  SetFailureHandler(old);
}

// A push racing Stop either runs before Stop returns or is refused; no
// worker is left or started after Stop.
TEST(QueueTask, PushRacingStopRunsOrIsRefused) {
  for (int round = 0; round < 1000; round++) {
    auto q = NewQueueTaskFunc<std::string>();
    std::atomic<int> ran{0};
    q->ConfigWorkNum(1, 2).ConfigWorkCallBackCallBackFunc(
        [&](StrQueue::WorkerRec&, std::string&) { ran++; });
    q->Start();
    Error errs[2];
    std::thread pusher([&] {
      errs[0] = q->Push("a");
      errs[1] = q->Push("b");  // may start the second worker
    });
    q->Stop();
    pusher.join();
    int accepted = 0;
    for (const Error& e : errs) {
      if (!e) {
        accepted++;
      } else {
        ASSERT_EQ(e.Text(), "任务已经请求停止！");
      }
    }
    ASSERT_EQ(ran.load(), accepted) << "round " << round;
    ASSERT_EQ(q->Count(), 0) << "round " << round;
    ASSERT_EQ(q->WorkerNum(), 0) << "round " << round;
  }
}

// Stop wakes workers sleeping on an injected clock without it moving on.
TEST(QueueTask, StopWakesWorkersSleepingOnTheClock) {
  ManualClock clock;
  auto q = NewQueueTaskFunc<std::string>();
  std::atomic<int> leaving{0};
  q->ConfigWorkNum(2, 2)
      .ConfigClock(clock)
      .ConfigWorkCallBackCallBackFunc([](StrQueue::WorkerRec&, std::string&) {})
      .ConfigIdleCallBackFunc([&](StrQueue::WorkerRec& w) {
        if (w.State() == 0) leaving++;
      });
  q->Start();
  ASSERT_TRUE(clock.WaitForSleepers(2));
  std::atomic<bool> stopped{false};
  std::thread t([&] {
    q->Stop();
    stopped = true;
  });
  bool inTime = Eventually([&] { return stopped.load(); }, 5s);
  while (!stopped.load()) clock.Advance(1s);  // unblock a Stop that missed them
  t.join();
  EXPECT_TRUE(inTime);
  EXPECT_EQ(leaving.load(), 2);
  EXPECT_EQ(clock.Sleepers(), 0u);
}

// On the queue's own timer and on the system clock: sleeps far longer than
// the test are cut short by a push and by Stop.
TEST(QueueTask, LongIdleSleepsWokenByPushAndStop) {
  for (bool systemClock : {false, true}) {
    SCOPED_TRACE(systemClock ? "system clock" : "own timer");
    auto q = NewQueueTaskFunc<std::string>();
    std::atomic<int> idle{0}, ran{0};
    q->ConfigWorkNum(2, 2)
        .ConfigIdleSleepTime(30 * Second)
        .ConfigWorkCallBackCallBackFunc([&](StrQueue::WorkerRec&, std::string&) { ran++; })
        .ConfigIdleCallBackFunc([&](StrQueue::WorkerRec& w) {
          if (w.State() == 1) idle++;
        });
    if (systemClock) q->ConfigClock(SystemClock::Instance());
    q->Start();
    ASSERT_TRUE(Eventually([&] { return idle.load() == 2; }));
    ASSERT_FALSE(q->Push("a"));
    EXPECT_TRUE(Eventually([&] { return ran.load() == 1; }, 5s));
    ASSERT_TRUE(Eventually([&] { return idle.load() >= 3; }));
    auto t0 = std::chrono::steady_clock::now();
    q->Stop();
    // Not scaled: a stop that waited out the 30 s idle sleep must fail here
    // at any speed.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  }
}

TEST(QueueTask, StartWithoutCallbackWarns) {
  ManualClock clock;
  auto q = NewQueueTaskFunc<std::string>();
  q->ConfigClock(clock);
  testing::internal::CaptureStderr();
  q->Start();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[QueueTask.Start()]回调事件没有赋值！");
  EXPECT_EQ(q->WorkerNum(), 1);
  q->Stop();
}

// Workers sleep on a clock that never moves: only pushes wake them, and a
// push that finds a sleeping worker starts none.
TEST(QueueTask, PushWakesASleepingWorker) {
  ManualClock clock;
  auto q = NewQueueTaskFunc<std::string>();
  std::atomic<int> seen{0};
  q->ConfigWorkNum(2, 4).ConfigClock(clock).ConfigWorkCallBackCallBackFunc(
      [&](StrQueue::WorkerRec&, std::string&) { seen++; });
  q->Start();
  ASSERT_TRUE(clock.WaitForSleepers(2));
  ASSERT_FALSE(q->Push("a"));
  ASSERT_FALSE(q->Push("b"));
  EXPECT_EQ(q->WorkerNum(), 2);
  ASSERT_TRUE(Eventually([&] { return seen.load() == 2; }));
  ASSERT_TRUE(clock.WaitForSleepers(2));
  for (int i = 0; i < 1000; i++) ASSERT_FALSE(q->Push("c"));
  ASSERT_TRUE(Eventually([&] { return seen.load() == 1002; }));
  EXPECT_LE(q->WorkerNum(), 4);
  q->Stop();
  EXPECT_EQ(q->WorkerNum(), 0);
}

// A thread that cannot be had is reported; Start and Push go on and the
// item waits for a later worker.
TEST(QueueTask, WorkerThreadFailureKeepsTheItem) {
  std::atomic<bool> fail{true};
  std::atomic<int> ran{0};
  auto q = NewQueueTaskFunc<std::string>();
  q->ConfigWorkNum(1, 1)
      .ConfigWorkerStarter([&](std::function<void()> fn) {
        if (fail.load())
          throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
        GoFunc2(std::move(fn));
      })
      .ConfigWorkCallBackCallBackFunc([&](StrQueue::WorkerRec&, std::string&) { ran++; });
  testing::internal::CaptureStderr();
  EXPECT_NO_THROW(q->Start());
  Error errs[2];
  EXPECT_NO_THROW(errs[0] = q->Push("a"));
  EXPECT_NO_THROW(errs[1] = q->Push("b"));  // above the threshold: tries a worker
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(errs[0]);
  EXPECT_FALSE(errs[1]);
  EXPECT_EQ(q->WorkerNum(), 0);
  EXPECT_EQ(q->Count(), 2);
  EXPECT_NE(out.find("QueueTask: cannot start a worker: "), std::string::npos) << out;

  fail = false;
  ASSERT_FALSE(q->Push("c"));
  ASSERT_TRUE(Eventually([&] { return ran.load() == 3; }));
  q->Stop();
}

}  // namespace

// StopUntil drains what is queued when the workers can. When a worker is
// still in a call that took an item at the end of its wait, it returns
// false, and what was queued then stays queued: the worker finishes its
// item and takes no other.
TEST(QueueTask, StopUntilDrainsOrLeavesTheRestQueued) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::atomic<int> done{0};
  auto q = NewQueueTaskFunc<std::string>();
  q->ConfigTaskCallBackFunc([&](std::string&) {
     std::unique_lock lk(mu);
     cv.wait(lk, [&] { return open; });
     done++;
   })
      .ConfigWorkNum(1, 1)
      .Start();
  for (int i = 0; i < 5; i++) ASSERT_FALSE(q->Push("x"));
  // The worker is held by the first item past the last try's end.
  const auto now = std::chrono::steady_clock::now();
  EXPECT_FALSE(q->StopUntil(now + 100ms, now + 200ms));
  EXPECT_TRUE(q->IsTerminated());
  EXPECT_TRUE(q->Push("late"));
  EXPECT_EQ(q->StoppedRefusals(), 1);
  EXPECT_EQ(q->PushFailCnt(), 0);
  EXPECT_EQ(q->Count(), 4);
  {
    std::lock_guard lk(mu);
    open = true;
  }
  cv.notify_all();
  q->Stop();
  EXPECT_EQ(done.load(), 1);
  EXPECT_EQ(q->Count(), 4);

  open = true;
  auto q2 = NewQueueTaskFunc<std::string>();
  q2->ConfigTaskCallBackFunc([&](std::string&) { done++; }).ConfigWorkNum(1, 1);
  for (int i = 0; i < 5; i++) ASSERT_FALSE(q2->Push("x"));
  q2->Start();
  EXPECT_TRUE(q2->StopUntil(std::chrono::steady_clock::now() + testsupport::Scaled(10s)));
  EXPECT_EQ(done.load(), 6);
  EXPECT_EQ(q2->Count(), 0);
}

// A bounded stop keeps an interval callback that takes nothing (its target
// away) trying one idle sleep apart, a second at most, until the queue
// drains; an unbounded Stop, and a bounded one past its deadline after a
// last try, leave the rest queued.
TEST(QueueTask, StopUntilRetriesAnIntervalCallbackThatTakesNothing) {
  ManualClock clock;
  std::atomic<bool> away{true};
  std::atomic<int> calls{0};
  auto make = [&] {
    auto q = NewQueueTaskFunc<std::string>();
    StrQueue* raw = q.get();
    q->ConfigWorkNum(1, 1).ConfigClock(clock).ConfigIntervalCallBack(
        [&, raw] {
          calls++;
          if (!away.load()) {
            raw->PopTaskArgMaxFunc(100, [](std::string&) { return true; });
            return;
          }
          // Like a pass that cannot connect: its own retry wait, cut short
          // by a stop.
          clock.SleepForOrUntil(5s, [raw] { return raw->IsTerminated(); });
        },
        5s);
    for (int i = 0; i < 3; i++) EXPECT_FALSE(q->Push("x"));
    q->Start();
    return q;
  };

  auto q = make();
  ASSERT_TRUE(clock.WaitForSleepers(1));  // after the first call
  auto stopped = std::async(std::launch::async, [&] { return q->StopUntil(std::chrono::steady_clock::now() + testsupport::Scaled(30s)); });
  ASSERT_TRUE(Eventually([&] { return calls.load() == 2 && clock.Sleepers() == 1; }));
  clock.Advance(900ms);  // not yet the drain's pace: no call
  EXPECT_FALSE(Eventually([&] { return calls.load() > 2; }, 200ms));
  clock.Advance(100ms);
  ASSERT_TRUE(Eventually([&] { return calls.load() == 3 && clock.Sleepers() == 1; }));
  EXPECT_EQ(q->Count(), 3);
  EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout);
  away = false;
  clock.Advance(1s);
  EXPECT_TRUE(stopped.get());
  EXPECT_EQ(q->Count(), 0);
  EXPECT_EQ(calls.load(), 4);
  EXPECT_EQ(q->WorkerNum(), 0);

  // The deadline passes while the worker waits: it tries once more, takes
  // nothing and leaves; StopUntil counts it ended (it held nothing).
  away = true;
  auto q2 = make();
  ASSERT_TRUE(clock.WaitForSleepers(1));
  calls = 0;
  EXPECT_TRUE(q2->StopUntil(std::chrono::steady_clock::now() + 200ms));
  EXPECT_EQ(calls.load(), 2);  // at the stop, and at the deadline
  EXPECT_EQ(q2->WorkerNum(), 0);
  EXPECT_EQ(q2->Count(), 3);

  // Stop tries once.
  auto q3 = make();
  ASSERT_TRUE(clock.WaitForSleepers(1));
  calls = 0;
  q3->Stop();
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(q3->Count(), 3);
}

// A byte bound beside the count: a push is refused (and counted) while the
// queued bytes reach it; pops and put-backs keep the bytes.
TEST(QueueTask, ByteBoundRefusesAndFollowsPopsAndPutBacks) {
  auto q = NewQueueTaskFunc<std::string>();
  q->ConfigMaxQueueBytes(10, [](const std::string& s) { return static_cast<int64_t>(s.size()); });
  ASSERT_FALSE(q->Push("abcdef"));
  ASSERT_FALSE(q->Push("ghij"));
  EXPECT_EQ(q->Bytes(), 10);
  EXPECT_EQ(q->Push("k").Text(), "队列超过堆积字节数[10]！");
  EXPECT_EQ(q->PushFailCnt(), 1);
  std::string s;
  ASSERT_TRUE(q->PopTaskArg(s));
  EXPECT_EQ(q->Bytes(), 4);
  q->PushFront(std::move(s));  // a put-back is never refused
  EXPECT_EQ(q->Bytes(), 10);
  EXPECT_EQ(q->PopTaskArgMaxFunc(9, [](std::string&) { return true; }), 2);
  EXPECT_EQ(q->Bytes(), 0);
  EXPECT_FALSE(q->Push("k"));
}

// A target that is back only from the deadline on is found by the try at
// the deadline (the clock of the idle sleeps stands still here, so no other
// try comes); a deadline already passed still gets one try. "Away" is
// decided from the clock inside the call, so a late thread cannot miss it.
TEST(QueueTask, StopUntilTriesOnceMoreAtItsDeadline) {
  using SteadyTime = std::chrono::steady_clock::time_point;
  ManualClock clock;
  std::atomic<SteadyTime> backAt{SteadyTime::max()};
  auto make = [&] {
    auto q = NewQueueTaskFunc<std::string>();
    StrQueue* raw = q.get();
    q->ConfigWorkNum(1, 1).ConfigClock(clock).ConfigIntervalCallBack(
        [&, raw] {
          if (std::chrono::steady_clock::now() < backAt.load()) {
            clock.SleepForOrUntil(5s, [raw] { return raw->IsTerminated(); });
            return;
          }
          raw->PopTaskArgMaxFunc(100, [](std::string&) { return true; });
        },
        5s);
    for (int i = 0; i < 3; i++) EXPECT_FALSE(q->Push("x"));
    q->Start();
    return q;
  };
  auto q = make();
  ASSERT_TRUE(clock.WaitForSleepers(1));
  const auto deadline = std::chrono::steady_clock::now() + 300ms;
  backAt = deadline;
  EXPECT_TRUE(q->StopUntil(deadline));
  EXPECT_EQ(q->Count(), 0);

  // Nothing taken before the stop, whose deadline has passed already.
  backAt = SteadyTime::max();
  auto late = make();
  ASSERT_TRUE(clock.WaitForSleepers(1));
  backAt = SteadyTime::min();
  EXPECT_TRUE(late->StopUntil(std::chrono::steady_clock::now() - 1s));
  EXPECT_EQ(late->Count(), 0);
}

// Past the deadline a worker counts as holding work only while it is in a
// call that took items: one in a call that took nothing (a connection try
// that ends after the deadline) while the queue was drained by another does
// not make StopUntil fail, and no item is taken once it has returned.
TEST(QueueTask, StopUntilCountsOnlyWorkersHoldingItems) {
  using SteadyTime = std::chrono::steady_clock::time_point;
  ManualClock clock;
  // Taken once the workers wait and the items are queued: the set-up takes
  // what it takes.
  std::atomic<SteadyTime> deadline{SteadyTime::max()};
  std::atomic<int> calls{0};
  auto q = NewQueueTaskFunc<std::string>();
  StrQueue* raw = q.get();
  q->ConfigWorkNum(2, 2).ConfigClock(clock).ConfigGrowWorkerIfTaskNum(0).ConfigIntervalCallBack(
      [&, raw] {
        if (!raw->IsTerminated()) return;
        if (calls.fetch_add(1) == 0) {
          // Takes nothing, and ends after the deadline.
          std::this_thread::sleep_until(deadline.load() + 800ms);
          return;
        }
        raw->PopTaskArgMaxFunc(100, [](std::string&) { return true; });
      },
      5s);
  q->Start();
  ASSERT_TRUE(clock.WaitForSleepers(2));
  for (int i = 0; i < 3; i++) ASSERT_FALSE(q->Push("x"));
  const auto t0 = std::chrono::steady_clock::now();
  deadline = t0 + 300ms;
  EXPECT_TRUE(q->StopUntil(deadline.load(), deadline.load() + 100ms));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 300ms);  // past the deadline
  EXPECT_EQ(q->Count(), 0);
  q->Stop();

  // A call that took items and is still running then: false, and the rest
  // stays queued for the count.
  std::atomic<bool> release{false};
  auto held = NewQueueTaskFunc<std::string>();
  StrQueue* hraw = held.get();
  held->ConfigWorkNum(1, 1).ConfigClock(clock).ConfigIntervalCallBack(
      [&, hraw] {
        if (!hraw->IsTerminated()) return;
        hraw->PopTaskArgMaxFunc(1, [](std::string&) { return true; });
        while (!release.load()) std::this_thread::sleep_for(5ms);
      },
      5s);
  held->Start();
  ASSERT_TRUE(clock.WaitForSleepers(1));
  for (int i = 0; i < 3; i++) ASSERT_FALSE(held->Push("x"));
  const auto now = std::chrono::steady_clock::now();
  EXPECT_FALSE(held->StopUntil(now + 100ms, now + 200ms));
  EXPECT_EQ(held->Count(), 2);
  release = true;
  held->Stop();
  EXPECT_EQ(held->Count(), 2);
}

// A take check that fails keeps the items queued: checked again after its
// retry wait on the queue's clock, and under StopUntil at most a second
// apart until they are taken.
TEST(QueueTask, TakeCheckKeepsItemsQueuedWhileItFails) {
  ManualClock clock;
  std::atomic<bool> away{true};
  std::atomic<int> checks{0};
  std::atomic<int> done{0};
  auto q = NewQueueTaskFunc<std::string>();
  q->ConfigWorkNum(1, 1)
      .ConfigClock(clock)
      .ConfigTaskCallBackFunc([&](std::string&) { done++; })
      .ConfigTakeCheck(
          [&](StrQueue::WorkerRec&) {
            checks++;
            return !away.load();
          },
          3s)
      .Start();
  for (int i = 0; i < 3; i++) ASSERT_FALSE(q->Push("x"));
  ASSERT_TRUE(Eventually([&] { return checks.load() == 1 && clock.Sleepers() == 1; }));
  clock.Advance(2900ms);
  EXPECT_FALSE(Eventually([&] { return checks.load() > 1; }, 200ms));
  clock.Advance(100ms);
  ASSERT_TRUE(Eventually([&] { return checks.load() == 2 && clock.Sleepers() == 1; }));
  EXPECT_EQ(q->Count(), 3);
  EXPECT_EQ(done.load(), 0);

  auto stopped = std::async(std::launch::async, [&] { return q->StopUntil(std::chrono::steady_clock::now() + testsupport::Scaled(30s)); });
  ASSERT_TRUE(Eventually([&] { return checks.load() == 3 && clock.Sleepers() == 1; }));
  away = false;
  clock.Advance(1s);
  EXPECT_TRUE(stopped.get());
  EXPECT_EQ(done.load(), 3);
  EXPECT_EQ(q->Count(), 0);
}

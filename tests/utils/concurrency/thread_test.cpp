/*
 * Runs the wait group, the guarded thread start, the manual clock and the object pool through
 * their basic contracts. Where a second thread takes part, its effect is passed back through an
 * atomic or a mutex-guarded string, and the test waits by wait group, condition variable or join
 * instead of sleeping for a guessed time.
 */
#include "thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "clock.h"
#include "error.h"
#include "eventually.h"
#include "object_pool.h"

using namespace std::chrono_literals;

namespace {

TEST(WaitGroup, WaitsForAllAndTimesOut) {
  utils::WaitGroup wg;
  EXPECT_TRUE(wg.WaitFor(0ms));
  std::atomic<int> n{0};
  wg.Add(3);
  for (int i = 0; i < 3; i++)
    utils::StartThread("wg-test", [&] {
      n++;
      wg.Done();
    });
  wg.Wait();
  EXPECT_EQ(n.load(), 3);
  wg.Add(1);
  EXPECT_FALSE(wg.WaitFor(1ms));
  wg.Done();
  EXPECT_THROW(wg.Done(), utils::Panic);
}

TEST(StartThread, FailureIsReportedAndGuarded) {
  std::mutex mu;
  std::condition_variable cv;
  std::string seen;
  auto old = utils::SetFailureHandler([&](const utils::CaughtFailure& f) {
    std::lock_guard lk(mu);
    seen = f.text + "@" + f.debugText;
    cv.notify_all();
  });
  utils::StartThread("boomer", [] { throw utils::Panic("in thread"); });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, testsupport::Scaled(10s), [&] { return !seen.empty(); }));
  }
  EXPECT_EQ(seen, "in thread@boomer");
  utils::SetFailureHandler(old);
}

TEST(ManualClock, SleepersWakeOnAdvance) {
  utils::ManualClock clk;
  auto t0 = clk.Now();
  std::atomic<bool> woke{false};
  std::thread th([&] {
    clk.SleepFor(5s);
    woke = true;
  });
  // Without this wait the clock could move before the sleeper has taken its deadline; 5s counted
  // from a later start would not be reached and the join would hang.
  ASSERT_TRUE(clk.WaitForSleepers(1));
  clk.Advance(4s);
  EXPECT_FALSE(woke.load());
  clk.Advance(1s);
  th.join();
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(clk.Now() - t0, 5s);
}

TEST(ObjectPool, BoundedReuse) {
  utils::ObjectPool<std::string> pool(1);
  auto a = pool.Get();
  auto b = pool.Get();
  std::string* pa = a.get();
  pool.Put(std::move(a));
  // The pool keeps one idle object: a fills it and b is not kept, so the next Get returns a's
  // pointer.
  pool.Put(std::move(b));
  EXPECT_EQ(pool.IdleCount(), 1u);
  EXPECT_EQ(pool.Get().get(), pa);
}

}  // namespace

/*
 * Runs tasks on threads that park between jobs, and checks that a parked thread is reused,
 * survives a throwing task and leaves once its park time is over. The failure handler captures
 * locals of the test, so the old one is put back before they go away.
 */
#include "workerthreads.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "error.h"
#include "eventually.h"
#include "waitfor.h"

using namespace std::chrono_literals;

namespace {

using testsupport::Eventually;

TEST(GoFuncOnParkedThread, ReusesParkedThreadsGuardsAndRetires) {
  std::mutex mu;
  std::vector<std::string> caught;
  auto old = utils::SetFailureHandler([&](const utils::CaughtFailure& f) {
    std::lock_guard lk(mu);
    caught.push_back(f.text);
  });
  utils::SetThreadParkTime(10s);
  std::atomic<uint64_t> first{0}, second{0};
  utils::WaitGroup wg;
  wg.Add(1);
  utils::GoFuncOnParkedThread("park-a", [&] {
    first = utils::GetCurrentGoRoutineID();
    wg.Done();
  });
  ASSERT_TRUE(utils::WaitFor(wg, 10s));
  // Done() runs inside the task, before the thread has parked. Without this wait the next task
  // could land on a new thread and the two ids would differ.
  ASSERT_TRUE(Eventually([] { return utils::ParkedThreadCount() >= 1; }));
  wg.Add(1);
  utils::GoFuncOnParkedThread("park-b", [&] {
    second = utils::GetCurrentGoRoutineID();
    // Linux limits a thread name to 16 bytes with its terminator.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    EXPECT_STREQ(name, "park-b");
    wg.Done();
  });
  ASSERT_TRUE(utils::WaitFor(wg, 10s));
  EXPECT_EQ(first.load(), second.load());

  // A failing task is reported and its thread parks again.
  utils::GoFuncOnParkedThread("park-c", [] { throw utils::Panic("parked boom"); });
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return caught.size() == 1;
  }));
  EXPECT_EQ(caught[0], "parked boom");
  ASSERT_TRUE(Eventually([] { return utils::ParkedThreadCount() >= 1; }));

  // Parked threads leave after the park time.
  utils::SetThreadParkTime(1ms);
  wg.Add(1);
  utils::GoFuncOnParkedThread("park-d", [&] { wg.Done(); });  // wakes one with the new time
  ASSERT_TRUE(utils::WaitFor(wg, 10s));
  EXPECT_TRUE(Eventually([] { return utils::ParkedThreadCount() == 0; }));
  utils::SetThreadParkTime(10s);
  utils::SetFailureHandler(old);
}

}  // namespace

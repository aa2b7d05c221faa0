/*
 * Checks that a timed wait on a wait group tells a finished group from a pending one, and that
 * thread ids are non-zero, stable and distinct.
 */
#include "waitfor.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

TEST(WaitFor, DoneLateAndNever) {
  utils::WaitGroup wg;
  EXPECT_TRUE(utils::WaitFor(wg, 0ms));
  wg.Add(1);
  EXPECT_FALSE(utils::WaitFor(wg, 20ms));
  std::thread t([&] { wg.Done(); });
  EXPECT_TRUE(utils::WaitFor(wg, 10s));
  t.join();
}

TEST(GetCurrentGoRoutineID, StablePerThreadAndDistinct) {
  uint64_t me = utils::GetCurrentGoRoutineID();
  EXPECT_NE(me, 0u);
  EXPECT_EQ(me, utils::GetCurrentGoRoutineID());
  std::set<uint64_t> ids{me};
  std::mutex mu;
  std::vector<std::thread> th;
  for (int i = 0; i < 4; i++)
    th.emplace_back([&] {
      std::lock_guard lk(mu);
      ids.insert(utils::GetCurrentGoRoutineID());
    });
  for (auto& t : th) t.join();
  // Main plus four threads. A thread may end before the next one starts, so five ids also require
  // that an ended thread's id is not handed out again.
  EXPECT_EQ(ids.size(), 5u);
}

}  // namespace

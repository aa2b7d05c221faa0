/*
 * Exercises a counter with a fixed number of slots, whose takers block once the limit is reached,
 * and a generator of unique 64-bit numbers. A slot is taken either without a handle, by BeginUse
 * or TryBeginUse, and given back through the counter, or as an item from BeginUse2 that gives back
 * its own slot. Both kinds share one count, which UseCnt and the text from String report. Tests
 * that need a blocked thread poll Waiting before going on, so the result does not hang on thread
 * timing.
 */
#include "blockcounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "eventually.h"
#include "objectdna.h"
#include "time_routines.h"

using namespace utils;
using testsupport::Eventually;
using namespace std::chrono_literals;

namespace {

TEST(BlockCounter, FortyFirstTakerWaitsUntilOneEnds) {
  auto bc = NewBlockCounter(40);
  EXPECT_EQ(bc->String(), "max:40, block cnt:0\r\n");
  std::vector<BlockItemPtr> held;
  for (int i = 0; i < 40; i++) held.push_back(bc->BeginUse2());
  EXPECT_EQ(bc->UseCnt(), 40);
  EXPECT_FALSE(bc->TryBeginUse());

  std::mutex mu;
  std::condition_variable cv;
  BlockItemPtr late;
  std::thread th([&] {
    auto it = bc->BeginUse2();
    std::lock_guard lk(mu);
    late = it;
    cv.notify_all();
  });
  // Once Waiting is 1 the thread is known to be blocked inside BeginUse2. Without this wait the
  // null check below could pass merely because the thread had not started yet.
  ASSERT_TRUE(Eventually([&] { return bc->Waiting() == 1; }));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(late, nullptr);
  }
  // The freed slot goes to the waiter, so the count ends at 40 again: 40 - 1 + 1.
  held[7]->EndUse();
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, testsupport::Scaled(10s), [&] { return late != nullptr; }));
  }
  th.join();
  EXPECT_EQ(bc->UseCnt(), 40);
  EXPECT_EQ(bc->Waiting(), 0);

  // Ending an item twice gives one slot back.
  held[7]->EndUse();
  EXPECT_EQ(bc->UseCnt(), 40);
  late->EndUse();
  EXPECT_EQ(bc->UseCnt(), 39);
  // With 39 in use this takes the fortieth slot and the next try is refused. TryBeginUse yields no
  // item, so the slot goes back through the counter.
  EXPECT_TRUE(bc->TryBeginUse());
  EXPECT_FALSE(bc->TryBeginUse());
  bc->EndUse();
  EXPECT_EQ(bc->UseCnt(), 39);

  // A slot given back that was never taken is a failure, not a wait.
  auto fresh = NewBlockCounter(2);
  EXPECT_THROW(fresh->EndUse(), Panic);
  EXPECT_EQ(fresh->UseCnt(), 0);

  // Items outliving their counter end quietly.
  auto orphan = fresh->BeginUse2();
  fresh.reset();
  EXPECT_EQ(orphan->Owner(), nullptr);
  orphan->EndUse();
  for (auto& it : held) it->EndUse();
}

TEST(BlockCounter, WaitersAreServedInArrivalOrder) {
  auto bc = NewBlockCounter(1);
  bc->BeginUse();
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> ths;
  for (int i = 0; i < 3; i++) {
    ths.emplace_back([&, i] {
      bc->BeginUse();
      {
        std::lock_guard lk(mu);
        order.push_back(i);
      }
      bc->EndUse();
    });
    // The next thread starts only after this one is queued, which fixes the arrival order as 0, 1,
    // 2.
    ASSERT_TRUE(Eventually([&] { return bc->Waiting() == i + 1; }));
  }
  // A newcomer does not jump the queue.
  EXPECT_FALSE(bc->TryBeginUse());
  // With a single slot, this release lets thread 0 in, and each thread's own EndUse admits the
  // next, so the pushes to order follow the queue.
  bc->EndUse();
  for (auto& t : ths) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(bc->UseCnt(), 0);
}

TEST(BlockCounter, StringListsHoldersOldestFirst) {
  auto bc = NewBlockCounter(40);
  bc->BeginUse();  // counted, not listed
  auto a = bc->BeginUse2();
  auto b = bc->BeginUse2();
  auto c = bc->BeginUse2();
  a->SetDebugInfo("first");
  b->SetDebugInfo("second");
  c->SetDebugInfo("third");
  EXPECT_LT(a->Id(), b->Id());
  std::string s = bc->String();
  EXPECT_EQ(s.rfind("max:40, block cnt:4\r\n", 0), 0u) << s;
  auto pa = s.find(Sprintf("id:%d, start block time:%s, debuginfo:first, callstack:\r\n#0 ", a->Id(),
                           DateTimeString2(a->BeginT())));
  auto pb = s.find("debuginfo:second, callstack:\r\n");
  auto pc = s.find("debuginfo:third, callstack:\r\n");
  ASSERT_NE(pa, std::string::npos) << s;
  // npos is the largest size_t, so a missing "second" fails the comparison of pb with pc, and a
  // missing "third" is caught by the npos check.
  EXPECT_LT(pa, pb);
  EXPECT_LT(pb, pc);
  EXPECT_NE(pc, std::string::npos);
  // The taker's own function shows up in the symbolised stack.
  EXPECT_NE(s.find("StringListsHoldersOldestFirst"), std::string::npos) << s;
  EXPECT_EQ(s.substr(s.size() - 4), "\r\n\r\n");

  b->EndUse();
  s = bc->String();
  EXPECT_EQ(s.find("second"), std::string::npos);
  EXPECT_EQ(s.rfind("max:40, block cnt:3\r\n", 0), 0u);
}

TEST(ObjectDNA, NumbersAreUniqueAcrossThreads) {
  std::vector<std::vector<uint64_t>> got(4);
  std::vector<std::thread> ths;
  for (int t = 0; t < 4; t++)
    ths.emplace_back([&, t] {
      // Each thread appends only to its own vector, so no lock is needed; the vectors are merged
      // after the joins.
      for (int i = 0; i < 1000; i++) got[t].push_back(NewObjectDNA64());
    });
  for (auto& th : ths) th.join();
  std::vector<uint64_t> all;
  for (auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  // Sorting has put equal numbers side by side, so comparing neighbours finds a duplicate from
  // whichever threads it came.
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_GE(all.front(), 1u);
}

}  // namespace

/*
 * Checks a bounded FIFO queue that drops its oldest value when a push finds it full. Most tests
 * build a Fixture, whose removal callback logs each value that leaves, so evictions, pops and
 * removals during a walk can be compared with what PeekAll still holds. The cursor and
 * pair-matching tests read from the newest value backwards, while Range walks from the oldest.
 */
#include "queuemax.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

using namespace utils;

namespace {

// The callback captures this, so a Fixture has to stay where it was built: a copy's queue would
// still log into the original's vector.
struct Fixture {
  QueueMax<int> q;
  std::vector<int> removed;
  explicit Fixture(int64_t max) {
    q.ConfigMaxQueueSize(max);
    q.OnRemoveFunc = [this](QueueMax<int>&, const int& v) { removed.push_back(v); };
  }
  void PushRange(int from, int to) {
    for (int i = from; i <= to; i++) q.Push(i);
  }
};

// A maximum of 0 behaves like 1, so five pushes leave just {5}; -1 means no limit. For {6, 7}, 7
// pushes minus 6 kept gives one removal, the value 1.
TEST(QueueMax, EvictsOldestWhenFull) {
  struct Case {
    int64_t max;
    int pushes;
    std::vector<int> kept;
  } cases[] = {
      {6, 7, {2, 3, 4, 5, 6, 7}},
      {0, 5, {5}},
      {1, 5, {5}},
      {-1, 5, {1, 2, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    Fixture f(c.max);
    f.PushRange(1, c.pushes);
    EXPECT_EQ(f.q.PeekAll(), c.kept) << "max " << c.max;
    EXPECT_EQ(f.q.Count(), static_cast<int32_t>(c.kept.size()));
    EXPECT_EQ(f.removed.size(), c.pushes - c.kept.size());
    // The unlimited case removes nothing, and front() on an empty vector is undefined.
    if (!f.removed.empty()) {
      EXPECT_EQ(f.removed.front(), 1);
    }
  }
}

TEST(QueueMax, LoweredMaximumEvictsOnePerPush) {
  Fixture f(-1);
  f.PushRange(1, 5);
  f.q.ConfigMaxQueueSize(2);
  // Five values are queued against a maximum of 2, yet this push drops only the 1 and leaves five.
  f.q.Push(6);
  EXPECT_EQ(f.q.PeekAll(), (std::vector<int>{2, 3, 4, 5, 6}));
}

TEST(QueueMax, PopAndPeek) {
  Fixture f(6);
  EXPECT_EQ(f.q.Pop(), std::make_pair(false, 0));
  EXPECT_EQ(f.q.Peek(), std::make_pair(false, 0));
  EXPECT_TRUE(f.removed.empty());
  f.PushRange(1, 2);
  EXPECT_EQ(f.q.Peek(), std::make_pair(true, 1));
  EXPECT_EQ(f.q.Pop(), std::make_pair(true, 1));
  EXPECT_EQ(f.removed, std::vector<int>{1});
  EXPECT_EQ(f.q.Count(), 1);
}

TEST(QueueMax, CursorStepsFromNewest) {
  Fixture f(6);
  EXPECT_EQ(f.q.FetchLast(), std::nullopt);
  f.PushRange(1, 3);
  EXPECT_EQ(f.q.FetchLast(), 3);
  EXPECT_EQ(f.q.FetchPre(), 2);
  EXPECT_EQ(f.q.FetchPre(), 1);
  EXPECT_EQ(f.q.FetchPre(), std::nullopt);
  EXPECT_EQ(f.q.FetchPre(), std::nullopt);
  // Popping the value under the cursor leaves the cursor on the next one.
  f.q.Peek();
  f.q.Pop();
  EXPECT_EQ(f.q.FetchPre(), std::nullopt);
  EXPECT_EQ(f.q.FetchLast(), 3);
  EXPECT_EQ(f.q.FetchPre(), 2);
}

TEST(QueueMax, CheckMatchNPairsNewestFirst) {
  Fixture f(6);
  f.PushRange(1, 3);
  std::vector<std::pair<int, int>> calls;
  auto rec = [&](const int& older, const int& newer) {
    calls.emplace_back(older, newer);
    return older < newer;
  };
  EXPECT_TRUE(f.q.CheckMatchN(3, rec));
  EXPECT_EQ(calls, (std::vector<std::pair<int, int>>{{2, 3}, {1, 2}}));
  calls.clear();
  // Four exceeds the three queued values, and 1 or 0 values form no pair, so the result is false
  // without a call.
  EXPECT_FALSE(f.q.CheckMatchN(4, rec));
  EXPECT_FALSE(f.q.CheckMatchN(1, rec));
  EXPECT_FALSE(f.q.CheckMatchN(0, rec));
  EXPECT_TRUE(calls.empty());

  // Stops at the first failing pair.
  f.q.Push(0);
  EXPECT_FALSE(f.q.CheckMatchN(4, rec));
  EXPECT_EQ(calls, (std::vector<std::pair<int, int>>{{3, 0}}));
  EXPECT_TRUE(f.q.CheckMatchN(2, [](const int& a, const int& b) { return a > b; }));
}

TEST(QueueMax, RangeRemovesWithoutDisturbingTheWalk) {
  Fixture f(-1);
  f.PushRange(1, 5);
  std::vector<std::pair<int, int>> visits;
  f.q.Range([&](int i, const int& v, bool& remove) {
    visits.emplace_back(i, v);
    remove = v % 2 == 0;
    return true;
  });
  EXPECT_EQ(visits.size(), 5u);
  // The index is the position before any removal: 5 is still visited at 4 although 2 was already
  // marked.
  EXPECT_EQ(visits.back(), std::make_pair(4, 5));
  EXPECT_EQ(f.q.PeekAll(), (std::vector<int>{1, 3, 5}));
  EXPECT_EQ(f.removed, (std::vector<int>{2, 4}));

  f.removed.clear();
  f.q.Range([](int, const int&, bool& remove) {
    remove = true;
    return true;
  });
  EXPECT_EQ(f.q.Count(), 0);
  EXPECT_EQ(f.removed, (std::vector<int>{1, 3, 5}));

  // false ends the walk after that value.
  f.PushRange(1, 3);
  int n = 0;
  // n becomes 1, then 2; 2 < 2 is false, so the third value is not visited.
  f.q.Range([&](int, const int&, bool&) { return ++n < 2; });
  EXPECT_EQ(n, 2);
}

TEST(QueueMax, AnyValues) {
  auto q = NewQueueMax();
  q->ConfigMaxQueueSize(2);
  q->Push(std::string("a"));
  q->Push(1.5);
  q->Push(7);
  auto last = q->FetchLast();
  ASSERT_TRUE(last.has_value());
  // any_cast throws unless the type matches exactly, so this also proves each value kept its own
  // type.
  EXPECT_EQ(std::any_cast<int>(*last), 7);
  EXPECT_EQ(std::any_cast<double>(*q->FetchPre()), 1.5);
}

}  // namespace

#include "heap_trim.h"

#include <gtest/gtest.h>

#include <atomic>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dlinklist.h"
#include "eventually.h"
#include "idle_release.h"
#include "multigrouptask.h"

using namespace utils;

namespace {

// Trims come when the free bytes grew by the threshold from the lowest
// sample since the last trim, not at a high level that stays.
TEST(HeapTrim, TrimsAfterEachBurst) {
  struct Case {
    std::vector<size_t> samples;
    std::vector<bool> trims;
  } cases[] = {
      {{0, 5, 9}, {false, false, false}},
      {{0, 10, 10, 15}, {false, true, false, false}},
      {{50, 10, 19, 20}, {false, false, false, true}},
      {{0, 30, 30, 5, 14, 40}, {false, true, false, false, false, true}},
      {{100}, {false}},
  };
  for (const auto& c : cases) {
    size_t i = 0;
    int trimmed = 0;
    HeapTrim t(10, [&] { return c.samples[i]; }, [&] { trimmed++; });
    for (i = 0; i < c.samples.size(); i++) {
      const int before = trimmed;
      EXPECT_EQ(t.Check(), c.trims[i]) << "sample " << i;
      EXPECT_EQ(trimmed - before, c.trims[i] ? 1 : 0);
    }
  }
}

// A burst that is over before the first timed check (free memory already
// high then) is measured from the level at the start.
TEST(HeapTrim, BurstBeforeTheFirstTimedCheckIsTrimmed) {
  size_t free = 5;
  int trimmed = 0;
  auto trim = std::make_shared<HeapTrim>(10, [&] { return free; }, [&] { trimmed++; });
  std::function<void()> check;
  StartHeapTrim(trim, [&](std::function<void()> fn) { check = std::move(fn); });
  ASSERT_TRUE(check);
  free = 40;
  check();
  EXPECT_EQ(trimmed, 1);
}

struct Node {
  int v = 0;
};

// The pools' idle nodes freed while other threads take and give back nodes
// and post tasks: every task runs once, no node is used after it was freed.
TEST(HeapTrim, IdleNodesReleasedWhileThePoolsAreInUse) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  auto tasks = utils::MultiGroupTask::NewMultiGroupTask();
  tasks->ConfigMinWork(2).ConfigMaxWork(4).ConfigChannelMaxQueueSize(kThreads * kRounds + 1);
  tasks->Start();
  std::atomic<int> ran{0};
  std::atomic<bool> done{false};
  std::vector<std::thread> users;
  for (int t = 0; t < kThreads; t++) {
    users.emplace_back([&, t] {
      const utils::Key group(std::string("g") + std::to_string(t));
      for (int i = 0; i < kRounds; i++) {
        std::vector<utils::DLinkNode<Node>*> held;
        for (int k = 0; k < 100; k++) {
          held.push_back(utils::NewDlinknodeFromPool<Node>());
          held.back()->Value.v = k;
        }
        for (auto* n : held) n->release2Pool();
        EXPECT_FALSE(tasks->PostTaskFunc(group, [&ran] { ran++; }));
      }
    });
  }
  std::thread releaser([&] {
    while (!done.load()) (void)utils::ReleaseIdleNodes();
  });
  for (auto& u : users) u.join();
  for (int t = 0; t < kThreads; t++) {
    EXPECT_TRUE(tasks->WaitForFuncDone(utils::Key(std::string("g") + std::to_string(t)),
                                       30 * utils::Second * testsupport::Slowness(), [] {}));
  }
  done.store(true);
  releaser.join();
  tasks->Stop();
  EXPECT_EQ(ran.load(), kThreads * kRounds);
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
long RssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// A burst of small blocks freed by another thread stays resident (a block
// kept past them holds the arena's top); the check gives it back.
TEST(HeapTrim, GivesABurstBack) {
  HeapTrim t;
  EXPECT_FALSE(t.Check());
  std::unique_ptr<char[]> keep;
  std::thread([&] {
    std::vector<std::unique_ptr<char[]>> burst;
    for (int i = 0; i < 200 * 1024; i++) {
      burst.emplace_back(new char[1000]);
      burst.back()[0] = 1;
      for (int k = 0; k < 1000; k += 256) burst.back()[k] = 1;
    }
    keep.reset(new char[1000]);
  }).join();
  const long held = RssKiB();
  EXPECT_TRUE(t.Check());
  const long after = RssKiB();
  EXPECT_LT(after, held - 100 * 1024) << held << " KiB before the trim";
}

struct Probe {
  int v = 0;
};

// A flood's blocks and the pooled nodes posted with them lie side by side;
// the nodes, kept idle by their pool after the flood, hold every page the
// blocks freed unless the trim frees them too.
TEST(HeapTrim, PooledNodesDoNotHoldAFloodsPages) {
  constexpr int kBlocks = 40 * 1024;
  struct Case {
    const char* pool;
    // Takes a node from the pool now; gives it back later on another thread.
    std::function<std::function<void()>()> take;
  };
  auto tasks = utils::MultiGroupTask::NewMultiGroupTask();
  tasks->ConfigMinWork(1).ConfigMaxWork(1).ConfigChannelMaxQueueSize(kBlocks + 2);
  tasks->Start();
  const utils::Key group(std::string("flood"));
  // Every task waits in the queue, as in a full lane, until the flood ends.
  std::atomic<bool> go{false};
  Case cases[] = {
      {"list nodes",
       [] {
         auto* n = utils::NewDlinknodeFromPool<Probe>();
         return std::function<void()>([n] { n->release2Pool(); });
       }},
      {"task nodes",
       [&] {
         // The worker frees the node once the task ran.
         EXPECT_FALSE(tasks->PostTaskFunc(group, [&go] { go.wait(false); }));
         return std::function<void()>([&go] {
           go.store(true);
           go.notify_all();
         });
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.pool);
    std::vector<std::unique_ptr<char[]>> blocks;
    std::vector<std::function<void()>> back;
    std::unique_ptr<char[]> keep;
    std::thread([&] {
      for (int i = 0; i < kBlocks; i++) {
        blocks.emplace_back(new char[2000]);
        for (int k = 0; k < 2000; k += 256) blocks.back()[k] = 1;
        back.push_back(c.take());
      }
      keep.reset(new char[1000]);  // holds the arena's top
    }).join();
    std::thread([&] {
      for (auto& fn : back)
        if (fn) fn();
    }).join();
    ASSERT_TRUE(tasks->WaitForFuncDone(group, 30 * utils::Second * testsupport::Slowness(), [] {}));
    blocks.clear();
    const long held = RssKiB();
    TrimHeap();
    const long after = RssKiB();
    EXPECT_LT(after, held - 40 * 1024) << held << " KiB before the trim";
  }
  tasks->Stop();
}
#endif

}  // namespace

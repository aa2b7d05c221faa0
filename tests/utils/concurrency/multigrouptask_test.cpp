#include "multigrouptask.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <fstream>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "clock.h"
#include "eventually.h"
#include "waitfor.h"

using namespace std::chrono_literals;
using utils::MultiGroupTask;

namespace {

using testsupport::Eventually;

std::shared_ptr<MultiGroupTask> FastPool(int min, int max) {
  auto p = MultiGroupTask::NewMultiGroupTask();
  p->ConfigMinWork(min).ConfigMaxWork(max).ConfigIdleSleep(1ms);
  return p;
}

TEST(MultiGroupTask, StrictOrderPerGroupWhileGroupsOverlap) {
  auto pool = FastPool(8, 12);  // a few surplus workers come and go
  pool->ConfigGrowIfTaskPiled(8);
  pool->Start();
  constexpr int kGroups = 24, kPosters = 4, kEach = 1000;
  struct Group {
    std::atomic<int> next{0};
    std::atomic<int> inFlight{0};
  };
  std::vector<Group> groups(kGroups);
  std::atomic<int> faults{0}, done{0}, maxParallel{0}, running{0};
  std::vector<std::thread> posters;
  for (int p = 0; p < kPosters; p++)
    posters.emplace_back([&, p] {
      // Poster p owns groups p, p+4, ...; it posts to them in turn.
      for (int i = 0; i < kEach; i++)
        for (int g = p; g < kGroups; g += kPosters) {
          utils::Error err;
          do {
            err = pool->PostTaskFunc(utils::Key("g" + std::to_string(g)), [&, g, i] {
              Group& gr = groups[g];
              if (gr.inFlight.fetch_add(1) != 0) faults++;
              int r = running.fetch_add(1) + 1;
              int m = maxParallel.load();
              while (r > m && !maxParallel.compare_exchange_weak(m, r)) {
              }
              // Tasks this short need not overlap by themselves (two cores):
              // the first one of group 0 waits until another group's runs.
              if (g == 0 && i == 0) (void)Eventually([&] { return maxParallel.load() > 1; });
              if (gr.next.load() != i) faults++;
              gr.next.store(i + 1);
              running.fetch_sub(1);
              gr.inFlight.fetch_sub(1);
              done++;
            });
            if (err) std::this_thread::yield();  // queue full: the caller retries
          } while (err);
        }
    });
  for (auto& t : posters) t.join();
  ASSERT_TRUE(Eventually([&] { return done.load() == kGroups * kEach; }));
  EXPECT_EQ(faults.load(), 0);
  EXPECT_GT(maxParallel.load(), 1);
  EXPECT_EQ(pool->taskcnt.load(), 0);
  pool->Stop();
}

TEST(MultiGroupTask, TwoGroupsRunAtTheSameTime) {
  auto pool = FastPool(2, 2);
  pool->Start();
  utils::WaitGroup aStarted, bStarted;
  aStarted.Add(1);
  bStarted.Add(1);
  std::atomic<bool> aSawB{false}, bSawA{false};
  pool->PostTaskFunc("a", [&] {
    aStarted.Done();
    aSawB = utils::WaitFor(bStarted, 10s);
  });
  pool->PostTaskFunc("b", [&] {
    bStarted.Done();
    bSawA = utils::WaitFor(aStarted, 10s);
  });
  ASSERT_TRUE(Eventually([&] { return aSawB && bSawA; }));
  pool->Stop();
}

TEST(MultiGroupTask, OwnGroupPostsRunAfterInTheSameDrain) {
  auto pool = FastPool(3, 3);
  pool->Start();
  std::mutex mu;
  std::vector<std::pair<std::string, std::thread::id>> seen;
  auto note = [&](std::string s) {
    std::lock_guard lk(mu);
    seen.emplace_back(std::move(s), std::this_thread::get_id());
  };
  pool->PostTaskFunc("g", [&] {
    note("first");
    pool->PostTaskFunc("g", [&] { note("child"); });
    // The group runs one task at a time, so waiting on itself times out.
    EXPECT_FALSE(pool->WaitForFuncDone("g", 30ms, [] {}));
    note("first-end");
  });
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lk(mu);
    return seen.size() == 3;
  }));
  EXPECT_EQ(seen[0].first, "first");
  EXPECT_EQ(seen[1].first, "first-end");
  EXPECT_EQ(seen[2].first, "child");
  EXPECT_EQ(seen[2].second, seen[0].second);
  EXPECT_TRUE(pool->WaitForFuncDone("g", 10s, [] {}));
  pool->Stop();
}

TEST(MultiGroupTask, QueueBoundRefusesWithItsText) {
  auto pool = MultiGroupTask::NewMultiGroupTask();  // not started: nothing runs
  pool->ConfigGrowIfTaskPiled(0);
  EXPECT_EQ(pool->GetChannelMaxQueueSize(), 4096);
  for (int i = 0; i < 4096; i++) ASSERT_FALSE(pool->PostTaskFunc("q", [] {}));
  utils::Error err = pool->PostTaskFunc("q", [] {});
  EXPECT_EQ(err.Text(), "队列[q]超过堆积数量[4096]！");
  EXPECT_EQ(pool->TaskCnt(), 4096);
  EXPECT_EQ(pool->pushcnt.load(), 4096);
  EXPECT_EQ(pool->pushfailcnt.load(), 1);
  auto ch = pool->GetChannel("q");
  ASSERT_TRUE(ch);
  EXPECT_EQ(ch->push_err_n.load(), 1);
  EXPECT_EQ(ch->queue_size.load(), 4096);
  EXPECT_TRUE(ch->HasLastPushFailTask());
  EXPECT_FALSE(ch->LastPushFailCallStack().empty());
  // Another group is unaffected; a bound set now applies to new groups only.
  pool->ConfigChannelMaxQueueSize(1);
  EXPECT_FALSE(pool->PostTaskFunc(7, [] {}));
  EXPECT_EQ(pool->PostTaskFunc(7, [] {}).Text(), "队列[7]超过堆积数量[1]！");
  EXPECT_EQ(ch->max_queue_size, 4096);

  // The process-wide pool's bounds.
  MultiGroupTask* dw = utils::DefaultWorkers();
  ASSERT_TRUE(utils::checkDefaultWorkers());
  EXPECT_EQ(dw, utils::DefaultWorkers());
  EXPECT_EQ(dw->GetChannelMaxQueueSize(), 8192);
  EXPECT_EQ(dw->config_max_work_num.load(), 8192);
  EXPECT_EQ(dw->config_min_work_num.load(), 2);
  EXPECT_GE(dw->worker_num.load(), 2);
  EXPECT_TRUE(dw->WaitForFuncDone("default-smoke", 10s, [] {}));
}

TEST(MultiGroupTask, StopDrainsMarksAndRefuses) {
  auto pool = FastPool(1, 1);
  pool->Start();
  utils::WaitGroup gate, blocked;
  gate.Add(1);
  blocked.Add(1);
  pool->PostTaskFunc("s", [&] {
    blocked.Done();
    utils::WaitFor(gate, 10s);
  });
  ASSERT_TRUE(utils::WaitFor(blocked, 10s));
  std::mutex mu;
  std::vector<std::string> errs;
  for (int i = 0; i < 3; i++)
    pool->PostTaskArgs("s", [&](utils::MultiGroupTaskRec& r) {
      std::lock_guard lk(mu);
      errs.push_back(r.GetError().Text());
    }, {});
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    pool->Stop();
    stopped = true;
  });
  ASSERT_TRUE(Eventually([&] { return pool->isTerminated.load() == 1; }));
  EXPECT_FALSE(stopped.load());
  int pushes = pool->pushcnt.load(), fails = pool->pushfailcnt.load();
  EXPECT_EQ(pool->PostTaskFunc("s", [] {}).Text(), "[停止工作]不能压入任务");
  EXPECT_EQ(pool->pushcnt.load(), pushes);
  EXPECT_EQ(pool->pushfailcnt.load(), fails);
  EXPECT_EQ(pool->TaskCnt(), 3);
  gate.Done();
  stopper.join();
  EXPECT_EQ(errs, std::vector<std::string>(3, "[工作停止]请勿执行耗时操作"));
  EXPECT_EQ(pool->worker_num.load(), 0);
  EXPECT_EQ(pool->TaskCnt(), 0);

  // Start opens the pool again.
  pool->Start();
  EXPECT_TRUE(pool->WaitForFuncDone("s", 10s, [] {}));
  pool->Stop();
}

TEST(MultiGroupTask, StopRightAfterStartWaitsForEveryWorker) {
  auto pool = FastPool(4, 8);
  for (int i = 0; i < 50; i++) {
    pool->Start();
    pool->Stop();
    ASSERT_EQ(pool->worker_num.load(), 0) << "round " << i;
  }
}

TEST(MultiGroupTask, GrowthAtPostTimeWithinLimits) {
  auto pool = FastPool(0, 2);
  utils::WaitGroup gate;
  gate.Add(1);
  pool->PostTaskFunc("busy", [&] { utils::WaitFor(gate, 10s); });
  for (int i = 0; i < 4; i++) pool->PostTaskFunc("busy", [] {});
  EXPECT_EQ(pool->worker_num.load(), 0);  // 5 pending: not more than 5
  pool->PostTaskFunc("busy", [] {});
  EXPECT_EQ(pool->worker_num.load(), 1);  // the sixth starts one
  for (int i = 0; i < 20; i++) pool->PostTaskFunc("other" + std::to_string(i), [] {});
  EXPECT_LE(pool->worker_num.load(), 2);
  gate.Done();
  ASSERT_TRUE(Eventually([&] { return pool->TaskCnt() == 0 && pool->worker_num.load() == 0; }));
  pool->Stop();

  // Many workers leaving at once keep the minimum.
  auto p2 = FastPool(3, 40);
  p2->ConfigGrowIfTaskPiled(1);
  p2->Start();
  std::atomic<int> low{100};
  std::atomic<bool> watching{true};
  std::thread watch([&] {
    while (watching) {
      int w = p2->worker_num.load();
      if (w < low) low = w;
    }
  });
  for (int i = 0; i < 2000; i++) p2->PostTaskFunc(i % 100, [] {});
  ASSERT_TRUE(Eventually([&] { return p2->TaskCnt() == 0 && p2->worker_num.load() == 3; }));
  watching = false;
  watch.join();
  EXPECT_GE(low.load(), 3);
  p2->Stop();
}

TEST(MultiGroupTask, PerGroupWorkerLimit) {
  auto pool = FastPool(3, 3);
  pool->ConfigGrowIfTaskPiled(0);
  pool->ConfigChannelMaxWorkNum("par", 0);
  pool->ConfigChannelMaxWorkNum("neg", -3);
  utils::WaitGroup all;
  all.Add(3);
  std::atomic<int> together{0};
  for (int i = 0; i < 3; i++)
    pool->PostTaskFunc("par", [&] {
      all.Done();
      if (utils::WaitFor(all, 10s)) together++;
    });
  pool->Start();
  ASSERT_TRUE(Eventually([&] { return together.load() == 3; }));
  pool->PostTaskFunc("neg", [] {});
  EXPECT_EQ(pool->GetChannel("neg")->work_max_cnt.load(), 1);
  pool->ConfigChannelMaxWorkNum("neg", 4);  // an existing group changes at once
  EXPECT_EQ(pool->GetChannel("neg")->work_max_cnt.load(), 4);
  pool->Stop();
}

TEST(MultiGroupTask, PostFormsAndGuardedTasks) {
  auto pool = FastPool(1, 1);
  pool->Start();
  std::mutex mu;
  std::vector<std::string> got;
  auto add = [&](std::string s) {
    std::lock_guard lk(mu);
    got.push_back(std::move(s));
  };
  auto old = utils::SetFailureHandler([&](const utils::CaughtFailure& f) { add("caught:" + f.text); });
  pool->PostTaskFuncArgs("f", [&](const std::vector<utils::Any>& a) {
    add("args:" + std::any_cast<std::string>(a[0]) + std::to_string(std::any_cast<int>(a[1])));
  }, {std::string("x"), 1});
  pool->PostTaskArgs(
      utils::Key(int64_t{5}),
      [&](utils::MultiGroupTaskRec& r) { add("rec:" + r.GetGroupID().String() + ":" + std::to_string(r.Args.size())); },
      {1, 2});
  pool->PostTaskArgsEx("f", [&](const std::vector<utils::Any>& a) { add("ex:" + std::to_string(a.size())); }, {});
  pool->PostTaskFunc("f", [] { throw utils::Panic("boom"); });
  pool->PostTaskFunc("f", nullptr);
  EXPECT_TRUE(pool->WaitForFuncDone("f", 10s, [&] { add("after"); }));
  EXPECT_TRUE(pool->WaitForFuncDone(utils::Key(int64_t{5}), 10s, [] {}));
  EXPECT_THROW(pool->PostTaskArgsEx("f", nullptr, {}), utils::Panic);
  utils::SetFailureHandler(old);
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"after", "args:x1", "caught:boom", "ex:0", "rec:5:2"}));
  pool->Stop();
}

// A queued task taken out as a record (as the cleaner hands stranded tasks
// to OnFatalCallBack): every post form gives a record of its group whose
// CallBack runs the task, in posting order.
TEST(MultiGroupTask, QueuedTasksComeOutAsRunnableRecords) {
  auto pool = MultiGroupTask::NewMultiGroupTask();  // not started: nothing runs
  pool->ConfigGrowIfTaskPiled(0);
  std::vector<std::string> got;
  ASSERT_FALSE(pool->PostTaskFunc("r", [&] { got.push_back("func"); }));
  ASSERT_FALSE(pool->PostTaskArgs("r", [&](utils::MultiGroupTaskRec& r) {
    got.push_back("args:" + std::to_string(r.Args.size()));
  }, {1, 2}));
  ASSERT_FALSE(pool->PostTaskFunc("r", nullptr));
  auto ch = pool->GetChannel("r");
  ASSERT_TRUE(ch);
  utils::ManualClock clock;
  utils::MultiGroupTaskRec rec;
  int n = 0;
  for (; ch->Pop(rec, clock); n++) {
    EXPECT_EQ(rec.GetGroupID(), utils::Key("r"));
    rec.CallBack();
  }
  EXPECT_EQ(n, 3);
  EXPECT_EQ(got, (std::vector<std::string>{"func", "args:2"}));
  EXPECT_EQ(ch->queue_size.load(), 0);
}

// Tasks a worker took out of its group together with the running one still
// count as queued, in the group and the pool, until their turn.
TEST(MultiGroupTask, TakenTasksCountAsQueuedUntilTheirTurn) {
  auto pool = FastPool(1, 1);
  utils::WaitGroup running, gate;
  running.Add(1);
  gate.Add(1);
  std::atomic<int> ran{0};
  ASSERT_FALSE(pool->PostTaskFunc("t", [&] {
    running.Done();
    utils::WaitFor(gate, 10s);
  }));
  for (int i = 0; i < 2; i++) ASSERT_FALSE(pool->PostTaskFunc("t", [&] { ran++; }));
  pool->Start();  // its worker takes the group's three tasks at once
  ASSERT_TRUE(utils::WaitFor(running, 10s));
  EXPECT_EQ(pool->TaskCnt(), 2);
  EXPECT_EQ(pool->GetChannel("t")->queue_size.load(), 2);
  EXPECT_EQ(pool->pushcnt.load() - pool->popcnt.load(), 2);
  gate.Done();
  ASSERT_TRUE(Eventually([&] { return ran.load() == 2; }));
  EXPECT_EQ(pool->TaskCnt(), 0);
  EXPECT_EQ(pool->popcnt.load(), 3);
  pool->Stop();
}

TEST(MultiGroupTask, IdleGroupsAreRemovedAndComeBack) {
  utils::ManualClock clock;
  auto pool = FastPool(1, 1);
  pool->ConfigClock(clock);
  pool->Start();
  ASSERT_TRUE(pool->WaitForFuncDone("idle", 10s, [] {}));
  ASSERT_TRUE(pool->GetChannel("idle"));
  EXPECT_EQ(pool->channel_size.load(), 1);
  // Quiet for exactly the timeout: kept. A group never worked: kept.
  clock.Advance(60s);
  pool->cleanup(60);
  EXPECT_TRUE(pool->GetChannel("idle"));
  // The worker's own cleaner sweeps at most once per timeout.
  ASSERT_TRUE(Eventually([&] {
    clock.Advance(61s);
    return !pool->GetChannel("idle");
  }));
  EXPECT_EQ(pool->channel_size.load(), 0);
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool->WaitForFuncDone("idle", 10s, [&] { ran++; }));
  auto fresh = pool->GetChannel("idle");
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->push_err_n.load(), 0);
  EXPECT_EQ(ran.load(), 1);
  pool->Stop();
}

TEST(MultiGroupTask, PostingDuringCleanupLosesNothing) {
  utils::ManualClock clock;
  auto pool = FastPool(4, 6);
  pool->ConfigClock(clock);
  pool->ConfigGrowIfTaskPiled(3);
  std::atomic<int> fatal{0};
  pool->OnFatalCallBack = [&](MultiGroupTask&, utils::MultiGroupTaskRec&, const utils::Error&) {
    fatal++;
  };
  pool->Start();
  std::atomic<int> accepted{0}, ran{0}, marked{0};
  std::atomic<bool> posting{true};
  std::thread cleaner([&] {
    while (posting) {
      clock.Advance(61s);
      pool->cleanup(60);
    }
  });
  std::vector<std::thread> posters;
  for (int p = 0; p < 4; p++)
    posters.emplace_back([&, p] {
      std::mt19937 rng(p);
      for (int i = 0; i < 20000; i++) {
        utils::Error err = pool->PostTaskFunc(static_cast<int>(rng() % 40), [&] { ran++; });
        if (!err) accepted++;
        else if (err.Text().find("被标记为不可用") != std::string::npos) marked++;
        else ADD_FAILURE() << err.Text();
      }
    });
  for (auto& t : posters) t.join();
  posting = false;
  cleaner.join();
  ASSERT_TRUE(Eventually([&] { return ran.load() == accepted.load(); }))
      << ran.load() << " of " << accepted.load();
  EXPECT_EQ(accepted.load() + marked.load(), 4 * 20000);
  EXPECT_EQ(fatal.load(), 0);
  EXPECT_EQ(pool->TaskCnt(), 0);
  pool->Stop();
}

}  // namespace

namespace {

// Posts racing Stop: each post either runs before Stop returns or is refused
// with the stop text; no worker is left afterwards.
TEST(MultiGroupTask, PostRacingStopRunsOrIsRefused) {
  constexpr int kRounds = 400, kPosters = 2;
  int lost = 0, refusedTotal = 0;
  for (int round = 0; round < kRounds && lost == 0; round++) {
    auto pool = FastPool(1, 4);
    pool->ConfigGrowIfTaskPiled(2);
    pool->Start();
    std::atomic<int> ran{0}, accepted{0}, refused{0}, wrongText{0};
    std::atomic<bool> go{false};
    std::atomic<int> ready{0};
    std::vector<std::thread> posters;
    for (int p = 0; p < kPosters; p++)
      posters.emplace_back([&, p] {
        ready++;
        while (!go.load()) {
        }
        for (int i = 0; i < 40; i++) {
          utils::Error err = pool->PostTaskFunc(p * 3 + i % 3, [&] { ran++; });
          if (!err) accepted++;
          else if (err.Text() == "[停止工作]不能压入任务") refused++;
          else wrongText++;
        }
      });
    while (ready.load() < kPosters) std::this_thread::yield();
    go = true;
    for (int spin = 0; spin < round % 7 * 200; spin++) ready.load();
    pool->Stop();
    int ranAtStop = ran.load();
    int workersAtStop = pool->worker_num.load();
    for (auto& t : posters) t.join();
    EXPECT_EQ(wrongText.load(), 0);
    EXPECT_EQ(workersAtStop, 0) << "round " << round;
    if (ranAtStop != accepted.load() || pool->TaskCnt() != 0) {
      lost++;
      ADD_FAILURE() << "round " << round << ": " << accepted.load() << " accepted, " << ranAtStop
                    << " ran by Stop, TaskCnt " << pool->TaskCnt();
    }
    refusedTotal += refused.load();
  }
  EXPECT_GT(refusedTotal, 0);  // the race was met
}

}  // namespace

namespace {

// Threads of the process that run pool workers (other threads of the test
// process come and go on their own).
int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string comm;
      std::getline(f, comm);
      n += comm == "MultiGroupTask";
    }
    closedir(d);
  }
  return n;
}

// Stop returns with every worker thread gone, also after growth.
TEST(MultiGroupTask, StopLeavesNoThreadBehind) {
  const int before = ThreadCount();
  auto pool = FastPool(2, 6);
  pool->ConfigGrowIfTaskPiled(1);
  pool->Start();
  utils::WaitGroup gate;
  gate.Add(1);
  for (int g = 0; g < 6; g++) pool->PostTaskFunc(g, [&] { utils::WaitFor(gate, 10s); });
  // A new worker names its thread itself, a moment after it starts.
  EXPECT_TRUE(Eventually([&] { return ThreadCount() > before; }));
  gate.Done();
  pool->Stop();
  EXPECT_EQ(ThreadCount(), before);
}

// A worker start soon after a surplus worker left runs on that worker's
// parked thread; Stop ends parked threads at once.
TEST(MultiGroupTask, StartsReuseParkedThreadsAndStopEndsThem) {
  const int before = ThreadCount();
  auto pool = FastPool(1, 4);
  pool->ConfigGrowIfTaskPiled(1);
  pool->Start();
  // Tasks that hold their worker, each in a group of its own, until the
  // pool has grown to its maximum; true once all ran after the gate opened.
  auto burst = [&](const std::string& tag) {
    auto gate = std::make_shared<utils::WaitGroup>();
    gate->Add(1);
    auto ran = std::make_shared<std::atomic<int>>(0);
    const auto deadline = std::chrono::steady_clock::now() + testsupport::Scaled(10s);
    int posted = 0;
    for (; pool->worker_num.load() < 4 && std::chrono::steady_clock::now() < deadline; posted++) {
      pool->PostTaskFunc(tag + std::to_string(posted), [gate, ran] {
        utils::WaitFor(*gate, 10s);
        (*ran)++;
      });
      std::this_thread::yield();
    }
    EXPECT_EQ(pool->worker_num.load(), 4) << tag;
    gate->Done();
    return Eventually([&] { return ran->load() == posted; });
  };
  ASSERT_TRUE(burst("a"));
  // A new thread names itself a moment after it starts.
  const int peak = before + 4;
  ASSERT_TRUE(Eventually([&] { return ThreadCount() == peak; }));
  // The surplus workers leave; their threads stay parked.
  ASSERT_TRUE(Eventually([&] { return pool->worker_num.load() == 1; }));
  EXPECT_EQ(ThreadCount(), peak);
  const int64_t started = pool->WorkersStarted();
  ASSERT_TRUE(burst("b"));
  EXPECT_GE(pool->WorkersStarted(), started + 3);
  EXPECT_EQ(ThreadCount(), peak);
  ASSERT_TRUE(Eventually([&] { return pool->worker_num.load() == 1; }));
  const auto t0 = std::chrono::steady_clock::now();
  pool->Stop();
  // Not scaled: under the 2 s a parked thread waits by itself, so a stop
  // that did not end them fails here at any speed.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  EXPECT_EQ(ThreadCount(), before);
}

// The process-wide pool grows under a burst and shrinks back to its minimum
// by itself. It is never stopped: under ThreadSanitizer the program's end
// reports the thread of any worker that left and was never joined.
TEST(MultiGroupTask, DefaultWorkersShrinkAfterABurst) {
  MultiGroupTask* dw = utils::DefaultWorkers();
  ASSERT_TRUE(Eventually([&] { return dw->worker_num.load() == 2 && dw->IdleWorkers() == 2; }, 20s));
  const int threads = ThreadCount();
  const int64_t started = dw->WorkersStarted();
  auto gate = std::make_shared<utils::WaitGroup>();
  gate->Add(1);
  // Tasks that hold their worker, each in a group of its own, until growth
  // (the pool grows as it finds the time to; a deadline, not a post count).
  const auto deadline = std::chrono::steady_clock::now() + testsupport::Scaled(10s);
  for (int g = 0; dw->WorkersStarted() < started + 3 && std::chrono::steady_clock::now() < deadline; g++) {
    ASSERT_FALSE(dw->PostTaskFunc(utils::Key("burst" + std::to_string(g)),
                                  [gate] { utils::WaitFor(*gate, 10s); }));
    if (g % 100 == 99) std::this_thread::yield();
  }
  EXPECT_GE(dw->WorkersStarted(), started + 3);
  gate->Done();
  EXPECT_TRUE(Eventually([&] { return dw->worker_num.load() == 2 && ThreadCount() == threads; }, 20s));
}

// A post to an idle pool wakes a sleeping worker instead of waiting for its
// next look; a burst into a group that a worker holds starts no worker.
TEST(MultiGroupTask, PostsWakeIdleWorkersAndStartNoUselessOnes) {
  auto pool = MultiGroupTask::NewMultiGroupTask();
  pool->ConfigMinWork(2).ConfigMaxWork(100).ConfigIdleSleep(1h);
  pool->Start();
  ASSERT_TRUE(Eventually([&] { return pool->IdleWorkers() == 2; }));
  EXPECT_TRUE(pool->WaitForFuncDone("idle", 10s, [] {}));

  utils::WaitGroup gate, held;
  gate.Add(1);
  held.Add(1);
  std::atomic<int> ran{0};
  pool->PostTaskFunc("burst", [&] {
    held.Done();
    utils::WaitFor(gate, 10s);
  });
  ASSERT_TRUE(utils::WaitFor(held, 10s));
  for (int i = 0; i < 500; i++) pool->PostTaskFunc("burst", [&] { ran++; });
  EXPECT_EQ(pool->WorkersStarted(), 2);
  gate.Done();
  EXPECT_TRUE(pool->WaitForFuncDone("burst", 10s, [] {}));
  EXPECT_EQ(ran.load(), 500);
  // The other worker is still asleep: a post to another group wakes it.
  EXPECT_TRUE(pool->WaitForFuncDone("other", 10s, [] {}));
  EXPECT_EQ(pool->WorkersStarted(), 2);
  pool->Stop();
}

}  // namespace

namespace {

// Posts to two groups while a worker lies down, right after it counts as
// asleep: the first post counts on it as a looker, the second wakes it; its
// last look takes one of the groups, and the other one's wake-up must not
// get lost with it.
struct LieDownRace {
  static inline std::atomic<int> started{0};
  static inline utils::WaitGroup* gate = nullptr;

  static void Task() {
    started++;
    utils::WaitFor(*gate, 10s);
  }
  static void Hook(MultiGroupTask& pool) {
    if (pool.lieDownHook.exchange(nullptr) == nullptr) return;
    pool.PostTaskFunc("first", Task);
    pool.PostTaskFunc("second", Task);
  }
};

// Every other worker is busy: the wake-up the lying worker could not take is
// asked for again and starts a worker for the other group.
TEST(MultiGroupTask, WakeUpTakenOverWhileLyingDownIsHandedOn) {
  auto pool = MultiGroupTask::NewMultiGroupTask();
  pool->ConfigMinWork(2).ConfigMaxWork(4).ConfigGrowIfTaskPiled(1).ConfigIdleSleep(1h);
  pool->Start();
  ASSERT_TRUE(Eventually([&] { return pool->IdleWorkers() == 2; }));
  utils::WaitGroup gate, held;
  gate.Add(1);
  held.Add(1);
  LieDownRace::gate = &gate;
  LieDownRace::started = 0;
  pool->PostTaskFunc("busy", [&] {
    held.Done();
    utils::WaitFor(gate, 10s);
  });
  ASSERT_TRUE(utils::WaitFor(held, 10s));
  // The other worker runs this, then lies down.
  pool->lieDownHook.store(&LieDownRace::Hook);
  pool->PostTaskFunc("nudge", [] {});
  const bool both = Eventually([&] { return LieDownRace::started == 2; }, 5000ms);
  gate.Done();
  EXPECT_TRUE(both) << "a group waited for a busy worker";
  EXPECT_TRUE(pool->WaitForFuncDone("second", 10s, [] {}));
  pool->Stop();
}

}  // namespace

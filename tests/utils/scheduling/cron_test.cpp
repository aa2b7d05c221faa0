#include "cron.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "eventually.h"
#include "multigrouptask.h"
#include "time_routines.h"

using namespace utils;
using namespace std::chrono_literals;

namespace {

Time At(int h, int mi, int s, int ms = 0, int day = 10) {
  return Date(2024, 4, day, h, mi, s, ms * 1000000, Location::Local());
}

std::string Text(const Time& t) { return DateTimeString3(t.Local()); }

// Threads of this process with one of the names.
int ThreadsNamed(std::initializer_list<std::string_view> names) {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string comm;
      std::getline(f, comm);
      for (auto name : names) n += comm == name;
    }
    closedir(d);
  }
  return n;
}

// A Cron on a manual clock and manual ticks; its loop starts at the whole
// second after `start`.
struct Rig {
  explicit Rig(Time start) : clock(start.ToTimePoint()) {
    auto t = std::make_unique<ManualTicker>();
    ticker = t.get();
    Cron::Options o;
    o.clock = &clock;
    o.ticker = std::move(t);
    cron = Cron::NewCron(std::move(o));
    EXPECT_TRUE(clock.WaitForSleepers(1));
    clock.Set(FixintervalOffsetTime(start, Second, 1).ToTimePoint());
  }
  ~Rig() { cron->Stop(); }

  // One tick of time, scanned by the wheel.
  void Step(Duration d = 200 * Millisecond) {
    clock.Advance(d.ToChrono());
    uint64_t n = cron->Wheel().TicksDone();
    ticker->Tick();
    ASSERT_TRUE(cron->Wheel().WaitTicksDone(n + 1));
  }
  Time Now() const { return utils::Now(clock); }
  // Returns once every run already posted for s has finished.
  bool Drain(const CronSchedulePtr& s) {
    return cron->Workers().WaitForFuncDone(Key::Object(s.get()), 10 * Second, [] {});
  }

  ManualClock clock;
  ManualTicker* ticker;
  std::shared_ptr<Cron> cron;
};

TEST(Cron, FirstRunFromTheMomentOfAdding) {
  Rig rig(At(7, 59, 58, 500));
  ASSERT_EQ(Text(rig.Now()), "2024-04-10 07:59:59");

  std::atomic<int> runsA{0}, runsB{0};
  Time ranAt;
  auto [a, errA] = rig.cron->AddSchedule("0 0 8", [&] {
    ranAt = rig.Now();
    runsA++;
  });
  ASSERT_FALSE(errA);
  EXPECT_EQ(Text(a->GetNextTime()), "2024-04-10 08:00:00");

  for (int i = 0; i < 4; i++) rig.Step();
  rig.clock.Advance(100ms);  // 07:59:59.9: 08:00:00 is too close now
  auto [b, errB] = rig.cron->AddSchedule("0 0 8", [&] { runsB++; });
  ASSERT_FALSE(errB);
  EXPECT_EQ(Text(b->GetNextTime()), "2024-04-11 08:00:00");

  rig.Step(100 * Millisecond);  // 08:00:00.0
  EXPECT_TRUE(rig.Drain(a));
  EXPECT_EQ(runsA, 0);
  rig.Step();  // 08:00:00.2
  ASSERT_TRUE(testsupport::Eventually([&] { return runsA == 1; }));
  EXPECT_EQ(Text(ranAt), "2024-04-10 08:00:00.2");
  // The next occurrence was armed before the function ran.
  EXPECT_EQ(Text(a->GetNextTime()), "2024-04-11 08:00:00");
  EXPECT_EQ(runsB, 0);

  auto [bad, err] = rig.cron->AddSchedule("a b c", [] {});
  EXPECT_EQ(err.Text(), "exp parse val err[a]");
  EXPECT_TRUE(bad->GetNextTime().IsZero());
}

TEST(Cron, EarlyRunIsPostponed) {
  Rig rig(At(7, 59, 58, 500));
  std::atomic<int> runs{0};
  auto [s, err] = rig.cron->AddSchedule("0 0 8", [&] { runs++; });
  ASSERT_FALSE(err);

  // Ticks without time passing: the wheel hands the run over at 07:59:59.
  testing::internal::CaptureStdout();
  for (int i = 0; i < 6; i++) rig.Step(Duration());
  ASSERT_TRUE(rig.Drain(s));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "before task time, ignore, now:2024-04-10 07:59:59, next:2024-04-10 08:00:00\n");
  EXPECT_EQ(runs, 0);

  // Re-armed from 07:59:59.4: due at 08:00:00.4, seven ticks on.
  for (int i = 0; i < 6; i++) rig.Step();
  ASSERT_TRUE(rig.Drain(s));
  EXPECT_EQ(runs, 0);
  rig.Step();
  ASSERT_TRUE(testsupport::Eventually([&] { return runs == 1; }));
}

TEST(Cron, RefusedPostRearmsTheSchedule) {
  Rig rig(At(7, 59, 58, 500));
  std::atomic<int> runs{0};
  auto [s, err] = rig.cron->AddSchedule("*", [&] { runs++; });
  ASSERT_FALSE(err);
  EXPECT_EQ(Text(s->GetNextTime()), "2024-04-10 08:00:00");

  rig.cron->Workers().Terminate();
  testing::internal::CaptureStderr();
  for (int i = 0; i < 6; i++) rig.Step();  // 08:00:00.2: the post is refused
  std::string errText = testing::internal::GetCapturedStderr();
  EXPECT_NE(errText.find("[停止工作]不能压入任务, 任务未被执行!\n"), std::string::npos) << errText;
  EXPECT_EQ(Text(s->GetNextTime()), "2024-04-10 08:00:01");

  rig.cron->Workers().Start();
  for (int i = 0; i < 6; i++) rig.Step();  // 08:00:01.4
  ASSERT_TRUE(testsupport::Eventually([&] { return runs == 1; }));
}

TEST(Cron, StoppedScheduleSkipsAWaitingRun) {
  Rig rig(At(7, 59, 58, 500));
  std::atomic<int> runs{0};
  auto [s, err] = rig.cron->AddSchedule("*", [&] { runs++; });
  ASSERT_FALSE(err);

  // Hold the schedule's group so that its run waits in the queue.
  std::atomic<bool> release{false};
  ASSERT_FALSE(rig.cron->Workers().PostTaskFunc(Key::Object(s.get()), [&] {
    while (!release) std::this_thread::sleep_for(1ms);
  }));
  for (int i = 0; i < 6; i++) rig.Step();
  ASSERT_TRUE(testsupport::Eventually([&] { return rig.cron->Workers().TaskCnt() == 1; }));
  s->Stop();
  release = true;
  ASSERT_TRUE(rig.Drain(s));
  EXPECT_EQ(runs, 0);
  EXPECT_TRUE(s->Terminated());
}

// Once Stop returns, the wheel's loop and ticker threads have ended and no
// worker of the pool is left.
TEST(Cron, StopLeavesNoThreadBehind) {
  const std::initializer_list<std::string_view> own = {"cron-tw", "tw-ticker"};
  ASSERT_EQ(ThreadsNamed(own), 0);
  for (int i = 0; i < 3; i++) {
    auto cron = Cron::NewCron();
    auto [s, err] = cron->AddSchedule("0 0 8", [] {});
    ASSERT_FALSE(err);
    EXPECT_EQ(ThreadsNamed(own), 2);
    EXPECT_GE(cron->Workers().worker_num.load(), 2);
    std::shared_ptr<MultiGroupTask> workers = cron->Workers().shared_from_this();
    if (i == 0) {
      cron->Stop();
    } else {
      cron.reset();  // dropping the last reference stops it
    }
    EXPECT_EQ(ThreadsNamed(own), 0);
    EXPECT_EQ(workers->worker_num.load(), 0);
  }
  // Made and dropped before its loop got going.
  Cron::NewCron().reset();
  EXPECT_EQ(ThreadsNamed(own), 0);
}

}  // namespace

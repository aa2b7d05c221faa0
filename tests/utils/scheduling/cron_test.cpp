#include "cron.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <initializer_list>
#include <mutex>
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

// The manual clock, set to jump once right after its next reading when
// asked to (a worker held up between two readings, or a wall clock stepped
// meanwhile).
class JumpingClock final : public Clock {
 public:
  explicit JumpingClock(ManualClock& base) : base_(base) {}
  WallTime Now() const override {
    WallTime t = base_.Now();
    if (int64_t j = jump_.exchange(0); j != 0) base_.Advance(std::chrono::nanoseconds(j));
    return t;
  }
  MonoTime Mono() const override { return base_.Mono(); }
  void SleepFor(std::chrono::nanoseconds d) override { base_.SleepFor(d); }
  bool SleepForOrUntil(std::chrono::nanoseconds d, const std::function<bool()>& woken) override {
    return base_.SleepForOrUntil(d, woken);
  }
  void WakeSleepers() override { base_.WakeSleepers(); }
  void JumpAfterNextReading(Duration d) { jump_.store(d.Nanoseconds()); }

 private:
  ManualClock& base_;
  mutable std::atomic<int64_t> jump_{0};
};

// A Cron on a manual clock and manual ticks; its loop starts at the whole
// second after `start`.
struct Rig {
  explicit Rig(Time start) : clock(start.ToTimePoint()), cronClock(clock) {
    auto t = std::make_unique<ManualTicker>();
    ticker = t.get();
    Cron::Options o;
    o.clock = &cronClock;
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
  JumpingClock cronClock;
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

  // Placed again at its due time, 08:00:00.2: six ticks on.
  for (int i = 0; i < 5; i++) rig.Step();
  ASSERT_TRUE(rig.Drain(s));
  EXPECT_EQ(runs, 0);
  rig.Step();
  ASSERT_TRUE(testsupport::Eventually([&] { return runs == 1; }));
}

// A program that sends the notices elsewhere (its log) gets each as one
// line, and standard output gets nothing.
std::mutex noticesMu;
std::vector<std::string> notices;
void KeepNotice(std::string_view line) {
  std::lock_guard lk(noticesMu);
  notices.emplace_back(line);
}

TEST(Cron, EarlyRunNoticeGoesToTheSinkWhenSet) {
  Rig rig(At(7, 59, 58, 500));
  auto [s, err] = rig.cron->AddSchedule("0 0 8", [] {});
  ASSERT_FALSE(err);
  SetCronNoticeSink(KeepNotice);
  testing::internal::CaptureStdout();
  for (int i = 0; i < 6; i++) rig.Step(Duration());
  ASSERT_TRUE(rig.Drain(s));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  SetCronNoticeSink(nullptr);
  std::lock_guard lk(noticesMu);
  EXPECT_EQ(notices, std::vector<std::string>{"before task time, ignore, now:2024-04-10 07:59:59, next:2024-04-10 08:00:00"});
}

// The wheel may hand a run over before its second (it runs a task up to two
// ticks early, and a wall clock that is stepped or slewed moves against its
// ticks) or after it (a busy loop, a clock stepped forward), and the worker
// may be held up after its look at the clock. Whenever it comes, 08:00:00
// runs once: an early run waits out the rest, a late one runs at once, and
// the next run is the next day's.
TEST(Cron, EarlyOrLateHandOverRunsTheDueSecondOnce) {
  struct {
    Time handedAt;   // the wall clock at the tick that hands the run over
    bool notice;     // an early run writes its notice
    Duration stall;  // the clock jumps by this after the run's first look
  } cases[] = {
      {At(7, 59, 57), true, {}},
      {At(7, 59, 59), true, {}},
      {At(7, 59, 59, 600), true, {}},
      {At(7, 59, 59, 700), true, Second},
      {At(7, 59, 59, 900), true, {}},
      {At(8, 0, 0, 200), false, {}},
      {At(8, 0, 0, 900), false, {}},
      {At(8, 0, 1, 500), false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Text(c.handedAt));
    Rig rig(At(7, 59, 58, 500));
    std::mutex mu;
    std::vector<Time> ran;
    auto [s, err] = rig.cron->AddSchedule("0 0 8", [&] {
      std::lock_guard lk(mu);
      ran.push_back(rig.Now());
    });
    ASSERT_FALSE(err);
    // Due at 08:00:00.2, six ticks on.
    for (int i = 0; i < 5; i++) rig.Step(Duration());
    rig.clock.Set(c.handedAt.ToTimePoint());
    rig.cronClock.JumpAfterNextReading(c.stall);
    testing::internal::CaptureStdout();
    rig.Step(Duration());
    ASSERT_TRUE(rig.Drain(s));
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("before task time, ignore") != std::string::npos, c.notice) << out;
    // Twenty ticks more (four seconds): one run, in its second or, handed
    // over late, at once.
    for (int i = 0; i < 20; i++) {
      rig.Step();
      ASSERT_TRUE(rig.Drain(s));
    }
    std::lock_guard lk(mu);
    ASSERT_EQ(ran.size(), 1u);
    if (c.handedAt.Before(At(8, 0, 1))) {
      EXPECT_EQ(Text(ran[0]).substr(0, 19), "2024-04-10 08:00:00");
    } else {
      EXPECT_EQ(Text(ran[0]), Text(c.handedAt));
    }
    EXPECT_EQ(Text(s->GetNextTime()), "2024-04-11 08:00:00");
  }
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

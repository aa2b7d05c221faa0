// The job schedule: the "*/n" rewrite and the first moments of the table's
// expressions, the schedules on a driven clock (runs on tasks of their own,
// overlapping runs waited for at the stop, a throwing run), and what the
// starters run at start.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "clock.h"
#include "cronexp.h"
#include "eventually.h"
#include "log_capture.h"
#include "multigrouptask.h"
#include "panic_guard.h"
#include "jobs.h"
#include "job_table.h"
#include "time_routines.h"
#include "timewheel.h"

using namespace tollgate;
using namespace std::chrono_literals;

namespace {

utils::Time At(int y, int mo, int d, int h, int mi, int s, int ms = 0) {
  return utils::Date(y, mo, d, h, mi, s, ms * 1000000, utils::Location::Local());
}
std::string Text(const utils::Time& t) { return utils::DateTimeString3(t.Local()); }

std::string Expression(std::string_view job) {
  for (const auto& j : JobTable()) {
    if (j.name == job) return std::string(j.expression);
  }
  return "";
}

TEST(JobSchedule, RewriteKeepsEveryOtherField) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"*/5 * * * * ?", "0/5 * * * * ?"},
      {"0 */2 * * * ?", "0 0/2 * * * ?"},
      {"0 10 */2 * * ?", "0 10 0/2 * * ?"},
      {"0 0 0 1 * ?", "0 0 0 1 * ?"},
      {"*/5 */5 */5 */5 */5 ?", "0/5 0/5 0/5 */5 */5 ?"},
      {"5/5 *  *", "5/5 *  *"},
  };
  for (const auto& c : cases) EXPECT_EQ(RewriteJobExpression(c.in), c.out) << c.in;
}

// The table's expressions, as the starters hand them to CronExp.
TEST(JobSchedule, NextTimesOfTheTable) {
  struct Case {
    const char* job;
    utils::Time from;
    const char* next;
  } cases[] = {
      {"Receiverstatus", At(2024, 4, 10, 10, 30, 2), "2024-04-10 10:30:05"},
      {"Jodevicestatus", At(2024, 4, 10, 10, 30, 2), "2024-04-10 10:30:05"},
      {"Casterstatus", At(2024, 4, 10, 10, 30, 2), "2024-04-10 10:32:00"},
      {"Traffichourstatistics2", At(2024, 4, 10, 10, 30, 2), "2024-04-10 11:00:00"},
      {"Sitefailure", At(2024, 4, 10, 10, 30, 2), "2024-04-10 11:00:00"},
      {"Mpofflinetime", At(2024, 4, 10, 10, 30, 2), "2024-04-10 11:00:00"},
      {"Mpoffline", At(2024, 4, 10, 10, 30, 2), "2024-04-10 11:05:00"},
      {"Faultreport", At(2024, 4, 10, 10, 30, 2), "2024-04-10 12:10:00"},
      {"Faultreport", At(2024, 4, 10, 22, 10, 1), "2024-04-11 00:10:00"},
      {"Trafficdaystatistics2", At(2024, 4, 10, 10, 30, 2), "2024-04-11 00:00:00"},
      {"Trafficmonstatistics2", At(2024, 4, 10, 10, 30, 2), "2024-04-11 00:00:00"},
      {"DeviceMontable", At(2024, 4, 10, 10, 30, 2), "2024-05-01 00:00:00"},
      // The turn of the year.
      {"Receiverstatus", At(2024, 12, 31, 23, 59, 59), "2025-01-01 00:00:00"},
      {"Casterstatus", At(2024, 12, 31, 23, 59, 59), "2025-01-01 00:00:00"},
      {"Trafficdaystatistics2", At(2024, 12, 31, 23, 59, 59), "2025-01-01 00:00:00"},
      {"MpMontable", At(2024, 12, 31, 23, 59, 59), "2025-01-01 00:00:00"},
      // Just after a monthly run, and from the last day of a short month.
      {"CasterMontable", At(2024, 5, 1, 0, 0, 1), "2024-06-01 00:00:00"},
      {"CasterMontable", At(2024, 4, 30, 10, 0, 0), "2024-05-01 00:00:00"},
      {"CasterMontable", At(2024, 2, 29, 23, 59, 59), "2024-03-01 00:00:00"},
  };
  for (const auto& c : cases) {
    utils::CronExp exp;
    const std::string text = Expression(c.job);
    ASSERT_FALSE(exp.ParseText(RewriteJobExpression(text))) << text;
    EXPECT_EQ(Text(exp.GetNextTime(c.from)), c.next) << c.job << " from " << Text(c.from);
  }
  EXPECT_EQ(JobTable().size(), 13u);
}

// Crons of the program on one manual clock, each with a manual ticker.
struct JobRig {
  explicit JobRig(utils::Time start) : clock(start.ToTimePoint()) {
    SetCronOptionsFactory([this] {
      auto t = std::make_unique<utils::ManualTicker>();
      {
        std::lock_guard lk(mu);
        tickers.push_back(t.get());
      }
      utils::Cron::Options o;
      o.clock = &clock;
      o.ticker = std::move(t);
      return o;
    });
  }
  ~JobRig() {
    StopJobCrons();
    SetCronOptionsFactory(nullptr);
  }
  // Starts the schedules at once, as start-up does: each AddSchedule waits
  // until its Cron's wheel has started at the first whole second.
  std::vector<utils::CronSchedulePtr> Start(const std::vector<std::pair<std::string, PlainWork>>& jobs) {
    std::vector<utils::CronSchedulePtr> scheds(jobs.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < jobs.size(); i++) {
      threads.emplace_back([&, i] {
        auto [s, err] = StartJobSchedule(jobs[i].first, jobs[i].second);
        EXPECT_FALSE(err) << jobs[i].first;
        scheds[i] = s;
      });
    }
    Begin(jobs.size());
    for (auto& t : threads) t.join();
    return scheds;
  }
  // Once n Crons wait for their first second: the clock moves to it.
  void Begin(size_t n) {
    ASSERT_TRUE(clock.WaitForSleepers(n));
    clock.Set(utils::FixintervalOffsetTime(utils::Now(clock), utils::Second, 1).ToTimePoint());
  }
  // One tick of every Cron, scanned by its wheel.
  void Step() {
    clock.Advance(200ms);
    auto crons = JobCrons();
    std::vector<uint64_t> done;
    for (auto& c : crons) done.push_back(c->Wheel().TicksDone());
    {
      std::lock_guard lk(mu);
      for (auto* t : tickers) t->Tick();
    }
    for (size_t i = 0; i < crons.size(); i++) ASSERT_TRUE(crons[i]->Wheel().WaitTicksDone(done[i] + 1));
    // The runs handed over by this tick have been started (and re-armed).
    for (auto& c : crons) {
      std::vector<utils::Key> groups;
      c->Workers().RangeChannels([&](const utils::MultiGroupTask::ChannelPtr& ch) {
        groups.push_back(ch->id);
        return true;
      });
      for (auto& g : groups) ASSERT_TRUE(c->Workers().WaitForFuncDone(g, 10 * utils::Second, [] {}));
    }
  }
  void StepUntil(const utils::Time& t) {
    while (utils::Now(clock).Before(t)) {
      Step();
      if (testing::Test::HasFatalFailure()) return;
    }
  }
  utils::Time Now() const { return utils::Now(clock); }

  utils::ManualClock clock;
  std::mutex mu;
  std::vector<utils::ManualTicker*> tickers;  // owned by the Crons
};

// What the runs of one schedule saw; shared with the runs' tasks.
struct Runs {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> at;
  int done = 0;
  bool release = true;

  void Record(const utils::Clock& clock) {
    std::unique_lock lk(mu);
    at.push_back(Text(utils::Now(clock).Truncate(utils::Second)));
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    done++;
    cv.notify_all();
  }
  std::vector<std::string> Seen() {
    std::lock_guard lk(mu);
    return at;
  }
  bool WaitStarted(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, testsupport::Scaled(10s), [&] { return at.size() >= n; });
  }
  bool WaitDone(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, testsupport::Scaled(10s), [&] { return done >= n; });
  }
  void Release() {
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  }
};

TEST(JobSchedule, FirstRunsAtTheTableMoments) {
  JobRig rig(At(2024, 4, 10, 10, 30, 1, 500));
  std::vector<std::shared_ptr<Runs>> runs;
  std::vector<std::pair<std::string, PlainWork>> jobs;
  for (const auto& j : JobTable()) {
    auto r = std::make_shared<Runs>();
    runs.push_back(r);
    jobs.emplace_back(std::string(j.expression), [r](const utils::Clock& c) { r->Record(c); });
  }
  auto scheds = rig.Start(jobs);
  ASSERT_EQ(Text(rig.Now()), "2024-04-10 10:30:02");

  const char* first[] = {"2024-04-10 11:00:00", "2024-04-11 00:00:00", "2024-04-11 00:00:00",
                         "2024-04-10 11:00:00", "2024-04-10 11:05:00", "2024-04-10 12:10:00",
                         "2024-04-10 11:00:00", "2024-04-10 10:30:05", "2024-04-10 10:30:05",
                         "2024-04-10 10:32:00", "2024-05-01 00:00:00", "2024-05-01 00:00:00",
                         "2024-05-01 00:00:00"};
  for (size_t i = 0; i < scheds.size(); i++) {
    EXPECT_EQ(Text(scheds[i]->GetNextTime()), first[i]) << JobTable()[i].name;
  }

  // A run reads the clock on its own task: the steps stop within the second
  // until the runs of that second have started.
  rig.StepUntil(At(2024, 4, 10, 10, 30, 5));
  for (auto& r : runs) EXPECT_TRUE(r->Seen().empty());
  rig.StepUntil(At(2024, 4, 10, 10, 30, 5, 800));
  ASSERT_TRUE(runs[7]->WaitStarted(1));
  ASSERT_TRUE(runs[8]->WaitStarted(1));
  EXPECT_EQ(runs[7]->Seen(), std::vector<std::string>{"2024-04-10 10:30:05"});
  EXPECT_EQ(runs[8]->Seen(), std::vector<std::string>{"2024-04-10 10:30:05"});
  rig.StepUntil(At(2024, 4, 10, 10, 32, 0, 800));
  ASSERT_TRUE(runs[7]->WaitStarted(24));
  ASSERT_TRUE(runs[8]->WaitStarted(24));
  ASSERT_TRUE(runs[9]->WaitStarted(1));
  EXPECT_EQ(runs[7]->Seen().size(), 24u);
  EXPECT_EQ(runs[7]->Seen().back(), "2024-04-10 10:32:00");
  EXPECT_EQ(runs[9]->Seen(), std::vector<std::string>{"2024-04-10 10:32:00"});
  EXPECT_EQ(Text(scheds[7]->GetNextTime()), "2024-04-10 10:32:05");
  EXPECT_EQ(Text(scheds[9]->GetNextTime()), "2024-04-10 10:34:00");
  for (size_t i : {0, 1, 2, 3, 4, 5, 6, 10, 11, 12}) EXPECT_TRUE(runs[i]->Seen().empty()) << JobTable()[i].name;
  for (auto& r : runs) ASSERT_TRUE(r->WaitDone(static_cast<int>(r->Seen().size())));
}

// Runs go on after the program's stop of the schedules, and the stop can
// wait for them.
TEST(JobSchedule, RunsOfOneJobOverlapAndTheStopWaitsForThem) {
  JobRig rig(At(2024, 4, 10, 10, 30, 1, 500));
  auto r = std::make_shared<Runs>();
  r->release = false;
  rig.Start({{Expression("Receiverstatus"), [r](const utils::Clock& c) { r->Record(c); }}});

  rig.StepUntil(At(2024, 4, 10, 10, 30, 5, 800));
  ASSERT_TRUE(r->WaitStarted(1));
  // The first run still holds: the next one starts beside it.
  rig.StepUntil(At(2024, 4, 10, 10, 30, 10, 800));
  ASSERT_TRUE(r->WaitStarted(2));
  EXPECT_EQ(r->Seen(), (std::vector<std::string>{"2024-04-10 10:30:05", "2024-04-10 10:30:10"}));
  StopProcessCrons();
  EXPECT_EQ(WaitJobRuns(100 * utils::Millisecond), 2);
  r->Release();
  EXPECT_TRUE(r->WaitDone(2));
  EXPECT_EQ(WaitJobRuns(10 * utils::Second), 0);
}

TEST(JobSchedule, ThrowingRunLeavesADumpAndTheScheduleRuns) {
  struct Seen {
    std::mutex mu;
    std::vector<std::string> failures;
  };
  auto seen = std::make_shared<Seen>();
  utils::SetOnPanicHook([seen](const utils::CaughtFailure& f) {
    std::lock_guard lk(seen->mu);
    seen->failures.push_back(f.text);
    return false;  // the dump is written
  });
  JobRig rig(At(2024, 4, 10, 10, 30, 1, 500));
  auto r = std::make_shared<Runs>();
  rig.Start({{Expression("Receiverstatus"), [r](const utils::Clock& c) {
                RunGuardedWork(
                    [r](const utils::Clock& clock) {
                      r->Record(clock);
                      throw std::runtime_error("sweep failed");
                    },
                    c);
              }}});
  rig.StepUntil(At(2024, 4, 10, 10, 30, 10, 800));
  ASSERT_TRUE(r->WaitStarted(2));
  // Each failure builds its stack trace on a thread of its own.
  EXPECT_TRUE(testsupport::Eventually(
      [&] {
        std::lock_guard lk(seen->mu);
        return seen->failures.size() == 2;
      },
      testsupport::kSlowWorkLimit));
  utils::SetOnPanicHook(nullptr);
  std::lock_guard lk(seen->mu);
  EXPECT_NE(seen->failures.front().find("sweep failed"), std::string::npos) << seen->failures.front();
}

// No starter runs its job at start (the start-up makes the month's tables
// itself): here a run would fail to open "logs" (no data source) and say so.
TEST(JobSchedule, StartersRunNothingAtStart) {
  testsupport::LogCapture log;
  JobRig rig(At(2024, 4, 10, 10, 30, 1, 500));
  StartJobs();
  rig.Begin(13);
  ASSERT_TRUE(testsupport::Eventually([&] { return JobCrons().size() == 13; }));
  // Up to the second before the first sweep nothing runs.
  rig.StepUntil(At(2024, 4, 10, 10, 30, 4, 800));
  for (const auto& l : log.TypedLines()) EXPECT_NE(l.rfind("DB|", 0), 0u) << l;
}

}  // namespace

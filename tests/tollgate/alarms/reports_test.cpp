// Report schedules: the schedule text, the schedule a record keeps, replaces
// or stops, and the firings on a driven clock and ticker.
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "log_capture.h"
#include "multigrouptask.h"
#include "process.h"
#include "jobs.h"
#include "reports.h"
#include "time_routines.h"

namespace tollgate {
namespace {

using namespace std::chrono_literals;

// Drives report schedules through crontask on a manual clock and hand-ticked wheels, so hours pass
// in milliseconds and the firings are repeatable. The fixture installs a factory that gives each
// new Cron the shared clock and a ticker of its own. A test builds a record, runs crontask on it,
// steps time in 200 ms ticks and then looks at the next firing time, the log, the printed line and
// the send-log queue. The clock moves before the ticker, and the schedule's workers are drained
// before results are judged.
utils::Time At(int h, int mi, int s, int ms = 0) {
  return utils::Date(2024, 4, 10, h, mi, s, ms * 1000000, utils::Location::Local());
}
std::string Text(const utils::Time& t) { return utils::DateTimeString3(t.Local()); }

// Counts this process's threads named "cron-tw" from /proc. A thread that exits between the
// directory read and the open leaves comm empty and isn't counted; an unreadable directory gives
// 0. Tests compare against a count taken beforehand, not a fixed number.
int WheelThreads() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
      std::string comm;
      std::getline(f, comm);
      n += comm == "cron-tw";
    }
    closedir(d);
  }
  return n;
}

// Hours are collected in input order, unsorted, into the last field of a "second minute hours"
// text. An hour such as -1 passes through here; it is crontask that refuses it.
TEST(ReportSchedule, Timedeal) {
  const std::pair<const char*, const char*> cases[] = {
      {"08:00:00,12:00:00", "00 00 08,12"},
      {"07:00:00", "00 00 07"},
      {"-1:00:00", "00 00 -1"},
      {"00:00:00,23:00:00,05:00:00", "00 00 00,23,05"},
      {"08:30:15,09:45:20", "20 45 08,09"},  // seconds and minutes of the last item
  };
  for (auto [in, want] : cases) EXPECT_EQ(timedeal(in), want) << in;
  EXPECT_EQ(timedeal(dealtime("8,12")), "00 00 08,12");
}

// Crons of the process on one manual clock, each with a manual ticker.
class ReportCronTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetCronOptionsFactory([this] {
      auto t = std::make_unique<utils::ManualTicker>();
      {
        // The factory runs on the thread that calls crontask, while Step reads the list from the
        // test's thread.
        std::lock_guard lk(mu_);
        tickers_.push_back(t.get());
      }
      utils::Cron::Options o;
      o.clock = &clock_;
      o.ticker = std::move(t);
      return o;
    });
    SetReportClock(&clock_);
    // The queue is shared by the whole process; leftovers from an earlier test would break the
    // checks that Queued() is 0.
    SqlTexts t;
    while (logDbQueue().PopTaskArg(t)) {
    }
  }
  void TearDown() override {
    // The factory captures this fixture and the report clock points into it, so both are unset
    // before it is destroyed.
    SetCronOptionsFactory(nullptr);
    SetReportClock(nullptr);
  }

  WarningRecPtr Rec(const std::string& id, const std::string& hours) {
    auto r = NewWarningRec(id);
    SetHours(r, hours);
    return r;
  }
  static void SetHours(const WarningRecPtr& r, const std::string& hours) {
    // Works on a copy and swaps it in, so a holder of the old fields never sees them half changed.
    auto f = std::make_shared<WarningFields>(*r->Fields());
    f->name = "rep" + r->id;
    f->receiver = "139";
    f->time = dealtime(hours);
    r->SetFields(std::move(f));
  }
  // crontask; a new Cron's loop starts at the next whole second, which
  // AddSchedule waits for.
  void Crontask(const WarningRecPtr& r, bool makesCron) {
    std::thread t([&] { crontask(r); });
    if (makesCron) {
      // Moving the clock before the new loop sleeps on it could leave the loop waiting for a
      // second that has already gone by.
      ASSERT_TRUE(clock_.WaitForSleepers(1));
      clock_.Set(utils::FixintervalOffsetTime(Now(), utils::Second, 1).ToTimePoint());
    }
    t.join();
  }
  // One tick of time on the record's wheel.
  void Step(const WarningRecPtr& r) {
    clock_.Advance(200ms);
    auto& wheel = r->cron->Wheel();
    // Read before the tick, so that waiting for n + 1 proves this very tick was handled.
    const uint64_t n = wheel.TicksDone();
    utils::ManualTicker* ticker;
    {
      std::lock_guard lk(mu_);
      // The newest ticker belongs to the current Cron. Earlier pointers may dangle, since each
      // Cron owns its ticker, so step only the record whose Cron was made last.
      ticker = tickers_.back();
    }
    ticker->Tick();
    ASSERT_TRUE(wheel.WaitTicksDone(n + 1));
  }
  void StepUntil(const WarningRecPtr& r, const utils::Time& t) {
    while (Now().Before(t)) Step(r);
  }
  bool Drain(const WarningRecPtr& r) {
    return r->cron->Workers().WaitForFuncDone(utils::Key::Object(r->sch.get()), 10 * utils::Second, [] {});
  }
  utils::Time Now() const { return utils::Now(clock_); }
  static size_t Queued() { return static_cast<size_t>(logDbQueue().Count()); }

  utils::ManualClock clock_{At(7, 59, 50).ToTimePoint()};
  std::mutex mu_;
  std::vector<utils::ManualTicker*> tickers_;
};

TEST_F(ReportCronTest, HoursFireEachDayAndLogTheRun) {
  auto r = Rec("7", "8,12");
  Crontask(r, true);
  EXPECT_EQ(r->str, "00 00 08,12");
  EXPECT_EQ(Text(r->sch->GetNextTime()), "2024-04-10 08:00:00");

  testsupport::LogCapture log;
  testing::internal::CaptureStdout();
  StepUntil(r, At(8, 0, 0));
  ASSERT_TRUE(Drain(r));
  // At exactly 08:00:00.0 nothing has run yet; the firing comes with the next tick, 200 ms later.
  EXPECT_TRUE(log.Lines().empty()) << log.All();
  Step(r);  // 08:00:00.2: the wheel's tick for 08:00:00
  const bool ran = testsupport::Eventually([&] { return log.All().find("故障报告rep7读取失败") != std::string::npos; });
  const bool drained = Drain(r);
  // The capture ends before the assertion below can leave the test, so a failure doesn't swallow
  // later output.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "i am rep7 ,my phone 139,time is 00 00 08,12\n");
  ASSERT_TRUE(ran && drained) << log.All();
  EXPECT_EQ(Text(r->sch->GetNextTime()), "2024-04-10 12:00:00");
  // No database for the run: its lists were never read, so no messages and
  // no send-log row.
  EXPECT_EQ(Queued(), 0u);
  StopReportSchedule(r);
}

TEST_F(ReportCronTest, NoonHourFiresAndNextIsTomorrowMorning) {
  clock_.Set(At(11, 59, 50).ToTimePoint());
  auto r = Rec("8", "8,12");
  Crontask(r, true);
  EXPECT_EQ(Text(r->sch->GetNextTime()), "2024-04-10 12:00:00");
  testsupport::LogCapture log;
  testing::internal::CaptureStdout();
  StepUntil(r, At(12, 0, 0, 200));
  const bool ran = testsupport::Eventually([&] { return log.All().find("故障报告rep8读取失败") != std::string::npos; });
  const bool drained = Drain(r);
  testing::internal::GetCapturedStdout();
  ASSERT_TRUE(ran && drained) << log.All();
  // 12 is the last hour of the list, so the search wraps to 8 on the following day.
  EXPECT_EQ(Text(r->sch->GetNextTime()), "2024-04-11 08:00:00");
  StopReportSchedule(r);
}

TEST_F(ReportCronTest, SameHoursKeepTheScheduleChangedHoursReplaceIt) {
  const int threads = WheelThreads();
  auto r = Rec("9", "8");
  Crontask(r, true);
  auto cron = r->cron;
  auto sch = r->sch;
  EXPECT_EQ(WheelThreads(), threads + 1);
  for (int i = 0; i < 3; i++) Step(r);
  const auto next = sch->GetNextTime();

  // A reload with the same hours (other fields changed) changes nothing.
  auto f = std::make_shared<WarningFields>(*r->Fields());
  f->receiver = "138";
  r->SetFields(f);
  Crontask(r, false);
  EXPECT_EQ(r->cron, cron);
  EXPECT_EQ(r->sch, sch);
  EXPECT_EQ(r->sch->GetNextTime(), next);
  EXPECT_FALSE(sch->Terminated());

  // New hours: the old schedule and its Cron (threads, workers) end.
  std::shared_ptr<utils::MultiGroupTask> oldWorkers = cron->Workers().shared_from_this();
  SetHours(r, "9");
  Crontask(r, true);
  EXPECT_NE(r->cron, cron);
  EXPECT_TRUE(sch->Terminated());
  EXPECT_EQ(oldWorkers->worker_num.load(), 0);
  // Still one above the baseline: the new wheel's thread has replaced the old one and not joined
  // it.
  EXPECT_EQ(WheelThreads(), threads + 1);
  EXPECT_EQ(r->str, "00 00 09");
  EXPECT_EQ(Text(r->sch->GetNextTime()), "2024-04-10 09:00:00");

  // Removal stops the last one too.
  auto last = r->sch;
  StopReportSchedule(r);
  EXPECT_TRUE(last->Terminated());
  EXPECT_FALSE(r->cron);
  EXPECT_EQ(WheelThreads(), threads);
}

TEST_F(ReportCronTest, HourOutOfRangeNeverRuns) {
  for (const char* hours : {"-1", "99999999999"}) {
    SCOPED_TRACE(hours);
    testsupport::LogCapture log;  // a run would log its failed read
    auto r = Rec(hours, hours);
    EXPECT_EQ(r->Fields()->time, std::string(hours) + ":00:00");
    Crontask(r, false);  // the text is refused before anything waits
    ASSERT_TRUE(r->sch);
    EXPECT_EQ(r->str, "00 00 " + std::string(hours));
    EXPECT_TRUE(r->sch->GetNextTime().IsZero());
    // A Cron and its loop exist even for refused text, so the loop is released here, as Crontask
    // does when told a Cron is made.
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Set(utils::FixintervalOffsetTime(Now(), utils::Second, 1).ToTimePoint());
    // 60 ticks of 200 ms cover 12 s, enough in the first round to carry the clock past 08:00:00.
    for (int i = 0; i < 60; i++) Step(r);
    ASSERT_TRUE(Drain(r));
    EXPECT_EQ(Queued(), 0u);
    EXPECT_EQ(log.All().find("读取失败"), std::string::npos) << log.All();
    StopReportSchedule(r);
  }
}

}  // namespace
}  // namespace tollgate

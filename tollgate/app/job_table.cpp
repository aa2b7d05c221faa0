#include "job_table.h"

#include "logger.h"
#include "panic_guard.h"
#include "jobs.h"
#include "run_stop.h"
#include "month_tables.h"
#include "stats.h"
#include "sweeps.h"
#include "site_failure.h"
#include "traffic.h"

namespace tollgate {
namespace {

// Expressions of the job table.
constexpr std::string_view kHourly = "0 0 */1 * * ?";
constexpr std::string_view kDaily = "0 0 0 * * ?";
constexpr std::string_view kHourlyAt5 = "0 5 */1 * * ?";
constexpr std::string_view kEvery2HoursAt10 = "0 10 */2 * * ?";
constexpr std::string_view kEvery5s = "*/5 * * * * ?";
constexpr std::string_view kEvenMinute = "0 */2 * * * ?";
constexpr std::string_view kMonthly = "0 0 0 1 * ?";

}  // namespace

void Traffichourstatistics2() { StartJob(kHourly, InFrame(Traffichourstatistics2Work)); }
void Trafficdaystatistics2() { StartJob(kDaily, InFrame(Trafficdaystatistics2Work)); }
void Trafficmonstatistics2() { StartJob(kDaily, InFrame(Trafficmonstatistics2Work)); }
void Sitefailure() { StartJob(kHourly, InFrame(SitefailureWork)); }
void Mpoffline() { StartJob(kHourlyAt5, InFrame(MpofflineWork)); }
void Faultreport() { StartJob(kEvery2HoursAt10, InFrame(FaultreportWork)); }
// No frame: a failure is caught by the guard of the run's task.
void Mpofflinetime() { StartJob(kHourly, MpofflinetimeWork); }
void Receiverstatus() {
  StartJob(kEvery5s, Guarded([](const utils::Clock& c) { ReceiverstatusWork(c); }));
}
void Jodevicestatus() {
  StartJob(kEvery5s, Guarded([](const utils::Clock& c) { JodevicestatusWork(c); }));
}
void Casterstatus() {
  StartJob(kEvenMinute, Guarded([](const utils::Clock& c) { CasterstatusWork(c); }));
}
// The running month's tables are made by the start-up itself, before
// anything writes (MakeMonthTablesAtStart).
void DeviceMontable() { StartJob(kMonthly, InFrame(DeviceMontableWork)); }
void MpMontable() { StartJob(kMonthly, InFrame(MpMontableWork)); }
void CasterMontable() { StartJob(kMonthly, InFrame(CasterMontableWork)); }

const std::vector<JobEntry>& JobTable() {
  static const std::vector<JobEntry> table{
      {"Traffichourstatistics2", kHourly, Traffichourstatistics2},
      {"Trafficdaystatistics2", kDaily, Trafficdaystatistics2},
      {"Trafficmonstatistics2", kDaily, Trafficmonstatistics2},
      {"Sitefailure", kHourly, Sitefailure},
      {"Mpoffline", kHourlyAt5, Mpoffline},
      {"Faultreport", kEvery2HoursAt10, Faultreport},
      {"Mpofflinetime", kHourly, Mpofflinetime},
      {"Receiverstatus", kEvery5s, Receiverstatus},
      {"Jodevicestatus", kEvery5s, Jodevicestatus},
      {"Casterstatus", kEvenMinute, Casterstatus},
      {"DeviceMontable", kMonthly, DeviceMontable},
      {"MpMontable", kMonthly, MpMontable},
      {"CasterMontable", kMonthly, CasterMontable},
  };
  return table;
}

void StartJobs() {
  for (const auto& job : JobTable()) utils::GoFunc2(job.starter);
}

void ResumeUnfinishedJobs() {
  using ResumeWork = void (*)(JobDAO&, utils::Clock::WallTime, const std::string&);
  for (const UnfinishedRun& run : TakeUnfinishedRuns()) {
    ResumeWork resume = nullptr;
    if (run.job == kTrafficHourJob) {
      resume = [](JobDAO& logs, utils::Clock::WallTime moment, const std::string&) {
        Traffichourstatistics2Resume(logs, moment);
      };
    } else if (run.job == kTrafficDayJob) {
      resume = Trafficdaystatistics2Resume;
    } else if (run.job == kTrafficMonJob) {
      resume = Trafficmonstatistics2Resume;
    } else if (run.job == kSiteFailureJob) {
      resume = SitefailureResume;
    } else {
      utils::GlobalLogger()->WarnTypef("cron", "unfinished run of %s dropped: not made up for",
                                       utils::LogText(run.job));
      continue;
    }
    try {
      StartJobRunNow(
          [run, resume](const utils::Clock& clock) {
            bool reached = false;
            RunJobFrame(
                [&](JobDAO& logs, const utils::Clock&) {
                  reached = true;
                  resume(logs, run.moment, run.from);
                },
                clock);
            // "logs" could not be opened: kept for the next start.
            if (!reached) RecordUnfinishedRun(run.job, run.moment, run.from);
          },
          utils::SystemClock::Instance());
    } catch (...) {
      // No task to be had: kept for the next start.
      RecordUnfinishedRun(run.job, run.moment, run.from);
      utils::PanicHandler();
    }
  }
}

}  // namespace tollgate

#include "job_table.h"

#include <mutex>
#include <utility>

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

void SetMakeUps();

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
void Trafficdaystatistics2() {
  SetTrafficDayRunsScheduled();
  StartJob(kDaily, InFrame(Trafficdaystatistics2Work));
}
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
  SetMakeUps();
  for (const auto& job : JobTable()) utils::GoFunc2(job.starter);
}

namespace {

using ResumeWork = void (*)(JobDAO&, const UnfinishedRun&, int);

ResumeWork ResumeOf(std::string_view job) {
  if (job == kTrafficHourJob) return Traffichourstatistics2Resume;
  if (job == kTrafficDayJob) return Trafficdaystatistics2Resume;
  if (job == kTrafficMonJob) return Trafficmonstatistics2Resume;
  if (job == kSiteFailureJob) return SitefailureResume;
  return nullptr;
}

// Starts the make-up of entry on a task of its own, counted with the job
// runs; its "logs" object is opened by the work (a failure to open is the
// run's first failed statement). Without a task the entry stays for the
// next start.
void StartMakeUp(ResumeWork resume, const UnfinishedRun& entry, int tries) {
  try {
    StartJobRunNow(
        [resume, entry, tries](const utils::Clock&) {
          try {
            JobDAO logs;
            logs.datasourceid = "logs";
            resume(logs, entry, tries);
            (void)logs.Close();
          } catch (...) {
            utils::PanicHandler();
          }
        },
        utils::SystemClock::Instance());
  } catch (...) {
    utils::PanicHandler();
  }
}

void SetMakeUps() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (std::string_view job : {kTrafficHourJob, kTrafficDayJob, kTrafficMonJob, kSiteFailureJob}) {
      SetJobMakeUp(job, [resume = ResumeOf(job)](const UnfinishedRun& entry, int tries) {
        StartMakeUp(resume, entry, tries);
      });
    }
  });
}

}  // namespace

void ResumeUnfinishedJobs() {
  SetMakeUps();
  std::vector<std::pair<ResumeWork, UnfinishedRun>> runs;
  for (UnfinishedRun& run : ReadUnfinishedRuns()) {
    ResumeWork resume = ResumeOf(run.job);
    if (resume == nullptr) {
      utils::GlobalLogger()->WarnTypef("cron", "unfinished run of %s dropped: not made up for",
                                       utils::LogText(run.job));
      UnfinishedRun gone = run;
      (void)ReplaceUnfinishedRun(&gone, nullptr);
      continue;
    }
    // The monthly make-ups of a day wait for its daily ones.
    if (run.job == kTrafficDayJob) ExpectTrafficDayRun(run.moment);
    runs.emplace_back(resume, std::move(run));
  }
  for (const auto& [resume, run] : runs) StartMakeUp(resume, run, kJobRunTries);
}

}  // namespace tollgate

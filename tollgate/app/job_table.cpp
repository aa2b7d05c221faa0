#include "job_table.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include "datasource.h"
#include "fmt.h"
#include "logger.h"
#include "fault_report.h"
#include "mp_offline.h"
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
  if (job == kMpOfflineJob) return MpofflineResume;
  if (job == kFaultReportJob) return FaultreportResume;
  return nullptr;
}

// The make-up of entry on the calling task; its "logs" object is opened by
// the work (a failure to open is the run's first failed statement). A run
// whose transaction a lost connection cut waits until the session book
// finds that session gone or ends it.
void MakeUp(ResumeWork resume, const UnfinishedRun& entry, int tries, const dbutils::ServerSession& lost) {
  try {
    JobDAO logs;
    logs.datasourceid = "logs";
    if (lost.id != 0) {
      dbutils::SessionFate fate = dbutils::SessionFate::kUnknown;
      if (!logs.PrepareDBConn() && logs.DBConn) fate = PrjConf::SessionBookOf("logs").EndSession(*logs.DBConn, lost);
      if (fate == dbutils::SessionFate::kBusy || fate == dbutils::SessionFate::kUnknown) {
        utils::GlobalLogger()->InfoTypef("cron", "%s: the make-up waits until the lost session %d is gone",
                                         entry.job, static_cast<int64_t>(lost.id));
        (void)logs.Close();
        QueueMakeUp(entry, tries, kLostSessionAskAgain, lost);
        return;
      }
    }
    resume(logs, entry, tries);
    (void)logs.Close();
  } catch (...) {
    utils::PanicHandler();
  }
}

void SetMakeUps() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (std::string_view job :
         {kTrafficHourJob, kTrafficDayJob, kTrafficMonJob, kSiteFailureJob, kMpOfflineJob, kFaultReportJob}) {
      SetJobMakeUp(
          job,
          [resume = ResumeOf(job)](const UnfinishedRun& entry, int tries, const dbutils::ServerSession& lost) {
            MakeUp(resume, entry, tries, lost);
          },
          // A monthly make-up starts once the daily runs of its day ended.
          job == kTrafficMonJob ? JobMakeUpReady(TrafficMonMakeUpReady) : JobMakeUpReady());
    }
  });
}

}  // namespace

void ResumeUnfinishedJobs() {
  SetMakeUps();
  std::vector<UnfinishedRun> runs, dropped;
  for (UnfinishedRun& run : ReadUnfinishedRuns()) {
    // Jobs of other units (the report runs) set their make-ups themselves.
    (HasJobMakeUp(run.job) ? runs : dropped).push_back(std::move(run));
  }
  if (!dropped.empty()) {
    utils::GlobalLogger()->WarnTypef("cron", "%d unfinished runs dropped: no such job made up for (the first: %s)",
                                     static_cast<int64_t>(dropped.size()), utils::LogText(dropped[0].job));
    (void)ReplaceUnfinishedRuns(dropped, {});
  }
  if (runs.empty()) return;
  // Make-ups of months before the first table that fail for want of it are
  // given up.
  if (auto [logs, err] = PrjConf::GetDBConn("logs"); !err) {
    if (auto [first, ferr] = FirstTableMonth(*logs); !ferr) SetFirstTableMonth(first);
  }
  // The daily make-ups first: the monthly ones of a day wait for them.
  std::stable_partition(runs.begin(), runs.end(), [](const UnfinishedRun& r) { return r.job != kTrafficMonJob; });
  const std::string line = utils::Sprintf("making up %d job runs left unfinished: %s",
                                          static_cast<int64_t>(runs.size()), NameRuns(runs));
  utils::GlobalLogger()->InfoTypef("cron", "%s", line);
  (void)utils::WriteProcessStderr("tollgate: " + line + "\n");
  for (const auto& run : runs) {
    if (run.job == kTrafficDayJob) ExpectTrafficDayRun(run.moment);
    QueueMakeUp(run, kJobRunTries, std::chrono::milliseconds(0));
  }
}

}  // namespace tollgate

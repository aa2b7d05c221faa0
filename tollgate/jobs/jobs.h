// The scheduled jobs: thirteen starters, one Cron each, and the works they
// run. A work is a plain function of an open "logs" object and a clock, so a
// test runs it at a chosen instant on a ManualClock; the run frame (open
// "logs", the work, close, the failure guard) lives in the schedule.
//
// Thread rule: works run on tasks of their own, several at once (runs of one
// job may overlap); they share nothing but the registries, the data sources
// and the queues, each of which has its own rule. The starters, JobCrons and
// StopJobCrons may be called from any thread; the list of Crons has a lock.
#pragma once

#include "daohelper.h"
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clock.h"
#include "cron.h"
#include "error.h"

namespace tollgate {

using JobDAO = PrjDBUtils::DAOHelper;

// Every Cron of the program (job schedules, report subscriptions) is made by
// NewProcessCron on the process clock and tick source. Tests set a factory
// that hands out their manual clock and tickers; an empty factory means the
// real clock and ticker. Both may be called from any thread.
using CronOptionsFactory = std::function<utils::Cron::Options()>;
void SetCronOptionsFactory(CronOptionsFactory f);
std::shared_ptr<utils::Cron> NewProcessCron();

// The statement failure log of the jobs: "SQL" warning "SQL(%s)执行异常:%s".
void LogJobStatementFailure(std::string_view sql, const utils::Error& err);

// Works of the run frame: `logs` is open on "logs"; moments come from `clock`.
void Traffichourstatistics2Work(JobDAO& logs, const utils::Clock& clock);
void Trafficdaystatistics2Work(JobDAO& logs, const utils::Clock& clock);
void Trafficmonstatistics2Work(JobDAO& logs, const utils::Clock& clock);
void SitefailureWork(JobDAO& logs, const utils::Clock& clock);
void MpofflineWork(JobDAO& logs, const utils::Clock& clock);
void FaultreportWork(JobDAO& logs, const utils::Clock& clock);
void DeviceMontableWork(JobDAO& logs, const utils::Clock& clock);
void MpMontableWork(JobDAO& logs, const utils::Clock& clock);
void CasterMontableWork(JobDAO& logs, const utils::Clock& clock);

// Works without a data-access object.
void MpofflinetimeWork(const utils::Clock& clock);

// The schedule (proj.jobs.schedule.cpp).

// CronExp refuses "*/n"; the starters hand it "0/n" instead (every n-th
// value from 0, the same moments) for the seconds, minutes and hours
// fields. Every other field, "*" and "?" included, stays as written.
std::string RewriteJobExpression(std::string_view exp);

using FrameWork = std::function<void(JobDAO& logs, const utils::Clock& clock)>;
using PlainWork = std::function<void(const utils::Clock& clock)>;

// The run frame: opens "logs" (on failure logs "DB" error
// "重载数据库配置时出现了异常：%s" and skips the work), runs the work, closes;
// a failure anywhere is caught and dumped by the failure guard. Blocks.
void RunJobFrame(const FrameWork& work, const utils::Clock& clock);
// The sweeps' frame: the work under the failure guard. Blocks.
void RunGuardedWork(const PlainWork& work, const utils::Clock& clock);

// One Cron (NewProcessCron) with one schedule of exp (rewritten); every run
// starts run(clock of the Cron) on a task of its own (GoFunc2) and returns,
// so runs of one job overlap. The Cron is kept for the rest of the process
// (StopJobCrons ends them, for tests). A text that does not parse gives its
// error and nothing is kept.
std::pair<utils::CronSchedulePtr, utils::Error> StartJobSchedule(std::string_view exp, PlainWork run);
// The Crons made so far, in the order they were made (tests drive them).
std::vector<std::shared_ptr<utils::Cron>> JobCrons();
// Stops and forgets every Cron made by StartJobSchedule. Tests only; runs
// already started go on.
void StopJobCrons();

// The thirteen starters, in the order start-up calls them. Each makes its
// own schedule; none runs its job at start (the start-up makes the running
// month's tables itself before it starts them).
void Traffichourstatistics2();
void Trafficdaystatistics2();
void Trafficmonstatistics2();
void Sitefailure();
void Mpoffline();
void Faultreport();
void Mpofflinetime();
void Receiverstatus();
void Jodevicestatus();
void Casterstatus();
void DeviceMontable();
void MpMontable();
void CasterMontable();

struct JobEntry {
  std::string_view name;
  std::string_view expression;  // as the table writes it
  void (*starter)();
};
// The thirteen jobs in start order.
const std::vector<JobEntry>& JobTable();

// Start-up: every starter on a task of its own (GoFunc2), in table order.
void StartJobs();

}  // namespace tollgate

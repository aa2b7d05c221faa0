// The jobs unit: the scheduled jobs' frame, the online sweeps and the monthly
// tables. It uses telemetry and core.
//
// The scheduled jobs' frame and schedules: one Cron per job, the run frame,
// the statement failure log, and the monthly table works. A work is a plain
// function of an open "logs" object and a clock, so a test runs it at a
// chosen instant on a ManualClock; the run frame (open "logs", the work,
// close, the failure guard) lives in the schedule. Which work runs when is
// the program's job table (job_table.h).
//
// Thread rule: works run on tasks of their own, several at once (runs of one
// job may overlap); they share nothing but the registries, the data sources
// and the queues, each of which has its own rule. The starters, JobCrons,
// StopJobCrons and WaitJobRuns may be called from any thread; the list of
// Crons and the count of runs have a lock each.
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
#include "sessionbook.h"

namespace tollgate {

using JobDAO = PrjDBUtils::DAOHelper;

// Every Cron of the program (job schedules, report subscriptions) is made by
// NewProcessCron on the process clock and tick source. Tests set a factory
// that hands out their manual clock and tickers; an empty factory means the
// real clock and ticker. Both may be called from any thread.
using CronOptionsFactory = std::function<utils::Cron::Options()>;
void SetCronOptionsFactory(CronOptionsFactory f);
std::shared_ptr<utils::Cron> NewProcessCron();
// Stops every Cron NewProcessCron made that still exists (the program's
// stop); runs already started go on. Later Crons are not stopped.
void StopProcessCrons();

// The statement failure log of the jobs: "SQL" warning "SQL(%s)执行异常:%s".
void LogJobStatementFailure(std::string_view sql, const utils::Error& err);

// A job run's write in a transaction of its own on c: BEGIN, write(its Writer)
// (its error ends it), COMMIT. err is empty when it landed. Otherwise lost
// (id 0: none) is the session it ran on when the server may still have it
// with the transaction open (the connection was lost, or the rollback was
// not answered): the run goes on only once the session book finds that
// session gone or ends it (JobRun::Failed). Without lost nothing of it
// landed.
struct JobTxOutcome {
  utils::Error err;
  dbutils::ServerSession lost;
};
JobTxOutcome RunJobTransaction(dbutils::DBConn& c, const std::function<utils::Error(dbutils::Writer&)>& write);

// Works of the run frame: `logs` is open on "logs"; moments come from `clock`.
void DeviceMontableWork(JobDAO& logs, const utils::Clock& clock);
void MpMontableWork(JobDAO& logs, const utils::Clock& clock);
void CasterMontableWork(JobDAO& logs, const utils::Clock& clock);

// The schedule.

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
// A run on the calling task, counted with the runs of the job schedules
// from JobRunBegins to JobRunEnds (the make-ups, run_stop.h).
void JobRunBegins();
void JobRunEnds();
// Waits up to limit for the runs of the job schedules started so far to
// end (they go on after StopProcessCrons); the number still running then.
int64_t WaitJobRuns(utils::Duration limit);
// The Crons made so far, in the order they were made (tests drive them).
std::vector<std::shared_ptr<utils::Cron>> JobCrons();
// Stops and forgets every Cron made by StartJobSchedule. Tests only; runs
// already started go on.
void StopJobCrons();

// A schedule of exp kept for the process (StartJobSchedule); a text that
// does not parse is logged ("cron" error "%s:%s") and nothing is kept.
void StartJob(std::string_view exp, PlainWork run);
// A work in the run frame (RunJobFrame) / under the guard (RunGuardedWork).
PlainWork InFrame(FrameWork work);
PlainWork Guarded(PlainWork work);

}  // namespace tollgate

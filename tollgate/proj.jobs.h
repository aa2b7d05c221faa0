// The scheduled jobs: thirteen starters, one Cron each, and the works they
// run. A work is a plain function of an open "logs" object and a clock, so a
// test runs it at a chosen instant on a ManualClock; the run frame (open
// "logs", the work, close, the failure guard) lives in the schedule.
//
// Thread rule: works run on tasks of their own, several at once (runs of one
// job may overlap); they share nothing but the registries, the data sources
// and the queues, each of which has its own rule.
#pragma once

#include "daohelper.h"
#include <functional>
#include <memory>
#include <string_view>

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

}  // namespace tollgate

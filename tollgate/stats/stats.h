// The stats unit: the statistics works the job table runs. It uses jobs,
// telemetry and core.
//
// The statistics works of the scheduled jobs: traffic (hourly, daily,
// monthly), site failures, mount-point offline counts and times, and fault
// reports. Each is a plain function of an open "logs" object and a clock
// (jobs.h), run in the run frame by the job table.
//
// Thread rule: as for every work (jobs.h): runs may overlap; they share only
// the registries, the data sources and the queues.
#pragma once

#include <string>

#include "clock.h"
#include "jobs.h"
#include "run_stop.h"

namespace tollgate {

void Traffichourstatistics2Work(JobDAO& logs, const utils::Clock& clock);
void Trafficdaystatistics2Work(JobDAO& logs, const utils::Clock& clock);
void Trafficmonstatistics2Work(JobDAO& logs, const utils::Clock& clock);
void SitefailureWork(JobDAO& logs, const utils::Clock& clock);
// The make-ups of runs left unfinished (run_stop.h): the run of the entry's
// moment from its station on, with tries left in this process (traffic.h,
// site_failure.h).
void Traffichourstatistics2Resume(JobDAO& logs, const UnfinishedRun& entry, int tries);
void Trafficdaystatistics2Resume(JobDAO& logs, const UnfinishedRun& entry, int tries);
void Trafficmonstatistics2Resume(JobDAO& logs, const UnfinishedRun& entry, int tries);
void SitefailureResume(JobDAO& logs, const UnfinishedRun& entry, int tries);
void MpofflineResume(JobDAO& logs, const UnfinishedRun& entry, int tries);
void FaultreportResume(JobDAO& logs, const UnfinishedRun& entry, int tries);
// Whether a monthly make-up of entry may start: no daily run of its day is
// going on in the process.
bool TrafficMonMakeUpReady(const UnfinishedRun& entry);
// A daily make-up of moment is about to start: the monthly runs of its day
// wait for it.
void ExpectTrafficDayRun(utils::Clock::WallTime moment);
// The daily runs are scheduled in this process: a scheduled monthly run
// waits for the daily run of its second (traffic.h).
void SetTrafficDayRunsScheduled();
void MpofflineWork(JobDAO& logs, const utils::Clock& clock);
void FaultreportWork(JobDAO& logs, const utils::Clock& clock);
void MpofflinetimeWork(const utils::Clock& clock);

}  // namespace tollgate

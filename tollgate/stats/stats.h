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

namespace tollgate {

void Traffichourstatistics2Work(JobDAO& logs, const utils::Clock& clock);
// The hour of the run at moment that a stop cut short, for the stations
// without a row of it (traffic.h).
void Traffichourstatistics2Resume(JobDAO& logs, utils::Clock::WallTime moment);
void Trafficdaystatistics2Work(JobDAO& logs, const utils::Clock& clock);
void Trafficmonstatistics2Work(JobDAO& logs, const utils::Clock& clock);
// The daily and monthly runs at moment that a stop cut short, from the
// station `from` on (traffic.h).
void Trafficdaystatistics2Resume(JobDAO& logs, utils::Clock::WallTime moment, const std::string& from);
void Trafficmonstatistics2Resume(JobDAO& logs, utils::Clock::WallTime moment, const std::string& from);
void SitefailureWork(JobDAO& logs, const utils::Clock& clock);
// The run at moment that a stop cut short, from the station `from` on
// (site_failure.h).
void SitefailureResume(JobDAO& logs, utils::Clock::WallTime moment, const std::string& from);
void MpofflineWork(JobDAO& logs, const utils::Clock& clock);
void FaultreportWork(JobDAO& logs, const utils::Clock& clock);
void MpofflinetimeWork(const utils::Clock& clock);

}  // namespace tollgate

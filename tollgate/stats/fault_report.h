// Fault report of the stations (FaultreportWork, declared in proj.jobs.h):
// at hh:10 of every even hour, per station that reported in the two whole
// hours before the run's hour, its battery episodes, whether a report saw no
// satellites, and the offline intervals of its mount point.
//
// Each shard of the status-report family is read in turn, rows of
// [H2, H) ordered by fid, ftime2, where H is the start of the current hour
// and H2 the hour two hours before; the tables are those of H2's month, so
// that the 00:10 run on the 1st reads the previous month's reports. The
// moments are those of the run's start. The rows are streamed; only the
// stations they finish are kept until the shard is read. The shards are
// walked as a JobRun (run_stop.h, keys "00", "01", ...): a stop ends the
// walk before a shard, a failed shard query or interval query at its shard
// (logged, none of that shard's rows pushed), and the run is recorded from
// there and made up (FaultreportResume).
//
// The walk takes neighbouring pairs (A, B) of a shard's rows: the first
// battery report of a station that has a later report starts its count,
// each later change from external power to battery adds one; a report with
// 0 (or NULL) satellites sets the no-satellite flag, the shard's very last
// report included; a change of fid ends A's station, the last pair also
// ends B's. A shard with one report gives nothing.
//
// A station gets a row only when gnssDeviceMap holds its id (looked up,
// never created): the offline intervals of its mount point starting at or
// after H2 and ended by now (one per start), the break flag (fewer than 3)
// or the warn flag (3 or more) when the latest one spans H, and the
// record's battery voltage (six decimals), region, provider and battery
// flag. Rows go to logDbQueue, one queue item per shard.
//
// Thread rule: runs may overlap; each keeps its state on its own stack and
// reads the records under their lock.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "clock.h"

namespace tollgate {

inline constexpr std::string_view kFaultReportJob = "Faultreport";

// The moments of one shard's step, from the local time of t.
struct FaultReportMoments {
  std::string H;      // YYYY-MM-DD hh:00:00 of t
  std::string H2;     // two hours before H
  std::string month;  // YYYY_MM of H2
};
FaultReportMoments FaultReportMomentsAt(utils::Clock::WallTime t);

// The query of a mount point's offline intervals: one row per start at or
// after H2 of those ended by now (the longest end for a start), ascending;
// columns fmpid, start, end (both as YYYY-MM-DD hh:mm:ss), ftime.
std::string FaultIntervalSql(const std::string& mountpoint, const std::string& H2, const std::string& now);

// Offline values of a mount point from its intervals, ascending by start,
// each a pair of start and end texts (YYYY-MM-DD hh:mm:ss).
struct FaultNetwork {
  int count = 0;
  int breakFlag = 0;
  int warnFlag = 0;
};
FaultNetwork FaultNetworkOf(const std::vector<std::pair<std::string, std::string>>& intervals,
                            const std::string& H);

}  // namespace tollgate

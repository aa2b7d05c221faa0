// Offline statistics of the mount points: the works MpofflineWork and
// MpofflinetimeWork (declared in proj.jobs.h) and the pieces they use.
//
// MpofflineWork (hh:05): H is the start of the run's hour, P the hour
// before. A mount point of mpMsgMap whose session row in
// gnss_mp_sessions_test_log has flasttime at or after P has reported; every
// other one gets the interval (P, H, flasttime H, ftime now, fsec 3600) in
// gnss_mp_offline_statistic_log and in its offline-interval table of P's
// month. Whether a mount point has reported is asked of the database,
// kMpSessionLookupsPerQuery mount points per statement, so that names match
// as the session table's key compares them; all answers are in before the
// first write. The rows are written in one transaction of their own. The
// run is a JobRun (run_stop.h): a failed read or write is logged, recorded
// and made up (MpofflineResume, leaving alone the mount points whose
// interval of the hour is in the table); a write cut by a lost connection
// only once the session book finds its session gone or ends it.
//
// MpofflinetimeWork (hh:00): per mount point one row (fmpid, flasttime H,
// fmovetime now, fregion) written by insert-or-update on fmpid through
// logsDbExecQueue. The upserts travel in callbacks of up to
// kMpOfflinetimePerCallback mount points each, run in order, so that ten
// thousand mount points take a few queue places and none is refused; a
// failing upsert logs "sql" warning "sql(%s)异常:%s" and the chunk goes on;
// a chunk cut by a lost connection runs again. Chunks the queue refuses
// are counted in one "cron" warning; the next run writes their mount
// points' rows again (each row is a mount point's newest state).
//
// Thread rule: the works run on their own tasks, several at once; they read
// the records of mpMsgMap under their locks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "clock.h"

namespace tollgate {

inline constexpr int kMpOfflinetimePerCallback = 500;
inline constexpr std::string_view kMpOfflineJob = "Mpoffline";
inline constexpr size_t kMpSessionLookupsPerQuery = 200;
inline constexpr std::string_view kMpOfflineTimeTable = "gnss_mp_sessions_offline_time_log";

// The mount point's offline-interval table of the month of `at`:
// gnss_mp_offline_statistic_<YYYY_MM>_<shard>_log.
std::string MpOfflineTable(std::string_view mountPoint, utils::Clock::WallTime at);

}  // namespace tollgate

// The caster side's two small routes: the delay query of one station's
// analyser records ("/ntripcaster/conf/delaysec", login token from the URL
// query "token") and the intake of the log lines a caster's network logger
// posts ("/sys/log/ntripcaster", open to the casters).
//
// Delay query: the first sky-plot and the first signal-to-noise row of the
// station's mount point (gnss_device.fmap = analyser id, station found by
// fcode or ftid) whose ftime lies within the last 600 s, both ends included,
// limited to the caller's projects unless the list is empty or "*". Reply
// "list" (sky-plot first) and "code" 0, {"code":-1} when neither is found,
// the failure reply on a database failure (logged; route_wrappers.h).
//
// Intake: one INSERT per line into the caster's table of the current month
// (CasterHash), the post's lines one item on logDbQueue; the caster gets an
// empty reply. A post the queue refuses (full, or the program stopping), or
// whose id or a line's value the table cannot hold (log_intake.h), queues
// nothing and answers {"code":-1,"errcode":503,"msg":..}. Each line's
// ftype is 2 when the line is more than 600 whole seconds old, else 0; it
// is decided per line, so an old line does not mark the lines after it.
// The id enters SQL only as a quoted value.
//
// Thread rule: register during start-up; exchanges run in parallel, each
// with its own connection; the intake shares only logDbQueue. The clock is
// set during start-up or by tests before requests run.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "clock.h"
#include "dbrows.h"
#include "error.h"
#include "httprec.h"
#include "users.h"

namespace tollgate {

// Seconds a line or an analyser record may be old and still count as fresh.
inline constexpr int64_t kCasterFreshSecs = 600;
// ftype of a caster log line written late, and of one on time.
inline constexpr int CasterLogLate = 2;
inline constexpr int CasterLogOnTime = 0;

// Clock of the delay window and of the line ages (default: the system clock).
void ConfigCasterLogClock(utils::Clock& clock);

// The ftype of a line timed lineSecs (seconds since 1970 UTC) read at nowSecs.
int CasterLogLineType(int64_t lineSecs, int64_t nowSecs);

// The query of one analyser table for the station id within [from, to]
// (local "YYYY-MM-DD hh:mm:ss"); the projects limit it unless empty or "*".
// analyserTable comes from code.
std::string BuildCasterDelayQuery(const std::string& analyserTable, const std::string& id, const std::string& from,
                                  const std::string& to, const std::string& projects, dbutils::SqlArgs& args);

// "/ntripcaster/conf/delaysec"
std::pair<int, utils::Error> OnHttpDelaysectest(const SysUserRec* user, PrjHttpUtils::HttpRec& rec);
// "/sys/log/ntripcaster"
std::pair<int, utils::Error> OnHttpNtripcasterlog(const SysUserRec* user, PrjHttpUtils::HttpRec& rec);

}  // namespace tollgate

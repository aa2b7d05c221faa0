// Creation of the monthly tables on "logs" (the works DeviceMontableWork,
// MpMontableWork and CasterMontableWork of proj.jobs.h).
//
// A pass reads the clock once and creates, when missing, every shard of its
// families for that month and for the month after it: 15 per station or
// mount-point family, 2 for the caster family, whatever the registries hold.
// So a new month's tables stand before its first report is written. The
// start-up makes the same tables of every family before the collector
// subscribes (MakeMonthTablesAtStart). Each table is one
// create-if-missing (CreateMonthlyTable: existence test, else the compiled-in
// script; "Error 1050" counts as made). These passes and LoadSchema are the
// only makers of monthly tables (MonthTablesKey). A table that fails is
// logged with the jobs' statement failure log and the pass goes on with the
// next; a network error is logged once and ends the pass. An existing table
// is never changed.
//
// Thread rule: no shared state. Passes may run at once on connections of
// their own; two passes that make the same table both succeed.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "clock.h"
#include "dbconn.h"
#include "schema.h"

namespace tollgate {

// The families of each job, in the order a pass makes them.
inline constexpr MonthlyFamily kDeviceMontableFamilies[] = {
    MonthlyFamily::kReceiverLog, MonthlyFamily::kSpeedHistory, MonthlyFamily::kRealStatus};
inline constexpr MonthlyFamily kMpMontableFamilies[] = {MonthlyFamily::kDelay, MonthlyFamily::kMpSessions,
                                                        MonthlyFamily::kMpOffline};
inline constexpr MonthlyFamily kCasterMontableFamilies[] = {MonthlyFamily::kCasterLog};

struct MontablePass {
  int tables = 0;       // create-if-missing calls made
  int failed = 0;       // of which failed (each logged)
  bool ended = false;   // a network error ended the pass
};

// One pass on c for the local month of `at`.
MontablePass CreateMonthTables(dbutils::DBConn& c, std::span<const MonthlyFamily> families,
                               utils::Clock::WallTime at);
// The same for the month given as YYYY_MM.
MontablePass CreateMonthTables(dbutils::DBConn& c, std::span<const MonthlyFamily> families,
                               std::string_view month);
// The month of `at`, then the month after it; a network error ends both.
MontablePass CreateMonthTablesAhead(dbutils::DBConn& c, std::span<const MonthlyFamily> families,
                                    utils::Clock::WallTime at);
// YYYY_MM of the month after the one given as YYYY_MM.
std::string NextMonthText(std::string_view month);

// Start-up: every family's tables of the running and the next month, on
// "logs", before anything may write into them. Blocks; a data source that
// cannot be reached is logged ("DB" error) and start-up goes on. True when
// every table stands.
bool MakeMonthTablesAtStart(const utils::Clock& clock);

}  // namespace tollgate

// The database schema of the application and its one loader.
//
// The SQL lives in schema/ (main.sql, logs.sql, monthly/<family>.sql) and is
// compiled into the program from the same files at build time. LoadSchema
// creates the "main" and "logs" databases when missing, runs main.sql and
// logs.sql in them (every table is created only when missing, so a second
// run changes nothing) and creates the monthly tables asked for.
//
// The monthly scripts name their table "$rep_table$"; it is replaced by the
// table name when the script runs (dbutils::CheckCreateTable2: an existing
// table is left as it is).
//
// Thread rule: no shared state; every call opens its own connections.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dbconn.h"
#include "error.h"

namespace tollgate {

// The seven monthly families, in the order a creation run visits them.
enum class MonthlyFamily {
  kReceiverLog,    // Hash
  kSpeedHistory,   // DeviceHash
  kRealStatus,     // DevicemsgHash
  kDelay,          // MpHash with "gnss_delay"
  kMpSessions,     // MpHash with "gnss_mp_sessions"
  kMpOffline,      // MpHash with "gnss_mp_offline_statistic"
  kCasterLog,      // CasterHash
};
inline constexpr MonthlyFamily kAllMonthlyFamilies[] = {
    MonthlyFamily::kReceiverLog, MonthlyFamily::kSpeedHistory, MonthlyFamily::kRealStatus,
    MonthlyFamily::kDelay,       MonthlyFamily::kMpSessions,   MonthlyFamily::kMpOffline,
    MonthlyFamily::kCasterLog};

// Which monthly tables LoadSchema creates.
enum class MonthlyTables {
  kNone,
  kCurrentMonth,  // every shard of every family, current local month
  kOfIds,         // the current month's tables of the ids given
};

struct SchemaTarget {
  // Connection string to the server, database part empty:
  // "user:pw@tcp(host:port)/".
  std::string conn;
  std::string mainDb = "Quarn";
  std::string logsDb = "QuarnLogs";
  MonthlyTables monthly = MonthlyTables::kNone;
  // With kOfIds: station ids (the three station families), mount points
  // (the three mount-point families) and caster ids.
  std::vector<std::string> deviceIds;
  std::vector<std::string> mountPoints;
  std::vector<std::string> casterIds;
};

// What a load found and made in one database.
struct SchemaDbReport {
  std::string name;
  bool created = false;  // the database was missing
  // Tables of the schema in the order the load visits them: made by this
  // load, and already there before it.
  std::vector<std::string> createdTables;
  std::vector<std::string> existingTables;
};
struct SchemaReport {
  SchemaDbReport main;
  SchemaDbReport logs;
};

// Creates the databases and tables; the first failure ends the load and is
// returned with the file and statement it came from. With a report, it is
// filled in when the load succeeds.
utils::Error LoadSchema(const SchemaTarget& target, SchemaReport* report = nullptr);

// The report as lines for an operator, per database:
//   database Quarn: created            (or: already there)
//   Quarn: tables created (2): gnss_device, gnss_status
//   Quarn: tables already there (0)
std::string SchemaReportText(const SchemaReport& report);

// The table of a "CREATE TABLE [IF NOT EXISTS] name" statement (backquotes
// removed); empty for any other statement.
std::string CreatedTableName(std::string_view stmt);

// The text of a file of schema/ as compiled in ("main.sql", "logs.sql",
// "monthly/<family>.sql"); empty for an unknown path.
std::string_view SchemaFileText(std::string_view path);

// The creation script of a family (its file under monthly/).
std::string_view MonthlyScript(MonthlyFamily family);
// The path of that file under schema/, e.g. "monthly/gnss_real_status.sql".
std::string_view MonthlyScriptPath(MonthlyFamily family);
// The family's table of the id in the current month (the name functions of
// proj.tablename.h).
std::string MonthlyTableOf(MonthlyFamily family, std::string_view id);
// Every table of the family in the current month: 15 shards, 2 for casters.
std::vector<std::string> MonthlyTablesOfMonth(MonthlyFamily family);
// The same for the month given as YYYY_MM (MonthText).
std::vector<std::string> MonthlyTablesOfMonth(MonthlyFamily family, std::string_view month);

struct MontablePass;

// Leave to create monthly tables, held only by the start (LoadSchema,
// MakeMonthTablesAtStart) and the month job (month_tables.h): a request
// never makes a table; one it needs and does not find is its failure.
class MonthTablesKey {
 private:
  MonthTablesKey() = default;
  friend utils::Error LoadSchema(const SchemaTarget& target, SchemaReport* report);
  friend MontablePass CreateMonthTables(dbutils::DBConn& c, std::span<const MonthlyFamily> families,
                                        std::string_view month);
};

// Creates the family's table on c when it does not exist yet: "" and none,
// or the failing statement and its error.
std::pair<std::string, utils::Error> CreateMonthlyTable(MonthTablesKey key, dbutils::DBConn& c,
                                                        MonthlyFamily family, std::string_view table);

// The statements of a script: split at ";" outside quotes ('', "", ``) and
// comments (--, #, /* */), comments dropped, each trimmed, empty ones left
// out.
std::vector<std::string> SplitSqlScript(std::string_view script);

}  // namespace tollgate

// The handler of the NTRIP servers' status reports
// ("/vey-gnss/ntripsvr/status"): analyser sky-plot and signal-to-noise
// records, and the caster plug-in's session (type "3") and offline
// (type "5") reports of a mount point. No database access happens on the
// lane: rows go as SQL texts onto the "logs" queue, and the current rows of
// "main" (analyser, delay and mount-point status), each an upsert by its
// table's key, as SQL texts onto the "main" queue, so they run in its
// batched passes (one statement each: a failing one undoes nothing else).
//
// Thread rule: ntripcasterdelay runs on the topic's lane, one report at a
// time; it touches the mount point's records only under their locks. The
// callbacks it pushes run on the exec queue's workers, possibly in
// parallel; each owns its values. A TelemetryEnv is read-only once made;
// what it points at must outlive every message handled with it.
#pragma once

#include <functional>
#include <string>

#include "clock.h"
#include "dbconn.h"
#include "writer.h"
#include "sqlval.h"
#include "supervalue.h"
#include "timeutil.h"

namespace tollgate {

class Registries;

// A callback run on a connection of "main".
using MainExecFn = std::function<void(dbutils::Writer& w)>;

// Where the handlers' work goes.
struct TelemetryEnv {
  Registries* registries = nullptr;
  // SQL texts for "logs" / "main"; a refused text is lost.
  std::function<void(std::string)> pushLog;
  std::function<void(std::string)> pushMain;
  // Callbacks for "main", each an upsert of the row named by rowKey (table
  // and key value) to its newest state with one write: those of one row run
  // in push order, a newer one replaces the row's callback still waiting,
  // and one cut by a lost connection runs again.
  std::function<void(std::string rowKey, MainExecFn)> pushMainExec;
  // Receive time.
  const utils::Clock* clock = nullptr;
};

// The process-wide registries, logDbQueue, mainDbQueue, mainDbExecQueue
// and the system clock.
const TelemetryEnv& DefaultTelemetryEnv();

// One report of "/vey-gnss/ntripsvr/status".
void ntripcasterdelay(const wrapper::SuperValue& msg);
void ntripcasterdelay(const TelemetryEnv& env, const wrapper::SuperValue& msg);

// A callback that updates the row whose keyFields values are the row's, or
// inserts it when there is none; a failure is logged by LogExecFailure. The
// row is copied.
MainExecFn UpsertCallback(const dbutils::RecUpdateUpbuilder& row, std::string keyFields, std::string table);

// A failed statement of a callback on table (type "sql", "sql(%s)异常:%s",
// masked), held back as the SQL-text queues hold theirs back: of each table
// and error number, the first in full, then at most one per
// kExecFailLogEvery with the count held back. A flood of reports then
// writes no line per report. A transient failure (dbutils::IsTransient: a
// lock wait, a lost connection, a refused write) is not logged here: the
// callback queue runs the callback again and tells of it.
inline const utils::Duration kExecFailLogEvery = 10 * utils::Second;
void LogExecFailure(const std::string& table, const std::string& sql, const utils::Error& err);
// The clock of that hold-back (nullptr: the system's); tests drive it. It
// starts the hold-back afresh.
void SetExecFailLogClock(const utils::Clock* clock);

// "INSERT INTO table (...) VALUES (...) ON DUPLICATE KEY UPDATE c=VALUES(c),..."
// for every column of the row but those in keep (the key among them), so a
// row that exists keeps them. Values as escaped literals.
std::string BuildUpsertKeeping(dbutils::RecUpdateUpbuilder& row, const std::string& table,
                               std::initializer_list<const char*> keep);

}  // namespace tollgate

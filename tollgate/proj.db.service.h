// The four database queues: their start (StartDBQueue), the pass that runs
// queued SQL texts on one connection, and the diagnostics that show the
// queues and the connection slots ("/debug/dbblock", the queue members of
// "/proj/app/info").
//
// A SQL-text pass takes up to 8192 texts, oldest first, and runs them in
// order on one connection of its data source; a failing text is logged
// (record type "SQL") and the pass goes on. The connection is opened and
// checked before any text is taken: when it cannot be had, the texts stay
// queued, the pass logs "准备连接异常:%s" and waits one idle sleep of the
// queue's clock before the worker tries again, so a database outage loses
// nothing unless the queue fills (8192 texts: further pushes are refused).
//
// Thread rule: StartDBQueue runs once on the starting thread; passes run on
// the queues' workers; the diagnostics may be called from any thread and
// show a snapshot.
#pragma once

#include <string>

#include "clock.h"
#include "httptypes.h"
#include "jsonbuilder.h"
#include "proj.app.h"
#include "timeutil.h"

namespace tollgate {

inline constexpr int kSqlTextPassMax = 8192;
inline constexpr int kDbQueueBound = 8192;

// One pass over the queue on the data source; the number of texts taken.
// retrySleep is slept on clock after a failed connection.
int SqlTextPass(SqlTextQueue& queue, const std::string& datasourceId, utils::Clock& clock,
                utils::Duration retrySleep);

// Configures a SQL-text queue (pass on datasourceId, idle sleep, 1 to 8
// workers, bound 8192) and starts it. clock drives the idle sleeps and the
// retry wait; it must outlive the workers.
void StartSqlTextQueue(SqlTextQueue& queue, const std::string& datasourceId,
                       utils::Clock& clock = utils::SystemClock::Instance(),
                       utils::Duration idleSleep = 5 * utils::Second);

// Configures and starts the four process-wide queues and the monitor
// recalculation every 2 s. Once.
void StartDBQueue();

// The text of "/debug/dbblock".
std::string DebugDBBlockText();
// "/debug/dbblock": plain text, no content type.
void OnHttpDebugDBBlock(PrjHttpUtils::ResponseWriter& w, PrjHttpUtils::HttpRequest& r);
// Appends ,"dbblock":..,"mainDbQueue":..,"logDbQueue":..,"mainDbExecQueue":..,
// "logsDbExecQueue":.. to the "/proj/app/info" reply.
void AppInfoQueueState(utils::JSONBuilder& b);

}  // namespace tollgate

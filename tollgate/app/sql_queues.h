// The four database queues: their start (StartDBQueue), the pass that runs
// queued SQL texts on one connection, and the diagnostics that show the
// queues and the connection slots ("/debug/dbblock", the queue members of
// "/proj/app/info").
//
// A SQL-text pass takes up to 8192 texts, oldest first, and runs them on one
// connection of its data source, in one transaction. A queue worker keeps
// its connection across passes (closed after more than a second without
// texts, at its idle call, or when it leaves). A further worker starts
// only when more than kSqlTextGrowAt texts wait, and a worker that goes
// straight into another pass with fewer waiting lets them gather for up to
// kSqlTextGather first: passes grow with the flow instead of running a
// few texts each. The connection is
// opened and checked before any text is taken: when it cannot be had, the
// texts stay queued, the pass logs "准备连接异常:%s" and waits one idle sleep
// of the queue's clock before the worker tries again, so a database outage
// loses nothing unless the queue fills (8192 texts by default, the setting
// "sqltext-queue-size": further pushes are refused).
//
// Log lines of a lasting fault are held back per queue: the connection
// failure, the put-back line and a text failing because the database is gone
// are logged at most once per kSqlTextLogEvery for each kind, the line let
// through telling how many were held back. Refused pushes are reported at
// the start of each pass, at most once per kSqlTextLogEvery, with the count
// since the last report ("SQL队列[%s]已满,%d条SQL被拒绝丢弃(累计%d条)").
//
// Batching (PlanSqlTexts): INSERT and REPLACE texts of one table with the
// same column list and the same ON DUPLICATE KEY UPDATE tail (or none) are
// merged into one multi-row statement, at most kSqlMergeMaxRows rows and
// kSqlMergeMaxBytes bytes. A text may move ahead of texts of other tables
// only: the texts of one table keep their order, an UPDATE or DELETE of a
// table closes the open group of that table, and any text not understood
// (subqueries, functions, comments, several tables) closes every group and
// runs alone. Texts that are no INSERT, REPLACE, UPDATE or DELETE run
// outside the transaction (the open one is committed first).
//
// UPDATE texts that set columns to literals for one key value ("UPDATE t
// SET a=1,b='x' WHERE k='key'", the key a plain ASCII text) are coalesced
// the same way, per table and list of columns: each key keeps the values of
// its last text, and the group runs at the place of its first text as one
// UPDATE joined to a temporary table of the target's column types that
// holds one row per key (a group of one key runs its last text). Two
// spellings of a key that differ only in letter case end the group.
//
// Items pushed with PushSqlTextUnit (a callback's statements) are taken
// whole by a pass, so each lands in one transaction with the pass's other
// texts; see PushSqlTextUnit for what a failure undoes.
//
// Failures: a failing merged statement is run again text by text; a
// failing text is logged ("SQL(%s)执行异常:%s", record type "SQL") and the
// pass goes on. When the connection is lost, or the server rolls back the
// transaction (a deadlock; a lock wait timeout when the server is set to roll
// the transaction back), before the commit, the texts not
// committed are put back at the head of the queue, in their order, as one
// item, and one line "SQL执行中断,%d条SQL放回队列:%s" is logged.
//
// A COMMIT whose answer was lost may have been applied. Its texts are put
// back only after checking what landed: every transaction of a pass first
// inserts a row with an id of its own into `sqltext_pass_mark` (a table of
// both databases), and after a lost COMMIT answer its texts go back as one
// item headed by that id. The pass that takes such an item runs it alone in
// a transaction whose first statement inserts the same id: a duplicate key
// means the first transaction was committed, and the texts are dropped
// without running (counted in "landed"); otherwise they run, committed
// together with the id. The mark row is deleted once the answer is known.
// A database without the table runs its transactions unmarked (each one
// logs the failed insert) and then puts such texts back unchecked.
//
// Thread rule: StartDBQueue runs once on the starting thread; passes run on
// the queues' workers; the diagnostics may be called from any thread and
// show a snapshot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "clock.h"
#include "dbconn.h"
#include "httptypes.h"
#include "jsonbuilder.h"
#include "process.h"
#include "supervalue.h"
#include "timeutil.h"

namespace tollgate {

inline constexpr int kSqlTextPassMax = 8192;
inline constexpr int kDbQueueBound = 8192;
// Replaces kDbQueueBound for the two SQL-text queues: a positive integer.
inline constexpr const char* kSqlTextQueueSizeKey = "sqltext-queue-size";
inline constexpr utils::Duration kSqlTextLogEvery{int64_t{10} * 1000000000};  // 10 s

// A further worker starts when a push leaves more than this many texts
// waiting: one worker drains a steady flow in passes that grow with it,
// more join only when it falls behind.
inline constexpr int kSqlTextGrowAt = 1024;
// How long a worker that goes straight into another pass waits for texts
// to gather while fewer than kSqlTextGrowAt wait (at most its idle sleep).
inline constexpr utils::Duration kSqlTextGather{int64_t{200} * 1000000};

inline constexpr size_t kSqlMergeMaxRows = 1000;
inline constexpr size_t kSqlMergeMaxBytes = 512 * 1024;

// One statement of a pass: a text, or several texts merged into one.
struct SqlTextStatement {
  std::string sql;
  std::vector<int> texts;  // indexes of the texts it stands for, in order
  bool inTrans = true;     // false: runs outside the pass's transaction
  // Run first, in the same transaction; a failure of any counts as the
  // statement's.
  std::vector<std::string> setup;
  int unit = -1;  // the unit of its text (PushSqlTextUnit), or -1
};

// The statements a pass runs for these texts, in the order it runs them.
// The column of a table's only unique key (normalised table name as the
// planner gives it), or "" when it has none or several, or several columns.
using SoleKeyFn = std::function<std::string(const std::string& table)>;

// unitOf (when given) holds each text's unit, or -1: the texts of a unit
// are neither merged nor moved. With soleKeyOf, merged upserts whose tail
// sets every other column to VALUES() keep one row per value of that key:
// the last one, in the place of the first.
std::vector<SqlTextStatement> PlanSqlTexts(const std::vector<std::string>& texts,
                                           size_t maxRows = kSqlMergeMaxRows,
                                           size_t maxBytes = kSqlMergeMaxBytes,
                                           const std::vector<int>* unitOf = nullptr,
                                           const SoleKeyFn* soleKeyOf = nullptr);

// Pushes texts as one item that lands whole or not at all: a pass runs them
// in their order under a savepoint, and a failing one rolls back the
// item's texts before it and skips those after it (each failure logged as
// any failing text is). One text is pushed as a plain item. Refused like
// any push when the queue is full.
utils::Error PushSqlTextUnit(SqlTextQueue& queue, std::vector<std::string> texts);

// Totals over all passes of the process (any thread may read them).
struct SqlTextPassStats {
  int64_t passes = 0;      // passes that took texts
  int64_t ended = 0;       // of those, the passes that have ended
  int64_t texts = 0;       // texts taken
  int64_t statements = 0;  // statements run, texts rerun alone included
  int64_t commits = 0;     // transactions committed
  int64_t putBack = 0;     // texts put back into the queue
  int64_t landed = 0;      // texts put back that their mark showed committed
};
SqlTextPassStats SqlTextPassCounters();

// The connection a queue worker keeps across its passes. Thread rule: one
// worker's own.
inline constexpr utils::Duration kSqlTextConnIdleClose = utils::Second;
struct SqlTextPassConn {
  dbutils::DBConnPtr conn;
  utils::Clock::MonoTime lastUsed{};
  // Tables' sole unique key columns, read once per connection.
  std::map<std::string, std::string> soleKeys;
  // The worker's last pass took texts but was not full, and it did not
  // idle since.
  bool flowing = false;
  void Close();
  // Closes it when leaving or unused for more than kSqlTextConnIdleClose.
  void CloseIfIdle(const utils::Clock& clock, bool leaving);
};

// One pass over the queue on the data source; the number of items taken.
// retrySleep is slept on clock after a failed connection. The first form
// opens a connection for the pass and closes it at its end; the second
// runs on held, opening it when it holds none (a lost one is closed).
int SqlTextPass(SqlTextQueue& queue, const std::string& datasourceId, utils::Clock& clock,
                utils::Duration retrySleep);
int SqlTextPass(SqlTextQueue& queue, const std::string& datasourceId, utils::Clock& clock,
                utils::Duration retrySleep, SqlTextPassConn& held);

// Configures a SQL-text queue (pass on datasourceId, idle sleep, 1 to 8
// workers, bound) and starts it. clock drives the idle sleeps, the retry wait
// and the holding back of log lines; it must outlive the workers.
void StartSqlTextQueue(SqlTextQueue& queue, const std::string& datasourceId,
                       utils::Clock& clock = utils::SystemClock::Instance(),
                       utils::Duration idleSleep = 5 * utils::Second, int64_t bound = kDbQueueBound);

// The bound of the SQL-text queues from the application configuration:
// "sqltext-queue-size" when it is a positive integer, else (logged when it
// is present) kDbQueueBound.
int64_t SqlTextQueueBound(const wrapper::SuperValue& conf);

// Configures and starts the four process-wide queues and the monitor
// recalculation every 2 s. Once.
void StartDBQueue(int64_t sqlTextBound = kDbQueueBound);

// The text of "/debug/dbblock".
std::string DebugDBBlockText();
// "/debug/dbblock": plain text, no content type.
void OnHttpDebugDBBlock(PrjHttpUtils::ResponseWriter& w, PrjHttpUtils::HttpRequest& r);
// Appends ,"dbblock":..,"mainDbQueue":..,"logDbQueue":..,"mainDbExecQueue":..,
// "logsDbExecQueue":.. to the "/proj/app/info" reply.
void AppInfoQueueState(utils::JSONBuilder& b);

}  // namespace tollgate

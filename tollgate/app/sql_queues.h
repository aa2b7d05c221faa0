// The four database queues: their start (StartDBQueue), the pass that runs
// queued SQL texts on one connection, and the diagnostics that show the
// queues and the connection slots ("/debug/dbblock", the queue members of
// "/proj/app/info"). The pass's parts: sql_lexer.h (statement shapes),
// sql_plan.h (merging), sql_pass.cpp (the pass and the protocol below),
// sql_pass_log.h (per-queue state and log lines).
//
// A SQL-text pass takes up to 8192 texts, oldest first, and runs them on one
// connection of its data source (a large pass also on a few more, see the
// commit protocol). A queue worker keeps its connection across passes
// (closed after more than a second without texts, at its idle call, when it
// leaves, or while it waits for another pass of its queue). A further worker starts only when more than
// kSqlTextGrowAt texts wait, and a worker that goes straight into another
// pass with fewer waiting lets them gather for up to kSqlTextGather first.
// Passes of one queue run one at a time, from taking texts to putting back
// what did not land (the queue's lane): the texts that write one row land in
// the order they were pushed, whatever the number of workers, deadlocks and
// losses. The connection is opened and checked before any text is taken:
// when it cannot be had, the texts stay queued, the pass logs "准备连接异常:%s"
// and waits one idle sleep of the queue's clock before the worker tries
// again, so a database outage loses nothing unless the queue fills (8192
// texts by default, the setting "sqltext-queue-size": further pushes are
// refused).
//
// Log lines of a lasting fault are held back per queue: the connection
// failure, the put-back line and a text failing because the database is gone
// are logged at most once per kSqlTextLogEvery for each kind, the line let
// through telling how many were held back. Refused pushes are reported at
// the start of each pass, at most once per kSqlTextLogEvery, with the count
// since the last report ("SQL队列[%s]已满,%d条SQL被拒绝丢弃(累计%d条)").
//
// Batching: see PlanSqlTexts (sql_plan.h). Merged statements stay under
// kSqlMergeMaxBytes and under the connection's @@max_allowed_packet (read
// once per connection). Items pushed with PushSqlTextUnit are taken whole
// and land all or nothing, also after they were put back.
//
// Commit protocol. The texts of a pass form groups in queue order: the
// fresh texts together, and each item put back after a loss on its own
// (with its mark, if any, and its count of losses). Each transaction first
// inserts a row with an id of its own (its mark) into `sqltext_pass_mark`
// (a table of both databases); the mark row is deleted once the commit
// answer is known.
//  - A failing text is logged ("SQL(%s)执行异常:%s", record type "SQL") and
//    the pass goes on; a failing merged statement is run again text by text
//    first; a failing text of a unit rolls the unit back (savepoint) and
//    skips the rest of it.
//  - A transaction is lost when the connection goes, or the server ends the
//    transaction (a deadlock; any failed statement after which
//    @@in_transaction is no longer 1, e.g. a lock wait timeout with
//    innodb_rollback_on_timeout, a full lock table). The texts of the lost
//    transaction and every later text of the pass are put back at the head
//    of the queue, in their order, and one line "SQL执行中断,%d条SQL放回队列:%s"
//    is logged; the lost transaction's texts count one loss more (not for
//    a deadlock or a lock wait: another transaction was in the way).
//  - A pass of kSqlTextSplitAt fresh texts or more, all inserts and keyed
//    updates of known tables and no unit, runs in up to kSqlTextParts
//    transactions at once, each on a connection of its own: the texts of
//    one row (by the table's only unique key, held by its column
//    unchanged) and every text of a table whose rows cannot be told apart
//    share a part and keep their order. Each part is a transaction as
//    above; what a part loses goes back on its own (the parts' rows
//    differ), before anything newer, since the lane is held until then.
//  - A lost COMMIT answer (it may have landed): that transaction's texts go
//    back under its mark; the texts after it go back plainly.
//  - An item put back under a mark keeps that mark through every later
//    loss (at BEGIN, at the mark insert, at any statement, at COMMIT) until
//    a pass has either found the mark (the texts are dropped unrun, counted
//    in "landed") or committed the texts under it. A pass runs such an item
//    in one transaction whose first statement inserts the same mark: a
//    duplicate key means it landed; inserted means it did not and will not
//    (its first transaction would hold the row), and the texts run. Any
//    other answer (a lock wait on the row, no mark table, ...) is unknown:
//    the item goes back unchanged, the pass stops, and the worker waits a
//    little before trying again.
//  - A fresh mark that cannot be inserted without the transaction ending
//    (no mark table) lets that transaction run unmarked (logged); a lost
//    COMMIT answer then puts its texts back unchecked.
//  - An item put back after kSqlTextAloneAfter losses runs text by text
//    (a unit as a whole), each in its own marked transaction, after its mark
//    (if any) was checked without writing. A text whose own statement loses
//    the transaction (not by a deadlock or a lock wait) goes back on its
//    own; lost so again on its own it is
//    dropped: logged with its masked text and length, counted as a refused
//    push (push_fail_cnt) and in "dropped".
//  - A text at least as long as the connection's @@max_allowed_packet (the
//    server cannot take it) is dropped the same way before anything runs,
//    with the rest of its unit.
//  - Marks older than a day (a failed delete, an ended process) are deleted
//    at a queue's first pass and daily after.
// No input can hold a queue: a text is either run, put back with a count
// that grows, or dropped.
//
// Thread rule: StartDBQueue runs once on the starting thread; passes run on
// the queues' workers (one pass per queue at a time; the parts of a large
// pass on threads of that pass, joined before it ends); the diagnostics may
// be called from any thread and show a snapshot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "clock.h"
#include "dbconn.h"
#include "httptypes.h"
#include "jsonbuilder.h"
#include "process.h"
#include "sql_plan.h"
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
// Losses after which an item put back runs text by text.
inline constexpr int kSqlTextAloneAfter = 3;
// A pass of at least kSqlTextSplitAt fresh texts runs in up to
// kSqlTextParts transactions at once, on as many connections, split by the
// rows they write (see the commit protocol).
inline constexpr size_t kSqlTextSplitAt = 2048;
inline constexpr int kSqlTextParts = 4;

// Pushes texts as one item that lands whole or not at all: a pass runs them
// in their order under a savepoint, and a failing one rolls back the
// item's texts before it and skips those after it (each failure logged as
// any failing text is). One text is pushed as a plain item. Refused like
// any push when the queue is full.
utils::Error PushSqlTextUnit(SqlTextQueue& queue, std::vector<std::string> texts);

// The first text of an item may be a header the pass wrote (a unit pushed
// with PushSqlTextUnit, an item put back after a loss); it begins with this
// and is no statement.
inline constexpr std::string_view kSqlTextHeaderPrefix = "\x01sqltext-";
// Statements waiting in a SQL-text queue: the texts of its items, headers
// not counted.
int64_t QueuedSqlTexts(const SqlTextQueue& queue);

// Totals over all passes of the process (any thread may read them).
struct SqlTextPassStats {
  int64_t passes = 0;      // passes that took texts
  int64_t ended = 0;       // of those, the passes that have ended
  int64_t texts = 0;       // texts taken
  int64_t statements = 0;  // statements run, texts rerun alone included
  int64_t commits = 0;     // transactions committed
  int64_t putBack = 0;     // texts put back into the queue
  int64_t landed = 0;      // texts put back that their mark showed committed
  int64_t dropped = 0;     // texts dropped: too large, or lost the connection alone twice
};
SqlTextPassStats SqlTextPassCounters();

// The connection a queue worker keeps across its passes. Thread rule: one
// worker's own.
inline constexpr utils::Duration kSqlTextConnIdleClose = utils::Second;
// How long a worker keeps the table facts it read.
inline constexpr utils::Duration kSqlTextFactsFor{int64_t{600} * 1000000000};
struct SqlTextPassConn {
  dbutils::DBConnPtr conn;
  utils::Clock::MonoTime lastUsed{};
  // Tables' sole unique key columns, read when first needed and kept
  // (across connections) for kSqlTextFactsFor from factsRead.
  utils::Clock::MonoTime factsRead{};
  std::map<std::string, std::string> soleKeys;
  // Tables' numbers of unique keys, read with soleKeys.
  std::map<std::string, int64_t> uniqueKeys;
  // "table\x1fcolumn" -> length of that char/varchar column, 0 for others.
  std::map<std::string, int64_t> keyColumns;
  // The connection's @@max_allowed_packet, read once per connection; 0 not
  // read yet, -1 unknown.
  int64_t maxPacket = 0;
  // The worker's last pass took texts but was not full, and it did not
  // idle since.
  bool flowing = false;
  void Close();
  // Closes it when leaving or unused for more than kSqlTextConnIdleClose.
  void CloseIfIdle(const utils::Clock& clock, bool leaving);
};

// One pass over the queue on the data source; the number of items taken.
// retrySleep is slept on clock after a failed connection (and, at most a
// second of it, after a mark that could not be checked). The first form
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

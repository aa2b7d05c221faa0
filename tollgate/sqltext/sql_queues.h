// The four database queues: their start (StartDBQueue), the pass that runs
// queued SQL texts on one connection, and the diagnostics that show the
// queues and the connection slots ("/debug/dbblock", the queue members of
// "/proj/app/info"). The pass's parts: sql_lexer.h (statement shapes),
// sql_plan.h (merging), sql_pass.cpp (the pass and the protocol below),
// sql_pass_parts.h and sql_aside.cpp (held rows and refused writes: the
// lock wait, the rows texts write, texts waiting aside), sql_pass_log.h
// (per-queue state and log lines), sql_sessions.h (a row's holder; lost
// sessions: sessionbook.h).
//
// A SQL-text pass takes up to 8192 texts, oldest first, and runs them on one
// connection of its data source (a large pass also on a few more, see the
// commit protocol). A queue worker keeps its connection across passes that
// follow each other (closed at its idle call when it would go more than a
// second without texts, i.e. before each idle sleep longer than that, when
// it leaves, or while it waits for another pass of its queue). A further worker starts only when more than
// kSqlTextGrowAt texts wait, and a worker that goes straight into another
// pass with fewer waiting lets them gather for up to kSqlTextGather first.
// Passes of one queue run one at a time, from taking texts to putting back
// what did not land (the queue's lane): the texts that write one row land in
// the order they were pushed, whatever the number of workers, deadlocks and
// losses. The connection is opened and checked before any text is taken:
// when it cannot be had, the texts stay queued, the pass logs "准备连接异常:%s"
// and waits one idle sleep of the queue's clock before the worker tries
// again, so a database outage loses nothing unless the queue fills. A queue
// is bounded in texts ("sqltext-queue-size", kSqlTextQueueSizeDefault) and
// in bytes of text ("sqltext-queue-bytes", kSqlTextQueueBytesDefault),
// enough for more than a minute of reports at 1 000 reports/s: a push is
// refused while either is reached (counted in push_fail_cnt). Both count
// texts put back; the texts a running pass took are not counted until
// they go back, so after a lost pass a queue may hold up to one pass more
// than its bounds (at most kSqlTextPassMax texts, taken within the bounds).
//
// Log lines of a lasting fault are held back per queue: the connection
// failure, the put-back line, a text failing because the database is gone
// (by error number), texts failing alike (the same error number and
// statement shape: verb, table and columns, values aside), a mark table
// that cannot be used (named, with the fix: run tollgate-schema) and writes
// the server or the account refuses (with what to check) are logged
// at most once per kSqlTextLogEvery for each kind: the first line in full,
// the next one let through telling how many were held back. Refused pushes
// are reported at the start of each pass, at most once per
// kSqlTextLogEvery, with the count since the last report
// ("SQL队列[%s]已满,%d条SQL被拒绝丢弃(累计%d条)").
//
// Batching: see PlanSqlTexts (sql_plan.h). Merged statements stay under
// kSqlMergeMaxBytes and under the connection's @@max_allowed_packet (read
// once per connection). Items pushed with PushSqlTextUnit are taken whole
// and land all or nothing, also after they were put back.
//
// Commit protocol. The texts of a pass form groups in queue order: the
// fresh texts together, and each item put back after a loss on its own
// (with its mark, if any, and what its losses taught). Each transaction
// first inserts a row with an id of its own (its mark) into
// `sqltext_pass_mark` (a table of both databases); the mark row is deleted
// once the commit answer is known.
//  - A failing text is logged ("SQL(%s)执行异常:%s", record type "SQL") and
//    the pass goes on; a failing merged statement is run again text by text
//    first; a failing text of a unit rolls the unit back (savepoint) and
//    skips the rest of it.
//  - A transaction is lost when the connection goes, the server ends the
//    transaction (a deadlock; any failed statement after which
//    @@in_transaction is no longer 1, e.g. a full lock table), or a
//    statement waits too long for a lock (1205, whether or not the server
//    rolls back on it: the transaction is rolled back here). The texts of
//    the lost transaction and every later text of the pass are put back at
//    the head of the queue, in their order, and one line
//    "SQL执行中断,%d条SQL放回队列:%s" is logged. A deadlock or a lock wait
//    (contention) or a loss before any text ran (at BEGIN, at the mark)
//    puts them back as they were (a lock wait: see below).
//  - The pass's sessions wait for a row lock as every session of the data
//    source does (the connection layer's rule, see dbpool.h and
//    kSqlTextLockWait: at most a third of the connection's readTimeout,
//    set where each session is opened, also one the client makes anew):
//    a lock wait is answered 1205 before the read timeout could take it
//    for a lost connection. The pass only lowers its own (below).
//  - Losses are recorded in one place: the connection layer tells the data
//    source's session book (sessionbook.h) of every connection it finds
//    lost, at any statement (a text, the check of @@in_transaction, a
//    ROLLBACK, a COMMIT answer, the mark's DELETE, the sweep, the planner's
//    lookups, the KILL and blocker queries), and of every network-level
//    failure to connect. A loss while a transaction may be open records
//    its session, which may live on in the server holding its rows: the
//    server's id of the session (the client's id after any silent
//    reconnect) and when its failing call began (ids start again at a
//    restart: the server's Uptime tells one since). Every loss counts for
//    the break rule below. The pass only reads the book.
//  - A recorded session is forgotten only when the server no longer has it
//    (no longer listed, or ended below). With more than kLostSessionsKept
//    recorded, the next pass clears those the server no longer has (one
//    query); a live one forgotten still (more than kLostSessionsKept live,
//    or beyond kLostSessionsCeiling before a pass could clear) is logged.
//  - A lock wait first ends (KILL) our recorded sessions that are still
//    there: of the same user, idle at least as long as since they were lost
//    or on a server up since then ("SQL队列[%s]结束会话%d:..."); a
//    session we abandoned never commits anything we still want. The
//    sessions asked about are taken out of the book meanwhile (those found
//    busy go back), so two
//    passes never end the same one. When one was ended the transaction
//    runs again. Otherwise another client holds the row: the waiting text,
//    every later text of the pass that may write its row (a text whose row
//    the pass cannot tell: every text of its table, or of the pass when not
//    even the table is known) and the rest of their units wait aside, in
//    their order, put back for the next pass; the other texts go on,
//    however many rows are held. A row is told by any unique key of one
//    column: an insert naming one unique key (the table's only one, or one
//    of several), an upsert or REPLACE naming a table's only unique key,
//    and a keyed UPDATE or DELETE by equality on a unique key that changes
//    no unique column each write one row; "every text of its table" holds
//    only for texts that may reach rows by two keys (an upsert or REPLACE
//    of a table with several unique keys, an insert naming several, an
//    UPDATE setting a unique column) and texts of other shapes. Rows of one
//    table told by two columns may be one: while a row of a table waits
//    aside, a text telling a row of it by another column waits too. The
//    first kSqlTextHeldWaitsPerPass lock waits of a pass (its parts
//    counted together; a wait under way in another part when the count is
//    reached runs out) are waited out; after them the pass's sessions wait
//    for no lock for the rest of the pass (a held row fails at once), so
//    held rows cost a pass a few seconds whatever their number. The holder
//    is named at most once per kSqlTextLogEvery ("SQL队列[%s]等待行锁超时,
//    持锁会话:%s"): the statement that waited runs again on a session of its
//    own (rolled back) and the server's lock-wait tables name the session
//    holding the lock it waits for (id, user, host, seconds idle): a
//    transaction that is not itself waiting, or "未知" when there is none
//    or they cannot be read; never a guess (nor another waiter). A table
//    another client holds whole (LOCK TABLES, a global read or backup
//    lock, an ALTER queued behind a long query) is such a lock wait too,
//    bounded by the connection layer alike: when the probe finds it waits
//    for a table lock, every text of that table waits aside (texts of other
//    tables go on; a lock wait on that table within kSqlTextLogEvery of the
//    probe that found it held is taken alike, unprobed, so a held table
//    costs a pass one lock wait, not one per row) and the line names the table, the server's state of the
//    wait, the sessions waiting alike and the holder where the server's
//    metadata-lock table shows it ("SQL队列[%s]等待表锁超时,表%s被其他会话
//    占用(%s,另有%d个会话在等),持锁会话:%s"); a global read lock (FLUSH
//    TABLES WITH READ LOCK, a backup) has a line of its own ("SQL队列[%s]
//    等待全局读锁超时(%s,另有%d个会话在等),持锁会话:%s"), the kinds told
//    apart as lockholder.h reads them. When the transaction's mark waited
//    (every table held, a global read lock) the probe inserts a mark of
//    its own, rolled back. Texts put back aside
//    run next a piece at a time, waiting at most kSqlTextAsideWait for a
//    row. A pass sets texts aside after breaks (below) at most
//    kSqlTextAsidePerPass times; after that a break stops it as a loss
//    does.
//  - Lost while its texts ran, or its COMMIT answer lost: the transaction's
//    texts go back to be run in transactions of half as many pieces (a
//    text, or a unit as a whole), the size doubling again after each
//    commit, down to single pieces.
//  - A single piece that loses the connection while its own statement is
//    on the wire (the server had just answered its transaction's mark)
//    breaks it: it waits aside (as after a lock wait) and the rest of the
//    pass goes on, on a connection made anew. The break counts only when
//    the connection went within kSqlTextBreakAtOnce of the statement's
//    sending and the piece did not wait aside for a held row (a statement
//    that waits, for a lock or a slow server, may outlive the link) and,
//    since the piece's last break, a transaction committed on a session
//    first seen after that break and no connection was lost (or could not
//    be had): the link works and only this text breaks it (the first break
//    needs only the former). A flap may still strike at the text's moment:
//    such a break is proven first, the piece running again at once, alone,
//    on a session made anew whose BEGIN and mark the server answers. It
//    counts only when that run too is lost at its own statement, at once
//    (no lock wait, no refusal), and a session made after it answers a
//    ping. Landed, it has landed; its COMMIT answer lost, it goes back
//    under its mark; anything else counts nothing. A flapping link counts
//    nothing, however often it cuts at the text, and a piece that breaks
//    it while nothing else lands is tried again at each pass, never
//    dropped. At kSqlTextDropAfter breaks it is dropped: logged with
//    its masked text and length, counted as a refused push (push_fail_cnt)
//    and in "dropped". The pass ends with a wait of kSqlTextBreakSpacing
//    before the worker's next try. A network failure alone drops nothing.
//  - A statement the server or the account refuses for its state, not for
//    its text (dbutils::IsWriteRefused: read-only, not ready, no privilege,
//    disk or table full, a backup lock, shutting down) is no failure of a
//    text: its transaction is rolled back and nothing is dropped. Refused
//    at a statement that is no text (the mark, a savepoint), or, in a
//    transaction that runs unmarked, at a text when nothing committed since
//    a text of the pass was refused, every text goes back as it was and the
//    pass stops; the worker waits kSqlTextRefusedWait, doubling at each
//    refusal up to its idle sleep, until a transaction commits. Refused at
//    a text after its transaction's mark landed, the refusal is the text's
//    table's (the server took the mark), whatever the kind of text (keyed
//    upsert, keyed UPDATE, insert) and however many tables of the pass
//    refuse: every text of that table waits aside, in order, and the
//    others go on (the table's bound below applies). A text is dropped
//    (counted as above) only for a fault that may be its own: a right it
//    lacks (1044, 1142, 1143) refused again at its next try after other
//    texts committed; the plain texts of its shape (RightsShape: one
//    table, one column list) waiting aside with it lack the same right and
//    are dropped with it, in that one try, counted on one line per
//    kSqlTextLogEvery and table ("SQL队列[%s]表%s缺少写入权限,%d条SQL被丢弃
//    (累计%d条)..."), so the other tables' texts still land in that pass. A
//    full table or disk, a read-only server, a backup lock or a shutdown
//    is the state of its table or the server whatever the text: refused again, it waits aside again while the
//    others go on. One line per kSqlTextLogEvery says so ("SQL队列[%s]数据库
//    拒绝写入,SQL留在队列中稍后重试:%s;请检查..."), never the mark table's.
//  - Texts waiting aside are taken by each pass besides its kSqlTextPassMax
//    fresh texts, so however many wait for one table the others' texts
//    land within one lock wait. At most kSqlTextTableWaitMax texts of one
//    table wait; its later texts are dropped and counted as refused pushes
//    and under the table's name (one line per kSqlTextLogEvery and table:
//    "SQL队列[%s]表%s等待写入的SQL已达上限%d条,%d条新SQL被拒绝丢弃(累计%d条)").
//  - A large pass split into parts keeps each station's rows in order: the
//    texts of a table without unique keys go to the part of their first
//    value (the station) in that table.
//  - A text at least as long as the connection's @@max_allowed_packet (the
//    server cannot take it) is dropped the same way before anything runs,
//    with the rest of its unit.
//  - A lost COMMIT answer (it may have landed): that transaction's texts go
//    back under its mark (its session recorded as above); the texts after
//    it go back plainly. Before such an item runs again, a transaction
//    inserts the same mark and is rolled back: a duplicate key
//    means it landed (the texts are dropped unrun, counted in "landed");
//    inserted means it did not and never will, and the texts run unmarked.
//    A lock wait on the row (kSqlTextMarkCheckWait) means a session still
//    holds that transaction open (a COMMIT lost on its way, a half-open
//    connection): our recorded sessions are ended as at a lock wait, the
//    row waited for again, and the answer is then final. Any other answer
//    is unknown: the item goes back unchanged, the pass stops, and the
//    worker waits a little before trying again.
//  - A fresh mark that cannot be inserted without the transaction ending
//    (no mark table) lets that transaction run unmarked (logged, held back
//    as above); a lost COMMIT answer then puts its texts back unchecked. A
//    pending mark whose check cannot answer (no mark table) holds its item
//    and the queue behind it until it can.
//  - Marks are the writer's (a queue of a process): a writer deletes its
//    own marks once kSqlTextMarkSweepOwn old, except those its queue still
//    waits on, and other writers' at kSqlTextMarkSweepOthers, at a queue's
//    first pass and daily after. A mark's age is read on the server's
//    clock alone, as the sweeps read it: its time is the one its insert
//    returned (the row's ftime), its age at the check that time against
//    the time the check's own insert returns. An item whose mark is older
//    than kSqlTextMarkTrustedFor at its check cannot tell "inserted" from
//    "swept": its texts are dropped as above (counted), never run again.
//    The process's clock plays no part.
//  - The queue's bounds count texts and bytes, those put back included.
// Apart from a mark table that is gone and a server that refuses writes,
// no input can hold a queue: a text is run, put back (aside, the texts of
// other rows going on), or dropped.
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
// The bounds of the two SQL-text queues: texts and bytes of text, each a
// positive integer. The defaults hold more than a minute of reports at
// 1 000 reports/s: a report gives a queue about 3 texts, under 2 KiB in
// all (87 s by count, over 2 minutes by bytes).
inline constexpr const char* kSqlTextQueueSizeKey = "sqltext-queue-size";
inline constexpr int64_t kSqlTextQueueSizeDefault = 262144;
inline constexpr const char* kSqlTextQueueBytesKey = "sqltext-queue-bytes";
inline constexpr int64_t kSqlTextQueueBytesDefault = int64_t{256} << 20;
inline constexpr utils::Duration kSqlTextLogEvery{int64_t{10} * 1000000000};  // 10 s

// A further worker starts when a push leaves more than this many texts
// waiting: one worker drains a steady flow in passes that grow with it,
// more join only when it falls behind.
inline constexpr int kSqlTextGrowAt = 1024;
// How long a worker that goes straight into another pass waits for texts
// to gather while fewer than kSqlTextGrowAt wait (at most its idle sleep).
inline constexpr utils::Duration kSqlTextGather{int64_t{200} * 1000000};
// Breaks of a single piece after which it is dropped; how soon after the
// statement's sending a break must come to count; the wait after a pass
// in which a piece broke the connection.
inline constexpr int kSqlTextDropAfter = 3;
inline constexpr utils::Duration kSqlTextBreakAtOnce{int64_t{500} * 1000000};
inline constexpr utils::Duration kSqlTextBreakSpacing = utils::Second;
// Seconds a mark's check waits for its row, and again after the sessions
// holding it were ended.
inline constexpr int kSqlTextMarkCheckWait = 1;
inline constexpr int kSqlTextMarkEndedWait = 10;
// Seconds the pass's sessions wait for a row lock: the connection layer's
// (dbutils::LockWaitFor, see dbpool.h), which every session of a data
// source keeps: kLockWaitMost, or a third of the connection's readTimeout
// rounded down when that is less (0 below 3 s), never more than the
// server's innodb_lock_wait_timeout. A lock wait is so answered 1205,
// never cut by the read timeout as a lost connection.
inline constexpr int kSqlTextLockWait = dbutils::kLockWaitMost;
// Lock waits on held rows a pass waits out in full; after them a held row
// fails at once (no wait) for the rest of the pass.
inline constexpr int kSqlTextHeldWaitsPerPass = 2;
// Seconds the texts that wait aside wait for a row at their next try, and
// the breaks after which a pass stops setting texts aside.
inline constexpr int kSqlTextAsideWait = 1;
inline constexpr int kSqlTextAsidePerPass = 8;
// Texts of one table that may wait aside: past it, a pass refuses that
// table's further texts (dropped, counted under the table's name) and the
// queue goes on with the others.
inline constexpr int64_t kSqlTextTableWaitMax = 32768;
// The first wait after the server or the account refused a write (see
// the commit protocol); it doubles at each refusal, up to the worker's
// idle sleep, until a transaction commits.
inline constexpr utils::Duration kSqlTextRefusedWait{int64_t{250} * 1000000};
// Ages at which marks are swept (see the commit protocol).
inline constexpr utils::Duration kSqlTextMarkSweepOwn{int64_t{24} * 3600 * 1000000000};
inline constexpr utils::Duration kSqlTextMarkSweepOthers{int64_t{7} * 24 * 3600 * 1000000000};
inline constexpr utils::Duration kSqlTextMarkTrustedFor{int64_t{7 * 24 - 1} * 3600 * 1000000000};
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

// Statements waiting in a SQL-text queue: the texts of its items, headers
// not counted (SqlTextsWeight of each).
int64_t QueuedSqlTexts(const SqlTextQueue& queue);

// The program's stop: writes the held-back "queue full" lines of "main"
// and "logs" and their per-table refusal lines now; returns the refused
// pushes those lines gave.
int64_t FlushSqlTextRefusals();
// The refused texts the lines of both queues have given so far, by kind
// (the difference of two reads: what the lines between them gave).
struct SqlTextRefusals {
  int64_t queueFull = 0;  // pushes a full queue refused ("queue full" lines)
  int64_t table = 0;      // texts of a table with kSqlTextTableWaitMax waiting (per-table lines)
  int64_t dropped = 0;    // texts a pass dropped (too large, broke the connection alone, ...)
  SqlTextRefusals operator-(const SqlTextRefusals& o) const {
    return {queueFull - o.queueFull, table - o.table, dropped - o.dropped};
  }
};
SqlTextRefusals SqlTextRefusalsLogged();

// Texts a running pass of queue took and has not yet put back: unwritten
// unless committed.
int64_t SqlTextsInPass(SqlTextQueue& queue);

// Totals over all passes of the process (any thread may read them).
struct SqlTextPassStats {
  int64_t passes = 0;      // passes that took texts
  int64_t ended = 0;       // of those, the passes that have ended
  int64_t texts = 0;       // texts taken
  int64_t statements = 0;  // statements run, texts rerun alone included
  int64_t commits = 0;     // transactions committed
  int64_t putBack = 0;     // texts put back into the queue
  int64_t landed = 0;      // texts put back that their mark showed committed
  int64_t dropped = 0;     // texts dropped: too large, or broke the connection alone (see the protocol)
};
SqlTextPassStats SqlTextPassCounters();

// The texts an item of a SQL-text queue holds (its header not counted): the
// weight the queue's bound counts.
int64_t SqlTextsWeight(const SqlTexts& item);
// The bytes of those texts: what the queue's byte bound counts.
int64_t SqlTextsBytes(const SqlTexts& item);

// The writer part of the marks the passes of queue write (on clock).
std::string SqlTextMarkWriter(SqlTextQueue& queue, utils::Clock& clock);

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
  // Tables' unique keys, each its columns (lower case), read with soleKeys.
  std::map<std::string, std::vector<std::vector<std::string>>> uniqueKeys;
  // "table\x1fcolumn" -> length and collation of that char/varchar column
  // (length 0 for others).
  std::map<std::string, KeyColumn> keyColumns;
  // The connection's @@max_allowed_packet, read once per connection; 0 not
  // read yet, -1 unknown.
  int64_t maxPacket = 0;
  // The sessions' lock wait as the pass last set it (seconds); -1 the
  // connection layer's.
  int lockWait = -1;
  // The server's id of the session the connection holds (read with
  // maxPacket, and again when a transaction begins on a session the client
  // made anew); 0 unknown.
  uint64_t connId = 0;
  // When that session was first seen (a SessionBook sequence number).
  uint64_t sessionSeq = 0;
  // The worker's last pass took texts but was not full, and it did not
  // idle since.
  bool flowing = false;
  void Close();
  // Closes it when leaving or unused for more than kSqlTextConnIdleClose,
  // counting a sleep of sleepAhead about to begin.
  void CloseIfIdle(const utils::Clock& clock, bool leaving, utils::Duration sleepAhead = {});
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
// workers, bounds in texts and bytes) and starts it. clock drives the idle
// sleeps, the retry wait and the holding back of log lines; it must outlive
// the workers.
void StartSqlTextQueue(SqlTextQueue& queue, const std::string& datasourceId,
                       utils::Clock& clock = utils::SystemClock::Instance(),
                       utils::Duration idleSleep = 5 * utils::Second, int64_t bound = kDbQueueBound,
                       int64_t bytes = kSqlTextQueueBytesDefault);

// The bounds of the SQL-text queues from the application configuration,
// read as numeric_setting.h reads: "sqltext-queue-size" (texts; the default
// when absent or not a positive whole number, at most
// kSqlTextQueueSizeCeiling) and "sqltext-queue-bytes" (bytes; the same,
// raised to kSqlTextQueueBytesFloor, at most kSqlTextQueueBytesCeiling).
inline constexpr int64_t kSqlTextQueueSizeCeiling = int64_t(1) << 20;
inline constexpr int64_t kSqlTextQueueBytesFloor = int64_t(1) << 20;
inline constexpr int64_t kSqlTextQueueBytesCeiling = int64_t(64) << 30;
int64_t SqlTextQueueBound(const wrapper::SuperValue& conf);
int64_t SqlTextQueueBytes(const wrapper::SuperValue& conf);

// Configures and starts the four process-wide queues and the monitor
// recalculation every 2 s. Once.
void StartDBQueue(int64_t sqlTextBound = kSqlTextQueueSizeDefault, int64_t sqlTextBytes = kSqlTextQueueBytesDefault);

// The text of "/debug/dbblock".
std::string DebugDBBlockText();
// "/debug/dbblock": plain text, no content type.
void OnHttpDebugDBBlock(PrjHttpUtils::ResponseWriter& w, PrjHttpUtils::HttpRequest& r);
// Appends ,"dbblock":..,"mainDbQueue":..,"logDbQueue":..,"mainDbExecQueue":..,
// "logsDbExecQueue":.. to the "/proj/app/info" reply.
void AppInfoQueueState(utils::JSONBuilder& b);

}  // namespace tollgate

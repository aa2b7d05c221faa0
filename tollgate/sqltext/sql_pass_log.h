// What the workers of one SQL-text queue share: its held-back log lines
// (each kind at most once per kSqlTextLogEvery, with the count held back),
// the refused and dropped counts, the lane that lets one pass at a time
// take and run its texts, and the time of the next sweep of old marks.
//
// Thread rule: one QueueState per queue, shared by its workers (and the
// timer of its refusal line); the lane is held by the pass that runs; the
// throttle and the refusal report have their own locks; the other fields
// are under mu; the counters are atomic.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "clock.h"
#include "countreport.h"
#include "error.h"
#include "logthrottle.h"
#include "process.h"
#include "sql_queues.h"

namespace tollgate::sqltext {

struct QueueState {
  QueueState(std::weak_ptr<SqlTextQueue> q, utils::Clock& c, std::shared_ptr<std::mutex> lane);
  const std::weak_ptr<SqlTextQueue> owner;
  const utils::Clock* const clock;
  utils::LogThrottle throttle;
  // Held from taking texts to putting back what did not land, so that the
  // texts of one row land in the order they were pushed. One per queue,
  // whatever the clocks its passes run on.
  const std::shared_ptr<std::mutex> lane;
  // The first part of the marks this queue's passes write: random, one per
  // state.
  const std::string writer;
  // The "queue full" lines: the timer that writes a held-back count runs on
  // DefaultTimeWheel for the system clock, else as ConfigRefusalTimer says.
  const std::shared_ptr<utils::CountReport> refused;
  std::mutex mu;
  utils::CountReport::AfterFn refusedAfter;  // under mu
  std::set<std::string> pendingMarks;        // marks of items put back, not yet checked
  utils::Clock::MonoTime nextSweep{};   // of old marks; zero: at the next pass
  std::atomic<uint64_t> commits{0};       // transactions of the queue's passes committed
  std::atomic<int64_t> refusedWaitMs{0};  // the last wait after a refused write; 0 none since a commit
  std::map<std::string, int64_t> tableRefused;  // under mu: texts refused per table (RefuseWaiting)
  std::map<std::string, int64_t> tableLogged;   // under mu: of those, the ones a line gave
  std::map<std::string, int64_t> rightDropped;  // under mu: texts dropped per table for a missing right
  std::map<std::string, int64_t> rightLogged;   // under mu: of those, the ones a line gave
  // Under mu: tables a lock wait's probe found held whole, and when (on
  // clock): a lock wait on them between the probe's lines is taken alike.
  std::map<std::string, utils::Clock::MonoTime> heldTables;
  std::atomic<int64_t> inPass{0};         // texts the running pass took; 0 between passes
};

// The state of queue, made at its first pass on the clock of that pass (a
// pass on another clock starts the log lines afresh).
std::shared_ptr<QueueState> StateOf(SqlTextQueue& queue, utils::Clock& clock);

// Runs the timer of the held-back "queue full" line of queue on after (for
// a pass on clock; tests drive it).
void ConfigRefusalTimer(SqlTextQueue& queue, utils::Clock& clock, utils::CountReport::AfterFn after);

// One warning for the pushes refused since the last one (a full queue), at
// most once per kSqlTextLogEvery; a count held back is written by a timer
// once the interval has passed, also when no pass comes.
void ReportRefusedPushes(SqlTextQueue& queue, const std::string& datasourceId, QueueState& qs);

// Writes the held-back "queue full" line of queue now, with the state it
// has (a stop); returns the refusals that line gave, 0 when none was due.
int64_t FlushRefusedPushes(SqlTextQueue& queue, const std::string& datasourceId);
// The refused texts the lines of every queue have given so far, by kind
// ("queue full" lines, per-table lines, dropped texts). Grows when a line
// is written, so the difference of two reads is what the lines between
// them gave.
SqlTextRefusals RefusalsLogged();

// The texts queue's running pass took (0 when none runs).
int64_t TextsInPass(SqlTextQueue& queue);

// n texts of table refused because kSqlTextTableWaitMax of its texts wait
// aside: counted as refused pushes (not in the "queue full" line) and under
// the table's name; one line per kSqlTextLogEvery and table.
void RefuseWaiting(SqlTextQueue& queue, const std::string& datasourceId, const std::string& table, int64_t n,
                   QueueState& qs);

// The texts refused per table so far ("table:n,..."), "" when none.
std::string TableRefusalsText(SqlTextQueue& queue);

// n texts of table dropped together for a right the account lacks (err;
// sql one of them): counted as refused pushes (not in the "queue full"
// line) and as dropped; one line per kSqlTextLogEvery and table, with the
// count since the last.
void DropForRight(SqlTextQueue& queue, const std::string& datasourceId, const std::string& table, int64_t n,
                  const std::string& sql, const utils::Error& err, QueueState& qs);

// Writes the held-back per-table lines of queue now (a stop): refusals
// for a table's waiting texts and drops for a missing right; returns the
// texts those lines gave.
int64_t FlushTableRefusals(SqlTextQueue& queue, const std::string& datasourceId);

// The connection is gone or going: every later statement fails alike.
bool DatabaseGone(const utils::Error& err);

// A failing text ("SQL(%s)执行异常:%s"). With qs, lines are held back to one
// per interval for each kind: with the database gone, by error number;
// otherwise by error number and statement shape (StatementShape).
void LogFailure(const std::string& sql, const utils::Error& err, QueueState* qs = nullptr);

// What makes failures of one statement alike: the verb, table and columns,
// values aside ("INSERT INTO t (a,b) VALUES", the keyed UPDATE's table and
// columns; else the masked text with its numbers masked too, cut).
std::string StatementShape(std::string_view sql);

// The mark table cannot be used (err): one line per interval naming the
// table and the fix.
void LogMarkTableFault(const std::string& datasourceId, const utils::Error& err, QueueState& qs);

// The server or the account refused a write (err): one line per interval
// saying the texts stay queued and what to check; with table, refused by
// that table alone (the others take writes): one line per interval and
// table, naming it.
void LogWriteRefused(const std::string& datasourceId, const utils::Error& err, QueueState& qs,
                     const std::string& table = {});

// A text dropped because it broke the connection on its own (or cannot be
// sent at all): logged with its masked text and length, and counted as a
// refused push, but not in the "queue full" line (the count and its mark
// as reported are taken in one step under the report's lock).
void DropText(SqlTextQueue& queue, const std::string& datasourceId, const std::string& sql,
              const utils::Error& err, QueueState& qs);

}  // namespace tollgate::sqltext

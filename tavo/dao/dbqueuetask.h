// DBQueueTask: database work handed to a pool of workers without waiting.
// Each item is a callback that a worker runs with its own connection of one
// data source. A worker opens its connection at its first item, keeps it
// across items and closes it (rolling back an open transaction and freeing
// its dbBlockCounter slot) once it has been idle for more than one second of
// the queue's clock, or when the worker leaves, however it leaves (the
// leaving call closes it). A callback that throws has its failure dumped
// (PanicHandler) and its connection closed; the worker goes on. No
// connection outlives its worker.
//
// Before it takes an item a worker checks its connection: it opens one when
// it holds none, and sends a ping unless the connection answered within
// kDbExecTrustAnswer of the queue's clock and no callback was cut since
// (a cut makes every worker ping once more before its next item). While
// that fails (the database away, or the data source unknown) the
// items stay queued and the worker checks again every kDbExecRetry of the
// queue's clock; each failure is counted, and a warning of record type
// "SQL" is logged at most once per minute of the queue's clock with the
// failures since the last one, the items waiting and the pushes refused.
// A stop bounded by StopUntil keeps checking until its deadline (see
// QueueTask).
//
// Callbacks pushed with a key (the row they write: table and key values)
// run one at a time in push order, whichever worker takes them: one taken
// before its turn waits beside the queue (counted in Waiting and "remain")
// and goes back to the queue's head when the key's callback before it
// ends. Distinct keys, and callbacks without a key, run concurrently.
//
// Each callback runs in a transaction of its own (begun before it,
// committed after it), so that its statements land together or not at
// all; one pushed with DBExecTx::kOneWrite and DBExecRerun::kWhenCut (one
// write statement, reads before it aside) runs in autocommit instead: its
// statement is its own transaction, and cut while it runs it counts as cut
// at its COMMIT. A statement of it that fails for the state of the link, the server
// or another session (dbutils::IsTransient), whether or not the callback
// looked at the error, rolls the transaction back and decides what comes
// next; any other error is the callback's own: what it wrote commits.
//  - A lock wait or a deadlock (1205, 1213): the callback is deferred and
//    tried again after kDbExecHeldRetry on the queue's clock, doubling
//    with each further one up to kDbExecHeldRetryMost, its session then
//    waiting kDbExecHeldWait seconds at most for the row. A keyed one keeps
//    its key's turn (the key's later callbacks stay behind it, in order);
//    the worker goes on with other keys. Never dropped, never counted lost
//    while the server answers. A warning of record type "SQL" tells of the
//    waits at most once per minute of the queue's clock.
//  - A write refused for the server's or the account's state
//    (dbutils::IsWriteRefused: read-only, no quorum, no right, disk full,
//    ...): the callback goes back to the head and every worker leaves the
//    queue alone (its take check fails without a round trip) for a wait
//    growing from kDbExecRetry to kDbExecRefusedWaitMost; one warning per
//    such spell says what to do, and one its end.
//  - Cut (the connection lost or killed while it ran, its session changed
//    under it, or the COMMIT's answer lost): the connection is closed and
//    the callback goes back to the head, keeping its key's turn. It runs
//    again only once its lost session is known gone from the server (the
//    data source's session book finds it gone, or ends it while idle;
//    asked again every kDbExecRetry while it is busy), so a statement of
//    it held up on the way never lands after a later one. Cut before its
//    COMMIT it did not land: it runs again, up to kDbExecCutRuns runs cut,
//    then it is lost. Cut at its COMMIT it may have landed: pushed with
//    DBExecRerun::kWhenCut (statements that give the same row run twice:
//    upserts of whole values, a count then an insert or update) it runs
//    again, whatever the count; any other is lost (its write may have
//    landed). A lost one is counted in CutFailCnt and "cut_fail_cnt" and
//    logged.
//
// A callback pushed with PushLatestDBExecQueue sets its key's row to its
// newest state: it replaces the callback of that key pushed last while
// that one has not begun to run (queued, or taken before its turn), which
// then runs the newer callback in its place and turn. One that runs, or
// ran and waits to run again (a held row, a cut), is never replaced: the
// newer callback queues behind it. So a key holds at most two callbacks
// of newest state, and a full queue never drops a row's newest state
// while fewer keys than half the bound wait.
//
// Pushes that the queue refuses (stopped, or 8192 callbacks waiting:
// queued, deferred or taken before their turn) are lost and counted in the
// status text's "push_fail_cnt" (stopped: StoppedRefusals). Refusals of a
// full queue are logged as warnings of record type "SQL": the first at
// once, the rest held back at most kDbExecRefusedLogEvery with their count
// (written by a timer, or at once by FlushWarnings).
//
// Stop(deadline) ends the queue within its bound: what is left then (queued,
// parked on a held row, waiting for its turn) is given up and counted as
// owed; the destructor stops within kDbExecStopBound.
//
// Thread rule: configure (ConfigWorkNum, ConfigMonitor, ConfigClock) before
// StartDBExecQueueService, from one thread; then any thread may push, read
// String and the counters and call FlushWarnings; Stop from one thread, not
// from a worker (the destructor stops too). A replacing push swaps the
// waiting callback under the keys' lock, which the worker holds when it
// takes the key's turn. Items run concurrently on up to the maximum
// number of workers; callbacks of different keys (or none) may finish out
// of push order.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "clock.h"
#include "countreport.h"
#include "dbconn.h"
#include "writer.h"
#include "error.h"
#include "queuetask.h"
#include "sessionbook.h"
#include "speed_monitor.h"

namespace PrjDBUtils {

struct Db_exec_rec;
// Given the worker's connection, its Writer and the item; the error is not
// looked at.
using DBWorkCb = std::function<utils::Error(dbutils::DBConn& conn, dbutils::Writer& w, Db_exec_rec& rec)>;

struct Db_exec_rec {
  DBWorkCb WorkCb;
  // Callbacks of one non-empty key run in push order.
  std::string Key;
  // Run again when cut at its COMMIT.
  bool Repeatable = false;
  // Runs in autocommit (DBExecTx::kOneWrite of a repeatable callback).
  bool OneWrite = false;
  // The queue's: the key's turn of this callback, its runs cut before
  // their COMMIT, the lock waits it met in a row, the session of its last
  // run cut (to be known gone before anything else of it or its key runs)
  // and whether it is lost once that session is gone.
  uint64_t Turn = 0;
  int32_t Cuts = 0;
  int32_t Waits = 0;
  dbutils::ServerSession Lost;
  bool GiveUp = false;
};
using Db_exec_recPtr = std::shared_ptr<Db_exec_rec>;

// Whether a callback cut while it runs is run again.
enum class DBExecRerun { kNever, kWhenCut };

// How a callback's statements land: in a transaction of its own, or (one
// write statement, reads before it aside) in autocommit. kOneWrite counts
// only with DBExecRerun::kWhenCut; a callback not run again when cut keeps
// its transaction.
enum class DBExecTx { kTransaction, kOneWrite };

// Opens a connection of a data source (PrjConf::GetDBConn by default).
using DBOpenFunc = std::function<std::pair<dbutils::DBConnPtr, utils::Error>(const std::string& id)>;

class DBQueueTask {
 public:
  using Queue = utils::QueueTask<std::any>;
  using MonitorPtr = std::shared_ptr<utils::MonitorSpeedNTimeRec>;

  DBQueueTask();
  // Stops the queue: waits for every worker, which first run the queued
  // items while the server can be reached.
  ~DBQueueTask();
  DBQueueTask(const DBQueueTask&) = delete;
  DBQueueTask& operator=(const DBQueueTask&) = delete;

  void ConfigWorkNum(int32_t min, int32_t max);
  // true: makes the missing monitors, registers them with
  // DefaultMonitorCenter and attaches both to the queue; false: nothing.
  void ConfigMonitor(bool on);
  // Idle sleeps, idle time and the warning's rate limit run on this clock
  // (it must outlive the workers).
  void ConfigClock(utils::Clock& clock);
  void ConfigOpener(DBOpenFunc open);
  // Installs the callbacks for the data source and starts the workers.
  void StartDBExecQueueService(const std::string& datasourceId);
  // Fire and forget: a refused push is only counted. Without a key, and
  // not run again when cut.
  void PushDBExecQueue(DBWorkCb cb);
  // Keyed by the row the callback writes (empty: no order kept). false:
  // refused (stopped or full, counted as any push).
  bool PushDBExecQueue(DBWorkCb cb, std::string key, DBExecRerun rerun, DBExecTx tx = DBExecTx::kTransaction);
  // The callback sets the row of key (not empty) to its newest state: it
  // replaces the key's last callback that has not begun to run. false:
  // refused (stopped or full, counted as any push).
  bool PushLatestDBExecQueue(DBWorkCb cb, std::string key, DBExecRerun rerun,
                             DBExecTx tx = DBExecTx::kTransaction);
  // Stops the queue by deadline: the workers run what is queued while they
  // can; at the deadline each makes one last try of what it deferred, and
  // whatever is left is given up. The callbacks left (owed), 0 when every
  // one landed or was counted lost.
  int64_t Stop(std::chrono::steady_clock::time_point deadline);
  // Writes the held-back count of refused pushes now, if any; the number
  // written.
  int64_t FlushWarnings();
  // The queue's status text: {"max_size":..,"remain":..,"worknum":..}, then
  // "push_fail_cnt", "cut_fail_cnt" and "replaced_cnt" when not 0, and "pop"
  // and "push" when the monitors are attached.
  std::string String() const;
  // Callbacks a worker runs now (or asks about their lost session).
  int64_t Running() const { return running_.load(); }
  // Callbacks waiting: queued, deferred, or taken before their key's turn.
  int64_t Waiting() const { return db_exec_queue->Count() + db_exec_queue->LaterCount() + early_.load(); }

  // Connections opened, and checks that found no connection to the server,
  // so far.
  int64_t OpenedConnCnt() const { return opened_.load(); }
  int64_t UnreachableCnt() const { return unreachable_.load(); }
  // Callbacks cut while they ran: put back to run again, and lost.
  int64_t CutRerunCnt() const { return cutRerun_.load(); }
  int64_t CutFailCnt() const { return cutFail_.load(); }
  // Lock waits (1205, 1213) met, and writes refused, so far.
  int64_t HeldCnt() const { return held_.load(); }
  int64_t RefusedCnt() const { return refused_.load(); }
  // Pushes refused: for a full queue, and after the queue was stopped.
  int64_t PushFailCnt() const { return db_exec_queue->PushFailCnt(); }
  int64_t StoppedRefusals() const { return db_exec_queue->StoppedRefusals(); }
  // Callbacks replaced by a newer one of their key before they ran.
  int64_t ReplacedCnt() const { return replaced_.load(); }

  std::shared_ptr<Queue> db_exec_queue;
  MonitorPtr PopMonitor;
  MonitorPtr PushMonitor;

 private:
  struct WorkerConn;
  // A key's callbacks: the turn given to the next push, the turn to run
  // next, and those taken before their turn.
  struct KeyTurns {
    uint64_t pushed = 0;
    uint64_t next = 0;
    std::map<uint64_t, Db_exec_recPtr> early;
    // The key's last callback while it has not begun to run.
    Db_exec_recPtr fresh;
  };
  // Queues rec under its key (not empty); latest: it may replace the key's
  // fresh callback. false: refused.
  bool PushKeyed(Db_exec_recPtr rec, bool latest);
  // Refused pushes for a full queue: logged, held back.
  void NoteFull();
  // The worker's connection, reaching the server; false when it cannot.
  bool Reach(Queue::WorkerRec& w);
  void Work(Queue::WorkerRec& w, std::any& item);
  // What became of a callback's run.
  enum class Ran { kDone, kCut, kHeld, kRefused };
  // Runs the callback in a transaction of its own.
  Ran RunOne(Queue::WorkerRec& w, Db_exec_rec& rec);
  // A callback whose last run was cut: false while that session may still
  // write (the callback is deferred); true once it is gone (a callback
  // given up is then counted lost and its turn ended).
  bool LostSessionGone(Queue::WorkerRec& w, const Db_exec_recPtr& rec);
  void NoteHeld(const utils::Error& err, dbutils::DBConn& c);
  void NoteRefused(const utils::Error& err);
  void NoteWritten();
  // A keyed callback's turn has come; false: it waits with the key's early
  // ones.
  bool TakeTurn(const Db_exec_recPtr& rec);
  // Ends the callback's turn; the key's next callback when it was taken
  // already.
  Db_exec_recPtr EndTurn(const Db_exec_rec& rec);
  void Idle(Queue::WorkerRec& w);
  void NoteUnreachable(const utils::Error& err);

  std::string dsId_;
  utils::Clock* clock_ = &utils::SystemClock::Instance();
  DBOpenFunc open_;
  std::atomic<int64_t> opened_{0};
  std::atomic<int64_t> unreachable_{0};
  std::atomic<int64_t> cutRerun_{0};
  std::atomic<int64_t> cutFail_{0};
  std::atomic<int64_t> held_{0};
  std::atomic<int64_t> running_{0};
  std::atomic<int64_t> refused_{0};
  std::atomic<int64_t> replaced_{0};
  // The held-back line of refused pushes (made at start).
  std::shared_ptr<utils::CountReport> fullReport_;
  // A cut was met: every worker pings before its next item (each worker
  // keeps the count it last saw).
  std::atomic<uint64_t> cutEpoch_{0};
  // A spell of refused writes: the take check fails until refusedUntil_;
  // the next refusal waits refusedWait_ (under warnMu_).
  std::atomic<bool> refusing_{false};
  utils::Clock::MonoTime refusedUntil_{};
  utils::Duration refusedWait_{};
  // Keys with callbacks pushed and not yet ended. A keyed push is queued
  // under keysMu_, so a turn goes only to a callback the queue took.
  std::mutex keysMu_;
  std::unordered_map<std::string, KeyTurns> keys_;
  std::atomic<int64_t> early_{0};
  std::mutex warnMu_;
  // A warning told at most once per minute of the queue's clock, with the
  // events since the last one (under warnMu_).
  struct WarnRate {
    bool warned = false;
    utils::Clock::MonoTime last{};
    int64_t unreported = 0;
    // Counts one event; the events to tell now, or 0 when not due.
    int64_t Note(utils::Clock::MonoTime now);
  };
  WarnRate unreachableWarn_;
  WarnRate heldWarn_;
  // Counts an event of rate; the events to tell now, or 0.
  int64_t Due(WarnRate& rate);
};

using DBQueueTaskPtr = std::shared_ptr<DBQueueTask>;

// How often a worker checks again for a database that cannot be reached.
inline constexpr utils::Duration kDbExecRetry = utils::Second;

// The most runs of a callback cut before their COMMIT; the last cut one is
// lost.
inline constexpr int32_t kDbExecCutRuns = 5;

// After a lock wait: the first wait before a callback is tried again, the
// longest, and the seconds its session then waits for the row.
inline constexpr utils::Duration kDbExecHeldRetry = utils::Second;
inline constexpr utils::Duration kDbExecHeldRetryMost{int64_t{8} * 1000000000};
inline constexpr int kDbExecHeldWait = 1;

// The longest wait after a refused write.
inline constexpr utils::Duration kDbExecRefusedWaitMost{int64_t{30} * 1000000000};

// A connection that answered this recently needs no ping before an item.
inline constexpr utils::Duration kDbExecTrustAnswer{int64_t{500} * 1000000};

// The longest a line of refused pushes is held back.
inline constexpr utils::Duration kDbExecRefusedLogEvery{int64_t{10} * 1000000000};

// The bound of the destructor's stop.
inline constexpr std::chrono::seconds kDbExecStopBound{10};

// Unstarted: at most 8192 waiting items, another worker when more than one
// waits, idle sleep 100 ms.
DBQueueTaskPtr NewDBQueueTask();

}  // namespace PrjDBUtils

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
// Before it takes an item a worker checks its connection with a round trip
// to the server (a ping, which opens the connection when it holds none).
// While that fails (the database away, or the data source unknown) the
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
// A callback cut while it runs (its connection lost or killed: the
// session changed under it, or it returned such an error) has its
// connection closed. Pushed with DBExecRerun::kWhenCut (statements safe to
// run twice, e.g. upserts of whole values) it goes back to the queue's
// head, keeping its key's turn, and runs again once a connection reaches
// the server, up to kDbExecCutRuns runs; any other is lost, counted in
// CutFailCnt and "cut_fail_cnt" and logged.
//
// Pushes that the queue refuses (stopped, or 8192 items waiting) are lost
// and counted in the status text's "push_fail_cnt".
//
// Thread rule: configure (ConfigWorkNum, ConfigMonitor, ConfigClock) before
// StartDBExecQueueService, from one thread; then any thread may push and read
// String and the counters. Items run concurrently on up to the maximum
// number of workers; callbacks of different keys (or none) may finish out
// of push order.
#pragma once

#include <any>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

#include "clock.h"
#include "dbconn.h"
#include "error.h"
#include "queuetask.h"
#include "speed_monitor.h"

namespace PrjDBUtils {

struct Db_exec_rec;
// Given the worker's connection and the item; the error is not looked at.
using DBWorkCb = std::function<utils::Error(dbutils::DBConn& conn, Db_exec_rec& rec)>;

struct Db_exec_rec {
  DBWorkCb WorkCb;
  // Callbacks of one non-empty key run in push order.
  std::string Key;
  // Run again when cut while it runs.
  bool Repeatable = false;
  // The key's turn of this callback, and its runs cut so far (the queue's).
  uint64_t Turn = 0;
  int32_t Cuts = 0;
};
using Db_exec_recPtr = std::shared_ptr<Db_exec_rec>;

// Whether a callback cut while it runs is run again.
enum class DBExecRerun { kNever, kWhenCut };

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
  // Keyed by the row the callback writes (empty: no order kept).
  void PushDBExecQueue(DBWorkCb cb, std::string key, DBExecRerun rerun);
  // The queue's status text: {"max_size":..,"remain":..,"worknum":..}, then
  // "push_fail_cnt" and "cut_fail_cnt" when not 0, and "pop" and "push"
  // when the monitors are attached.
  std::string String() const;
  // Callbacks waiting: queued, or taken before their key's turn.
  int64_t Waiting() const { return db_exec_queue->Count() + early_.load(); }

  // Connections opened, and checks that found no connection to the server,
  // so far.
  int64_t OpenedConnCnt() const { return opened_.load(); }
  int64_t UnreachableCnt() const { return unreachable_.load(); }
  // Callbacks cut while they ran: put back to run again, and lost.
  int64_t CutRerunCnt() const { return cutRerun_.load(); }
  int64_t CutFailCnt() const { return cutFail_.load(); }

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
  };
  // The worker's connection, reaching the server; false when it cannot.
  bool Reach(Queue::WorkerRec& w);
  void Work(Queue::WorkerRec& w, std::any& item);
  // Runs the callback; false when it was cut and is to run again.
  bool RunOne(Queue::WorkerRec& w, Db_exec_rec& rec);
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
  // Keys with callbacks pushed and not yet ended. A keyed push is queued
  // under keysMu_, so a turn goes only to a callback the queue took.
  std::mutex keysMu_;
  std::unordered_map<std::string, KeyTurns> keys_;
  std::atomic<int64_t> early_{0};
  std::mutex warnMu_;
  bool warned_ = false;
  utils::Clock::MonoTime lastWarn_{};
  int64_t unreported_ = 0;
};

using DBQueueTaskPtr = std::shared_ptr<DBQueueTask>;

// How often a worker checks again for a database that cannot be reached.
inline constexpr utils::Duration kDbExecRetry = utils::Second;

// The most runs of a repeatable callback that are cut; the last cut one is
// lost.
inline constexpr int32_t kDbExecCutRuns = 5;

// Unstarted: at most 8192 waiting items, another worker when more than one
// waits, idle sleep 100 ms.
DBQueueTaskPtr NewDBQueueTask();

}  // namespace PrjDBUtils

#include "dbqueuetask.h"

#include "failure_note.h"

#include <algorithm>
#include <chrono>

#include "datasource.h"
#include "dbpool.h"
#include "default_timewheel.h"
#include "jsonbuilder.h"
#include "lockholder.h"
#include "logger.h"
#include "panic_guard.h"

namespace PrjDBUtils {

namespace {
constexpr auto kIdleClose = std::chrono::seconds(1);
constexpr auto kWarnEvery = std::chrono::minutes(1);
}  // namespace

// What a worker keeps in its TagPtr; destroying it closes the connection.
struct DBQueueTask::WorkerConn {
  dbutils::DBConnPtr conn;
  utils::Clock::MonoTime lastUsed;
  // cutEpoch_ when the connection was last checked.
  uint64_t epoch = 0;
};

DBQueueTask::DBQueueTask() : db_exec_queue(utils::NewQueueTaskFunc<std::any>()), open_(PrjConf::GetDBConn) {}

DBQueueTask::~DBQueueTask() { (void)Stop(std::chrono::steady_clock::now() + kDbExecStopBound); }

int64_t DBQueueTask::Stop(std::chrono::steady_clock::time_point deadline) {
  (void)db_exec_queue->StopUntil(deadline);
  return Waiting();
}

int64_t DBQueueTask::FlushWarnings() {
  if (!fullReport_) return 0;
  return fullReport_->Flush();
}

void DBQueueTask::ConfigWorkNum(int32_t min, int32_t max) { db_exec_queue->ConfigWorkNum(min, max); }

void DBQueueTask::ConfigMonitor(bool on) {
  if (!on) return;
  if (!PopMonitor) {
    PopMonitor = utils::NewMonitorSpeedNTimeRec();
    utils::DefaultMonitorCenter().AddMonitorRec(utils::Key(utils::Sprintf("dbqueue_pop_%p", this)), PopMonitor);
  }
  if (!PushMonitor) {
    PushMonitor = utils::NewMonitorSpeedNTimeRec();
    utils::DefaultMonitorCenter().AddMonitorRec(utils::Key(utils::Sprintf("dbqueue_push_%p", this)), PushMonitor);
  }
  db_exec_queue->ConfigMonitor(PopMonitor, PushMonitor);
}

void DBQueueTask::ConfigClock(utils::Clock& clock) {
  clock_ = &clock;
  db_exec_queue->ConfigClock(clock);
}

void DBQueueTask::ConfigOpener(DBOpenFunc open) { open_ = std::move(open); }

void DBQueueTask::StartDBExecQueueService(const std::string& datasourceId) {
  dsId_ = datasourceId;
  std::weak_ptr<Queue> weakQueue = db_exec_queue;
  utils::CountReport::AfterFn after;
  if (clock_ == &utils::SystemClock::Instance()) {
    after = [key = utils::Sprintf("dbqueue-refused-%p", this)](utils::Duration delay, std::function<void()> fn) {
      utils::AfterExecute(utils::Key(key), delay, std::move(fn));
    };
  }
  fullReport_ = utils::CountReport::Make(
      kDbExecRefusedLogEvery, *clock_, std::move(after),
      [weakQueue] {
        auto q = weakQueue.lock();
        return q ? int64_t{q->PushFailCnt()} : int64_t{0};
      },
      [](const std::string& id, int64_t since, int64_t total) {
        utils::GlobalLogger()->WarnTypef("SQL",
                                         "DBQueueTask[%s]: the queue is full: %d callback(s) refused and lost "
                                         "(%d in all)",
                                         id, since, total);
      });
  db_exec_queue->ConfigWorkCallBackCallBackFunc([this](Queue::WorkerRec& w, std::any& item) { Work(w, item); });
  db_exec_queue->ConfigIdleCallBackFunc([this](Queue::WorkerRec& w) { Idle(w); });
  db_exec_queue->ConfigTakeCheck([this](Queue::WorkerRec& w) { return Reach(w); }, kDbExecRetry);
  db_exec_queue->Start();
}

void DBQueueTask::PushDBExecQueue(DBWorkCb cb) { PushDBExecQueue(std::move(cb), {}, DBExecRerun::kNever); }

namespace {

Db_exec_recPtr NewRec(DBWorkCb cb, DBExecRerun rerun, DBExecTx tx) {
  auto rec = std::make_shared<Db_exec_rec>();
  rec->WorkCb = std::move(cb);
  rec->Repeatable = rerun == DBExecRerun::kWhenCut;
  // A callback not safe to run twice keeps its transaction: cut before
  // its COMMIT, it did not land.
  rec->OneWrite = rec->Repeatable && tx == DBExecTx::kOneWrite;
  return rec;
}

}  // namespace

bool DBQueueTask::PushDBExecQueue(DBWorkCb cb, std::string key, DBExecRerun rerun, DBExecTx tx) {
  auto rec = NewRec(std::move(cb), rerun, tx);
  if (key.empty() || !rec->WorkCb) {
    // Callbacks waiting for their turn or deferred hold places of the bound too.
    if ((early_.load() > 0 || db_exec_queue->LaterCount() > 0) && Waiting() >= db_exec_queue->MaxQueueSize()) {
      db_exec_queue->CountRefused(1);
      NoteFull();
      return false;
    }
    if (auto err = db_exec_queue->Push(std::any(std::move(rec)))) {
      if (!db_exec_queue->IsTerminated()) NoteFull();
      return false;
    }
    return true;
  }
  rec->Key = std::move(key);
  return PushKeyed(std::move(rec), false);
}

bool DBQueueTask::PushLatestDBExecQueue(DBWorkCb cb, std::string key, DBExecRerun rerun, DBExecTx tx) {
  auto rec = NewRec(std::move(cb), rerun, tx);
  if (key.empty() || !rec->WorkCb) {
    return PushDBExecQueue(std::move(rec->WorkCb), std::move(key), rerun, tx);
  }
  rec->Key = std::move(key);
  return PushKeyed(std::move(rec), true);
}

bool DBQueueTask::PushKeyed(Db_exec_recPtr rec, bool latest) {
  bool full = false;
  {
    std::lock_guard lk(keysMu_);
    auto [it, fresh] = keys_.try_emplace(rec->Key);
    KeyTurns& t = it->second;
    if (latest && t.fresh && !db_exec_queue->IsTerminated()) {
      // Not begun: it runs the newer callback in its place and turn.
      t.fresh->WorkCb = std::move(rec->WorkCb);
      t.fresh->Repeatable = rec->Repeatable;
      t.fresh->OneWrite = rec->OneWrite;
      replaced_.fetch_add(1);
      return true;
    }
    // Callbacks waiting for their turn or deferred hold places of the bound too.
    if ((early_.load() > 0 || db_exec_queue->LaterCount() > 0) && Waiting() >= db_exec_queue->MaxQueueSize()) {
      db_exec_queue->CountRefused(1);
      full = true;
    } else {
      rec->Turn = t.pushed;
      if (auto err = db_exec_queue->Push(std::any(rec))) {
        full = !db_exec_queue->IsTerminated();
      } else {
        t.pushed++;
        t.fresh = latest ? rec : nullptr;
        return true;
      }
    }
    if (fresh) keys_.erase(it);
  }
  if (full) NoteFull();
  return false;
}

void DBQueueTask::NoteFull() {
  utils::NoteFailure(utils::FailureKind::kRefused, utils::Error("回调队列已满"));
  if (fullReport_) fullReport_->Update(dsId_);
}

std::string DBQueueTask::String() const {
  const Queue& q = *db_exec_queue;
  utils::JSONBuilder jb;
  jb.ObjectBegin();
  jb.Add("max_size", q.MaxQueueSize()).Spliter();
  jb.Add("remain", Waiting()).Spliter();
  jb.Add("worknum", q.WorkerNum());
  if (int32_t f = q.PushFailCnt(); f > 0) jb.Spliter().Add("push_fail_cnt", f);
  if (int64_t c = cutFail_.load(); c > 0) jb.Spliter().Add("cut_fail_cnt", c);
  if (int64_t r = replaced_.load(); r > 0) jb.Spliter().Add("replaced_cnt", r);
  if (PopMonitor) jb.Spliter().Add("pop", PopMonitor->SpeedIO());
  if (PushMonitor) jb.Spliter().Add("push", PushMonitor->SpeedIO());
  jb.ObjectEnd();
  return jb.Take();
}

bool DBQueueTask::Reach(Queue::WorkerRec& w) {
  if (refusing_.load()) {
    // Writes refused: the items stay queued until the wait has passed.
    std::lock_guard lk(warnMu_);
    if (clock_->Mono() < refusedUntil_) return false;
  }
  auto* held = std::any_cast<std::shared_ptr<WorkerConn>>(&w.TagPtr);
  if (held == nullptr || !*held) {
    auto [conn, err] = open_ ? open_(dsId_) : std::pair<dbutils::DBConnPtr, utils::Error>{};
    if (err || !conn) {
      NoteUnreachable(err ? err : utils::Error("no connection"));
      return false;
    }
    opened_.fetch_add(1);
    auto wc = std::make_shared<WorkerConn>();
    wc->conn = std::move(conn);
    wc->lastUsed = clock_->Mono();
    w.TagPtr = wc;
    held = std::any_cast<std::shared_ptr<WorkerConn>>(&w.TagPtr);
  } else if ((*held)->epoch == cutEpoch_.load() && clock_->Mono() - (*held)->lastUsed < kDbExecTrustAnswer.ToChrono()) {
    // It answered just now: no round trip.
    return true;
  }
  WorkerConn& wc = **held;
  // Read before the ping: a cut meanwhile makes the next check ping again.
  const uint64_t epoch = cutEpoch_.load();
  if (auto err = wc.conn->Ping()) {
    // Closed: the next check opens a new one.
    w.TagPtr.reset();
    NoteUnreachable(err);
    return false;
  }
  wc.epoch = epoch;
  wc.lastUsed = clock_->Mono();
  return true;
}

void DBQueueTask::Work(Queue::WorkerRec& w, std::any& item) {
  const auto* recp = std::any_cast<Db_exec_recPtr>(&item);
  // A keyed callback's WorkCb may be replaced until its turn is taken.
  if (recp == nullptr || !*recp || ((*recp)->Key.empty() && !(*recp)->WorkCb)) return;
  Db_exec_recPtr rec = *recp;
  running_.fetch_add(1);
  struct Running {
    std::atomic<int64_t>& n;
    ~Running() { n.fetch_sub(1); }
  } running{running_};
  auto* held = std::any_cast<std::shared_ptr<WorkerConn>>(&w.TagPtr);
  if (held == nullptr || !*held) {
    // Not checked (no take check): back at the head, for the next check.
    db_exec_queue->PushFront(std::any(std::move(rec)));
    return;
  }
  if (!rec->Key.empty() && !TakeTurn(rec)) return;
  if (rec->Lost.id != 0 || rec->GiveUp) {
    if (!LostSessionGone(w, rec)) return;
    if (rec->GiveUp) return;  // counted lost, its turn ended
  }
  switch (RunOne(w, *rec)) {
    case Ran::kDone:
      break;
    case Ran::kCut:
    case Ran::kRefused:
      // Back at the head, still its key's turn, for the next check.
      db_exec_queue->PushFront(std::any(std::move(rec)));
      return;
    case Ran::kHeld: {
      const int shift = std::min(rec->Waits - 1, 8);
      const utils::Duration wait = std::min(kDbExecHeldRetryMost, utils::Duration(kDbExecHeldRetry.Nanoseconds() << shift));
      db_exec_queue->PushLater(std::any(std::move(rec)), wait);
      return;
    }
  }
  // The key's next callback, taken already, goes back to the head: it is
  // taken next, as the queue takes any item (checked, not after a stop
  // gave up).
  if (auto next = EndTurn(*rec)) db_exec_queue->PushFront(std::any(std::move(next)));
}

bool DBQueueTask::LostSessionGone(Queue::WorkerRec& w, const Db_exec_recPtr& rec) {
  WorkerConn& wc = **std::any_cast<std::shared_ptr<WorkerConn>>(&w.TagPtr);
  const dbutils::SessionFate fate = PrjConf::SessionBookOf(dsId_).EndSession(*wc.conn, rec->Lost);
  wc.lastUsed = clock_->Mono();
  if (fate == dbutils::SessionFate::kBusy || fate == dbutils::SessionFate::kUnknown) {
    // It may still write: asked again a little later, the key waiting.
    db_exec_queue->PushLater(std::any(rec), kDbExecRetry);
    return false;
  }
  rec->Lost = {};
  if (!rec->GiveUp) return true;
  const int64_t n = cutFail_.fetch_add(1) + 1;
  utils::GlobalLogger()->WarnTypef("SQL",
                                   "DBQueueTask[%s]: a callback was cut by a lost connection and is lost "
                                   "(%d in all): %s",
                                   dsId_, n,
                                   rec->Cuts >= kDbExecCutRuns
                                       ? utils::Sprintf("cut %d times before its COMMIT; it did not land", rec->Cuts)
                                       : std::string("cut at its COMMIT and not safe to run twice; it may have landed"));
  if (auto next = EndTurn(*rec)) db_exec_queue->PushFront(std::any(std::move(next)));
  return true;
}

DBQueueTask::Ran DBQueueTask::RunOne(Queue::WorkerRec& w, Db_exec_rec& rec) {
  WorkerConn& wc = **std::any_cast<std::shared_ptr<WorkerConn>>(&w.TagPtr);
  dbutils::DBConn& c = *wc.conn;
  dbutils::Writer writer(c, dbutils::WriteKey());
  // Tried again after a lock wait: the row is waited for only briefly.
  if (c.Pool() != nullptr) c.Pool()->LowerLockWait(rec.Waits > 0 ? kDbExecHeldWait : -1);
  // One write in autocommit: its statement is its own transaction. Its
  // session must be known to tell its loss; when none can be had it runs in
  // a transaction.
  bool autocommit = rec.OneWrite && c.Pool() != nullptr;
  if (autocommit && c.SessionId() == 0) autocommit = !c.Pool()->Ping() && c.SessionId() != 0;
  utils::Error fault = autocommit ? utils::Error() : writer.BeginTrans();
  // Checked just now: a session id that changes, or goes, was lost.
  const dbutils::ServerSession session{c.SessionId(), std::chrono::steady_clock::now()};
  bool atCommit = false;
  if (!fault) {
    utils::Error err;
    try {
      err = rec.WorkCb(c, writer, rec);
    } catch (...) {
      // The connection's state is unknown: close it (the transaction is
      // rolled back, the slot freed); the worker goes on with the next item.
      w.TagPtr.reset();
      if (!utils::CatchWorkerPanics.load()) {
        // The key's later callbacks go on without this worker.
        if (auto next = EndTurn(rec)) db_exec_queue->PushFront(std::any(std::move(next)));
        throw;
      }
      utils::PanicHandler();
      return Ran::kDone;
    }
    wc.lastUsed = clock_->Mono();
    fault = autocommit ? utils::Error() : c.TxFault();
    if (!fault && dbutils::IsTransient(err)) fault = err;
    // Outside a transaction a failed statement is known by the last error.
    if (!fault && autocommit && dbutils::IsTransient(c.LastOperaError())) fault = c.LastOperaError();
    if (!fault && c.SessionId() != session.id) fault = utils::Error("the session changed while it ran");
    if (!fault && c.InTrans()) {
      fault = writer.Commit();
      atCommit = static_cast<bool>(fault);
    }
  }
  if (c.InTrans()) (void)writer.RollBack();
  if (c.Pool() != nullptr) c.Pool()->LowerLockWait(-1);
  if (!fault) {
    rec.Waits = 0;
    NoteWritten();
    return Ran::kDone;
  }
  const bool conflict = dbutils::IsLockConflict(fault);
  const bool refused = dbutils::IsWriteRefused(fault) && !dbutils::IsConnectionEnded(fault);
  if (conflict) {
    rec.Waits++;
    NoteHeld(fault, c);
    return Ran::kHeld;
  }
  if (refused) {
    NoteRefused(fault);
    return Ran::kRefused;
  }
  // Cut: a new connection for what comes next; the lost session must be
  // gone before this callback (or its key's next) runs. The other workers'
  // connections may be gone too: each pings before its next item.
  w.TagPtr.reset();
  cutEpoch_.fetch_add(1);
  rec.Lost = session;
  // In autocommit its statement may have landed, as at a COMMIT.
  if (autocommit) atCommit = true;
  if (atCommit ? !rec.Repeatable : ++rec.Cuts >= kDbExecCutRuns) {
    rec.GiveUp = true;
  } else {
    cutRerun_.fetch_add(1);
  }
  if (rec.Lost.id == 0 && rec.GiveUp) {
    // No session held (the connection went at BEGIN): nothing of it ran.
    rec.Lost = {};
    rec.GiveUp = rec.Cuts >= kDbExecCutRuns;
  }
  return Ran::kCut;
}

int64_t DBQueueTask::WarnRate::Note(utils::Clock::MonoTime now) {
  unreported++;
  if (warned && now - last < kWarnEvery) return 0;
  warned = true;
  last = now;
  const int64_t n = unreported;
  unreported = 0;
  return n;
}

int64_t DBQueueTask::Due(WarnRate& rate) {
  std::lock_guard lk(warnMu_);
  return rate.Note(clock_->Mono());
}

void DBQueueTask::NoteHeld(const utils::Error& err, dbutils::DBConn& c) {
  held_.fetch_add(1);
  const int64_t n = Due(heldWarn_);
  if (n == 0) return;
  // The kind of lock as the server shows it now (the wait itself is over).
  const dbutils::LockWait lw = dbutils::ReadServerLocks(c);
  // Nothing seen (the holder may have let go, or the server shows no
  // waiter): no kind is named.
  std::string what = "a lock held by another session (rows, a table or a global read lock; none seen when asked) keeps";
  if (lw.kind == dbutils::LockKind::kRow) what = "rows held by another session keep";
  if (lw.kind == dbutils::LockKind::kTable) what = "a table held by another session (LOCK TABLES, DDL) keeps";
  if (lw.kind == dbutils::LockKind::kGlobalRead) what = "a global read lock (FLUSH TABLES WITH READ LOCK, a backup) keeps";
  const std::string holder = lw.who.empty() ? std::string() : "; holder: " + lw.who;
  utils::GlobalLogger()->WarnTypef("SQL",
                                   "DBQueueTask[%s]: %s callbacks waiting (%d lock wait(s))%s, %d callback(s) waiting; "
                                   "each is tried again after a short wait, in its row's order: %s",
                                   dsId_, what, n, holder, Waiting(), dbutils::MaskSqlErrorForDiagnostics(err.Text()));
}

namespace {

// What to do about a refused write, by its error number.
const char* RefusedAdvice(const utils::Error& err) {
  switch (dbutils::DbErrorNumber(err)) {
    case 1290:
    case 1836:
      return "the server is read-only: make it writable (SET GLOBAL read_only=0) or point the data source at the "
             "primary";
    case 1047:
      return "the cluster node is not ready (no quorum): bring the cluster back or point the data source at a node "
             "that has it";
    case 1044:
    case 1142:
    case 1143:
      return "the account lacks a right: grant it SELECT, INSERT, UPDATE, DELETE on the database again";
    case 1021:
    case 1114:
      return "the disk or a table is full: free space on the server";
    case 1223:
      return "tables are locked for a backup: the writes go on when it ends";
    default:
      return "the server refuses writes for now";
  }
}

}  // namespace

void DBQueueTask::NoteRefused(const utils::Error& err) {
  refused_.fetch_add(1);
  bool first = false;
  utils::Duration wait;
  {
    std::lock_guard lk(warnMu_);
    first = !refusing_.load();
    const auto now = clock_->Mono();
    // Workers that took items together are refused together: the wait
    // grows once per try.
    if (!first && now < refusedUntil_) return;
    refusedWait_ = first ? kDbExecRetry : std::min(kDbExecRefusedWaitMost, refusedWait_ + refusedWait_);
    wait = refusedWait_;
    refusedUntil_ = now + wait.ToChrono();
    refusing_.store(true);
  }
  if (!first) return;
  utils::GlobalLogger()->WarnTypef("SQL",
                                   "DBQueueTask[%s]: the server refuses writes; callbacks stay queued and are tried "
                                   "again, waiting up to %ds between tries; %s: %s",
                                   dsId_, kDbExecRefusedWaitMost.Nanoseconds() / 1000000000, RefusedAdvice(err),
                                   dbutils::MaskSqlErrorForDiagnostics(err.Text()));
}

void DBQueueTask::NoteWritten() {
  if (!refusing_.load()) return;
  {
    std::lock_guard lk(warnMu_);
    if (!refusing_.exchange(false)) return;
  }
  utils::GlobalLogger()->WarnTypef("SQL", "DBQueueTask[%s]: the server accepts writes again", dsId_);
}

bool DBQueueTask::TakeTurn(const Db_exec_recPtr& rec) {
  std::lock_guard lk(keysMu_);
  auto it = keys_.find(rec->Key);
  if (it == keys_.end()) return true;
  if (it->second.next == rec->Turn) {
    // Begun: a newer callback of the key queues behind it.
    if (it->second.fresh == rec) it->second.fresh = nullptr;
    return true;
  }
  it->second.early.emplace(rec->Turn, rec);
  early_.fetch_add(1);
  return false;
}

Db_exec_recPtr DBQueueTask::EndTurn(const Db_exec_rec& rec) {
  if (rec.Key.empty()) return nullptr;
  std::lock_guard lk(keysMu_);
  auto it = keys_.find(rec.Key);
  if (it == keys_.end()) return nullptr;
  KeyTurns& t = it->second;
  t.next = rec.Turn + 1;
  if (auto e = t.early.find(t.next); e != t.early.end()) {
    Db_exec_recPtr next = std::move(e->second);
    t.early.erase(e);
    early_.fetch_sub(1);
    return next;
  }
  if (t.next == t.pushed) keys_.erase(it);
  return nullptr;
}

void DBQueueTask::Idle(Queue::WorkerRec& w) {
  auto* held = std::any_cast<std::shared_ptr<WorkerConn>>(&w.TagPtr);
  if (held == nullptr || !*held) return;
  // A callback that threw never set lastUsed: only the leaving call sees it.
  if (w.State() == 0 || clock_->Mono() - (*held)->lastUsed > kIdleClose) {
    (void)(*held)->conn->Close();
    w.TagPtr.reset();
  }
}

void DBQueueTask::NoteUnreachable(const utils::Error& err) {
  unreachable_.fetch_add(1);
  const int64_t n = Due(unreachableWarn_);
  if (n == 0) return;
  utils::GlobalLogger()->WarnTypef("SQL",
                                   "DBQueueTask[%s]: no connection to the server (%d check(s) failed), %d "
                                   "item(s) "
                                   "waiting, %d refused in all: %s",
                                   dsId_, n, static_cast<int64_t>(db_exec_queue->Count()),
                                   static_cast<int64_t>(db_exec_queue->PushFailCnt()),
                                   dbutils::MaskSqlErrorForDiagnostics(err.Text()));
}

DBQueueTaskPtr NewDBQueueTask() { return std::make_shared<DBQueueTask>(); }

}  // namespace PrjDBUtils

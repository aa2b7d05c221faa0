#include "dbqueuetask.h"

#include <algorithm>
#include <chrono>

#include "datasource.h"
#include "dbpool.h"
#include "default_timewheel.h"
#include "jsonbuilder.h"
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
};

DBQueueTask::DBQueueTask() : db_exec_queue(utils::NewQueueTaskFunc<std::any>()), open_(PrjConf::GetDBConn) {}

DBQueueTask::~DBQueueTask() { db_exec_queue->Stop(); }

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
  db_exec_queue->ConfigWorkCallBackCallBackFunc([this](Queue::WorkerRec& w, std::any& item) { Work(w, item); });
  db_exec_queue->ConfigIdleCallBackFunc([this](Queue::WorkerRec& w) { Idle(w); });
  db_exec_queue->ConfigTakeCheck([this](Queue::WorkerRec& w) { return Reach(w); }, kDbExecRetry);
  db_exec_queue->Start();
}

void DBQueueTask::PushDBExecQueue(DBWorkCb cb) { PushDBExecQueue(std::move(cb), {}, DBExecRerun::kNever); }

void DBQueueTask::PushDBExecQueue(DBWorkCb cb, std::string key, DBExecRerun rerun) {
  auto rec = std::make_shared<Db_exec_rec>();
  rec->WorkCb = std::move(cb);
  rec->Repeatable = rerun == DBExecRerun::kWhenCut;
  // Callbacks waiting for their turn or deferred hold places of the bound too.
  if ((early_.load() > 0 || db_exec_queue->LaterCount() > 0) && Waiting() >= db_exec_queue->MaxQueueSize()) {
    db_exec_queue->CountRefused(1);
    return;
  }
  if (key.empty() || !rec->WorkCb) {
    (void)db_exec_queue->Push(std::any(std::move(rec)));
    return;
  }
  rec->Key = std::move(key);
  std::lock_guard lk(keysMu_);
  auto [it, fresh] = keys_.try_emplace(rec->Key);
  rec->Turn = it->second.pushed;
  if (db_exec_queue->Push(std::any(rec))) {
    if (fresh) keys_.erase(it);
    return;
  }
  it->second.pushed++;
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
  }
  if (auto err = (*held)->conn->Ping()) {
    // Closed: the next check opens a new one.
    w.TagPtr.reset();
    NoteUnreachable(err);
    return false;
  }
  return true;
}

void DBQueueTask::Work(Queue::WorkerRec& w, std::any& item) {
  const auto* recp = std::any_cast<Db_exec_recPtr>(&item);
  if (recp == nullptr || !*recp || !(*recp)->WorkCb) return;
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
  // Tried again after a lock wait: the row is waited for only briefly.
  if (c.Pool() != nullptr) c.Pool()->LowerLockWait(rec.Waits > 0 ? kDbExecHeldWait : -1);
  utils::Error fault = c.BeginTrans();
  // Checked just now: a session id that changes, or goes, was lost.
  const dbutils::ServerSession session{c.SessionId(), c.Pool() != nullptr ? c.Pool()->ServerRun() : 0};
  bool atCommit = false;
  if (!fault) {
    utils::Error err;
    try {
      err = rec.WorkCb(c, rec);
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
    fault = c.TxFault();
    if (!fault && dbutils::IsTransient(err)) fault = err;
    if (!fault && c.SessionId() != session.id) fault = utils::Error("the session changed while it ran");
    if (!fault && c.InTrans()) {
      fault = c.Commit();
      atCommit = static_cast<bool>(fault);
    }
  }
  if (c.InTrans()) (void)c.RollBack();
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
    NoteHeld(fault);
    return Ran::kHeld;
  }
  if (refused) {
    NoteRefused(fault);
    return Ran::kRefused;
  }
  // Cut: a new connection for what comes next; the lost session must be
  // gone before this callback (or its key's next) runs.
  w.TagPtr.reset();
  rec.Lost = session;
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

void DBQueueTask::NoteHeld(const utils::Error& err) {
  held_.fetch_add(1);
  const int64_t n = Due(heldWarn_);
  if (n == 0) return;
  utils::GlobalLogger()->WarnTypef("SQL",
                                   "DBQueueTask[%s]: rows held by another session keep callbacks waiting (%d lock "
                                   "wait(s)), %d callback(s) waiting; each is tried again after a short wait, in "
                                   "its row's order: %s",
                                   dsId_, n, Waiting(), dbutils::MaskSqlErrorForDiagnostics(err.Text()));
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
  if (it == keys_.end() || it->second.next == rec->Turn) return true;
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

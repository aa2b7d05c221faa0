#include "dbqueuetask.h"

#include <chrono>

#include "datasource.h"
#include "default_timewheel.h"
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

void DBQueueTask::PushDBExecQueue(DBWorkCb cb) {
  auto rec = std::make_shared<Db_exec_rec>();
  rec->WorkCb = std::move(cb);
  (void)db_exec_queue->Push(std::any(std::move(rec)));
}

std::string DBQueueTask::String() const { return db_exec_queue->String(); }

bool DBQueueTask::Reach(Queue::WorkerRec& w) {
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
  auto* held = std::any_cast<std::shared_ptr<WorkerConn>>(&w.TagPtr);
  if (held == nullptr || !*held) {
    // Not checked (no take check): back at the head, for the next check.
    db_exec_queue->PushFront(std::any(std::move(rec)));
    return;
  }
  WorkerConn& wc = **held;
  try {
    (void)rec->WorkCb(*wc.conn, *rec);
  } catch (...) {
    // The connection's state is unknown: close it (an open transaction is
    // rolled back, the slot freed); the worker goes on with the next item.
    w.TagPtr.reset();
    if (!utils::CatchWorkerPanics.load()) throw;
    utils::PanicHandler();
    return;
  }
  wc.lastUsed = clock_->Mono();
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
  int64_t n = 0;
  {
    std::lock_guard lk(warnMu_);
    unreported_++;
    const auto now = clock_->Mono();
    if (warned_ && now - lastWarn_ < kWarnEvery) return;
    warned_ = true;
    lastWarn_ = now;
    n = unreported_;
    unreported_ = 0;
  }
  utils::GlobalLogger()->WarnTypef("SQL",
                                   "DBQueueTask[%s]: no connection to the server (%d check(s) failed), %d item(s) "
                                   "waiting, %d refused in all: %s",
                                   dsId_, n, static_cast<int64_t>(db_exec_queue->Count()),
                                   static_cast<int64_t>(db_exec_queue->PushFailCnt()),
                                   dbutils::MaskSqlErrorForDiagnostics(err.Text()));
}

DBQueueTaskPtr NewDBQueueTask() { return std::make_shared<DBQueueTask>(); }

}  // namespace PrjDBUtils

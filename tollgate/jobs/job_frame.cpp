/*
 * Makes the program's Crons and runs a job's write as one transaction. Crons take their options
 * from a replaceable factory and are remembered by weak pointers, so the stop reaches those that
 * still exist without keeping them alive; one mutex guards the factory and that list. A job's
 * write goes through begin, write and commit, and its outcome names the session the server may
 * still hold.
 */
#include <chrono>
#include <mutex>
#include <utility>
#include <vector>

#include "jobs.h"

#include <string>

#include "dbconn.h"
#include "dbpool.h"
#include "logger.h"
#include "run_stop.h"

namespace tollgate {

namespace {
std::mutex& FactoryMu() {
  static std::mutex mu;
  return mu;
}
CronOptionsFactory& Factory() {
  static CronOptionsFactory f;
  return f;
}
}  // namespace

void SetCronOptionsFactory(CronOptionsFactory f) {
  std::lock_guard lk(FactoryMu());
  Factory() = std::move(f);
}

// Every Cron made, for StopProcessCrons; the dead are dropped as new ones
// come.
std::vector<std::weak_ptr<utils::Cron>>& MadeCrons() {
  static auto* v = new std::vector<std::weak_ptr<utils::Cron>>;
  return *v;
}

std::shared_ptr<utils::Cron> NewProcessCron() {
  CronOptionsFactory f;
  {
    // The factory is copied out so that f() runs without this mutex, which is not recursive: a
    // factory that called SetCronOptionsFactory would deadlock.
    std::lock_guard lk(FactoryMu());
    f = Factory();
  }
  auto cron = f ? utils::Cron::NewCron(f()) : utils::Cron::NewCron();
  std::lock_guard lk(FactoryMu());
  auto& made = MadeCrons();
  std::erase_if(made, [](const auto& w) { return w.expired(); });
  made.push_back(cron);
  return cron;
}

void StopProcessCrons() {
  std::vector<std::weak_ptr<utils::Cron>> made;
  {
    std::lock_guard lk(FactoryMu());
    made = MadeCrons();
  }
  for (auto& w : made) {
    if (auto c = w.lock()) c->Stop();
  }
}

// The job frame: the one maker of a job run's WriteTxn.
struct JobFrame {
  static dbutils::WriteTxn Txn(dbutils::DBConn& c) { return dbutils::WriteTxn(c); }
};

JobTxOutcome RunJobTransaction(dbutils::DBConn& c, const std::function<utils::Error(dbutils::Writer&)>& write) {
  JobTxOutcome out;
  dbutils::WriteTxn tx = JobFrame::Txn(c);
  out.err = tx.BeginError();
  if (out.err) return out;  // nothing ran
  const dbutils::ServerSession session{c.SessionId(), std::chrono::steady_clock::now()};
  out.err = write(tx.Write());
  if (!out.err) out.err = tx.Fault();
  // The BEGIN belonged to the noted session, so a changed id must not reach COMMIT.
  if (!out.err && c.SessionId() != session.id) out.err = utils::Error("the session changed while the run wrote");
  if (!out.err) {
    out.err = tx.Commit();
    if (!out.err) return out;
  }
  // A statement or COMMIT not answered may still run, or have landed.
  const utils::Error rollback = c.InTrans() ? tx.RollBack() : utils::Error();
  if (rollback || dbutils::IsConnectionEnded(out.err) || c.SessionId() != session.id) out.lost = session;
  return out;
}

// NoteJobStatementFailure keeps the error number per thread, so call this on the run's own thread,
// before JobRun::Failed takes it.
void LogJobStatementFailure(std::string_view sql, const utils::Error& err) {
  NoteJobStatementFailure(err);
  utils::GlobalLogger()->WarnTypef("SQL", "SQL(%s)执行异常:%s", dbutils::MaskSqlForDiagnostics(sql),
                                   dbutils::MaskSqlErrorForDiagnostics(err.Text()));
}

}  // namespace tollgate

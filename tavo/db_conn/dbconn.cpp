/*
 * Runs statements for one caller over a DBPool and keeps the state of its transaction. A statement
 * method refuses a closed connection, describes the statement to the block counter, lets a hook
 * change a copy of the text, runs it on the pool that Route picks and hands the result to Note.
 * BeginTrans opens the transaction; Commit, RollBack or AutoDoneTrans ends it, and Close rolls
 * back one still open. currTx_ says whether a transaction is open, routeTx_ whether statements go
 * into it.
 */
#include "dbconn.h"

#include <mutex>

#include "failure_note.h"
#include "time_routines.h"

namespace dbutils {
namespace {

std::mutex& CounterMu() {
  // Built on first use, so a call made while other static objects are still being set up finds the
  // mutex ready.
  static std::mutex mu;
  return mu;
}
utils::BlockCounterPtr& Counter() {
  static utils::BlockCounterPtr c;
  return c;
}

}  // namespace

void ConfigDBConnBlock(utils::BlockCounterPtr counter) {
  std::lock_guard lk(CounterMu());
  Counter() = std::move(counter);
}

utils::BlockCounterPtr DBBlockCounter() {
  std::lock_guard lk(CounterMu());
  return Counter();
}

DBConn::DBConn(std::unique_ptr<DBPool> db, std::string drivername, std::string dbtype)
    : db_(std::move(db)), drivername_(std::move(drivername)), dbtype_(std::move(dbtype)) {
  // The counter is read once, here: a later ConfigDBConnBlock affects only connections made after
  // it.
  if (auto counter = DBBlockCounter()) block_ = counter->BeginUse2();
}

DBConn::~DBConn() { Close(); }

void DBConn::Describe(std::string_view sql) {
  // Shows the statement as the caller gave it, masked, before a hook has changed it.
  if (block_) block_->SetDebugInfo(utils::Sprintf("[%s]:%s", utils::NowString(), MaskSqlForDiagnostics(sql)));
}

std::pair<RowsPtr, utils::Error> DBConn::Query(std::string_view sql, const SqlArgs& args) {
  if (closed_) return {nullptr, utils::NewError("sql: database is closed")};
  Describe(sql);
  std::string text(sql);
  // The hook gets a pointer to the copy, so what it leaves in text is what runs. The other query
  // methods take the same steps; those without arguments pass the hook an empty list.
  if (OnQrySQLFunc) OnQrySQLFunc(&text, args);
  auto r = Route().Query(text, args);
  Note(r.second);
  return r;
}

std::pair<RowsPtr, utils::Error> DBConn::Fetch(std::string_view sql, const SqlArgs& args) {
  if (closed_) return {nullptr, utils::NewError("sql: database is closed")};
  Describe(sql);
  std::string text(sql);
  if (OnQrySQLFunc) OnQrySQLFunc(&text, args);
  auto r = Route().Fetch(text, args);
  Note(r.second);
  return r;
}

std::pair<RowsPtr, utils::Error> DBConn::QueryUpTo(std::string_view sql, size_t keepRows, size_t* total) {
  if (closed_) return {nullptr, utils::NewError("sql: database is closed")};
  Describe(sql);
  std::string text(sql);
  if (OnQrySQLFunc) OnQrySQLFunc(&text, {});
  auto r = Route().QueryUpTo(text, keepRows, total);
  Note(r.second);
  return r;
}

utils::Error DBConn::QueryEach(std::string_view sql, const DBPool::RowFn& fn, size_t* total) {
  if (closed_) return utils::NewError("sql: database is closed");
  Describe(sql);
  std::string text(sql);
  if (OnQrySQLFunc) OnQrySQLFunc(&text, {});
  auto err = Route().QueryEach(text, fn, total);
  Note(err);
  return err;
}

utils::Error DBConn::QueryEach(std::string_view sql, const SqlArgs& args, const DBPool::ColumnsFn& cols,
                               const DBPool::RowFn& fn) {
  if (closed_) return utils::NewError("sql: database is closed");
  Describe(sql);
  std::string text(sql);
  if (OnQrySQLFunc) OnQrySQLFunc(&text, args);
  auto err = Route().QueryEach(text, args, cols, fn);
  Note(err);
  return err;
}

utils::Error DBConn::QueryRaw(std::string_view sql, const DBPool::ColumnsFn& cols, const DBPool::RawRowFn& fn,
                              size_t* total) {
  if (closed_) return utils::NewError("sql: database is closed");
  Describe(sql);
  std::string text(sql);
  if (OnQrySQLFunc) OnQrySQLFunc(&text, {});
  auto err = Route().QueryRaw(text, cols, fn, total);
  Note(err);
  return err;
}

std::pair<ExecResult, utils::Error> DBConn::Exec(std::string_view sql, const SqlArgs& args) {
  if (closed_) return {ExecResult{}, utils::NewError("sql: database is closed")};
  Describe(sql);
  std::string text(sql);
  if (OnExecSQLFunc) OnExecSQLFunc(&text, args);
  auto r = Route().Exec(text, args);
  Note(r.second);
  return r;
}

std::pair<int64_t, utils::Error> DBConn::ExecSql(std::string_view sql, const SqlArgs& args) {
  auto [res, err] = Exec(sql, args);
  if (err) return {0, err};
  return {res.rowsAffected, {}};
}

void DBConn::Note(const utils::Error& err) {
  // Success is stored as well, so lastOperaErr_ holds the outcome of the latest statement that
  // ran, and AutoDoneTrans decides by it. Calls refused on a closed connection do not reach this
  // point.
  lastOperaErr_ = err;
  utils::NoteFailure(utils::FailureKind::kDatabase, err);
  // Keeps the first transient failure of a statement sent into the transaction; later ones do not
  // replace it, and BeginTrans clears it.
  if (err && currTx_ && routeTx_ && !txFault_ && IsTransient(err)) txFault_ = err;
}

utils::Error DBConn::BeginTrans(bool repeatableRead) {
  if (closed_) return utils::NewError("sql: database is closed");
  txFault_ = {};
  if (auto err = db_->Begin(repeatableRead)) {
    utils::NoteFailure(utils::FailureKind::kDatabase, err);
    return err;
  }
  // Set only once Begin has succeeded, so after a failed begin Commit and RollBack still answer as
  // without a transaction, unless one was already open.
  currTx_ = true;
  routeTx_ = true;
  return {};
}

DBPool& DBConn::Route() {
  if (routeTx_ || !currTx_) return *db_;
  // Routed to the pool while the transaction holds the connection's own
  // session: a session of its own, outside the transaction.
  if (!outside_) {
    // Made on first need and reused until PoolRoute closes it; it draws on the same source as db_
    // or, without one, on the same configuration.
    outside_ = db_->Source() ? std::make_unique<DBPool>(db_->Source()) : std::make_unique<DBPool>(db_->Config());
  }
  return *outside_;
}

void DBConn::PoolRoute() {
  routeTx_ = false;
  if (outside_) {
    outside_->Close();
    outside_.reset();
  }
}

utils::Error DBConn::Commit() {
  PoolRoute();
  if (!currTx_) return utils::NewError("None tx!");
  // Cleared before the commit is tried: even when that fails, the transaction counts as over here,
  // and Close will not roll it back.
  currTx_ = false;
  auto err = db_->Commit();
  utils::NoteFailure(utils::FailureKind::kDatabase, err);
  return err;
}

utils::Error DBConn::RollBack() {
  PoolRoute();
  if (!currTx_) return utils::NewError("None tx!");
  currTx_ = false;
  return db_->Rollback();
}

utils::Error DBConn::AutoDoneTrans() {
  if (!currTx_) return {};
  return lastOperaErr_ ? RollBack() : Commit();
}

utils::Error DBConn::Close() {
  if (closed_) return {};
  // Set first, so a second call, such as the destructor's after an explicit Close, returns at
  // once. The rollback has to come before db_->Close, while the session is still there; its error
  // is dropped and the pool's is returned.
  closed_ = true;
  if (currTx_) RollBack();
  if (block_) {
    block_->EndUse();
    block_.reset();
  }
  return db_->Close();
}

utils::Error DBConn::Ping() {
  if (closed_) return utils::NewError("sql: database is closed");
  // Goes to db_ directly, past Route and Note, so a failed ping does not change what AutoDoneTrans
  // decides.
  auto err = db_->Ping();
  utils::NoteFailure(utils::FailureKind::kDatabase, err);
  return err;
}

std::unique_ptr<DBConn> NewDBConnWithDriverName(std::unique_ptr<DBPool> db, std::string drivername,
                                                std::string dbtype) {
  return std::make_unique<DBConn>(std::move(db), std::move(drivername), std::move(dbtype));
}

}  // namespace dbutils

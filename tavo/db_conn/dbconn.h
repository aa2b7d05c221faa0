// DBConn: the database connection a request, job or queue worker opens
// through the data-source registry and closes when done. It owns one DBPool,
// holds at most one transaction, routes each query and statement to the pool
// or into that transaction, lets its user watch or rewrite each statement
// text through OnQrySQLFunc / OnExecSQLFunc, and holds one slot of the
// process-wide dbBlockCounter from its creation to Close (or destruction), so
// the number of open connections stays bounded and each can be listed with
// its last statement (string literals masked, long texts cut).
//
// Errors of the client are returned unchanged and never logged here.
//
// Thread rule: a DBConn belongs to one task at a time and has no lock.
// dbBlockCounter (ConfigDBConnBlock / DBBlockCounter) may be used from any
// thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "blockcounter.h"
#include "dbpool.h"
#include "error.h"
#include "sqlmask.h"

namespace dbutils {

// Makes the counter the one from which new connections take their slot
// (nullptr: new connections take none).
void ConfigDBConnBlock(utils::BlockCounterPtr counter);
utils::BlockCounterPtr DBBlockCounter();

using SqlHook = std::function<void(std::string* sql, const SqlArgs& args)>;

class DBConn {
 public:
  // Takes a slot of dbBlockCounter when one is set, waiting without a time
  // limit while none is free.
  DBConn(std::unique_ptr<DBPool> db, std::string drivername, std::string dbtype);
  ~DBConn();  // Close
  DBConn(const DBConn&) = delete;
  DBConn& operator=(const DBConn&) = delete;

  // Reads: the server refuses any text but a query, and any write
  // (dbpool.h). The reads of a writer go through its Writer.
  std::pair<RowsPtr, utils::Error> Query(std::string_view sql, const SqlArgs& args = {});
  // Query read row by row, keeping keepRows rows (DBPool::QueryUpTo).
  std::pair<RowsPtr, utils::Error> QueryUpTo(std::string_view sql, size_t keepRows, size_t* total);
  // Query read row by row, each row handed to fn and not kept
  // (DBPool::QueryEach).
  utils::Error QueryEach(std::string_view sql, const DBPool::RowFn& fn, size_t* total = nullptr);
  // Query read row by row with its arguments bound (DBPool::QueryEach).
  utils::Error QueryEach(std::string_view sql, const SqlArgs& args, const DBPool::ColumnsFn& cols,
                         const DBPool::RowFn& fn);
  // Query read row by row, each row handed to fn in place (DBPool::QueryRaw).
  utils::Error QueryRaw(std::string_view sql, const DBPool::ColumnsFn& cols, const DBPool::RawRowFn& fn,
                        size_t* total = nullptr);
  // Rolls back an open transaction, gives the slot back, closes the pool.
  // Later calls do nothing.
  utils::Error Close();
  // Points both routes to the pool; the transaction stays open, and what
  // runs meanwhile runs outside it, on a session of its own (opened at its
  // first statement, closed when the transaction ends).
  void Resetfunc() { routeTx_ = false; }
  utils::Error Ping();

  const std::string& DriverName() const { return drivername_; }
  const std::string& DBType() const { return dbtype_; }
  const utils::Error& LastOperaError() const { return lastOperaErr_; }
  // The first error of a statement of the transaction (since BeginTrans)
  // that was not the statement's own doing (IsTransient: the connection
  // ended, a lock conflict, a write refusal), whether or not its caller
  // looked at it: what the transaction's owner must not commit over. Empty
  // when none.
  const utils::Error& TxFault() const { return txFault_; }
  bool InTrans() const { return currTx_; }
  // The server's id of the connection's own session (the one a
  // transaction runs on), as the client knows it after any reconnect; 0
  // while none is held.
  uint64_t SessionId() const { return db_ ? db_->SessionId() : 0; }
  // The slot held, or nullptr.
  const utils::BlockItemPtr& Block() const { return block_; }
  DBPool* Pool() const { return db_.get(); }

  SqlHook OnExecSQLFunc;
  SqlHook OnQrySQLFunc;

 private:
  // Writes and transactions: through a Writer or a WriteTxn (writer.h).
  friend class Writer;
  friend class WriteTxn;
  std::pair<ExecResult, utils::Error> Exec(std::string_view sql, const SqlArgs& args = {});
  // A statement's rows, its text sent as it stands (DBPool::Fetch).
  std::pair<RowsPtr, utils::Error> Fetch(std::string_view sql, const SqlArgs& args = {});
  // Rows affected, or 0 and the error.
  std::pair<int64_t, utils::Error> ExecSql(std::string_view sql, const SqlArgs& args = {});

  utils::Error BeginTrans(bool repeatableRead = false);
  // Both point the routes back to the pool; "None tx!" without a transaction.
  utils::Error Commit();
  utils::Error RollBack();
  // Without a transaction nothing; else RollBack when the last query or
  // statement failed, Commit when it did not.
  utils::Error AutoDoneTrans();

  void Describe(std::string_view sql);
  // Keeps err as the last operation's error (and the transaction's fault).
  void Note(const utils::Error& err);
  // Where queries and statements go now.
  DBPool& Route();
  // Both routes on the pool again, with the connection's own session.
  void PoolRoute();

  utils::BlockItemPtr block_;
  std::unique_ptr<DBPool> db_;
  bool currTx_ = false;
  std::string drivername_;
  std::string dbtype_;
  utils::Error lastOperaErr_;
  utils::Error txFault_;
  // Where queryfunc and execfunc point: the open transaction or the pool.
  // Outside a transaction the pool is db_'s one session, so settings made by
  // one statement hold for the next; routed to the pool while a transaction
  // is open (Resetfunc), statements run on outside_.
  bool routeTx_ = false;
  std::unique_ptr<DBPool> outside_;
  bool closed_ = false;
};

using DBConnPtr = std::unique_ptr<DBConn>;

std::unique_ptr<DBConn> NewDBConnWithDriverName(std::unique_ptr<DBPool> db, std::string drivername,
                                                std::string dbtype);

}  // namespace dbutils

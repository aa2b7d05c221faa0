// DBPool: what the data-source registry opens for one DBConn. It holds the
// parsed connection settings and at most one MariaDB connection, made at the
// first statement (opening never contacts the server). A DBPool opened on a
// ConnSource takes that connection from the source's idle ones when it can
// and gives it back at Close (reset to a fresh session: session variables,
// temporary tables and prepared statements go, the session settings below
// are made again and the source's database is chosen again), so connections
// outlive the DBConns that use them. After a network-level
// failure (or the server killing the connection) it is dropped and the next
// statement connects again, losing its session settings; inside a
// transaction every statement fails instead until Commit or Rollback.
//
// Every session runs with utf8mb4, without multi-statements, and with
// NO_BACKSLASH_ESCAPES taken out of its sql_mode, so that literals escaped
// with backslashes mean what they say.
//
// The rules every session of a data source keeps, whoever opened it (the
// SQL-text passes, the callback queues' workers, request handlers, job
// runs), set here where the session is opened:
//  - Locks. A session waits for a row lock, and for a table lock (a table
//    another client holds with LOCK TABLES, a global read lock, a backup
//    lock, an ALTER queued behind a long query: a metadata lock),
//    LockWaitFor(its settings) seconds at most: kLockWaitMost, or a third
//    of the connection's readTimeout rounded down when that is less (0
//    below 3 s: a held row or table fails at once), never more than the
//    server's own innodb_lock_wait_timeout and lock_wait_timeout. A
//    statement waiting for a row or a table another session holds is so
//    answered 1205 (IsLockConflict) before the read timeout could take it
//    for a lost connection (2013), with or without a readTimeout. A user
//    may lower its own session's wait (LowerLockWait), never raise it.
//  - Losses. A connection found lost (a network-level failure, or the
//    server ending it) or not to be had for a network-level reason is told
//    to its source's loss observer (ConnLoss), once, by the pool that met
//    it; the data-source registry makes the source's session book
//    (sessionbook.h) that observer, so that losses are recorded in one
//    place. A session lost while a transaction may have been open on it is
//    recorded there with the moment its last call began: the server keeps
//    such a session, and its row locks, until it notices; a statement of it
//    held up on the way may still run. Its user runs the work again only
//    once the book finds the session gone from the server or ends it (KILL)
//    while it is idle.
//
// Reads (Query, QueryUpTo, QueryEach, QueryRaw) run as one query
// expression in a read-only transaction of their own, by the server's rule
// (ReadOnlyText): the server refuses any other statement sent through them
// (a write, a CALL, a SET, a transaction's start or end) and any write a
// query would make (a locking read outside a transaction, a function that
// writes). So no read text changes the session, and a kept session brings
// nothing of its last user to a reader. Inside a transaction open on the
// session, a read joins it (the transaction's mode holds). Reads of a
// writer (a mark's INSERT … RETURNING) go through a Writer (writer.h).
//
// Statements without arguments go as plain text: every non-NULL column value
// comes back as bytes, except DATE, DATETIME and TIMESTAMP columns when the
// connection string asks for parseTime. Statements with arguments are
// prepared and bound; their values come back typed.
//
// Errors have the form "Error 1050 (42S01): Table 't' already exists"; they
// never quote the connection string or the password.
//
// Every connection found lost and every connection that cannot be made for
// a network-level reason is told to the loss observer of the pool's source
// (ConnLoss), on the pool's own thread, before the call that met it
// returns: one place that sees every loss, whatever statement met it.
//
// Thread rule: a DBPool belongs to one task at a time (its DBConn's), no lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "connstring.h"
#include "dberrors.h"
#include "error.h"
#include "resultrows.h"
#include "timeutil.h"

typedef struct st_mysql MYSQL;
typedef struct st_mysql_stmt MYSQL_STMT;

namespace dbutils {


// An argument of a statement: NULL, a boolean, an integer, a float, text
// (or bytes) or a time (sent as the local date-time of the connection's loc).
using SqlArg = std::variant<std::monostate, bool, int64_t, uint64_t, double, std::string, utils::Time>;
using SqlArgs = std::vector<SqlArg>;

struct ExecResult {
  int64_t rowsAffected = 0;
  int64_t lastInsertId = 0;
};

// Seconds a session waits for a row or table lock (see the rules above):
// most, or a third of cfg's readTimeout rounded down when that is less.
inline constexpr int kLockWaitMost = 5;
int LockWaitFor(const ConnConfig& cfg, int most = kLockWaitMost);

// A connection a pool found lost, or could not make (sessionId 0).
struct ConnLoss {
  uint64_t sessionId = 0;  // the server's id of the session lost, as the client knew it
  bool inTx = false;       // a transaction may have been open on it (its COMMIT or ROLLBACK included)
  // When the call that met it began (steady clock): the session was in use
  // then; a server started after it no longer has it.
  std::chrono::steady_clock::time_point at{};
};
using LossObserver = std::function<void(const ConnLoss&)>;

// ConnSource: the kept server connections of one connection setting (one
// data source). Idle connections wait here for the next DBPool opened on it;
// at most maxIdle are kept (by default every one given back: never more
// than were in use at once, which dbBlockCounter bounds); each is pinged
// before reuse (dropped when that fails, so a connection the server ended
// meanwhile never reaches a user, or when the process has no file number
// to spare to hold it for the cut: conncut.h), and one idle for longer than
// kIdleDropAfter is closed. Retire closes the idle ones and makes every
// later give-back close its connection (a changed data source).
//
// Thread rule: any thread; a mutex guards the idle list, the counters are
// atomic.
class ConnSource {
 public:
  static constexpr size_t kDefaultMaxIdle = SIZE_MAX;
  static constexpr std::chrono::seconds kIdleDropAfter{60};

  explicit ConnSource(ConnConfig cfg, size_t maxIdle = kDefaultMaxIdle);
  ~ConnSource();
  ConnSource(const ConnSource&) = delete;
  ConnSource& operator=(const ConnSource&) = delete;

  const ConnConfig& Config() const { return cfg_; }
  // Server connections made for this source, and reuses of kept ones.
  int64_t Opened() const { return opened_.load(); }
  int64_t Reused() const { return reused_.load(); }
  size_t IdleCount() const;
  void Retire();
  bool Retired() const { return retired_.load(); }
  // The observer told of each loss of the pools opened on this source
  // (replacing any before); it must not block and must not throw.
  void SetLossObserver(LossObserver fn);
  bool HasLossObserver() const;

 private:
  friend class DBPool;
  void ReportLoss(const ConnLoss& loss) const;
  struct Idle {
    MYSQL* my;
    std::chrono::steady_clock::time_point since;
  };
  // A kept connection (ping checked), or nullptr.
  MYSQL* Take();
  // Keeps my for reuse, or closes it (retired source, full idle list).
  void Give(MYSQL* my);
  void NoteOpened() { opened_.fetch_add(1); }

  const ConnConfig cfg_;
  const size_t maxIdle_;
  mutable std::mutex mu_;
  std::vector<Idle> idle_;  // most recently given back last
  std::atomic<bool> retired_{false};
  std::atomic<int64_t> opened_{0};
  std::atomic<int64_t> reused_{0};
  std::shared_ptr<const LossObserver> lossObserver_;  // under mu_
};
using ConnSourcePtr = std::shared_ptr<ConnSource>;

class DBPool {
 public:
  explicit DBPool(ConnConfig cfg);
  // Takes and gives back its connection through source.
  explicit DBPool(ConnSourcePtr source);
  ~DBPool();
  DBPool(const DBPool&) = delete;
  DBPool& operator=(const DBPool&) = delete;

  std::pair<RowsPtr, utils::Error> Query(std::string_view sql, const SqlArgs& args);
  // A text query read row by row from the server: the first keepRows rows
  // are kept, the rest only counted; *total gets the number of rows.
  std::pair<RowsPtr, utils::Error> QueryUpTo(std::string_view sql, size_t keepRows, size_t* total);
  // A text query read row by row from the server: fn gets each row as it
  // arrives and nothing is kept; false from fn drops the rows after it.
  // *total (when given) gets the number of rows the server sent.
  using RowFn = std::function<bool(const std::vector<DbValue>& row)>;
  utils::Error QueryEach(std::string_view sql, const RowFn& fn, size_t* total = nullptr);
  // A text query read row by row from the server, each row handed over in
  // place (no copy): cols gets the columns once before the first row, fn
  // each row; false from either drops the rows after it. Nothing is kept,
  // so the memory held does not grow with the result.
  using ColumnsFn = std::function<bool(const std::vector<ColumnInfo>& cols)>;
  using RawRowFn = std::function<bool(const RawRow& row)>;
  utils::Error QueryRaw(std::string_view sql, const ColumnsFn& cols, const RawRowFn& fn, size_t* total = nullptr);
  // A query with its arguments bound (values typed, as Query gives them),
  // or a text one without, read row by row from the server: cols gets the
  // columns before the first row, fn each row (valid during the call);
  // false from either drops the rows after it.
  utils::Error QueryEach(std::string_view sql, const SqlArgs& args, const ColumnsFn& cols, const RowFn& fn);
  // Connects when not yet connected, then asks the server.
  utils::Error Ping();

  bool InTx() const { return inTx_; }
  // The server's id of the session held now (the client's, no round trip);
  // 0 while none is held.
  uint64_t SessionId() const;

  // Closes the server connection; later statements connect again.
  utils::Error Close();


  // This pool's sessions' lock wait (LockWaitFor of its settings), and a
  // lower one for the session held now and those made later, from the next
  // statement on; sec at or above the base, or negative, goes back to it.
  int LockWait() const { return LockWaitFor(cfg_); }
  void LowerLockWait(int sec);

  const ConnConfig& Config() const { return cfg_; }
  const ConnSourcePtr& Source() const { return source_; }

 private:
  // Writes, the reads of a writer and transactions: through the pool's
  // DBConn (writer.h). Fetch sends sql as it stands.
  friend class DBConn;
  std::pair<RowsPtr, utils::Error> Fetch(std::string_view sql, const SqlArgs& args);
  std::pair<ExecResult, utils::Error> Exec(std::string_view sql, const SqlArgs& args);
  // Transactions on the same server connection. A connection lost inside a
  // transaction is not made again until Commit or Rollback has reported it.
  // repeatableRead: at REPEATABLE READ, whatever the session's default.
  utils::Error Begin(bool repeatableRead = false);
  utils::Error Commit();
  utils::Error Rollback();

  utils::Error Connect();
  // TCP keep-alive and a bound on unacknowledged data for a new connection.
  static void KeepAlive(MYSQL* my);
  utils::Error ClientError();
  // err, with the server's address after a network error.
  utils::Error NoteServer(utils::Error err) const;
  // Drops the connection after a network-level failure, or one the client
  // library already ended. Called with no result or statement of it left.
  void AfterError(const utils::Error& err);
  // The error of a failed call on st (the connection's when st has none).
  utils::Error StmtFailure(MYSQL_STMT* st);
  utils::Error Ready();
  // Makes the session fresh for the next user of the source; false when it
  // is not fit to be kept (Close tells one it found lost, as any call).
  bool ResetForReuse();
  // Where the rows of a streamed query go instead of being kept.
  struct RowSink {
    const RowFn* each = nullptr;
    const ColumnsFn* cols = nullptr;
    const RawRowFn* raw = nullptr;
  };
  // With total or a sink: streamed (mysql_use_result), keeping keepRows
  // rows, or none when a sink takes them.
  std::pair<RowsPtr, utils::Error> RunText(std::string_view sql, bool wantRows, ExecResult* res,
                                           size_t keepRows = SIZE_MAX, size_t* total = nullptr,
                                           const RowSink* sink = nullptr);
  // With a sink: read row by row from the server (no stored result).
  std::pair<RowsPtr, utils::Error> RunPrepared(std::string_view sql, const SqlArgs& args, bool wantRows,
                                               ExecResult* res, const RowSink* sink = nullptr);
  // The two above without the drop of a lost connection (AfterError), which
  // comes after these return, their results and statement freed.
  std::pair<RowsPtr, utils::Error> ReadText(std::string_view sql, bool wantRows, ExecResult* res, size_t keepRows,
                                            size_t* total, const RowSink* sink);
  std::pair<RowsPtr, utils::Error> ReadPrepared(std::string_view sql, const SqlArgs& args, bool wantRows,
                                                ExecResult* res, const RowSink* sink);

  ConnConfig cfg_;
  ConnSourcePtr source_;
  MYSQL* my_ = nullptr;
  bool inTx_ = false;
  bool txLost_ = false;
  utils::Error lostErr_;
  std::chrono::steady_clock::time_point usedAt_{};  // the latest call on the session held began
  int lockWait_ = -1;         // the lowered lock wait asked for; -1 the base
  int sessionLockWait_ = -1;  // the one the session held now runs with; -1 the base
};

// A read's text as sent: sql (its trailing ';' and blanks cut) as a
// parenthesised query expression under a statement-level read-only
// transaction. A session-wide read-only mode would not do: any text may
// set it back (SET SESSION TRANSACTION READ WRITE, SET tx_read_only=0,
// SET STATEMENT … FOR a write), where a parenthesised expression admits
// no statement but a query. A CTE (WITH) and SHOW are no query expression
// here, and are refused too.
inline constexpr std::string_view kReadOnlyPrefix = "SET STATEMENT tx_read_only=1 FOR (";
std::string ReadOnlyText(std::string_view sql);

// Opens a pool for the driver ("mysql" is the only one) and the connection
// string; the string is parsed here, the server is not contacted. A
// non-empty dbname replaces the database of the string; it must pass
// IsValidDBName.
std::pair<std::unique_ptr<DBPool>, utils::Error> OpenDB(std::string_view driverName, std::string_view connString,
                                                        std::string_view dbname = {});
// The same checks and parsing as OpenDB, giving a source of kept connections.
std::pair<ConnSourcePtr, utils::Error> OpenConnSource(std::string_view driverName, std::string_view connString,
                                                      std::string_view dbname = {});


}  // namespace dbutils

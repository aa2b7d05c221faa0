// Writer and WriteTxn: the only ways to run a statement that writes (Exec,
// ExecSql) or to open and end a transaction on a DBConn. A Writer is made
// only with a WriteKey, and a WriteKey only by the makers of the three ways
// to write, each of which keeps its rules:
//  - The SQL-text pass (a queued SQL text): each text is marked, its
//    transaction's loss is told to the session book, and a text lost on the
//    wire runs again only once the book finds its session gone or ended.
//  - The callback queue (a keyed callback): each callback gets the Writer
//    of its worker's connection, runs in a transaction (one write: in
//    autocommit), and is run again, in its key's order, when it was cut
//    before its COMMIT, or at it when it is safe to run twice
//    (DBExecRerun::kWhenCut), and then only once the session book lets it.
//  - WriteTxn (a transaction of a request or a job run), made only by the
//    request frame (PrjHttpServ::RequestFrame) and the job frame
//    (tollgate::RunJobTransaction): its owner answers (a request) or
//    records (a job run) its failure, including the fault of the
//    transaction (DBConn::TxFault), and runs it again only when the
//    session book lets it. The DAO's writers take the Writer of one.
// Writes that are no data writes hold a key of their own, named for what
// they do: the schema's DDL at start (tollgate::SchemaWrites) and the
// session book's KILL (SessionBook). The session settings a pool makes
// itself (dbpool.h) need none. The holders that are no class of this
// unit (the pass, the schema, tests) make their Writers one way, with
// KeyHolder<Holder>, whose maker only Holder reaches; each Holder is
// defined only in its own files. Tests and benchmarks make keys in one
// place (dbtest::TestWrites, tests/support/test_writes.h), which exists
// only in their builds: its friendship is declared only where
// TAVO_TEST_WRITES is defined, which the test support library and the
// benchmarks define and no unit of the program does.
//
// Thread rule: as the DBConn they write on (one task at a time).
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "dbconn.h"

namespace PrjDBUtils {
class DBQueueTask;
}
namespace PrjHttpServ {
class RequestFrame;
}
namespace tollgate {
struct JobFrame;
struct SchemaWrites;
namespace sqltext {
struct PassWrites;
}
}  // namespace tollgate
#ifdef TAVO_TEST_WRITES
namespace dbtest {
struct TestWrites;
}
#endif

namespace dbutils {

template <class Holder>
class KeyHolder;

// Made where it is used, never kept nor handed on: it cannot be copied.
class WriteKey {
 public:
  WriteKey(const WriteKey&) = delete;
  WriteKey& operator=(const WriteKey&) = delete;

 private:
  WriteKey() = default;
  friend class WriteTxn;
  friend class SessionBook;
  friend class PrjDBUtils::DBQueueTask;
  friend class KeyHolder<tollgate::sqltext::PassWrites>;
  friend class KeyHolder<tollgate::SchemaWrites>;
#ifdef TAVO_TEST_WRITES
  friend class KeyHolder<dbtest::TestWrites>;
#endif
};

// The statement-level writes of one DBConn. Reads stay on the DBConn.
// Neither copied nor moved: its holder hands it out by reference only, so
// the Writer of a WriteTxn never outlives nor leaves it.
class Writer {
 public:
  Writer(DBConn& c, WriteKey) : c_(&c) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // A Writer of a WriteTxn refused at its begin (BeginError), or whose
  // transaction it ended (Commit, RollBack), runs nothing: each call
  // answers that refusal.
  std::pair<ExecResult, utils::Error> Exec(std::string_view sql, const SqlArgs& args = {}) {
    if (refused_) return {ExecResult{}, refused_};
    return c_->Exec(sql, args);
  }
  std::pair<int64_t, utils::Error> ExecSql(std::string_view sql, const SqlArgs& args = {}) {
    if (refused_) return {-1, refused_};
    return c_->ExecSql(sql, args);
  }
  // The rows of a statement of the writer: a read in its transaction (a
  // locking read), or a write that answers rows (INSERT … RETURNING).
  std::pair<RowsPtr, utils::Error> Query(std::string_view sql, const SqlArgs& args = {}) {
    if (refused_) return {nullptr, refused_};
    return c_->Fetch(sql, args);
  }
  // The transaction of a Writer a WriteTxn hands out is the WriteTxn's:
  // its users leave these to it.
  utils::Error BeginTrans(bool repeatableRead = false) {
    if (refused_) return refused_;
    return c_->BeginTrans(repeatableRead);
  }
  utils::Error Commit() { return c_->Commit(); }
  utils::Error RollBack() { return c_->RollBack(); }
  utils::Error AutoDoneTrans() { return c_->AutoDoneTrans(); }
  DBConn& Conn() const { return *c_; }

 private:
  friend class WriteTxn;
  DBConn* const c_;
  utils::Error refused_;
};

// The key of a holder named in WriteKey: its Writers, made by Holder only.
template <class Holder>
class KeyHolder {
  friend Holder;
  static Writer Of(DBConn& c) { return Writer(c, WriteKey()); }
};

// A transaction of a request or a job run: begins on the connection (its
// failure in BeginError, nothing ran then), hands out the Writer, and ends
// with Commit or RollBack; one still open at destruction is rolled back.
// kAutocommit opens none: each statement is its own transaction (or joins
// one the connection has open), for an owner that writes statements whose
// failures it answers one by one. kRepeatableRead: a transaction at
// REPEATABLE READ whatever the server's default, for a locking read of a
// missing row that must lock its gap.
// Made only by the frames that answer or record its failure: the request
// frame (PrjHttpServ::RequestFrame, requestframe.h, which refuses one for a
// request already answered) and the job frame
// (tollgate::JobFrame, RunJobTransaction).
class WriteTxn {
 public:
  enum Mode { kTransaction, kAutocommit, kRepeatableRead };
  ~WriteTxn();
  WriteTxn(const WriteTxn&) = delete;
  WriteTxn& operator=(const WriteTxn&) = delete;

  const utils::Error& BeginError() const { return beginErr_; }
  Writer& Write() { return w_; }
  DBConn& Conn() const { return w_.Conn(); }
  // What the owner must not commit over (DBConn::TxFault).
  const utils::Error& Fault() const { return w_.Conn().TxFault(); }
  // Both end the transaction begun here; nothing without one.
  utils::Error Commit();
  utils::Error RollBack();
  bool Open() const { return open_; }

 private:
  explicit WriteTxn(DBConn& c, Mode mode = kTransaction);
  // One refused before it began: BeginError is refused, and its Writer
  // runs nothing.
  WriteTxn(DBConn& c, utils::Error refused);
  // After a Commit or RollBack: open_ as the connection is; once the
  // transaction ended, the Writer runs nothing.
  void Ended();
  friend class PrjHttpServ::RequestFrame;
  friend struct tollgate::JobFrame;
#ifdef TAVO_TEST_WRITES
  friend struct dbtest::TestWrites;
#endif

  Writer w_;
  utils::Error beginErr_;
  bool open_ = false;
};

}  // namespace dbutils

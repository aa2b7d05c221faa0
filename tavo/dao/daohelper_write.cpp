// DAOHelper: what writes (records, statements, batches, restores), each
// through the caller's Writer (writer.h). The reads are in daohelper.cpp.
#include "daohelper.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <cctype>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "databackup.h"
#include "datasource.h"
#include "fileutil.h"
#include "fmt.h"
#include "logger.h"
#include "strutil.h"

namespace PrjDBUtils {

namespace {

// Column names are compared through this, so a record's key matches its column in any case. The
// cast to unsigned char is needed: tolower on a negative char is undefined, and the bytes of
// non-ASCII names are negative where char is signed.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& ch : out) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return out;
}

// An empty list becomes ";", of length 1. That is why the filters test size() > 1 before they
// treat a list as having names in it.
std::string WithSemicolon(std::string s) {
  if (s.empty() || s.back() != ';') s += ';';
  return s;
}

// The search is for the name together with its semicolon, so the list must end in one: "a;b" holds
// a but not b, "a;b;" holds both. Case counts here, unlike in the column look-ups.
bool Holds(const std::string& list, const std::string& name) { return list.find(name + ";") != std::string::npos; }

// A plain value, such as a number or a string, counts as empty as well: it has no members to
// write.
bool IsEmptyRecord(const std::optional<SuperValue>& rec) {
  if (!rec) return true;
  if (rec->IsObject() || rec->IsArray()) return rec->Length() == 0;
  return true;
}

// Attempts of an upsert of its own transaction that lost a deadlock; the
// loser waits a short, growing, jittered time first, so writers of one gap
// do not meet again in step.
constexpr int kUpsertTries = 10;

void WaitBeforeRetry(int attempt) {
  // One generator per thread, each seeded on its own: no lock is needed, and two threads that lost
  // together draw different waits.
  thread_local std::minstd_rand jitter(std::random_device{}());
  const int most = 1 << std::min(attempt, 7);  // ms: 2, 4, … 128
  // The remainder runs from 0 to most - 1, so the sleep is 1 to most ms: attempt 3 gives most = 8
  // and a wait of 1 to 8 ms. From attempt 7 on the ceiling stays at 128.
  std::this_thread::sleep_for(std::chrono::milliseconds(1 + static_cast<int>(jitter() % most)));
}

// A transaction this file begins on the caller's Writer, outside one of the
// caller's: rolled back when still open on the way out.
class OwnTxn {
 public:
  explicit OwnTxn(dbutils::Writer& w) : w_(w) {}
  ~OwnTxn() {
    // open_ is true only for a transaction begun here, so one of the caller's is never rolled back
    // by this object. InTrans() covers one that has ended in the meantime.
    if (open_ && w_.Conn().InTrans()) (void)w_.RollBack();
  }
  // A copy would hold the same open_ and end the same transaction a second time.
  OwnTxn(const OwnTxn&) = delete;
  OwnTxn& operator=(const OwnTxn&) = delete;
  utils::Error Begin(bool repeatableRead) {
    utils::Error err = w_.BeginTrans(repeatableRead);
    open_ = !err;
    return err;
  }
  utils::Error Commit() {
    utils::Error err = w_.Commit();
    // Taken from the connection, not from err: when a failed COMMIT leaves the transaction open,
    // the destructor still rolls it back.
    open_ = w_.Conn().InTrans();
    return err;
  }
  void RollBack() {
    if (open_ && w_.Conn().InTrans()) (void)w_.RollBack();
    open_ = false;
  }

 private:
  dbutils::Writer& w_;
  bool open_ = false;
};

// Inserts the row of b's key, or updates it when there: one writer at a
// time per key. The look-up locks the key (SELECT ... FOR UPDATE), in a
// transaction of its own unless the caller's is open, so a second writer
// waits for the first one's insert and then updates: a missing row's gap
// is locked at REPEATABLE READ, which its own transaction runs at whatever
// the server's default (READ COMMITTED locks no gap); a caller's
// transaction keeps its own level. Two look-ups of one
// missing row may deadlock at their inserts: the loser is rolled back and,
// in a transaction of its own, tried again. op: 1 update, 2 insert.
std::tuple<int, int64_t, std::string, utils::Error> LockedUpOrInsert(dbutils::Writer& w, dbutils::RecUpdateUpbuilder& b,
                                                                     const std::string& keyFields,
                                                                     const std::string& table) {
  // Built before any transaction begins, so a record without its key values is turned away with
  // nothing to undo.
  const std::string where = b.BuildWhere(keyFields);
  if (where.empty()) return {0, 0, std::string(), utils::Error("需要指定更新主键的值")};
  // Decided once, before the first attempt: later, InTrans() would also be true for a transaction
  // begun by the loop itself.
  const bool own = !w.Conn().InTrans();
  for (int attempt = 1;; attempt++) {
    // Without a transaction of its own: statements in the caller's.
    OwnTxn tx(w);
    if (own) {
      if (auto err = tx.Begin(true)) return {0, 0, std::string(), err};
    }
    // Stays 0 when the look-up fails; callers pass it on to after() as the kind of write, so
    // AfterUpdateFunc can see a 0 there.
    int op = 0;
    std::string sql = utils::Sprintf("select 1 as id from %s where %s for update", table, where);
    auto [found, err] = w.Query(sql);
    bool any = false;
    while (!err && found && found->Next()) any = true;
    int64_t n = 0;
    if (!err) {
      op = any ? 1 : 2;
      sql = any ? b.BuildUpdate(table, keyFields) : b.BuildInsert(table);
      auto [rows, xerr] = w.ExecSql(sql);
      n = rows;
      err = xerr;
    }
    if (own) {
      if (err) {
        // Done here and not left to tx's destructor, which runs only when this pass of the loop
        // ends, after WaitBeforeRetry: the locks would be held through the sleep.
        tx.RollBack();
      } else {
        err = tx.Commit();
      }
    }
    // 1213 is MySQL's deadlock error, for which the server rolls back the whole transaction. In a
    // caller's transaction the earlier statements are gone too, so repeating just this one would
    // be wrong and the error goes back to the caller. With kUpsertTries at 10 there are at most
    // nine waits; the tenth error is returned.
    if (own && err && dbutils::DbErrorNumber(err) == 1213 && attempt < kUpsertTries) {
      WaitBeforeRetry(attempt);
      continue;
    }
    // The statement returned is the last one built: the SELECT when the look-up failed, otherwise
    // the update or insert, also when the COMMIT failed.
    return {op, err ? 0 : n, std::move(sql), std::move(err)};
  }
}

const utils::Error& NoTableErr() {
  static const utils::Error e("请指定更新表名");
  return e;
}

// Extras come from resource definitions and are used again with every
// request: a name that is no column of the table is warned about the first
// time only. The set is bounded; past its size nothing more is warned.
constexpr size_t kMaxWarnedExtras = 1024;

void WarnDroppedExtra(const std::string& table, std::string_view name) {
  static std::mutex mu;
  static std::set<std::pair<std::string, std::string>, std::less<>> warned;
  {
    // The lock covers only the set; its block closes before the logger is called, so a slow log
    // does not hold up other threads.
    std::lock_guard lk(mu);
    if (warned.size() >= kMaxWarnedExtras) return;
    // emplace reports false for a pair that is already there, so look-up and insertion are one
    // step under the lock.
    if (!warned.emplace(table, std::string(name)).second) return;
  }
  utils::GlobalLogger()->WarnTypef("DB", "表[%s]没有字段[%s],附加值已忽略", utils::LogText(table), utils::LogText(name));
}

}  // namespace

// Example: "name;age" with Keyfields "id" gives "name;age;id;", so a field filter never drops the
// key. Keyfields is copied in as it is now and must be set first. An empty list stays empty, which
// means no filter. Passing Fields back in only repeats the keys ("name;age;id;id;"), which changes
// nothing for Holds.
void DAOHelper::ConfigFields(const std::string& columns) {
  std::string f = columns;
  if (!f.empty()) {
    f = WithSemicolon(f);
    f += Keyfields;
    f = WithSemicolon(f);
  }
  Fields = std::move(f);
}

dbutils::RecUpdateUpbuilderPtr DAOHelper::newBuilder() const {
  auto b = dbutils::NewRecUpdateUpbuilder();
  b->FieldPrefix = FieldPrefix;
  b->FieldSuffix = FieldSuffix;
  // Backticks are the default only when neither side is configured; a prefix or suffix set alone
  // is kept as it stands.
  if (FieldPrefix.empty() && FieldSuffix.empty()) {
    b->FieldPrefix.assign(1, '`');
    b->FieldSuffix.assign(1, '`');
  }
  if (OnRecUpSetValue) b->OnSetValue = OnRecUpSetValue;
  if (OnConvertSQLValueFunc) b->OnConvertSQLValueFunc = OnConvertSQLValueFunc;
  return b;
}

// Runs for failed statements too, with err set. The callback is called before the writing method
// returns, and for LockedUpOrInsert after its own transaction has ended, so it can no longer be
// part of that one.
void DAOHelper::after(const SuperValue& rec, int upType, int64_t rows, const std::string& sql,
                      const utils::Error& err) {
  if (AfterUpdateFunc) AfterUpdateFunc(*this, rec, upType, rows, sql, err);
}

// Every member of rec[member] under the table's spelling of its column;
// nulls are written as NULL. Names that are no column of the table are left
// out, so no record key is ever written as a name, and warned about once per
// table and name.
void DAOHelper::setExtras(dbutils::RecUpdateUpbuilder& b, const SuperValue& rec, const char* member) const {
  auto ex = rec.ValueByName(member);
  if (!ex || !ex->IsObject()) return;
  ex->Range([&](std::string_view key, const SuperValue&) {
    const std::string lk = Lower(key);
    auto it = std::find(TableColumns.begin(), TableColumns.end(), lk);
    if (it == TableColumns.end()) {
      WarnDroppedExtra(Updatetable, key);
      return true;
    }
    // TableColumns and tableSpelling_ are filled in step by innerRecActionEx, so the position
    // found in the lower-case list is also that of the table's own spelling. Extras can therefore
    // only be set after those lists are loaded.
    const std::string& col = tableSpelling_[static_cast<size_t>(it - TableColumns.begin())];
    auto var = ex->VarByName(key);
    std::visit(
        [&](const auto& x) {
          using T = std::remove_cvref_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::monostate>) b.SetValue(col, std::any());
          else b.SetValue(col, std::any(x));
        },
        var);
    return true;
  });
}

// The common path of the record writes: check may stop it, the table's columns are loaded, the
// record's members are filtered and mapped into a new builder, before may change or stop it, and
// action builds and runs the statement. A stop by check or before returns 0 rows and no error, so
// the caller can't tell it from a write that touched nothing.
DAOResult DAOHelper::innerRecActionEx(dbutils::Writer& w, const std::optional<SuperValue>& rec, std::string ignore,
                                      const CheckFn& check, const BeforeBuildFn& before, const ActionFn& action) {
  dbutils::DBConn& c = w.Conn();
  if (check && !check(c)) return {0, "", utils::Error()};
  // action gets a null builder here. The methods whose action uses b refuse a missing record
  // before they call this.
  if (!rec) return action(w, nullptr);
  // Loaded anew on each call, since Updatetable may have changed. These are members of the helper,
  // so one helper must not serve two threads at the same time.
  TableColumns.clear();
  tableSpelling_.clear();
  auto [cols, cerr] = dbutils::GetColumnsByTable(c, Updatetable);
  if (cerr) return {-1, "", cerr};
  for (auto& col : cols) {
    // The lower-case copy is made first because the next line moves col away.
    TableColumns.push_back(Lower(col));
    tableSpelling_.push_back(std::move(col));
  }
  if (!ignore.empty() && ignore.back() != ';') ignore += ';';
  auto b = newBuilder();
  if (rec->IsObject()) {
    rec->Range([&](std::string_view keyv, const SuperValue&) {
      const std::string key(keyv);
      // The two lists go by different names: ignore is matched with the record's key, Fields with
      // the name after KeyFieldMap. With "nm" mapped to "name", ignore needs "nm;" and Fields
      // needs "name;".
      if (ignore.size() > 1 && Holds(ignore, key)) return true;
      const std::string mapped = KeyFieldMap.Get(key, key);
      const std::string lk = Lower(mapped);
      auto it = std::find(TableColumns.begin(), TableColumns.end(), lk);
      // Unlike setExtras, this drops names that are no column without a warning: records may carry
      // members meant for other uses, such as "__insert".
      if (it == TableColumns.end()) return true;
      if (Fields.size() > 1 && !Holds(Fields, mapped)) return true;
      dbutils::CheckSetUpdateVal2(*b, *rec, tableSpelling_[static_cast<size_t>(it - TableColumns.begin())], key);
      return true;
    });
  }
  if (before && !before(c, *b)) return {0, "", utils::Error()};
  return action(w, b.get());
}

DAOResult DAOHelper::InsertEx(dbutils::Writer& w, const std::optional<SuperValue>& rec, const std::string& ignore,
                              const CheckFn& check, const BeforeBuildFn& before) {
  if (Updatetable.empty()) return {0, "", NoTableErr()};
  if (IsEmptyRecord(rec)) return {0, "", utils::Error("请指定更新的数据")};
  return innerRecActionEx(w, rec, ignore, check, before, [&](dbutils::Writer& wr, dbutils::RecUpdateUpbuilder* b) {
    b->SetIgnoreInsertFields(IngoreInsertFields);
    setExtras(*b, *rec, "__insert");
    std::string sql = b->BuildInsert(Updatetable);
    auto [n, err] = wr.ExecSql(sql);
    after(*rec, dbutils::UpTypeInsert, err ? 0 : n, sql, err);
    return DAOResult{n, sql, err};
  });
}

DAOResult DAOHelper::UpdateEx(dbutils::Writer& w, const std::optional<SuperValue>& rec, const std::string& ignore,
                              const CheckFn& check, const BeforeBuildFn& before) {
  if (Updatetable.empty()) return {0, "", NoTableErr()};
  // Only a missing record is refused, while InsertEx refuses an empty one too: here before can
  // still put values into the builder.
  if (!rec) return {0, "", utils::Error("请指定更新的数据")};
  return innerRecActionEx(w, rec, ignore, check, before, [&](dbutils::Writer& wr, dbutils::RecUpdateUpbuilder* b) {
    setExtras(*b, *rec, "__update");
    std::string sql = b->BuildUpdate(Updatetable, Keyfields);
    auto [n, err] = wr.ExecSql(sql);
    after(*rec, dbutils::UpTypeUpdate, err ? 0 : n, sql, err);
    return DAOResult{n, sql, err};
  });
}

DAOResult DAOHelper::InsertOrUpdate(dbutils::Writer& w, const std::optional<SuperValue>& rec,
                                    const std::string& upIgnore, const std::string& ignore, const CheckFn& check,
                                    const BeforeBuildFn& before) {
  if (Updatetable.empty()) return {0, "", NoTableErr()};
  if (!rec) return {0, "", utils::Error("请指定更新的数据")};
  return innerRecActionEx(w, rec, ignore, check, before, [&](dbutils::Writer& wr, dbutils::RecUpdateUpbuilder* b) {
    b->KeyFields = Keyfields;
    b->Uptablename = Updatetable;
    // The caller's list replaces IngoreUpdateFields for this call; the two are not joined.
    if (!upIgnore.empty()) b->SetIgnoreUpdateFields(upIgnore);
    else if (!IngoreUpdateFields.empty()) b->SetIgnoreUpdateFields(IngoreUpdateFields);
    b->SetIgnoreInsertFields(IngoreInsertFields);
    // Whether the row is inserted or updated is known only after the locked look-up, so the extras
    // are left to this hook, which is told the kind. It holds rec by reference and must not
    // outlive the call.
    b->BeforeBuildFunc = [this, &rec](dbutils::RecUpdateUpbuilder& bb, int upType) {
      if (upType == dbutils::UpTypeInsert) setExtras(bb, *rec, "__insert");
      else if (upType == dbutils::UpTypeUpdate) setExtras(bb, *rec, "__update");
      return true;
    };
    auto [op, n, sql, err] = LockedUpOrInsert(wr, *b, Keyfields, Updatetable);
    after(*rec, op, n, sql, err);
    return DAOResult{n, sql, err};
  });
}

// Differs from InsertOrUpdate in where extra values come from: "__insert" and "__update" of the
// record are not read, and beforeUpdate sets them on the builder instead.
DAOResult DAOHelper::InsertOrUpdateEx(dbutils::Writer& w, const std::optional<SuperValue>& rec,
                                      const BeforeUpdateFn& beforeUpdate) {
  if (Updatetable.empty()) return {0, "", NoTableErr()};
  if (!rec) return {0, "", utils::Error("请指定更新的数据")};
  return innerRecActionEx(w, rec, "", nullptr, nullptr, [&](dbutils::Writer& wr, dbutils::RecUpdateUpbuilder* b) {
    b->KeyFields = Keyfields;
    b->Uptablename = Updatetable;
    if (!IngoreUpdateFields.empty()) b->SetIgnoreUpdateFields(IngoreUpdateFields);
    b->SetIgnoreInsertFields(IngoreInsertFields);
    b->BeforeBuildFunc = [&wr, &beforeUpdate](dbutils::RecUpdateUpbuilder& bb, int upType) {
      if (beforeUpdate && (upType == dbutils::UpTypeInsert || upType == dbutils::UpTypeUpdate))
        beforeUpdate(wr.Conn(), upType, bb);
      return true;
    };
    auto [op, n, sql, err] = LockedUpOrInsert(wr, *b, Keyfields, Updatetable);
    after(*rec, op, n, sql, err);
    return DAOResult{n, sql, err};
  });
}

// The condition comes from the keyFields argument, not from the member Keyfields.
DAOResult DAOHelper::Delete(dbutils::Writer& w, const std::optional<SuperValue>& rec, const std::string& keyFields,
                            const BeforeDeleteFn& beforeDelete) {
  if (!rec) return {0, "", utils::Error("没有指定删除条件")};
  // Returns true whatever beforeDelete does: that hook can change the builder but can't call off
  // the delete.
  BeforeBuildFn before = [&](dbutils::DBConn&, dbutils::RecUpdateUpbuilder& b) {
    if (beforeDelete) beforeDelete(b);
    return true;
  };
  return innerRecActionEx(w, rec, "", nullptr, before, [&](dbutils::Writer& wr, dbutils::RecUpdateUpbuilder* b) {
    std::string sql = b->BuildDelete(Updatetable, keyFields);
    // An empty statement is taken to mean there is no condition. It returns before ExecSql and
    // before AfterUpdateFunc.
    if (sql.empty()) return DAOResult{0, "", utils::Error("没有指定删除条件")};
    auto [n, err] = wr.ExecSql(sql);
    after(*rec, dbutils::UpTypeDelete, err ? 0 : n, sql, err);
    return DAOResult{n, sql, err};
  });
}

// The statement's text comes back only with a failure, along with -1 rows; on success the text is
// empty.
DAOResult DAOHelper::ExecSQL(dbutils::Writer& w, const std::string& sql) {
  auto [n, err] = w.ExecSql(sql);
  if (err) return {-1, sql, err};
  return {n, "", utils::Error()};
}

DAOResult DAOHelper::ExecuteBatchSQL(dbutils::Writer& w, const std::vector<std::string>& sqls) {
  return dbutils::ExecuteBatchSQL(w, sqls);
}

}  // namespace PrjDBUtils

namespace PrjDBUtils {

namespace {

// Range works through a callback; with the items in a vector the callers can use return, break and
// continue in a plain loop.
std::vector<SuperValue> BatchItems(const SuperValue& list) {
  std::vector<SuperValue> items;
  list.Range([&](std::string_view, const SuperValue& v) {
    items.push_back(v);
    return true;
  });
  return items;
}

}  // namespace

// Writes the items one after another and stops at the first error, returning the sum so far and
// the last statement. No transaction is opened around the list: unless the caller has one open,
// items before the failing one stay written. The columns are read again for each item.
DAOResult DAOHelper::BatchUpdateWith(dbutils::Writer& w, const SuperValue& batch, const std::string& ignore,
                                     int upType, const BatchBeforeExFn& before, bool skipEmptyUpdate) {
  if (Updatetable.empty()) return {0, "", NoTableErr()};
  auto list = batch.ValueByName("list");
  if (!list) return {0, "", utils::Error()};
  int64_t sum = 0;
  std::string last;
  for (const SuperValue& item : BatchItems(*list)) {
    auto [n, sql, err] = innerRecActionEx(
        w, item, ignore, nullptr, nullptr, [&](dbutils::Writer& wr, dbutils::RecUpdateUpbuilder* b) {
          // A nonzero upType holds for the whole batch; with 0 each item chooses by its
          // "__uptype". Whatever is neither insert nor update goes to the locked upsert below.
          const int t = upType != 0 ? upType : static_cast<int>(item.AsInt64("__uptype", 0));
          b->BeforeBuildFunc = [&](dbutils::RecUpdateUpbuilder& bb, int op) {
            if (op == dbutils::UpTypeInsert || op == dbutils::UpTypeUpdate) before(bb, op, item);
            return true;
          };
          if (t == dbutils::UpTypeInsert || t == dbutils::UpTypeUpdate) {
            std::string s = t == dbutils::UpTypeInsert ? b->BuildInsert(Updatetable)
                                                       : b->BuildUpdate(Updatetable, Keyfields);
            // With skipEmptyUpdate, an item that leaves nothing to update counts as 0 rows and the
            // batch goes on; AfterUpdateFunc is not called for it.
            if (skipEmptyUpdate && s.empty() && t == dbutils::UpTypeUpdate) return DAOResult{0, "", utils::Error()};
            auto [rows, e] = wr.ExecSql(s);
            after(item, t, rows, s, e);
            return DAOResult{rows, s, e};
          }
          auto [op, rows, s, e] = LockedUpOrInsert(wr, *b, Keyfields, Updatetable);
          after(item, op, rows, s, e);
          return DAOResult{rows, s, e};
        });
    sum += n;
    last = sql;
    if (err) return {sum, last, err};
  }
  return {sum, last, utils::Error()};
}

DAOResult DAOHelper::BatchUpdate(dbutils::Writer& w, const SuperValue& batch, const std::string& ignore, int upType,
                                 const BatchBeforeFn& fn) {
  return BatchUpdateWith(
      w, batch, ignore, upType,
      [&](dbutils::RecUpdateUpbuilder& bb, int op, const SuperValue&) {
        if (op == dbutils::UpTypeInsert) {
          bb.SetIgnoreInsertFields(IngoreInsertFields);
          // The extras are those of the batch, not of the item, so one "__insert" object beside
          // "list" applies to every inserted row. fn comes after them and sees the builder with
          // the extras set.
          setExtras(bb, batch, "__insert");
        } else {
          bb.SetIgnoreUpdateFields(IngoreUpdateFields);
          setExtras(bb, batch, "__update");
        }
        if (fn) fn(bb, op);
      },
      false);
}

// Leaves the ignore lists and the extras to fn, which also gets the item, so values can differ
// from row to row.
DAOResult DAOHelper::BatchUpdateEx(dbutils::Writer& w, const SuperValue& batch, const std::string& ignore,
                                   int upType, const BatchBeforeExFn& fn) {
  return BatchUpdateWith(
      w, batch, ignore, upType,
      [&](dbutils::RecUpdateUpbuilder& bb, int op, const SuperValue& item) {
        if (fn) fn(bb, op, item);
      },
      true);
}

DAOResult DAOHelper::UpdateBatch(dbutils::Writer& w, const SuperValue& batch, const BatchErrorFn& errFn) {
  // The batch's table, keys and fields are stored in the helper and stay in force after this call.
  if (batch.Exists("table")) Updatetable = dbutils::QuoteIdent(batch.AsString("table", ""));
  if (batch.Exists("keyfields")) Keyfields = batch.AsString("keyfields", "");
  // Must follow the line that sets Keyfields, since ConfigFields appends the keys to the list.
  ConfigFields(batch.Exists("fields") ? batch.AsString("fields", "") : Fields);
  const std::string upIgnore = WithSemicolon(batch.AsString("ignoreupfields", IngoreUpdateFields));
  const int64_t ignoreErr = batch.AsInt64("ignoreerr", 0);
  auto list = batch.ValueByName("list");
  if (!list) return {0, "", utils::Error()};
  const bool trans = batch.AsInt64("trans", 0) == 1;
  utils::Error result;
  std::string failed;
  int64_t sum = 0;
  // In the caller's transaction when one is open, else in one of its own.
  const bool own = trans && !w.Conn().InTrans();
  // Without a Begin this object does nothing, so it can stand here for batches that run in the
  // caller's transaction or in none.
  OwnTxn tx(w);
  if (own) {
    if (auto e = tx.Begin(false)) return {0, "", e};
  }
  for (const SuperValue& item : BatchItems(*list)) {
    const int64_t flag = item.AsInt64("____upflag", 0);
    if (item.IsObject()) item.RemoveKey("____upflag");
    auto [n, sql, err] =
        innerRecActionEx(w, item, "", nullptr, nullptr, [&](dbutils::Writer& wr, dbutils::RecUpdateUpbuilder* b) {
          // The numbers are the reverse of LockedUpOrInsert's op: here 1 inserts and 2 updates.
          // Other values let the database decide. AfterUpdateFunc is not called for any of them.
          if (flag == 1 || flag == 2) {
            std::string s = flag == 1 ? b->BuildInsert(Updatetable) : b->BuildUpdate(Updatetable, Keyfields);
            auto [rows, e] = wr.ExecSql(s);
            return DAOResult{rows, s, e};
          }
          b->KeyFields = Keyfields;
          b->Uptablename = Updatetable;
          b->SetIgnoreUpdateFields(upIgnore);
          return dbutils::ExecuteUpOrInsertByRecUp(wr, *b);
        });
    if (!err) {
      sum += n;
      continue;
    }
    if (trans) {
      // The rows before the failure are to be undone as well, so none are reported. In a caller's
      // transaction nothing is rolled back here: the caller has to do it on seeing the error. As
      // this comes before the ignoreerr test, ignoreerr has no effect when trans is 1.
      sum = 0;
      result = err;
      failed = sql;
      break;
    }
    if (ignoreErr != 0) {
      // The failure is handed to errFn only; result stays clear and the next item is tried.
      if (errFn) errFn(sql, err);
      continue;
    }
    result = err;
    failed = sql;
    break;
  }
  if (own) {
    if (result) tx.RollBack();
    else if (auto e = tx.Commit()) result = e;
  }
  return {sum, failed, result};
}

}  // namespace PrjDBUtils

namespace PrjDBUtils {

// Reads blocks separated by empty lines: first "table,keys", then the column names, then one row
// per line with its values in column order. counter is the state: 0 awaits the header, 1 the
// columns, and from 2 on it is 2 plus the rows written. Three rows of which one fails leave it at
// 4, which adds 2 to count.
std::pair<int64_t, utils::Error> DAOHelper::RestoreTable(dbutils::Writer& w, std::istream& in,
                                                         const RestoreColsFn& colsFn, const RestoreFailFn& failFn) {
  int64_t counter = 0;
  int64_t count = 0;
  utils::Error last;
  std::vector<std::string> cols;
  dbutils::RecUpdateUpbuilder b;
  b.FieldPrefix.assign(1, '`');
  b.FieldSuffix.assign(1, '`');
  utils::ReadPerLine(in, [&](int64_t, std::string_view line) {
    if (line.empty()) {
      if (counter > 2) count += counter - 2;
      counter = 0;
      return true;
    }
    if (counter == 0) {
      // Only the first comma separates: "t1,id;code" gives the table t1 and the keys "id;code".
      const auto comma = line.find(',');
      // Without a table name the block's rows are skipped.
      const std::string_view table = line.substr(0, comma);
      Updatetable = table.empty() ? std::string() : dbutils::QuoteIdent(table);
      if (comma != std::string_view::npos) Keyfields = std::string(line.substr(comma + 1));
      counter = 1;
      return true;
    }
    if (counter == 1) {
      cols.clear();
      for (size_t pos = 0;;) {
        const size_t next = line.find(',', pos);
        cols.emplace_back(line.substr(pos, next == std::string_view::npos ? std::string_view::npos : next - pos));
        if (next == std::string_view::npos) break;
        pos = next + 1;
      }
      std::vector<std::string> lower;
      if (!Updatetable.empty()) {
        auto [tcols, terr] = dbutils::GetColumnsByTable(w.Conn(), Updatetable);
        for (const auto& t : tcols) lower.push_back(Lower(t));
      }
      for (auto& c : cols) {
        // Names that are no column of the table are blanked, not removed, because values are found
        // by position. With a,x,b and no column x, the row 1,2,3 still writes a=1 and b=3.
        if (std::find(lower.begin(), lower.end(), Lower(c)) == lower.end()) c.clear();
      }
      counter = 2;
      if (colsFn && !colsFn(*this, cols)) return false;
      return true;
    }
    if (Updatetable.empty()) return true;
    auto [row, perr] = wrapper::NewSVFromBuf(line);
    if (perr || !row) {
      // A row that can't be parsed is reported to failFn alone; last keeps errors of statements
      // only.
      if (failFn) return failFn(std::string(line), perr ? perr : utils::Error("bad row"));
      return true;
    }
    // One builder serves all rows; without this, values of the previous row would carry over.
    b.Clear();
    for (size_t i = 0; i < cols.size(); ++i) {
      if (cols[i].empty()) continue;
      std::visit(
          [&](const auto& x) {
            using T = std::remove_cvref_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::monostate>) b.SetValue(cols[i], std::any());
            else b.SetValue(cols[i], std::any(x));
          },
          row->VarByIdx(static_cast<int64_t>(i)));
    }
    std::string sql;
    utils::Error err;
    // With keys, a row that is already there is updated, so a restore can be repeated. Without
    // keys each row is a plain insert.
    if (!Keyfields.empty()) {
      auto [n, s, e] = dbutils::ExecuteUpOrInsertByDB(w, b, Keyfields, Updatetable);
      sql = s;
      err = e;
    } else {
      sql = b.BuildInsert(Updatetable);
      err = w.ExecSql(sql).second;
    }
    if (err) {
      // Only the latest error is kept. Without failFn the restore goes on to the next row; with
      // it, failFn's answer decides.
      last = err;
      if (failFn) return failFn(sql, err);
      return true;
    }
    ++counter;
    return true;
  });
  // The last block may end with the input and not with an empty line, so its rows are added here;
  // after an empty line counter is 0 and nothing is counted twice.
  if (counter > 2) count += counter - 2;
  return {count, last};
}

}  // namespace PrjDBUtils

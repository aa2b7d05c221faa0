// DAOHelper: the data-access object a request handler, job or loader uses on
// one data source. It opens at most one DBConn of its own on first need
// (PrepareDBConn) and keeps it until Close; the destructor calls Close, so
// the connection and its dbBlockCounter slot are given back on every way out.
//
// Every operation that writes takes the caller's Writer (writer.h), made by
// a frame that answers or records its failure (the request frame, the job
// frame), and runs on the Writer's connection, reads of the table's columns
// included: in the Writer's transaction when one is open, else each
// statement in autocommit. None opens a write session of its own.
//
// Record operations turn one SuperValue object into an INSERT, UPDATE,
// upsert or DELETE of Updatetable through a RecUpdateUpbuilder. Only members
// whose column (the key, or its KeyFieldMap entry) is a column of the table
// become columns, written in the table's own spelling; when the column list
// cannot be read the operation fails with that error. Without a field prefix
// and suffix from the data source, column names are backquoted. Updatetable
// and Keyfields are written as given: they come from code or definitions.
//
// Ignore lists and the Fields whitelist "hold" a name when "name;" occurs in
// their text.
//
// A member of the extras "__insert" / "__update" that is no column of the
// table is left out and warned about ("DB") once per table and name.
//
// Thread rule: a DAOHelper belongs to one task at a time and has no lock.
// The record of extras already warned about is process-wide, under its own
// lock.
#pragma once
#include <any>
#include <cstdint>
#include <functional>
#include <istream>
#include <ostream>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "dbconn.h"
#include "dbrows.h"
#include "writer.h"
#include "error.h"
#include "rowjson.h"
#include "sqlbuilder.h"
#include "sqlval.h"
#include "supervalue.h"
#include "reflect.h"
#include "syncmap_group.h"

namespace PrjDBUtils {

using wrapper::SuperValue;
// Affected rows, the statement run or tried, error.
using DAOResult = std::tuple<int64_t, std::string, utils::Error>;

class DAOHelper {
 public:
  using RecUpSetValueFn = dbutils::RecUpdateUpbuilder::SetValueFn;
  using ConvertSQLValueFn = dbutils::RecUpdateUpbuilder::ConvertFn;
  using GetParamFn = std::function<std::pair<bool, std::any>(const std::string& name)>;
  using AfterUpdateFn = std::function<void(DAOHelper& dao, const SuperValue& rec, int upType, int64_t rows,
                                           const std::string& sql, const utils::Error& err)>;
  using CheckFn = std::function<bool(dbutils::DBConn& c)>;
  using BeforeBuildFn = std::function<bool(dbutils::DBConn& c, dbutils::RecUpdateUpbuilder& b)>;
  using BeforeUpdateFn = std::function<void(dbutils::DBConn& c, int upType, dbutils::RecUpdateUpbuilder& b)>;
  using BeforeDeleteFn = std::function<void(dbutils::RecUpdateUpbuilder& b)>;
  // b is null for a run without record.
  using ActionFn = std::function<DAOResult(dbutils::Writer& w, dbutils::RecUpdateUpbuilder* b)>;
  using TargetFn = std::function<SuperValue()>;

  DAOHelper() = default;
  ~DAOHelper() { Close(); }
  DAOHelper(const DAOHelper&) = delete;
  DAOHelper& operator=(const DAOHelper&) = delete;

  std::string datasourceid;
  std::string repl_db_name;
  std::string Keyfields;
  std::string Updatetable;
  std::string IngoreInsertFields;
  std::string IngoreUpdateFields;
  std::string FieldPrefix;
  std::string FieldSuffix;
  utils::GSyncMapGroup<std::string, std::string> KeyFieldMap;
  int64_t MaxPackageRowCount = 0;
  RecUpSetValueFn OnRecUpSetValue;
  ConvertSQLValueFn OnConvertSQLValueFunc;
  GetParamFn OnGetParamFunc;
  AfterUpdateFn AfterUpdateFunc;
  std::vector<std::string> TableColumns;
  std::string Fields;
  dbutils::DBConnPtr DBConn;

  utils::Error PrepareDBConn();
  // Closes the connection (rolling back a transaction left open); none
  // without one.
  utils::Error Close();
  void ConfigFields(const std::string& columns);
  // Pairs record key, column name; an odd count throws
  // Panic("kv Pairs 长度必须是双数").
  DAOHelper& ConfKeyMap(const std::vector<std::string>& kv);
  std::pair<bool, std::any> GetParamVal(const std::string& name) const;
  void ResetForUpdate() {}

  DAOResult InsertEx(dbutils::Writer& w, const std::optional<SuperValue>& rec, const std::string& ignore,
                     const CheckFn& check, const BeforeBuildFn& before);
  DAOResult Insert(dbutils::Writer& w, const std::optional<SuperValue>& rec, const std::string& ignore,
                   const BeforeBuildFn& before) {
    return InsertEx(w, rec, ignore, nullptr, before);
  }
  DAOResult UpdateEx(dbutils::Writer& w, const std::optional<SuperValue>& rec, const std::string& ignore,
                     const CheckFn& check, const BeforeBuildFn& before);
  // Outside a transaction of the Writer's, the look-up and its write run in
  // one of their own at REPEATABLE READ, committed here.
  DAOResult InsertOrUpdate(dbutils::Writer& w, const std::optional<SuperValue>& rec, const std::string& upIgnore,
                           const std::string& ignore, const CheckFn& check, const BeforeBuildFn& before);
  DAOResult InsertOrUpdateEx(dbutils::Writer& w, const std::optional<SuperValue>& rec,
                             const BeforeUpdateFn& beforeUpdate);
  DAOResult Delete(dbutils::Writer& w, const std::optional<SuperValue>& rec, const std::string& keyFields,
                   const BeforeDeleteFn& beforeDelete);
  DAOResult ExecSQL(dbutils::Writer& w, const std::string& sql);
  DAOResult ExecuteBatchSQL(dbutils::Writer& w, const std::vector<std::string>& sqls);

  // The record pipeline shared by the operations above.
  DAOResult innerRecActionEx(dbutils::Writer& w, const std::optional<SuperValue>& rec, std::string ignore,
                             const CheckFn& check, const BeforeBuildFn& before, const ActionFn& action);

  // ---- Batches: the items of batch["list"] (array elements or object
  // members), each through the record pipeline; the sum of affected rows ----
  using BatchBeforeFn = std::function<void(dbutils::RecUpdateUpbuilder& b, int upType)>;
  using BatchBeforeExFn = std::function<void(dbutils::RecUpdateUpbuilder& b, int upType, const SuperValue& item)>;
  using BatchErrorFn = std::function<void(const std::string& sql, const utils::Error& err)>;
  // upType 2 insert, 1 update, 0 the item's "__uptype", else upsert; the
  // batch's "__insert"/"__update" extras go into every INSERT/UPDATE. The
  // first failing item stops the walk. Returns the last statement run.
  DAOResult BatchUpdate(dbutils::Writer& w, const SuperValue& batch, const std::string& ignore, int upType,
                        const BatchBeforeFn& fn);
  // As BatchUpdate without the object's ignore lists and extras; an empty
  // UPDATE is not run.
  DAOResult BatchUpdateEx(dbutils::Writer& w, const SuperValue& batch, const std::string& ignore, int upType,
                          const BatchBeforeExFn& fn);
  // Table, key columns and whitelist from the batch ("table" is backquoted),
  // "trans" 1 all or nothing: in the Writer's transaction when one is open
  // (a failure is left to its owner to roll back), else in one begun and
  // ended here; "ignoreerr" 1 reports failures to errFn
  // and goes on; each item's "____upflag" (1 insert, 2 update, else upsert)
  // is removed from it. Returns the failing statement, "" when none failed.
  DAOResult UpdateBatch(dbutils::Writer& w, const SuperValue& batch, const BatchErrorFn& errFn);

  // ---- Table backup and restore (DataBackup format) ----
  // "select * from <table>" written as one block; table comes from code.
  utils::Error BackupTable(std::ostream& out, const std::string& table, const std::string& keyFields);
  using RestoreColsFn = std::function<bool(DAOHelper& dao, std::vector<std::string>& cols)>;
  using RestoreFailFn = std::function<bool(const std::string& text, const utils::Error& err)>;
  // Rows written and the last statement failure. The stream's table name is
  // backquoted; the rows of a block without one are skipped. Stream columns
  // that are not columns of the table are skipped.
  std::pair<int64_t, utils::Error> RestoreTable(dbutils::Writer& w, std::istream& in, const RestoreColsFn& colsFn,
                                                const RestoreFailFn& failFn);

  // ---- Queries and lists ----
  // Rows copied into the target (an array: its length afterwards; else 1),
  // or 0 and the error. More rows than MaxPackageRowCount (when above 0):
  // "查询数量(%d)超出最大允许打包数量(%d)" and the target is not asked for; at
  // most the limit plus one rows are converted.
  std::pair<int64_t, utils::Error> ListEx(const std::string& sql, const TargetFn& target,
                                          const dbutils::TPreProcessRecCB& rowCb);
  using SqlTextFn = std::function<std::string()>;
  using BuilderFn = std::function<void(dbutils::SQLBuilder& sb)>;
  using PageFn = std::function<std::pair<int64_t, int64_t>()>;
  using CountFn = std::function<void(int64_t cnt)>;
  using SqlHookFn = std::function<void(std::string& sql)>;
  using SqlHookExFn = std::function<void(std::string& sql, int isCount)>;
  using SearchFn = std::function<void(const std::string& searchval, dbutils::SQLBuilder& where)>;
  using ErrorFn = std::function<void(const utils::Error& err)>;
  // Rows copied, the list text (the count text when that failed), error.
  using QueryResult = std::tuple<int64_t, std::string, utils::Error>;

  QueryResult QueryCustom(const SqlTextFn& countSql, const BuilderFn& selectFn, const BuilderFn& whereFn,
                          const BuilderFn& orderFn, const PageFn& pageFn, const dbutils::TPreProcessRecCB& rowCb,
                          const SqlHookFn& hook, const TargetFn& target, const CountFn& countFn);
  QueryResult QueryCustomEx(const SqlTextFn& countSql, const SqlTextFn& listSql,
                            const dbutils::TPreProcessRecCB& rowCb, const SqlHookExFn& hook, const TargetFn& target,
                            const CountFn& countFn);
  QueryResult QueryEx(const SqlTextFn& countSql, const BuilderFn& selectFn, const BuilderFn& whereFn,
                      const PageFn& pageFn, const dbutils::TPreProcessRecCB& rowCb, const TargetFn& target,
                      const CountFn& countFn) {
    return QueryCustom(countSql, selectFn, whereFn, nullptr, pageFn, rowCb, nullptr, target, countFn);
  }
  std::pair<int64_t, utils::Error> QueryData(const std::string& sql, const SuperValue& target,
                                             const dbutils::TPreProcessRecCB& rowCb);
  // "recid" with "recfield" selects one record (the column backquoted);
  // else "searchval" goes to searchFn; "reqcnt" 1 sets reply "cnt"; rows
  // "posi", "num" (default 20) go to reply "list".
  QueryResult QueryOrderby(const SuperValue& req, const SuperValue& reply, const SqlTextFn& countSql,
                           const BuilderFn& selectFn, const SearchFn& searchFn, const BuilderFn& whereFn,
                           const BuilderFn& orderFn, const dbutils::TPreProcessRecCB& rowCb);
  QueryResult Query(const SuperValue& req, const SuperValue& reply, const SqlTextFn& countSql,
                    const BuilderFn& selectFn, const SearchFn& searchFn, const BuilderFn& whereFn,
                    const dbutils::TPreProcessRecCB& rowCb) {
    return QueryOrderby(req, reply, countSql, selectFn, searchFn, whereFn, nullptr, rowCb);
  }
  // Every row appended to the target, no limit; failures go to errFn.
  bool List(const std::string& sql, const TargetFn& target, const ErrorFn& errFn,
            const dbutils::TPreProcessRecCB& rowCb);
  // The first row into the target; the number of rows of the result.
  std::pair<int64_t, utils::Error> FirstRecordAsJSON(const std::string& sql, const TargetFn& target,
                                                     const dbutils::TPreProcessRecCB& rowCb);
  std::pair<int64_t, utils::Error> RangeRows(const std::string& sql, const dbutils::RangeRowFn& fn);
  std::pair<int64_t, utils::Error> RangeRowsEx(const std::string& sql, const dbutils::RangeRowExFn& fn);
  // Rows the query returns, counted by walking them.
  std::pair<int64_t, utils::Error> RecordCount(const std::string& sql);
  // Refreshes m from the query: each row's record (key from keyMaker) is
  // taken from m or made by maker and stored, then assigned from the row
  // (AssignObjFromRec). When R has an integer field tagged type:"loadflag",
  // it is set to -1 on every record first and 0 on each loaded one, and the
  // records still at -1 are removed after the walk; a failing walk returns
  // its error and removes nothing. Other tasks may read m meanwhile: fields
  // they read while a reload runs must be atomics.
  template <class R, class K>
  utils::Error ReloadPojoListMap(const std::string& sql, const std::function<std::shared_ptr<R>()>& maker,
                                 const std::function<K(const dbutils::SqlRow&, const dbutils::ColumnNames&)>& keyMaker,
                                 utils::GSyncMapGroup<std::shared_ptr<R>, K>& m);
  static utils::Error AssertNoRecord(dbutils::DBConn& c, const std::string& msg, const std::string& sql);
  std::pair<std::optional<dbutils::SqlRow>, utils::Error> GetFirstRow(const std::string& sql,
                                                                      const dbutils::SqlArgs& args = {});

 private:
  // The walk of BatchUpdate and BatchUpdateEx: before runs for each insert
  // and update build; skipEmptyUpdate skips an UPDATE with nothing to set.
  DAOResult BatchUpdateWith(dbutils::Writer& w, const SuperValue& batch, const std::string& ignore, int upType,
                            const BatchBeforeExFn& before, bool skipEmptyUpdate);
  // TableColumns in the table's own spelling.
  std::vector<std::string> tableSpelling_;
  // The object's connection, or one for this call kept in `own`.
  std::pair<dbutils::DBConn*, utils::Error> innerConn(dbutils::DBConnPtr& own);
  void setExtras(dbutils::RecUpdateUpbuilder& b, const SuperValue& rec, const char* member) const;
  dbutils::RecUpdateUpbuilderPtr newBuilder() const;
  void after(const SuperValue& rec, int upType, int64_t rows, const std::string& sql, const utils::Error& err);
};

namespace detail {
template <class R>
void SetIntField(R& r, const std::string& name, int64_t v) {
  utils::VisitFieldByName(r, name, [&](const auto&, auto& f) {
    using M = std::remove_cvref_t<decltype(f)>;
    using U = typename utils::reflect::Unatomic<M>::type;
    if constexpr (std::is_integral_v<U> && !std::is_same_v<U, bool>) {
      if constexpr (!std::is_same_v<U, M>) f.store(static_cast<U>(v));
      else f = static_cast<U>(v);
    }
  });
}
template <class R>
int64_t GetIntField(R& r, const std::string& name) {
  int64_t out = 0;
  utils::VisitFieldByName(r, name, [&](const auto&, auto& f) {
    using M = std::remove_cvref_t<decltype(f)>;
    using U = typename utils::reflect::Unatomic<M>::type;
    if constexpr (std::is_integral_v<U> && !std::is_same_v<U, bool>) {
      if constexpr (!std::is_same_v<U, M>) out = static_cast<int64_t>(f.load());
      else out = static_cast<int64_t>(f);
    }
  });
  return out;
}
}  // namespace detail

template <class R, class K>
utils::Error DAOHelper::ReloadPojoListMap(
    const std::string& sql, const std::function<std::shared_ptr<R>()>& maker,
    const std::function<K(const dbutils::SqlRow&, const dbutils::ColumnNames&)>& keyMaker,
    utils::GSyncMapGroup<std::shared_ptr<R>, K>& m) {
  const auto probe = maker();
  const std::string flag = utils::GetObjectFieldNameByTag(probe.get(), "type", "loadflag");
  if (!flag.empty()) {
    m.Range([&](const K&, const std::shared_ptr<R>& r) {
      if (r) detail::SetIntField(*r, flag, -1);
      return true;
    });
  }
  utils::Error assignErr;
  auto [n, err] = RangeRowsEx(sql, [&](int64_t, const dbutils::SqlRow& row, const dbutils::ColumnNames& cols,
                                       const utils::Error&) {
    const K key = keyMaker(row, cols);
    auto rec = m.LoadOrStoreFunc(key, [&] { return maker(); });
    if (!rec) return true;
    dbutils::AssignObjFromRec(rec.get(), row, cols);
    if (!flag.empty()) detail::SetIntField(*rec, flag, 0);
    return true;
  });
  if (err) return err;
  if (!flag.empty()) {
    std::vector<K> gone;
    m.Range([&](const K& k, const std::shared_ptr<R>& r) {
      if (r && detail::GetIntField(*r, flag) == -1) gone.push_back(k);
      return true;
    });
    for (const auto& k : gone) m.Remove(k);
  }
  return {};
}

using DAOHelperPtr = std::unique_ptr<DAOHelper>;

inline DAOHelperPtr NewDAOHelper(const std::string& dsid) {
  auto d = std::make_unique<DAOHelper>();
  d->datasourceid = dsid;
  d->MaxPackageRowCount = 10000;
  return d;
}

inline DAOHelperPtr NewDAOHelperEx(const std::string& dsid, const std::string& dbname) {
  auto d = NewDAOHelper(dsid);
  d->repl_db_name = dbname;
  return d;
}

}  // namespace PrjDBUtils

// DAOHelper: the data-access object a request handler, job or loader uses on
// one data source. It opens at most one DBConn of its own on first need
// (PrepareDBConn) and keeps it until Close; the destructor calls Close, so
// the connection and its dbBlockCounter slot are given back on every way out.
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
// Thread rule: a DAOHelper belongs to one task at a time and has no lock.
#pragma once
#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "dbconn.h"
#include "dbrows.h"
#include "error.h"
#include "rowjson.h"
#include "sqlval.h"
#include "supervalue.h"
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
  using ActionFn = std::function<DAOResult(dbutils::DBConn& c, dbutils::RecUpdateUpbuilder* b)>;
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
  // AutoDoneTrans, then closes the connection; none without one.
  utils::Error Close();
  void ConfigFields(const std::string& columns);
  // Pairs record key, column name; an odd count throws
  // Panic("kv Pairs 长度必须是双数").
  DAOHelper& ConfKeyMap(const std::vector<std::string>& kv);
  std::pair<bool, std::any> GetParamVal(const std::string& name) const;
  void ResetForUpdate() {}

  DAOResult InsertEx(const std::optional<SuperValue>& rec, const std::string& ignore, const CheckFn& check,
                     const BeforeBuildFn& before);
  DAOResult Insert(const std::optional<SuperValue>& rec, const std::string& ignore, const BeforeBuildFn& before) {
    return InsertEx(rec, ignore, nullptr, before);
  }
  DAOResult UpdateEx(const std::optional<SuperValue>& rec, const std::string& ignore, const CheckFn& check,
                     const BeforeBuildFn& before);
  DAOResult InsertOrUpdate(const std::optional<SuperValue>& rec, const std::string& upIgnore,
                           const std::string& ignore, const CheckFn& check, const BeforeBuildFn& before);
  DAOResult InsertOrUpdateEx(const std::optional<SuperValue>& rec, const BeforeUpdateFn& beforeUpdate);
  DAOResult Delete(const std::optional<SuperValue>& rec, const std::string& keyFields,
                   const BeforeDeleteFn& beforeDelete);
  DAOResult ExecSQL(const std::string& sql);
  DAOResult ExecuteBatchSQL(const std::vector<std::string>& sqls);

  // The record pipeline shared by the operations above.
  DAOResult innerRecActionEx(const std::optional<SuperValue>& rec, std::string ignore, const CheckFn& check,
                             const BeforeBuildFn& before, const ActionFn& action);

  // ---- Queries and lists ----
  // Rows copied into the target (an array: its length afterwards; else 1),
  // or 0 and the error. More rows than MaxPackageRowCount (when above 0):
  // "查询数量(%d)超出最大允许打包数量(%d)" and the target is not asked for; at
  // most the limit plus one rows are converted.
  std::pair<int64_t, utils::Error> ListEx(const std::string& sql, const TargetFn& target,
                                          const dbutils::TPreProcessRecCB& rowCb);
  std::pair<int64_t, utils::Error> RangeRows(const std::string& sql, const dbutils::RangeRowFn& fn);
  std::pair<int64_t, utils::Error> RangeRowsEx(const std::string& sql, const dbutils::RangeRowExFn& fn);
  // Rows the query returns, counted by walking them.
  std::pair<int64_t, utils::Error> RecordCount(const std::string& sql);
  static utils::Error AssertNoRecord(dbutils::DBConn& c, const std::string& msg, const std::string& sql);
  std::pair<std::optional<dbutils::SqlRow>, utils::Error> GetFirstRow(const std::string& sql,
                                                                      const dbutils::SqlArgs& args = {});

 private:
  // TableColumns in the table's own spelling.
  std::vector<std::string> tableSpelling_;
  // The object's connection, or one for this call kept in `own`.
  std::pair<dbutils::DBConn*, utils::Error> innerConn(dbutils::DBConnPtr& own);
  void setExtras(dbutils::RecUpdateUpbuilder& b, const SuperValue& rec, const char* member) const;
  dbutils::RecUpdateUpbuilderPtr newBuilder() const;
  void after(const SuperValue& rec, int upType, int64_t rows, const std::string& sql, const utils::Error& err);
};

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

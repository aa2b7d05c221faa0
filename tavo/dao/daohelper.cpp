// DAOHelper: the connection, its settings and the reads (lists, queries,
// backups). What writes is in daohelper_write.cpp.
#include "daohelper.h"

#include "failure_note.h"

#include <algorithm>
#include <chrono>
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

// Does nothing while a connection is held, so each operation may call it first. The field prefix
// and suffix are read only when a connection is newly opened, and they overwrite whatever was set
// on the object before. On failure DBConn stays empty and the next call tries again.
utils::Error DAOHelper::PrepareDBConn() {
  if (DBConn) return {};
  auto [c, err] = PrjConf::GetDBConnVarDBName(datasourceid, repl_db_name);
  if (err) {
    utils::NoteFailure(utils::FailureKind::kDatabase, err);
    return err;
  }
  if (!c) return utils::Error("no connection");
  DBConn = std::move(c);
  auto [pre, suf] = PrjConf::GetDBConfigFieldPrefixAndSuffix(datasourceid);
  FieldPrefix = std::move(pre);
  FieldSuffix = std::move(suf);
  return {};
}

// The pointer is moved out first, so the object counts as unconnected even when closing fails. A
// second call, such as the destructor's after an explicit Close, finds nothing and returns no
// error; a later PrepareDBConn opens a new connection.
utils::Error DAOHelper::Close() {
  auto c = std::move(DBConn);
  DBConn.reset();
  if (!c) return {};
  return c->Close();
}

DAOHelper& DAOHelper::ConfKeyMap(const std::vector<std::string>& kv) {
  // Checked before the first Set, so a throw leaves KeyFieldMap as it was.
  if (kv.size() % 2 != 0) throw utils::Panic("kv Pairs 长度必须是双数");
  for (size_t i = 0; i + 1 < kv.size(); i += 2) KeyFieldMap.Set(kv[i], kv[i + 1]);
  return *this;
}

std::pair<bool, std::any> DAOHelper::GetParamVal(const std::string& name) const {
  if (OnGetParamFunc) return OnGetParamFunc(name);
  return {false, std::any()};
}

// The returned pointer is borrowed and is valid only while DBConn or own lives. With a connection
// already held, own stays empty and the caller has nothing to close. Otherwise the new one goes
// into own, not DBConn, and the field prefix and suffix are not loaded.
std::pair<dbutils::DBConn*, utils::Error> DAOHelper::innerConn(dbutils::DBConnPtr& own) {
  if (DBConn) return {DBConn.get(), utils::Error()};
  auto [c, err] = PrjConf::GetDBConnVarDBName(datasourceid, repl_db_name);
  if (err) return {nullptr, err};
  if (!c) return {nullptr, utils::Error("no connection")};
  own = std::move(c);
  return {own.get(), utils::Error()};
}

std::pair<int64_t, utils::Error> DAOHelper::ListEx(const std::string& sql, const TargetFn& target,
                                                   const dbutils::TPreProcessRecCB& rowCb) {
  dbutils::DBConnPtr own;
  // Closes only a connection opened for this call, on every return path. It is declared after own
  // and therefore destroyed first, while the pointer it refers to still exists.
  struct Closer {
    dbutils::DBConnPtr& c;
    ~Closer() {
      if (c) c->Close();
    }
  } closer{own};
  auto [c, cerr] = innerConn(own);
  if (cerr) return {-1, cerr};
  // One row above the limit is enough to notice an overflow: a limit of 10000 gives a cap of
  // 10001. A limit of 0 or less means no cap.
  const size_t cap = MaxPackageRowCount > 0 ? static_cast<size_t>(MaxPackageRowCount) + 1 : SIZE_MAX;
  size_t total = 0;
  auto [rows, cols, err] = dbutils::GetRowListWithColumnsUpTo(*c, sql, cap, &total);
  if (err) return {0, err};
  if (MaxPackageRowCount > 0 && total > static_cast<size_t>(MaxPackageRowCount))
    return {0, utils::Errorf("查询数量(%d)超出最大允许打包数量(%d)", static_cast<int64_t>(total), MaxPackageRowCount)};
  // Asked for only once the query and the limit check have passed, so a failure there leaves the
  // caller's target alone. An empty result still asks for it, then returns 0 whatever the array
  // already holds.
  SuperValue t = target ? target() : SuperValue();
  if (rows.empty()) return {0, utils::Error()};
  if (t.IsArray()) {
    if (auto e = dbutils::JsonCopyFromRowsAndColumnWithCb3(t, rows, cols, rowCb)) return {0, e};
    return {t.Length(), utils::Error()};
  }
  // A target that is not an array takes the first row only; further rows are ignored and the count
  // is still 1.
  if (auto e = dbutils::JsonCopyFromRowAndColumnWithCb3(t, rows.front(), cols, rowCb)) return {0, e};
  return {1, utils::Error()};
}

// Opens the object's connection if needed and keeps it for later calls. A count of -1 means that
// no connection could be had, so the query never ran.
std::pair<int64_t, utils::Error> DAOHelper::RangeRows(const std::string& sql, const dbutils::RangeRowFn& fn) {
  if (auto err = PrepareDBConn()) return {-1, err};
  auto [n, err] = dbutils::RangeRows(*DBConn, fn, sql);
  return {n, err};
}

std::pair<int64_t, utils::Error> DAOHelper::RangeRowsEx(const std::string& sql, const dbutils::RangeRowExFn& fn) {
  if (auto err = PrepareDBConn()) return {-1, err};
  auto [n, err] = dbutils::RangeRowsEx(*DBConn, fn, sql);
  return {n, err};
}

std::pair<int64_t, utils::Error> DAOHelper::RecordCount(const std::string& sql) {
  if (auto err = PrepareDBConn()) return {-1, err};
  auto [n, err] = dbutils::GetRowCount(*DBConn, sql);
  return {n, err};
}

// Runs on the connection passed in, so the check sees what that connection's open transaction
// sees. A failing query returns its own error; msg is returned only when rows were found.
utils::Error DAOHelper::AssertNoRecord(dbutils::DBConn& c, const std::string& msg, const std::string& sql) {
  auto [n, err] = dbutils::GetRowCount(c, sql);
  if (err) return err;
  if (n > 0) return utils::Error(msg);
  return {};
}

std::pair<std::optional<dbutils::SqlRow>, utils::Error> DAOHelper::GetFirstRow(const std::string& sql,
                                                                               const dbutils::SqlArgs& args) {
  if (auto err = PrepareDBConn()) return {std::nullopt, err};
  return dbutils::GetFirstRow(*DBConn, sql, args);
}

}  // namespace PrjDBUtils

namespace PrjDBUtils {

namespace {

// " AND " or " WHERE " (unless the condition wrote its own), then the condition.
void AppendCond(dbutils::SQLBuilder& sb, const dbutils::SQLBuilder& cond, bool honourCondFlag) {
  // Without this an empty condition would leave a bare WHERE or AND at the end of the statement.
  if (cond.Len() == 0) return;
  // A statement that already has its WHERE is continued with AND. Otherwise WHERE is added, except
  // when honourCondFlag is set and the condition's own flag says that it brings one.
  if (sb.Whereflag == 1) sb.AddAny(" AND ");
  else if (!(honourCondFlag && cond.Whereflag == 1)) sb.Where();
  sb.Add(cond);
}

}  // namespace

// The condition is built once and used in both the count and the list statement, so both cover the
// same rows. An empty count text skips the count and countFn; a failing count ends the call before
// the list is read.
DAOHelper::QueryResult DAOHelper::QueryCustom(const SqlTextFn& countSql, const BuilderFn& selectFn,
                                              const BuilderFn& whereFn, const BuilderFn& orderFn,
                                              const PageFn& pageFn, const dbutils::TPreProcessRecCB& rowCb,
                                              const SqlHookFn& hook, const TargetFn& target,
                                              const CountFn& countFn) {
  if (auto err = PrepareDBConn()) return {0, "", err};
  dbutils::SQLBuilder sb, cond;
  if (whereFn) whereFn(cond);
  const std::string ctext = countSql ? countSql() : std::string();
  if (!ctext.empty()) {
    sb.AddAny(ctext);
    AppendCond(sb, cond, true);
    std::string sql = sb.String();
    // The hook may rewrite the statement, and it is the rewritten text that is run and returned.
    // It is called once for the count and again for the list.
    if (hook) hook(sql);
    auto [v, err] = dbutils::GetFirstVal(*DBConn, sql);
    if (err) return {0, sql, err};
    if (countFn) countFn(v ? v->AsInt64(0) : 0);
    // The same builder is used for the list, so the count text must go first.
    sb.Reset("");
  }
  auto [skip, num] = pageFn ? pageFn() : std::pair<int64_t, int64_t>{-1, 0};
  if (selectFn) selectFn(sb);
  AppendCond(sb, cond, true);
  if (orderFn) orderFn(sb);
  // Paging needs a start of 0 or more and a positive size: {0, 20} adds a limit, while {0, 0} and
  // the default {-1, 0} read without one.
  if (skip >= 0 && num > 0) sb.Limit(skip, num);
  std::string sql = sb.String();
  if (hook) hook(sql);
  auto [n, err] = ListEx(sql, target, rowCb);
  return {n, sql, err};
}

// Takes finished statements and adds neither condition nor paging. The hook's second argument is 1
// for the count text and 0 for the list text.
DAOHelper::QueryResult DAOHelper::QueryCustomEx(const SqlTextFn& countSql, const SqlTextFn& listSql,
                                                const dbutils::TPreProcessRecCB& rowCb, const SqlHookExFn& hook,
                                                const TargetFn& target, const CountFn& countFn) {
  if (auto err = PrepareDBConn()) return {0, "", err};
  std::string ctext = countSql ? countSql() : std::string();
  if (!ctext.empty()) {
    if (hook) hook(ctext, 1);
    auto [v, err] = dbutils::GetFirstVal(*DBConn, ctext);
    if (err) return {0, ctext, err};
    if (countFn) countFn(v ? v->AsInt64(0) : 0);
  }
  std::string sql = listSql ? listSql() : std::string();
  if (hook) hook(sql, 0);
  auto [n, err] = ListEx(sql, target, rowCb);
  return {n, sql, err};
}

std::pair<int64_t, utils::Error> DAOHelper::QueryData(const std::string& sql, const SuperValue& target,
                                                      const dbutils::TPreProcessRecCB& rowCb) {
  // The lambdas capture by reference, which holds because they are called before QueryCustomEx
  // returns. The MaxPackageRowCount limit applies here too, through ListEx.
  auto [n, s, err] = QueryCustomEx(nullptr, [&] { return sql; }, rowCb, nullptr, [&] { return target; }, nullptr);
  return {n, err};
}

DAOHelper::QueryResult DAOHelper::QueryOrderby(const SuperValue& req, const SuperValue& reply,
                                               const SqlTextFn& countSql, const BuilderFn& selectFn,
                                               const SearchFn& searchFn, const BuilderFn& whereFn,
                                               const BuilderFn& orderFn, const dbutils::TPreProcessRecCB& rowCb) {
  if (auto err = PrepareDBConn()) return {0, "", err};
  dbutils::SQLBuilder sb, cond;
  auto recid = req.ValueByName("recid");
  // A recid that is present but holds no value does not count as an id, and the request is treated
  // as a search.
  const bool byId = recid && !std::holds_alternative<std::monostate>(req.VarByName("recid"));
  if (byId) {
    const std::string field = dbutils::QuoteIdent(req.AsString("recfield", ""));
    std::visit([&](const auto& x) { cond.EqualValues(field, x); }, req.VarByName("recid"));
  } else {
    const std::string sv = req.AsString("searchval", "");
    if (!sv.empty() && searchFn) searchFn(sv, cond);
  }
  // Runs for a look-up by recid as well as for a search, so the caller's own restrictions apply to
  // both.
  if (whereFn) whereFn(cond);
  // The count is left out for a look-up by recid, and reply then gets no "cnt" from here.
  if (req.AsInt64("reqcnt", 0) == 1 && !byId) {
    if (countSql) {
      sb.AddAny(countSql());
      if (cond.Len() > 0) sb.AddAny(" WHERE ").Add(cond);
      auto [v, err] = dbutils::GetFirstVal(*DBConn, sb.String());
      if (err) return {0, sb.String(), err};
      reply.SetKeyValue("cnt", v ? v->AsInt64(0) : int64_t{0});
      sb.Reset("");
    } else {
      reply.SetKeyValue("cnt", int64_t{0});
    }
  }
  const int64_t posi = req.AsInt64("posi", 0);
  const int64_t num = req.AsInt64("num", 20);
  if (selectFn) selectFn(sb);
  AppendCond(sb, cond, false);
  if (orderFn) orderFn(sb);
  // The limit is always written, unlike in QueryCustom: posi 40 and num 20 give " LIMIT 40, 20 ",
  // which skips 40 rows. Both are integers by now, so no request text reaches this clause. A num
  // above MaxPackageRowCount can still make ListEx refuse the result.
  sb.AddAny(utils::Sprintf(" LIMIT %d, %d ", posi, num));
  auto list = reply.ValueByName("list");
  // ListEx copies just one row into anything but an array, so a missing or different "list" is
  // replaced by an empty array. An existing array is kept with its elements.
  if (!list || !list->IsArray()) {
    auto [arr, aerr] = wrapper::NewSVFromBuf("[]");
    if (arr) reply.SetKeyValue("list", *arr);
  }
  const std::string sql = sb.String();
  auto [n, err] = ListEx(sql, [&] { return reply.ValueByName("list").value_or(SuperValue()); }, rowCb);
  return {n, sql, err};
}

// Returns true even on failure, so errFn is the only way to learn of one. The connection, query
// and copy steps share one err, and the first failure skips the steps after it.
bool DAOHelper::List(const std::string& sql, const TargetFn& target, const ErrorFn& errFn,
                     const dbutils::TPreProcessRecCB& rowCb) {
  dbutils::DBConnPtr own;
  struct Closer {
    dbutils::DBConnPtr& c;
    ~Closer() {
      if (c) c->Close();
    }
  } closer{own};
  auto [c, cerr] = innerConn(own);
  utils::Error err = cerr;
  if (!err) {
    auto [rows, cols, qerr] = dbutils::GetRowListWithColumns(*c, sql);
    err = qerr;
    if (!err) {
      SuperValue t = target ? target() : SuperValue();
      err = dbutils::JsonCopyFromRowsAndColumnWithCb3(t, rows, cols, rowCb);
    }
  }
  if (err && errFn) errFn(err);
  return true;
}

// Reads the whole result but copies one row: a query yielding 3 rows fills the target from the
// first and returns 3.
std::pair<int64_t, utils::Error> DAOHelper::FirstRecordAsJSON(const std::string& sql, const TargetFn& target,
                                                              const dbutils::TPreProcessRecCB& rowCb) {
  dbutils::DBConnPtr own;
  struct Closer {
    dbutils::DBConnPtr& c;
    ~Closer() {
      if (c) c->Close();
    }
  } closer{own};
  auto [c, cerr] = innerConn(own);
  if (cerr) return {-1, cerr};
  auto [rows, cols, err] = dbutils::GetRowListWithColumns(*c, sql);
  if (err) return {0, err};
  SuperValue t = target ? target() : SuperValue();
  if (rows.empty()) return {0, utils::Error()};
  // A row with more values than there are column names is refused before anything is copied.
  if (rows.front().size() > cols.size()) return {0, utils::Error("columns is less than row")};
  if (auto e = dbutils::JsonCopyFromRowAndColumnWithCb3(t, rows.front(), cols, rowCb)) return {0, e};
  return {static_cast<int64_t>(rows.size()), utils::Error()};
}

}  // namespace PrjDBUtils

namespace PrjDBUtils {

utils::Error DAOHelper::BackupTable(std::ostream& out, const std::string& table, const std::string& keyFields) {
  if (auto err = PrepareDBConn()) return err;
  dbutils::DataBackup bk(out);
  auto [rows, cols, err] = dbutils::GetRowListWithColumns(*DBConn, utils::Sprintf("select * from %s", table));
  // For an empty table neither the table header nor any row is written, so its block carries no
  // table name.
  if (!err && !rows.empty()) {
    bk.WriteTable(table, keyFields, cols);
    for (const auto& row : rows) bk.WriteRow(row);
  }
  // Also reached when the read failed, so the block is ended in the stream before the error is
  // returned.
  bk.EndBlock();
  return err;
}

}  // namespace PrjDBUtils

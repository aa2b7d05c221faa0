#include "web_common.h"

#include <cstdio>
#include <optional>

#include "daohelper.h"
#include "datasource.h"
#include "logger.h"
#include "rowjson.h"
#include "sqlval.h"
#include "sqlmask.h"
#include "consoletrace.h"
#include "request_dblog.h"

namespace tollgate {

std::string stranalysis(std::string_view projects) {
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t comma = projects.find(',', start);
    const auto piece = projects.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (start > 0) out += ',';
    out += dbutils::ToSQLVal(std::any(std::string(piece)));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

bool HasProjectFilter(std::string_view projects) { return !projects.empty() && projects != "*"; }

std::string ProjectCondition(std::string_view column, std::string_view projects) {
  if (!HasProjectFilter(projects)) return {};
  std::string out = " AND ";
  out += column;
  out += " IN (";
  out += stranalysis(projects);
  out += ')';
  return out;
}

std::string RouteDataSource(PrjHttpUtils::HttpRec& rec, const std::string& def, bool requestMayChoose) {
  if (!requestMayChoose) return def;
  std::string id = rec.QryAsString("datasourceid", "");
  return id.empty() ? def : id;
}

void PrintStatementLine(const std::string& sql) { dbutils::TraceStatement(sql); }

void ReplyRowList(PrjHttpUtils::HttpRec& rec, const dbutils::SqlRowList& rows, const dbutils::ColumnNames& cols) {
  if (rows.empty()) {
    rec.ResponseJSONValues("code", -1);
    return;
  }
  // The usual reply, {"list":[...],"code":0} escaped, is written straight
  // from the rows; other forms go through the reply tree.
  if (rec.EncodeJSONEscape && rec.Resp.Count() == 0) {
    std::string text = "{\"list\":";
    if (dbutils::AppendRowsAsJsonArray(text, rows, cols)) {
      text += ",\"code\":0}";
      rec.ResponseJSONText(std::move(text));
      return;
    }
  }
  dbutils::JsonCopyFromRowsAndColumn2(rec.Resp.ForceArrayByPath("list"), rows, cols);
  rec.ResponseJSONValues("code", 0);
}

std::pair<int, utils::Error> RunWebListQuery(const SysUserRec* user, PrjHttpUtils::HttpRec& rec,
                                             const WebListQuery& q) {
  auto log = utils::GlobalLogger();
  // Closed by its destructor on every way out.
  auto dao = PrjDBUtils::NewDAOHelper(q.datasourceid);
  if (auto err = dao->PrepareDBConn()) {
    if (!PrjConf::GetDataSource(q.datasourceid)) {
      // A data source the request names and no configuration has: the
      // client's mistake, warned about while held back (whatever the name).
      if (auto held = RequestDbFailureText("")) {
        log->WarnTypef("DB", "a request named data source [%s], which is not configured%s",
                       utils::LogText(q.datasourceid, 64), *held);
      }
    } else if (auto t = RequestDbFailureText(err.Text())) {
      log->ErrTypef("DB", "重载数据库配置时出现了异常：%s", *t);
    }
    dao->Close();
    return {0, err};
  }
  if (q.connectOnly) {
    dao->Close();
    return {0, {}};
  }

  std::string projects;
  if (q.projectFilter) {
    if (user != nullptr) {
      projects = user->project;
    } else {
      auto [caller, err] = CheckGetUserFromR(*rec.ReqR);
      if (!caller) {
        dao->Close();
        return {10002, err};
      }
      projects = caller->project;
    }
    if (!HasProjectFilter(projects)) projects.clear();
  }

  dbutils::SqlArgs args;
  const std::string sql = q.build(projects, args);
  if (q.printStatement) PrintStatementLine(sql);
  if (!q.reply && rec.EncodeJSONEscape && rec.Resp.Count() == 0) {
    // The usual list reply written row by row as the server sends them: the
    // request holds the reply text and one row.
    std::string text = "{\"list\":";
    auto [got, qerr] = dbutils::QueryRowsAsJsonArray(*dao->DBConn, sql, text, args);
    if (!qerr) {
      if (got.count == 0) {
        rec.ResponseJSONValues("code", -1);
      } else if (got.written) {
        text += ",\"code\":0}";
        rec.ResponseJSONText(std::move(text));
      } else {
        ReplyRowList(rec, got.rows, got.cols);
      }
      dao->Close();
      return {0, {}};
    }
    if (auto t = RequestDbFailureText(dbutils::MaskSqlErrorForDiagnostics(qerr.Text()))) {
      log->WarnTypef("SQL", "SQL(%s)执行异常:%s", dbutils::MaskSqlForDiagnostics(sql), *t);
    }
    dao->Close();
    return {0, qerr};
  }
  auto [rows, cols, err] = dbutils::GetRowListWithColumns(*dao->DBConn, sql, args);
  if (err) {
    if (auto t = RequestDbFailureText(dbutils::MaskSqlErrorForDiagnostics(err.Text()))) {
      log->WarnTypef("SQL", "SQL(%s)执行异常:%s", dbutils::MaskSqlForDiagnostics(sql), *t);
    }
    dao->Close();
    return {0, err};
  }
  if (q.reply) q.reply(rec, rows, cols);
  else ReplyRowList(rec, rows, cols);
  dao->Close();
  return {0, {}};
}

}  // namespace tollgate

/*
 * Issues keys to logged-in users and lets a request that carries such a key read station rows.
 * Both reading routes go through SitesOfKey, which opens the connection, has ProjectsOfKey turn
 * the key into its owner's project list and appends that list as a condition to the route's SQL.
 * An empty optional handed back along this path tells the handler to stop, because the reply is
 * either written already or left empty after a logged failure. Registration takes the user from
 * the login token instead and inserts one row.
 */
#include "developer.h"

#include <openssl/rand.h>

#include <array>
#include <optional>

#include "daohelper.h"
#include "dbrows.h"
#include "logger.h"
#include "requestframe.h"
#include "route_wrappers.h"
#include "web_common.h"
#include "rowjson.h"
#include "sqlbuilder.h"
#include "sqlval.h"
#include "request_dblog.h"

namespace tollgate {
namespace {

using PrjHttpUtils::HttpRec;
using wrapper::SuperValue;

// Both site statements end inside a WHERE clause, because SitesOfKey appends the project condition
// directly after the text.
constexpr const char* kSiteListSql =
    "SELECT fname, fcode, fmap, ftid, ffindaddr, factaddr, faddrurl, flinkman, flinktel, fimageUrl, fbelong,"
    " fcreatetime FROM gnss_device WHERE fstatus <> 0";
// The LEFT JOIN keeps a device that has no gnss_status row; its s columns are then null. The
// project column passed along with this text needs the d prefix to fit the alias.
constexpr const char* kSiteStatusSql =
    "SELECT d.fcode, s.finputvoltage, s.fbatteryvoltage, s.fram, d.fdesc, s.fver, s.ftemp, s.fcpu, s.flng,"
    " s.flat, s.fhigh, d.fwarnstatus FROM gnss_device d LEFT JOIN gnss_status s ON s.fid = d.ftid"
    " WHERE d.fstatus <> 0";

void LogConnFailure(const utils::Error& err) {
  if (auto t = RequestDbFailureText(err.Text())) utils::GlobalLogger()->ErrTypef("DB", "重载数据库配置时出现了异常：%s", *t);
}

// The statements built here carry their values inside the text, the developer key among them, so
// both the SQL and the error text are masked before they are logged.
void LogSqlFailure(const std::string& sql, const utils::Error& err) {
  if (auto t = RequestDbFailureText(dbutils::MaskSqlErrorForDiagnostics(err.Text()))) {
    utils::GlobalLogger()->WarnTypef("SQL", "SQL(%s)执行异常:%s", dbutils::MaskSqlForDiagnostics(sql), *t);
  }
}

// The owner's project list for the key, or a reply already written (none).
// Sets failed when a statement failed (reply left empty).
std::optional<std::string> ProjectsOfKey(PrjDBUtils::DAOHelper& dao, HttpRec& rec, const std::string& key) {
  dbutils::SQLBuilder sb;
  sb.SelectFields("fuserid", "fstatus").From("gnss_developer").Where().EqualValues("fkey", key);
  auto [rows, cols, err] = dbutils::GetRowListWithColumns(*dao.DBConn, sb.String());
  if (err) {
    LogSqlFailure(sb.String(), err);
    return std::nullopt;
  }
  // The size test also protects the two column reads that follow.
  if (rows.empty() || rows[0].size() < 2) {
    rec.ResponseJSONValues("code", -1, "msg", "用户未申请为开发者");
    return std::nullopt;
  }
  if (rows[0][1].AsString("") == "0") {
    rec.ResponseJSONValues("code", -1, "msg", "开发者权限被关闭");
    return std::nullopt;
  }
  const std::string owner = rows[0][0].AsString("");
  dbutils::SQLBuilder ub;
  ub.SelectFields("fproject").From("sys_users").Where().EqualValues("fid", owner);
  auto [urows, ucols, uerr] = dbutils::GetRowListWithColumns(*dao.DBConn, ub.String());
  if (uerr) {
    LogSqlFailure(ub.String(), uerr);
    return std::nullopt;
  }
  // An owner without a row would otherwise see every project.
  if (urows.empty() || urows[0].empty()) {
    rec.ResponseJSONValues("code", -1, "msg", "用户未申请为开发者");
    return std::nullopt;
  }
  // An empty project text is still a value, so the caller goes on to its query; only nullopt stops
  // it.
  return urows[0][0].AsString("");
}

// Runs the route's statement for the key; rows to reply, none when the
// reply is written or left empty.
std::optional<std::pair<dbutils::SqlRowList, dbutils::ColumnNames>> SitesOfKey(HttpRec& rec, const char* head,
                                                                               const char* projectColumn) {
  const std::string key = rec.QryAsStringEx("key", "", false);
  auto dao = PrjDBUtils::NewDAOHelper("main");
  if (auto err = dao->PrepareDBConn()) {
    LogConnFailure(err);
    return std::nullopt;
  }
  auto projects = ProjectsOfKey(*dao, rec, key);
  if (!projects) return std::nullopt;
  const std::string sql = head + ProjectCondition(projectColumn, *projects);
  auto [rows, cols, err] = dbutils::GetRowListWithColumns(*dao->DBConn, sql);
  // The rows are already held in a list, so the connection is closed before the error test and
  // both outcomes pass through here.
  dao->Close();
  if (err) {
    LogSqlFailure(sql, err);
    return std::nullopt;
  }
  return std::make_pair(std::move(rows), std::move(cols));
}

}  // namespace

std::string NewDeveloperKey() {
  std::array<unsigned char, 16> b{};
  // RAND_bytes reports success as 1. Any other result gives an empty key, which OnHttpEncode
  // refuses to store.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) return {};
  static const char* kHex = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (unsigned char c : b) {
    // The high half of the byte comes first, so 0x3f becomes "3f" and 16 bytes fill the 32
    // reserved characters.
    out += kHex[c >> 4];
    out += kHex[c & 0x0f];
  }
  return out;
}

std::pair<int, utils::Error> OnHttpEncode(const SysUserRec*, HttpRec& rec) {
  std::string fapplication, fstatus, fdesc;
  // Without a data object in the body the three texts stay empty and the insert still goes ahead.
  if (rec.Req) {
    if (auto data = rec.Req->ValueByName("data"); data && data->IsObject()) {
      fapplication = data->StringByName("fapplication", "");
      fstatus = data->StringByName("fstatus", "");
      fdesc = data->StringByName("fdesc", "");
    }
  }
  auto dao = PrjDBUtils::NewDAOHelper("main");
  if (auto err = dao->PrepareDBConn()) {
    LogConnFailure(err);
    dao->Close();
    return {0, utils::Error()};
  }
  // The owner of the new key comes from the request's token, never from a field of the body.
  auto [user, uerr] = CheckGetUserFromR(*rec.ReqR);
  if (!user) {
    dao->Close();
    return {10002, uerr ? uerr : utils::Error("TOKEN无效!!!")};
  }
  const std::string key = NewDeveloperKey();
  if (key.empty()) {
    dao->Close();
    return {0, utils::Error("no random key")};
  }
  dbutils::RecUpdateUpbuilder b;
  b.FieldPrefix = "`";
  b.FieldSuffix = "`";
  b.SetValues("fuserid", user->UserID, "fkey", key, "fapplication", fapplication, "fstatus", fstatus, "fdesc",
              fdesc);
  const std::string sql = b.BuildInsert("gnss_developer");
  dbutils::WriteTxn tx = PrjHttpServ::RequestFrame(rec).Txn(*dao->DBConn, dbutils::WriteTxn::kAutocommit);
  auto [n, failed, err] = dao->ExecuteBatchSQL(tx.Write(), {sql});
  if (err) {
    rec.ResponseJSONValues("code", -1, "errsql", failed.empty() ? sql : failed, "msg", err.Text());
  } else {
    rec.ResponseJSONValues("code", 0, "upcnt", n);
  }
  dao->Close();
  return {0, utils::Error()};
}

std::pair<int, utils::Error> OnHttpDevelopersitelist(const SysUserRec*, HttpRec& rec) {
  auto found = SitesOfKey(rec, kSiteListSql, "fproject");
  if (!found) return {0, utils::Error()};
  auto& [rows, cols] = *found;
  // The list member is created even without rows, and the reply is still code 0; the status route
  // answers code -1 in that case.
  if (rows.empty()) {
    rec.Resp.ForceByPath("list");
  } else {
    dbutils::JsonCopyFromRowsAndColumn2(rec.Resp.ForceArrayByPath("list"), rows, cols);
  }
  rec.ResponseJSONValues("code", 0);
  return {0, utils::Error()};
}

std::pair<int, utils::Error> OnHttpDevelopersitestatus(const SysUserRec*, HttpRec& rec) {
  auto found = SitesOfKey(rec, kSiteStatusSql, "d.fproject");
  if (!found) return {0, utils::Error()};
  auto& [rows, cols] = *found;
  if (rows.empty()) {
    rec.ResponseJSONValues("code", -1, "msg", "没有该用户的站点数据信息");
    return {0, utils::Error()};
  }
  dbutils::JsonCopyFromRowsAndColumn2(rec.Resp.ForceArrayByPath("list"), rows, cols);
  rec.ResponseJSONValues("code", 0);
  return {0, utils::Error()};
}

void RegisterDeveloper() {
  ProjHandleFunc("/api/dev/key/encode", OnHttpEncode);
  ProjHandleFunc("/api/dev/site/list", OnHttpDevelopersitelist);
  ProjHandleFunc("/api/dev/site/status", OnHttpDevelopersitestatus);
}

}  // namespace tollgate

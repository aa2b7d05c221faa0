/*
 * Stores configuration records, hands a station its module list and reads a station's memory and
 * temperature figures. Storing writes the record and its rebuilt list through one transaction, so
 * both share one outcome. The fetch by a station reads its plan, merges the necessary modules,
 * fills in the station's ids and answers with the text, while its restart row is left to a queue.
 * The fetch also changes the record in deviceVerMap, under its lock, and the version sign route in
 * upgrade.cpp later judges the upgrade by those fields.
 */
#include "records.h"

#include <re2/re2.h>

#include <optional>
#include <tuple>

#include "daohelper.h"
#include "dbqueuetask.h"
#include "process.h"
#include "dbrows.h"
#include "logger.h"
#include "dbcomm_routes.h"
#include "dbcomm_service.h"
#include "db_reach.h"
#include "config_builder.h"
#include "command_publish.h"
#include "registry.h"
#include "requestframe.h"
#include "rowjson.h"
#include "timeutil.h"
#include "request_dblog.h"

namespace tollgate {
namespace {

using PrjHttpUtils::HttpRec;
using wrapper::SuperValue;

void LogSqlError(const std::string& sql, const utils::Error& err) {
  if (auto t = RequestDbFailureText(dbutils::MaskSqlErrorForDiagnostics(err.Text()))) {
    utils::GlobalLogger()->WarnTypef("SQL", "SQL(%s)执行异常:%s", dbutils::MaskSqlForDiagnostics(sql), *t);
  }
}

void LogDbError(const utils::Error& err) {
  if (auto t = RequestDbFailureText(err.Text())) utils::GlobalLogger()->ErrTypef("DB", "重载数据库配置时出现了异常：%s", *t);
}

utils::Error TableRefused(const std::string& table) { return utils::Errorf("不允许访问数据表[%s]", table); }

// The fetch's restart history row, through logsDbExecQueue on the row's
// key: a write the server refuses for a while waits there and lands later.
// An insert: one cut at its COMMIT (it may have landed) is not run again.
void QueueRestartRow(const std::string& uuid, const std::string& nowText) {
  // The strings are captured by value because the task can run after the request has ended. The
  // queue key joins table, station and time, so fetches by different stations, or in different
  // seconds, wait under different keys.
  logsDbExecQueue().PushDBExecQueue(
      [uuid, nowText](dbutils::DBConn&, dbutils::Writer& w, PrjDBUtils::Db_exec_rec&) -> utils::Error {
        const std::string ins = "INSERT INTO gnss_restart_history (fname, ftime, fmsg) VALUES (?, ?, ?)";
        auto [n, err] = w.ExecSql(ins, {uuid, nowText, uuid + "重启时间是" + nowText});
        // A transient failure is the queue's to handle (it runs it again).
        if (err && !dbutils::IsTransient(err)) LogSqlError(ins, err);
        return err;
      },
      "gnss_restart_history|" + uuid + "|" + nowText, PrjDBUtils::DBExecRerun::kNever);
}

}  // namespace

// The whole name has to match, not just a part of it: "gnss_real_2024_05_3_status" passes, while
// "gnss_real_2024_5_3_status" fails on its one-digit month, and a name with anything added at
// either end fails too.
bool MachineMsgTableAllowed(const std::string& table) {
  static const RE2 kMonthly(R"(gnss_real_[0-9]{4}_[0-9]{2}_[0-9]+_status)");
  return table == "gnss_status" || RE2::FullMatch(table, kMonthly);
}

std::pair<int, utils::Error> OnHttpconfigure(const SysUserRec*, HttpRec& rec) {
  const std::string dsid = rec.QryAsStringEx("datasourceid", "main", false);
  const std::string id = rec.QryAsStringEx("id", "", false);
  const std::string reqTable = rec.QryAsStringEx("table", "", false);
  std::string keyfields = rec.QryAsStringEx("keyfields", "", false);
  std::string ignore = rec.QryAsStringEx("ignoreupdatefields", "", false);
  const int64_t upType = rec.QryAsInt("__type", 0);

  std::string table;    // as written into the statements
  std::string rawName;  // as given to StoreModuleList
  if (!reqTable.empty()) {
    if (!DBCommTableAllowed(reqTable)) return {503, TableRefused(reqTable)};
    table = dbutils::QuoteIdent(reqTable);
    rawName = reqTable;
  } else {
    // Without a table, id picks a stored resource. Its $update section supplies table and
    // keyfields, replacing the keyfields of the request; the request's ignoreupdatefields stays
    // unless the section has its own.
    auto res = GetDBRes(id);
    if (!res) return {503, utils::Errorf("无法找到对应的数据资源[%s]", id)};
    auto up = res->ValueByName("$update");
    if (!up) return {503, utils::Errorf("对应的数据资源[%s], $update配置不完整", id)};
    rawName = up->StringByName("table", "");
    table = rawName;
    keyfields = up->StringByName("keyfields", "");
    if (up->Exists("ignoreupdatefields")) ignore = up->StringByName("ignoreupdatefields", "");
  }

  auto dao = PrjDBUtils::NewDAOHelper(dsid);
  if (auto err = PrepareReachableDBConn(*dao)) {
    dao->Close();
    return {503, err};
  }
  dao->Updatetable = table;
  dao->Keyfields = keyfields;

  std::optional<SuperValue> data;
  if (rec.Req) data = rec.Req->ValueByName("data");
  const std::string caption = data ? data->StringByName("fcaption", "") : "";

  int64_t upcnt = 0;
  int64_t affect = 0;
  // Type 2 inserts and type 1 updates. Any other value writes nothing and still answers code 0
  // with both counts 0.
  if (upType == 2 || upType == 1) {
    // An update without key fields is refused before the transaction opens, as nothing would say
    // which row to change.
    if (upType == 1 && keyfields.empty()) {
      dao->Close();
      return {20000, utils::Error("缺少指定更新主键!!!")};
    }
    // The record and its rebuilt module list land together or not at all.
    dbutils::DBConn& c = *dao->DBConn;
    // sql names the step in progress, so that the log below shows which one failed: the opening,
    // the statement taken from the result, or the COMMIT.
    std::string sql = "START TRANSACTION";
    dbutils::WriteTxn tx = PrjHttpServ::RequestFrame(rec).Txn(c);
    utils::Error err = tx.BeginError();
    if (!err) {
      PrjDBUtils::DAOResult result;
      if (upType == 2) {
        result = dao->InsertEx(tx.Write(), data, "", nullptr, nullptr);
      } else {
        result = dao->UpdateEx(tx.Write(), data, "", nullptr, [&](dbutils::DBConn&, dbutils::RecUpdateUpbuilder& b) {
          b.SetIgnoreUpdateFields(ignore);
          return true;
        });
      }
      std::tie(upcnt, sql, err) = std::move(result);
    }
    bool logged = false;  // the rebuild logs its own failures
    if (!err) {
      std::tie(affect, err) = StoreModuleList(caption, rawName, *dao, tx.Write());
      logged = static_cast<bool>(err);
    }
    // A fault held by the transaction counts as a failure even when both steps reported none, and
    // it is looked at before COMMIT.
    if (!err && tx.Fault()) err = tx.Fault();
    if (!err) {
      sql = "COMMIT";
      err = tx.Commit();
    }
    if (err) {
      (void)tx.RollBack();
      const auto t = logged ? std::nullopt : RequestDbFailureText(dbutils::MaskSqlErrorForDiagnostics(err.Text()));
      if (t) utils::GlobalLogger()->WarnTypef("DB", "sql:%s, err:%s", dbutils::MaskSqlForDiagnostics(sql), *t);
      dao->Close();
      return {0, utils::Error()};
    }
  }
  rec.ResponseJSONValues("code", 0, "upcnt", upcnt, "affect", affect);
  dao->Close();
  return {0, utils::Error()};
}

// Marks the fetch first, then reads plan and mount point, builds the text and answers with it. A
// failure after the mark leaves the mark in place.
std::pair<int, utils::Error> OnHttpDefaultsetting(const SysUserRec*, HttpRec& rec) {
  const std::string dsid = rec.QryAsStringEx("datasourceid", "main", false);
  const std::string uuid = rec.QryAsStringEx("appuuid", "", false);

  auto dao = PrjDBUtils::NewDAOHelper(dsid);
  if (auto err = PrepareReachableDBConn(*dao)) {
    LogDbError(err);
    return {0, utils::Error()};
  }
  // The restart row goes through the queue; "logs" is only checked.
  if (auto err = PrepareReachableDBConn(*PrjDBUtils::NewDAOHelper("logs"))) {
    LogDbError(err);
    return {0, utils::Error()};
  }

  const utils::Time now = utils::Now(HandshakeClock());
  if (auto ver = deviceVerMap().Get(uuid, nullptr)) {
    auto lk = ver->Lock();
    // OnHttpversionupgrade and a successful OnHttpVerupgrade set num back to 0, so it counts the
    // fetches since then; aftertime is the time of the latest fetch.
    ver->aftersign = 1;
    ver->aftertime = now;
    ver->num += 1;
  }
  const std::string nowText = now.Local().Format("2006-01-02 15:04:05");

  dbutils::DBConn& c = *dao->DBConn;
  // The join gives no row when the device is unknown or its fconfid matches no plan. fotherconf is
  // not read here, so unlike in SqlMysql only fnecessaryconf is merged.
  auto [confRow, confErr] = dbutils::GetFirstRow(
      c,
      "SELECT c.fid, c.fconf, c.fnecessaryconf FROM sys_conf c JOIN gnss_device d ON d.fconfid = c.fid "
      "WHERE d.ftid = ?",
      {uuid});
  if (confErr) {
    LogSqlError("SELECT c.fid, c.fconf, c.fnecessaryconf FROM sys_conf c JOIN gnss_device d ...", confErr);
    return {-1, confErr};
  }

  const std::string mpSql = "SELECT fmap FROM gnss_device WHERE ftid = ?";
  auto [mpRow, mpErr] = dbutils::GetFirstRow(c, mpSql, {uuid});
  if (mpErr) {
    LogSqlError(mpSql, mpErr);
    return {-1, mpErr};
  }
  if (!confRow || confRow->size() < 3) {
    rec.ResponseJSONValues("code", -1);
    return {0, utils::Error()};
  }

  const std::string fconf = (*confRow)[1].AsString("");
  const std::string necessary = (*confRow)[2].AsString("");
  auto [target, terr] = wrapper::NewSVFromBuf(fconf);
  // fconf is parsed even when there is nothing to merge, so an unreadable plan is reported instead
  // of being sent to the station.
  if (terr || !target) return {-1, terr ? terr : utils::Error("配置解析失败")};
  std::string text = fconf;
  if (!necessary.empty()) {
    auto [source, serr] = wrapper::NewSVFromBuf(necessary);
    if (serr || !source) return {-1, serr ? serr : utils::Error("配置解析失败")};
    if (auto merr = MergeModuleList(*target, *source)) return {-1, merr};
    text = target->AsJSONBytes(false);
  }
  // A device row gone since the configuration read leaves "$mp$" empty.
  const std::string mp = mpRow && !mpRow->empty() ? (*mpRow)[0].AsString("") : "";
  text = FillStationIds(std::move(text), uuid, mp);

  // Queued only once the list is complete, so a fetch that failed above leaves no restart row.
  QueueRestartRow(uuid, nowText);
  rec.ResponseJSONValues(text);
  return {0, utils::Error()};
}

std::pair<int, utils::Error> OnHttpMachincemsg(const SysUserRec*, HttpRec& rec) {
  const std::string dsid = rec.QryAsStringEx("datasourceid", "main", false);
  const std::string id = rec.QryAsStringEx("id", "", false);
  const std::string table = rec.QryAsStringEx("table", "", false);
  if (!MachineMsgTableAllowed(table)) {
    rec.ResponseJSONValues("code", -1, "msg", TableRefused(table).Text());
    return {0, utils::Error()};
  }

  auto dao = PrjDBUtils::NewDAOHelper(dsid);
  if (auto err = PrepareReachableDBConn(*dao)) {
    LogDbError(err);
    dao->Close();
    return {0, utils::Error()};
  }
  // A table name cannot be a bound parameter, so it is checked above and quoted here; the id is
  // bound.
  const std::string sql =
      "SELECT fid, ftime, ftime2, fram, ftemp FROM " + dbutils::QuoteIdent(table) + " WHERE fid = ?";
  auto [rows, cols, err] = dbutils::GetRowListWithColumns(*dao->DBConn, sql, {id});
  if (err) {
    LogSqlError(sql, err);
    dao->Close();
    return {0, utils::Error()};
  }
  if (rows.empty()) {
    rec.ResponseJSONValues("code", -1);
  } else {
    dbutils::JsonCopyFromRowsAndColumn2(rec.Resp.ForceArrayByPath("list"), rows, cols);
    rec.ResponseJSONValues("code", 0);
  }
  dao->Close();
  return {0, utils::Error()};
}

}  // namespace tollgate

/*
 * Issues a stored configuration plan to a list of stations and registers the device routes. A
 * batch request reads the plan's caption once, then takes the stations in order: reset the
 * strategy record, optionally store the plan on the device row, build the message, queue the
 * waiting batch row and send the command. The strategy record in deviceStrategyMap is shared with
 * the sign routes in upgrade.cpp, which read and change it under the same lock. Its reset
 * therefore has to come before the command goes out.
 */
#include "machine_manage.h"
#include "command_publish.h"

#include <atomic>
#include <cstdio>
#include <mutex>
#include <optional>
#include <vector>

#include "dbrows.h"
#include "logger.h"
#include "process.h"
#include "requestframe.h"
#include "route_wrappers.h"
#include "config_builder.h"
#include "records.h"
#include "upgrade.h"
#include "registry.h"
#include "strutil.h"
#include "timeutil.h"


namespace tollgate {
namespace {

using PrjHttpUtils::HttpRec;

// Cuts at commas and keeps empty parts, so the result has one more entry than there are commas:
// "a,,b" gives "a", "" and "b", and an empty string gives one empty id.
std::vector<std::string> SplitKeepEmpty(const std::string& s) {
  std::vector<std::string> out;
  size_t b = 0;
  while (true) {
    const size_t e = s.find(',', b);
    out.push_back(s.substr(b, e == std::string::npos ? std::string::npos : e - b));
    if (e == std::string::npos) break;
    b = e + 1;
  }
  return out;
}

void LogSqlError(const std::string& sql, const utils::Error& err) {
  utils::GlobalLogger()->WarnTypef("SQL", "SQL(%s)执行异常:%s", dbutils::MaskSqlForDiagnostics(sql),
                                   dbutils::MaskSqlErrorForDiagnostics(err.Text()));
}

}  // namespace

// Reads both rows before building anything, then merges in two steps: fnecessaryconf into
// fotherconf, and that result into fconf. The final text goes out as the value of "list".
utils::Error SqlMysql(const std::string& stationId, const std::string& confId, PrjDBUtils::DAOHelper& dao, HttpRec& rec,
                      const std::string& batchKey, const std::string& caption, const std::string& operation,
                      const std::function<bool()>& beforePublish) {
  CommandTraceLine("进入sqlmysql");
  if (auto err = dao.PrepareDBConn()) return err;
  dbutils::DBConn& c = *dao.DBConn;
  const std::string confSql = "SELECT fid, fconf, fotherconf, fnecessaryconf FROM sys_conf WHERE fid = ?";
  auto [confRow, cerr] = dbutils::GetFirstRow(c, confSql, {confId});
  if (cerr) {
    LogSqlError(confSql, cerr);
    return cerr;
  }
  const std::string mpSql = "SELECT fmap FROM gnss_device WHERE ftid = ?";
  auto [mpRow, merr] = dbutils::GetFirstRow(c, mpSql, {stationId});
  if (merr) {
    LogSqlError(mpSql, merr);
    return merr;
  }
  if (!confRow || confRow->size() < 4) return {};
  // A station without a device row has no mount point: "$mp$" becomes empty.
  const std::string mp = mpRow && !mpRow->empty() ? (*mpRow)[0].AsString("") : "";
  const std::string fconf = (*confRow)[1].AsString("");
  const std::string other = (*confRow)[2].AsString("");
  const std::string necessary = (*confRow)[3].AsString("");

  std::string list;
  // With nothing to merge, fconf goes on as stored, without being parsed here.
  if (other.empty() && necessary.empty()) {
    list = fconf;
  } else {
    auto [target, terr] = wrapper::NewSVFromBuf(fconf);
    if (terr || !target) return {};
    std::optional<wrapper::SuperValue> otherV;
    if (!other.empty()) {
      auto [v, oerr] = wrapper::NewSVFromBuf(other);
      if (oerr || !v) return {};
      otherV = *v;
    }
    if (!necessary.empty()) {
      auto [v, nerr] = wrapper::NewSVFromBuf(necessary);
      if (nerr || !v) return {};
      if (otherV) {
        if (MergeModuleList(*otherV, *v)) return {};
      } else {
        otherV = *v;
      }
    }
    // otherV is set here: this branch runs only when at least one of the two texts is non-empty,
    // and a text that fails to parse has already returned.
    if (MergeModuleList(*target, *otherV)) return {};
    list = target->AsJSONBytes(false);
  }
  // What must go with the command (its batch row) refused: nothing is sent.
  if (beforePublish && !beforePublish()) return utils::Error("批量下发记录未能入队,命令未发送");
  WsHttp("{\"list\":" + FillStationIds(list, stationId, mp) + "}", stationId, rec, batchKey, caption, operation);
  return {};
}

// The errcode of an issue that stopped on a failed read or write.
constexpr int kIssueFailed = 503;

// Works through the ids one at a time and stops at the first database or queue failure, so the
// stations after the failing one are not touched.
std::pair<int, utils::Error> OnHttpBatchLssue(const SysUserRec*, HttpRec& rec) {
  if (rec.ReqR && rec.ReqR->Method == "OPTIONS") return {0, {}};
  const int64_t defaultsetting = rec.QryAsInt("defaultsetting", 0);
  const std::string dsid = rec.QryAsStringEx("datasourceid", "main", false);
  if (!rec.Req) return {0, {}};
  const std::optional<wrapper::SuperValue> data = rec.Req->ValueByName("data");
  if (!data) return {0, {}};
  const std::string ftids = data->StringByName("ftid", "");
  const std::string fconfid = data->StringByName("fconfid", "");
  const std::string key = data->StringByName("key", "");

  auto dao = PrjDBUtils::NewDAOHelper(dsid);
  if (auto err = dao->PrepareDBConn()) return {kIssueFailed, err};
  // The batch rows go through the queue; "logs" is only checked.
  if (auto err = PrjDBUtils::NewDAOHelper("logs")->PrepareDBConn()) return {kIssueFailed, err};

  auto [capRow, capErr] = dbutils::GetFirstRow(*dao->DBConn, "SELECT fcaption FROM sys_conf WHERE fid = ?", {fconfid});
  if (capErr) {
    LogSqlError("SELECT fcaption FROM sys_conf WHERE fid = ?", capErr);
    return {kIssueFailed, capErr};
  }
  // An unknown plan issues nothing.
  if (!capRow || capRow->empty()) return {0, {}};
  const std::string caption = (*capRow)[0].AsString("");

  for (const std::string& id : SplitKeepEmpty(ftids)) {
    auto strategy = deviceStrategyMap().Get(id, nullptr);
    // An id without a strategy record gets neither a batch row nor a command; the loop goes on
    // with the next one.
    if (!strategy) {
      CommandTraceLine("1-uid:" + id);
      continue;
    }
    CommandTraceLine("2-uid:" + id);
    {
      auto lk = strategy->Lock();
      // Starts a new round for OnHttpStrategysign: waiting times count from signtime, and sign and
      // num are cleared so that an answer to an earlier command is not taken for this one. The
      // lock ends with this block, before the database work.
      if (strategy->loadflag == 1) {
        strategy->randnum = key;
        strategy->signtime = utils::Now(HandshakeClock());
        strategy->sign = 0;
        strategy->num = 0;
      }
    }
    // The station's plan is set before its batch row waits for a command:
    // a refused UPDATE leaves no row and answers the failure.
    if (defaultsetting == 1) {
      const std::string up = "UPDATE gnss_device SET fconfid = ? WHERE ftid = ?";
      // No Commit follows in autocommit mode, so each station's UPDATE stands by itself and a
      // later failure does not undo it.
      dbutils::WriteTxn tx = PrjHttpServ::RequestFrame(rec).Txn(*dao->DBConn, dbutils::WriteTxn::kAutocommit);
      if (auto [n, uerr] = tx.Write().ExecSql(up, {fconfid, id}); uerr) {
        LogSqlError(up, uerr);
        return {kIssueFailed, uerr};
      }
    }
    CommandTraceLine("进入gnss_batch_log");
    // Queued on the row's key: it lands once the server takes writes, in
    // order with the row's later writes (a failed push, the sign poll).
    auto waiting = [&] {
      // Captures by reference, which holds because SqlMysql calls it before returning and it is
      // not kept past this pass of the loop.
      return QueueBatchRow(id, key, kOpStrategyIssue,
                    {{"fmsg", caption}, {"finformation", std::string("等待")}, {"ftime", BatchTimeText()},
                     {"fdesc", std::string()}});
    };
    // Values 0 and 1 both send the command; 1 has also stored the plan above. Any other value only
    // queues the waiting row and sends nothing.
    if (defaultsetting == 0 || defaultsetting == 1) {
      CommandTraceLine(defaultsetting == 0 ? "进入ds-0" : "进入ds-1");
      // The row waits only for a command about to be sent.
      if (auto err = SqlMysql(id, fconfid, *dao, rec, key, caption, kOpStrategyIssue, waiting)) {
        return {kIssueFailed, err};
      }
    } else if (!waiting()) {
      return {kIssueFailed, utils::Error("批量下发记录未能入队")};
    }
  }
  return {0, {}};
}

std::pair<int, utils::Error> OnHttprate(const SysUserRec*, HttpRec&) { return {0, {}}; }

void RegisterMachinemanageFunc() {
  ProjHandleFunc("/gnss/conf/configure", OnHttpconfigure);
  ProjHandleFunc("/vey-robot/conf/get", OnHttpDefaultsetting);
  ProjHandleFunc("/vey-robot/batchlssue", OnHttpBatchLssue);
  ProjHandleFunc("/vey-robot/data/machincemsg", OnHttpMachincemsg);
  ProjHandleFunc("/vey-robot/versionupgrade", OnHttpversionupgrade);
  ProjHandleFunc("/vey-robot/firmwareupdate", OnHttpFirmwareupdate);
  ProjHandleFunc("/vey-robot/rate", OnHttprate);
  ProjHandleFunc("/vey-robot/strategyname", OnHttpstrategyname);
  ProjHandleFunc("/vey-robot/distribution/sign", OnHttpDistributionsign);
  ProjHandleFunc("/vey-robot/strategy/sign", OnHttpStrategysign);
  ProjHandleFunc("/vey-robot/version/upgrade", OnHttpVerupgrade);
}

}  // namespace tollgate

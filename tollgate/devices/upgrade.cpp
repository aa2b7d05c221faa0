/*
 * Sends version and firmware upgrades to stations, lists stations with their plan names, and
 * reports whether upgrades and issued plans were taken up. A version command resets the station's
 * record and queues a waiting batch row; the station's own calls then change that record, and the
 * polling routes turn its fields and the time passed into success, failure or still waiting. The
 * records come from deviceVerMap and deviceStrategyMap and are used under their own locks. A batch
 * row is named by station, key and operation, so a poll has to carry the key of its command.
 */
#include "requestframe.h"
#include "upgrade.h"

#include <re2/re2.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

#include "daohelper.h"
#include "dbrows.h"
#include "logger.h"
#include "process.h"
#include "db_reach.h"
#include "config_builder.h"
#include "command_publish.h"
#include "registry.h"
#include "rowjson.h"
#include "strutil.h"
#include "timeutil.h"
#include "consoletrace.h"
#include "request_dblog.h"

namespace tollgate {
namespace {

using PrjHttpUtils::HttpRec;
using namespace std::chrono_literals;

// A trace line on standard output; it carries station ids from requests.
void Line(const std::string& text) { utils::ConsoleTrace(text, true, 512); }

void LogSqlError(const std::string& sql, const utils::Error& err) {
  if (auto t = RequestDbFailureText(dbutils::MaskSqlErrorForDiagnostics(err.Text()))) {
    utils::GlobalLogger()->WarnTypef("SQL", "SQL(%s)执行异常:%s", dbutils::MaskSqlForDiagnostics(sql), *t);
  }
}

void LogDbError(const utils::Error& err) {
  if (auto t = RequestDbFailureText(err.Text())) utils::GlobalLogger()->ErrTypef("DB", "重载数据库配置时出现了异常：%s", *t);
}

std::string TimeText(const utils::Time& t) { return t.Local().Format("2006-01-02 15:04:05"); }

// Builds a literal for SQL sent as plain text, where no parameter can be bound: the text is
// escaped first, then put in single quotes.
std::string Quote(std::string_view s) { return "'" + utils::EscapeSQLStr(s) + "'"; }

bool IsOptions(const HttpRec& rec) { return rec.ReqR && rec.ReqR->Method == "OPTIONS"; }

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

// Later columns of the same name replace earlier ones, as successive
// upserts of one row would.
void Overlay(BatchCols& cols, const BatchCols& more) {
  // A column present in both keeps its place and takes the new value, so 等待 in finformation
  // becomes 失败; a new name is added at the end.
  for (const auto& [name, v] : more) {
    bool found = false;
    for (auto& c : cols) {
      if (c.first == name) {
        c.second = v;
        found = true;
      }
    }
    if (!found) cols.emplace_back(name, v);
  }
}

// The errcode of a command route that failed (nothing sent, nothing kept).
constexpr int kCommandFailed = 503;

std::string Visits(int num) { return "接口访问了" + std::to_string(num) + "次"; }

}  // namespace

// Accepts 1 to 128 letters, digits, dots, underscores and hyphens: "fw-1.2.bin" passes, while an
// empty name, "a/b.bin" and "a..b" fail. The name is put into the command text, so quotes, slashes
// and spaces have to be kept out before that.
bool FirmwareNameAllowed(const std::string& name) {
  static const RE2 kName(R"([A-Za-z0-9._-]{1,128})");
  return RE2::FullMatch(name, kName) && name.find("..") == std::string::npos;
}

// Takes the stations in order and for each sets the record, queues the batch row and sends the
// command. A refused row ends the loop, and the stations before it keep their rows and commands.
std::pair<int, utils::Error> OnHttpversionupgrade(const SysUserRec*, HttpRec& rec) {
  if (IsOptions(rec)) return {0, utils::Error()};
  const std::string dsid = rec.QryAsStringEx("datasourceid", "main", false);
  std::optional<wrapper::SuperValue> data;
  if (rec.Req) data = rec.Req->ValueByName("data");
  if (!data) return {0, utils::Error()};
  const std::string ftids = data->StringByName("ftid", "");
  const std::string key = data->StringByName("key", "");
  Line(ftids + "访问了版本升级接口");

  auto dao = PrjDBUtils::NewDAOHelper(dsid);
  if (auto err = PrepareReachableDBConn(*dao)) {
    LogDbError(err);
    return {0, utils::Error()};
  }
  // The batch rows go through the queue; "logs" is only checked.
  if (auto err = PrepareReachableDBConn(*PrjDBUtils::NewDAOHelper("logs"))) {
    LogDbError(err);
    return {0, utils::Error()};
  }

  std::optional<std::string> command;
  auto [cmdRow, cmdErr] = dbutils::GetFirstRow(*dao->DBConn, "SELECT fconf FROM sys_conf WHERE ftype = 0 AND fcaption = ?",
                                               {std::string(kVersionUpdateCaption)});
  if (cmdErr) {
    // Nothing queued: no station waits for a command never sent.
    LogSqlError("SELECT fconf FROM sys_conf WHERE ftype = 0 AND fcaption = ?", cmdErr);
    return {503, cmdErr};
  }
  if (cmdRow && !cmdRow->empty()) command = (*cmdRow)[0].AsString("");

  for (const std::string& id : SplitKeepEmpty(ftids)) {
    if (auto ver = deviceVerMap().Get(id, nullptr)) {
      const utils::Time now = utils::Now(HandshakeClock());
      std::string before;
      {
        auto lk = ver->Lock();
        // Keeps the version known before the upgrade, so that OnHttpVerupgrade can later compare
        // it with tempver. aftersign, aftertime and num are cleared with it, under one lock, so
        // fetches before this command do not count for it.
        ver->beforever = ver->tempver;
        before = ver->beforever;
        ver->randnum = key;
        ver->signtime = now;
        ver->aftersign = 0;
        ver->aftertime = utils::Time();
        ver->num = 0;
      }
      Line(id + "访问了版本升级接口,升级前的版本号是" + before);
      // The row waits for the command: refused, the command is not sent.
      if (!QueueBatchRow(id, key, kOpVersionUpgrade,
                         {{"fmsg", std::string(kVersionUpdateCaption)},
                          {"finformation", std::string("等待")},
                          {"ftime", TimeText(now)},
                          {"fdesc", std::string()}})) {
        return {503, utils::Error("版本升级记录未能入队,命令未发送")};
      }
    }
    if (!command) continue;
    auto [v, perr] = wrapper::NewSVFromBuf(*command);
    if (perr || !v) return {0, utils::Error()};
    WsHttp(v->AsJSONBytes(true), id, rec, key, kVersionUpdateCaption, kOpVersionUpgrade);
  }
  return {0, utils::Error()};
}

// Judges a version upgrade each time it is polled. P1 stands by itself; P2 to P5 form a chain in
// which the first match decides, and its columns are laid over those of P1. The decision is made
// under the lock, while tracing and queueing wait until it is released. The reply stays empty; the
// result goes into the batch row.
std::pair<int, utils::Error> OnHttpVerupgrade(const SysUserRec*, HttpRec& rec) {
  if (IsOptions(rec)) return {0, utils::Error()};
  const std::string ftid = rec.QryAsStringEx("ftid", "", false);
  const std::string key = rec.QryAsStringEx("key", "", false);
  Line(ftid + "访问了版本升级标识接口");
  auto ver = deviceVerMap().Get(ftid, nullptr);
  if (!ver) return {0, utils::Error()};
  auto logs = PrjDBUtils::NewDAOHelper("logs");
  if (PrepareReachableDBConn(*logs)) return {0, utils::Error()};

  const utils::Time now = utils::Now(HandshakeClock());
  std::vector<std::string> lines;
  BatchCols row;            // the batch row's columns; empty: no write
  std::string failure;      // the failure-log fstatus; empty: none
  std::string before, after;
  utils::Time signtime;
  {
    auto lk = ver->Lock();
    before = ver->beforever;
    after = ver->tempver;
    signtime = ver->signtime;
    const std::string both = ",两次版本是" + before + "," + after;
    if (ver->num == 1 && now.Sub(ver->aftertime) >= utils::Duration::FromSeconds(90)) {
      lines.push_back(ftid + "进入到版本改变" + both);
    }
    if (ver->num == 1) {  // P1: fetched once since the command
      Overlay(row, {{"fcode", int64_t{0}},
                    {"finformation", std::string("等待")},
                    {"fmsg", std::string(kVersionUpdateCaption)},
                    {"fdesc", Visits(ver->num)}});
    }
    // Success needs both versions known and different, for example 1.0 before and 1.1 now.
    // Clearing num keeps P1 out of the next poll until another fetch is counted, and as long as
    // the two versions differ, this case decides again.
    if (!before.empty() && !after.empty() && before != after) {  // P2
      lines.push_back(ftid + "进入到版本升级成功" + both);
      Overlay(row, {{"fcode", int64_t{0}},
                    {"finformation", std::string("成功")},
                    {"fmsg", std::string(kVersionUpdateCaption)},
                    {"fdesc", std::string()}});
      ver->num = 0;
    } else if (ver->status == 0 && ver->num == 0) {  // P3
      lines.push_back(ftid + "进入到版本升级离线失败" + both);
      failure = "离线";
      Overlay(row, {{"fcode", int64_t{-1}},
                    {"finformation", std::string("失败")},
                    {"fmsg", std::string(kVersionUpdateCaption)},
                    {"fdesc", failure}});
    } else if (ver->status == 1 && ver->rawwritedelay > 1.0f && ver->aftersign == 0) {  // P4
      // aftersign 0 means no fetch since the command, so a write delay above 1.0 is taken as the
      // reason. This case passes no fmsg.
      lines.push_back(ftid + "进入到版本升级磁盘写入故障失败" + both);
      failure = "磁盘写入故障";
      Overlay(row, {{"fcode", int64_t{-1}}, {"finformation", std::string("失败")}, {"fdesc", failure}});
    } else if (ver->status == 1 && now.Sub(signtime) >= utils::Duration::FromSeconds(180) &&
               (before == after || before.empty() || after.empty())) {  // P5
      // Given up after 180 seconds: with signtime 12:00:00, a poll at 12:02:59 does not get here
      // and one at 12:03:00 does. When one fetch was counted, P1's 等待 and code 0 become 失败 and -1.
      lines.push_back(ftid + "进入到版本升级请求次数失败" + both);
      failure = "接口访问失败";
      Overlay(row, {{"fcode", int64_t{-1}},
                    {"finformation", std::string("失败")},
                    {"fmsg", std::string(kVersionUpdateCaption)},
                    {"fdesc", Visits(ver->num)}});
    }
  }
  for (const auto& l : lines) Line(l);
  if (!failure.empty()) {
    // The queue takes finished SQL text, so each value is quoted in place; a signtime that is zero
    // becomes NULL. Each poll that finds a failure pushes a log row of its own.
    const std::string sql =
        "INSERT INTO gnss_strategy_status_fail_log (fname, ftime, fbeforever, fafterver, fstatus, fsigntime) VALUES (" +
        Quote(ftid) + ", " + Quote(TimeText(now)) + ", " + Quote(before) + ", " + Quote(after) + ", " +
        Quote(failure) + ", " + (signtime.IsZero() ? std::string("NULL") : Quote(TimeText(signtime))) + ")";
    (void)logDbQueue().Push(SqlTexts{sql});
  }
  // An empty row means that no case matched, and the batch row is left as earlier writes made it.
  if (!row.empty()) {
    row.emplace_back("ftime", TimeText(now));
    (void)QueueBatchRow(ftid, key, kOpVersionUpgrade, std::move(row));
  }
  return {0, utils::Error()};
}

// Checks the name, reads the command, inserts the row, sends, then commits. A failure in any step
// before the send ends the route with no command gone out.
std::pair<int, utils::Error> OnHttpFirmwareupdate(const SysUserRec*, HttpRec& rec) {
  const std::string dsid = rec.QryAsStringEx("datasourceid", "main", false);
  const std::string id = rec.QryAsStringEx("id", "", false);
  const std::string name = rec.QryAsStringEx("name", "", false);
  if (!FirmwareNameAllowed(name)) {
    rec.ResponseJSONValues("code", -1, "msg", utils::Sprintf("固件文件名[%s]无效", name));
    return {0, utils::Error()};
  }
  auto dao = PrjDBUtils::NewDAOHelper(dsid);
  if (auto err = PrepareReachableDBConn(*dao)) {
    LogDbError(err);
    return {kCommandFailed, utils::Error("数据库不可用")};
  }
  dbutils::DBConn& c = *dao->DBConn;
  // The command is read before anything is written: a failed read leaves
  // no row behind.
  const std::string sel = "SELECT fconf FROM sys_conf WHERE ftype = 5";
  auto [row, err] = dbutils::GetFirstRow(c, sel);
  if (err) {
    LogSqlError(sel, err);
    return {kCommandFailed, utils::Error("固件升级命令读取失败")};
  }
  if (!row || row->empty()) {
    rec.ResponseJSONValues("code", -1);
    return {0, utils::Error()};
  }
  std::string text = (*row)[0].AsString("");
  ReplaceAll(text, "$filename$", name);

  // The row and the command go together: the row is committed only once the
  // command was sent, and rolled back when it was not.
  const std::string ins = "INSERT INTO gnss_firmware_update (fid, ftime, fname) VALUES (?, ?, ?)";
  dbutils::WriteTxn tx = PrjHttpServ::RequestFrame(rec).Txn(c);
  if (auto berr = tx.BeginError()) {
    LogDbError(berr);
    return {kCommandFailed, utils::Error("固件升级记录写入失败")};
  }
  if (auto [n, ierr] = tx.Write().ExecSql(ins, {id, TimeText(utils::Now(HandshakeClock())), name}); ierr || tx.Fault()) {
    LogSqlError(ins, ierr ? ierr : tx.Fault());
    return {kCommandFailed, utils::Error("固件升级记录写入失败")};
  }
  if (auto perr = WsHttp2(text, id, rec)) {
    (void)tx.RollBack();
    return {kCommandFailed, utils::Errorf("固件升级命令发送失败:%s", perr.Text())};
  }
  // The command cannot be called back at this point, so the message says that it was sent and only
  // the record is missing.
  if (auto cerr = tx.Commit()) {
    LogSqlError("COMMIT", cerr);
    return {kCommandFailed, utils::Error("固件升级命令已发送,记录未能保存")};
  }
  rec.ResponseJSONValues("code", 0);
  dao->Close();
  return {0, utils::Error()};
}

std::pair<int, utils::Error> OnHttpstrategyname(const SysUserRec*, HttpRec& rec) {
  const std::string dsid = rec.QryAsStringEx("datasourceid", "main", false);
  auto dao = PrjDBUtils::NewDAOHelper(dsid);
  if (auto err = PrepareReachableDBConn(*dao)) {
    LogDbError(err);
    return {0, utils::Error()};
  }
  // An inner join: a device whose fconfid matches no plan is left out of the list.
  const std::string sql = "SELECT d.*, c.fcaption FROM gnss_device d JOIN sys_conf c ON c.fid = d.fconfid";
  auto [rows, cols, err] = dbutils::GetRowListWithColumns(*dao->DBConn, sql);
  if (err) {
    LogSqlError(sql, err);
    return {0, utils::Error()};
  }
  if (rows.empty()) {
    rec.ResponseJSONValues("code", -1);
  } else {
    rec.SetValues("code", 0);  // "code" stands before "list"
    dbutils::JsonCopyFromRowsAndColumn2(rec.Resp.ForceArrayByPath("list"), rows, cols);
    rec.ResponseAsJSON();
  }
  dao->Close();
  return {0, utils::Error()};
}

// Sets sign to 1, which OnHttpStrategysign reads as success, and counts the call in num. Once the
// database check has passed, the answer is code 0 whether or not a record was marked.
std::pair<int, utils::Error> OnHttpDistributionsign(const SysUserRec*, HttpRec& rec) {
  const std::string dsid = rec.QryAsStringEx("datasourceid", "main", false);
  const std::string uuid = rec.QryAsStringEx("appuuid", "", false);
  auto dao = PrjDBUtils::NewDAOHelper(dsid);
  if (auto err = PrepareReachableDBConn(*dao)) {
    LogDbError(err);
    return {0, utils::Error()};
  }
  if (auto s = deviceStrategyMap().Get(uuid, nullptr)) {
    bool marked = false;
    {
      auto lk = s->Lock();
      // Same condition as the reset in OnHttpBatchLssue, so a record that is not reset there is
      // not marked here either.
      if (s->loadflag == 1) {
        s->sign = 1;
        s->num += 1;
        marked = true;
      }
    }
    if (marked) Line(uuid + "策略接口已被调用");
  }
  rec.ResponseJSONValues("code", 0);
  dao->Close();
  return {0, utils::Error()};
}

// Judges an issued plan by sign, status, write delay and the time since signtime; the cases are
// tried in order and the first match decides. With sign 0 and an issue at 12:00:00, an online
// station with a write delay above 1.0 fails from 12:00:10, an online one without a counted call
// from 12:00:30, and an offline one from 12:01:00.
std::pair<int, utils::Error> OnHttpStrategysign(const SysUserRec*, HttpRec& rec) {
  if (IsOptions(rec)) return {0, utils::Error()};
  const std::string ftid = rec.QryAsStringEx("ftid", "", false);
  const std::string key = rec.QryAsStringEx("key", "", false);
  auto s = deviceStrategyMap().Get(ftid, nullptr);
  if (!s) return {0, utils::Error()};

  const utils::Time now = utils::Now(HandshakeClock());
  BatchCols row;
  {
    auto lk = s->Lock();
    const utils::Duration elapsed = now.Sub(s->signtime);
    const bool diskFault = s->status == 1 && s->rawwritedelay > 1.0f && elapsed >= utils::Duration::FromSeconds(10);
    if (s->sign == 1) {  // S1
      // sign stays 1, so later polls give the same answer until the next issue resets it.
      row = {{"fcode", int64_t{0}}, {"finformation", std::string("成功")}, {"fdesc", std::string()}};
      s->num = 0;
    } else if (s->sign == 0 && s->status == 0 && elapsed >= utils::Duration::FromSeconds(60)) {  // S2
      row = {{"fcode", int64_t{-1}}, {"finformation", std::string("失败")}, {"fdesc", std::string("离线")}};
    } else if (s->sign == 0 && diskFault) {  // S3
      row = {{"fcode", int64_t{-1}}, {"finformation", std::string("失败")}, {"fdesc", std::string("磁盘写入故障")}};
    } else if (s->sign == 0 && s->status == 1 && elapsed >= utils::Duration::FromSeconds(30) && s->num < 1) {  // S4
      // num is below 1 here, so after a reset the text reads 接口访问了0次.
      row = {{"fcode", int64_t{-1}}, {"finformation", std::string("失败")}, {"fdesc", Visits(s->num)}};
    }
  }
  // Without a match, such as an offline station after 20 seconds, nothing is queued and a later
  // poll decides.
  if (!row.empty()) {
    row.emplace_back("ftime", TimeText(now));
    (void)QueueBatchRow(ftid, key, kOpStrategyIssue, std::move(row));
  }
  return {0, utils::Error()};
}

}  // namespace tollgate

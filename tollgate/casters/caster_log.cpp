#include "caster_log.h"

#include <atomic>
#include <optional>
#include <string>

#include "daohelper.h"
#include "log_intake.h"
#include "logger.h"
#include "process.h"
#include "table_names.h"
#include "web_common.h"
#include "sqlval.h"
#include "supervalue.h"
#include "timeutil.h"
#include "request_dblog.h"

namespace tollgate {
namespace {

using PrjHttpUtils::HttpRec;

constexpr const char* kTimeLayout = "2006-01-02 15:04:05";
constexpr const char* kSkyTable = "gnss_rtcm_sky_analyzer";
constexpr const char* kSnrTable = "gnss_rtcm_snr_analyzer";
// The errcode of an intake whose lines were not taken.
constexpr int kCasterLogFailed = 503;

std::atomic<utils::Clock*>& CasterClock() {
  static std::atomic<utils::Clock*> clock{&utils::SystemClock::Instance()};
  return clock;
}

utils::Time CasterNow() { return utils::Now(*CasterClock().load()); }

// One analyser row as the reply holds it.
struct AnalyserRow {
  std::string ftid;
  std::string type;
  std::string datamsg;
};

// The first row of the table's query; none when there is none, the error
// when the statement failed (logged).
std::pair<std::optional<AnalyserRow>, utils::Error> FirstAnalyserRow(dbutils::DBConn& c, const char* table,
                                                                     const std::string& id, const std::string& from,
                                                                     const std::string& to,
                                                                     const std::string& projects) {
  dbutils::SqlArgs args;
  const std::string sql = BuildCasterDelayQuery(table, id, from, to, projects, args);
  auto [row, err] = dbutils::GetFirstRow(c, sql, args);
  if (err) {
    if (auto t = RequestDbFailureText(dbutils::MaskSqlErrorForDiagnostics(err.Text()))) {
      utils::GlobalLogger()->WarnTypef("SQL", "SQL(%s)执行异常:%s", dbutils::MaskSqlForDiagnostics(sql), *t);
    }
    return {std::nullopt, err};
  }
  if (!row || row->size() < 3) return {std::nullopt, {}};
  return {AnalyserRow{(*row)[0].AsString(""), (*row)[1].AsString(""), (*row)[2].AsString("")}, {}};
}

void AppendAnalyserRow(const wrapper::SuperValue& list, const AnalyserRow& r) {
  auto o = list.AppendObject();
  o.SetKeyValue("ftid", r.ftid);
  o.SetKeyValue("type", r.type);
  o.SetKeyValue("datamsg", r.datamsg);
}

}  // namespace

void ConfigCasterLogClock(utils::Clock& clock) { CasterClock().store(&clock); }

int CasterLogLineType(int64_t lineSecs, int64_t nowSecs) {
  int64_t age = 0;
  // An age beyond the 64-bit range is far past 600 s one way or the other.
  if (__builtin_sub_overflow(nowSecs, lineSecs, &age)) return lineSecs < nowSecs ? CasterLogLate : CasterLogOnTime;
  return age > kCasterFreshSecs ? CasterLogLate : CasterLogOnTime;
}

std::string BuildCasterDelayQuery(const std::string& analyserTable, const std::string& id, const std::string& from,
                                  const std::string& to, const std::string& projects, dbutils::SqlArgs& args) {
  const std::string& t = analyserTable;
  std::string sql = "SELECT gnss_device.ftid, " + t + ".type, " + t + ".datamsg FROM " + t +
                    " INNER JOIN gnss_device ON gnss_device.fmap = " + t + ".id" +
                    " WHERE (gnss_device.fcode = ? OR gnss_device.ftid = ?) AND " + t + ".ftime >= ? AND " + t +
                    ".ftime <= ?";
  sql += ProjectCondition("gnss_device.fproject", projects);
  args = {id, id, from, to};
  return sql;
}

std::pair<int, utils::Error> OnHttpDelaysectest(const SysUserRec*, HttpRec& rec) {
  const std::string id = rec.QryAsStringEx("id", "", false);
  auto [user, uerr] = CheckGetUserFromR(*rec.ReqR);
  if (!user) {
    rec.ResponseJSONValues("code", -1, "errcode", 10002, "msg", uerr.Text());
    return {0, {}};
  }
  // Closed by its destructor on every way out.
  auto dao = PrjDBUtils::NewDAOHelper("main");
  if (auto err = dao->PrepareDBConn()) {
    if (auto t = RequestDbFailureText(err.Text())) utils::GlobalLogger()->ErrTypef("DB", "重载数据库配置时出现了异常：%s", *t);
    return {0, {}};
  }
  const utils::Time now = CasterNow().Local();
  const std::string to = now.Format(kTimeLayout);
  const std::string from = now.Add(-kCasterFreshSecs * utils::Second).Format(kTimeLayout);
  auto& c = *dao->DBConn;
  auto [snr, serr] = FirstAnalyserRow(c, kSnrTable, id, from, to, user->project);
  if (serr) return {0, {}};
  auto [sky, kerr] = FirstAnalyserRow(c, kSkyTable, id, from, to, user->project);
  if (kerr) return {0, {}};
  dao->Close();

  if (!sky && !snr) {
    rec.ResponseJSONValues("code", -1);
    return {0, {}};
  }
  auto list = rec.Resp.ForceArrayByPath("list");
  if (sky) AppendAnalyserRow(list, *sky);
  if (snr) AppendAnalyserRow(list, *snr);
  rec.ResponseJSONValues("code", 0);
  return {0, {}};
}

std::pair<int, utils::Error> OnHttpNtripcasterlog(const SysUserRec*, HttpRec& rec) {
  const std::string id = rec.QryAsStringEx("id", "", false);
  auto list = rec.Req ? rec.Req->ValueByName("list") : std::nullopt;
  if (!list) return {0, {}};
  // A value the table cannot hold fails the post here, before anything is
  // queued.
  if (auto fault = LogIdFault(id, kCasterLogColumns)) {
    return {kCasterLogFailed, utils::Errorf("分流服务器日志无法保存:%s", *fault)};
  }

  // The month's table is made by the start and the month job; one that
  // cannot be seen fails the post, and its lines stay with the caster.
  const std::string table = CasterHash(id);
  {
    auto dao = PrjDBUtils::NewDAOHelper("logs");
    if (auto err = dao->PrepareDBConn()) {
      if (auto t = RequestDbFailureText(err.Text())) utils::GlobalLogger()->ErrTypef("DB", "重载数据库配置时出现了异常：%s", *t);
      return {kCasterLogFailed, utils::Error("日志数据库不可用")};
    }
    if (auto fault = LogTableFault(*dao->DBConn, table, "分流服务器日志")) return {kCasterLogFailed, fault};
  }
  const int64_t nowSecs = CasterNow().Unix();
  // One queue item for the whole post: taken or refused as a whole, so a
  // caster that sends a refused post again stores no line twice.
  SqlTexts texts;
  std::optional<std::string> fault;
  int64_t lineNo = 0;
  list->Range([&](std::string_view, const wrapper::SuperValue& line) {
    const bool isObject = line.IsObject();
    const int64_t t = isObject ? line.Int64ByName("t", 0) : 0;
    const std::string lvl = isObject ? line.StringByName("lvl", "") : "";
    const std::string msg = isObject ? line.StringByName("msg", "") : "";
    const std::string src = isObject ? line.StringByName("src", "") : "";
    ++lineNo;
    if ((fault = LogLineFault(kCasterLogColumns, t, lvl, src, msg))) return false;
    dbutils::RecUpdateUpbuilder b;
    b.SetValues("fname", id, "ftime", utils::Unix(t, 0).Format(kTimeLayout), "fgrade", lvl, "fglogdata", msg, "fsrc",
                src, "ftype", CasterLogLineType(t, nowSecs));
    texts.push_back(b.BuildInsert(table));
    return true;
  });
  if (fault) return {kCasterLogFailed, utils::Errorf("分流服务器日志第%d行无法保存:%s", lineNo, *fault)};
  if (texts.empty()) return {0, {}};
  if (auto refused = logDbQueue().Push(std::move(texts))) {
    return {kCasterLogFailed, utils::Errorf("分流服务器日志未能入队:%s", refused.Text())};
  }
  return {0, {}};
}

}  // namespace tollgate

#include "receiver_log.h"

#include <charconv>
#include <regex>
#include <string>
#include <vector>

#include "daohelper.h"
#include "consoletrace.h"
#include "log_intake.h"
#include "logger.h"
#include "process.h"
#include "route_wrappers.h"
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
constexpr const char* kZonedTimeLayout = "2006-01-02 15:04:05 -0700 MST";

// Side tables of the intake and the keyword that sends a line there.
struct SideTable {
  const char* keyword;
  const char* table;
};
constexpr SideTable kSideTables[] = {
    {"停止喂狗", "gnss_receiver_feed_dog_stop_log"},
    {"不可达", "gnss_receiver_server_fail_log"},
};

std::string Quoted(std::string_view table) {
  std::string out = "`";
  for (char c : table) {
    out += c;
    if (c == '`') out += '`';
  }
  return out + '`';
}

void RefuseTable(HttpRec& rec, const std::string& table) {
  rec.ResponseJSONValues("code", -1, "msg", "不支持的表名:" + table);
}

// 00:00:00 of the day after the YYYYMMDD number; none for no calendar date.
std::optional<std::string> DayAfter(int64_t ymd) {
  const int64_t y = ymd / 10000;
  const int m = static_cast<int>(ymd / 100 % 100);
  const int d = static_cast<int>(ymd % 100);
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1 || d > utils::DaysInMonth(y, m)) return std::nullopt;
  return utils::Date(static_cast<int>(y), m, d + 1, 0, 0, 0, 0, utils::Location::UTC()).Format(kTimeLayout);
}

// The errcode of an intake whose lines were not taken (the queue counts
// and reports its refusals itself).
constexpr int kLogIntakeFailed = 503;

}  // namespace

bool IsReceiverLogTable(std::string_view table) {
  static const std::regex monthly("gnss_receiver_[0-9]{4}_[0-9]{2}_[0-9]{1,2}_log");
  return table == "gnss_receiver_log" || std::regex_match(table.begin(), table.end(), monthly);
}

bool IsStatusTable(std::string_view table) {
  static const std::regex monthly("gnss_real_[0-9]{4}_[0-9]{2}_[0-9]{1,2}_status");
  return table == "gnss_status" || std::regex_match(table.begin(), table.end(), monthly);
}

std::optional<std::string> ReceiverLogDayText(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    const size_t dash = text.find('-', start);
    pieces.push_back(text.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
    if (dash == std::string_view::npos) break;
    start = dash + 1;
  }
  if (pieces.size() < 2) return std::nullopt;
  std::string_view last = pieces.back();
  last = last.substr(0, last.find('T'));
  std::string out(pieces[0]);
  out += pieces[1];
  out += last;
  return out;
}

int64_t StatusTimeSeconds(std::string_view text) {
  if (auto [t, err] = utils::Parse(kZonedTimeLayout, text); !err) return t.Unix();
  // The same instant's text without a zone, as a connection without
  // parseTime gives it; both columns then share the zone.
  if (auto [t, err] = utils::Parse(kTimeLayout, text); !err) return t.Unix();
  return utils::Time{}.Unix();
}

std::pair<int, utils::Error> OnHttpReceiverlogTime(const SysUserRec* user, HttpRec& rec) {
  const std::string table = rec.QryAsString("table", "");
  if (!IsStatusTable(table)) {
    RefuseTable(rec, table);
    return {0, {}};
  }
  WebListQuery q;
  q.datasourceid = RouteDataSource(rec, "main", true);
  const std::string id = rec.QryAsString("id", "");
  q.build = [&](const std::string&, dbutils::SqlArgs& args) {
    args = {id};
    return "SELECT fid, ftime, ftime2, ftemp, fmonitor FROM " + Quoted(table) + " WHERE fid = ?";
  };
  q.reply = [](HttpRec& r, const dbutils::SqlRowList& rows, const dbutils::ColumnNames&) {
    if (rows.empty() || rows[0].size() < 5) {
      r.ResponseJSONValues("code", -1);
      return;
    }
    const auto& row = rows[0];
    const int64_t late = StatusTimeSeconds(row[2].AsString("")) - StatusTimeSeconds(row[1].AsString(""));
    r.ResponseJSONValues("time", late, "ftemp", row[3].AsFloat32(0), "fram", row[4].AsFloat32(0), "code", 0);
  };
  return RunWebListQuery(user, rec, q);
}

std::pair<int, utils::Error> OnHttpReceiverlog(const SysUserRec* user, HttpRec& rec) {
  const std::string from = rec.QryAsString("timestart", "");
  const std::string to = rec.QryAsString("timeend", "");
  const std::string id = rec.QryAsString("id", "");
  WebListQuery q;
  q.datasourceid = RouteDataSource(rec, "logs", true);
  if (from.empty() && to.empty()) {
    // Today's lines; "table" is not used.
    q.build = [&id](const std::string&, dbutils::SqlArgs& args) {
      args = {id};
      return std::string(
          "SELECT * FROM gnss_receiver_log WHERE ftime >= CURDATE() AND ftime <= CURDATE() + INTERVAL 1 DAY"
          " AND fname = ?");
    };
    return RunWebListQuery(user, rec, q);
  }

  const std::string table = rec.QryAsString("table", "");
  if (!IsReceiverLogTable(table)) {
    RefuseTable(rec, table);
    return {0, {}};
  }
  const auto start = ReceiverLogDayText(from);
  const auto end = ReceiverLogDayText(to);
  if (!start || !end) {
    rec.ResponseJSONValues("code", -1, "msg", std::string("日期格式错误"));
    return {0, {}};
  }
  int64_t ymd = 0;
  const char* first = end->data();
  const char* last = first + end->size();
  if (auto [p, ec] = std::from_chars(first, last, ymd); ec != std::errc() || p != last) {
    auto err = utils::Errorf("parsing timeend \"%s\": invalid syntax", *end);
    utils::ConsoleTrace(err.Text());
    return {0, err};
  }
  const auto until = DayAfter(ymd);
  if (!until) {
    rec.ResponseJSONValues("code", -1, "msg", std::string("日期格式错误"));
    return {0, {}};
  }
  q.build = [&](const std::string&, dbutils::SqlArgs& args) {
    args = {*start, *until, id};
    return "SELECT * FROM " + Quoted(table) + " WHERE ftime >= ? AND ftime <= ? AND fname = ?";
  };
  return RunWebListQuery(user, rec, q);
}

std::pair<int, utils::Error> OnHttpLogcollector(const SysUserRec*, HttpRec& rec) {
  auto log = utils::GlobalLogger();
  // Closed by its destructor on every way out.
  auto dao = PrjDBUtils::NewDAOHelper("logs");
  if (auto err = dao->PrepareDBConn()) {
    if (auto t = RequestDbFailureText(err.Text())) log->ErrTypef("DB", "重载数据库配置时出现了异常：%s", *t);
    return {kLogIntakeFailed, utils::Error("日志数据库不可用")};
  }
  const std::string id = rec.QryAsString("id", "");

  if (!rec.Req) {
    // The body could not be read (the wrapper leaves an empty object for a
    // body that is no JSON; that one is only a body without "list").
    log->Warnf("获取的数据%s!,错误信息%s!", utils::LogText(rec.ReqR->Body), "");
    return {0, {}};
  }
  auto list = rec.Req->ValueByName("list");
  if (!list) return {0, {}};
  // A value the table cannot hold fails the post here: the server would
  // refuse its statements after the station was told they were taken.
  if (auto fault = LogIdFault(id, kReceiverLogColumns)) {
    return {kLogIntakeFailed, utils::Errorf("接收机日志无法保存:%s", *fault)};
  }

  // The month's tables are made by the start and the month job; a table
  // that cannot be seen here fails the request, and its lines stay with the
  // station.
  const std::string table = Hash(id);
  if (auto fault = LogTableFault(*dao->DBConn, table, "接收机日志")) return {kLogIntakeFailed, fault};

  const auto& clock = TableNameClock();
  // One queue item for the whole post: taken or refused as a whole, so a
  // station that sends a refused post again stores no line twice.
  SqlTexts texts;
  std::optional<std::string> fault;
  int64_t lineNo = 0;
  list->Range([&](std::string_view, const wrapper::SuperValue& line) {
    const bool isObject = line.IsObject();
    const int64_t t = isObject ? line.Int64ByName("t", 0) : 0;
    const std::string lvl = isObject ? line.StringByName("lvl", "") : "";
    const std::string src = isObject ? line.StringByName("src", "") : "";
    const std::string msg = isObject ? line.StringByName("msg", "") : "";
    ++lineNo;
    if ((fault = LogLineFault(kReceiverLogColumns, t, lvl, src, msg))) return false;
    const std::string ftime = utils::Unix(t, 0).Format(kTimeLayout);
    auto insert = [&](const std::string& into) {
      dbutils::RecUpdateUpbuilder b;
      b.SetValues("fname", id, "ftime", ftime, "ftime2", utils::Now(clock).Format(kTimeLayout), "fgrade", lvl,
                  "fglogdata", msg, "fsrc", src);
      texts.push_back(b.BuildInsert(into));
    };
    insert(table);
    for (const auto& side : kSideTables) {
      if (msg.find(side.keyword) != std::string::npos) insert(side.table);
    }
    return true;
  });
  dao->Close();
  if (fault) return {kLogIntakeFailed, utils::Errorf("接收机日志第%d行无法保存:%s", lineNo, *fault)};
  if (texts.empty()) return {0, {}};
  if (auto refused = logDbQueue().Push(std::move(texts))) {
    return {kLogIntakeFailed, utils::Errorf("接收机日志未能入队:%s", refused.Text())};
  }
  return {0, {}};
}

void RegisterReceiverlog() {
  ProjHandleFunc("/robot/conf/receiverlogtime", OnHttpReceiverlogTime);
  ProjHandleFunc("/robot/conf/receiverlog", OnHttpReceiverlog);
  ProjHandleFunc("/sys/log/add", OnHttpLogcollector);
}

}  // namespace tollgate

/*
 * Builds a subscription's fault report from database queries and hands it to the report centre as
 * messages. crontask arms a Cron whose firing goes through ReportJob and RunReport to
 * UserSubscribe, which reads five lists with FaultList and dispatches the non-empty ones;
 * OnReportRecvRecv picks up those carrying its record's key and calls the SMS sender. A run whose
 * reading fails is entered under "id|schedule", which MakeUpReport splits again to find the
 * subscription. InitWarningReports connects these steps through hooks and has to run first.
 */
#include "reports.h"

#include <atomic>
#include <cstdio>
#include <iterator>
#include <optional>
#include <type_traits>
#include <variant>

#include "failure_note.h"
#include "daohelper.h"
#include "logger.h"
#include "numconv.h"
#include "process.h"
#include "jobs.h"
#include "panic_guard.h"
#include "run_stop.h"
#include "sqlval.h"
#include "consoletrace.h"

namespace tollgate {

namespace {

// Null means the system clock. The pointer is not owned, so a clock set here must outlive the jobs
// that read it.
std::atomic<const utils::Clock*> reportClock{nullptr};

// Keeps empty items: n separators give n + 1 items, and an empty text gives one empty item.
// timedeal relies on this for parts[0], and FaultList for an IN list with at least one mark.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t p = s.find(sep, start);
    out.emplace_back(s.substr(start, p == std::string_view::npos ? std::string_view::npos : p - start));
    if (p == std::string_view::npos) return out;
    start = p + 1;
  }
}

// A column as an integer: NULL and unreadable text 0, floats truncated.
int64_t AsInt(const dbutils::DbValue& v) {
  return std::visit(
      [](const auto& x) -> int64_t {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, int64_t>) {
          return x;
        } else if constexpr (std::is_same_v<T, uint64_t>) {
          return static_cast<int64_t>(x);
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          return utils::SaturatingCast<int64_t>(static_cast<double>(x));
        } else if constexpr (std::is_same_v<T, std::string>) {
          char* end = nullptr;
          // Reads the leading number of the text, so "12.7x" gives 12; when nothing can be read,
          // end stays at the start.
          const double d = std::strtod(x.c_str(), &end);
          return end == x.c_str() ? 0 : utils::SaturatingCast<int64_t>(d);
        } else {
          return 0;
        }
      },
      v);
}

// A column as a 32-bit float; NULL and unreadable text give none.
std::optional<float> AsFloat(const dbutils::DbValue& v) {
  return std::visit(
      [](const auto& x) -> std::optional<float> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double> || std::is_same_v<T, int64_t> ||
                      std::is_same_v<T, uint64_t>) {
          return static_cast<float>(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          char* end = nullptr;
          const float f = std::strtof(x.c_str(), &end);
          if (end == x.c_str()) return std::nullopt;
          return f;
        } else {
          return std::nullopt;
        }
      },
      v);
}

// Other column types, NULL included, give an empty text, which cannot equal today's date in the
// test for new entries.
std::string AsText(const dbutils::DbValue& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* t = std::get_if<utils::Time>(&v)) return t->Format("2006-01-02");
  return {};
}

enum class Fault { Sd, Sat, Battery, Offline, Temp };

// One fault list: the query on the stations of the projects (and devices),
// then the listed stations numbered in the order the rows come.
FaultListResult FaultList(Fault kind, const std::string& project, const std::string& devices, dbutils::DBConn& c,
                          const utils::Time& now) {
  auto proj = strprojectordevicedeal(Split(project, ','));
  std::string sql =
      "SELECT d.fcode, s.frawwritedelay, s.fgnsssat, s.fbatteryflag, d.fwarnstatus, ";
  if (kind == Fault::Temp) sql += "s.ftemp, ";
  // The stored local date; compared as text with today's.
  sql += "CAST(DATE(s.ftime2) AS CHAR) FROM gnss_status s LEFT JOIN gnss_device d ON s.fid = d.ftid "
         "WHERE d.fproject IN (" + proj.marks + ")";
  // Bound values must follow the order of the marks: projects "1,2" with device "A" give IN (?,?)
  // and then IN (?), with the values 1, 2, A.
  dbutils::SqlArgs args = std::move(proj.args);
  if (!devices.empty() && devices != "*") {
    auto dev = strprojectordevicedeal(Split(devices, ','));
    sql += " AND d.ftid IN (" + dev.marks + ")";
    args.insert(args.end(), dev.args.begin(), dev.args.end());
  }
  auto [rows, err] = c.Query(sql, args);
  if (err) return {"", err};
  if (!rows) return {"", utils::Error("fault list: no result")};
  const std::string today = now.Local().Format("2006-01-02");
  std::string out;
  int n = 0;
  // The temperature column stands before the date in the SELECT and moves it from index 5 to 6. A
  // change to the column list has to be carried over to the indexes below.
  const size_t dateCol = kind == Fault::Temp ? 6 : 5;
  while (rows->Next()) {
    const std::string code = AsText(rows->Value(0));
    const int64_t online = AsInt(rows->Value(4));
    bool listed = false;
    bool offlineMark = false;
    // AsInt turns NULL into 0, so a station without a satellite count is listed by Sat, and one
    // without a warn status counts as offline.
    switch (kind) {
      case Fault::Sd: listed = AsInt(rows->Value(1)) > 60; break;
      case Fault::Sat: listed = AsInt(rows->Value(2)) == 0; break;
      case Fault::Battery:
        // States other than 0 and 1 are left out. State 0 also sets the offline mark, so one entry
        // shows both conditions.
        listed = AsInt(rows->Value(3)) == 1 && (online == 0 || online == 1);
        offlineMark = online == 0;
        break;
      case Fault::Offline: listed = online == 0; break;
      case Fault::Temp: {
        auto t = AsFloat(rows->Value(5));
        listed = t && *t > 70.0f && *t < 300.0f;
        break;
      }
    }
    if (!listed) continue;
    const bool isNew = AsText(rows->Value(dateCol)) == today;
    // n counts listed stations, not rows: if the first row is skipped, the second gets number 1.
    // A01 on battery, offline and dated today gives "1:A01(离线)-新增,".
    out += std::to_string(++n) + ":" + code + (offlineMark ? "(离线)" : "") + (isNew ? "-新增" : "") + ",";
  }
  // UserSubscribe runs its next query on the same connection, so the result is closed before
  // returning.
  rows->Close();
  if (!out.empty()) out.pop_back();
  return {out, {}};
}

// The messages went out: a refused row cannot be made up without sending
// them again, so it is logged (and counted by the queue).
void PushLogRow(dbutils::RecUpdateUpbuilder& b, const char* table) {
  utils::FailureScope answered;
  if (auto err = logDbQueue().Push(SqlTexts{b.BuildInsert(table)})) {
    utils::GlobalLogger()->WarnTypef("sms", "%s的记录未能入队:%s", table, err.Text());
  }
}

// Fills the fields both message kinds share. deviceid carries the whole numbered list, not one
// station; key is what OnReportRecvRecv compares, and type becomes the channel in
// WarningManagementReportEx.
template <class M>
std::shared_ptr<M> NewMsg(const WarningFields& rec, const std::string& list, const char* type,
                          const std::string& signtime) {
  auto m = std::make_shared<M>();
  m->deviceid = list;
  m->project = rec.project;
  m->key = rec.key;
  m->msgtype = type;
  m->signtime = signtime;
  return m;
}

}  // namespace

std::string timedeal(std::string_view time) {
  // Hours are collected, while min and sec are overwritten by each item: "08:00:00,12:30:15" gives
  // "15 30 08,12", so hour 08 also gets the last item's minutes and seconds.
  std::string hours;
  std::string sec, min;
  for (const auto& item : Split(time, ',')) {
    auto parts = Split(item, ':');
    if (!hours.empty()) hours += ',';
    hours += parts[0];
    min = parts.size() > 1 ? parts[1] : "";
    sec = parts.size() > 2 ? parts[2] : "";
  }
  return sec + " " + min + " " + hours;
}

void StopReportSchedule(const WarningRecPtr& rec) {
  if (rec->sch) rec->sch->Stop();
  if (rec->cron) rec->cron->Stop();
  rec->sch.reset();
  rec->cron.reset();
}

void crontask(const WarningRecPtr& rec) {
  const auto f = rec->Fields();
  if (f->time.empty()) return;
  rec->str = timedeal(f->time);
  // newtime is the time text the present schedule was built from; without this test each reload
  // would restart an unchanged schedule.
  if (f->time == rec->newtime) return;
  if (!rec->newtime.empty()) StopReportSchedule(rec);
  // Set before the Cron judges the text, so a refused one is not tried again until the time
  // changes.
  rec->newtime = f->time;
  rec->cron = NewProcessCron();
  // The record owns the Cron and the Cron holds this callback, so a shared pointer would form a
  // cycle and keep both alive. str is copied in because a reload may change rec->str while a job
  // runs.
  std::weak_ptr<WarningRec> weak = rec;
  auto [sch, err] = rec->cron->AddSchedule(rec->str, [weak, str = rec->str] {
    if (auto r = weak.lock()) ReportJob(r, str);
  });
  rec->sch = sch;  // a refused text: never armed, nothing logged
}

void SetReportClock(const utils::Clock* clock) { reportClock.store(clock); }

const utils::Clock& ReportClock() {
  const utils::Clock* c = reportClock.load();
  return c ? *c : utils::SystemClock::Instance();
}

namespace {

// Where a report run goes on: its subscription's id and schedule text.
std::string ReportRunFrom(const std::string& id, const std::string& str) { return id + "|" + str; }

// One run of the record's report (a make-up when entry is given).
void RunReport(const WarningRecPtr& rec, const std::string& str, utils::Clock::WallTime moment,
               std::optional<UnfinishedRun> entry, int tries) {
  const std::string from = ReportRunFrom(rec->id, str);
  JobRun run(kSmsReportJob, moment, from, std::move(entry), tries);
  const auto f = rec->Fields();
  utils::ConsoleTrace(utils::Sprintf("i am %s ,my phone %s,time is %s", f->name, f->receiver, str));
  if (auto err = UserSubscribe(*f)) {
    // The run sent nothing: no send-log row for it; it is made up.
    utils::GlobalLogger()->ErrTypef("DB", "故障报告%s读取失败:%s", f->name, err.Text());
    run.Failed(from);
    return;
  }
  // Reached even when all lists were empty. ftime gets the schedule text, such as "00 00 08,12",
  // not the moment of the run.
  dbutils::RecUpdateUpbuilder b;
  b.SetValues("fname", f->name, "ftime", str);
  PushLogRow(b, "gnss_sendmsg_log");
  run.Finished();
}

// The make-up of a report run: the subscription's report as it stands now;
// none when the subscription is gone (the entry leaves the record).
void MakeUpReport(const UnfinishedRun& entry, int tries, const dbutils::ServerSession&) {
  try {
    // The last bar splits, so an id may hold bars itself: "a|b|00 00 08" gives id "a|b" and text
    // "00 00 08". Without a bar the whole text is the id.
    const size_t bar = entry.from.rfind('|');
    const std::string id = bar == std::string::npos ? entry.from : entry.from.substr(0, bar);
    const std::string str = bar == std::string::npos ? std::string() : entry.from.substr(bar + 1);
    WarningRecPtr rec = reportSubMap.Get(id, nullptr);
    if (!rec) {
      utils::GlobalLogger()->InfoTypef("cron", "%s: the subscription %s is gone; its run is not made up",
                                       std::string(kSmsReportJob), utils::LogText(id));
      JobRun(kSmsReportJob, entry.moment, entry.from, entry, tries).Finished();
      return;
    }
    // entry.moment goes to the JobRun; the lists and their "today" come from the clock at the time
    // of the make-up.
    RunReport(rec, str, entry.moment, entry, tries);
  } catch (...) {
    utils::PanicHandler();
  }
}

}  // namespace

void ReportJob(const WarningRecPtr& rec, const std::string& str) {
  RunReport(rec, str, ReportClock().Now(), std::nullopt, kJobRunTries);
}

utils::Error UserSubscribe(const WarningFields& rec) {
  auto dao = PrjDBUtils::NewDAOHelper("main");
  utils::Error err = dao->PrepareDBConn();
  if (!err) err = dao->DBConn->Ping();
  if (err) {
    dao->Close();
    return err;
  }
  // One moment serves signtime and the five lists, so a run across midnight still marks new
  // entries by a single day.
  const utils::Time now = utils::Now(ReportClock());
  const std::string signtime = now.Local().Format("2006-01-02 15:04:05");
  auto& c = *dao->DBConn;
  // Ties a list to the message field its text goes into; the pointer to member lets one loop fill
  // four different fields.
  struct Item {
    Fault kind;
    std::string DeviceFaultMsg::*field;
    const char* text;
  };
  const Item faults[] = {
      {Fault::Sd, &DeviceFaultMsg::sdunusual, "SD卡异常"},
      {Fault::Sat, &DeviceFaultMsg::gnssatunusual, "搜星异常"},
      {Fault::Battery, &DeviceFaultMsg::battery, "使用电池"},
      {Fault::Offline, &DeviceFaultMsg::status, "离线"},
  };
  // Every list is read before any is sent: a failed read sends none.
  std::string lists[std::size(faults)];
  for (size_t i = 0; i < std::size(faults); i++) {
    auto [list, lerr] = FaultList(faults[i].kind, rec.project, rec.devices, c, now);
    if (lerr) {
      dao->Close();
      return lerr;
    }
    lists[i] = std::move(list);
  }
  // Read apart from the table above because its text goes into DeviceWarningMsg, another type with
  // another msgtype.
  auto [temp, terr] = FaultList(Fault::Temp, rec.project, rec.devices, c, now);
  // Closed before the dispatch, so the connection is not held while messages go out.
  dao->Close();
  if (terr) return terr;
  // Each message goes on its own: one refused is counted and reported by
  // the centre, and the run is not made up for it, which would send the
  // others again.
  utils::FailureScope answered;
  for (size_t i = 0; i < std::size(faults); i++) {
    if (lists[i].empty()) continue;
    auto m = NewMsg<DeviceFaultMsg>(rec, lists[i], "msgtype2", signtime);
    (*m).*faults[i].field = faults[i].text;
    // The conversion to DeviceFaultMsgPtr matters: std::any_cast on the receiving side matches the
    // exact stored type.
    WarningManagementReportEx(DeviceFaultMsgPtr(std::move(m)), "msgtype2");
  }
  if (!temp.empty()) {
    auto m = NewMsg<DeviceWarningMsg>(rec, temp, "msgtype1", signtime);
    m->temptrue = "温度超过70度";
    WarningManagementReportEx(DeviceWarningMsgPtr(std::move(m)), "msgtype1");
  }
  return {};
}

InList strprojectordevicedeal(const std::vector<std::string>& items) {
  InList out;
  // marks and args grow together, so there are as many marks as values. Binding keeps the item
  // text out of the SQL itself.
  for (const auto& s : items) {
    if (!out.marks.empty()) out.marks += ',';
    out.marks += '?';
    out.args.emplace_back(s);
  }
  return out;
}

FaultListResult sdfault(const std::string& project, const std::string& devices, dbutils::DBConn& c,
                    const utils::Time& now) {
  return FaultList(Fault::Sd, project, devices, c, now);
}
FaultListResult gnsssatfault(const std::string& project, const std::string& devices, dbutils::DBConn& c,
                         const utils::Time& now) {
  return FaultList(Fault::Sat, project, devices, c, now);
}
FaultListResult batteryfault(const std::string& project, const std::string& devices, dbutils::DBConn& c,
                         const utils::Time& now) {
  return FaultList(Fault::Battery, project, devices, c, now);
}
FaultListResult offlinefault(const std::string& project, const std::string& devices, dbutils::DBConn& c,
                         const utils::Time& now) {
  return FaultList(Fault::Offline, project, devices, c, now);
}
FaultListResult tempturefault(const std::string& project, const std::string& devices, dbutils::DBConn& c,
                          const utils::Time& now) {
  return FaultList(Fault::Temp, project, devices, c, now);
}

void WarningManagementReportEx(const utils::Any& msg, const std::string& type) {
  std::string channel;
  if (type == "msgtype1") {
    // The pointer form of any_cast gives null for another type instead of throwing; channel then
    // stays empty and nothing is dispatched.
    if (auto* m = std::any_cast<DeviceWarningMsgPtr>(&msg); m && *m) channel = (*m)->msgtype;
  } else if (type == "msgtype2") {
    if (auto* m = std::any_cast<DeviceFaultMsgPtr>(&msg); m && *m) channel = (*m)->msgtype;
  }
  if (channel.empty()) return;
  reportAlarmCenter().DispatchData(channel, utils::Any(), msg, utils::Any());
}

bool OnReportRecvRecv(const WarningRecPtr& rec, const std::string&, const utils::Any& data) {
  const auto f = rec->Fields();
  auto wanted = [&](const DeviceMsg& m) {
    // Subscriptions of one category share a channel, so the key comparison is what separates their
    // reports. The project needs no test here, as the queries already selected by it.
    return m.msgtype == f->msgtype && f->warningtype == 4 && !f->receiver.empty() && m.key == f->key;
  };
  if (f->msgtype == "msgtype1") {
    if (auto* m = std::any_cast<DeviceWarningMsgPtr>(&data); m && *m && wanted(**m)) SendMsgReportSMS(*f, **m);
  } else if (f->msgtype == "msgtype2") {
    if (auto* m = std::any_cast<DeviceFaultMsgPtr>(&data); m && *m && wanted(**m)) SendMsgReportSMS(*f, **m);
  }
  return true;
}

void InitWarningReports() {
  SetJobMakeUp(kSmsReportJob, MakeUpReport);
  SetReportCronHooks(crontask, StopReportSchedule);
  SetReportRecvHook(OnReportRecvRecv);
}

}  // namespace tollgate

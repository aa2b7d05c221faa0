/*
 * Turns one alarm or report message into a JSON request, queues a log row for it and posts it to
 * the configured service. The SendMsgReportSMS and SendMsgSMS overloads build the ordered text
 * arguments; SendReport or SendAlarm then makes the request, calls PushRow and posts, with a
 * separate URL for each route. Failures end in logs or traces and are not returned to the caller.
 * The settings sit behind one mutex and are handed out as copies, so messages can go out while
 * ConfigSmsSettings changes them.
 */
#include "sms.h"

#include <cmath>
#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

#include "httpclt.h"
#include "numeric_setting.h"
#include "process.h"
#include "sqlval.h"
#include "logger.h"
#include "strutil.h"
#include "timeutil.h"
#include "consoletrace.h"

namespace tollgate {

namespace {

struct Settings {
  std::mutex mu;
  SmsSettings s;
};
Settings& TheSettings() {
  static auto* s = new Settings;  // read by alarm workers until exit
  return *s;
}

std::string NowText() { return utils::Now().Local().Format("2006-01-02 15:04:05"); }

// The request texts are JSON of our writer (values escaped, indented over
// several lines) and go out as they are; error texts are console traces.
void Print(const std::string& text) { utils::ConsoleTraceText(text); }

// {"id","tel","args"} with the args given; the indented text.
std::string RequestText(const WarningFields& rec, const std::vector<std::string>& args) {
  auto req = wrapper::NewSVObject();
  // A new random id comes with each call, so the senders build the text once and use it for both
  // the row and the request.
  req.SetKeyString("id", utils::RandKeyString(8));
  req.SetKeyString("tel", "+86" + rec.receiver);
  auto arr = req.ForceArrayByPath("args");
  for (const auto& a : args) arr.ArrayAppendValue(a);
  return req.String();
}

// For reports deviceid is the whole numbered list, so fname then holds that list and not one
// station.
void PushRow(const char* table, const DeviceMsg& m, const std::string& request) {
  dbutils::RecUpdateUpbuilder b;
  b.SetValues("fname", m.deviceid, "ftime", NowText(), "fmsg", request, "fproject", m.project);
  // The request goes out either way: a refused row is logged (and counted
  // by the queue).
  if (auto err = logDbQueue().Push(SqlTexts{b.BuildInsert(table)})) {
    utils::GlobalLogger()->WarnTypef("sms", "%s的记录未能入队:%s", table, utils::LogText(err.Text()));
  }
}

constexpr const char* kWarningTable = "gnss_sub_management_warning";
constexpr const char* kFaultTable = "gnss_sub_management_falut_log";

std::pair<std::optional<wrapper::SuperValue>, utils::Error> Post(const std::string& url, const std::string& body) {
  // A copy, so the lock is not held during the network call.
  const auto s = GetSmsSettings();
  return PrjHttpClt::PostJsonEx(url, body, s.connectTimeout, s.totalTimeout, kSmsReplyMaxBytes);
}

void SendReport(const WarningFields& rec, const DeviceMsg& m, const char* table,
                const std::vector<std::string>& args) {
  const std::string text = RequestText(rec, args);
  // Queued before the post, so the row does not show whether the request succeeded.
  PushRow(table, m, text);
  auto [reply, err] = Post(GetSmsSettings().reportURL, text);
  if (err) {
    utils::ConsoleTrace(err.Text(), false);
  } else {
    Print(text + "\n");
  }
}

// Differs from SendReport in its trace: the request is printed whether or not the post failed,
// followed by the error or the reply.
void SendAlarm(const WarningFields& rec, const DeviceMsg& m, const char* table,
               const std::vector<std::string>& args) {
  const std::string text = RequestText(rec, args);
  PushRow(table, m, text);
  auto [reply, err] = Post(GetSmsSettings().alarmURL, text);
  Print(text + "\n");
  if (err) {
    utils::ConsoleTrace(err.Text(), false);
  } else {
    Print((reply ? reply->String() : std::string()) + "\n");
  }
}

// Gives for example "A01/2.0/net"; an empty part keeps its slash, as in "A01//net".
std::string Station(const DeviceMsg& m) { return m.deviceid + "/" + m.version + "/" + m.netprovider; }

}  // namespace

SmsSettings GetSmsSettings() {
  std::lock_guard lk(TheSettings().mu);
  return TheSettings().s;
}

void SetSmsSettings(SmsSettings s) {
  std::lock_guard lk(TheSettings().mu);
  TheSettings().s = std::move(s);
}

void ConfigSmsSettings(const wrapper::SuperValue& conf) {
  auto s = GetSmsSettings();
  // A missing or empty URL keeps the current one.
  if (auto v = conf.StringByName("smsReportURL", ""); !v.empty()) s.reportURL = v;
  if (auto v = conf.StringByName("smsAlarmURL", ""); !v.empty()) s.alarmURL = v;
  const auto secs = [&](const char* key, std::chrono::milliseconds& out) {
    // Works in seconds with the current value as default: 2500 ms goes in as 2.5. The way back
    // rounds, since a product such as 1000.9999 has to become 1001 and not 1000.
    const double d = PrjConf::NumericSetting(
        conf, {key, static_cast<double>(out.count()) / 1000, 0.001, kSmsTimeoutFloorSeconds, kSmsTimeoutCeilingSeconds,
               false});
    out = std::chrono::milliseconds(static_cast<int64_t>(std::llround(d * 1000)));
  };
  secs("smsConnectTimeout", s.connectTimeout);
  secs("smsTimeout", s.totalTimeout);
  SetSmsSettings(std::move(s));
}

void SendMsgReportSMS(const WarningFields& rec, const DeviceWarningMsg& m) {
  std::vector<std::string> args{"设备告警", m.deviceid, m.signtime};
  if (!m.temptrue.empty()) args.push_back(m.temptrue);
  SendReport(rec, m, kWarningTable, args);
}

void SendMsgReportSMS(const WarningFields& rec, const DeviceFaultMsg& m) {
  std::vector<std::string> args{"设备故障", m.deviceid, m.signtime};
  // Empty texts are left out; as they come last, the label, list and time keep their positions.
  for (const auto* t : {&m.sdunusual, &m.gnssatunusual, &m.battery, &m.status})
    if (!t->empty()) args.push_back(*t);
  SendReport(rec, m, kFaultTable, args);
}

void SendMsgSMS(const WarningFields& rec, const DeviceWarningMsg& m) {
  std::vector<std::string> args{"设备告警", Station(m)};
  // Time and text are added together; without a text the request has just two arguments.
  if (!m.temptrue.empty()) {
    args.push_back(m.temptrue_endtime.empty() ? NowText() : m.temptrue_endtime);
    args.push_back(m.temptrue);
  }
  SendAlarm(rec, m, kWarningTable, args);
}

void SendMsgSMS(const WarningFields& rec, const DeviceFaultMsg& m) {
  std::vector<std::string> args{"设备故障", Station(m)};
  std::string when;
  std::vector<std::string> texts;
  const std::pair<const std::string*, const std::string*> items[] = {
      {&m.status, &m.status_endtime},
      {&m.sdunusual, &m.sdunusual_endtime},
      {&m.gnssatunusual, &m.gnssatunusual_endtime},
      {&m.battery, &m.battery_endtime},
  };
  for (const auto& [text, end] : items) {
    if (text->empty()) continue;
    // One time stands for all texts, and the last non-empty item sets it. With a status ended at
    // 10:00 and a battery text without an end time, when is the present time and the arguments are
    // label, station, when, status, battery.
    when = end->empty() ? NowText() : *end;
    texts.push_back(*text);
  }
  if (!texts.empty()) {
    args.push_back(when);
    args.insert(args.end(), texts.begin(), texts.end());
  }
  SendAlarm(rec, m, kFaultTable, args);
}

}  // namespace tollgate

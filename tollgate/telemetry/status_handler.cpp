/*
 * Processes one status report of a station: it refreshes the station's registry records, judges
 * the report and turns the outcome into SQL texts for the log and main sinks. The records are
 * updated first, because the rows combine the report's members with voltages, counters and power
 * state read back from the station record. The signs on the warning record carry alarm states from
 * one report to the next, so the alarm history gets changes only. Position and instant alarms are
 * left to a follow-up scheduled one second later, which works on the same station record.
 */
#include "status_handler.h"

#include <cstdint>
#include <utility>

#include "default_timewheel.h"
#include "fmt.h"
#include "process.h"
#include "station_alarms.h"
#include "registry.h"
#include "table_names.h"

namespace tollgate {
namespace {

constexpr const char* kTimeLayout = "2006-01-02 15:04:05";
const utils::Duration kFollowUpDelay = utils::Second;

// Every leading "[" and every trailing "]" removed.
std::string StripBrackets(std::string s) {
  // "[[-70]]" gives "-70". For "[]" the first non-"[" is at 1 and the last non-"]" at 0, so e < b
  // and the result is empty.
  size_t b = s.find_first_not_of('[');
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(']');
  if (e == std::string::npos || e < b) return {};
  return s.substr(b, e - b + 1);
}

// The members of one report and what is derived from them.
struct Report {
  std::string id;
  // The three readings start at MissingReading rather than 0, so an absent member can be told from
  // a real zero.
  double temp = MissingReading;
  double inputRaw = MissingReading;
  double batteryRaw = MissingReading;
  float cpu = 0;
  float memFree = 0;
  float memAll = 0;
  double diskAll = 0;
  double diskFree = 0;
  std::string buildTime;
  float runsecs = 0;
  std::string sourceTime;
  std::string recvTime;
  double lng = 0;
  double lat = 0;
  float h = 0;
  float txSpeed = 0;
  float rxSpeed = 0;
  float txBytes = 0;
  float rxBytes = 0;
  int64_t sats = 0;
  double rawDelay = 0;
  std::string rssi;

  double used() const { return diskAll - diskFree; }
  // With diskAll 100 and diskFree 4, used() is 96 and the mark 95, so the disk counts as over the
  // limit.
  double mark95() const { return 0.95 * diskAll; }
  // The upper bound keeps the missing value 999 from counting as heat. These limits are separate
  // from the 70 degree rule of DeviceWarning.
  bool tempAlarm() const { return temp >= 80 && temp <= 300; }
};

Report ReadReport(const wrapper::SuperValue& msg, const utils::Clock& clock) {
  Report r;
  r.id = msg.StringByName("uuid", "");
  r.temp = msg.Float64ByName("lastTemperature", MissingReading);
  r.inputRaw = msg.Float64ByName("lastInputvoltage", MissingReading);
  r.batteryRaw = msg.Float64ByName("lastBatteryvoltage", MissingReading);
  r.cpu = msg.Float32ByName("cpu-usage", 0);
  r.memFree = msg.Float32ByName("mem-free", 0);
  r.memAll = msg.Float32ByName("mem-all", 0);
  r.diskAll = msg.Float64ByName("monitor-driver-all", 0);
  r.diskFree = msg.Float64ByName("monitor-driver-free", 0);
  r.buildTime = msg.StringByName("build-time", "");
  r.runsecs = msg.Float32ByName("runsecs", 0);
  // "t" is taken as whole seconds; the receive time below comes from the handler's clock instead.
  r.sourceTime = utils::Unix(msg.IntByName("t", 0), 0).Format(kTimeLayout);
  r.recvTime = utils::Now(clock).Format(kTimeLayout);
  r.lng = msg.Float64ByName("lng", 0);
  r.lat = msg.Float64ByName("lat", 0);
  r.h = msg.Float32ByName("h", 0);
  r.txSpeed = msg.Float32ByName("tx-speed", 0);
  r.rxSpeed = msg.Float32ByName("rx-speed", 0);
  r.txBytes = msg.Float32ByName("tx-bytes", 0);
  r.rxBytes = msg.Float32ByName("rx-bytes", 0);
  r.sats = msg.IntByName("gnss-satn", 0);
  r.rawDelay = msg.Float64ByName("raw-write-delay", 0);
  r.rssi = StripBrackets(msg.StringByName("rssi", ""));
  return r;
}

// The reason text of an abnormal report and whether it is normal.
std::pair<std::string, bool> Judge(const Report& r, bool battery) {
  // Each reason ends in "|", so several can be joined without a separator. Absent memory, disk and
  // satellite members were read as 0 and count as used up here.
  std::string why;
  if (battery) why += "使用电池供电|";
  if (r.memFree == 0) why += "内存无剩余空间|";
  if (r.diskFree == 0) why += "磁盘无剩余空间|";
  if (r.sats == 0) why += "无可用卫星|";
  // -1 and values above 1 are the two bad cases, each with its own text; a delay from 0 to 1 adds
  // no reason.
  if (r.rawDelay == -1) why += "磁盘未写入|";
  if (r.rawDelay > 1) why += "磁盘写入故障|";
  if (r.tempAlarm()) why += utils::Sprintf("温度异常,到达%.1f度|", r.temp);
  if (r.used() >= r.mark95()) why += "存储空间超过95%|";
  if (r.batteryRaw >= MissingReading) why += "电池电压异常|";
  if (r.inputRaw >= MissingReading) why += "外接电压异常|";
  // A missing temperature makes the report abnormal without adding a reason, so an abnormal report
  // can have an empty text.
  bool normal = why.empty() && r.temp != MissingReading;
  return {std::move(why), normal};
}

// Sets a sign only while false and clears it only while true; the text of
// a change is appended.
void Transition(bool& sign, bool set, bool clear, const std::string& setText, const char* clearText,
                std::string& out, bool& changed) {
  // When neither set nor clear holds, the sign stays as it is. At most one branch runs per call,
  // so a sign can't flip twice in one report.
  if (!sign && set) {
    sign = true;
    out += setText;
    changed = true;
  } else if (sign && clear) {
    sign = false;
    out += clearText;
    changed = true;
  }
}

// The seven alarm-history transitions on the warning record (locked by the
// caller); the text of the transitions that happened.
std::string ApplyTransitions(GnssDeviceWarning& w, const Report& r, bool battery) {
  std::string out;
  bool changed = false;
  Transition(w.voltagesign, battery, !battery, "使用电池供电|", "外接电源恢复|", out, changed);
  // 999 and anything above 300 leave the sign alone.
  std::string tempText = r.tempAlarm() ? utils::Sprintf("温度异常,温度到达%.1f度|", r.temp) : std::string();
  // 85 sets the sign and 79 clears it; 999 satisfies neither condition. The sign belongs to the
  // warning record, not to the station record that DeviceWarning uses.
  Transition(w.lastTemperaturesign, r.tempAlarm(), r.temp < 80, tempText, "温度恢复正常|", out, changed);
  Transition(w.gnsssatsign, r.sats == 0, r.sats != 0, "无可用卫星|", "卫星数量恢复正常|", out, changed);
  Transition(w.memsign, r.memFree == 0, r.memFree != 0, "内存无剩余空间|", "内存恢复正常|", out, changed);
  Transition(w.monitorallsign, r.used() >= r.mark95(), r.used() < r.mark95(), "存储空间超过95%|",
             "存储空间恢复正常|", out, changed);
  const bool rawBad = r.rawDelay == -1 || r.rawDelay > 1;
  // The text is chosen from the current delay but used only when the sign is being set: a move
  // from -1 to 5 while it is set adds nothing.
  Transition(w.rawsign, rawBad, !rawBad, r.rawDelay == -1 ? "磁盘未写入|" : "磁盘写入故障|", "磁盘写入正常|", out,
             changed);
  Transition(w.monitorfreesign, r.diskFree == 0, r.diskFree != 0, "磁盘无剩余空间|", "磁盘空间恢复正常|", out,
             changed);
  // Set before the caller copies loadflag under the same lock, so a report with a transition
  // passes the loadflag test for the alarm history.
  if (changed) w.loadflag = 1;
  return out;
}

// What the rows take from the station record, read under its lock.
struct StationState {
  double inputV = 0;
  double inputFilterV = 0;
  double batteryV = 0;
  int64_t statusCnt = 0;
  int64_t batteryCnt = 0;
  bool battery = false;
  bool test = false;
};

StationState ReadStation(const GnssDevice& dev) {
  // All fields are copied under one lock so they belong together; the SQL can then be built
  // without holding it.
  auto lk = dev.Lock();
  StationState s;
  s.inputV = dev.inputV;
  s.inputFilterV = dev.inputFilterV;
  s.batteryV = dev.batteryV;
  s.statusCnt = dev.status_cnt;
  s.batteryCnt = dev.batteryflag_Cnt;
  s.battery = dev.IsBatteryLocked();
  s.test = dev.IsTestDeviceLocked();
  return s;
}

// The columns shared by the status history and the current state.
void SetStateColumns(dbutils::RecUpdateUpbuilder& b, const Report& r, const StationState& s) {
  // Arguments alternate between column name and value, so a column must be added or removed
  // together with its value.
  b.SetValues("fid", r.id, "ftime", r.sourceTime, "ftime2", r.recvTime, "ftemp", r.temp, "fram", r.memFree,
              "fcpu", r.cpu, "fmonitor", r.diskFree, "finputvoltage", s.inputV, "finputfilterV", s.inputFilterV,
              "finputVRaw", r.inputRaw, "fbatteryVRaw", r.batteryRaw, "fstatuscnt", s.statusCnt,
              "fbatteryvoltage", s.batteryV, "fver", r.buildTime, "frun", r.runsecs, "flng", r.lng, "flat", r.lat,
              "fhigh", r.h, "fsendbyte", r.txBytes, "frecvbyte", r.rxBytes, "ftxspeed", r.txSpeed, "frxspeed",
              r.rxSpeed, "fmonitorall", r.diskAll, "fmemall", r.memAll, "frssi", r.rssi, "fbatteryflag",
              int64_t(s.battery ? PowerBattery : PowerExternal), "frawwritedelay", r.rawDelay, "fgnsssat", r.sats);
}

void Push(const std::function<void(std::string)>& sink, std::string sql) {
  // Drops the text when no sink is set or when a builder returned an empty text, as
  // BuildGnssStatusUpsert does without a "fid".
  if (sink && !sql.empty()) sink(std::move(sql));
}

void PushToQueue(SqlTextQueue& q, std::string sql) {
  // A refused text is lost; the queue counts it.
  (void)q.Push(SqlTexts{std::move(sql)});
}

}  // namespace

const StatusHandlerEnv& DefaultStatusHandlerEnv() {
  // Built once on first use; initialisation of a local static is thread-safe, and the returned
  // reference stays valid for later callers.
  static const StatusHandlerEnv env = [] {
    StatusHandlerEnv e;
    e.registries = &DefaultRegistries();
    e.pushLog = [](std::string sql) { PushToQueue(logDbQueue(), std::move(sql)); };
    e.pushMain = [](std::string sql) { PushToQueue(mainDbQueue(), std::move(sql)); };
    e.after = [](utils::Duration delay, std::function<void()> fn) {
      utils::AfterExecute(utils::Key(std::string()), delay, std::move(fn));
    };
    e.publisher = &DefaultTopicPublisher();
    e.clock = &utils::SystemClock::Instance();
    return e;
  }();
  return env;
}

void veycollector(const wrapper::SuperValue& msg) { veycollector(DefaultStatusHandlerEnv(), msg); }

void veycollector(const StatusHandlerEnv& env, const wrapper::SuperValue& msg) {
  // env.registries must not be null. The sinks, after, publisher and clock are tested before use
  // and may be left empty.
  Registries& regs = *env.registries;
  const std::string id = msg.StringByName("uuid", "");
  // The result is not needed: the lookup itself creates the record and may post its reload.
  regs.CheckdevicestatusRec(id);
  auto ver = regs.CheckdeviceverRec(id);
  auto strategy = regs.CheckdevicestrategyRec(id);
  auto dev = regs.CheckGetDevice(id);
  auto warn = regs.CheckWarningDevice(id);

  // Must run before ReadStation, so that the rows carry the voltages and power state resulting
  // from this report. The result decides below whether the message text is stored.
  const int result = dev->UpdateVoltageStatus(msg);
  dev->realtimedata(msg);
  warn->realtimedata(msg);
  ver->realtimedata(msg);
  strategy->realtimedata(msg);

  if (env.after) {
    TopicPublisher* pub = env.publisher;
    // The task owns a reference to the station and a copy of the message, so both outlive this
    // call. Only the publisher is held by plain pointer and must still exist when the delay ends.
    env.after(kFollowUpDelay, [dev, msg, pub] {
      if (pub != nullptr) StatusFollowUp(dev, msg, *pub);
    });
  }

  const Report r = ReadReport(msg, env.clock ? *env.clock : utils::SystemClock::Instance());
  const StationState st = ReadStation(*dev);
  auto [reasons, normal] = Judge(r, st.battery);
  std::string transitions;
  int warnFlag = 0;
  {
    // ReadStation has already released the station's lock, so this function does not hold the two
    // record locks together.
    auto lk = warn->Lock();
    transitions = ApplyTransitions(*warn, r, st.battery);
    warnFlag = warn->loadflag;
  }

  // Status history.
  dbutils::RecUpdateUpbuilder hist;
  SetStateColumns(hist, r, st);
  hist.SetValues("ftype", int64_t(normal ? StatusReportNormal : StatusReportAbnormal), "fbatteryflag_cnt",
                 st.batteryCnt);
  // The full message text is kept only for notable reports: a voltage or power source change, a
  // missing temperature, or running on battery.
  if (result != VoltageUnchanged || r.temp == MissingReading || st.battery) {
    std::string text = msg.String();
    // The prefix names the direction of the switch: onto battery means the input voltage started
    // to fall, back to external power that it started to rise.
    if (result == PowerSourceChanged) text = (st.battery ? "输入电压开始下降:" : "输入电压开始上升:") + text;
    hist.SetValue("fmsg", text);
  }
  // One row goes to two tables: the common history and the table DevicemsgHash picks for this id.
  Push(env.pushLog, hist.BuildInsert("gnss_real_status"));
  Push(env.pushLog, hist.BuildInsert(DevicemsgHash(id)));

  // Current state: one upsert whatever the record's load state, so a
  // station loaded without a row gets one and no report adds a second.
  dbutils::RecUpdateUpbuilder cur;
  SetStateColumns(cur, r, st);
  // For a test station the current state takes the report's raw voltages; the history rows built
  // above keep the record's readings.
  if (st.test) cur.SetValues("finputvoltage", r.inputRaw, "fbatteryvoltage", r.batteryRaw);
  Push(env.pushMain, BuildGnssStatusUpsert(cur));

  // Alarm columns, on every report.
  dbutils::RecUpdateUpbuilder alarm;
  // A normal report empties fdesc, so the reasons of an earlier fault don't linger beside
  // AlarmNone.
  alarm.SetValues("ftid", id, "falarm", int64_t(normal ? AlarmNone : AlarmFault), "fdesc",
                  normal ? std::string() : reasons, "fuptime", r.recvTime);
  Push(env.pushMain, alarm.BuildUpdate("gnss_device", "ftid"));

  // Alarm history.
  if (!transitions.empty() && warnFlag == 1) {
    // Holds just the changes of this report; a fault that merely continues leaves no transition
    // text and adds no row.
    dbutils::RecUpdateUpbuilder ah;
    ah.SetValues("fname", id, "ftime", r.recvTime, "fmsg", transitions);
    Push(env.pushLog, ah.BuildInsert("gnss_alarm_history"));
  }
}

void StatusFollowUp(const std::shared_ptr<GnssDevice>& dev, const wrapper::SuperValue& msg, TopicPublisher& pub) {
  dev->UpdatePosi(msg, pub);
  bool alarms = false;
  {
    auto lk = dev->Lock();
    // Stations with an empty id or marked DeviceInactive get their position updated but raise no
    // instant alarms.
    alarms = !dev->id.empty() && dev->devicetype != DeviceInactive;
  }
  // Called after the lock is released, because DeviceWarning and DeviceFault each take it
  // themselves.
  if (alarms) StationInstantAlarmsHook(dev);
}

void StationInstantAlarmsHook(const std::shared_ptr<GnssDevice>& dev) {
  DeviceWarning(*dev);
  DeviceFault(*dev);
}

std::string BuildGnssStatusUpsert(dbutils::RecUpdateUpbuilder& row) {
  // Without the key column the upsert has no station to address; the empty result makes Push skip
  // it.
  if (row.valsMap.find("fid") == row.valsMap.end()) return {};
  std::string out = row.BuildInsert("gnss_status");
  out += " ON DUPLICATE KEY UPDATE ";
  bool first = true;
  for (const auto& [k, v] : row.valsMap) {
    // The key needs no update, but the clause needs at least one assignment, so a row of "fid"
    // alone keeps it.
    if (k == "fid" && row.valsMap.size() > 1) continue;
    if (!first) out += ',';
    first = false;
    const std::string col = row.FieldSQLV(k);
    out += col;
    // VALUES(col) is the value the insert would have stored, so nothing is written out twice:
    // columns fid and fcpu end in an assignment of fcpu from VALUES of fcpu.
    out += "=VALUES(";
    out += col;
    out += ')';
  }
  return out;
}

}  // namespace tollgate

/*
 * Compares a station's latest readings with the alarm signs kept in its GnssDevice record and
 * builds a message only where the two disagree, so a lasting fault is reported once. DeviceWarning
 * and DeviceFault decide and build under the station's lock, then pass the finished messages on
 * after releasing it. WarningManagementEx checks that the payload matches its type and dispatches
 * it on instantAlarmCenter.
 */
#include "station_alarms.h"

#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "process.h"
#include "timeutil.h"

namespace tollgate {

namespace {

std::string NowText(const GnssDevice& dev) { return utils::Now(dev.Clock()).Local().Format("2006-01-02 15:04:05"); }

// fmt must contain exactly one conversion for a double; snprintf cuts a text longer than 95 bytes.
std::string TempText(const char* fmt, double t) {
  char buf[96];
  std::snprintf(buf, sizeof buf, fmt, t);
  return buf;
}

// "start-now", or empty without a start time.
std::string EndTime(const std::string& start, const std::string& now) {
  return start.empty() ? std::string() : start + "-" + now;
}

// The fields every message of the station starts with. Under its lock.
void FillStation(DeviceMsg& m, const GnssDevice& dev, const char* msgtype) {
  m.project = dev.project;
  m.deviceid = dev.code;
  m.version = dev.deviceVer;
  m.netprovider = dev.netprovider;
  m.msgtype = msgtype;
}

}  // namespace

std::shared_ptr<DeviceWarningMsg> NewDeviceWarningMsg() { return std::make_shared<DeviceWarningMsg>(); }
std::shared_ptr<DeviceFaultMsg> NewDeviceFaultMsg() { return std::make_shared<DeviceFaultMsg>(); }

void DeviceWarning(GnssDevice& dev) {
  // Pointer to const on purpose: the any_cast in WarningManagementEx matches only this exact type,
  // so a pointer to a non-const message would be dropped there.
  DeviceWarningMsgPtr out;
  {
    auto lk = dev.Lock();
    const double t = dev.temperV;
    // The sign makes this fire on the change only: readings 69, 71, 75, 70 open at 71, do nothing
    // at 75 and close at 70.
    if (t > 70 && t < 300 && !dev.lastTemperaturesign) {
      auto m = NewDeviceWarningMsg();
      FillStation(*m, dev, "msgtype1");
      dev.temptrue_starttime = NowText(dev);
      m->temptrue = TempText("温度超过70度,当前温度是%.1f", t);
      dev.lastTemperaturesign = true;
      out = std::move(m);
    } else if (t <= 70 && dev.lastTemperaturesign) {
      auto m = NewDeviceWarningMsg();
      FillStation(*m, dev, "msgtype1");
      m->temptrue = TempText("温度恢复正常,当前温度是%.1f", t);
      // Must come before the clear below, which erases the start half of this text.
      m->temptrue_endtime = EndTime(dev.temptrue_starttime, NowText(dev));
      dev.lastTemperaturesign = false;
      dev.temptrue_starttime.clear();
      out = std::move(m);
    }
  }
  if (out) WarningManagementEx(out, out->msgtype);
}

void DeviceFault(GnssDevice& dev) {
  std::vector<DeviceFaultMsgPtr> out;
  {
    auto lk = dev.Lock();
    // Shared by the three checks: if the SD card and the satellites fail in one evaluation, the
    // first message has only the SD text and the second has both.
    DeviceFaultMsg m;
    FillStation(m, dev, "msgtype2");
    // The copy of the message as it stands now goes out; m goes on.
    auto dispatch = [&] { out.push_back(std::make_shared<const DeviceFaultMsg>(m)); };

    const float d = dev.rawwritedelay;
    // Both comparisons are strict, so a delay of exactly 60 keeps the current state.
    if (d > 60 && !dev.rawsign) {
      dev.sdunusual_starttime = NowText(dev);
      m.sdunusual = "SD卡异常";
      dispatch();
      dev.rawsign = true;
    } else if (d < 60 && dev.rawsign) {
      m.sdunusual = "SD卡恢复正常";
      m.sdunusual_endtime = EndTime(dev.sdunusual_starttime, NowText(dev));
      dispatch();
      dev.rawsign = false;
      dev.sdunusual_starttime.clear();
    }

    if (dev.gnsssat == 0 && !dev.gnsssatsign) {
      dev.gnssatunusual_starttime = NowText(dev);
      m.gnssatunusual = "搜星异常";
      dispatch();
      dev.gnsssatsign = true;
    } else if (dev.gnsssat > 0 && dev.gnsssatsign) {
      m.gnssatunusual = "搜星恢复正常";
      m.gnssatunusual_endtime = EndTime(dev.gnssatunusual_starttime, NowText(dev));
      dispatch();
      dev.gnsssatsign = false;
      dev.gnssatunusual_starttime.clear();
    }

    const bool battery = dev.IsBatteryLocked();
    if (battery && !dev.voltagesign) {
      dev.battery_starttime = NowText(dev);
      m.battery = "使用电池";
      dispatch();
      dev.voltagesign = true;
    } else if (!battery && dev.voltagesign) {
      m.battery = "外接电源恢复";
      m.battery_endtime = EndTime(dev.battery_starttime, NowText(dev));
      dispatch();
      dev.voltagesign = false;
      dev.battery_starttime.clear();
    }
  }
  // Sent in the order the checks queued them, with the lock already released.
  for (auto& m : out) WarningManagementEx(m, m->msgtype);
}

void WarningManagementEx(const utils::Any& msg, const std::string& type) {
  std::string channel;
  if (type == "msgtype1") {
    // The pointer form of any_cast gives null on a type mismatch instead of throwing; the second
    // test rejects an empty shared_ptr.
    if (auto* m = std::any_cast<DeviceWarningMsgPtr>(&msg); m && *m) channel = (*m)->msgtype;
  } else if (type == "msgtype2") {
    if (auto* m = std::any_cast<DeviceFaultMsgPtr>(&msg); m && *m) channel = (*m)->msgtype;
  }
  // Also stops a message of the right kind whose own msgtype is empty.
  if (channel.empty()) return;
  instantAlarmCenter().DispatchData(channel, utils::Any(), msg, utils::Any());
}

}  // namespace tollgate

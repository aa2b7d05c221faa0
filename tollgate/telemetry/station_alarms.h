// The alarm states of a station and the alarm messages. Each status
// follow-up of a station evaluates four alarm states (temperature, SD card,
// satellites, power source) from its latest readings and dispatches every
// change as a message on instantAlarmCenter, where the instant alarm
// subscriptions receive it. The scheduled reports dispatch the same message
// records on reportAlarmCenter.
//
// Temperature (DeviceWarningMsg, "msgtype1"): 70 < T < 300 opens the alarm,
// T <= 70 closes an open one; 300 or more (the missing 999 included) changes
// nothing. Faults (DeviceFaultMsg, "msgtype2"), in this order: SD card
// (write delay > 60 opens, < 60 closes), satellites (0 opens, > 0 closes),
// power (IsBattery opens, external closes). One fault message collects the
// texts of an evaluation; every dispatch hands over a copy made at that
// moment. An opening sets the alarm's start time to "now" (the station's
// clock, local YYYY-MM-DD hh:mm:ss); a closing sets the end time to
// "start-now" when a start time is held, and empties the start time.
//
// Thread rule: DeviceWarning and DeviceFault run on the task that evaluates
// the station (the follow-up lane) and hold the station's lock while they
// read and change its alarm fields; they dispatch after releasing it and
// never wait for the deliveries. Messages are never changed once dispatched.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "device.h"
#include "key.h"

namespace tollgate {

// Both message kinds begin with these fields.
struct DeviceMsg {
  std::string deviceid;     // reports: the fault list text; instant: station code
  std::string project;      // reports: the subscription's projects; instant: the station's
  std::string version;      // instant: firmware version
  std::string netprovider;  // instant: network provider
  std::string msgtype;      // "msgtype1" or "msgtype2": the channel dispatched on
  int64_t key = 0;          // reports: the key of the subscription that made it
};

// Category 1, temperature.
struct DeviceWarningMsg : DeviceMsg {
  std::string temptrue;
  std::string temptrue_endtime;
  std::string signtime;
};

// Category 2, faults.
struct DeviceFaultMsg : DeviceMsg {
  std::string status;
  std::string status_endtime;
  std::string sdunusual;
  std::string sdunusual_endtime;
  std::string gnssatunusual;
  std::string gnssatunusual_endtime;
  std::string battery;
  std::string battery_endtime;
  std::string signtime;
};

// On a centre a message travels as one of these (never changed once
// dispatched).
using DeviceWarningMsgPtr = std::shared_ptr<const DeviceWarningMsg>;
using DeviceFaultMsgPtr = std::shared_ptr<const DeviceFaultMsg>;
std::shared_ptr<DeviceWarningMsg> NewDeviceWarningMsg();
std::shared_ptr<DeviceFaultMsg> NewDeviceFaultMsg();

// The temperature alarm of one station.
void DeviceWarning(GnssDevice& dev);
// The SD card, satellite and power alarms of one station, in this order.
void DeviceFault(GnssDevice& dev);

// Dispatches a DeviceWarningMsgPtr (type "msgtype1") or DeviceFaultMsgPtr
// ("msgtype2") on instantAlarmCenter under the message's msgtype, with no
// sender and no tag; any other type, or a message of the other kind,
// dispatches nothing.
void WarningManagementEx(const utils::Any& msg, const std::string& type);

}  // namespace tollgate

// Instant alarms: each status follow-up of a station evaluates four alarm
// states (temperature, SD card, satellites, power source) from its latest
// readings and dispatches every change as a message on instantAlarmCenter.
// Each instant subscription receives the messages of its channel in OnRecv
// and sends an SMS (SendMsgSMS) for those of its projects and stations.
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
// never wait for the deliveries. OnRecv runs on instantAlarmCenter's
// workers, one delivery at a time per subscription; it reads the record's
// Fields() snapshot and the (immutable) message only.
#pragma once

#include <string>
#include <string_view>

#include "key.h"
#include "proj.pojos.device.h"
#include "proj.warningmanagement.control.h"

namespace tollgate {

// The temperature alarm of one station.
void DeviceWarning(GnssDevice& dev);
// The SD card, satellite and power alarms of one station, in this order.
void DeviceFault(GnssDevice& dev);

// Dispatches a DeviceWarningMsgPtr (type "msgtype1") or DeviceFaultMsgPtr
// ("msgtype2") on instantAlarmCenter under the message's msgtype, with no
// sender and no tag; any other type, or a message of the other kind,
// dispatches nothing.
void WarningManagementEx(const utils::Any& msg, const std::string& type);

// The subscription's callback: sends the SMS of a message of the record's
// channel when warningtype is 4, there are phones, the message's project is
// one of the record's projects and its station one of the record's devices
// (or the devices are "*" or empty). Always true.
bool OnRecv(const WarningRecPtr& rec, const std::string& channel, const utils::Any& data);

// True when text equals one item of the comma list (exact, no trimming).
bool strproject(std::string_view list, std::string_view text);
bool strdevice(std::string_view list, std::string_view text);

// Sets OnRecv as the instant subscriptions' callback. Start-up calls it
// before the first instant reload.
void InitInstantAlarms();

}  // namespace tollgate

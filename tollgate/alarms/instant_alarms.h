// Instant alarms: each instant subscription receives the alarm messages of
// its channel (station_alarms.h) in OnRecv and sends an SMS (SendMsgSMS) for
// those of its projects and stations.
//
// Thread rule: OnRecv runs on instantAlarmCenter's workers, one delivery at a
// time per subscription; it reads the record's Fields() snapshot and the
// (immutable) message only.
#pragma once

#include <string>
#include <string_view>

#include "key.h"
#include "subscriptions.h"

namespace tollgate {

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

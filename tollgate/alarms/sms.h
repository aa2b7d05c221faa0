// SMS requests of the alarm subscriptions for the alarm messages
// (station_alarms.h) that the scheduled reports and the instant alarms
// dispatch on their centres.
//
// A request is the JSON object {"id","tel","args"} in this order: id is 8
// characters of 0-9A-Z, tel is "+86" followed by the subscription's phone
// list as stored, args the texts of the message. Its indented text (String
// of SuperValue: CR LF, two blanks a level, UTF-8) is both posted and stored.
// The row (fname = the message's deviceid, ftime = now, fmsg = the request
// text, fproject = the message's project) is pushed onto logDbQueue before
// the post, into gnss_sub_management_warning for a temperature message and
// gnss_sub_management_falut_log for a fault message. Each request is posted
// once with PostJsonEx: a transport error, a status of 400 or more, a reply
// longer than kSmsReplyMaxBytes (ended there), a reply that is not JSON and
// a reply whose "code" is -1 are failures, printed to standard output and
// otherwise dropped.
//
// Thread rule: the senders run on the alarm centres' workers, several at
// once; each builds its own request and reads only the fields snapshot it is
// given, the settings and logDbQueue. Settings may be set and read from any
// thread (swapped whole under a lock).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "station_alarms.h"
#include "subscriptions.h"
#include "supervalue.h"

namespace tollgate {

// The most of an SMS reply read: the service answers a short envelope.
inline constexpr size_t kSmsReplyMaxBytes = 64 * 1024;

struct SmsSettings {
  std::string reportURL = "http://127.0.0.1:3006/plug/sms-quarn/do?action=0";  // scheduled reports
  std::string alarmURL = "http://127.0.0.1:3000/plug/sms-quarn/do?action=0";   // instant alarms
  std::chrono::milliseconds connectTimeout{5000};
  std::chrono::milliseconds totalTimeout{15000};
};
SmsSettings GetSmsSettings();
void SetSmsSettings(SmsSettings s);
// From the application configuration: "smsReportURL", "smsAlarmURL" (texts),
// "smsConnectTimeout", "smsTimeout" (seconds, fractions allowed, read as
// numeric_setting.h reads: an absent, non-numeric or non-positive member
// keeps the current value; others within the floor and ceiling below).
inline constexpr double kSmsTimeoutFloorSeconds = 0.1;
inline constexpr double kSmsTimeoutCeilingSeconds = 600;
void ConfigSmsSettings(const wrapper::SuperValue& conf);

// Scheduled reports. args: "设备告警", deviceid, signtime, temptrue (when
// not empty) / "设备故障", deviceid, signtime, then each of sdunusual,
// gnssatunusual, battery, status that is not empty. Posted to reportURL;
// prints the error text without a line end, or the request text and "\n".
void SendMsgReportSMS(const WarningFields& rec, const DeviceWarningMsg& m);
void SendMsgReportSMS(const WarningFields& rec, const DeviceFaultMsg& m);

// Instant alarms. The second text is "deviceid/version/netprovider". A
// temperature message with temptrue adds its end time (now when empty) and
// temptrue; a fault message adds, for each of status, sdunusual,
// gnssatunusual, battery that is not empty, the text after the time of the
// last one present (its end time, now when empty). Posted to alarmURL;
// prints the request text and "\n", then the error text without a line end
// or the reply's JSON text and "\n".
void SendMsgSMS(const WarningFields& rec, const DeviceWarningMsg& m);
void SendMsgSMS(const WarningFields& rec, const DeviceFaultMsg& m);

}  // namespace tollgate

// Scheduled fault reports: every report subscription runs a job at its hours
// of each day on a Cron of its own (made by NewProcessCron). The job lists
// the faulty stations of the subscription's projects in five lists read from
// gnss_status joined with gnss_device, dispatches one message per non-empty
// list on reportAlarmCenter and pushes a gnss_sendmsg_log row. The
// subscription's callback on that centre turns the messages of its own
// category and key into SMS requests (proj.sms.h).
//
// A device list of exactly "*" selects every station of the projects, as
// the instant alarms read it; an empty list does too.
//
// Thread rule: crontask and StopReportSchedule are the report reload's
// hooks and run under its lock, the only place where a record's schedule
// fields change. Jobs run on their record's Cron workers and read the
// record's Fields() snapshot; OnReportRecvRecv runs on reportAlarmCenter's
// workers. SetReportClock is called before schedules exist.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clock.h"
#include "dbconn.h"
#include "error.h"
#include "key.h"
#include "sms.h"
#include "subscriptions.h"
#include "timeutil.h"

namespace tollgate {

// "08:00:00,12:00:00" -> "00 00 08,12": the hours of all items, the seconds
// and minutes of the last one.
std::string timedeal(std::string_view time);

// Brings a report record's schedule up to its time: nothing for an empty
// time or an unchanged one; otherwise stops the old schedule and Cron and
// makes new ones (a text the Cron refuses gives a schedule that never runs).
void crontask(const WarningRecPtr& rec);
// Stops the record's schedule and Cron (their threads have ended on return).
void StopReportSchedule(const WarningRecPtr& rec);

// The clock of the jobs' moments (the run time, "today"); the system clock
// unless set.
void SetReportClock(const utils::Clock* clock);
const utils::Clock& ReportClock();

// The job name of the report runs in the record of unfinished runs.
inline constexpr std::string_view kSmsReportJob = "Smsreport";

// One firing: the "i am ..." line, UserSubscribe, the gnss_sendmsg_log row.
// A failed UserSubscribe is logged ("DB"), leaves the row out and fails the
// run (JobRun, run_stop.h): it is recorded and made up as the stations'
// jobs are, later in this process and at the next start, with the
// subscription's fields and fault lists as they are then.
void ReportJob(const WarningRecPtr& rec, const std::string& str);
// The five lists of one subscription and their messages, on the data source
// "main". All five are read before any message goes: without a connection,
// or when a list's read fails, nothing is sent and the error is returned.
utils::Error UserSubscribe(const WarningFields& rec);

// The values of an IN list: one "?" per item and the items as bound values.
struct InList {
  std::string marks;  // "?,?,?"
  std::vector<dbutils::SqlArg> args;
};
InList strprojectordevicedeal(const std::vector<std::string>& items);

// The fault lists at the moment now ("1:A01-新增,2:A02"; empty when no
// station is listed), or the error of their read.
using FaultListResult = std::pair<std::string, utils::Error>;
FaultListResult sdfault(const std::string& project, const std::string& devices, dbutils::DBConn& c,
                    const utils::Time& now);
FaultListResult gnsssatfault(const std::string& project, const std::string& devices, dbutils::DBConn& c,
                         const utils::Time& now);
FaultListResult batteryfault(const std::string& project, const std::string& devices, dbutils::DBConn& c,
                         const utils::Time& now);
FaultListResult offlinefault(const std::string& project, const std::string& devices, dbutils::DBConn& c,
                         const utils::Time& now);
FaultListResult tempturefault(const std::string& project, const std::string& devices, dbutils::DBConn& c,
                          const utils::Time& now);

// Dispatches a DeviceWarningMsgPtr (type "msgtype1") or DeviceFaultMsgPtr
// ("msgtype2") on reportAlarmCenter under the message's msgtype; any other
// type or a message of the other kind dispatches nothing.
void WarningManagementReportEx(const utils::Any& msg, const std::string& type);
// The record's callback on reportAlarmCenter: sends the SMS of a message of
// the record's category and key when warningtype is 4 and there are phones.
bool OnReportRecvRecv(const WarningRecPtr& rec, const std::string& channel, const utils::Any& data);

// Sets the report hooks of the subscription reloads (crontask, the sweep's
// stop, OnReportRecvRecv) and the report runs' make-up. Start-up calls it
// before the first report reload.
void InitWarningReports();

}  // namespace tollgate

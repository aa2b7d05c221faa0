// Receiver logs: the stations' log intake ("/sys/log/add", open to the
// stations) and two web-client queries behind the login-token gate: a
// station's log lines over a range of days ("/robot/conf/receiverlog",
// data source "logs") and how late its last status arrived, with its
// temperature and monitor reading ("/robot/conf/receiverlogtime", data
// source "main"); a non-empty "datasourceid" replaces either default.
//
// The queries read only the tables they are meant for: receiverlog
// gnss_receiver_log or a monthly receiver-log table, receiverlogtime
// gnss_status or a monthly status table. Any other "table" answers
// {"code":-1,"msg":...} and nothing runs.
//
// The intake queues one INSERT per line for the station's table of the
// current month (Hash) on logDbQueue, and one more for each side table whose
// keyword the line holds ("停止喂狗", "不可达"). The month's tables are made
// by the start and the month job, never here: when the station's table is
// missing, or the look for it fails (a held table, the server out of reach),
// nothing is queued and the station gets {"code":-1,"errcode":503,"msg":..}
// (logged, throttled). When logDbQueue refuses a text (full, or the
// program stopping), the lines from that one on are not queued and the
// station gets the same reply with its own text (the queue counts and
// reports refusals). An id or a line's value its table cannot hold
// (log_intake.h) queues nothing and gets that reply too, naming the value.
// Otherwise, and for a body without lines, the reply is empty.
//
// Thread rule: register during start-up; exchanges run in parallel, each
// with its own connection; the intake shares only logDbQueue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "error.h"
#include "httprec.h"
#include "users.h"

namespace tollgate {

// The tables the two queries accept for "table".
bool IsReceiverLogTable(std::string_view table);
bool IsStatusTable(std::string_view table);

// A date of the log query cut to YYYYMMDD: the pieces at "-", the last one
// cut before its first "T", the first two and that joined. None when the
// text has fewer than two pieces.
std::optional<std::string> ReceiverLogDayText(std::string_view text);

// Whole seconds of a status time read as text: "YYYY-MM-DD hh:mm:ss -0700
// MST" (any offset and zone name) or the bare database form; any other text
// is the zero time (0001-01-01 00:00:00 UTC).
int64_t StatusTimeSeconds(std::string_view text);

std::pair<int, utils::Error> OnHttpReceiverlogTime(const SysUserRec* user, PrjHttpUtils::HttpRec& rec);
std::pair<int, utils::Error> OnHttpReceiverlog(const SysUserRec* user, PrjHttpUtils::HttpRec& rec);
std::pair<int, utils::Error> OnHttpLogcollector(const SysUserRec* user, PrjHttpUtils::HttpRec& rec);

void RegisterReceiverlog();

}  // namespace tollgate

// The stations' software and strategy hand-shakes: the version-upgrade
// command and its poll, the firmware command, the station list of the
// strategies, the distribution sign and the strategy-sign poll.
//
// Hand-shake state lives in the station's devicever / devidestrategy
// record (proj.registry.h), looked up and never created here, and changed
// under the record's lock; times come from HandshakeClock().
//
// The version-upgrade command writes each station's batch row through
// QueueBatchRow, as the polls do, so one row's writes never run at once.
// Each poll evaluates its rules on one view of the record and pushes at most
// one batch-row write (a logsDbExecQueue callback) holding the state of the
// last rule that applies, so two writes of one poll can never land out of
// order. In the version poll a success ("成功") ends the rules: the failure
// rules are not tried in that poll. A failure also pushes its failure-log
// row (gnss_strategy_status_fail_log, logDbQueue) before the batch row.
//
// A firmware file name must match [A-Za-z0-9._-]{1,128} without ".."; any
// other name is refused with {"code":-1,"msg":..}: no row, no command.
//
// Thread rule: register during start-up; exchanges run in parallel.
#pragma once

#include <string>
#include <utility>

#include "error.h"
#include "httprec.h"
#include "users.h"

namespace tollgate {

// The caption of the stored upgrade command and the batch operations.
inline constexpr const char* kVersionUpdateCaption = "vey-versionupdata";
inline constexpr const char* kOpVersionUpgrade = "版本升级";

// "/vey-robot/versionupgrade": the reply of the first publication. When the
// update command cannot be read, nothing is queued and the reply is
// {"code":-1,"errcode":503,"msg":..}.
std::pair<int, utils::Error> OnHttpversionupgrade(const SysUserRec* user, PrjHttpUtils::HttpRec& rec);
// "/vey-robot/version/upgrade": the poll; no reply.
std::pair<int, utils::Error> OnHttpVerupgrade(const SysUserRec* user, PrjHttpUtils::HttpRec& rec);
// "/vey-robot/firmwareupdate": {"code":0} once the command was sent and
// its gnss_firmware_update row kept; {"code":-1} without a command
// configured. A failed read, write or publication keeps no row and answers
// {"code":-1,"errcode":503,"msg":..}.
std::pair<int, utils::Error> OnHttpFirmwareupdate(const SysUserRec* user, PrjHttpUtils::HttpRec& rec);

// "/vey-robot/strategyname": {"code":0,"list":[...]} or {"code":-1}.
std::pair<int, utils::Error> OnHttpstrategyname(const SysUserRec* user, PrjHttpUtils::HttpRec& rec);
// "/vey-robot/distribution/sign": {"code":0}.
std::pair<int, utils::Error> OnHttpDistributionsign(const SysUserRec* user, PrjHttpUtils::HttpRec& rec);
// "/vey-robot/strategy/sign": the poll; no reply.
std::pair<int, utils::Error> OnHttpStrategysign(const SysUserRec* user, PrjHttpUtils::HttpRec& rec);

// Whether name may stand for "$filename$" in the firmware command.
bool FirmwareNameAllowed(const std::string& name);

}  // namespace tollgate

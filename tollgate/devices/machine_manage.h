// The devices unit: commands to stations (command_publish.h), their
// configuration builder, records and fetch, batch issue, upgrade and sign.
// It uses web, telemetry and core.
//
// The device-management routes of the web client: the batch strategy
// issue, the rate route, and the registration of every device route.
// Commands go out through command_publish.h.
//
// Thread rule: register during start-up; exchanges run in parallel.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "clock.h"
#include "daohelper.h"
#include "dbrows.h"
#include "error.h"
#include "httprec.h"
#include "users.h"

namespace tollgate {

// Builds the station's configuration message (fconf merged with fotherconf
// and fnecessaryconf, "$topic$"/"$mp$" filled) and passes it to WsHttp,
// calling beforePublish (when given) just before; when it gives false
// nothing is sent and an error is returned. A configuration that cannot be
// read returns its error; one that cannot be built publishes nothing and is
// no error. Either way beforePublish is not called.
utils::Error SqlMysql(const std::string& stationId, const std::string& confId, PrjDBUtils::DAOHelper& dao,
                      PrjHttpUtils::HttpRec& rec, const std::string& batchKey, const std::string& caption,
                      const std::string& operation, const std::function<bool()>& beforePublish = {});

// "/vey-robot/batchlssue": the batch strategy issue. With defaultsetting 1
// each station's gnss_device plan is set before its "等待" batch row is
// queued. A failed read of the plan or a refused UPDATE ends the issue with
// {"code":-1,"errcode":503,"msg":..} (the stations before it are issued).
std::pair<int, utils::Error> OnHttpBatchLssue(const SysUserRec* user, PrjHttpUtils::HttpRec& rec);

// "/vey-robot/rate": answers nothing (errcode 0, empty reply).
std::pair<int, utils::Error> OnHttprate(const SysUserRec* user, PrjHttpUtils::HttpRec& rec);

// Registers the routes of the device management: "/vey-robot/conf/get" and
// "/vey-robot/distribution/sign" are open (stations call them), the others
// behind the login-token gate.
void RegisterMachinemanageFunc();

}  // namespace tollgate

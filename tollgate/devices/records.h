// Configuration records and the station's configuration fetch:
// "/gnss/conf/configure" (store a configuration record, then rebuild its
// module list), "/vey-robot/conf/get" (a station fetches its module list;
// the fetch marks the station's devicever record and writes a restart
// history row) and "/vey-robot/data/machincemsg" (memory and temperature
// readings of one station).
//
// configure stores the record and the rebuilt list in one transaction: when
// either statement or the COMMIT fails, neither stays, the failure is logged
// and the reply is the failure reply (route_wrappers.h), never {"code":0,...}.
// The fetch's restart row goes through logsDbExecQueue on the row's key, so
// a spell of refused writes delays it and the reply stays the list.
//
// A table named by a request is written as a quoted identifier: configure
// never writes the credential tables (sys_users, gnss_developer; errcode
// 503), and the machine readings are read only from gnss_status or a
// monthly status table gnss_real_<YYYY_MM>_<shard>_status ({"code":-1,
// "msg":..} otherwise). No statement runs for a refused table.
//
// Thread rule: register during start-up; exchanges run in parallel, each
// with its own DAOHelper. The devicever record is changed under its lock.
#pragma once

#include <string>
#include <utility>

#include "error.h"
#include "httprec.h"
#include "users.h"

namespace tollgate {

// "/gnss/conf/configure": {"code":0,"upcnt":N,"affect":M}.
std::pair<int, utils::Error> OnHttpconfigure(const SysUserRec* user, PrjHttpUtils::HttpRec& rec);
// "/vey-robot/conf/get": the station's module list as the body; {"code":-1}
// without a configuration; {"code":-1,"errcode":-1,"msg":..} when it cannot
// be read (never taken for "none").
std::pair<int, utils::Error> OnHttpDefaultsetting(const SysUserRec* user, PrjHttpUtils::HttpRec& rec);
// "/vey-robot/data/machincemsg": {"list":[...],"code":0} or {"code":-1}.
std::pair<int, utils::Error> OnHttpMachincemsg(const SysUserRec* user, PrjHttpUtils::HttpRec& rec);

// Whether the machine readings may be read from this table.
bool MachineMsgTableAllowed(const std::string& table);

}  // namespace tollgate

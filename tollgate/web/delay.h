// Delay queries of the web client: the latest delay and data speed of every
// mount point or of one ("/gnss/gnssdelay", data source "main"), and one
// mount point's delay history within a window of one day of the current
// month ("/gnss/aftergnssdelay", data source "logs", its MpHash table).
// A non-empty "datasourceid" replaces either default. Both routes are
// behind the login-token gate; no project filter applies.
//
// Both answer "list" and "code" 0, or "code" -1 alone without a row; a
// failed connection or statement is logged and gets the failure reply (route_wrappers.h).
//
// Thread rule: register during start-up; exchanges run in parallel, each
// with its own connection.
#pragma once

#include <utility>

#include "error.h"
#include "httprec.h"
#include "users.h"

namespace tollgate {

std::pair<int, utils::Error> OnHttpGnssdelay(const SysUserRec* user, PrjHttpUtils::HttpRec& rec);
std::pair<int, utils::Error> OnHttpAftergnssdelay(const SysUserRec* user, PrjHttpUtils::HttpRec& rec);

void RegisterMpinfoFunc();

}  // namespace tollgate

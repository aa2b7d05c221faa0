// The dashboard routes of the web client: stations added per day over the
// last week, counts of stations by state, one station's readings, CPU and
// memory history, alarm counts and messages, and data speed. Each follows
// RunWebListQuery (proj.webcommon.h); the filtered routes limit their rows
// to the caller's projects.
//
// Every handler is a ProjHandler: it returns errcode 0 (or 10002 when the
// caller is not known on a filtered route) and writes its reply itself; a
// database failure gets the failure reply (route_wrappers.h).
//
// Thread rule: register during start-up; exchanges run in parallel, each
// with its own connection.
#pragma once

#include <utility>

#include "error.h"
#include "httprec.h"
#include "users.h"

namespace tollgate {

std::pair<int, utils::Error> OnHttpAddsitecount(const SysUserRec* user, PrjHttpUtils::HttpRec& rec);
std::pair<int, utils::Error> OnHttpRobotstatus(const SysUserRec* user, PrjHttpUtils::HttpRec& rec);
std::pair<int, utils::Error> OnHttpinformationpreview(const SysUserRec* user, PrjHttpUtils::HttpRec& rec);
std::pair<int, utils::Error> OnHttpBreakdownquery(const SysUserRec* user, PrjHttpUtils::HttpRec& rec);
std::pair<int, utils::Error> OnHttpcpumemory(const SysUserRec* user, PrjHttpUtils::HttpRec& rec);
std::pair<int, utils::Error> OnHttpalarmlognum(const SysUserRec* user, PrjHttpUtils::HttpRec& rec);
std::pair<int, utils::Error> OnHttpalarmlogmsg(const SysUserRec* user, PrjHttpUtils::HttpRec& rec);
std::pair<int, utils::Error> OnHttpBoardspeed(const SysUserRec* user, PrjHttpUtils::HttpRec& rec);

// "/gnss/addsite" and the "/robot/" dashboards.
void RegisterControlInterfaceFunc();

}  // namespace tollgate

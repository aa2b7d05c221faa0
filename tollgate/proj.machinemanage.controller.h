// The device-management routes of the web client.
//
// Thread rule: register during start-up; exchanges run in parallel.
#pragma once

#include <utility>

#include "error.h"
#include "httprec.h"
#include "proj.sys.user.service.h"

namespace tollgate {

// "/vey-robot/rate": answers nothing (errcode 0, empty reply).
std::pair<int, utils::Error> OnHttprate(const SysUserRec* user, PrjHttpUtils::HttpRec& rec);

void RegisterMachinemanageFunc();

}  // namespace tollgate

// "/gnss/dbsql": the last message the collector received (topic, text and
// local receive time), for diagnosis.
#pragma once

#include <string>
#include <utility>

#include "error.h"
#include "httprec.h"
#include "users.h"
#include "timeutil.h"

namespace tollgate {

std::pair<int, utils::Error> OnHttpDBsql(const SysUserRec* user, PrjHttpUtils::HttpRec& rec);
void Registerdbsql();

}  // namespace tollgate

// "/gnss/dbsql": the last message the collector received (topic, text and
// local receive time), for diagnosis.
//
// Thread rule: SetLastWsMessage (the collector's tasks) and the route's
// readers may run at once; a mutex guards the three values.
#pragma once

#include <string>
#include <utility>

#include "error.h"
#include "httprec.h"
#include "proj.sys.user.service.h"
#include "timeutil.h"

namespace tollgate {

struct LastWsMessage {
  std::string topic;
  std::string msg;
  std::string time;  // YYYY-MM-DD hh:mm:ss, local; empty before the first
};

void SetLastWsMessage(const std::string& topic, const std::string& msg, const utils::Time& at);
LastWsMessage GetLastWsMessage();

std::pair<int, utils::Error> OnHttpDBsql(const SysUserRec* user, PrjHttpUtils::HttpRec& rec);
void Registerdbsql();

}  // namespace tollgate

/*
 * Fetches the last message once into a local value and fills the topic, msg and time of the JSON
 * reply from it, with no failure path of its own.
 */
#include "dbsql_routes.h"

#include "collector.h"
#include "route_wrappers.h"
#include "time_routines.h"

namespace tollgate {
std::pair<int, utils::Error> OnHttpDBsql(const SysUserRec*, PrjHttpUtils::HttpRec& rec) {
  LastWsMessage last = GetLastWsMessage();
  rec.Resp.SetKeyValues(std::string("topic"), last.topic, std::string("msg"), last.msg, std::string("time"),
                        last.time);
  rec.ResponseAsJSON();
  return {0, utils::Error()};
}

void Registerdbsql() { ProjHandleFunc("/gnss/dbsql", OnHttpDBsql); }

}  // namespace tollgate

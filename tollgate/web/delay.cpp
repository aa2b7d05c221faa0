/*
 * Both handlers only describe a query in a WebListQuery and leave running it and replying to
 * RunWebListQuery. The build callback returns the SQL text and fills the argument list whose
 * entries are bound to the ? marks.
 */
#include "delay.h"

#include <string>

#include "route_wrappers.h"
#include "table_names.h"
#include "web_common.h"

namespace tollgate {

using PrjHttpUtils::HttpRec;

std::pair<int, utils::Error> OnHttpGnssdelay(const SysUserRec* user, HttpRec& rec) {
  WebListQuery q;
  q.datasourceid = RouteDataSource(rec, "main", true);
  const std::string id = rec.QryAsString("id", "");
  // The callback refers to the local id, which outlives the call of RunWebListQuery below.
  q.build = [&id](const std::string&, dbutils::SqlArgs& args) {
    std::string sql = "SELECT fid, ftype, fspeed, fdelay, fuptime FROM gnss_delay";
    if (!id.empty()) {
      sql += " WHERE fid = ?";
      args.emplace_back(id);
    }
    return sql;
  };
  return RunWebListQuery(user, rec, q);
}

std::pair<int, utils::Error> OnHttpAftergnssdelay(const SysUserRec* user, HttpRec& rec) {
  WebListQuery q;
  q.datasourceid = RouteDataSource(rec, "logs", true);
  const std::string id = rec.QryAsString("id", "");
  const std::string day = rec.QryAsString("day", "");
  // A day D with the timestart 08:00:00 gives the lower bound "D 08:00:00".
  const std::string from = day + " " + rec.QryAsString("timestart", "");
  const std::string to = day + " " + rec.QryAsString("timeend", "");
  q.build = [&](const std::string&, dbutils::SqlArgs& args) {
    // The order must follow the ? marks of the statement: lower bound, upper bound, fid.
    args = {from, to, id};
    // Only the current month's table is read.
    return "SELECT ftime, fdelay FROM `" + MpHash(id, kMpDelayBase) +
           "` WHERE ftime >= ? AND ftime <= ? AND fid = ?";
  };
  return RunWebListQuery(user, rec, q);
}

void RegisterMpinfoFunc() {
  ProjHandleFunc("/gnss/gnssdelay", OnHttpGnssdelay);
  ProjHandleFunc("/gnss/aftergnssdelay", OnHttpAftergnssdelay);
}

}  // namespace tollgate

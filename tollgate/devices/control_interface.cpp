/*
 * Answers the web pages' queries on stations: counts, faults, readings, alarms and speeds. Each
 * handler describes its query in a WebListQuery, with the data source, flags and a build callback,
 * and leaves the work to RunWebListQuery. The callback returns the statement and puts the values
 * for its "?" marks into args, in the order the marks appear in the text. Callbacks capture the
 * handler's locals by reference, so they must not be kept after the handler returns.
 * RegisterControlInterfaceFunc ties the handlers to their paths.
 */
#include "control_interface.h"

#include <string>

#include "route_wrappers.h"
#include "table_names.h"
#include "web_common.h"

namespace tollgate {
namespace {

using PrjHttpUtils::HttpRec;

// The station's display code or station id.
constexpr const char* kDeviceById = " AND (d.fcode = ? OR d.ftid = ?)";

// Columns of a station's readings, as the preview lists them.
constexpr const char* kPreviewHead =
    "SELECT d.fcode, s.fcpu, s.ftemp, s.fram, s.flng, s.flat, s.fhigh, s.ftime, s.fmonitor, s.finputvoltage, "
    "s.fbatteryvoltage, d.ftype, d.ftid";
// Starts with a comma so that the preview can put g.fdelay2 between head and tail when it asks for
// one station.
constexpr const char* kPreviewTail = ", s.fver, s.frun, d.fmap";

// The counts of stations by state, read by position.
void ReplyRobotstatus(HttpRec& rec, const dbutils::SqlRowList& rows, const dbutils::ColumnNames&) {
  // The statement is an aggregate without GROUP BY, which gives one row even when no station
  // matches, so an empty result is not the "no stations" case.
  if (rows.empty()) {
    rec.ResponseJSONValues("code", -1);
    return;
  }
  const auto& r = rows[0];
  // A column beyond the row's end reads as SQL null. kNull is static because the lambda returns a
  // reference to it.
  auto at = [&](size_t i) -> const dbutils::SqlValue& {
    static const dbutils::SqlValue kNull{};
    return i < r.size() ? r[i] : kNull;
  };
  // The positions follow the SELECT list in OnHttpRobotstatus; change both together. The states
  // overlap: a station with fwarnstatus 1 and falarm 3 counts as online and as fault, so the parts
  // need not add up to sum.
  rec.ResponseJSONValues("sum", at(0).AsInt64(0), "offline", at(1).AsFloat32(0), "online", at(2).AsFloat32(0),
                         "maintain", at(3).AsFloat32(0), "fault", at(4).AsFloat32(0), "faultmsg",
                         at(4).AsInt64(0), "maintainmsg", at(3).AsInt64(0), "code", 0);
}

}  // namespace

// Counts new stations per day. The window holds today and the seven days before: on 3 March of a
// common year it starts on 24 February, and its eight dates all have different day numbers, so
// grouping by DAY() does not mix months. A day without new stations gives no row.
std::pair<int, utils::Error> OnHttpAddsitecount(const SysUserRec* user, HttpRec& rec) {
  WebListQuery q;
  q.datasourceid = RouteDataSource(rec, "main", true);
  q.projectFilter = true;
  // A day of the month names one calendar day within the window.
  q.build = [](const std::string& projects, dbutils::SqlArgs&) {
    return "SELECT DATE(MIN(d.fcreatetime)) AS date, COUNT(*) AS num FROM gnss_device d WHERE d.fstatus <> 0" +
           ProjectCondition("d.fproject", projects) +
           " AND d.fcreatetime >= DATE_SUB(CURDATE(), INTERVAL 7 DAY) GROUP BY DAY(d.fcreatetime)";
  };
  return RunWebListQuery(user, rec, q);
}

std::pair<int, utils::Error> OnHttpRobotstatus(const SysUserRec* user, HttpRec& rec) {
  WebListQuery q;
  q.datasourceid = RouteDataSource(rec, "main", true);
  q.projectFilter = true;
  q.printStatement = true;
  q.build = [](const std::string& projects, dbutils::SqlArgs&) {
    return "SELECT COUNT(d.fid), SUM(CASE WHEN d.fwarnstatus = 0 THEN 1 ELSE 0 END), "
           "SUM(CASE WHEN d.fwarnstatus = 1 THEN 1 ELSE 0 END), SUM(CASE WHEN d.fstatus = 2 THEN 1 ELSE 0 END), "
           "SUM(CASE WHEN d.falarm = 3 THEN 1 ELSE 0 END) FROM gnss_device d WHERE d.fstatus <> 0" +
           ProjectCondition("d.fproject", projects);
  };
  q.reply = ReplyRobotstatus;
  return RunWebListQuery(user, rec, q);
}

// Lists all stations without an id, or the one whose display code is id, then with its delay
// column. The left joins keep a station that has no status or delay row, with nulls for those
// columns. The id is bound only in the branch whose statement has a mark for it.
std::pair<int, utils::Error> OnHttpinformationpreview(const SysUserRec* user, HttpRec& rec) {
  WebListQuery q;
  q.datasourceid = RouteDataSource(rec, "main", true);
  const std::string id = rec.QryAsString("id", "");
  q.build = [&id](const std::string&, dbutils::SqlArgs& args) {
    if (id.empty()) {
      return std::string(kPreviewHead) + kPreviewTail + " FROM gnss_device d LEFT JOIN gnss_status s ON s.fid = d.ftid";
    }
    args.emplace_back(id);
    return std::string(kPreviewHead) + ", g.fdelay2" + kPreviewTail +
           " FROM gnss_device d LEFT JOIN gnss_status s ON s.fid = d.ftid"
           " LEFT JOIN gnss_delay g ON g.fid = d.fmap WHERE d.fcode = ?";
  };
  return RunWebListQuery(user, rec, q);
}

// The parentheses around the OR matter: AND binds tighter, so without them the project condition
// would apply only to the falarm half.
std::pair<int, utils::Error> OnHttpBreakdownquery(const SysUserRec* user, HttpRec& rec) {
  WebListQuery q;
  q.datasourceid = RouteDataSource(rec, "main", true);
  q.projectFilter = true;
  q.printStatement = true;
  q.build = [](const std::string& projects, dbutils::SqlArgs&) {
    return "SELECT d.fcode, d.fgrade, d.fdesc, d.fbelong FROM gnss_device d"
           " WHERE (d.fstatus = 2 OR d.falarm = 3) AND d.fstatus <> 0" +
           ProjectCondition("d.fproject", projects);
  };
  return RunWebListQuery(user, rec, q);
}

// Gives the newest 1000 readings of one station, latest first. The readings are in the logs
// database, so the device table is named through MainTable. The inner join drops readings whose
// station has no device row.
std::pair<int, utils::Error> OnHttpcpumemory(const SysUserRec* user, HttpRec& rec) {
  WebListQuery q;
  q.datasourceid = RouteDataSource(rec, "logs", true);
  q.printStatement = true;
  const std::string id = rec.QryAsString("id", "");
  q.build = [&id](const std::string&, dbutils::SqlArgs& args) {
    // The id goes in twice because kDeviceById has two marks, one for the display code and one for
    // the station id.
    args = {id, id};
    return "SELECT r.fram, r.fcpu, r.ftime2, r.finputvoltage, r.fbatteryvoltage, r.fmonitor, r.fmonitorall"
           " FROM gnss_real_status r INNER JOIN " +
           MainTable("gnss_device") + " d ON d.ftid = r.fid WHERE 1 = 1" + kDeviceById +
           " ORDER BY r.ftime2 DESC LIMIT 1000";
  };
  return RunWebListQuery(user, rec, q);
}

// When no station matches, num is 0 but both sums are SQL null. Stations with fstatus 0 are
// counted here, unlike in OnHttpRobotstatus.
std::pair<int, utils::Error> OnHttpalarmlognum(const SysUserRec* user, HttpRec& rec) {
  WebListQuery q;
  q.datasourceid = "main";
  q.projectFilter = true;
  const std::string id = rec.QryAsString("id", "");
  q.build = [&id](const std::string& projects, dbutils::SqlArgs& args) {
    args = {id, id};
    // "1 = 1" gives the conditions after it, which start with AND, something to follow.
    return "SELECT COUNT(d.fid) AS num, SUM(CASE WHEN d.fstatus = 2 THEN 1 ELSE 0 END) AS maintain,"
           " SUM(CASE WHEN d.falarm = 3 THEN 1 ELSE 0 END) AS fault FROM gnss_device d WHERE 1 = 1" +
           std::string(kDeviceById) + ProjectCondition("d.fproject", projects);
  };
  return RunWebListQuery(user, rec, q);
}

// The history row's fname is matched with the station id. The condition on d in WHERE removes
// alarms without a device row, although the join is a left one.
std::pair<int, utils::Error> OnHttpalarmlogmsg(const SysUserRec* user, HttpRec& rec) {
  WebListQuery q;
  q.datasourceid = "logs";
  q.projectFilter = true;
  q.printStatement = true;
  const std::string id = rec.QryAsString("id", "");
  q.build = [&id](const std::string& projects, dbutils::SqlArgs& args) {
    args = {id, id};
    return "SELECT h.ftime, h.fmsg FROM gnss_alarm_history h LEFT JOIN " + MainTable("gnss_device") +
           " d ON d.ftid = h.fname WHERE 1 = 1" + kDeviceById + ProjectCondition("d.fproject", projects) +
           " ORDER BY h.ftime DESC";
  };
  return RunWebListQuery(user, rec, q);
}

// Gives the speeds of one station between two times, both ends included. The table read depends on
// the station: its name comes from DeviceHash(id), since a table name cannot be bound as a value.
std::pair<int, utils::Error> OnHttpBoardspeed(const SysUserRec* user, HttpRec& rec) {
  // Returns before any parameter is read or query run, so an OPTIONS request does not touch the
  // database.
  if (rec.ReqR->Method == "OPTIONS") return {0, {}};
  WebListQuery q;
  q.datasourceid = RouteDataSource(rec, "logs", true);
  q.projectFilter = true;
  const std::string id = rec.QryAsString("id", "");
  const std::string from = rec.QryAsString("timestart", "");
  const std::string to = rec.QryAsString("timeend", "");
  // Without an id only the connection is opened (and its failure logged).
  q.connectOnly = id.empty();
  q.build = [&](const std::string& projects, dbutils::SqlArgs& args) {
    // The order follows the marks in the text: the two times stand before the two of kDeviceById.
    args = {from, to, id, id};
    return "SELECT t.ftime, t.fspeed FROM " + DeviceHash(id) + " t INNER JOIN " + MainTable("gnss_device") +
           " d ON d.ftid = t.fid WHERE t.ftime >= ? AND t.ftime <= ?" + kDeviceById +
           ProjectCondition("d.fproject", projects);
  };
  return RunWebListQuery(user, rec, q);
}

// A new handler needs its own line here, since nothing above ties one to a path.
void RegisterControlInterfaceFunc() {
  ProjHandleFunc("/gnss/addsite", OnHttpAddsitecount);
  ProjHandleFunc("/robot/robotstatus", OnHttpRobotstatus);
  ProjHandleFunc("/robot/breakdownquery", OnHttpBreakdownquery);
  ProjHandleFunc("/robot/cpumemory", OnHttpcpumemory);
  ProjHandleFunc("/robot/informationpreview", OnHttpinformationpreview);
  ProjHandleFunc("/robot/alarmlognum", OnHttpalarmlognum);
  ProjHandleFunc("/robot/alarmlogmsg", OnHttpalarmlogmsg);
  ProjHandleFunc("/robot/boardspeed", OnHttpBoardspeed);
}

}  // namespace tollgate

/*
 * Prepares a database server and fills it with a reproducible month of station data for the
 * statistics benchmarks. The server is either one described by a facts file or one started through
 * a shell script; its address and login then go into every connection text. Build creates the
 * schema, then the stations, then the reports and traffic rows that are selected from the station
 * table, so this order matters. A marker row describing the options is written last and lets a
 * later run reuse a finished set.
 */
#include "stats_dataset.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "dbconn.h"
#include "dbpool.h"
#include "dbrows.h"
#include "fmt.h"
#include "schema.h"
#include "table_names.h"
#include "test_writes.h"

#ifndef STATS_BENCH_DEFAULT_DIR
// A relative path, so it depends on the working directory unless the build defines another.
#define STATS_BENCH_DEFAULT_DIR "stats-db"
#endif
#ifndef STATS_DB_SCRIPT
#define STATS_DB_SCRIPT "bench/stats_db.sh"
#endif

namespace benchstats {

namespace {

// An argument wins over STATS_BENCH_DIR, which wins over the built-in default.
std::string Dir(std::string dir) {
  if (!dir.empty()) return dir;
  if (const char* d = std::getenv("STATS_BENCH_DIR")) return d;
  return STATS_BENCH_DEFAULT_DIR;
}

// Lines are cut at the first '=', so a password may itself contain one. Lines without '=' and
// other keys are skipped, and a repeated key takes its last value. Host and port must be filled
// for success; user and password may stay empty.
bool ReadFacts(const std::string& path, Server* s) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string k = line.substr(0, eq), v = line.substr(eq + 1);
    if (k == "DB_HOST") s->host = v;
    if (k == "DB_PORT") s->port = v;
    if (k == "DB_USER") s->user = v;
    if (k == "DB_PASSWORD") s->password = v;
  }
  return !s->host.empty() && !s->port.empty();
}

int Script(const std::string& cmd, const std::string& dir) {
  // The script's output goes to stderr, which leaves stdout to the benchmark's results.
  const std::string line = "bash '" + std::string(STATS_DB_SCRIPT) + "' " + cmd + " '" + dir + "' >&2";
  return std::system(line.c_str());
}

// On failure returns null and sets err; on success err is left as it was.
dbutils::DBConnPtr Open(const Server& s, const std::string& db, utils::Error* err) {
  auto [pool, e] = dbutils::OpenDB("mysql", s.ConnString(db));
  if (e) {
    *err = e;
    return nullptr;
  }
  return dbutils::NewDBConnWithDriverName(std::move(pool), "mysql", "mysql");
}

utils::Error Exec(dbutils::DBConn& c, const std::string& sql) {
  auto [res, err] = dbtest::W(c).Exec(sql);
  // Some statements are long, so the error quotes only their first 200 bytes.
  if (err) return utils::Errorf("%s: %s", sql.substr(0, 200), err.Text());
  return {};
}

// The month must be 1 to 12. February has 29 days in 2024 and 2000, but 28 in 1900.
int DaysIn(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m == 2 && ((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return 29;
  return kDays[m - 1];
}

std::string MonthText(int y, int m) { return utils::Sprintf("%04d_%02d", y, m); }

}  // namespace

// An empty db leaves the text ending in "/", which connects without choosing a database; Build
// needs that before the databases exist.
std::string Server::ConnString(const std::string& db) const {
  return user + ":" + password + "@tcp(" + host + ":" + port + ")/" + db;
}

std::pair<Server, utils::Error> StartServer(std::string dir) {
  Server s;
  // A facts file that is named but unreadable is an error; the script is not tried instead.
  if (const char* facts = std::getenv("TAVO_DB_FACTS")) {
    if (ReadFacts(facts, &s)) return {s, {}};
    return {s, utils::Errorf("cannot read %s", std::string(facts))};
  }
  dir = Dir(dir);
  if (Script("start", dir) != 0) return {s, utils::Errorf("stats_db.sh start %s failed", dir)};
  if (!ReadFacts(dir + "/facts.env", &s)) return {s, utils::Errorf("no facts in %s", dir)};
  return {s, {}};
}

void StopServer(std::string dir) {
  // A server given by a facts file was not started here, so it is left running.
  if (std::getenv("TAVO_DB_FACTS") != nullptr) return;
  (void)Script("stop", Dir(dir));
}

Options Options::FromEnv() {
  Options o;
  if (const char* v = std::getenv("STATS_BENCH_STATIONS")) o.stations = std::atoi(v);
  // Text that is not a number gives 0, and Build takes 0 days as the whole month.
  if (const char* v = std::getenv("STATS_BENCH_DAYS")) o.days = std::atoi(v);
  return o;
}

// Must give the same text as LPAD(HEX(seq), 12, '0') in Build: station 255 is 0000000000FF.
std::string StationId(int i) { return utils::Sprintf("%012X", i); }

std::string StatusTableOf(const Options& o, const std::string& id) {
  return "gnss_real_" + MonthText(o.year, o.month) + "_" +
         std::to_string(tollgate::IdHashNumber(id) % tollgate::kDeviceShards) + "_status";
}

// Drops and rebuilds both databases unless the marker matches. The time goes to secs on success
// only, as 0 when the set is reused; secs may be null.
utils::Error Build(const Server& s, const Options& o, double* secs) {
  const auto t0 = std::chrono::steady_clock::now();
  const int days = o.days > 0 ? o.days : DaysIn(o.year, o.month);
  const int reports = days * 86400 / o.reportSecs;
  // The month before January is December of the previous year.
  const int py = o.month == 1 ? o.year - 1 : o.year, pm = o.month == 1 ? 12 : o.month - 1;
  const std::string first = utils::Sprintf("%04d-%02d-01 00:00:00", o.year, o.month);
  const std::string prevFirst = utils::Sprintf("%04d-%02d-01 00:00:00", py, pm);
  // Holds the options that shape the rows. A change in how rows are generated needs a new version
  // at its end, or old sets would be reused.
  const std::string marker = utils::Sprintf("stations=%d month=%s days=%d every=%d v1", o.stations,
                                            MonthText(o.year, o.month), days, o.reportSecs);
  utils::Error err;
  {
    auto c = Open(s, o.logsDb, &err);
    if (c) {
      auto [row, e] = dbutils::GetFirstRow(*c, "SELECT opts FROM bench_dataset");
      if (!e && row && (*row)[0].AsString("") == marker) {
        if (secs) *secs = 0;
        return {};
      }
    }
  }
  // A missing database or marker only means that a build is due, so that error is dropped.
  err = {};
  auto server = Open(s, "", &err);
  if (!server) return err;
  for (const std::string& db : {o.mainDb, o.logsDb}) {
    if (auto e = Exec(*server, "DROP DATABASE IF EXISTS `" + db + "`")) return e;
  }
  tollgate::SchemaTarget target;
  target.conn = s.ConnString("");
  target.mainDb = o.mainDb;
  target.logsDb = o.logsDb;
  if (auto e = tollgate::LoadSchema(target)) return e;

  auto logs = Open(s, o.logsDb, &err);
  if (!logs) return err;
  auto main = Open(s, o.mainDb, &err);
  if (!main) return err;
  dbutils::DBConn& c = *logs;

  // The stations and their shards, the shard computed on the server as the
  // name functions do (first two bytes of SHA-256 of the decoded id).
  if (auto e = Exec(c, "CREATE TABLE bench_station (n INT PRIMARY KEY, fid VARCHAR(20) NOT NULL, shard INT NOT "
                       "NULL, KEY (shard, n))")) {
    return e;
  }
  // Four hex digits are the two bytes: a digest starting with A1B2 gives 41394, and modulo 15 that
  // is shard 9. The doubled percent signs are for Sprintf.
  if (auto e = Exec(c, utils::Sprintf("INSERT INTO bench_station SELECT seq, LPAD(HEX(seq), 12, '0'), "
                                      "CONV(LEFT(SHA2(UNHEX(LPAD(HEX(seq), 12, '0')), 256), 4), 16, 10) %% 15 "
                                      "FROM seq_0_to_%d",
                                      o.stations - 1))) {
    return e;
  }
  // Compares the SQL shard with the name function's on a few stations, as a difference would put
  // reports into tables nobody looks them up in. Station 1 is among them, so the set needs at
  // least two stations. A missing row reads as -1 and fails too.
  for (int i : {0, 1, o.stations / 2, o.stations - 1}) {
    const std::string id = StationId(i);
    const int64_t shard = dbutils::GetFirstValAsInt64(c, -1, "SELECT shard FROM bench_station WHERE n=" +
                                                                 std::to_string(i));
    if (shard != tollgate::IdHashNumber(id) % tollgate::kDeviceShards) {
      return utils::Errorf("shard of %s: server %d, name function %d", id, shard,
                           tollgate::IdHashNumber(id) % tollgate::kDeviceShards);
    }
  }
  // Five neighbouring stations share one fmap value, and projects repeat every 20: station 47 gets
  // MP9 and p7. The projects p0 to p19 are inserted next.
  if (auto e = Exec(*main, utils::Sprintf("INSERT INTO gnss_device (ftid, fcode, fname, fmap, fproject, ftype, "
                                          "fnetprovider, fwarnstatus) SELECT fid, CONCAT('S', n), CONCAT('站', n), "
                                          "CONCAT('MP', n DIV 5), CONCAT('p', n %% 20), 'GN', 'CM', 1 FROM `%s`."
                                          "bench_station",
                                          o.logsDb))) {
    return e;
  }

  if (auto e = Exec(*main, "INSERT INTO sys_projects (fid, fname) SELECT CONCAT('p', seq), CONCAT('项目', seq) "
                          "FROM seq_0_to_19")) {
    return e;
  }

  // Status reports: station n reports at n % reportSecs seconds into each
  // period; the counters climb and restart every 500 reports, the battery
  // and satellite readings fail now and then.
  for (int shard = 0; shard < tollgate::kDeviceShards; shard++) {
    const std::string table = "gnss_real_" + MonthText(o.year, o.month) + "_" + std::to_string(shard) + "_status";
    auto [stmt, e] =
        dbutils::CheckCreateTable2(dbtest::W(c), table, tollgate::MonthlyScript(tollgate::MonthlyFamily::kRealStatus));
    if (e) return utils::Errorf("%s: %s", stmt, e.Text());
    constexpr int kChunk = 500;
    // Chunks bound the size of one INSERT. The range covers station numbers before the shard
    // filter, so a statement writes only those of the 500 that fall into this shard.
    for (int lo = 0; lo < o.stations; lo += kChunk) {
      // With reports every 60 seconds, report 2 of station 130 comes at 2 * 60 + 10 = 130 seconds
      // into the month. Its counter step is (2 + 130) % 500 = 132, so fsendbyte is 2641000 and
      // frecvbyte 396100.
      const std::string sql = utils::Sprintf(
          "INSERT INTO %s (fid, ftime, ftime2, fsendbyte, frecvbyte, fbatteryflag, fgnsssat, ftype) "
          "SELECT st.fid, TIMESTAMP('%s') + INTERVAL (q.seq * %d + st.n %% %d) SECOND, "
          "TIMESTAMP('%s') + INTERVAL (q.seq * %d + st.n %% %d + 1) SECOND, "
          "((q.seq + st.n) %% 500) * 20000 + 1000, ((q.seq + st.n) %% 500) * 3000 + 100, "
          "IF((q.seq + st.n) %% 700 < 6, 1, 0), IF((q.seq + st.n) %% 900 < 3, 0, 20), 1 "
          "FROM bench_station st JOIN seq_0_to_%d q WHERE st.shard = %d AND st.n >= %d AND st.n < %d "
          "ORDER BY st.n, q.seq",
          table, first, o.reportSecs, o.reportSecs, first, o.reportSecs, o.reportSecs, reports - 1, shard, lo,
          lo + kChunk);
      if (auto e2 = Exec(c, sql)) return e2;
    }
  }

  // Hour rows of the month, day rows of the month and of the month before;
  // the last hour and the last day are left to the runs that write them.
  constexpr int kChunk = 1000;
  for (int lo = 0; lo < o.stations; lo += kChunk) {
    // Offsets start at 0, so 30 days give 0 to 718: 719 rows, without hour 719.
    if (auto e = Exec(c, utils::Sprintf("INSERT INTO gnss_robot_traffic_hour (fname, fsendbyte, frecvbyte, ftime) "
                                        "SELECT st.fid, 360000 + st.n %% 1000, 54000 + st.n %% 100, "
                                        "TIMESTAMP('%s') + INTERVAL q.seq HOUR FROM bench_station st "
                                        "JOIN seq_0_to_%d q WHERE st.n >= %d AND st.n < %d ORDER BY st.n, q.seq",
                                        first, days * 24 - 2, lo, lo + kChunk))) {
      return e;
    }
    const int prevDays = DaysIn(py, pm);
    // Starts at the previous month: for a full May, offsets 0 to 59 run from April 1 to May 30.
    if (auto e = Exec(c, utils::Sprintf("INSERT INTO gnss_robot_traffic_data (fname, fsendbyte, frecvbyte, ftime) "
                                        "SELECT st.fid, 8640000 + st.n %% 1000, 1296000 + st.n %% 100, "
                                        "TIMESTAMP('%s') + INTERVAL q.seq DAY FROM bench_station st "
                                        "JOIN seq_0_to_%d q WHERE st.n >= %d AND st.n < %d ORDER BY st.n, q.seq",
                                        prevFirst, prevDays + days - 2, lo, lo + kChunk))) {
      return e;
    }
  }
  // Written after all other rows, so a build that stopped halfway has no marker and is done again.
  if (auto e = Exec(c, "CREATE TABLE bench_dataset (opts VARCHAR(255))")) return e;
  if (auto e = Exec(c, "INSERT INTO bench_dataset VALUES ('" + marker + "')")) return e;
  if (secs) *secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return {};
}

}  // namespace benchstats

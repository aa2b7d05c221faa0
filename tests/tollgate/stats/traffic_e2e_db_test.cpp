// The program under libfaketime a few seconds before a full hour: its hourly
// traffic run writes the station's row of the hour that ends; a stop in the
// middle of that run ends it, and the next start computes the rest.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <set>
#include <string>

#include "local_at.h"
#include "app_harness.h"
#include "faketime_env.h"
#include "dbrows.h"
#include "eventually.h"
#include "fmt.h"
#include "run_stop.h"
#include "traffic.h"
#include "time_routines.h"
#include "test_writes.h"

namespace tollgate {
namespace {

using testsupport::kFaketimeLib;

using testsupport::At;

TEST(TrafficE2E, HourlyRowOfTheHourThatEnds) {
  if (access(kFaketimeLib, R_OK) != 0) GTEST_SKIP() << "libfaketime not installed";
  const std::string id = "0a1b";
  const std::string table = TrafficStatusTable(id, At("2024-05-31 22:30:00"));
  testsupport::AppOptions o;
  o.dbName = "traffic_e2e";
  o.seedMainSql = "INSERT INTO gnss_device (ftid, fcode, fwarnstatus) VALUES ('" + id + "', 'S1', 1);" +
                  "INSERT INTO gnss_status (fid) VALUES ('" + id + "')";
  o.seedLogsSql = "CREATE TABLE " + table + " LIKE gnss_real_status;";
  // Sent 100,150,30,60,90 (80), received 10,20,30,40,50 (40); one report
  // outside the hour.
  const char* rows[][3] = {{"2024-05-31 22:00:00", "100", "10"}, {"2024-05-31 22:10:00", "150", "20"},
                           {"2024-05-31 22:20:00", "30", "30"},  {"2024-05-31 22:30:00", "60", "40"},
                           {"2024-05-31 22:40:00", "90", "50"},  {"2024-05-31 21:59:59", "1", "1"}};
  for (const auto& r : rows) {
    o.seedLogsSql += std::string("INSERT INTO ") + table + " (fid, ftime, ftime2, fsendbyte, frecvbyte) VALUES ('" +
                     id + "','" + r[0] + "','" + r[0] + "'," + r[1] + "," + r[2] + ");";
  }
  std::unique_ptr<testsupport::AppHarness> app;
  auto err = testsupport::StartBeforeDue(app, o, "2024-05-31 23:00:00", std::chrono::seconds(8));
  ASSERT_FALSE(err) << err.Text() << "\n" << app->Log();
  testsupport::AppHarness& h = *app;
  auto c = h.Dbs()->OpenLogs();
  ASSERT_TRUE(c);
  std::string got;
  const bool written = testsupport::Eventually(
      [&] {
        auto [row, err] = dbutils::GetFirstRow(
            *c, "SELECT CONCAT(fname,'|',fsendbyte,'|',frecvbyte,'|',DATE_FORMAT(ftime,'%Y-%m-%d %H:%i:%s')) "
                "FROM gnss_robot_traffic_hour");
        if (!err && row) got = (*row)[0].AsString("");
        return !got.empty();
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(written) << h.Log();
  EXPECT_EQ(got, id + "|80|40|2024-05-31 23:00:00");
  EXPECT_TRUE(h.WaitLog("select fid,fsendbyte,frecvbyte from " + table +
                        " where ftime>='?' and ftime<'?' and fid='?' order by ftime2"))
      << h.Log();
}


// n stations with reports in the hour before 2024-05-31 23:00 (sent 150,
// received 30; offline gaps of 600, 600 and, up to the run, 1800 s), their
// tables, and what the hour's rows should end as.
struct HourCase {
  int n = 12;
  std::set<std::string> tables;
  testsupport::AppOptions o;

  explicit HourCase(const std::string& db) {
    o.dbName = db;
    o.seedMainSql = "INSERT INTO sys_projects (fid, fname) VALUES ('p1', 'P1');";
    for (int i = 0; i < n; i++) {
      const std::string id = "st" + std::to_string(i);
      const std::string table = TrafficStatusTable(id, At("2024-05-31 22:30:00"));
      o.seedMainSql += "INSERT INTO gnss_device (ftid, fcode, fproject, fwarnstatus) VALUES ('" + id + "', 'S" +
                       std::to_string(i) + "', 'p1', 1);INSERT INTO gnss_status (fid) VALUES ('" + id + "');";
      if (tables.insert(table).second) o.seedLogsSql += "CREATE TABLE " + table + " LIKE gnss_real_status;";
      for (const char* r : {"'2024-05-31 22:10:00',100,10", "'2024-05-31 22:20:00',150,20",
                            "'2024-05-31 22:30:00',250,40"}) {
        o.seedLogsSql += "INSERT INTO " + table +
                         " (fid, ftime, fsendbyte, frecvbyte, ftime2, fbatteryflag, fgnsssat) VALUES ('" + id +
                         "'," + std::string(r) + ",'" + std::string(r).substr(1, 19) + "',0,10);";
      }
    }
  }
  // Starts the program shortly before 23:00 and holds the stations' tables
  // on c before the hour's runs.
  void StartLocked(std::unique_ptr<testsupport::AppHarness>& app, dbutils::DBConnPtr& c) const {
    auto err = testsupport::StartBeforeDue(app, o, "2024-05-31 23:00:00", std::chrono::seconds(8),
                                           std::chrono::milliseconds(3000));
    ASSERT_FALSE(err) << err.Text() << "\n" << app->Log();
    c = app->Dbs()->OpenLogs();
    ASSERT_TRUE(c);
    Lock(*c);
  }
  // Holds every station's table on c (another client's write lock).
  void Lock(dbutils::DBConn& c) const {
    std::string lock = "LOCK TABLES ";
    for (const auto& t : tables) lock += (lock.size() > 12 ? ", " : "") + t + " WRITE";
    ASSERT_FALSE(dbtest::W(c).Exec(lock).second);
  }
  static std::string First(dbutils::DBConn& c, const std::string& sql) {
    auto [row, err] = dbutils::GetFirstRow(c, sql);
    return !err && row ? (*row)[0].AsString("") : std::string("?");
  }
  static std::string Hour(dbutils::DBConn& c, const char* what) {
    return First(c, std::string("SELECT ") + what + " FROM gnss_robot_traffic_hour WHERE ftime='2024-05-31 23:00:00'");
  }
  static std::string Sites(dbutils::DBConn& c, const char* what) {
    return First(c, std::string("SELECT ") + what + " FROM gnss_sitefailure_list WHERE ftime='2024-05-31 00:00:00'");
  }
  // Waits for the hour's rows of every station, then checks them exactly:
  // one row each, none twice.
  void ExpectComplete(dbutils::DBConn& c, testsupport::AppHarness& h) const {
    const std::string all = std::to_string(n);
    EXPECT_TRUE(testsupport::Eventually([&] { return Hour(c, "COUNT(*)") == all && Sites(c, "COUNT(*)") == all; },
                                        testsupport::kSlowWorkLimit))
        << h.Log();
    h.Stop();
    EXPECT_EQ(Hour(c, "COUNT(*)"), all);
    EXPECT_EQ(Hour(c, "COUNT(DISTINCT fname)"), all);
    EXPECT_EQ(Hour(c, "CONCAT(MIN(fsendbyte),'|',MAX(fsendbyte),'|',MIN(frecvbyte),'|',MAX(frecvbyte))"),
              "150|150|30|30");
    EXPECT_EQ(Sites(c, "COUNT(*)"), all);
    EXPECT_EQ(Sites(c, "COUNT(DISTINCT fcode)"), all);
    EXPECT_EQ(Sites(c, "CONCAT(MIN(fofflinenum),'|',MAX(fofflinenum),'|',MIN(flongtime),'|',MAX(flongtime))"),
              "3|3|1800|1800");
  }
};

std::string RecordPath(const testsupport::AppHarness& h) {
  return h.Dir() + "/" + kUnfinishedRunsDir + "/" + kUnfinishedRunsFile;
}

// Both hourly runs wait on their first station's query.
bool BothRunsWait(const testsupport::AppHarness& h) {
  auto watch = h.Dbs()->OpenLogs();
  return watch && testsupport::Eventually(
                      [&] {
                        return HourCase::First(*watch,
                                               "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE "
                                               "ID <> CONNECTION_ID() AND "
                                               "(INFO LIKE '%(select ftime2,fbatteryflag,fgnsssat from %' OR "
                                               "INFO LIKE '%(select fid,fsendbyte,frecvbyte from %')") == "2";
                      },
                      testsupport::kSlowWorkLimit);
}

// Each hourly run has waited on its first station's query, not
// necessarily both at once: on a slow machine one may fail on the lock wait
// before the other's query starts.
bool BothRunsBegan(const testsupport::AppHarness& h) {
  auto watch = h.Dbs()->OpenLogs();
  bool traffic = false, sites = false;
  auto waits = [&](const char* query) {
    return HourCase::First(*watch, std::string("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID <> "
                                               "CONNECTION_ID() AND INFO LIKE '%(") +
                                       query + " %'") != "0";
  };
  return watch && testsupport::Eventually(
                      [&] {
                        traffic = traffic || waits("select fid,fsendbyte,frecvbyte from");
                        sites = sites || waits("select ftime2,fbatteryflag,fgnsssat from");
                        return traffic && sites;
                      },
                      testsupport::kSlowWorkLimit);
}

// A stop while the hourly runs wait on their first station's query (the
// stations' tables locked): the traffic and site-failure runs end after
// that station, and the next start writes the rows of the same runs for the
// others, none twice.
TEST(TrafficE2E, AStopEndsTheHourlyRunsAndTheNextStartComputesTheRest) {
  if (access(kFaketimeLib, R_OK) != 0) GTEST_SKIP() << "libfaketime not installed";
  HourCase hc("traffic_e2e_stop");
  std::unique_ptr<testsupport::AppHarness> app;
  dbutils::DBConnPtr c;
  hc.StartLocked(app, c);
  if (HasFatalFailure()) return;
  testsupport::AppHarness& h = *app;
  utils::Error err;
  const std::string query = "select fid,fsendbyte,frecvbyte from gnss_real_2024_05_";
  ASSERT_EQ(h.Log().find(query), std::string::npos) << "the run came before the lock\n" << h.Log();
  ASSERT_TRUE(h.WaitLog(query, testsupport::kSlowWorkLimit)) << h.Log();
  ASSERT_TRUE(BothRunsWait(h)) << h.Log();
  kill(h.Pid(), SIGTERM);
  ASSERT_TRUE(h.WaitLog("job runs running: asked to end at their next safe point", testsupport::kSlowWorkLimit))
      << h.Log();
  ASSERT_FALSE(dbtest::W(c).Exec("UNLOCK TABLES").second);
  ASSERT_EQ(h.WaitExit(testsupport::kSlowWorkLimit), std::optional<int>(0)) << h.Log();
  for (const char* job : {"Traffichourstatistics2", "Sitefailure"}) {
    EXPECT_NE(h.Log().find(std::string(job) + ": the stop ended the run of 2024-05-31 23:00:00 before station st1; "
                                              "the rest is computed at the next start"),
              std::string::npos)
        << h.Log();
  }
  EXPECT_EQ(HourCase::Hour(*c, "COUNT(*)"), "1");
  EXPECT_EQ(HourCase::Sites(*c, "COUNT(*)"), "1");
  EXPECT_TRUE(std::filesystem::exists(RecordPath(h)));

  // The next start, some minutes later: the rest of that hour.
  {
    testsupport::FakeTimeEnv fake("2024-05-31 23:10:00");
    err = h.Start({});
  }
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(h.WaitLog("Traffichourstatistics2: computing again the hour 2024-05-31 23:00:00 (1 rows written before)",
                        testsupport::kSlowWorkLimit))
      << h.Log();
  EXPECT_TRUE(h.WaitLog("Traffichourstatistics2: the hour 2024-05-31 23:00:00 computed again: " +
                        std::to_string(hc.n - 1) + " rows", testsupport::kSlowWorkLimit))
      << h.Log();
  EXPECT_TRUE(h.WaitLog("Sitefailure: computing again the run of 2024-05-31 23:00:00 from station st1 (" +
                        std::to_string(hc.n - 1) + " stations)"))
      << h.Log();
  hc.ExpectComplete(*c, h);
  EXPECT_FALSE(std::filesystem::exists(RecordPath(h)));
}

// Another client holds the stations' tables past the read timeout at the
// top of the hour: both hourly runs end on their first query, are recorded
// from that station and made up in the same process once the lock is gone.
TEST(TrafficE2E, AQueryCutByTheReadTimeoutIsMadeUpInTheProcess) {
  if (access(kFaketimeLib, R_OK) != 0) GTEST_SKIP() << "libfaketime not installed";
  HourCase hc("traffic_e2e_fail");
  hc.o.logsConnOptions = "readTimeout=2s";
  std::unique_ptr<testsupport::AppHarness> app;
  dbutils::DBConnPtr c;
  hc.StartLocked(app, c);
  if (HasFatalFailure()) return;
  testsupport::AppHarness& h = *app;
  for (const char* job : {"Traffichourstatistics2", "Sitefailure"}) {
    ASSERT_TRUE(h.WaitLog(std::string(job) + ": a failed statement ended the run before station st0; tried again "
                                             "in 5s",
                          testsupport::kSlowWorkLimit))
        << h.Log();
  }
  EXPECT_TRUE(std::filesystem::exists(RecordPath(h)));
  ASSERT_FALSE(dbtest::W(c).Exec("UNLOCK TABLES").second);
  EXPECT_TRUE(h.WaitLog("Traffichourstatistics2: the hour 2024-05-31 23:00:00 computed again: " +
                        std::to_string(hc.n) + " rows", testsupport::kSlowWorkLimit))
      << h.Log();
  hc.ExpectComplete(*c, h);
  EXPECT_FALSE(std::filesystem::exists(RecordPath(h))) << h.Log();
}

// The same with a record that cannot be written (a file where its
// directory should be): the error names the absolute place, the reason and
// the mend; the runs made up in the process owe nothing, so the stop exits
// 0 and says nothing of runs not recorded.
TEST(TrafficE2E, ARecordNotWrittenOwesNothingOnceItsRunsAreMadeUp) {
  if (access(kFaketimeLib, R_OK) != 0) GTEST_SKIP() << "libfaketime not installed";
  HourCase hc("traffic_e2e_norec");
  hc.o.logsConnOptions = "readTimeout=2s";
  hc.o.files.emplace_back(kUnfinishedRunsDir, "not a directory");
  std::unique_ptr<testsupport::AppHarness> app;
  dbutils::DBConnPtr c;
  hc.StartLocked(app, c);
  if (HasFatalFailure()) return;
  testsupport::AppHarness& h = *app;
  ASSERT_TRUE(h.WaitLog("Traffichourstatistics2: a failed statement ended the run before station st0; tried again "
                        "in 5s",
                        testsupport::kSlowWorkLimit))
      << h.Log();
  EXPECT_TRUE(h.WaitLog("cannot write the record of unfinished job runs " + RecordPath(h) + ": ")) << h.Log();
  EXPECT_NE(h.Log().find("Not a directory; give the service's user a directory it may write"), std::string::npos)
      << h.Log();
  ASSERT_FALSE(dbtest::W(c).Exec("UNLOCK TABLES").second);
  hc.ExpectComplete(*c, h);
  EXPECT_EQ(h.EndStatus(), 0) << h.Log();
  EXPECT_EQ(h.Log().find("not recorded"), std::string::npos) << h.Log();
}

// A stop while the lock is held: with a drain bound shorter than the lock
// wait the stop gives up on both runs waiting in their queries (exit 5) and
// records them (the cut at the bound may end them first: exit 0); when the lock wait is 0 their queries fail at once and they
// wait to be tried again, recorded as failed (exit 0). Either way the next
// start ends the hour with one row per station.
TEST(TrafficE2E, AStopDuringAFailingHourLeavesItToTheNextStart) {
  if (access(kFaketimeLib, R_OK) != 0) GTEST_SKIP() << "libfaketime not installed";
  struct Case {
    const char* name;
    const char* readTimeout;
    int drainSeconds;
    int exit;
    const char* line;
    bool inQuery;  // the stop comes while both runs wait in their queries
  };
  const Case cases[] = {
      // The cut at the bound may end a run before the stop gives it up:
      // either way both are left for the next start.
      {"given_up", "readTimeout=6s", 1, 5, "2 job runs left for the next start: ", true},
      {"failed", "readTimeout=2s", 30, 0, "stop: queues drained", false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    HourCase hc(std::string("traffic_e2e_") + k.name);
    hc.o.logsConnOptions = k.readTimeout;
    hc.o.extraConfig = "\"stop-drain-seconds\":" + std::to_string(k.drainSeconds);
    std::unique_ptr<testsupport::AppHarness> app;
    dbutils::DBConnPtr c;
    hc.StartLocked(app, c);
    if (HasFatalFailure()) return;
    testsupport::AppHarness& h = *app;
    utils::Error err;
    if (k.inQuery) {
      ASSERT_TRUE(BothRunsWait(h)) << h.Log();
    } else {
      for (const char* job : {"Traffichourstatistics2", "Sitefailure"}) {
        ASSERT_TRUE(h.WaitLog(std::string(job) + ": a failed statement ended the run before station st0; tried again",
                              testsupport::kSlowWorkLimit))
            << h.Log();
      }
    }
    kill(h.Pid(), SIGTERM);
    const auto status = h.WaitExit(testsupport::kSlowWorkLimit);
    ASSERT_TRUE(status.has_value()) << h.Log();
    if (k.inQuery && *status == 0) {
      // The cut at the bound ended both runs before the stop gave them up:
      // nothing was left unfinished, and the stop drained.
      EXPECT_NE(h.Log().find("stop: queues drained"), std::string::npos) << h.Log();
    } else {
      EXPECT_EQ(*status, k.exit) << h.Log();
    }
    EXPECT_NE(h.Log().find(k.line), std::string::npos) << h.Log();
    ASSERT_FALSE(dbtest::W(c).Exec("UNLOCK TABLES").second);
    EXPECT_EQ(HourCase::Hour(*c, "COUNT(*)"), "0");
    EXPECT_TRUE(std::filesystem::exists(RecordPath(h)));
    {
      testsupport::FakeTimeEnv fake("2024-05-31 23:10:00");
      err = h.Start({});
    }
    ASSERT_FALSE(err) << err.Text();
    hc.ExpectComplete(*c, h);
    EXPECT_FALSE(std::filesystem::exists(RecordPath(h))) << h.Log();
  }
}

// A crash during a make-up leaves its entry: the next start makes the run
// up again, and the hour still ends with one row per station.
TEST(TrafficE2E, ACrashDuringAMakeUpKeepsItsRecord) {
  HourCase hc("traffic_e2e_crash");
  testsupport::AppHarness h;
  auto err = h.Start(hc.o);
  ASSERT_FALSE(err) << err.Text();
  h.Stop();
  auto c = h.Dbs()->OpenLogs();
  ASSERT_TRUE(c);
  // The make-ups of the record wait on their first station (the tables
  // locked), or to try it again, when the process is killed.
  const std::string secs = std::to_string(At("2024-05-31 23:00:00").time_since_epoch() / std::chrono::seconds(1));
  const std::string record = "Traffichourstatistics2 " + secs + "\nSitefailure " + secs + "\n";
  std::filesystem::create_directories(std::filesystem::path(RecordPath(h)).parent_path());
  std::ofstream(RecordPath(h)) << record;
  hc.Lock(*c);
  err = h.Start({});
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(BothRunsBegan(h)) << h.Log();
  kill(h.Pid(), SIGKILL);
  EXPECT_EQ(h.WaitExit(testsupport::kSlowWorkLimit), std::nullopt);
  ASSERT_FALSE(dbtest::W(c).Exec("UNLOCK TABLES").second);
  EXPECT_EQ(HourCase::Hour(*c, "COUNT(*)"), "0") << h.Log();
  // Each run once, by job and moment; a make-up that failed meanwhile
  // wrote its entry again with where it goes on from.
  std::ifstream kept(RecordPath(h));
  std::multiset<std::string> runs;
  for (std::string job, moment, rest; kept >> job >> moment && std::getline(kept, rest);) runs.insert(job + " " + moment);
  EXPECT_EQ(runs, (std::multiset<std::string>{"Traffichourstatistics2 " + secs, "Sitefailure " + secs})) << record;

  err = h.Start({});
  ASSERT_FALSE(err) << err.Text();
  hc.ExpectComplete(*c, h);
  EXPECT_FALSE(std::filesystem::exists(RecordPath(h))) << h.Log();
}

// The daily and monthly runs of midnight start in the same second: the
// monthly run reads the daily rows once the daily run has written them, so
// every station's month-to-date row counts the day that just ended.
TEST(TrafficE2E, TheMidnightMonthlyRunCountsTheDailyRowsOfItsSecond) {
  if (access(kFaketimeLib, R_OK) != 0) GTEST_SKIP() << "libfaketime not installed";
  const int n = 40;
  testsupport::AppOptions o;
  o.dbName = "traffic_e2e_midnight";
  for (int i = 0; i < n; i++) {
    const std::string id = utils::Sprintf("m%02d", i);
    o.seedMainSql += "INSERT INTO gnss_device (ftid, fcode, fwarnstatus) VALUES ('" + id + "', 'M" + id +
                     "', 1);INSERT INTO gnss_status (fid) VALUES ('" + id + "');";
    o.seedLogsSql += "INSERT INTO gnss_robot_traffic_hour (fname, fsendbyte, frecvbyte, ftime) VALUES ('" + id +
                     "', 1, 2, '2024-06-02 05:00:00');INSERT INTO gnss_robot_traffic_data (fname, fsendbyte, "
                     "frecvbyte, ftime) VALUES ('" + id + "', 10, 10, '2024-06-02 00:00:00');";
  }
  std::unique_ptr<testsupport::AppHarness> app;
  auto err = testsupport::StartBeforeDue(app, o, "2024-06-03 00:00:00", std::chrono::seconds(8),
                                         std::chrono::milliseconds(3000));
  ASSERT_FALSE(err) << err.Text() << "\n" << app->Log();
  testsupport::AppHarness& h = *app;
  auto c = h.Dbs()->OpenLogs();
  auto watch = h.Dbs()->OpenLogs();
  ASSERT_TRUE(c && watch);
  auto mon = [&](const char* what) {
    return HourCase::First(*watch, std::string("SELECT ") + what +
                                   " FROM gnss_robot_traffic_mon WHERE ftime='2024-06-03 00:00:00'");
  };
  auto day = [&](const char* what) {
    return HourCase::First(*watch, std::string("SELECT ") + what +
                                   " FROM gnss_robot_traffic_data WHERE ftime='2024-06-03 00:00:00'");
  };
  const std::string all = std::to_string(n);
  // The daily run is held on the hourly rows until the monthly run either
  // waits for it or has written its rows.
  ASSERT_FALSE(dbtest::W(c).Exec("LOCK TABLES gnss_robot_traffic_hour WRITE").second);
  ASSERT_EQ(day("COUNT(*)"), "0") << "the lock came after the daily run\n" << h.Log();
  EXPECT_TRUE(testsupport::Eventually(
      [&] {
        return HourCase::First(*watch, "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID <> CONNECTION_ID() "
                                       "AND INFO LIKE '%(select fname,fsendbyte,frecvbyte from gnss_robot_traffic_hour %'") == "1" &&
               // The day the daily rows sum, not their stamp.
               (h.Log().find("Trafficmonstatistics2: the run of 2024-06-03 00:00:00 waits for the daily rows of "
                             "2024-06-02") !=
                    std::string::npos ||
                mon("COUNT(*)") != "0");
      },
      testsupport::kSlowWorkLimit))
      << HourCase::First(*watch, "SELECT GROUP_CONCAT(CONCAT(STATE, ':', LEFT(INFO, 60)) SEPARATOR '\n') "
                                 "FROM information_schema.PROCESSLIST WHERE INFO IS NOT NULL")
      << "\n"
      << h.Log();
  ASSERT_FALSE(dbtest::W(c).Exec("UNLOCK TABLES").second);
  EXPECT_TRUE(testsupport::Eventually([&] { return day("COUNT(*)") == all && mon("COUNT(*)") == all; },
                                      testsupport::kSlowWorkLimit))
      << day("COUNT(*)") << " daily rows, " << mon("COUNT(*)") << " monthly rows\n"
      << h.Log();
  h.Stop();
  EXPECT_EQ(day("COUNT(*)"), all);
  EXPECT_EQ(day("COUNT(DISTINCT fname)"), all);
  EXPECT_EQ(day("CONCAT(MIN(fsendbyte),'|',MAX(fsendbyte),'|',MIN(frecvbyte),'|',MAX(frecvbyte))"), "1|1|2|2");
  EXPECT_EQ(mon("COUNT(*)"), all);
  EXPECT_EQ(mon("COUNT(DISTINCT fname)"), all);
  EXPECT_EQ(mon("CONCAT(MIN(fsendbyte),'|',MAX(fsendbyte),'|',MIN(frecvbyte),'|',MAX(frecvbyte))"), "11|11|12|12");
  EXPECT_EQ(HourCase::First(*watch, "SELECT COUNT(*) FROM gnss_robot_traffic_mon"), all);
  EXPECT_FALSE(std::filesystem::exists(RecordPath(h))) << h.Log();
}

}  // namespace
}  // namespace tollgate

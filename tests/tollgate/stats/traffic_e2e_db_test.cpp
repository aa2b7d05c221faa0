// The program under libfaketime a few seconds before a full hour: its hourly
// traffic run writes the station's row of the hour that ends; a stop in the
// middle of that run ends it, and the next start computes the rest.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include "app_harness.h"
#include "faketime_env.h"
#include "dbrows.h"
#include "eventually.h"
#include "run_stop.h"
#include "traffic.h"
#include "time_routines.h"

namespace tollgate {
namespace {

using testsupport::kFaketimeLib;

utils::Clock::WallTime At(const char* local) {
  const utils::Time t = utils::TryStrToTime(local, utils::Location::Local(), utils::ZeroTime);
  return std::chrono::system_clock::time_point(std::chrono::seconds(t.Unix()));
}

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


// A stop while the hourly runs wait on their first station's query (the
// stations' tables locked): the traffic and site-failure runs end after
// that station, and the next start writes the rows of the same runs for the
// others, none twice.
TEST(TrafficE2E, AStopEndsTheHourlyRunsAndTheNextStartComputesTheRest) {
  if (access(kFaketimeLib, R_OK) != 0) GTEST_SKIP() << "libfaketime not installed";
  const int n = 12;
  std::set<std::string> tables;
  testsupport::AppOptions o;
  o.dbName = "traffic_e2e_stop";
  o.seedMainSql = "INSERT INTO sys_projects (fid, fname) VALUES ('p1', 'P1');";
  for (int i = 0; i < n; i++) {
    const std::string id = "st" + std::to_string(i);
    const std::string table = TrafficStatusTable(id, At("2024-05-31 22:30:00"));
    o.seedMainSql += "INSERT INTO gnss_device (ftid, fcode, fproject, fwarnstatus) VALUES ('" + id + "', 'S" +
                     std::to_string(i) + "', 'p1', 1);INSERT INTO gnss_status (fid) VALUES ('" + id + "');";
    if (tables.insert(table).second) o.seedLogsSql += "CREATE TABLE " + table + " LIKE gnss_real_status;";
    // Sent 150, received 30 in the hour; offline gaps of 600, 600 and (up
    // to the run) 1800 s.
    for (const char* r : {"'2024-05-31 22:10:00',100,10", "'2024-05-31 22:20:00',150,20",
                          "'2024-05-31 22:30:00',250,40"}) {
      o.seedLogsSql += "INSERT INTO " + table +
                       " (fid, ftime, fsendbyte, frecvbyte, ftime2, fbatteryflag, fgnsssat) VALUES ('" + id + "'," +
                       std::string(r) + ",'" + std::string(r).substr(1, 19) + "',0,10);";
    }
  }
  std::unique_ptr<testsupport::AppHarness> app;
  auto err = testsupport::StartBeforeDue(app, o, "2024-05-31 23:00:00", std::chrono::seconds(8),
                                         std::chrono::milliseconds(3000));
  ASSERT_FALSE(err) << err.Text() << "\n" << app->Log();
  testsupport::AppHarness& h = *app;
  auto c = h.Dbs()->OpenLogs();
  ASSERT_TRUE(c);
  std::string lock = "LOCK TABLES ";
  for (const auto& t : tables) lock += (lock.size() > 12 ? ", " : "") + t + " WRITE";
  ASSERT_FALSE(c->Exec(lock).second);
  const std::string query = "select fid,fsendbyte,frecvbyte from gnss_real_2024_05_";
  ASSERT_EQ(h.Log().find(query), std::string::npos) << "the run came before the lock\n" << h.Log();
  ASSERT_TRUE(h.WaitLog(query, testsupport::kSlowWorkLimit)) << h.Log();
  // Both runs of the hour wait on their first station before the stop (the
  // site-failure run writes no statement line: the server's list shows it).
  auto watch = h.Dbs()->OpenLogs();
  ASSERT_TRUE(watch);
  EXPECT_TRUE(testsupport::Eventually(
      [&] {
        auto [row, err] = dbutils::GetFirstRow(*watch,
                                               "SELECT COUNT(*) FROM information_schema.PROCESSLIST "
                                               "WHERE INFO LIKE 'select ftime2,fbatteryflag,fgnsssat from %'");
        return !err && row && (*row)[0].AsString("") == "1";
      },
      testsupport::kSlowWorkLimit))
      << h.Log();
  kill(h.Pid(), SIGTERM);
  ASSERT_TRUE(h.WaitLog("job runs running: asked to end at their next safe point", testsupport::kSlowWorkLimit))
      << h.Log();
  ASSERT_FALSE(c->Exec("UNLOCK TABLES").second);
  ASSERT_EQ(h.WaitExit(testsupport::kSlowWorkLimit), std::optional<int>(0)) << h.Log();
  EXPECT_NE(h.Log().find("Traffichourstatistics2: the stop ended the run of 2024-05-31 23:00:00 after 1 rows; "
                         "the rest is computed at the next start"),
            std::string::npos)
      << h.Log();
  EXPECT_NE(h.Log().find("Sitefailure: the stop ended the run of 2024-05-31 23:00:00 before station st1; the rest "
                         "is computed at the next start"),
            std::string::npos)
      << h.Log();
  auto first = [&](const std::string& sql) {
    auto [row, err] = dbutils::GetFirstRow(*c, sql);
    return !err && row ? (*row)[0].AsString("") : std::string("?");
  };
  auto count = [&](const char* what) {
    return first(std::string("SELECT ") + what + " FROM gnss_robot_traffic_hour WHERE ftime='2024-05-31 23:00:00'");
  };
  auto sites = [&](const char* what) {
    return first(std::string("SELECT ") + what + " FROM gnss_sitefailure_list WHERE ftime='2024-05-31 00:00:00'");
  };
  EXPECT_EQ(count("COUNT(*)"), "1");
  EXPECT_EQ(sites("COUNT(*)"), "1");
  EXPECT_TRUE(std::filesystem::exists(h.Dir() + "/" + kUnfinishedRunsFile));

  // The next start, some minutes later: the rest of that hour.
  testsupport::AppOptions again;
  {
    testsupport::FakeTimeEnv fake("2024-05-31 23:10:00");
    err = h.Start(again);
  }
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(testsupport::Eventually([&] { return count("COUNT(*)") == std::to_string(n); },
                                      testsupport::kSlowWorkLimit))
      << h.Log();
  EXPECT_TRUE(h.WaitLog("Traffichourstatistics2: computing again the hour 2024-05-31 23:00:00 that a stop cut short "
                        "(1 rows written before)"))
      << h.Log();
  ASSERT_TRUE(h.WaitLog("Traffichourstatistics2: the hour 2024-05-31 23:00:00 computed again: " +
                        std::to_string(n - 1) + " rows"))
      << h.Log();
  EXPECT_TRUE(h.WaitLog("Sitefailure: computing again the run of 2024-05-31 23:00:00 that a stop cut short (" +
                        std::to_string(n - 1) + " stations)"))
      << h.Log();
  EXPECT_TRUE(testsupport::Eventually([&] { return sites("COUNT(*)") == std::to_string(n); },
                                      testsupport::kSlowWorkLimit))
      << h.Log();
  h.Stop();
  EXPECT_EQ(count("COUNT(*)"), std::to_string(n));
  EXPECT_EQ(count("COUNT(DISTINCT fname)"), std::to_string(n));
  EXPECT_EQ(count("CONCAT(MIN(fsendbyte),'|',MAX(fsendbyte),'|',MIN(frecvbyte),'|',MAX(frecvbyte))"), "150|150|30|30");
  EXPECT_EQ(sites("COUNT(*)"), std::to_string(n));
  EXPECT_EQ(sites("COUNT(DISTINCT fcode)"), std::to_string(n));
  EXPECT_EQ(sites("CONCAT(MIN(fofflinenum),'|',MAX(fofflinenum),'|',MIN(flongtime),'|',MAX(flongtime))"),
            "3|3|1800|1800");
  EXPECT_FALSE(std::filesystem::exists(h.Dir() + "/" + kUnfinishedRunsFile));
}

}  // namespace
}  // namespace tollgate

// The fault report work against MariaDB at chosen moments: the pair walk
// over each shard's rows, the station rows of the registry's stations, the
// offline intervals of their mount points, the month of the tables read and
// the failed reads that end the run at their shard.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "local_at.h"
#include "clock.h"
#include "datasource.h"
#include "dbconn.h"
#include "dbrows.h"
#include "log_capture.h"
#include "process.h"
#include "sql_queues.h"
#include "jobs.h"
#include "stats.h"
#include "device.h"
#include "registry.h"
#include "schema.h"
#include "fault_report.h"
#include "schema_fixture.h"
#include "time_routines.h"
#include "run_stop.h"
#include "temp_dir.h"
#include "test_writes.h"

namespace tollgate {
namespace {

using testsupport::SchemaDbs;

using testsupport::At;

std::string Shard(const char* month, int shard) {
  return std::string("gnss_real_") + month + "_" + std::to_string(shard) + "_status";
}

class FaultReportDbTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    auto [dbs, err] = SchemaDbs::Build("faultrep");
    dbs_ = dbs;
    ASSERT_FALSE(err) << err.Text();
    PrjConf::ConfigDatasourceAll("logs", dbs_.LogsConn(), "mysql", "mysql", "", "");
    // The intervals table's shape, kept aside so that a test may drop it.
    auto c = dbs_.OpenLogs();
    ASSERT_TRUE(c);
    auto [res, e] = dbtest::W(c).Exec("CREATE TABLE offline_shape LIKE gnss_mp_offline_statistic_log");
    ASSERT_FALSE(e) << e.Text();
  }
  static void TearDownTestSuite() {
    PrjConf::RemoveDatasource("logs");
    if (dbs_.Facts().port) dbs_.Drop();
  }
  void SetUp() override {
    c_ = dbs_.OpenLogs();
    ASSERT_TRUE(c_);
    Exec("DELETE FROM gnss_faultreport_list");
    Exec("DROP TABLE IF EXISTS gnss_mp_offline_statistic_log");
    Exec("CREATE TABLE IF NOT EXISTS gnss_mp_offline_statistic_log LIKE offline_shape");
    for (const char* month : {"2024_05", "2024_06"}) {
      for (int s = 0; s < 15; s++) {
        Exec("DROP TABLE IF EXISTS " + Shard(month, s));
        auto [stmt, err] =
            dbutils::CheckCreateTable2(dbtest::WArg(*c_), Shard(month, s), MonthlyScript(MonthlyFamily::kRealStatus));
        ASSERT_FALSE(err) << stmt << ": " << err.Text();
      }
    }
    gnssDeviceMap().Clear();
    ASSERT_EQ(logDbQueue().Count(), 0);
    SetUnfinishedRunsPathForTests(dir_.File("runs"));
  }
  void TearDown() override {
    Drain();
    SetUnfinishedRunsPathForTests("");
  }

  void Exec(const std::string& sql) {
    auto [res, err] = dbtest::W(c_).Exec(sql);
    ASSERT_FALSE(err) << sql << ": " << err.Text();
  }
  // A station of the registry.
  void Device(const std::string& id, const std::string& mp, double batteryV = 3.7, int batteryflag = 0) {
    auto d = std::make_shared<GnssDevice>(id);
    {
      auto lock = d->Lock();
      d->mountpoint = mp;
      d->batteryV = batteryV;
      d->belong = "region-" + id;
      d->netprovider = "CM";
      d->batteryflag = batteryflag;
    }
    gnssDeviceMap().Store(id, d);
  }
  // Reports of a station in a table: {ftime2, battery flag, satellites}.
  struct Rep {
    const char* at;
    const char* battery;
    const char* sats;
  };
  void Reports(const std::string& table, const std::string& id, std::initializer_list<Rep> reps) {
    for (const Rep& r : reps) {
      Exec("INSERT INTO " + table + " (fid, ftime, ftime2, fbatteryflag, fgnsssat) VALUES ('" + id + "','" + r.at +
           "','" + r.at + "'," + r.battery + "," + r.sats + ")");
    }
  }
  void Interval(const std::string& mp, const char* start, const char* end) {
    Exec("INSERT INTO gnss_mp_offline_statistic_log (fmpid, fofflinestart, fofflineend, fsec, ftime) VALUES ('" +
         mp + "','" + start + "','" + end + "',3600,'" + end + "')");
  }
  void Drain() {
    while (logDbQueue().Count() > 0) SqlTextPass(logDbQueue(), "logs", clock_, utils::Duration(0));
  }
  // "fcode|voltage|belong|provider|power|network|batteryflag|nosat|break|warn|ftime", by fcode.
  std::vector<std::string> Rows() {
    Drain();
    auto [rows, err] = dbutils::GetRowList(
        *c_,
        "SELECT CONCAT_WS('|', fcode, fbatteryvoltage, fbelong, fnetprovider, faultpowernum, faultnetworknum, "
        "fbatteryflag, fgnssnosat, fnetworkbreak, fnetworkwarn, DATE_FORMAT(ftime, '%Y-%m-%d %H:%i:%s')) "
        "FROM gnss_faultreport_list ORDER BY fcode, fid");
    EXPECT_FALSE(err) << err.Text();
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r[0].AsString(""));
    return out;
  }
  void Run(const char* at) {
    clock_.Set(At(at));
    JobDAO logs;
    logs.datasourceid = "logs";
    ASSERT_FALSE(logs.PrepareDBConn());
    FaultreportWork(logs, clock_);
    logs.Close();
  }

  static SchemaDbs dbs_;
  testsupport::TempDir dir_;
  dbutils::DBConnPtr c_;
  utils::ManualClock clock_;
};
SchemaDbs FaultReportDbTest::dbs_;

TEST_F(FaultReportDbTest, PairWalkPerShard) {
  // Run at 10:10: the reports of [08:00, 10:00) count.
  const std::string t0 = Shard("2024_05", 0), t1 = Shard("2024_05", 1), t2 = Shard("2024_05", 2);
  // Flags 0,1,1,0,1: two episodes; inserted out of order, one battery report
  // before H2 and one at H left out (either would add an episode).
  Reports(t0, "b1", {{"2024-05-15 09:00:00", "0", "20"}, {"2024-05-15 08:00:00", "0", "20"},
                     {"2024-05-15 08:20:00", "1", "20"}, {"2024-05-15 08:40:00", "1", "20"},
                     {"2024-05-15 09:20:00", "1", "20"}, {"2024-05-15 07:59:59", "1", "20"},
                     {"2024-05-15 10:00:00", "0", "20"}});
  // Flags 1,1: one; a NULL satellite reading counts as none.
  Reports(t0, "b2", {{"2024-05-15 08:00:00", "1", "NULL"}, {"2024-05-15 08:10:00", "1", "20"}});
  // Flags 0,1 with the 1 last: none.
  Reports(t0, "b3", {{"2024-05-15 08:00:00", "0", "20"}, {"2024-05-15 08:10:00", "1", "20"},
                     {"2024-05-15 10:00:00", "1", "20"}});
  // One report between two stations: a row, no satellites from it.
  Reports(t0, "b4", {{"2024-05-15 09:00:00", "1", "0"}});
  // The shard's last rows: the last report's 0 satellites count.
  Reports(t0, "b5", {{"2024-05-15 08:00:00", "0", "20"}, {"2024-05-15 09:59:59", "0", "0"}});
  // Not in the registry: no row, and nothing carried into v1.
  Reports(t1, "u1", {{"2024-05-15 08:00:00", "1", "0"}, {"2024-05-15 08:10:00", "1", "0"}});
  Reports(t1, "v1", {{"2024-05-15 08:00:00", "0", "20"}, {"2024-05-15 08:10:00", "0", "20"}});
  Reports(t1, "v2", {{"2024-05-15 08:00:00", "0", "20"}, {"2024-05-15 08:10:00", "1", "20"}});
  // A shard with a single report: nothing.
  Reports(t2, "s1", {{"2024-05-15 08:00:00", "1", "0"}});
  for (const char* id : {"b1", "b2", "b3", "b4", "b5", "v1", "v2", "s1"}) Device(id, "");
  Device("b1", "", 12.3456789, 1);
  Run("2024-05-15 10:10:00");
  const std::string tail = "|2024-05-15 10:00:00";
  EXPECT_EQ(Rows(), (std::vector<std::string>{
                        "b1|12.345679|region-b1|CM|2|0|1|0|0|0" + tail,
                        "b2|3.700000|region-b2|CM|1|0|0|1|0|0" + tail,
                        "b3|3.700000|region-b3|CM|0|0|0|0|0|0" + tail,
                        "b4|3.700000|region-b4|CM|0|0|0|1|0|0" + tail,
                        "b5|3.700000|region-b5|CM|0|0|0|1|0|0" + tail,
                        "v1|3.700000|region-v1|CM|0|0|0|0|0|0" + tail,
                        "v2|3.700000|region-v2|CM|0|0|0|0|0|0" + tail,
                    }));
  // Looked up, never created.
  EXPECT_FALSE(gnssDeviceMap().Get("u1", nullptr));
}

TEST_F(FaultReportDbTest, OfflineIntervalsOfTheMountPoint) {
  // Run at 10:10:00: intervals starting at or after 08:00 and ended by now.
  struct Case {
    const char* mp;
    std::vector<std::pair<const char*, const char*>> intervals;
    const char* want;  // network|break|warn
  } cases[] = {
      {"mpA", {{"2024-05-15 08:00:00", "2024-05-15 09:00:00"}, {"2024-05-15 09:55:00", "2024-05-15 10:03:00"}},
       "2|1|0"},
      {"mpB",
       {{"2024-05-15 08:00:00", "2024-05-15 09:00:00"},
        {"2024-05-15 09:00:00", "2024-05-15 09:30:00"},
        {"2024-05-15 09:55:00", "2024-05-15 10:03:00"}},
       "3|0|1"},
      {"mpC", {{"2024-05-15 08:00:00", "2024-05-15 09:00:00"}, {"2024-05-15 09:00:00", "2024-05-15 09:59:59"}},
       "2|0|0"},
      // Before H2, not ended by now, and two with one start: one interval,
      // the longer spanning H.
      {"mpD",
       {{"2024-05-15 07:59:59", "2024-05-15 10:00:00"},
        {"2024-05-15 10:00:00", "2024-05-15 10:10:01"},
        {"2024-05-15 08:00:00", "2024-05-15 09:00:00"},
        {"2024-05-15 08:00:00", "2024-05-15 10:00:00"}},
       "1|1|0"},
      // Starting at H and ended: spans H.
      {"mpE", {{"2024-05-15 10:00:00", "2024-05-15 10:10:00"}}, "1|1|0"},
      {"mpF", {}, "0|0|0"},
  };
  std::vector<std::string> want;
  int n = 0;
  for (const Case& c : cases) {
    const std::string id = std::string("n") + c.mp;
    Device(id, c.mp);
    for (const auto& [s, e] : c.intervals) Interval(c.mp, s, e);
    Reports(Shard("2024_05", n++ % 15), id, {{"2024-05-15 08:00:00", "0", "20"}, {"2024-05-15 08:10:00", "0", "20"}});
    want.push_back(id + "|3.700000|region-" + id + "|CM|0|" + std::string(c.want).substr(0, 1) + "|0|0|" +
                   std::string(c.want).substr(2) + "|2024-05-15 10:00:00");
  }
  // Another mount point's intervals are not counted.
  Interval("other", "2024-05-15 09:00:00", "2024-05-15 10:05:00");
  Run("2024-05-15 10:10:00");
  EXPECT_EQ(Rows(), want);
}

// The intervals table held by another session: a station's interval read
// fails, none of its shard's rows is written (no zeros for values never
// read), and the run is recorded from that shard. Its make-up after the
// hold writes the row with the real values, once.
TEST_F(FaultReportDbTest, HeldIntervalTableFailsTheRunAtItsShard) {
  Device("x1", "mpX");
  Reports(Shard("2024_05", 3), "x1", {{"2024-05-15 08:00:00", "1", "20"}, {"2024-05-15 08:10:00", "1", "20"}});
  // Not in the registry: no row and no interval read.
  Reports(Shard("2024_05", 1), "g0", {{"2024-05-15 08:00:00", "1", "20"}, {"2024-05-15 08:10:00", "1", "20"}});
  Interval("mpX", "2024-05-15 09:00:00", "2024-05-15 10:05:00");
  const UnfinishedRun left{std::string(kFaultReportJob), At("2024-05-15 10:10:00"), "03"};
  auto holder = dbs_.OpenLogs();
  ASSERT_TRUE(holder);
  ASSERT_FALSE(dbtest::W(holder).Exec("LOCK TABLES gnss_mp_offline_statistic_log WRITE").second);
  testsupport::LogCapture log;
  Run("2024-05-15 10:10:00");
  ASSERT_FALSE(dbtest::W(holder).Exec("UNLOCK TABLES").second);
  EXPECT_EQ(Rows(), std::vector<std::string>{});
  const auto runs = UnfinishedRunsNow();
  EXPECT_NE(std::find(runs.begin(), runs.end(), left), runs.end()) << NameRuns(runs);
  EXPECT_NE(log.All().find("gnss_mp_offline_statistic_log"), std::string::npos) << log.All();

  JobDAO logs;
  logs.datasourceid = "logs";
  ASSERT_FALSE(logs.PrepareDBConn());
  FaultreportResume(logs, left, 1);
  logs.Close();
  EXPECT_EQ(Rows(), (std::vector<std::string>{"x1|3.700000|region-x1|CM|1|1|0|0|1|0|2024-05-15 10:00:00"}));
  const auto after = UnfinishedRunsNow();
  EXPECT_EQ(std::find(after.begin(), after.end(), left), after.end()) << NameRuns(after);
}

TEST_F(FaultReportDbTest, FailedShardQueryEndsTheRun) {
  for (int s = 0; s < 15; s++) {
    const std::string id = "st" + std::to_string(s);
    Device(id, "");
    Reports(Shard("2024_05", s), id, {{"2024-05-15 08:00:00", "0", "20"}, {"2024-05-15 08:10:00", "0", "20"}});
  }
  Exec("DROP TABLE " + Shard("2024_05", 5));
  testsupport::LogCapture log;
  Run("2024-05-15 10:10:00");
  std::vector<std::string> codes;
  for (const auto& r : Rows()) codes.push_back(r.substr(0, r.find('|')));
  EXPECT_EQ(codes, (std::vector<std::string>{"st0", "st1", "st2", "st3", "st4"}));
  const std::string sql =
      "SELECT fid,ftime2,fbatteryflag,fgnsssat from gnss_real_2024_05_5_status WHERE "
      "ftime2>='2024-05-15 08:00:00' and ftime2<'2024-05-15 10:00:00' ORDER BY fid,ftime2";
  EXPECT_NE(log.All().find("SQL(" + dbutils::MaskSqlForDiagnostics(sql) + ")执行异常:"), std::string::npos) << log.All();
}

TEST_F(FaultReportDbTest, RunOnTheFirstReadsThePreviousMonthsTables) {
  // 00:10 on June 1: the reports of May 31 22:00..24:00 are in May's tables.
  Device("m1", "mpM");
  Interval("mpM", "2024-05-31 23:00:00", "2024-06-01 00:00:00");
  Reports(Shard("2024_05", 7), "m1", {{"2024-05-31 22:00:00", "0", "20"}, {"2024-05-31 22:10:00", "1", "20"},
                                      {"2024-05-31 23:59:59", "1", "20"}, {"2024-05-31 21:59:59", "1", "20"}});
  // June's table holds nothing of that period.
  Reports(Shard("2024_06", 7), "m1", {{"2024-06-01 00:00:00", "1", "0"}, {"2024-06-01 00:05:00", "1", "0"}});
  Run("2024-06-01 00:10:00");
  EXPECT_EQ(Rows(), (std::vector<std::string>{"m1|3.700000|region-m1|CM|1|1|0|0|1|0|2024-06-01 00:00:00"}));
  // At 02:10 the period lies in June.
  Run("2024-06-01 02:10:00");
  EXPECT_EQ(Rows().back(), "m1|3.700000|region-m1|CM|1|0|0|1|0|0|2024-06-01 02:00:00");
}

TEST(FaultReportMoments, HourTwoHoursBeforeAndItsMonth) {
  const FaultReportMoments m = FaultReportMomentsAt(At("2024-03-01 00:10:00"));
  EXPECT_EQ(m.H, "2024-03-01 00:00:00");
  EXPECT_EQ(m.H2, "2024-02-29 22:00:00");
  EXPECT_EQ(m.month, "2024_02");
  const FaultReportMoments n = FaultReportMomentsAt(At("2024-03-01 02:10:59"));
  EXPECT_EQ(n.H2, "2024-03-01 00:00:00");
  EXPECT_EQ(n.month, "2024_03");
}

}  // namespace
}  // namespace tollgate

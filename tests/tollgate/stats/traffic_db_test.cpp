// The traffic works against MariaDB at chosen moments: the periods read, the
// rows written through logDbQueue, the replaced monthly rows and the end of
// a walk on a failing statement, and the daily and monthly runs a stop ends
// going on where they ended.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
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
#include "run_stop.h"
#include "schema.h"
#include "traffic.h"
#include "schema_fixture.h"
#include "temp_dir.h"
#include "time_routines.h"
#include "test_writes.h"

namespace tollgate {
namespace {

using testsupport::SchemaDbs;

using testsupport::At;

class TrafficDbTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    auto [dbs, err] = SchemaDbs::Build("traffic");
    dbs_ = dbs;
    ASSERT_FALSE(err) << err.Text();
    PrjConf::ConfigDatasourceAll("logs", dbs_.LogsConn(), "mysql", "mysql", "", "");
  }
  static void TearDownTestSuite() {
    PrjConf::RemoveDatasource("logs");
    if (dbs_.Facts().port) dbs_.Drop();
    SetMainSchemaName("Quarn");
  }
  void SetUp() override {
    c_ = dbs_.OpenLogs();
    ASSERT_TRUE(c_);
    Exec("DROP TRIGGER IF EXISTS traffic_mon_guard");  // first: it refuses deletes
    for (const char* t : {"gnss_robot_traffic_hour", "gnss_robot_traffic_data", "gnss_robot_traffic_mon"}) {
      Exec(std::string("DELETE FROM ") + t);
    }
    DefaultRegistries().deviceStatusMap.Clear();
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
  void Station(const std::string& id) { DefaultRegistries().deviceStatusMap.Store(id, Newdevicestatus(id)); }
  // The station's status table of the month of `at`, made when missing.
  std::string StatusTable(const std::string& id, const char* at) {
    const std::string t = TrafficStatusTable(id, At(at));
    auto [stmt, err] = dbutils::CheckCreateTable2(dbtest::WArg(*c_), t, MonthlyScript(MonthlyFamily::kRealStatus));
    EXPECT_FALSE(err) << stmt << ": " << err.Text();
    return t;
  }
  void Report(const std::string& table, const std::string& id, const char* ftime, const char* ftime2,
              const std::string& send, const std::string& recv) {
    Exec("INSERT INTO " + table + " (fid, ftime, ftime2, fsendbyte, frecvbyte) VALUES ('" + id + "','" + ftime +
         "','" + ftime2 + "'," + send + "," + recv + ")");
  }
  void Row(const char* table, const std::string& id, long send, long recv, const std::string& ftime) {
    Exec(std::string("INSERT INTO ") + table + " (fname, fsendbyte, frecvbyte, ftime) VALUES ('" + id + "'," +
         std::to_string(send) + "," + std::to_string(recv) + ",'" + ftime + "')");
  }
  // Runs what the works queued.
  void Drain() {
    while (logDbQueue().Count() > 0) SqlTextPass(logDbQueue(), "logs", clock_, utils::Duration(0));
  }
  // "fname|send|recv|ftime" of every row of table, in that order.
  std::vector<std::string> Rows(const char* table) {
    Drain();
    auto [rows, err] = dbutils::GetRowList(
        *c_, std::string("SELECT fname, fsendbyte, frecvbyte, DATE_FORMAT(ftime, '%Y-%m-%d %H:%i:%s') FROM ") +
                 table + " ORDER BY fname, ftime");
    EXPECT_FALSE(err) << err.Text();
    std::vector<std::string> out;
    for (const auto& r : rows) {
      out.push_back(r[0].AsString("") + "|" + r[1].AsString("NULL") + "|" + r[2].AsString("NULL") + "|" +
                    r[3].AsString(""));
    }
    return out;
  }
  template <class Work>
  void Run(Work work, const char* at) {
    clock_.Set(At(at));
    JobDAO logs;
    logs.datasourceid = "logs";
    ASSERT_FALSE(logs.PrepareDBConn());
    work(logs, clock_);
    logs.Close();
  }

  static SchemaDbs dbs_;
  testsupport::TempDir dir_;
  dbutils::DBConnPtr c_;
  utils::ManualClock clock_;
};
SchemaDbs TrafficDbTest::dbs_;

TEST_F(TrafficDbTest, HourReadsTheHourBeforeFromItsMonthsTable) {
  // The run at 00:00 of June 1 counts May 31 23:00..24:00 from May's table.
  const std::string may = StatusTable("0a1b", "2024-05-31 23:00:00");
  const std::string june = StatusTable("0a1b", "2024-06-01 00:00:00");
  ASSERT_NE(may, june);
  // Sent 100,150,30,60,90 (one restart: 80), received 100,150,160,20 then
  // nothing after the restart (80); rows inserted out of order, ordered by
  // ftime2 in the query.
  Report(may, "0a1b", "2024-05-31 23:40:00", "2024-05-31 23:40:01", "90", "20");
  Report(may, "0a1b", "2024-05-31 23:00:00", "2024-05-31 23:00:01", "100", "100");
  Report(may, "0a1b", "2024-05-31 23:20:00", "2024-05-31 23:20:01", "30", "160");
  Report(may, "0a1b", "2024-05-31 23:10:00", "2024-05-31 23:10:01", "150", "150");
  Report(may, "0a1b", "2024-05-31 23:30:00", "2024-05-31 23:30:01", "60", "NULL");
  // At H and before P: not counted (either would change both sums).
  Report(may, "0a1b", "2024-05-31 22:59:59", "2024-05-31 22:59:59", "1", "1");
  Report(june, "0a1b", "2024-06-01 00:00:00", "2024-06-01 00:00:01", "5", "5");
  Report(may, "0a1b", "2024-06-01 00:00:00", "2024-06-01 00:00:01", "5", "5");
  Station("0a1b");
  // Two reports: a row of 0 and 0. No report: no row.
  const std::string two = StatusTable("robot01", "2024-05-31 23:00:00");
  Report(two, "robot01", "2024-05-31 23:00:00", "2024-05-31 23:00:00", "10", "10");
  Report(two, "robot01", "2024-05-31 23:30:00", "2024-05-31 23:30:00", "20", "20");
  Station("robot01");
  Station("00ff");
  StatusTable("00ff", "2024-05-31 23:00:00");

  testing::internal::CaptureStdout();
  Run(Traffichourstatistics2Work, "2024-06-01 00:00:00");
  const std::string out = testing::internal::GetCapturedStdout();

  EXPECT_EQ(Rows("gnss_robot_traffic_hour"),
            (std::vector<std::string>{"0a1b|80|60|2024-06-01 00:00:00", "robot01|0|0|2024-06-01 00:00:00"}));
  EXPECT_NE(out.find("select fid,fsendbyte,frecvbyte from " + may +
                     " where ftime>='?' and ftime<'?' and fid='?' order by ftime2\n"),
            std::string::npos)
      << out;
}

TEST_F(TrafficDbTest, HourFailureEndsTheWalk) {
  // A station whose table is missing: its query fails and is logged; no
  // station after it gets a row, so at most the ones visited before do.
  const std::string missing = TrafficStatusTable("1234", At("2024-05-15 10:00:00"));
  Exec("DROP TABLE IF EXISTS " + missing);
  std::vector<std::string> ids;
  for (int i = 0; ids.size() < 6; i++) {
    const std::string id = "a" + std::to_string(i) + "b0";
    if (TrafficStatusTable(id, At("2024-05-15 10:00:00")) == missing) continue;
    const std::string t = StatusTable(id, "2024-05-15 10:00:00");
    for (const char* at : {"2024-05-15 10:00:00", "2024-05-15 10:10:00", "2024-05-15 10:20:00"}) {
      Report(t, id, at, at, "1", "1");
    }
    Station(id);
    ids.push_back(id);
  }
  Station("1234");
  testsupport::LogCapture log;
  testing::internal::CaptureStdout();
  Run(Traffichourstatistics2Work, "2024-05-15 11:00:00");
  const std::string out = testing::internal::GetCapturedStdout();
  // The echoed queries (their values masked) end with the failing one, and
  // each one before it wrote its station's row.
  std::vector<std::string> queries;
  for (size_t p = 0, e; (e = out.find('\n', p)) != std::string::npos; p = e + 1) {
    if (out.compare(p, 7, "select ") == 0) queries.push_back(out.substr(p, e - p));
  }
  ASSERT_FALSE(queries.empty()) << out;
  EXPECT_NE(queries.back().find(" from " + missing + " where"), std::string::npos) << out;
  std::set<std::string> written;
  for (const auto& r : Rows("gnss_robot_traffic_hour")) written.insert(r.substr(0, r.find('|')));
  EXPECT_EQ(written.size(), queries.size() - 1) << out;
  for (const auto& id : written) EXPECT_NE(std::find(ids.begin(), ids.end(), id), ids.end()) << id;
  EXPECT_EQ(out.find("fid='a"), std::string::npos) << out;
  bool logged = false;
  for (const auto& l : log.TypedLines()) {
    if (l.rfind("SQL|", 0) == 0 && l.find(missing) != std::string::npos && l.find("执行异常:") != std::string::npos) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged) << log.All();

  // Recorded from the failing station; once its table is there, the
  // make-up writes the row of every station left, none twice, and its
  // entry leaves the record.
  const UnfinishedRun entry{std::string(kTrafficHourJob), At("2024-05-15 11:00:00"), "1234"};
  ASSERT_EQ(ReadUnfinishedRuns(), std::vector<UnfinishedRun>{entry});
  const std::string t = StatusTable("1234", "2024-05-15 10:00:00");
  for (const char* at : {"2024-05-15 10:00:00", "2024-05-15 10:10:00", "2024-05-15 10:20:00"}) {
    Report(t, "1234", at, at, "1", "1");
  }
  testing::internal::CaptureStdout();
  Run([&](JobDAO& logs, const utils::Clock&) { Traffichourstatistics2Resume(logs, entry, 1); },
      "2024-05-15 11:00:05");
  (void)testing::internal::GetCapturedStdout();
  std::vector<std::string> want;
  for (const auto& id : ids) want.push_back(id + "|0|0|2024-05-15 11:00:00");
  want.push_back("1234|0|0|2024-05-15 11:00:00");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Rows("gnss_robot_traffic_hour"), want);
  EXPECT_TRUE(ReadUnfinishedRuns().empty());
}

TEST_F(TrafficDbTest, DayCountsTheHoursStampedOnTheDayBefore) {
  // Run at 00:00:00 of March 1 2024: D1 is February 29.
  Station("s1");
  for (int h = 0; h < 24; h++) {
    char at[32];
    std::snprintf(at, sizeof at, "2024-02-29 %02d:00:00", h);
    Row("gnss_robot_traffic_hour", "s1", 1, 2, at);
  }
  Row("gnss_robot_traffic_hour", "s1", 1000, 1000, "2024-03-01 00:00:00");
  Row("gnss_robot_traffic_hour", "s1", 1000, 1000, "2024-02-28 23:00:00");
  Row("gnss_robot_traffic_hour", "other", 7, 7, "2024-02-29 10:00:00");
  Station("quiet");
  Run(Trafficdaystatistics2Work, "2024-03-01 00:00:00");
  EXPECT_EQ(Rows("gnss_robot_traffic_data"), (std::vector<std::string>{"s1|24|48|2024-03-01 00:00:00"}));
}

TEST_F(TrafficDbTest, MonthOnTheFirst) {
  // June 1: month to date is only what is stamped June 1 00:00:00; the
  // previous month is May 1..May 31 00:00:00 and replaces May 31's
  // month-to-date row.
  Station("x");
  for (int d = 1; d <= 31; d++) {
    char at[32];
    std::snprintf(at, sizeof at, "2024-05-%02d 00:00:00", d);
    Row("gnss_robot_traffic_data", "x", 10, 1, at);
  }
  Row("gnss_robot_traffic_data", "x", 5, 5, "2024-06-01 00:00:00");
  Row("gnss_robot_traffic_data", "x", 999, 999, "2024-04-30 00:00:00");
  Row("gnss_robot_traffic_data", "x", 999, 999, "2024-05-31 00:00:01");
  Row("gnss_robot_traffic_mon", "x", 300, 30, "2024-05-31 00:00:00");
  Row("gnss_robot_traffic_mon", "x", 290, 29, "2024-05-30 00:00:00");
  Run(Trafficmonstatistics2Work, "2024-06-01 00:00:00");
  EXPECT_EQ(Rows("gnss_robot_traffic_mon"),
            (std::vector<std::string>{"x|290|29|2024-05-30 00:00:00", "x|310|31|2024-05-31 00:00:00",
                                      "x|5|5|2024-06-01 00:00:00"}));
}

TEST_F(TrafficDbTest, MonthInJanuaryTwoDaysKeepOneRowEach) {
  Station("x");
  for (int d = 1; d <= 31; d++) {
    char at[32];
    std::snprintf(at, sizeof at, "2024-12-%02d 00:00:00", d);
    Row("gnss_robot_traffic_data", "x", 1, 2, at);
  }
  for (int d = 1; d <= 16; d++) {
    char at[32];
    std::snprintf(at, sizeof at, "2025-01-%02d 00:00:00", d);
    Row("gnss_robot_traffic_data", "x", 100, 200, at);
  }
  // Another station's month-to-date row is not the run's to delete.
  Row("gnss_robot_traffic_mon", "y", 1, 1, "2025-01-14 00:00:00");
  Row("gnss_robot_traffic_mon", "x", 1, 1, "2025-01-14 00:00:00");
  Run(Trafficmonstatistics2Work, "2025-01-15 00:00:00");
  EXPECT_EQ(Rows("gnss_robot_traffic_mon"),
            (std::vector<std::string>{"x|31|62|2024-12-31 00:00:00", "x|1500|3000|2025-01-15 00:00:00",
                                      "y|1|1|2025-01-14 00:00:00"}));
  Run(Trafficmonstatistics2Work, "2025-01-16 00:00:00");
  EXPECT_EQ(Rows("gnss_robot_traffic_mon"),
            (std::vector<std::string>{"x|31|62|2024-12-31 00:00:00", "x|1600|3200|2025-01-16 00:00:00",
                                      "y|1|1|2025-01-14 00:00:00"}));
}

TEST_F(TrafficDbTest, MonthFailureKeepsTheUnvisitedStationsRows) {
  // Yesterday's month-to-date row for every station; the delete of station
  // "bad" fails and ends the walk. Every station keeps one month-to-date
  // row: the new one when visited, yesterday's otherwise.
  std::vector<std::string> ids = {"bad"};
  for (int i = 0; i < 8; i++) ids.push_back("s" + std::to_string(i));
  for (const auto& id : ids) {
    Station(id);
    Row("gnss_robot_traffic_data", id, 10, 10, "2024-05-01 00:00:00");
    Row("gnss_robot_traffic_data", id, 10, 10, "2024-05-02 00:00:00");
    Row("gnss_robot_traffic_mon", id, 10, 10, "2024-05-01 00:00:00");
  }
  Exec(
      "CREATE TRIGGER traffic_mon_guard BEFORE DELETE ON gnss_robot_traffic_mon FOR EACH ROW "
      "BEGIN IF OLD.fname = 'bad' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'; END IF; END");
  testsupport::LogCapture log;
  Run(Trafficmonstatistics2Work, "2024-05-02 00:00:00");
  int fresh = 0;
  std::set<std::string> seen;
  for (const auto& r : Rows("gnss_robot_traffic_mon")) {
    const std::string id = r.substr(0, r.find('|'));
    EXPECT_TRUE(seen.insert(id).second) << "two rows for " << id;
    if (r == id + "|20|20|2024-05-02 00:00:00") fresh++;
    else EXPECT_EQ(r, id + "|10|10|2024-05-01 00:00:00");
  }
  EXPECT_EQ(seen.size(), ids.size());
  EXPECT_LT(fresh, static_cast<int>(ids.size()));
  EXPECT_NE(log.All().find("refused"), std::string::npos) << log.All();

  // Made up from "bad" once its delete goes through: every station one
  // fresh row.
  const UnfinishedRun entry{std::string(kTrafficMonJob), At("2024-05-02 00:00:00"), "bad"};
  ASSERT_EQ(ReadUnfinishedRuns(), std::vector<UnfinishedRun>{entry});
  Exec("DROP TRIGGER traffic_mon_guard");
  Run([&](JobDAO& logs, const utils::Clock&) { Trafficmonstatistics2Resume(logs, entry, 1); },
      "2024-05-02 00:00:09");
  std::vector<std::string> want;
  for (const auto& id : ids) want.push_back(id + "|20|20|2024-05-02 00:00:00");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Rows("gnss_robot_traffic_mon"), want);
  EXPECT_TRUE(ReadUnfinishedRuns().empty());
}


// A stop before a station ends the daily and monthly runs there and records
// it; the run again from that station writes the rows of the same run for
// it and those after it, and leaves the stations before it alone. A daily
// make-up leaves a station with a row of the run alone; the monthly rows of
// a make-up replace those of the same periods.
TEST_F(TrafficDbTest, DayAndMonthCutShortByAStopGoOnFromWhereTheyEnded) {
  const std::vector<std::string> ids = {"s0", "s1", "s2", "s3"};
  for (const auto& id : ids) {
    Station(id);
    Row("gnss_robot_traffic_hour", id, 1, 2, "2024-05-01 10:00:00");
    Row("gnss_robot_traffic_data", id, 10, 10, "2024-05-01 00:00:00");
    Row("gnss_robot_traffic_mon", id, 10, 10, "2024-05-01 00:00:00");
  }
  const char* at = "2024-05-02 00:00:00";
  EndJobRunsAtSafePoints();
  Run(Trafficdaystatistics2Work, at);
  Run(Trafficmonstatistics2Work, at);
  ResetJobRunEndForTests();
  const UnfinishedRun day{std::string(kTrafficDayJob), At(at), "s0"};
  // The monthly run is left whole: its day's run was.
  const UnfinishedRun mon{std::string(kTrafficMonJob), At(at), ""};
  EXPECT_EQ(ReadUnfinishedRuns(), (std::vector<UnfinishedRun>{day, mon}));
  EXPECT_EQ(Rows("gnss_robot_traffic_data").size(), 4u);  // nothing written

  // From s2 (as if cut there); s3's row of the run is already there.
  Row("gnss_robot_traffic_data", "s3", 1, 2, at);
  ASSERT_TRUE(ReplaceUnfinishedRun(&day, nullptr));
  const UnfinishedRun dayAtS2{day.job, day.moment, "s2"};
  Run([&](JobDAO& logs, const utils::Clock&) { Trafficdaystatistics2Resume(logs, dayAtS2, 1); }, at);
  Run([&](JobDAO& logs, const utils::Clock&) { Trafficmonstatistics2Resume(logs, mon, 1); }, at);
  Drain();
  // Again (as after a crash before its entry left the record).
  Run([&](JobDAO& logs, const utils::Clock&) { Trafficmonstatistics2Resume(logs, mon, 1); }, at);
  std::vector<std::string> dayRows, monRows;
  for (const auto& id : ids) {
    dayRows.push_back(id + "|10|10|2024-05-01 00:00:00");
    if (id >= "s2") dayRows.push_back(id + "|1|2|2024-05-02 00:00:00");
    monRows.push_back(id >= "s2" ? id + "|11|12|2024-05-02 00:00:00" : id + "|10|10|2024-05-02 00:00:00");
  }
  EXPECT_EQ(Rows("gnss_robot_traffic_data"), dayRows);
  EXPECT_EQ(Rows("gnss_robot_traffic_mon"), monRows);
  EXPECT_TRUE(ReadUnfinishedRuns().empty());
}

}  // namespace
}  // namespace tollgate

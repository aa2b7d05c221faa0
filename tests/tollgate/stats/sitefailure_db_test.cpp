// The site-failure work against MariaDB at chosen moments: the rows read
// (period, NULL flags, the month's table), the rows written through
// logDbQueue and the end of a walk on a failing query, made up from there.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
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
#include "schema.h"
#include "run_stop.h"
#include "site_failure.h"
#include "traffic.h"
#include "schema_fixture.h"
#include "temp_dir.h"
#include "time_routines.h"
#include "test_writes.h"

namespace tollgate {
namespace {

using testsupport::SchemaDbs;

using testsupport::At;

// Runs the site-failure work at moments set on a manual clock and compares the rows of
// gnss_sitefailure_list. A test registers stations, fills their month tables with reports and
// calls Run, which reads on its own connection but leaves the inserts as text in logDbQueue. No
// worker is started, so Rows first drains that queue in the test's thread and then reads the
// table. A walk that fails leaves an entry in the record of unfinished runs, which each test keeps
// in its own temporary directory.
class SiteFailureDbTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    auto [dbs, err] = SchemaDbs::Build("sitefail");
    dbs_ = dbs;
    ASSERT_FALSE(err) << err.Text();
    PrjConf::ConfigDatasourceAll("logs", dbs_.LogsConn(), "mysql", "mysql", "", "");
  }
  static void TearDownTestSuite() {
    PrjConf::RemoveDatasource("logs");
    if (dbs_.Facts().port) dbs_.Drop();
  }
  void SetUp() override {
    c_ = dbs_.OpenLogs();
    ASSERT_TRUE(c_);
    Exec("DELETE FROM gnss_sitefailure_list");
    DefaultRegistries().deviceMsgMap.Clear();
    // Statements left over from elsewhere would be drained into this test's rows.
    ASSERT_EQ(logDbQueue().Count(), 0);
    SetUnfinishedRunsPathForTests(dir_.File("runs"));
  }
  void TearDown() override {
    // Empties the queue even when a test never called Rows, so that the check in SetUp holds for
    // the next test.
    Drain();
    SetUnfinishedRunsPathForTests("");
  }

  void Exec(const std::string& sql) {
    auto [res, err] = dbtest::W(c_).Exec(sql);
    ASSERT_FALSE(err) << sql << ": " << err.Text();
  }
  std::shared_ptr<devicemsg> Station(const std::string& id) {
    auto r = std::make_shared<devicemsg>(id);
    r->fcode = "C-" + id;
    r->fname = "项目" + id;
    r->fnetprovider = "移动";
    DefaultRegistries().deviceMsgMap.Store(id, r);
    return r;
  }
  // The station's status table of the month of `at`, empty at its first
  // use in a test.
  std::string StatusTable(const std::string& id, const char* at) {
    const std::string t = TrafficStatusTable(id, At(at));
    // The set belongs to the fixture object, which is new for each test. Only the first request
    // for a table drops it, so stations that share a table do not wipe each other's reports.
    if (fresh_.insert(t).second) Exec("DROP TABLE IF EXISTS " + t);
    auto [stmt, err] = dbutils::CheckCreateTable2(dbtest::WArg(*c_), t, MonthlyScript(MonthlyFamily::kRealStatus));
    EXPECT_FALSE(err) << stmt << ": " << err.Text();
    return t;
  }
  void Report(const std::string& table, const std::string& id, const char* ftime2, const char* battery,
              const char* sats) {
    // The flags are pasted in without quotes, so the text NULL becomes an SQL NULL.
    Exec("INSERT INTO " + table + " (fid, ftime2, fbatteryflag, fgnsssat) VALUES ('" + id + "','" + ftime2 + "'," +
         battery + "," + sats + ")");
  }
  void Drain() {
    while (logDbQueue().Count() > 0) SqlTextPass(logDbQueue(), "logs", clock_, utils::Duration(0));
  }
  // "fcode|fproject|fnetprovider|offN|offD|batN|batD|satN|satD|long|ftime" per row.
  std::vector<std::string> Rows() {
    // Queued inserts have to reach the table before it is read.
    Drain();
    auto [rows, err] = dbutils::GetRowList(
        *c_,
        "SELECT fcode, fproject, fnetprovider, fofflinenum, fofflineduration, fbatterynum, fbatteryduration, "
        "fgnsssatnum, fgnsssatduration, flongtime, DATE_FORMAT(ftime, '%Y-%m-%d %H:%i:%s') "
        "FROM gnss_sitefailure_list ORDER BY fcode, ftime");
    EXPECT_FALSE(err) << err.Text();
    std::vector<std::string> out;
    for (const auto& r : rows) {
      std::string line;
      for (const auto& v : r) line += (line.empty() ? "" : "|") + v.AsString("NULL");
      out.push_back(line);
    }
    return out;
  }
  void Run(const char* at) {
    clock_.Set(At(at));
    JobDAO logs;
    logs.datasourceid = "logs";
    ASSERT_FALSE(logs.PrepareDBConn());
    SitefailureWork(logs, clock_);
    logs.Close();
  }

  static SchemaDbs dbs_;
  testsupport::TempDir dir_;
  dbutils::DBConnPtr c_;
  utils::ManualClock clock_;
  std::set<std::string> fresh_;
};
SchemaDbs SiteFailureDbTest::dbs_;

TEST_F(SiteFailureDbTest, HourlyRunCountsTodayUpToItsHour) {
  const std::string t = StatusTable("0a1b", "2024-06-12 11:00:00");
  Report(t, "0a1b", "2024-06-11 23:59:59", "1", "0");  // before the period
  Report(t, "0a1b", "2024-06-12 00:00:00", "0", "9");
  Report(t, "0a1b", "2024-06-12 00:02:30", "NULL", "9");  // not read: 00:00..00:05 is a gap
  // Its satellite count is NULL, so this report is passed over as well. Were either of the two
  // read, the gap of 300 seconds would be split.
  Report(t, "0a1b", "2024-06-12 00:03:00", "1", "NULL");
  Report(t, "0a1b", "2024-06-12 00:05:00", "0", "9");
  Report(t, "0a1b", "2024-06-12 10:00:00", "1", "0");
  // Ends a battery and a satellite episode of 20 seconds each. The 20 seconds between the two
  // reports are not counted as an offline gap.
  Report(t, "0a1b", "2024-06-12 10:00:20", "0", "8");
  Report(t, "0a1b", "2024-06-12 10:40:00", "0", "8");     // 20 min before the run
  Report(t, "0a1b", "2024-06-12 11:00:00", "1", "0");     // the period's end is left out
  Report(t, "other", "2024-06-12 10:50:00", "0", "9");    // another station's row
  Station("0a1b");
  // One report: a row of zeros. No report: no row.
  const std::string one = StatusTable("robot01", "2024-06-12 11:00:00");
  // With no second report there is nothing to measure between, so the low battery, the missing
  // satellites and the ten hours until the run all count as zero.
  Report(one, "robot01", "2024-06-12 01:00:00", "1", "0");
  Station("robot01");
  StatusTable("00ff", "2024-06-12 11:00:00");
  Station("00ff");

  // The four gaps add up to 39580 seconds: 300 + 35700 + 2380 + 1200. The longest, 35700, is
  // 00:05:00 to 10:00:00.
  Run("2024-06-12 11:00:00");

  // Gaps 300, 35700, 2380 and the trailing 1200.
  EXPECT_EQ(Rows(), (std::vector<std::string>{
                        "C-0a1b|项目0a1b|移动|4|39580|1|20|1|20|35700|2024-06-12 00:00:00",
                        "C-robot01|项目robot01|移动|0|0|0|0|0|0|0|2024-06-12 00:00:00",
                    }));
}

// A run at midnight covers the whole day before, here 30 June. Its reports at 23:00 and 23:50 give
// a gap of 3000 seconds and a trailing one of 600, so two gaps, 3600 in total and 3000 the
// longest.
TEST_F(SiteFailureDbTest, MidnightRunOnTheFirstCountsYesterdayFromItsMonthsTable) {
  const std::string june = StatusTable("0a1b", "2024-06-30 12:00:00");
  const std::string july = StatusTable("0a1b", "2024-07-01 00:00:00");
  ASSERT_NE(june, july);
  Report(june, "0a1b", "2024-06-29 23:00:00", "0", "9");
  Report(june, "0a1b", "2024-06-30 23:00:00", "0", "9");
  Report(june, "0a1b", "2024-06-30 23:50:00", "0", "9");
  // If it were read, the last ten minutes would split into two gaps of 300 and the count would be
  // three.
  Report(july, "0a1b", "2024-06-30 23:55:00", "0", "9");  // in the wrong month's table: not read
  // Exactly the end of the period, which is left out.
  Report(june, "0a1b", "2024-07-01 00:00:00", "0", "9");
  // The record names the table of the month it was loaded in; not used.
  Station("0a1b")->table = july;

  Run("2024-07-01 00:00:00");

  EXPECT_EQ(Rows(), (std::vector<std::string>{"C-0a1b|项目0a1b|移动|2|3600|0|0|0|0|3000|2024-06-30 00:00:00"}));
}

// The period is 00:00 to 01:00, so the report of 23:00 the day before opens no gap. From 00:10 to
// 00:20 is 600 seconds and from there to the run 2400, together 3000.
TEST_F(SiteFailureDbTest, OneAMRunCoversTheFirstHourStampedToday) {
  const std::string t = StatusTable("0a1b", "2024-06-12 01:00:00");
  Report(t, "0a1b", "2024-06-11 23:00:00", "0", "9");
  Report(t, "0a1b", "2024-06-12 00:10:00", "0", "9");
  Report(t, "0a1b", "2024-06-12 00:20:00", "0", "9");
  Station("0a1b");

  Run("2024-06-12 01:00:00");

  EXPECT_EQ(Rows(), (std::vector<std::string>{"C-0a1b|项目0a1b|移动|2|3000|0|0|0|0|2400|2024-06-12 00:00:00"}));
}

TEST_F(SiteFailureDbTest, FailedQueryEndsTheWalk) {
  // No status tables of 2019: every query fails; the first ends the walk.
  for (const char* id : {"0a1b", "robot01", "00ff"}) Station(id);
  testsupport::LogCapture logs;
  Run("2019-03-05 10:00:00");
  int failures = 0;
  for (const auto& l : logs.TypedLines()) {
    if (l.rfind("SQL|", 0) == 0) {
      failures++;
      EXPECT_NE(l.find("SQL(select ftime2,fbatteryflag,fgnsssat from gnss_real_2019_03_"), std::string::npos) << l;
      EXPECT_NE(l.find(")执行异常:"), std::string::npos) << l;
    }
  }
  // Three stations are registered but only one query is logged, so the walk stopped at the first
  // failure.
  EXPECT_EQ(failures, 1) << logs.All();
  EXPECT_TRUE(Rows().empty());

  // Recorded from the first station; made up once the tables are there:
  // each station one row, the entry gone.
  const UnfinishedRun entry{std::string(kSiteFailureJob), At("2019-03-05 10:00:00"), "00ff"};
  ASSERT_EQ(ReadUnfinishedRuns(), std::vector<UnfinishedRun>{entry});
  for (const char* id : {"0a1b", "robot01", "00ff"}) {
    // One report within the period gives each station a row of zeros, enough to show that it was
    // visited.
    Report(StatusTable(id, "2019-03-05 10:00:00"), id, "2019-03-05 09:59:00", "0", "9");
  }
  JobDAO logs2;
  logs2.datasourceid = "logs";
  ASSERT_FALSE(logs2.PrepareDBConn());
  // No clock is passed: the day stamped on the rows comes from the moment in the entry.
  SitefailureResume(logs2, entry, 1);
  logs2.Close();
  EXPECT_EQ(Rows(), (std::vector<std::string>{"C-00ff|项目00ff|移动|0|0|0|0|0|0|0|2019-03-05 00:00:00",
                                              "C-0a1b|项目0a1b|移动|0|0|0|0|0|0|0|2019-03-05 00:00:00",
                                              "C-robot01|项目robot01|移动|0|0|0|0|0|0|0|2019-03-05 00:00:00"}));
  // The entry is removed once the remaining stations are done, otherwise the same run could be
  // made up again.
  EXPECT_TRUE(ReadUnfinishedRuns().empty());
}

}  // namespace
}  // namespace tollgate

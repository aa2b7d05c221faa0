// The status handler's texts run on MariaDB: the current-state upsert
// against the registry's load states, and the rows of a report.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "clock.h"
#include "datasource.h"
#include "dbrows.h"
#include "db_text.h"
#include "held_poster.h"
#include "log_capture.h"
#include "sql_queues.h"
#include "registry.h"
#include "status_handler.h"
#include "table_names.h"
#include "schema_fixture.h"
#include "test_writes.h"

namespace tollgate {
namespace {

using testsupport::SchemaDbs;

using testsupport::HeldPoster;

// Feeds station reports to veycollector and runs the SQL texts it pushes on real main and logs
// schemas, then compares the rows. The fixture's environment collects the texts in mains_ and
// logs_; Report executes them one by one, while the last test sends them through queues and
// SqlTextPass. Registry loads wait in HeldPoster until RunAll, so a test decides whether a report
// meets a loaded or a fresh record. The schemas are shared by the whole suite and rows stay
// between tests, while clock, registries and collected texts are new for each test.
std::string Text(const dbutils::DbValue& v) { return testsupport::DbText(v); }

class StatusHandlerDbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SchemaTarget target;
    target.monthly = MonthlyTables::kOfIds;
    // Stations that get their own message tables; a test that uses another id needs it listed
    // here.
    target.deviceIds = {"0a01", "0a02", "0a03"};
    auto [dbs, err] = SchemaDbs::Build("status_handler", target);
    // Stored before the assertion, so teardown can still drop a schema whose build failed part
    // way.
    dbs_ = dbs;
    ASSERT_FALSE(err) << err.Text();
    // The ids "main" and "logs" are the ones the last test hands to SqlTextPass, and registry
    // loads need a data source too.
    PrjConf::ConfigDatasourceAll("main", dbs_.MainConn(), "mysql", "mysql", "", "");
    PrjConf::ConfigDatasourceAll("logs", dbs_.LogsConn(), "mysql", "mysql", "", "");
  }
  static void TearDownTestSuite() {
    PrjConf::RemoveDatasource("main");
    PrjConf::RemoveDatasource("logs");
    // Teardown also runs after a failed setup, hence the test for a port before dropping.
    if (dbs_.Facts().port) dbs_.Drop();
    SetMainSchemaName("Quarn");
  }

  StatusHandlerDbTest() {
    env_.registries = &regs_;
    env_.pushLog = [this](std::string s) { logs_.push_back(std::move(s)); };
    env_.pushMain = [this](std::string s) { mains_.push_back(std::move(s)); };
    // Delayed follow-ups are discarded, so only what the handler pushes directly is tested.
    env_.after = [](utils::Duration, std::function<void()>) {};
    env_.clock = &clock_;
  }

  // One report; its texts run on their databases, each without error.
  void Report(const std::string& json) {
    auto [v, err] = wrapper::NewSVFromBuf(json);
    ASSERT_TRUE(err.ok()) << json;
    // Texts of an earlier report must not run twice, since a repeated insert would add history
    // rows.
    logs_.clear();
    mains_.clear();
    veycollector(env_, *v);
    auto m = dbs_.OpenMain();
    for (const auto& sql : mains_) {
      auto [res, e] = dbtest::W(m).Exec(sql);
      // Does not stop at a failure, so one bad text still lets the others run and be reported.
      EXPECT_FALSE(e) << sql << ": " << e.Text();
    }
    m.reset();
    auto l = dbs_.OpenLogs();
    for (const auto& sql : logs_) {
      auto [res, e] = dbtest::W(l).Exec(sql);
      EXPECT_FALSE(e) << sql << ": " << e.Text();
    }
  }

  static std::vector<std::string> Rows(bool main, const std::string& sql) {
    auto c = main ? dbs_.OpenMain() : dbs_.OpenLogs();
    auto [rows, err] = c->Query(sql);
    EXPECT_FALSE(err) << sql << ": " << err.Text();
    std::vector<std::string> out;
    while (rows && rows->Next()) {
      std::string line;
      for (size_t i = 0; i < rows->Columns().size(); ++i) line += (i ? " | " : "") + Text(rows->Value(i));
      out.push_back(line);
    }
    return out;
  }
  static void Exec(const std::string& sql) {
    auto [res, err] = dbtest::W(dbs_.OpenMain()).Exec(sql);
    ASSERT_FALSE(err) << sql << ": " << err.Text();
  }

  static SchemaDbs dbs_;
  utils::ManualClock clock_;  // 2023-11-15 06:13:20 at UTC+8
  HeldPoster poster_;
  // Takes the clock and the poster, so it must stay declared after both.
  Registries regs_{clock_, &poster_};
  StatusHandlerEnv env_;
  std::vector<std::string> logs_, mains_;
};

SchemaDbs StatusHandlerDbTest::dbs_;

// The t value is the same instant as the clock's start. The lone quote in build-time would break
// the SQL if it were not escaped, and the rssi list is expected back as plain -71.
const char* kFull =
    R"({"uuid":"%s","lastTemperature":45.5,"lastInputvoltage":"12.1","lastBatteryvoltage":"12.4","mem-free":100,)"
    R"("mem-all":400,"monitor-driver-all":100,"monitor-driver-free":50,"gnss-satn":12,"raw-write-delay":0.2,)"
    R"("t":1700000000,"rssi":"[-71]","build-time":"b'1","cpu-usage":0.5})";

TEST_F(StatusHandlerDbTest, StationLoadedWithoutStatusRowGetsOne) {
  Exec("INSERT INTO gnss_device (ftid, fcode) VALUES ('0a01', 'S1')");
  regs_.CheckGetDevice("0a01");
  // Runs the held load. The station has a gnss_device row but no gnss_status row, which gives the
  // flag -1 checked below.
  poster_.RunAll();
  {
    auto dev = regs_.CheckGetDevice("0a01");
    // The inner block ends the lock before Report has the handler work on the same station.
    auto lk = dev->Lock();
    ASSERT_EQ(dev->loadflag, -1);
  }
  Report(utils::Sprintf(kFull, "0a01"));
  EXPECT_EQ(Rows(true, "SELECT ftemp, fver, frssi, fgnsssat FROM gnss_status WHERE fid='0a01'"),
            std::vector<std::string>{"45.5 | b'1 | -71 | 12"});
  EXPECT_EQ(Rows(true, "SELECT falarm, fdesc, fuptime FROM gnss_device WHERE ftid='0a01'"),
            std::vector<std::string>{"0 |  | 2023-11-15 06:13:20"});
  EXPECT_EQ(Rows(false, "SELECT ftype, ftime, fmsg FROM gnss_real_status WHERE fid='0a01'"),
            std::vector<std::string>{"1 | 2023-11-15 06:13:20 | <null>"});
  EXPECT_EQ(Rows(false, "SELECT COUNT(*) FROM " + DevicemsgHash("0a01") + " WHERE fid='0a01'"),
            std::vector<std::string>{"1"});
}

TEST_F(StatusHandlerDbTest, ReportBeforeTheLoadLeavesOneRow) {
  Exec("INSERT INTO gnss_device (ftid, fcode) VALUES ('0a02', 'S2')");
  Exec("INSERT INTO gnss_status (fid, ftemp, flogversion) VALUES ('0a02', 20, 'L1')");
  // The record is fresh: its load has not run.
  Report(utils::Sprintf(kFull, "0a02"));
  Report(R"({"uuid":"0a02"})");
  // Readings missing from the second report are stored as 999, while flogversion keeps its seeded
  // value, so the existing row was updated and not replaced. A second row would add a line to the
  // result.
  EXPECT_EQ(Rows(true, "SELECT ftemp, finputVRaw, flogversion FROM gnss_status WHERE fid='0a02'"),
            std::vector<std::string>{"999 | 999 | L1"});
  // The readings lacking: an abnormal report, its reasons and the alarm history.
  EXPECT_EQ(Rows(true, "SELECT falarm, fdesc FROM gnss_device WHERE ftid='0a02'"),
            std::vector<std::string>{
                "3 | 内存无剩余空间|磁盘无剩余空间|无可用卫星|存储空间超过95%|电池电压异常|外接电压异常|"});
  // Holds four reasons where fdesc has six: the two voltage faults are left out, and the order
  // differs.
  EXPECT_EQ(Rows(false, "SELECT fmsg FROM gnss_alarm_history WHERE fname='0a02'"),
            std::vector<std::string>{"无可用卫星|内存无剩余空间|存储空间超过95%|磁盘无剩余空间|"});
  // The faulty report is kept as formatted JSON with type 0; the normal one has type 1 and no
  // text.
  EXPECT_EQ(Rows(false, "SELECT ftype, fmsg FROM " + DevicemsgHash("0a02") + " WHERE fid='0a02' ORDER BY ftype"),
            (std::vector<std::string>{"0 | {\r\n  \"uuid\":\"0a02\"\r\n}", "1 | <null>"}));
}

// Reports batched into passes: each station's state written once, from its
// last report; every history row lands; a failing text among them is run
// text by text and skipped alone.
TEST_F(StatusHandlerDbTest, PassWritesTheLastStateOfEachStationAndEveryHistoryRow) {
  // IGNORE because the first test may already have inserted 0a01, depending on which tests ran.
  Exec("INSERT IGNORE INTO gnss_device (ftid, fcode) VALUES ('0a01', 'S1'), ('0a03', 'S3')");
  const std::string hot = R"({"uuid":"0a01","lastTemperature":%s,"lastInputvoltage":"12.1","lastBatteryvoltage":)"
                          R"("12.4","mem-free":100,"mem-all":400,"monitor-driver-all":100,"monitor-driver-free":50,)"
                          R"("gnss-satn":12,"raw-write-delay":0.2,"t":%d})";
  auto run = [&](const std::vector<std::string>& reports, const std::vector<std::string>& extraMain) {
    logs_.clear();
    mains_.clear();
    for (const auto& json : reports) {
      auto [v, err] = wrapper::NewSVFromBuf(json);
      ASSERT_TRUE(err.ok()) << json;
      veycollector(env_, *v);
      // One second between reports gives every report its own handling time: 06:13:20, :21, :22
      // and :23 in the first run, :24 and :25 in the second.
      clock_.Advance(std::chrono::seconds(1));
    }
    for (const auto& sql : extraMain) mains_.push_back(sql);
    for (auto [id, texts] : {std::pair{"main", &mains_}, std::pair{"logs", &logs_}}) {
      auto q = utils::NewQueueTaskFunc<SqlTexts>();
      q->ConfigGrowWorkerIfTaskNum(0).ConfigMaxQueueSize(kDbQueueBound);
      for (const auto& sql : *texts) ASSERT_FALSE(q->Push({sql}));
      // One pass must take the whole queue. The count includes a text that fails, so the second
      // run expects the full size too.
      ASSERT_EQ(SqlTextPass(*q, id, clock_, 5 * utils::Second), static_cast<int>(texts->size()));
    }
  };
  // The counters are running totals, so only the difference belongs to this run.
  const auto before = SqlTextPassCounters();
  // The 0a03 report sits between those of 0a01, so merging has to go by station and not by
  // neighbouring texts.
  run({utils::Sprintf(hot, "45.5", 1700000001), utils::Sprintf(kFull, "0a03"), utils::Sprintf(hot, "85", 1700000002),
       utils::Sprintf(hot, "50", 1700000003)},
      {});
  // ftime comes from the report's t, 1700000003, which is 06:13:23; fuptime below comes from the
  // clock.
  EXPECT_EQ(Rows(true, "SELECT ftemp, ftime FROM gnss_status WHERE fid='0a01'"),
            std::vector<std::string>{"50 | 2023-11-15 06:13:23"});
  // 85 degrees raised the alarm; the last report cleared it.
  EXPECT_EQ(Rows(true, "SELECT ftid, falarm, fdesc, fuptime FROM gnss_device WHERE ftid IN ('0a01','0a03') ORDER BY ftid"),
            (std::vector<std::string>{"0a01 | 0 |  | 2023-11-15 06:13:23", "0a03 | 0 |  | 2023-11-15 06:13:21"}));
  // The time limit leaves out the 06:13:20 row that the first test may have left for this station.
  EXPECT_EQ(Rows(false, "SELECT GROUP_CONCAT(ftemp ORDER BY ftime) FROM gnss_real_status WHERE fid='0a01' AND "
                        "ftime > '2023-11-15 06:13:20'"),
            std::vector<std::string>{"45.5,85,50"});
  // Main: the mark, one statement for the status rows, the staged device
  // columns (three statements), the mark's deletion.
  const auto after = SqlTextPassCounters();
  EXPECT_LE(after.statements - before.statements, 6 + 3);  // logs: mark, two merged inserts, alarm history, mark

  // A failing text among them: the rest lands text by text.
  testsupport::LogCapture log;
  // The extra text puts a word into falarm, a numeric column, so the database rejects it.
  run({utils::Sprintf(hot, "61", 1700000010), utils::Sprintf(hot, "62", 1700000011)},
      {"UPDATE gnss_device SET falarm='bad',fdesc='x',fuptime='2023-11-15 06:13:20' WHERE ftid='0a03'"});
  // 0a01 moved on to 06:13:25, while 0a03 keeps its values from the first run because its only new
  // text failed.
  EXPECT_EQ(Rows(true, "SELECT falarm, fdesc, fuptime FROM gnss_device WHERE ftid IN ('0a01','0a03') ORDER BY ftid"),
            (std::vector<std::string>{"0 |  | 2023-11-15 06:13:25", "0 |  | 2023-11-15 06:13:21"}));
  EXPECT_EQ(Rows(true, "SELECT ftemp FROM gnss_status WHERE fid='0a01'"), std::vector<std::string>{"62"});
  // The failed statement is logged with '?' in place of its literal values, so the search text has
  // to use that form.
  EXPECT_NE(log.All().find("SQL(UPDATE gnss_device SET falarm='?'"), std::string::npos) << log.All();
}

}  // namespace
}  // namespace tollgate

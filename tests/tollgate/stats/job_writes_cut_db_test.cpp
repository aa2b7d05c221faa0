// The job runs that write on their own connection, behind a cutting proxy:
// a statement held on the way (it reaches the server after its client gave
// up) never lands beside the make-up, a failed write or read is made up in
// the process, and every row is there once.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "local_at.h"
#include "clock.h"
#include "cut_proxy.h"
#include "datasource.h"
#include "db_facts.h"
#include "dbconn.h"
#include "dbrows.h"
#include "eventually.h"
#include "job_table.h"
#include "jobs.h"
#include "mp_offline.h"
#include "process.h"
#include "registry.h"
#include "run_stop.h"
#include "schema.h"
#include "schema_fixture.h"
#include "sql_queues.h"
#include "stats.h"
#include "temp_dir.h"
#include "table_names.h"
#include "time_routines.h"
#include "traffic.h"
#include "test_writes.h"

namespace tollgate {
namespace {

using testsupport::CutProxy;
using testsupport::Eventually;
using testsupport::SchemaDbs;
using Cut = CutProxy::Cut;

using testsupport::At;

class JobWritesCutDb : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    auto [dbs, err] = SchemaDbs::Build("jobcut");
    dbs_ = dbs;
    ASSERT_FALSE(err) << err.Text();
    proxy_ = new CutProxy(dbs_.Facts().port);
    testsupport::DbFacts facts = dbs_.Facts();
    facts.port = proxy_->Port();
    PrjConf::ConfigDatasourceAll("logs", testsupport::ConnString(facts, dbs_.LogsDb(), "readTimeout=30s"), "mysql",
                                 "mysql", "", "");
  }
  static void TearDownTestSuite() {
    PrjConf::RemoveDatasource("logs");
    delete proxy_;
    if (dbs_.Facts().port) dbs_.Drop();
  }
  void SetUp() override {
    c_ = dbs_.OpenLogs();  // straight to the server
    ASSERT_TRUE(c_);
    Exec("DROP TRIGGER IF EXISTS traffic_mon_guard");
    for (const char* t : {"gnss_robot_traffic_hour", "gnss_robot_traffic_data", "gnss_robot_traffic_mon",
                          "gnss_mp_sessions_test_log", "gnss_mp_offline_statistic_log"}) {
      Exec(std::string("DELETE FROM ") + t);
    }
    DefaultRegistries().deviceStatusMap.Clear();
    DefaultRegistries().mpMsgMap.Clear();
    SetUnfinishedRunsPathForTests(dir_.File("runs"));
    SetJobRetryDelaysForTests({std::chrono::milliseconds(1)});
    ResumeUnfinishedJobs();  // the make-ups of the job table, with an empty record
    proxy_->Disarm();
  }
  void TearDown() override {
    proxy_->Disarm();
    proxy_->Release();
    SetJobRetryDelaysForTests({});
    SetUnfinishedRunsPathForTests("");
  }

  void Exec(const std::string& sql) {
    auto [res, err] = dbtest::W(c_).Exec(sql);
    ASSERT_FALSE(err) << sql << ": " << err.Text();
  }
  std::vector<std::string> Col(const std::string& sql) {
    auto [rows, err] = dbutils::GetFirstColAsStringList(*c_, sql);
    EXPECT_FALSE(err) << sql << ": " << err.Text();
    std::sort(rows.begin(), rows.end());
    return rows;
  }
  void Run(const std::function<void(JobDAO&, const utils::Clock&)>& work, const char* at) {
    clock_.Set(At(at));
    JobDAO logs;
    logs.datasourceid = "logs";
    ASSERT_FALSE(logs.PrepareDBConn());
    work(logs, clock_);
    logs.Close();
  }
  // The make-ups ended with nothing owed.
  static bool MadeUp() { return MakeUpsWaiting() == 0 && UnfinishedRunsNow().empty(); }

  static SchemaDbs dbs_;
  static CutProxy* proxy_;
  testsupport::TempDir dir_;
  dbutils::DBConnPtr c_;
  utils::ManualClock clock_;
};
SchemaDbs JobWritesCutDb::dbs_;
CutProxy* JobWritesCutDb::proxy_ = nullptr;

// The daily run's rows, and the monthly run's delete of the rows it
// replaces, held on the way, or the COMMIT of either: the client gives up,
// the run is made up once the lost session is gone or ended, and the held
// packet that reaches the server afterwards changes nothing. Each station
// has one row of each.
TEST_F(JobWritesCutDb, HeldDayAndMonthStatementsNeverLandBesideTheirMakeUp) {
  const std::vector<std::string> ids{"s1", "s2", "s3", "s4", "s5"};
  for (const auto& id : ids) {
    DefaultRegistries().deviceStatusMap.Store(id, Newdevicestatus(id));
    Exec("INSERT INTO gnss_robot_traffic_hour (fname, fsendbyte, frecvbyte, ftime) VALUES ('" + id +
         "', 10, 20, '2024-06-11 10:00:00')");
  }
  struct Case {
    const char* name;
    const char* dayHeld;
    const char* monthHeld;
  };
  const Case cases[] = {
      {"statement", "INSERT INTO gnss_robot_traffic_data", "delete from gnss_robot_traffic_mon"},
      {"commit", "COMMIT", "COMMIT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM gnss_robot_traffic_data");
    Exec("DELETE FROM gnss_robot_traffic_mon");
    proxy_->Arm(Cut::kHold, c.dayHeld);
    Run(Trafficdaystatistics2Work, "2024-06-12 00:00:00");
    ASSERT_TRUE(Eventually(MadeUp, std::chrono::seconds(60))) << MakeUpsWaiting();
    proxy_->Release();  // the held packet reaches the server now
    EXPECT_EQ(Col("SELECT fname FROM gnss_robot_traffic_data WHERE ftime='2024-06-12 00:00:00'"), ids);

    proxy_->Arm(Cut::kHold, c.monthHeld);
    Run(Trafficmonstatistics2Work, "2024-06-12 00:00:00");
    ASSERT_TRUE(Eventually(MadeUp, std::chrono::seconds(60))) << MakeUpsWaiting();
    proxy_->Release();
    EXPECT_EQ(Col("SELECT fname FROM gnss_robot_traffic_mon WHERE ftime='2024-06-12 00:00:00'"), ids);
    EXPECT_EQ(Col("SELECT fname FROM gnss_robot_traffic_mon"), ids);
  }
}

// The offline intervals refused once on the way, and the fault report's
// read refused once: both made up in the process, each row once.
TEST_F(JobWritesCutDb, OfflineIntervalsAndFaultReportReadsAreMadeUp) {
  for (const std::string mp : {"MPA", "MPB"}) {
    DefaultRegistries().mpMsgMap.Store(mp, std::make_shared<mpmsg>(mp));
    const std::string t = MpOfflineTable(mp, At("2024-06-12 09:00:00"));
    auto [stmt, err] = dbutils::CheckCreateTable2(dbtest::WArg(*c_), t, MonthlyScript(MonthlyFamily::kMpOffline));
    ASSERT_FALSE(err) << stmt << ": " << err.Text();
    Exec("DELETE FROM " + t);
  }
  proxy_->Arm(Cut::kBefore, "INSERT INTO gnss_mp_offline_statistic_log");
  Run(MpofflineWork, "2024-06-12 10:05:00");
  ASSERT_TRUE(Eventually(MadeUp, std::chrono::seconds(30)));
  EXPECT_EQ(Col("SELECT fmpid FROM gnss_mp_offline_statistic_log WHERE fofflinestart='2024-06-12 09:00:00'"),
            (std::vector<std::string>{"MPA", "MPB"}));
  // Each in its month's table once (two mount points may share a table).
  for (const std::string mp : {"MPA", "MPB"}) {
    EXPECT_EQ(Col("SELECT fmpid FROM " + MpOfflineTable(mp, At("2024-06-12 09:00:00")) + " WHERE fmpid='" + mp + "'"),
              std::vector<std::string>{mp});
  }

  // A shard's read cut: the run is recorded from that shard and made up.
  for (int i = 0; i < kDeviceShards; i++) {
    const std::string t = "gnss_real_2024_06_" + std::to_string(i) + "_status";
    auto [stmt, err] = dbutils::CheckCreateTable2(dbtest::WArg(*c_), t, MonthlyScript(MonthlyFamily::kRealStatus));
    ASSERT_FALSE(err) << stmt << ": " << err.Text();
  }
  const std::string shard = "gnss_real_2024_06_7_status";
  proxy_->Arm(Cut::kBefore, "from " + shard);
  const int64_t cuts = proxy_->Cuts();
  Run(FaultreportWork, "2024-06-12 10:10:00");
  EXPECT_EQ(proxy_->Cuts(), cuts + 1);
  ASSERT_TRUE(Eventually(MadeUp, std::chrono::seconds(30)));
}

}  // namespace
}  // namespace tollgate

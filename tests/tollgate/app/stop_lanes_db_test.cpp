// A stop past the collector's limit with reports waiting in its lanes, in
// process: the relay, the collector, the queues on the suite's MariaDB and
// the stop itself. The stop line counts the reports never handled, and that
// count is the number of rows missing.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "blockcounter.h"
#include "collector.h"
#include "conncut.h"
#include "datasource.h"
#include "dbconn.h"
#include "eventually.h"
#include "graceful_stop.h"
#include "log_capture.h"
#include "multigrouptask.h"
#include "process.h"
#include "schema.h"
#include "schema_fixture.h"
#include "sql_queues.h"
#include "ws_relay.h"
#include "test_writes.h"

namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;

std::string Report(int n) {
  return R"({"__topic":"/vey-gnss/status","uuid":"lane1","lastTemperature":)" + std::to_string(n) +
         R"(,"lastInputvoltage":"12.1","lastBatteryvoltage":"12.4","t":1700000000})";
}

int64_t Rows(const dbutils::DBConnPtr& c) {
  auto [rows, err] = c->Query("SELECT COUNT(*) FROM gnss_real_status WHERE fid='lane1'");
  if (err || !rows || !rows->Next()) return -1;
  const auto v = rows->Value(0);
  if (auto* i = std::get_if<int64_t>(&v)) return *i;
  if (auto* u = std::get_if<uint64_t>(&v)) return static_cast<int64_t>(*u);
  if (auto* t = std::get_if<std::string>(&v)) return std::stoll(*t);
  return -1;
}

TEST(StopPastTheCollectorsLimit, ReportsLeftInTheLanesAreCountedAsTheRowsMissing) {
  auto [dbs, err] = testsupport::SchemaDbs::Build("stop_lanes");
  ASSERT_FALSE(err) << err.Text();
  {
    auto main = dbs.OpenMain();
    ASSERT_FALSE(dbtest::W(main).Exec("INSERT INTO gnss_device (ftid, fcode, fstatus) VALUES ('lane1', 'C1', 1)").second);
    ASSERT_FALSE(dbtest::W(main).Exec("INSERT INTO gnss_status (fid, fver) VALUES ('lane1', 'v0')").second);
    auto logs = dbs.OpenLogs();
    for (const auto& stmt : tollgate::SplitSqlScript(testsupport::StationHistorySql("lane1"))) {
      ASSERT_FALSE(dbtest::W(logs).Exec(stmt).second);
    }
  }
  PrjConf::ConfigDatasourceAll("main", dbs.MainConn(), "mysql", "mysql", "", "");
  PrjConf::ConfigDatasourceAll("logs", dbs.LogsConn(), "mysql", "mysql", "", "");
  testsupport::LogCapture log;
  dbutils::ConfigDBConnBlock(utils::NewBlockCounter(40));
  tollgate::StartDBQueue();
  testsupport::WsRelay relay;
  tollgate::SetWsURL(relay.Url());
  tollgate::StartWsCollectorService();
  const std::string topic = "/vey-gnss/status";
  ASSERT_TRUE(Eventually([&] { return relay.Subscribers(topic) == 1; }, 20s));

  // Handled and written before the stop.
  auto logs = dbs.OpenLogs();
  for (int n = 1; n <= 20; n++) relay.Publish(Report(n));
  ASSERT_TRUE(Eventually([&] { return Rows(logs) == 20; }, 20s)) << Rows(logs) << log.All();

  // The lane held (as a loaded machine holds it) while 30 more wait in it.
  std::mutex mu;
  std::condition_variable cv;
  bool holding = false, release = false;
  auto* pool = utils::DefaultWorkers();
  ASSERT_FALSE(pool->PostTaskFunc(utils::Key(topic), [&] {
    std::unique_lock lk(mu);
    holding = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  }));
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, testsupport::Scaled(10s), [&] { return holding; }));
  }
  for (int n = 21; n <= 50; n++) relay.Publish(Report(n));
  ASSERT_TRUE(Eventually([&] { return tollgate::GetLastWsMessage().msg.find("\"lastTemperature\":50,") != std::string::npos; }))
      << tollgate::GetLastWsMessage().msg;

  // Held until the collector's limit ran out.
  std::thread releaser([&] {
    EXPECT_TRUE(Eventually([&] { return log.All().find("stop: the collector did not end within 1s") != std::string::npos; },
                           20s));
    std::lock_guard lk(mu);
    release = true;
    cv.notify_all();
  });
  const tollgate::StopLeft left = tollgate::RunGracefulStop(utils::Second);
  dbutils::AllowConnectsAgain();  // the test goes on after a stop that may have cut them for good
  releaser.join();
  ASSERT_TRUE(pool->WaitForFuncDone(utils::Key(topic), 10 * utils::Second, [] {}));

  EXPECT_TRUE(left.collectorRanOut);
  EXPECT_EQ(left.lostReports, 30);
  EXPECT_EQ(left.refused, 0);
  EXPECT_EQ(tollgate::StopExitStatus(left), tollgate::kExitStopLeftWork);
  EXPECT_NE(log.All().find("; 30 reports received and never handled (left in the collector's lanes)"), std::string::npos)
      << log.All();
  // The count is the rows missing: none of the 30 was written, later either.
  // On a connection of its own: the stop cut those in use past its bound.
  EXPECT_EQ(Rows(dbs.OpenLogs()), 50 - left.lostReports);
}

}  // namespace

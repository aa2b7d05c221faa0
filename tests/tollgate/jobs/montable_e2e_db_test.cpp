// The built program makes the monthly tables itself: the running and the
// next month's at start-up on a "logs" database without any (and with no
// station, mount point or caster registered), only the missing ones after a
// restart, and the month after next at midnight of the first (under
// libfaketime). No station report is lost for want of its table: neither
// those that come the moment the collector subscribes, nor those around a
// month change.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <memory>
#include <string>
#include <thread>

#include "app_harness.h"
#include "db_facts.h"
#include "dbconn.h"
#include "dbpool.h"
#include "faketime_env.h"
#include "dbrows.h"
#include "eventually.h"
#include "fmt.h"
#include "test_writes.h"

using testsupport::AppHarness;
using testsupport::AppOptions;
using testsupport::Eventually;

namespace {

using testsupport::FakeTimeEnv;
using testsupport::kFaketimeLib;

using namespace std::chrono_literals;

// The 92 names of a month, written out from the name patterns.
std::set<std::string> NamesOfMonth(const std::string& month) {
  std::set<std::string> out;
  for (const char* p : {"gnss_receiver_%s_%d_log", "gnss_speed_%s_%d_history", "gnss_real_%s_%d_status",
                        "gnss_delay_%s_%d_log", "gnss_mp_sessions_%s_%d_log", "gnss_mp_offline_statistic_%s_%d_log"}) {
    for (int shard = 0; shard < 15; ++shard) out.insert(utils::Sprintf(p, month, shard));
  }
  for (int shard = 0; shard < 2; ++shard) out.insert(utils::Sprintf("gnss_stream_server_%s_%d_log", month, shard));
  return out;
}

// "<name>|<create time>" of the tables of the logs database whose name
// holds the month.
std::set<std::string> TablesOfMonth(dbutils::DBConn& c, const std::string& db, const std::string& month,
                                    bool withTime = false) {
  auto [rows, err] = c.Query(
      "SELECT CAST(table_name AS CHAR), CAST(create_time AS CHAR) FROM information_schema.tables WHERE "
      "table_schema = ? AND table_name LIKE CONCAT('%\\_', ?, '\\_%')",
      {db, month});
  EXPECT_FALSE(err) << err.Text();
  std::set<std::string> out;
  while (rows && rows->Next()) {
    std::string name = std::get<std::string>(rows->Value(0));
    if (withTime) name += "|" + std::get<std::string>(rows->Value(1));
    out.insert(name);
  }
  return out;
}

// YYYY_MM of the program's zone (CST-8) now.
std::string ProgramMonth() {
  std::time_t t = std::time(nullptr) + 8 * 3600;
  std::tm tm{};
  gmtime_r(&t, &tm);
  return utils::Sprintf("%04d_%02d", tm.tm_year + 1900, tm.tm_mon + 1);
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(MontableE2E, StartMakesTheMonthsTablesAndARestartOnlyTheMissing) {
  AppOptions o;
  o.dbName = "montable_e2e_start";
  const std::string month = ProgramMonth();
  AppHarness app;
  ASSERT_FALSE(app.Start(o)) << app.Log();
  auto c = app.Dbs()->OpenLogs();
  ASSERT_TRUE(c);
  const std::string db = app.Dbs()->LogsDb();
  const auto expected = NamesOfMonth(month);
  EXPECT_TRUE(Eventually([&] { return TablesOfMonth(*c, db, month) == expected; }, 60s)) << app.Log();
  if (ProgramMonth() != month) GTEST_SKIP() << "the month changed during the test";
  app.Stop();

  // The last table of each job's pass goes; a row stays in another.
  const std::string kept = "gnss_receiver_" + month + "_0_log";
  const std::string dropped[] = {"gnss_real_" + month + "_14_status",
                                 "gnss_mp_offline_statistic_" + month + "_14_log",
                                 "gnss_stream_server_" + month + "_1_log"};
  ASSERT_FALSE(dbtest::W(c).Exec("INSERT INTO " + kept + " (fname, fglogdata) VALUES ('0a1b', 'kept')").second);
  for (const auto& t : dropped) ASSERT_FALSE(dbtest::W(c).Exec("DROP TABLE " + t).second);
  auto before = TablesOfMonth(*c, db, month, true);
  ASSERT_EQ(before.size(), 89u);

  // The same databases, a second start.
  AppOptions again;
  again.files = {{"datasource.config.json", ReadFile(app.Dir() + "/datasource.config.json")}};
  AppHarness second;
  ASSERT_FALSE(second.Start(again)) << second.Log();
  EXPECT_TRUE(Eventually([&] { return TablesOfMonth(*c, db, month) == expected; }, 60s)) << second.Log();
  auto after = TablesOfMonth(*c, db, month, true);
  for (const auto& t : before) EXPECT_EQ(after.count(t), 1u) << t << " was made again";
  auto [v, err] = dbutils::GetFirstVal(*c, "SELECT GROUP_CONCAT(fid, '/', fglogdata) FROM " + kept);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(v ? v->AsString("") : "", "29986840/kept");
  if (ProgramMonth() != month) GTEST_SKIP() << "the month changed during the test";
}

TEST(MontableE2E, NewMonthsTablesAppearAfterMidnight) {
  if (access(kFaketimeLib, R_OK) != 0) GTEST_SKIP() << "libfaketime is not installed";
  AppOptions o;
  o.dbName = "montable_e2e_midnight";
  // Local time of the program (CST-8); the start-up takes a while.
  std::unique_ptr<AppHarness> started;
  auto err = testsupport::StartBeforeDue(started, o, "2025-01-01 00:00:00", 40s);
  ASSERT_FALSE(err) << err.Text() << "\n" << started->Log();
  AppHarness& app = *started;
  auto c = app.Dbs()->OpenLogs();
  ASSERT_TRUE(c);
  const std::string db = app.Dbs()->LogsDb();
  EXPECT_TRUE(Eventually([&] { return TablesOfMonth(*c, db, "2025_02") == NamesOfMonth("2025_02"); }, 90s))
      << app.Log();
  EXPECT_EQ(TablesOfMonth(*c, db, "2024_12"), NamesOfMonth("2024_12"));
  EXPECT_EQ(TablesOfMonth(*c, db, "2025_01"), NamesOfMonth("2025_01"));
}

// A station report of one of 40 stations "early<nn>".
std::string Report(int n) {
  return utils::Sprintf(
      R"({"__topic":"/vey-gnss/status","uuid":"early%02d","lastTemperature":45.5,"lastInputvoltage":"12.1",)"
      R"("lastBatteryvoltage":"12.4","mem-free":100,"mem-all":400,"gnss-satn":12})",
      n % 40);
}

int64_t Count(dbutils::DBConn& c, const std::string& sql) {
  auto [v, err] = dbutils::GetFirstVal(c, sql);
  return err || !v ? -1 : v->AsInt64(-1);
}

// Rows of the stations "early.." in every status-report shard there is (of
// the month given as YYYY_MM, or of all).
int64_t ShardRows(dbutils::DBConn& c, const std::string& db, const std::string& month = "%") {
  auto [rows, err] = c.Query(
      "SELECT CAST(table_name AS CHAR) FROM information_schema.tables WHERE table_schema = ? AND "
      "table_name LIKE CONCAT('gnss\\_real\\_', ?, '\\_%\\_status')",
      {db, month});
  if (err) return -1;
  std::vector<std::string> tables;
  while (rows && rows->Next()) tables.push_back(std::get<std::string>(rows->Value(0)));
  int64_t n = 0;
  for (const auto& t : tables) n += Count(c, "SELECT COUNT(*) FROM `" + t + "` WHERE fid LIKE 'early%'");
  return n;
}

// Publishes reports, one every `gap`, from the moment the collector
// subscribes to station reports (while the program may still be starting)
// until done(number published) holds; the number goes to `published`.
std::thread PublishFromSubscription(testsupport::WsRelay& relay, std::chrono::milliseconds gap,
                                    std::function<bool(int)> done, int& published) {
  return std::thread([&relay, gap, done = std::move(done), &published] {
    if (!Eventually([&] { return relay.Subscribers("/vey-gnss/status") == 1; }, 60s)) return;
    int n = 0;
    while (!done(n)) {
      relay.Publish(Report(n++));
      std::this_thread::sleep_for(gap);  // spreads the reports in time; nothing waits on it
    }
    published = n;
  });
}

void ExpectEveryReportLanded(AppHarness& app, int count) {
  auto c = app.Dbs()->OpenLogs();
  ASSERT_TRUE(c);
  const std::string db = app.Dbs()->LogsDb();
  const std::string all = "SELECT COUNT(*) FROM gnss_real_status WHERE fid LIKE 'early%'";
  ASSERT_TRUE(Eventually([&] { return Count(*c, all) == count; }, 60s)) << Count(*c, all) << " of " << count << "\n" << app.Log();
  EXPECT_TRUE(Eventually([&] { return ShardRows(*c, db) == count; }, 30s))
      << ShardRows(*c, db) << " of " << count << "\n" << app.Log();
  for (const auto& line : app.LogLines()) EXPECT_EQ(line.find("doesn't exist"), std::string::npos) << line;
}

TEST(MontableE2E, ReportsArrivingAsTheCollectorSubscribesAreAllWritten) {
  AppOptions o;
  o.dbName = "montable_e2e_early";
  AppHarness app;
  int published = 0;
  std::thread publisher = PublishFromSubscription(app.Relay(), 25ms, [](int n) { return n == 40; }, published);
  const auto err = app.Start(o);
  publisher.join();
  ASSERT_FALSE(err) << app.Log();
  ASSERT_EQ(published, 40);
  ExpectEveryReportLanded(app, published);
}

TEST(MontableE2E, ReportsAroundAMonthChangeAreAllWritten) {
  if (access(kFaketimeLib, R_OK) != 0) GTEST_SKIP() << "libfaketime is not installed";
  AppOptions o;
  o.dbName = "montable_e2e_change";
  AppHarness app;
  // Reports from the subscription (before midnight of the program's clock)
  // until 20 of the new month's have been written.
  const auto facts = testsupport::LoadDbFacts();
  ASSERT_TRUE(facts);
  dbutils::DBConnPtr watch;
  auto newMonthRows = [&] {
    if (!watch) {
      auto [pool, err] = dbutils::OpenDB("mysql", testsupport::ConnString(*facts, o.dbName + "_logs"));
      if (err) return int64_t{-1};
      watch = dbutils::NewDBConnWithDriverName(std::move(pool), "mysql", "mysql");
    }
    return Count(*watch,
                 "SELECT COUNT(*) FROM gnss_real_status WHERE fid LIKE 'early%' AND ftime2 >= '2025-01-01 00:00:00'");
  };
  int published = 0;
  std::thread publisher = PublishFromSubscription(
      app.Relay(), 100ms, [&](int n) { return n >= 3000 || (n % 10 == 0 && newMonthRows() >= 20); }, published);
  utils::Error err;
  {
    FakeTimeEnv fake("2024-12-31 23:59:30");
    err = app.Start(o);
  }
  publisher.join();
  ASSERT_FALSE(err) << app.Log();
  ASSERT_GT(published, 0);
  ExpectEveryReportLanded(app, published);
  // Both months got reports.
  auto c = app.Dbs()->OpenLogs();
  EXPECT_GT(ShardRows(*c, app.Dbs()->LogsDb(), "2024_12"), 0);
  EXPECT_GT(ShardRows(*c, app.Dbs()->LogsDb(), "2025_01"), 0);
}

}  // namespace

// The built program makes the monthly tables itself: the running month's at
// start-up on a "logs" database without any (and with no station, mount
// point or caster registered), only the missing ones after a restart, and
// the new month's at midnight of the first (under libfaketime).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "app_harness.h"
#include "faketime_env.h"
#include "dbrows.h"
#include "eventually.h"
#include "fmt.h"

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
  ASSERT_FALSE(c->Exec("INSERT INTO " + kept + " (fname, fglogdata) VALUES ('0a1b', 'kept')").second);
  for (const auto& t : dropped) ASSERT_FALSE(c->Exec("DROP TABLE " + t).second);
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
  AppHarness app;
  {
    // Local time of the program (CST-8).
    FakeTimeEnv fake("2024-12-31 23:59:50");
    ASSERT_FALSE(app.Start(o)) << app.Log();
  }
  auto c = app.Dbs()->OpenLogs();
  ASSERT_TRUE(c);
  const std::string db = app.Dbs()->LogsDb();
  EXPECT_TRUE(Eventually([&] { return TablesOfMonth(*c, db, "2025_01") == NamesOfMonth("2025_01"); }, 60s))
      << app.Log();
  EXPECT_EQ(TablesOfMonth(*c, db, "2024_12"), NamesOfMonth("2024_12"));
}

}  // namespace

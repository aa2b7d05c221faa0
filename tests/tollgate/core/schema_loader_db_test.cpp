// The schema loader against the private MariaDB server: both databases from
// schema/, the monthly tables of a month or of given ids, a second run that
// changes nothing, and its failures.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "clock.h"
#include "dbrows.h"
#include "schema.h"
#include "table_names.h"
#include "schema_fixture.h"
#include "test_writes.h"

namespace tollgate {
namespace {

using testsupport::SchemaDbs;

// 2024-05-31 12:00:00 UTC, May 2024 in any zone within ±11 h.
const utils::Clock::WallTime kMay2024{std::chrono::seconds(1717156800)};

// The names come back as a set, so two calls compare equal whatever order the server lists the
// tables in. A failed query is recorded as a test failure and yields an empty set.
std::set<std::string> Tables(dbutils::DBConn& c, const std::string& db) {
  std::set<std::string> names;
  auto [rows, err] = c.Query("SELECT table_name FROM information_schema.tables WHERE table_schema = ?", {db});
  EXPECT_FALSE(err) << err.Text();
  while (rows && rows->Next()) names.insert(std::get<std::string>(rows->Value(0)));
  return names;
}

std::string One(dbutils::DBConn& c, const std::string& sql) {
  auto [rows, err] = c.Query(sql);
  EXPECT_FALSE(err) << err.Text();
  if (!rows || !rows->Next()) return "<none>";
  const auto& v = rows->Value(0);
  return std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : "<not text>";
}

// The clock stands in May 2024 for each test, which is why table names with 2024_05 can be spelled
// out. The tests that build databases store them in dbs_ for TearDown to drop.
class SchemaLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override { SetTableNameClock(&clock_); }
  void TearDown() override {
    // The table-name code holds a pointer to clock_, a member of this fixture, so it has to be
    // cleared before the fixture is destroyed.
    SetTableNameClock(nullptr);
    // A test that never fills dbs_, as Failures does, leaves the port at zero and there is nothing
    // to drop.
    if (dbs_.Facts().port) dbs_.Drop();
  }
  utils::ManualClock clock_{kMay2024};
  SchemaDbs dbs_;
};

TEST_F(SchemaLoaderTest, EveryShardOfTheMonthAndASecondRunChangesNothing) {
  SchemaTarget target;
  target.monthly = MonthlyTables::kCurrentMonth;
  auto [dbs, err] = SchemaDbs::Build("schema_loader_month", target);
  // Assigned before the assertion: a failed ASSERT leaves the test body, and TearDown can drop
  // only what dbs_ already holds.
  dbs_ = dbs;
  ASSERT_FALSE(err) << err.Text();

  auto c = dbs_.Open("");
  ASSERT_TRUE(c);
  auto main = Tables(*c, dbs_.MainDb());
  EXPECT_TRUE(main.count("sys_users"));
  EXPECT_TRUE(main.count("sys_projects"));
  auto logs = Tables(*c, dbs_.LogsDb());
  std::set<std::string> monthly;
  for (const auto& t : logs) {
    if (t.find("_2024_05_") != std::string::npos) monthly.insert(t);
  }
  // Six families have 15 shards, numbered 0 to 14, and the caster log has two, 0 and 1: 6 * 15 + 2
  // = 92 tables.
  EXPECT_EQ(monthly.size(), 6u * 15 + 2);
  for (const char* t : {"gnss_receiver_2024_05_0_log", "gnss_speed_2024_05_14_history", "gnss_real_2024_05_7_status",
                        "gnss_delay_2024_05_14_log", "gnss_mp_sessions_2024_05_0_log",
                        "gnss_mp_offline_statistic_2024_05_3_log", "gnss_stream_server_2024_05_1_log"}) {
    EXPECT_TRUE(monthly.count(t)) << t;
  }
  // The first numbers past the end of both ranges: 2 for the caster log, 15 for the others.
  EXPECT_FALSE(monthly.count("gnss_stream_server_2024_05_2_log"));
  EXPECT_FALSE(monthly.count("gnss_real_2024_05_15_status"));

  // Rows written between two runs survive the second.
  auto m = dbs_.OpenMain();
  ASSERT_FALSE(dbtest::W(m).Exec("INSERT INTO sys_users (fid, fname, fpassword) VALUES ('u1', '用户', 'x')").second);
  auto l = dbs_.OpenLogs();
  ASSERT_FALSE(dbtest::W(l).Exec("INSERT INTO gnss_stream_server_2024_05_0_log (fname) VALUES ('c1')").second);

  // LoadSchema is called directly this time, so the target must point at the databases Build made.
  // The month setting is kept, so the run meets the same 92 tables.
  target.conn = dbs_.ServerConn();
  target.mainDb = dbs_.MainDb();
  target.logsDb = dbs_.LogsDb();
  ASSERT_FALSE(LoadSchema(target)) << "second run";
  EXPECT_EQ(One(*m, "SELECT fname FROM sys_users WHERE fid = 'u1'"), "用户");
  EXPECT_EQ(One(*l, "SELECT fid FROM gnss_stream_server_2024_05_0_log WHERE fname = 'c1'"), "2075522");
  EXPECT_EQ(Tables(*c, dbs_.LogsDb()), logs);
}

// What a load reports it made: a table dropped from each database, then the
// whole "logs" database.
TEST_F(SchemaLoaderTest, ReportsWhatItCreatedAndWhatWasThere) {
  SchemaTarget target;
  target.monthly = MonthlyTables::kCurrentMonth;
  auto [dbs, err] = SchemaDbs::Build("schema_loader_report", target);
  dbs_ = dbs;
  ASSERT_FALSE(err) << err.Text();
  target.conn = dbs_.ServerConn();
  target.mainDb = dbs_.MainDb();
  target.logsDb = dbs_.LogsDb();
  auto c = dbs_.Open("");
  ASSERT_TRUE(c);
  // Taken before anything is dropped, these two sets are what the reports must add up to after
  // each reload.
  const auto mainTables = Tables(*c, dbs_.MainDb());
  const auto logsTables = Tables(*c, dbs_.LogsDb());
  // Joins the created and the existing tables of a report. A set drops duplicates, so a table
  // listed twice, or in both lists, makes the set smaller than the sum of the two sizes.
  auto all = [](const SchemaDbReport& r) {
    std::set<std::string> s(r.createdTables.begin(), r.createdTables.end());
    s.insert(r.existingTables.begin(), r.existingTables.end());
    EXPECT_EQ(s.size(), r.createdTables.size() + r.existingTables.size()) << "a table named twice";
    return s;
  };

  // The connection was opened with an empty database name, so the statements name the database
  // themselves.
  ASSERT_FALSE(dbtest::W(c).Exec("DROP TABLE `" + dbs_.MainDb() + "`.sys_users").second);
  ASSERT_FALSE(dbtest::W(c).Exec("DROP TABLE `" + dbs_.LogsDb() + "`.gnss_receiver_2024_05_3_log").second);
  SchemaReport report;
  ASSERT_FALSE(LoadSchema(target, &report));
  EXPECT_EQ(report.main.name, dbs_.MainDb());
  EXPECT_FALSE(report.main.created);
  EXPECT_FALSE(report.logs.created);
  EXPECT_EQ(report.main.createdTables, std::vector<std::string>{"sys_users"});
  EXPECT_EQ(report.logs.createdTables, std::vector<std::string>{"gnss_receiver_2024_05_3_log"});
  EXPECT_EQ(all(report.main), mainTables);
  EXPECT_EQ(all(report.logs), logsTables);
  const std::string text = SchemaReportText(report);
  // One table was just created, so the count of those already there is one less than the full set.
  // The search stops at the opening of that list, leaving the order of its names open.
  EXPECT_NE(text.find("database " + dbs_.MainDb() + ": already there\n" + dbs_.MainDb() +
                      ": tables created (1): sys_users\n" + dbs_.MainDb() + ": tables already there (" +
                      std::to_string(mainTables.size() - 1) + "): "),
            std::string::npos)
      << text;

  ASSERT_FALSE(dbtest::W(c).Exec("DROP DATABASE `" + dbs_.LogsDb() + "`").second);
  // Emptied so that names from the previous load cannot mix with those of the next.
  report = {};
  ASSERT_FALSE(LoadSchema(target, &report));
  EXPECT_FALSE(report.main.created);
  // The load before this one put sys_users back, so now nothing is missing from the main database.
  EXPECT_TRUE(report.main.createdTables.empty());
  EXPECT_TRUE(report.logs.created);
  EXPECT_TRUE(report.logs.existingTables.empty());
  EXPECT_EQ(all(report.logs), logsTables);
  EXPECT_NE(SchemaReportText(report).find("database " + dbs_.LogsDb() + ": created\n"), std::string::npos);
  EXPECT_NE(SchemaReportText(report).find(dbs_.LogsDb() + ": tables already there (0)\n"), std::string::npos);
}

// Both spellings of the device id fall into shard 10, so the two ids share one set of tables. With
// one mount point and one caster id, both in shard 1, that makes seven tables rather than 92.
TEST_F(SchemaLoaderTest, TablesOfGivenIdsOnly) {
  SchemaTarget target;
  target.monthly = MonthlyTables::kOfIds;
  target.deviceIds = {"0a1b", "0A1B"};
  target.mountPoints = {"00ff"};
  target.casterIds = {"a1b2c3d4-0001"};
  auto [dbs, err] = SchemaDbs::Build("schema_loader_ids", target);
  dbs_ = dbs;
  ASSERT_FALSE(err) << err.Text();

  auto c = dbs_.Open("");
  std::set<std::string> monthly;
  for (const auto& t : Tables(*c, dbs_.LogsDb())) {
    if (t.find("_2024_05_") != std::string::npos) monthly.insert(t);
  }
  std::set<std::string> want = {"gnss_receiver_2024_05_10_log",  "gnss_speed_2024_05_10_history",
                                "gnss_real_2024_05_10_status",   "gnss_delay_2024_05_1_log",
                                "gnss_mp_sessions_2024_05_1_log", "gnss_mp_offline_statistic_2024_05_1_log",
                                "gnss_stream_server_2024_05_1_log"};
  // Compared as whole sets, so a shard nobody asked for fails the test just as a missing one does.
  EXPECT_EQ(monthly, want);
}

TEST_F(SchemaLoaderTest, Failures) {
  auto facts = testsupport::LoadDbFacts();
  ASSERT_TRUE(facts);
  SchemaTarget bad;
  bad.conn = testsupport::ConnString(*facts, "");
  // The connection string is a working one, so the dash in the name is what gets refused.
  bad.mainDb = "no-dash";
  auto err = LoadSchema(bad);
  EXPECT_NE(err.Text().find("invalid database name"), std::string::npos) << err.Text();

  // A closed port: the client's error, without the password.
  SchemaTarget down;
  down.conn = facts->user + ":" + facts->password + "@tcp(127.0.0.1:1)/";
  err = LoadSchema(down);
  ASSERT_TRUE(err);
  // Client-side errors are numbered from 2000, so the prefix accepts 2002 as well as 2003 and
  // leaves the exact code open.
  EXPECT_NE(err.Text().find("Error 2"), std::string::npos) << err.Text();
  // This needs a non-empty password in the facts, because find returns 0 for an empty string.
  EXPECT_EQ(err.Text().find(facts->password), std::string::npos);
}

}  // namespace
}  // namespace tollgate

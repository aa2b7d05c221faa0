// The mount-point offline works against MariaDB at chosen moments: which
// mount points get an interval, both tables and their errors, the month's
// table at a month change, and the one offline-time row per mount point
// written through logsDbExecQueue.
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
#include "eventually.h"
#include "log_capture.h"
#include "process.h"
#include "sql_queues.h"
#include "jobs.h"
#include "stats.h"
#include "device.h"
#include "registry.h"
#include "schema.h"
#include "mp_offline.h"
#include "schema_fixture.h"
#include "time_routines.h"
#include "test_writes.h"

namespace tollgate {
namespace {

using testsupport::Eventually;
using testsupport::SchemaDbs;

using testsupport::At;

// Drives two hourly works at moments set on a manual clock and reads back the tables they write.
// For the interval work a test registers mount points, seeds session rows, creates the month
// tables and calls Run, which works on its own connection and has finished when it returns. The
// offline-time work only queues callbacks on the process-wide logsDbExecQueue, so its tests start
// the workers and poll for the result. The database and the workers are shared by the suite, while
// SetUp empties the fixed tables and the registry before each test.
class MpOfflineDbTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    auto [dbs, err] = SchemaDbs::Build("mpoffline");
    // Kept before the assertion, which returns from this function on failure, so that the teardown
    // still sees what was built.
    dbs_ = dbs;
    ASSERT_FALSE(err) << err.Text();
    PrjConf::ConfigDatasourceAll("logs", dbs_.LogsConn(), "mysql", "mysql", "", "");
  }
  static void TearDownTestSuite() {
    PrjConf::RemoveDatasource("logs");
    // A zero port skips the drop.
    if (dbs_.Facts().port) dbs_.Drop();
  }
  void SetUp() override {
    c_ = dbs_.OpenLogs();
    ASSERT_TRUE(c_);
    // The month tables are not emptied here; a test gets a fresh one from OfflineTable.
    for (const char* t : {"gnss_mp_sessions_test_log", "gnss_mp_offline_statistic_log",
                          "gnss_mp_sessions_offline_time_log"}) {
      Exec(std::string("DELETE FROM ") + t);
    }
    DefaultRegistries().mpMsgMap.Clear();
  }

  void Exec(const std::string& sql) {
    auto [res, err] = dbtest::W(c_).Exec(sql);
    // A fatal assertion leaves only this helper; the calling test runs on with the failure
    // recorded.
    ASSERT_FALSE(err) << sql << ": " << err.Text();
  }
  // Storing a name again replaces its record, which is how a test changes the region of a mount
  // point.
  std::shared_ptr<mpmsg> Mp(const std::string& name, const std::string& region = "") {
    auto r = std::make_shared<mpmsg>(name);
    r->region = region;
    DefaultRegistries().mpMsgMap.Store(name, r);
    return r;
  }
  // Drops and recreates the table for the month of the given moment. Mount points can share a
  // table, so this has to come before the run and before rows are seeded into it, or those rows
  // are lost.
  std::string OfflineTable(const std::string& mp, const char* at) {
    const std::string t = MpOfflineTable(mp, At(at));
    Exec("DROP TABLE IF EXISTS " + t);
    auto [stmt, err] = dbutils::CheckCreateTable2(dbtest::WArg(*c_), t, MonthlyScript(MonthlyFamily::kMpOffline));
    EXPECT_FALSE(err) << stmt << ": " << err.Text();
    return t;
  }
  void Session(const std::string& mp, const char* flasttime) {
    Exec("INSERT INTO gnss_mp_sessions_test_log (fmpid, flasttime) VALUES ('" + mp + "','" + flasttime + "')");
  }
  // "fmpid|start|end|flasttime|ftime|fsec" per row.
  std::vector<std::string> Rows(const std::string& table) {
    auto [rows, err] = dbutils::GetRowList(
        *c_, "SELECT fmpid, DATE_FORMAT(fofflinestart, '%Y-%m-%d %H:%i:%s'), DATE_FORMAT(fofflineend, "
             "'%Y-%m-%d %H:%i:%s'), DATE_FORMAT(flasttime, '%Y-%m-%d %H:%i:%s'), DATE_FORMAT(ftime, "
             "'%Y-%m-%d %H:%i:%s'), ROUND(fsec) FROM " +
                 table + " ORDER BY fmpid, fofflinestart");
    EXPECT_FALSE(err) << table << ": " << err.Text();
    std::vector<std::string> out;
    for (const auto& r : rows) {
      std::string line;
      // NULL is spelled out, so a missing value cannot be mistaken for an empty one.
      for (const auto& v : r) line += (line.empty() ? "" : "|") + v.AsString("NULL");
      out.push_back(line);
    }
    return out;
  }
  // The process-wide queue's workers, once.
  static void StartExecQueue() {
    // The queue outlives each fixture, hence a static flag: its workers are started once and go on
    // serving the tests that follow.
    if (execStarted_) return;
    execStarted_ = true;
    logsDbExecQueue().ConfigWorkNum(1, 2);
    logsDbExecQueue().StartDBExecQueueService("logs");
  }
  void Run(const char* at) {
    clock_.Set(At(at));
    JobDAO logs;
    // The work runs on this connection in the calling thread, so its rows can be read without
    // waiting once Run returns.
    logs.datasourceid = "logs";
    ASSERT_FALSE(logs.PrepareDBConn());
    MpofflineWork(logs, clock_);
    logs.Close();
  }

  static SchemaDbs dbs_;
  static bool execStarted_;
  dbutils::DBConnPtr c_;
  utils::ManualClock clock_;
};
SchemaDbs MpOfflineDbTest::dbs_;
bool MpOfflineDbTest::execStarted_ = false;

// At 10:05:03 a mount point needs a session time of 09:00:00 or later to escape an interval, which
// leaves MPBEFORE and MPNONE. The run at 11:05 moves that limit to 10:00:00 and adds intervals for
// MPAT, MPBEFORE, MPNONE and MPCase, so two rows become six.
TEST_F(MpOfflineDbTest, SilentSinceTheHourBeforeGetsAnIntervalInBothTables) {
  // Run at 10:05:03: P 09:00, H 10:00.
  Session("MPAT", "2024-06-12 09:00:00");      // reported at P: nothing
  Session("MPBEFORE", "2024-06-12 08:59:59");  // one second earlier: an interval
  Session("MPLATE", "2024-06-12 10:04:00");
  Session("mpcase ", "2024-06-12 09:30:00");  // the key compares without case and trailing blanks
  std::vector<std::string> tables;
  for (const char* mp : {"MPAT", "MPBEFORE", "MPLATE", "MPNONE", "MPCase"}) {
    Mp(mp);
    // Tables are made for the reporting mount points too, so that an interval written for one of
    // them by mistake would show up below.
    tables.push_back(OfflineTable(mp, "2024-06-12 09:00:00"));
  }
  // A refused insert prints a line, so empty output shows that both tables took their rows.
  testing::internal::CaptureStdout();
  Run("2024-06-12 10:05:03");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  const std::vector<std::string> want = {
      "MPBEFORE|2024-06-12 09:00:00|2024-06-12 10:00:00|2024-06-12 10:00:00|2024-06-12 10:05:03|3600",
      "MPNONE|2024-06-12 09:00:00|2024-06-12 10:00:00|2024-06-12 10:00:00|2024-06-12 10:05:03|3600",
  };
  EXPECT_EQ(Rows("gnss_mp_offline_statistic_log"), want);
  std::vector<std::string> monthly;
  for (const auto& t : tables) {
    for (const auto& r : Rows(t)) {
      // When two mount points share a table, its name is in the list twice and its rows are read
      // twice; each distinct row is kept once.
      if (std::find(monthly.begin(), monthly.end(), r) == monthly.end()) monthly.push_back(r);
    }
  }
  std::sort(monthly.begin(), monthly.end());
  EXPECT_EQ(monthly, want);
  // In its own shard's table.
  const auto own = Rows(MpOfflineTable("MPNONE", At("2024-06-12 09:00:00")));
  // want[1] is the MPNONE row.
  EXPECT_NE(std::find(own.begin(), own.end(), want[1]), own.end());

  // The next hour: a further interval each, none merged.
  Run("2024-06-12 11:05:00");
  // P 10:00: MPAT (09:00) and MPCase (09:30) are silent now as well,
  // MPLATE (10:04) is not.
  EXPECT_EQ(Rows("gnss_mp_offline_statistic_log").size(), 6u);
}

// A mount point has reported when the session table's key compares equal to
// its name, accents and non-ASCII case included.
TEST_F(MpOfflineDbTest, NamesMatchAsTheSessionKeyCompares) {
  // The first three pairs differ by case, accent or a trailing blank and still count as the same
  // key. The last has one letter more than its session row, so it gets an interval.
  struct Case {
    const char* session;
    const char* mp;
    bool reported;
  };
  const Case cases[] = {
      {"mpé", "MPÉ", true},
      {"mpa", "MPÅ", true},
      {"gäste ", "GÄSTE", true},
      {"mpo", "MPÖX", false},
  };
  std::vector<std::string> want;
  for (const auto& k : cases) {
    Session(k.session, "2024-06-12 09:30:00");
    Mp(k.mp);
    OfflineTable(k.mp, "2024-06-12 09:00:00");
    if (!k.reported) {
      want.push_back(std::string(k.mp) +
                     "|2024-06-12 09:00:00|2024-06-12 10:00:00|2024-06-12 10:00:00|2024-06-12 10:05:00|3600");
    }
  }
  testing::internal::CaptureStdout();
  Run("2024-06-12 10:05:00");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  auto got = Rows("gnss_mp_offline_statistic_log");
  // Both sides are sorted by bytes here, because the server orders these names by its collation.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);
}

// More mount points than one statement asks about: each answer lands on
// its own mount point.
TEST_F(MpOfflineDbTest, ManyMountPointsAreAskedInParts) {
  // Two full queries and a third with only three mount points, so both a full and a partial last
  // part are covered.
  const size_t n = kMpSessionLookupsPerQuery * 2 + 3;
  std::vector<std::string> tables, silent;
  for (size_t i = 0; i < n; i++) {
    // Starting at 1000 keeps the numbers equally long, so the order by fmpid is the order of
    // creation and the silent list needs no sorting.
    const std::string mp = "MPN" + std::to_string(1000 + i);
    Mp(mp);
    const std::string t = MpOfflineTable(mp, At("2024-06-12 09:00:00"));
    // Many names fall into the same table; it is created only at its first appearance.
    if (std::find(tables.begin(), tables.end(), t) == tables.end()) {
      tables.push_back(t);
      OfflineTable(mp, "2024-06-12 09:00:00");
    }
    // Every third mount point reported after 09:00. Answers shifted by one or two places would
    // therefore name the wrong mount points as silent.
    if (i % 3 == 0) Session(mp, "2024-06-12 09:10:00");
    else silent.push_back(mp);
  }
  testing::internal::CaptureStdout();
  Run("2024-06-12 10:05:00");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  std::vector<std::string> got;
  for (const auto& r : Rows("gnss_mp_offline_statistic_log")) got.push_back(r.substr(0, r.find('|')));
  // Comparing the whole list also catches a mount point that was written twice.
  EXPECT_EQ(got, silent);
}

TEST_F(MpOfflineDbTest, IntervalRefusedByTheMonthTablePrintsALineAndTheLogTableKeepsIt) {
  Mp("MPDUP");
  const std::string t = OfflineTable("MPDUP", "2024-06-12 09:00:00");
  // Takes the key of the interval that the run at 10:05 is about to write, so the month table
  // refuses it as a duplicate.
  Exec("INSERT INTO " + t +
       " (fmpid, fofflinestart, fofflineend, ftime) VALUES ('MPDUP','2024-06-12 09:00:00','2024-06-12 "
       "10:00:00','2024-06-12 10:05:00')");
  testing::internal::CaptureStdout();
  Run("2024-06-12 10:05:00");
  const std::string out = testing::internal::GetCapturedStdout();
  // The printed error has its quoted value replaced by a question mark.
  EXPECT_NE(out.find("Duplicate entry '?'"), std::string::npos) << out;
  EXPECT_EQ(out.find("MPDUP"), std::string::npos) << out;  // the key's value
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
  // The two inserts stand alone: the refusal by the month table does not undo the row in the log
  // table.
  EXPECT_EQ(Rows("gnss_mp_offline_statistic_log").size(), 1u);
}

// At 00:05 on 1 June the hour just ended began at 23:00 on 31 May. The table follows the start of
// the interval, so the row belongs to May although its end and ftime are in June.
TEST_F(MpOfflineDbTest, RunAtFiveAfterMidnightOnTheFirstWritesIntoTheMonthBefore) {
  auto rec = Mp("MPMONTH");
  const std::string may = OfflineTable("MPMONTH", "2024-05-31 23:00:00");
  const std::string june = OfflineTable("MPMONTH", "2024-06-01 00:05:00");
  // Without two different tables the checks below would prove nothing.
  ASSERT_NE(may, june);
  rec->table2 = june;  // the name kept from the load: not used
  Run("2024-06-01 00:05:00");
  const std::vector<std::string> want = {
      "MPMONTH|2024-05-31 23:00:00|2024-06-01 00:00:00|2024-06-01 00:00:00|2024-06-01 00:05:00|3600"};
  EXPECT_EQ(Rows(may), want);
  EXPECT_TRUE(Rows(june).empty());
  EXPECT_EQ(Rows("gnss_mp_offline_statistic_log"), want);
}

TEST_F(MpOfflineDbTest, FailedSessionQueryEndsTheWalk) {
  for (const char* mp : {"MPA", "MPB", "MPC"}) Mp(mp);
  // Renaming the table makes the session query fail on the server while the connection stays good.
  Exec("RENAME TABLE gnss_mp_sessions_test_log TO gnss_mp_sessions_test_log_away");
  testsupport::LogCapture logs;
  Run("2024-06-12 10:05:00");
  // Put back before any check, since later tests need the table and SetUp deletes from it.
  Exec("RENAME TABLE gnss_mp_sessions_test_log_away TO gnss_mp_sessions_test_log");
  int failures = 0;
  for (const auto& l : logs.TypedLines()) {
    if (l.rfind("SQL|", 0) == 0) {
      failures++;
      // Each branch of the union selects its own number, 0, 1 and so on, which ties a returned row
      // to the mount point it was asked for.
      EXPECT_NE(l.find("SQL(select 0 from gnss_mp_sessions_test_log where fmpid="), std::string::npos) << l;
      EXPECT_NE(l.find(" union all select 1 from gnss_mp_sessions_test_log where fmpid="), std::string::npos) << l;
    }
  }
  // One logged failure means that no further query followed the failed one.
  EXPECT_EQ(failures, 1) << logs.All();
  // A query without an answer must not be read as silence, so no interval is written.
  EXPECT_TRUE(Rows("gnss_mp_offline_statistic_log").empty());
}

// One row per mount point, replaced every hour; more mount points than one
// callback takes.
TEST_F(MpOfflineDbTest, OfflineTimeKeepsOneRowPerMountPoint) {
  // Two full callbacks and one with a single mount point, hence the three counted below.
  const int n = kMpOfflinetimePerCallback * 2 + 1;
  for (int i = 0; i < n; i++) Mp("MP" + std::to_string(i), "r1");
  // The queue length is steady only while no worker takes from it. If an earlier test has started
  // the workers, the count is skipped.
  const bool held = !execStarted_;
  const int32_t before = logsDbExecQueue().db_exec_queue->Count();
  clock_.Set(At("2024-06-12 10:00:02"));
  MpofflinetimeWork(clock_);
  // Three callbacks, not one per mount point (seen while no worker runs).
  if (held) {
    EXPECT_EQ(logsDbExecQueue().db_exec_queue->Count() - before, 3);
  }
  StartExecQueue();

  auto count = [&](const std::string& where) {
    // A failed count gives -1, which never equals n, so the polling goes on.
    return dbutils::GetFirstValAsInt64(*c_, -1, "SELECT COUNT(*) FROM gnss_mp_sessions_offline_time_log" + where);
  };
  // The run at 10:00:02 stamps flasttime with the full hour; fmovetime keeps the seconds, as
  // checked after the second run.
  ASSERT_TRUE(Eventually([&] { return count(" WHERE flasttime='2024-06-12 10:00:00'") == n; },
                         std::chrono::seconds(60)));

  // Only MP7 changes region between the runs; MP8 shows that the others keep theirs.
  Mp("MP7", "r2");
  clock_.Set(At("2024-06-12 11:00:01"));
  MpofflinetimeWork(clock_);
  ASSERT_TRUE(Eventually([&] { return count(" WHERE flasttime='2024-06-12 11:00:00'") == n; },
                         std::chrono::seconds(60)));
  // Still n rows after two runs: the second replaced the rows of the first instead of adding to
  // them.
  EXPECT_EQ(count(""), n);
  auto [rows, err] = dbutils::GetRowList(
      *c_,
      "SELECT fmpid, DATE_FORMAT(fmovetime, '%Y-%m-%d %H:%i:%s'), fregion FROM gnss_mp_sessions_offline_time_log "
      "WHERE fmpid IN ('MP7','MP8') ORDER BY fmpid");
  ASSERT_FALSE(err) << err.Text();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0][1].AsString(""), "2024-06-12 11:00:01");
  EXPECT_EQ(rows[0][2].AsString(""), "r2");
  EXPECT_EQ(rows[1][2].AsString(""), "r1");
}

TEST_F(MpOfflineDbTest, OfflineTimeFailureIsLogged) {
  StartExecQueue();
  Mp("MPFAIL", std::string(300, 'x'));  // longer than fregion takes
  // Capturing starts before the work is queued, because a worker may log the failure at once.
  testsupport::LogCapture logs;
  clock_.Set(At("2024-06-12 10:00:00"));
  MpofflinetimeWork(clock_);
  ASSERT_TRUE(Eventually(
      [&] {
        for (const auto& l : logs.TypedLines()) {
          // The queue's failures start with a lower-case sql, unlike the upper-case SQL of the
          // failed session query above.
          if (l.rfind("sql|", 0) == 0) return true;
        }
        return false;
      },
      std::chrono::seconds(60)));
  bool seen = false;
  for (const auto& l : logs.TypedLines()) {
    if (l.rfind("sql|", 0) == 0) {
      seen = true;
      EXPECT_NE(l.find("|sql("), std::string::npos) << l;
      EXPECT_NE(l.find(")异常:"), std::string::npos) << l;
      EXPECT_NE(l.find("gnss_mp_sessions_offline_time_log"), std::string::npos) << l;
    }
  }
  EXPECT_TRUE(seen);
}

}  // namespace
}  // namespace tollgate

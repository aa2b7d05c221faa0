// Monthly table creation: the three works on an empty "logs" database at
// driven moments, the tables as the server shows them, second passes,
// failures, passes at once and a server out of reach.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "fmt.h"
#include "log_capture.h"
#include "jobs.h"
#include "month_tables.h"
#include "schema_fixture.h"
#include "test_writes.h"

namespace tollgate {
namespace {

using testsupport::SchemaDbs;

// A local date and time.
utils::Clock::WallTime Local(int y, int mo, int d, int h, int mi, int s) {
  // std::tm counts years from 1900 and months from 0, so Local(2024, 5, 15, ...) stores 124 and 4.
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  // A negative value lets mktime find out whether summer time applies. The zero left by tm{} would
  // claim standard time and move summer moments by an hour in zones that have it.
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm));
}

// The 92 names of a month, written out from the name patterns.
std::set<std::string> NamesOfMonth(const std::string& month) {
  // Six families of 15 shards and one of 2 give 6 * 15 + 2 = 92 names. The patterns are spelled
  // out here, so a changed name or shard count in the code under test shows up as a set
  // difference.
  std::set<std::string> out;
  for (const char* p : {"gnss_receiver_%s_%d_log", "gnss_speed_%s_%d_history", "gnss_real_%s_%d_status",
                        "gnss_delay_%s_%d_log", "gnss_mp_sessions_%s_%d_log", "gnss_mp_offline_statistic_%s_%d_log"}) {
    // Shards run from 0 to 14 and are not padded, as in gnss_real_2024_05_7_status, while the
    // month keeps its two digits.
    for (int shard = 0; shard < 15; ++shard) out.insert(utils::Sprintf(p, month, shard));
  }
  for (int shard = 0; shard < 2; ++shard) out.insert(utils::Sprintf("gnss_stream_server_%s_%d_log", month, shard));
  return out;
}

// Collects column col of each row as text. A failed query marks the test as failed and still
// returns, normally with an empty list, so the caller's comparison fails too instead of crashing.
std::vector<std::string> Column(dbutils::DBConn& c, const std::string& sql, const dbutils::SqlArgs& args = {},
                                size_t col = 0) {
  std::vector<std::string> out;
  auto [rows, err] = c.Query(sql, args);
  EXPECT_FALSE(err) << sql << ": " << err.Text();
  while (rows && rows->Next()) {
    // std::get would throw on a NULL or a number; the marker text turns such a value into a
    // readable mismatch.
    const auto& v = rows->Value(col);
    out.push_back(std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : "<not text>");
  }
  return out;
}

// The tables of the logs database whose name holds the month.
std::set<std::string> TablesOfMonth(dbutils::DBConn& c, const std::string& db, const std::string& month) {
  // A bare underscore in LIKE matches any character, so the ones around the month are escaped. For
  // "2024_05" the pattern becomes %\_2024_05\_%, which needs something before and after the month.
  auto names = Column(c,
                      "SELECT CAST(table_name AS CHAR) FROM information_schema.tables WHERE table_schema = ? AND "
                      "table_name LIKE CONCAT('%\\_', ?, '\\_%')",
                      {db, month});
  return {names.begin(), names.end()};
}

// Runs the three works as the schedule would, on connections of c's maker.
void RunAllWorks(const std::function<dbutils::DBConnPtr()>& open, const utils::Clock& clock) {
  // Each work gets its own JobDAO and a newly opened connection, so open is called three times per
  // pass and nothing set on one connection reaches the next work.
  for (auto work : {&DeviceMontableWork, &MpMontableWork, &CasterMontableWork}) {
    JobDAO dao;
    dao.DBConn = open();
    // A fatal assertion returns from this helper only. The calling test is marked as failed but
    // runs on, and its table checks then fail as well.
    ASSERT_TRUE(dao.DBConn);
    work(dao, clock);
  }
}

// Gives each test its own databases and one connection for preparing and checking. The works under
// test run on connections of their own, mostly from Opener, so hooks or other accounts used for
// them do not touch root_.
class MontableTest : public ::testing::Test {
 protected:
  // A fresh pair of databases per test, without monthly tables.
  void SetUp() override {
    // The test's name goes into the database name, which keeps the tests of this fixture from
    // seeing each other's tables.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    auto [dbs, err] = SchemaDbs::Build(std::string("montable_") + info->name());
    // Stored before the error is checked: googletest runs TearDown even after a fatal failure in
    // SetUp, and it needs dbs_ to drop whatever was built.
    dbs_ = dbs;
    ASSERT_FALSE(err) << err.Text();
    root_ = dbs_.OpenLogs();
    ASSERT_TRUE(root_);
  }
  void TearDown() override {
    // The connection is given up before its databases are dropped.
    root_.reset();
    // A port of zero means no server facts were filled in, so there is nothing to drop.
    if (dbs_.Facts().port) (void)dbs_.Drop();
  }
  // The closure copies opts, because the default argument is a temporary that is gone once this
  // call ends. It also holds this, so it must not outlive the test.
  std::function<dbutils::DBConnPtr()> Opener(const std::string& opts = "") {
    return [this, opts] { return dbs_.OpenLogs(opts); };
  }

  SchemaDbs dbs_;
  dbutils::DBConnPtr root_;
};

// The tables as the server describes them; "utf8mb3" is written "utf8" so
// that servers of either spelling compare equal.
TEST_F(MontableTest, TablesOfEachFamilyAreAsDefined) {
  utils::ManualClock clock(Local(2024, 5, 15, 12, 0, 0));
  RunAllWorks(Opener(), clock);
  struct Golden {
    const char* table;
    const char* text;
  };
  // One table for each of the seven families, at differing shards that include the last one, 14.
  // The whole text is compared, so column order, defaults, index names, character set and the
  // AUTO_INCREMENT start all count.
  const Golden kGoldens[] = {
      {"gnss_receiver_2024_05_0_log",
       "CREATE TABLE `gnss_receiver_2024_05_0_log` (\n"
       "  `fid` bigint(20) NOT NULL AUTO_INCREMENT,\n"
       "  `fname` varchar(20) NOT NULL,\n"
       "  `ftime` datetime DEFAULT current_timestamp(),\n"
       "  `ftime2` datetime DEFAULT NULL,\n"
       "  `fgrade` varchar(30) DEFAULT NULL,\n"
       "  `fglogdata` text DEFAULT NULL,\n"
       "  `fsrc` text DEFAULT NULL,\n"
       "  PRIMARY KEY (`fid`) USING BTREE,\n"
       "  KEY `findex` (`fid`,`fname`) USING BTREE\n"
       ") ENGINE=InnoDB AUTO_INCREMENT=29986840 DEFAULT CHARSET=utf8 COLLATE=utf8_general_ci ROW_FORMAT=COMPACT"},
      {"gnss_speed_2024_05_14_history",
       "CREATE TABLE `gnss_speed_2024_05_14_history` (\n"
       "  `fid` varchar(255) NOT NULL,\n"
       "  `ftime` datetime DEFAULT NULL,\n"
       "  `fspeed` float DEFAULT NULL,\n"
       "  KEY `index` (`fid`,`ftime`) USING BTREE\n"
       ") ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_swedish_ci ROW_FORMAT=COMPACT"},
      {"gnss_real_2024_05_7_status",
       "CREATE TABLE `gnss_real_2024_05_7_status` (\n"
       "  `fid` varchar(20) NOT NULL DEFAULT '',\n"
       "  `ftime` datetime DEFAULT current_timestamp(),\n"
       "  `ftime2` datetime DEFAULT NULL,\n"
       "  `ftemp` decimal(11,2) DEFAULT NULL,\n"
       "  `fram` float(30,0) DEFAULT NULL,\n"
       "  `fboard` float(30,0) DEFAULT NULL,\n"
       "  `fcpu` float(30,2) DEFAULT NULL,\n"
       "  `fsignal` float(30,0) DEFAULT NULL,\n"
       "  `flng` float(30,6) DEFAULT NULL,\n"
       "  `flat` float(30,6) DEFAULT NULL,\n"
       "  `fhigh` float(30,6) DEFAULT NULL,\n"
       "  `fmonitor` float(30,0) DEFAULT NULL,\n"
       "  `finputvoltage` float(30,4) DEFAULT NULL,\n"
       "  `finputfilterV` float(30,4) DEFAULT NULL,\n"
       "  `fbatteryvoltage` float(30,4) DEFAULT NULL,\n"
       "  `fver` varchar(30) DEFAULT NULL,\n"
       "  `frun` float(30,0) DEFAULT NULL,\n"
       "  `fsendbyte` float(30,0) DEFAULT NULL,\n"
       "  `frecvbyte` float(30,0) DEFAULT NULL,\n"
       "  `ftxspeed` float(30,0) DEFAULT NULL,\n"
       "  `frxspeed` float(30,0) DEFAULT NULL,\n"
       "  `ftype` int(11) DEFAULT NULL,\n"
       "  `fmsg` text DEFAULT NULL,\n"
       "  `fmonitorall` double DEFAULT NULL,\n"
       "  `fmemall` double DEFAULT NULL,\n"
       "  `finputVRaw` varchar(20) DEFAULT NULL,\n"
       "  `fbatteryVRaw` varchar(20) DEFAULT NULL,\n"
       "  `fstatuscnt` int(11) DEFAULT NULL,\n"
       "  `fbatteryflag` int(11) DEFAULT NULL,\n"
       "  `frawwritedelay` float(30,0) DEFAULT NULL,\n"
       "  `fgnsssat` int(11) DEFAULT NULL,\n"
       "  `fbatteryflag_cnt` int(11) DEFAULT NULL,\n"
       "  `frssi` varchar(255) DEFAULT NULL,\n"
       "  `fimei` varchar(255) DEFAULT NULL,\n"
       "  `fimei_t` datetime DEFAULT NULL,\n"
       "  `fccid` varchar(255) DEFAULT NULL,\n"
       "  `fccid_t` datetime DEFAULT NULL,\n"
       "  `fcops` varchar(255) DEFAULT NULL,\n"
       "  `fcops_t` datetime DEFAULT NULL,\n"
       "  KEY `findex` (`fid`,`ftime2`) USING BTREE\n"
       ") ENGINE=InnoDB DEFAULT CHARSET=utf8 COLLATE=utf8_general_ci ROW_FORMAT=COMPACT"},
      {"gnss_delay_2024_05_0_log",
       "CREATE TABLE `gnss_delay_2024_05_0_log` (\n"
       "  `fid` varchar(20) NOT NULL,\n"
       "  `ftype` int(11) NOT NULL,\n"
       "  `ftime` datetime DEFAULT current_timestamp(),\n"
       "  `fspeed` float(20,0) DEFAULT NULL,\n"
       "  `fdelay` float(20,2) DEFAULT NULL,\n"
       "  `fuptime` datetime DEFAULT current_timestamp(),\n"
       "  KEY `mp_time` (`fid`,`ftime`) USING BTREE\n"
       ") ENGINE=InnoDB DEFAULT CHARSET=utf8 COLLATE=utf8_general_ci ROW_FORMAT=COMPACT"},
      {"gnss_mp_sessions_2024_05_3_log",
       "CREATE TABLE `gnss_mp_sessions_2024_05_3_log` (\n"
       "  `fid` int(11) NOT NULL AUTO_INCREMENT,\n"
       "  `fmpid` varchar(50) DEFAULT NULL,\n"
       "  `fsessionid` varchar(50) DEFAULT NULL,\n"
       "  `fsendbyte` float(20,0) DEFAULT NULL,\n"
       "  `frecvbyte` float(20,0) DEFAULT NULL,\n"
       "  `fstarttime` datetime DEFAULT NULL,\n"
       "  `flasttime` datetime DEFAULT NULL,\n"
       "  `ffrom` varchar(50) DEFAULT NULL,\n"
       "  `fstatus` int(11) DEFAULT 1,\n"
       "  PRIMARY KEY (`fid`) USING BTREE\n"
       ") ENGINE=InnoDB AUTO_INCREMENT=4797515 DEFAULT CHARSET=utf8 COLLATE=utf8_general_ci ROW_FORMAT=COMPACT"},
      {"gnss_mp_offline_statistic_2024_05_12_log",
       "CREATE TABLE `gnss_mp_offline_statistic_2024_05_12_log` (\n"
       "  `fmpid` varchar(50) NOT NULL,\n"
       "  `fofflinestart` datetime NOT NULL,\n"
       "  `fofflineend` datetime NOT NULL,\n"
       "  `fsec` float(10,2) DEFAULT NULL,\n"
       "  `ftime` datetime NOT NULL,\n"
       "  `flasttime` datetime DEFAULT NULL,\n"
       "  PRIMARY KEY (`fmpid`,`fofflinestart`,`fofflineend`) USING BTREE,\n"
       "  KEY `index` (`fmpid`,`fofflinestart`,`fofflineend`) USING BTREE\n"
       ") ENGINE=InnoDB DEFAULT CHARSET=utf8 COLLATE=utf8_general_ci ROW_FORMAT=COMPACT"},
      {"gnss_stream_server_2024_05_1_log",
       "CREATE TABLE `gnss_stream_server_2024_05_1_log` (\n"
       "  `fid` bigint(11) NOT NULL AUTO_INCREMENT,\n"
       "  `fname` varchar(20) DEFAULT NULL,\n"
       "  `ftype` int(11) DEFAULT NULL,\n"
       "  `ftime` datetime DEFAULT NULL,\n"
       "  `fgrade` varchar(10) DEFAULT NULL,\n"
       "  `fglogdata` text DEFAULT NULL,\n"
       "  `fsrc` text DEFAULT NULL,\n"
       "  PRIMARY KEY (`fid`) USING BTREE,\n"
       "  KEY `index` (`fid`,`fname`) USING BTREE\n"
       ") ENGINE=InnoDB AUTO_INCREMENT=2075522 DEFAULT CHARSET=utf8 COLLATE=utf8_general_ci ROW_FORMAT=COMPACT"},
  };
  for (const Golden& g : kGoldens) {
    SCOPED_TRACE(g.table);
    // SHOW is no query a read takes: the writer sends it as it stands.
    auto [rows, err] = dbtest::W(*root_).Query(std::string("SHOW CREATE TABLE `") + g.table + "`");
    ASSERT_FALSE(err) << err.Text();
    std::vector<std::string> text;
    while (rows->Next()) text.push_back(std::get<std::string>(rows->Value(1)));
    // Guards text[0] below; a missing table has already ended the test at the error check.
    ASSERT_EQ(text.size(), 1u);
    std::string t = text[0];
    // Handles the character set and the collation alike: utf8mb3_general_ci becomes
    // utf8_general_ci. The loop ends because the shorter text no longer contains what is searched
    // for.
    for (size_t p; (p = t.find("utf8mb3")) != std::string::npos;) t.replace(p, 7, "utf8");
    EXPECT_EQ(t, g.text);
  }
}


// Every shard of every family for the month of the moment, December's at
// its last second and January's one second later.
TEST_F(MontableTest, PassMakesEveryShardOfTheMonth) {
  // The last second of a year also covers the step where the next month lies in another year:
  // 2024_12 is followed by 2025_01.
  utils::ManualClock clock(Local(2024, 12, 31, 23, 59, 59));
  RunAllWorks(Opener(), clock);
  EXPECT_EQ(TablesOfMonth(*root_, dbs_.LogsDb(), "2024_12"), NamesOfMonth("2024_12"));
  // The next month's too, ahead of its first report.
  EXPECT_EQ(TablesOfMonth(*root_, dbs_.LogsDb(), "2025_01"), NamesOfMonth("2025_01"));
  // Checked before the clock moves, so that February's tables can only come from the second pass.
  EXPECT_TRUE(TablesOfMonth(*root_, dbs_.LogsDb(), "2025_02").empty());

  // The clock now reads 2025-01-01 00:00:00, which makes January the running month and February
  // the next.
  clock.Advance(std::chrono::seconds(1));
  RunAllWorks(Opener(), clock);
  EXPECT_EQ(TablesOfMonth(*root_, dbs_.LogsDb(), "2025_02"), NamesOfMonth("2025_02"));
  // Checks the helper itself: a pattern written twice would vanish in the set and leave fewer than
  // 92 names.
  EXPECT_EQ(NamesOfMonth("2025_01").size(), 92u);
}

// A table made before is kept as it is (columns and rows); a second pass
// runs nothing but the existence tests.
TEST_F(MontableTest, SecondPassOnlyTestsExistence) {
  // The table has the right name but other columns than its family. Dropping, altering or remaking
  // it would show in the column and row checks at the end.
  ASSERT_FALSE(dbtest::W(root_).Exec("CREATE TABLE gnss_real_2024_05_3_status (fid varchar(20), extra int)").second);
  ASSERT_FALSE(dbtest::W(root_).Exec("INSERT INTO gnss_real_2024_05_3_status VALUES ('0a1b', 7)").second);
  utils::ManualClock clock(Local(2024, 5, 15, 12, 0, 0));
  RunAllWorks(Opener(), clock);
  EXPECT_EQ(TablesOfMonth(*root_, dbs_.LogsDb(), "2024_05"), NamesOfMonth("2024_05"));

  std::vector<std::string> statements;
  // The text is copied when the hook is called. Both hooks of all three connections append to the
  // same list, so a CREATE would be caught whichever way it was sent.
  auto record = [&](std::string* sql, const dbutils::SqlArgs&) { statements.push_back(*sql); };
  RunAllWorks(
      [&] {
        auto c = dbs_.OpenLogs();
        c->OnExecSQLFunc = record;
        c->OnQrySQLFunc = record;
        return c;
      },
      clock);
  std::set<std::string> expected;
  for (const char* month : {"2024_05", "2024_06"}) {
    // The condition 1=0 yields no rows, so the statement costs little and its only news is whether
    // it fails, as it does for a missing table.
    for (const std::string& t : NamesOfMonth(month)) expected.insert("select 1 from " + t + " where 1=0");
  }
  // Two months of 92 tables make 184. The set comparison below would hide repeats; together with
  // this count it proves that each table is tested exactly once.
  EXPECT_EQ(statements.size(), 184u);
  EXPECT_EQ(std::set<std::string>(statements.begin(), statements.end()), expected);

  EXPECT_EQ(Column(*root_,
                   "SELECT CAST(column_name AS CHAR) FROM information_schema.columns WHERE table_schema = ? AND "
                   "table_name = 'gnss_real_2024_05_3_status' ORDER BY ordinal_position",
                   {dbs_.LogsDb()}),
            (std::vector<std::string>{"fid", "extra"}));
  // CONCAT turns the integer into text, since Column accepts only strings.
  EXPECT_EQ(Column(*root_, "SELECT CONCAT(fid, '/', extra) FROM gnss_real_2024_05_3_status"),
            std::vector<std::string>{"0a1b/7"});
}

// A table the user may not create is logged; the pass goes on, so the
// station's status tables after it and the other jobs' tables are made.
TEST_F(MontableTest, FailedTableIsLoggedAndTheOthersAreMade) {
  const std::string user = "'montable_u'@'127.0.0.1'";
  const std::string denied = "gnss_speed_2024_05_4_history";
  // Accounts belong to the server, not to the test's databases, so one left by a broken-off run
  // would make CREATE USER fail.
  ASSERT_FALSE(dbtest::W(root_).Exec("DROP USER IF EXISTS " + user).second);
  ASSERT_FALSE(dbtest::W(root_).Exec("CREATE USER " + user + " IDENTIFIED BY 'montable_pw'").second);
  auto granted = NamesOfMonth("2024_05");
  // The works also make the next month's tables. Without grants for June, each of its 92 tables
  // would add a failure to the log.
  granted.merge(NamesOfMonth("2024_06"));
  for (const std::string& t : granted) {
    if (t == denied) continue;
    // The tables do not exist yet. The server accepts a grant on a missing table only when CREATE
    // is among the privileges.
    auto [res, err] = dbtest::W(root_).Exec("GRANT SELECT, CREATE ON `" + dbs_.LogsDb() + "`.`" + t + "` TO " + user);
    ASSERT_FALSE(err) << err.Text();
  }
  testsupport::DbFacts facts = dbs_.Facts();
  facts.user = "montable_u";
  facts.password = "montable_pw";
  const std::string conn = testsupport::ConnString(facts, dbs_.LogsDb());
  auto open = [&]() -> dbutils::DBConnPtr {
    auto [pool, err] = dbutils::OpenDB("mysql", conn);
    if (err) return nullptr;
    return dbutils::NewDBConnWithDriverName(std::move(pool), "mysql", "mysql");
  };

  utils::ManualClock clock(Local(2024, 5, 15, 12, 0, 0));
  {
    testsupport::LogCapture logs;
    RunAllWorks(open, clock);
    auto lines = logs.TypedLines();
    // The account can neither read nor create the denied table, yet only one line may appear, and
    // it must be about the CREATE.
    ASSERT_EQ(lines.size(), 1u) << logs.All();
    // rfind with position 0 looks at the start of the line only, so a result of 0 means "starts
    // with".
    EXPECT_EQ(lines[0].rfind("SQL|WARN|SQL(CREATE TABLE `" + denied + "`", 0), 0u) << lines[0];
    EXPECT_NE(lines[0].find(")执行异常:Error 1142"), std::string::npos) << lines[0];
  }
  auto expected = NamesOfMonth("2024_05");
  // Only this one name may be missing: shards 5 to 14 of the same family and the families after it
  // must be there.
  expected.erase(denied);
  EXPECT_EQ(TablesOfMonth(*root_, dbs_.LogsDb(), "2024_05"), expected);
  (void)dbtest::W(root_).Exec("DROP USER IF EXISTS " + user);
}

// Two passes over all families at once, each on its own connection, over
// three months: every table is made once and neither pass fails.
TEST_F(MontableTest, TwoPassesAtOnceBothSucceed) {
  const utils::Clock::WallTime months[] = {Local(2024, 5, 1, 0, 0, 0), Local(2024, 6, 1, 0, 0, 0),
                                           Local(2024, 7, 1, 0, 0, 0)};
  testsupport::LogCapture logs;
  // Each thread writes to its own vector, so no lock is needed; the vectors are read only after
  // both threads have been joined.
  std::vector<MontablePass> results[2];
  std::vector<std::thread> threads;
  for (auto& out : results) {
    auto c = dbs_.OpenLogs();
    ASSERT_TRUE(c);
    // The connection moves into the thread, which becomes its only user. The references to out and
    // months stay valid because the threads are joined before those leave scope.
    threads.emplace_back([c = std::move(c), &out, &months] {
      for (auto at : months) out.push_back(CreateMonthTables(*c, kAllMonthlyFamilies, at));
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& out : results) {
    ASSERT_EQ(out.size(), 3u);
    for (const MontablePass& p : out) {
      // Both passes must count 92 although only 92 tables exist per month, so the count includes
      // tables the other pass made first.
      EXPECT_EQ(p.tables, 92);
      EXPECT_EQ(p.failed, 0);
    }
  }
  // Losing the race for a table is no failure, so it must not be logged either.
  EXPECT_TRUE(logs.Lines().empty()) << logs.All();
  for (const char* m : {"2024_05", "2024_06", "2024_07"}) {
    EXPECT_EQ(TablesOfMonth(*root_, dbs_.LogsDb(), m), NamesOfMonth(m)) << m;
  }
}

// A port on which nothing listens.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port asks the kernel to pick a free one at bind, and getsockname then tells which.
  // The socket never listens and is closed before the number is used.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    // Zero stands for failure here; the caller asserts that the port is not zero.
    return 0;
  }
  ::close(fd);
  // The port is stored in network byte order and must be converted before it goes into a
  // connection string.
  return ntohs(a.sin_port);
}

// A server out of reach ends the pass at its first table with one log line;
// a "logs" object that cannot be opened makes nothing and says so once.
TEST_F(MontableTest, ServerOutOfReachEndsThePassWithOneLine) {
  testsupport::DbFacts facts = dbs_.Facts();
  facts.port = ClosedPort();
  ASSERT_NE(facts.port, 0);
  const std::string conn = testsupport::ConnString(facts, dbs_.LogsDb());
  auto open = [&]() -> dbutils::DBConnPtr {
    auto [pool, err] = dbutils::OpenDB("mysql", conn);
    if (err) return nullptr;
    return dbutils::NewDBConnWithDriverName(std::move(pool), "mysql", "mysql");
  };
  utils::ManualClock clock(Local(2024, 5, 15, 12, 0, 0));

  auto c = open();
  // Opening must succeed even though nothing listens; the failure is meant to surface at the first
  // statement.
  ASSERT_TRUE(c);
  MontablePass pass = CreateMonthTables(*c, kAllMonthlyFamilies, clock.Now());
  // The table at which the pass broke off is counted, so 1 of 92 means that none was tried after
  // it.
  EXPECT_EQ(pass.tables, 1);
  EXPECT_TRUE(pass.ended);

  for (auto work : {&DeviceMontableWork, &MpMontableWork, &CasterMontableWork}) {
    // A capture per work, so that each must log its own single line rather than all three sharing
    // one.
    testsupport::LogCapture logs;
    JobDAO dao;
    dao.DBConn = open();
    work(dao, clock);
    auto lines = logs.TypedLines();
    ASSERT_EQ(lines.size(), 1u) << logs.All();
    // The parentheses are empty: the line carries no statement text, unlike the refused CREATE in
    // the test above.
    EXPECT_EQ(lines[0].rfind("SQL|WARN|SQL()执行异常:Error 200", 0), 0u) << lines[0];
  }

  testsupport::LogCapture logs;
  JobDAO unopened;
  // DBConn stays unset, which leaves the work only this id to get a connection by, and no such
  // source is set up.
  unopened.datasourceid = "montable_no_such_source";
  DeviceMontableWork(unopened, clock);
  auto lines = logs.TypedLines();
  ASSERT_EQ(lines.size(), 1u) << logs.All();
  // The prefix differs from the SQL lines above: this failure belongs to opening the database,
  // before any statement.
  EXPECT_EQ(lines[0].rfind("DB|EROR|重载数据库配置时出现了异常：", 0), 0u) << lines[0];
}

}  // namespace
}  // namespace tollgate

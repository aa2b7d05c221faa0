// The NTRIP server status handler on MariaDB: each branch by itself, the
// current session and status rows over repeated reports, and the failure
// log of a callback.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "clock.h"
#include "datasource.h"
#include "dbrows.h"
#include "log_capture.h"
#include "mp_status_handler.h"
#include "topic_handlers.h"
#include "db_text.h"
#include "held_poster.h"
#include "sql_queues.h"
#include "registry.h"
#include "table_names.h"
#include "schema_fixture.h"
#include "timeutil.h"
#include "test_writes.h"

namespace tollgate {
namespace {

using testsupport::SchemaDbs;

using testsupport::HeldPoster;

std::string Text(const dbutils::DbValue& v) { return testsupport::DbText(v); }

using Lines = std::vector<std::string>;

// Rows are not deleted between tests, so the tests that run session and offline reports through
// the database each take a mount point of their own. The same four names go into the schema
// target; another one whose "logs" texts are to be run needs adding there too.
const char* kMp1 = "MPA1";
const char* kMp2 = "MPB2";
const char* kMp3 = "MPC3";
const char* kMp4 = "MPD4";

// The handler runs for real, but its push functions only collect into vectors. A test decides
// when, where and whether the collected statements run, and the held poster does the same for
// record reloads.
class MpStatusDbTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SchemaTarget target;
    // Asks Build for the per-id monthly tables of the four mount points, which the queries below
    // reach through MpHash.
    target.monthly = MonthlyTables::kOfIds;
    target.mountPoints = {kMp1, kMp2, kMp3, kMp4};
    auto [dbs, err] = SchemaDbs::Build("mpstatus_db", target);
    dbs_ = dbs;
    ASSERT_FALSE(err) << err.Text();
    PrjConf::ConfigDatasourceAll("main", dbs_.MainConn(), "mysql", "mysql", "", "");
    PrjConf::ConfigDatasourceAll("logs", dbs_.LogsConn(), "mysql", "mysql", "", "");
  }
  static void TearDownTestSuite() {
    PrjConf::RemoveDatasource("main");
    PrjConf::RemoveDatasource("logs");
    if (dbs_.Facts().port) dbs_.Drop();
    SetMainSchemaName("Quarn");
  }

  // The lambdas capture this, so env_ is tied to the fixture object. The first argument of
  // pushMainExec is ignored; only the callback is kept.
  MpStatusDbTest() {
    env_.registries = &regs_;
    env_.pushLog = [this](std::string s) { logs_.push_back(std::move(s)); };
    env_.pushMain = [this](std::string s) { mains_.push_back(std::move(s)); };
    env_.pushMainExec = [this](std::string, MainExecFn fn) { execs_.push_back(std::move(fn)); };
    env_.clock = &clock_;
  }

  // One message; its callbacks run on "main", its texts on "logs", each
  // without error.
  void Send(const std::string& json) {
    auto [v, err] = wrapper::NewSVFromBuf(json);
    ASSERT_TRUE(err.ok()) << json;
    // The vectors are emptied before the report and not after it, so that a test can still look at
    // what the last report pushed.
    logs_.clear();
    mains_.clear();
    execs_.clear();
    // Starts before the handler, so the final check covers the handler's own log lines as well as
    // those from running its statements.
    testsupport::LogCapture cap;
    ntripcasterdelay(env_, *v);
    // Reports of this kind must hand their main work over as SQL texts; a pushed callback would go
    // unexecuted here, so it fails the test.
    EXPECT_TRUE(execs_.empty());
    auto m = dbs_.OpenMain();
    for (const auto& sql : mains_) {
      auto [res, e] = dbtest::W(m).Exec(sql);
      EXPECT_FALSE(e) << sql << ": " << e.Text();
    }
    // Gives up the main connection before the logs one is opened, so the two are not held
    // together.
    m.reset();
    auto l = dbs_.OpenLogs();
    for (const auto& sql : logs_) {
      auto [res, e] = dbtest::W(l).Exec(sql);
      EXPECT_FALSE(e) << sql << ": " << e.Text();
    }
    EXPECT_EQ(cap.All(), "") << json;
  }

  // Turns each row into one line with its values joined by " | ", so two columns MPA1 and 1 read
  // "MPA1 | 1". A failed query is reported and gives no lines; the test on rows covers a missing
  // result.
  static Lines Rows(bool main, const std::string& sql) {
    auto c = main ? dbs_.OpenMain() : dbs_.OpenLogs();
    auto [rows, err] = c->Query(sql);
    EXPECT_FALSE(err) << sql << ": " << err.Text();
    Lines out;
    while (rows && rows->Next()) {
      std::string line;
      for (size_t i = 0; i < rows->Columns().size(); ++i) line += (i ? " | " : "") + Text(rows->Value(i));
      out.push_back(line);
    }
    return out;
  }
  // "?" stands for a query that returned nothing, so a failure cannot be mistaken for a count of
  // "0".
  static std::string Count(bool main, const std::string& table, const std::string& where) {
    auto r = Rows(main, "SELECT COUNT(*) FROM " + table + " WHERE " + where);
    return r.empty() ? "?" : r[0];
  }
  // Whole seconds in the database's own text form, so it compares directly with DATETIME columns.
  std::string Now() const { return utils::Now(clock_).Format("2006-01-02 15:04:05"); }

  static SchemaDbs dbs_;
  utils::ManualClock clock_;
  HeldPoster poster_;
  Registries regs_{clock_, &poster_};
  TelemetryEnv env_;
  Lines logs_, mains_;
  std::vector<MainExecFn> execs_;
};

SchemaDbs MpStatusDbTest::dbs_;

// The source time of the reports, as local time.
std::string Source() { return utils::Unix(1699990000, 0).Format("2006-01-02 15:04:05"); }

TEST_F(MpStatusDbTest, AnalyserReportsStampTheMountPointNotTheDataId) {
  struct Case {
    const char* type;
    const char* table;
    // A pointer to member lets one loop body check skytime for one analyser and snrtime for the
    // other.
    utils::Time Jodevice::*stamp;
  };
  for (const Case& c : {Case{"skyplot", "gnss_rtcm_sky_analyzer", &Jodevice::skytime},
                        Case{"snr", "gnss_rtcm_snr_analyzer", &Jodevice::snrtime}}) {
    SCOPED_TRACE(c.type);
    // Moves the time between the passes, so the snr report cannot match a stamp left by the
    // skyplot one.
    clock_.Advance(std::chrono::seconds(10));
    Send(utils::Sprintf(R"({"mp":"AN1","type":"%s","plugid":"any-plug","uuid":"u1","id":"DATA1",)"
                        R"("data":{"sats":[1,2]}})",
                        c.type));
    // Same mount point and data id, but another plugin, another uuid and a text with a quote. It
    // must replace the first report in the main table and be added in the log table.
    Send(utils::Sprintf(R"({"mp":"AN1","type":"%s","plugid":"other","uuid":"u2","id":"DATA1","data":"x'y"})",
                        c.type));
    // Without a WHERE, the query also shows that the two reports left a single row.
    EXPECT_EQ(Rows(true, utils::Sprintf("SELECT plugid, uuid, type, datamsg, ftime FROM %s", c.table)),
              Lines{utils::Sprintf("other | u2 | %s | x'y | %s", c.type, Now())});
    EXPECT_EQ(Count(false, std::string(c.table) + "_log", "id='DATA1'"), "2");
    // An object arrives as its JSON text.
    EXPECT_EQ(Count(false, std::string(c.table) + "_log", "datamsg LIKE '%\"sats\"%'"), "1");
    auto jo = regs_.CheckJodevicestatus("AN1");
    {
      auto lk = jo->Lock();
      EXPECT_EQ((*jo.*c.stamp).Unix(), utils::Now(clock_).Unix());
    }
    // DATA1 is the id inside the report. A record under it would mean that the stamp went to the
    // wrong key.
    EXPECT_FALSE(regs_.joDeviceMap.Contain("DATA1"));
  }
}

TEST_F(MpStatusDbTest, OtherReportsWriteNothingButMakeTheRecords) {
  // Near misses: the caster plugin with an unhandled type, then another plugin with types 3 and 5.
  // Plugin and type must both fit before anything is pushed to logs_.
  for (const char* json : {R"({"mp":"OT1","plugid":"vey-dc-caster","type":"4","sessionid":"s"})",
                           R"({"mp":"OT1","plugid":"gnss-data","type":"3","sessionid":"s"})",
                           R"({"mp":"OT1","plugid":"gnss-data","type":"5"})"}) {
    Send(json);
    EXPECT_TRUE(logs_.empty()) << json;
    EXPECT_TRUE(execs_.empty()) << json;
  }
  EXPECT_TRUE(regs_.mpSessionMap.Contain("OT1"));
  EXPECT_TRUE(regs_.joDeviceMap.Contain("OT1"));
}

TEST_F(MpStatusDbTest, SessionReportWithoutSessionIdWritesNoTypeRow) {
  // The report's type "3" lands in fstatus; the ftype of the delay rows is 1. The missing session
  // id is stored as an empty text in the session tables.
  Send(utils::Sprintf(R"({"mp":"%s","plugid":"vey-dc-caster","type":"3","delaysecs":1.5,"speed":300,)"
                      R"("timestamp":1699990000,"from":"1.2.3.4:5","sendbytes":100,"recvbytes":200})",
                      kMp1));
  const std::string mp = kMp1;
  // Multiplying by 1e0 makes the server return a double, so the text is 1.5 whatever number of
  // decimals the column keeps.
  EXPECT_EQ(Rows(false, "SELECT fid, ftype, ftime, fdelay*1e0, fspeed FROM " + MpHash(mp, kMpDelayBase)),
            Lines{"MPA1 | 1 | " + Source() + " | 1.5 | 300"});
  // The values go to fdelay2 and fspeed2, and fdelay stays NULL. There is no WHERE, so this counts
  // on the tests declared above having left gnss_delay empty.
  EXPECT_EQ(Rows(true, "SELECT fid, ftype, ftime, fdelay2, fspeed2, fdelay FROM gnss_delay"),
            Lines{"MPA1 | 1 | " + Source() + " | 1.5 | 300 | <null>"});
  // The monthly row starts at the report's own timestamp, whereas the current session and status
  // rows below start at the handler's clock.
  EXPECT_EQ(Rows(false, "SELECT fmpid, fsessionid, fstarttime, flasttime, ffrom, fstatus, fsendbyte, frecvbyte FROM " +
                            MpHash(mp, kMpSessionsBase)),
            Lines{"MPA1 |  | " + Source() + " | " + Now() + " | 1.2.3.4:5 | 3 | 100 | 200"});
  EXPECT_EQ(Rows(false, "SELECT fmpid, fstarttime, flasttime, fstatus FROM gnss_mp_sessions_test_log WHERE fmpid='MPA1'"),
            Lines{"MPA1 | " + Now() + " | " + Now() + " | 3"});
  EXPECT_EQ(Rows(true, "SELECT fstarttime, flasttime, ffrom, fstatus, fsendbyte, frecvbyte FROM gnss_mp_status "
                       "WHERE fmpid='MPA1'"),
            Lines{Now() + " | " + Now() + " | 1.2.3.4:5 | 3 | 100 | 200"});
  EXPECT_EQ(Count(false, "gnss_mp_sessions_type_log", "fmpid='MPA1'"), "0");
}

TEST_F(MpStatusDbTest, RepeatedSessionReportsKeepTheFirstStart) {
  // Taken before the clock moves; it is the start time that must survive the second report.
  const std::string first = Now();
  const char* fmt =
      R"({"mp":"%s","plugid":"vey-dc-caster","type":"3","sessionid":"%s","from":"%s","sendbytes":%d,)"
      R"("recvbytes":7,"connected-flag":1,"conn-n":2,"login-t":"2023-11-15 01:00:00","delaysecs":0.5,)"
      R"("timestamp":1699990000})";
  Send(utils::Sprintf(fmt, kMp2, "s1", "a'b", 10));
  clock_.Advance(std::chrono::seconds(30));
  // The record's load has not run: the second report is still "new".
  Send(utils::Sprintf(fmt, kMp2, "s2", "c", 20));
  // One row per mount point: session id, source, byte count and last time come from the second
  // report, and only the start stays with the first.
  EXPECT_EQ(Rows(false, "SELECT fsessionid, fstarttime, flasttime, ffrom, fsendbyte FROM gnss_mp_sessions_test_log "
                        "WHERE fmpid='MPB2'"),
            Lines{"s2 | " + first + " | " + Now() + " | c | 20"});
  EXPECT_EQ(Rows(true, "SELECT fstarttime, flasttime, ffrom, fsendbyte FROM gnss_mp_status WHERE fmpid='MPB2'"),
            Lines{first + " | " + Now() + " | c | 20"});
  // This table gains a row per report. Ordering by ftime is definite because the reports are 30
  // seconds apart.
  EXPECT_EQ(Rows(false, "SELECT fsessionid, fsendbyte, frecvbyte, fconnected_flag, fconn_n, fdelaysecs, flogin_t, "
                        "ffrom, ftimestamp, ftime FROM gnss_mp_sessions_type_log WHERE fmpid='MPB2' ORDER BY ftime"),
            (Lines{"s1 | 10 | 7 | 1 | 2 | 0.5 | 2023-11-15 01:00:00 | a'b | " + Source() + " | " + first,
                   "s2 | 20 | 7 | 1 | 2 | 0.5 | 2023-11-15 01:00:00 | c | " + Source() + " | " + Now()}));
  // The monthly session and delay tables also grow by one row per report, while gnss_delay keeps
  // one row per mount point.
  EXPECT_EQ(Count(false, MpHash(std::string(kMp2), kMpSessionsBase), "fmpid='MPB2'"), "2");
  EXPECT_EQ(Count(false, MpHash(std::string(kMp2), kMpDelayBase), "fid='MPB2'"), "2");
  EXPECT_EQ(Count(true, "gnss_delay", "fid='MPB2'"), "1");
}

TEST_F(MpStatusDbTest, MountPointWhoseLoadFoundNoRowGetsItsSession) {
  regs_.CheckMpseeion(kMp3);
  // Runs the reload posted by the lookup. It finds no row, which turns loadflag to -1; the block
  // below checks that precondition and unlocks the record before Send reports on the same mount
  // point.
  poster_.RunAll();
  {
    auto rec = regs_.CheckMpseeion(kMp3);
    auto lk = rec->Lock();
    ASSERT_EQ(rec->loadflag, -1);
  }
  // A loadflag of -1 must still count as a session not yet stored, or the mount point would never
  // get its row.
  Send(utils::Sprintf(R"({"mp":"%s","plugid":"vey-dc-caster","type":"3","sessionid":"s9"})", kMp3));
  EXPECT_EQ(Rows(false, "SELECT fsessionid, fstarttime FROM gnss_mp_sessions_test_log WHERE fmpid='MPC3'"),
            Lines{"s9 | " + Now()});
}

TEST_F(MpStatusDbTest, OfflineReportLandsInBothTables) {
  // last-data-t becomes the start and data-t the end of the gap. The seconds arrive as text and
  // are stored as a number.
  Send(utils::Sprintf(R"({"mp":"%s","plugid":"vey-dc-caster","type":"5","last-data-t":"2023-11-15 01:00:00",)"
                      R"("data-t":"2023-11-15 01:02:00","dis-secs":"120","timestamp":1699990000})",
                      kMp4));
  const Lines want{"MPD4 | 2023-11-15 01:00:00 | 2023-11-15 01:02:00 | 120 | " + Source() + " | " + Now()};
  const std::string cols = "SELECT fmpid, fofflinestart, fofflineend, fsec*1e0, ftime, flasttime FROM ";
  EXPECT_EQ(Rows(false, cols + "gnss_mp_offline_statistic_log WHERE fmpid='MPD4'"), want);
  EXPECT_EQ(Rows(false, cols + MpHash(std::string(kMp4), kMpOfflineBase)), want);
}

// The main rows of several reports go through one batched pass: a failing
// statement is logged and undoes only its own callback's rows, including
// when a callback of several statements fails halfway.
TEST_F(MpStatusDbTest, BatchedPassRollsBackOnlyTheFailingCallback) {
  for (int i = 1; i <= 3; i++) {
    auto [v, err] = wrapper::NewSVFromBuf(utils::Sprintf(
        R"({"mp":"BP%d","plugid":"vey-dc-caster","type":"3","delaysecs":%d,"timestamp":1699990000,"from":"f"})", i, i));
    ASSERT_TRUE(err.ok());
    ntripcasterdelay(env_, *v);
  }
  // Two statements per report, the delay row first and the status row second, so the status row of
  // report i has index 2*i-1.
  ASSERT_EQ(mains_.size(), 6u);
  auto q = utils::NewQueueTaskFunc<SqlTexts>();
  q->ConfigGrowWorkerIfTaskNum(0).ConfigMaxQueueSize(kDbQueueBound);
  for (size_t i = 0; i < mains_.size(); i++) {
    // The second report's status row is too long for its column.
    std::string sql = mains_[i];
    // Index 3 is the status row of report 2. Its source 'f' grows to 300 characters, so the
    // statement fails when run, not when pushed.
    if (i == 3) sql.replace(sql.find("'f'"), 3, "'" + std::string(300, 'f') + "'");
    // Each text is pushed as its own unit, so a report's delay row and status row stand or fall
    // separately.
    ASSERT_FALSE(q->Push({sql}));
  }
  // A callback of two statements whose second fails: its first is undone.
  ASSERT_FALSE(PushSqlTextUnit(*q, {"INSERT INTO gnss_delay (fid, fdelay2) VALUES ('BPU', 1)",
                                    "INSERT INTO gnss_delay (fid, fdelay2) VALUES ('BPU', 2)"}));
  // The counterpart that succeeds: the insert writes 1 and the update in the same unit sees that
  // row and makes it 3.
  ASSERT_FALSE(PushSqlTextUnit(*q, {"INSERT INTO gnss_delay (fid, fdelay2) VALUES ('BPV', 1)",
                                    "UPDATE gnss_delay SET fdelay2 = 3 WHERE fid = 'BPV'"}));
  testsupport::LogCapture cap;
  // Six single statements and two units of two make 8; the failing ones are counted as well.
  ASSERT_EQ(SqlTextPass(*q, "main", clock_, 5 * utils::Second), 8);
  // BP2 keeps its delay row although its status row failed. BPU is absent: its second insert
  // repeats the key, so the first was rolled back.
  EXPECT_EQ(Rows(true, "SELECT fid, fdelay2 FROM gnss_delay WHERE fid LIKE 'BP%' ORDER BY fid"),
            (Lines{"BP1 | 1", "BP2 | 2", "BP3 | 3", "BPV | 3"}));
  EXPECT_EQ(Rows(true, "SELECT fmpid FROM gnss_mp_status WHERE fmpid LIKE 'BP%' ORDER BY fmpid"),
            (Lines{"BP1", "BP3"}));
  const Lines typed = cap.TypedLines();
  ASSERT_EQ(typed.size(), 2u) << cap.All();
  EXPECT_EQ(typed[0].rfind("SQL|WARN|SQL(INSERT INTO gnss_mp_status", 0), 0u) << typed[0];
  // 1062 is the server's duplicate-key error. The quoted id is shown as '?' in the logged text,
  // while the bare number stays.
  EXPECT_EQ(typed[1].rfind("SQL|WARN|SQL(INSERT INTO gnss_delay (fid, fdelay2) VALUES ('?', 2))执行异常:Error 1062", 0), 0u)
      << typed[1];
}

// A flood of caster and version reports whose statements fail (here: on a
// database without their tables) writes one line per table, then after an
// interval one more each with the count held back.
TEST_F(MpStatusDbTest, FailingCasterAndVersionStatementsAreHeldBack) {
  utils::ManualClock logClock;
  SetExecFailLogClock(&logClock);
  struct Restore {
    // Runs on every way out, a failed ASSERT included. Declared after logClock, it is destroyed
    // first, so the log clock is detached while the object still exists.
    ~Restore() { SetExecFailLogClock(nullptr); }
  } restore;
  // Collects 2*n callbacks, caster and version in turn, and runs them afterwards on one
  // connection.
  auto run = [&](int n) {
    execs_.clear();
    for (int i = 0; i < n; i++) {
      auto [caster, e1] = wrapper::NewSVFromBuf(utils::Sprintf(R"({"uuid":"c%d","ntripclt_n":1})", i));
      auto [version, e2] = wrapper::NewSVFromBuf(utils::Sprintf(R"({"uuid":"d%d","data":"UB4B0,R%d"})", i, i));
      ASSERT_TRUE(e1.ok() && e2.ok());
      ntripcasterstatus(env_, *caster);
      logversion(env_, *version);
    }
    auto c = dbs_.OpenLogs();  // holds neither table
    auto w = dbtest::W(c);
    for (auto& fn : execs_) fn(w);
  };
  testsupport::LogCapture cap;
  // 200 failing statements, yet only the first for each table may reach the log.
  run(100);
  Lines typed = cap.TypedLines();
  ASSERT_EQ(typed.size(), 2u) << cap.All();
  EXPECT_EQ(typed[0].rfind("sql|WARN|sql(", 0), 0u) << typed[0];
  EXPECT_NE(typed[0].find("gnss_caster_status"), std::string::npos) << typed[0];
  EXPECT_NE(typed[1].find("gnss_status"), std::string::npos) << typed[1];

  // Moves on by exactly one interval, the shortest step after which a line may be written again.
  logClock.Advance(std::chrono::nanoseconds(kExecFailLogEvery.Nanoseconds()));
  run(1);
  typed = cap.TypedLines();
  // The capture still holds the first two lines. Of 100 failures per table 1 was written, so the
  // next line reports the other 99.
  ASSERT_EQ(typed.size(), 4u) << cap.All();
  EXPECT_TRUE(typed[2].ends_with(" (99 more like it held back)")) << typed[2];
  EXPECT_TRUE(typed[3].ends_with(" (99 more like it held back)")) << typed[3];
}

}  // namespace
}  // namespace tollgate

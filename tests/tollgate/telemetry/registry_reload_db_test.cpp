// Single-record reloads against the application's tables: which rows load,
// what they fill, and what a failed query leaves.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "blockcounter.h"
#include "clock.h"
#include "datasource.h"
#include "dbconn.h"
#include "log_capture.h"
#include "multigrouptask.h"
#include "registry.h"
#include "table_names.h"
#include "schema_fixture.h"
#include "time_routines.h"
#include "test_writes.h"

namespace tollgate {
namespace {

using namespace std::chrono_literals;
using testsupport::SchemaDbs;

// Keeps what is posted; the test runs it.
class HeldPoster final : public ReloadPoster {
 public:
  utils::Error PostTask(const utils::Key&, std::function<void()> task) override {
    std::lock_guard lk(mu_);
    tasks_.push_back(std::move(task));
    return {};
  }
  // Shows how many reloads the lookups have asked for, which is how the tests see whether a record
  // was due for reading.
  size_t Waiting() const {
    std::lock_guard lk(mu_);
    return tasks_.size();
  }
  // Runs the oldest task; false when none waits.
  bool RunOne() {
    // The task is moved out under the lock and run after it is released, because a running reload
    // may post again and would otherwise block on mu_. Taking from the front keeps the order of
    // posting.
    std::function<void()> t;
    {
      std::lock_guard lk(mu_);
      if (tasks_.empty()) return false;
      t = std::move(tasks_.front());
      tasks_.erase(tasks_.begin());
    }
    t();
    return true;
  }
  void RunAll() {
    // Goes on until the queue is empty, so tasks posted by a running task are run as well.
    while (RunOne()) {
    }
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::function<void()>> tasks_;
};

// Reads the text in the local zone, as the reloads are expected to read DATETIME columns. Text
// that does not parse gives the zero time, which no comparison with a real stored time would
// match.
utils::Time LocalTime(const std::string& text) {
  return utils::StrToTimeDef(text, utils::kDateTimeLayout, utils::Location::Local(), utils::ZeroTime);
}

// Rows stay for the whole suite, since nothing is deleted between tests. A new test needs station
// ids and mount points that the others do not use.
class RegistryReloadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto [dbs, err] = SchemaDbs::Build("registry_reload");
    // Stored before the assertion, so that TearDownTestSuite can drop what Build returned even
    // when it also gave an error.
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

  static void Exec(dbutils::DBConn& c, const std::string& sql) {
    auto [res, err] = dbtest::W(c).Exec(sql);
    ASSERT_FALSE(err) << sql << ": " << err.Text();
  }
  void Main(const std::string& sql) { Exec(*dbs_.OpenMain(), sql); }
  // The clock's local time moved by secs, as a DATETIME literal.
  std::string Ago(int secs) {
    // A negative argument gives a time ahead of the clock: Ago(-30) is 30 seconds in the future.
    // The quotes are part of the result, so a bare NULL can take its place in a VALUES list.
    return "'" + utils::DateTimeString(utils::Now(clock_).Add(-secs * utils::Second).Local()) + "'";
  }

  static SchemaDbs dbs_;
  utils::ManualClock clock_;
  HeldPoster poster_;
  Registries rs_{clock_, &poster_};
};

SchemaDbs RegistryReloadTest::dbs_;

TEST_F(RegistryReloadTest, StationWithoutStatusRowLoadsOnlyItsWarningRecord) {
  Main("INSERT INTO gnss_device (ftid, fcode, fmap, fproject, fnetprovider, fbelong, ftype, fver, fstatus, "
       "fwarnstatus) VALUES ('nostatus', 'S0', 'MPX', 'p1', 'CT', '东区', 'X', 'v0', 2, 1)");
  // The lookups return their records at once, still unfilled, and post the reloads. Nothing is
  // read from the database until RunAll.
  auto d = rs_.CheckGetDevice("nostatus");
  auto w = rs_.CheckWarningDevice("nostatus");
  auto v = rs_.CheckdeviceverRec("nostatus");
  auto s = rs_.CheckdevicestrategyRec("nostatus");
  auto t = rs_.CheckdevicestatusRec("nostatus");
  poster_.RunAll();
  const utils::Time now = utils::Now(clock_);
  {
    auto lk = d->Lock();
    // -1 means that the query worked and found no row. reloadT is stamped all the same, and the
    // wait before the next read counts from it.
    EXPECT_EQ(d->loadflag, -1);
    EXPECT_TRUE(d->reloadT.Equal(now));
    EXPECT_EQ(d->code, "");
  }
  EXPECT_EQ(v->loadflag, -1);
  EXPECT_EQ(s->loadflag, -1);
  EXPECT_EQ(t->loadflag, -1);
  EXPECT_EQ(t->table, "");
  EXPECT_TRUE(t->reloadT.Equal(now));
  {
    auto lk = w->Lock();
    EXPECT_EQ(w->loadflag, 1);
    EXPECT_TRUE(w->reloadT.Equal(now));
    EXPECT_FALSE(w->id.empty());
    // The record's id is a number in text form; the station id that was looked up goes into uuid.
    EXPECT_EQ(w->id.find_first_not_of("0123456789"), std::string::npos) << w->id;
    EXPECT_EQ(w->code, "S0");
    EXPECT_EQ(w->mountpoint, "MPX");
    EXPECT_EQ(w->project, "p1");
    // The type comes from fstatus, here 2, and the status from fwarnstatus, here 1.
    EXPECT_EQ(w->devicetype, DeviceMaintenance);
    EXPECT_EQ(w->status, DeviceOnline);
    EXPECT_EQ(w->uuid, "nostatus");
    EXPECT_EQ(w->temperV, 0);  // NULL reads as 0
    EXPECT_TRUE(w->time.IsZero());
    EXPECT_EQ(w->firstload, 0);
  }
  // The records without a row are read again only 5 s later; the loaded
  // one waits its 60 s.
  auto lookAll = [&] {
    rs_.CheckGetDevice("nostatus");
    rs_.CheckWarningDevice("nostatus");
    rs_.CheckdeviceverRec("nostatus");
    rs_.CheckdevicestrategyRec("nostatus");
    rs_.CheckdevicestatusRec("nostatus");
  };
  // The clock has not moved since the reloads, so no record is due yet.
  lookAll();
  EXPECT_EQ(poster_.Waiting(), 0u);
  clock_.Advance(5s);
  lookAll();
  // Four of the five records had no row and are due after 5 s. The warning record loaded, so it is
  // the one missing from the count.
  EXPECT_EQ(poster_.Waiting(), 4u);
  poster_.RunAll();
}

TEST_F(RegistryReloadTest, StoredPowerReadingsOnlyFromAReportUnder300s) {
  // The three want fields are what the record must hold after one reload. inputInMemory is put
  // into it before that reload runs.
  struct Case {
    const char* id;
    std::string ftime2;
    const char* flag;  // fbatteryflag
    double inputInMemory;
    double wantInput, wantBattery;
    int wantFlag;
  };
  const std::vector<Case> cases = {
      {"v299", Ago(299), "1", 0, 12.5, 11.9, 1},
      {"v300", Ago(300), "1", 0, 0, 0, -1},
      {"vset", Ago(10), "1", 12.1, 12.1, 11.9, 1},  // a set inputV stays
      {"vnullflag", Ago(5), "NULL", 0, 12.5, 11.9, 0},
      {"vnulltime", "NULL", "1", 0, 0, 0, -1},
      {"vfuture", Ago(-30), "0", 0, 12.5, 11.9, 0},
  };
  for (const Case& c : cases) {
    Main(std::string("INSERT INTO gnss_device (ftid) VALUES ('") + c.id + "')");
    Main(std::string("INSERT INTO gnss_status (fid, ftime2, finputvoltage, fbatteryvoltage, fbatteryflag) VALUES ('") +
         c.id + "', " + c.ftime2 + ", 12.5, 11.9, " + c.flag + ")");
    // The lookup creates the record and its reload stays in the queue. That leaves room to set
    // inputV first, as a live report arriving before the load would.
    auto d = rs_.CheckGetDevice(c.id);
    {
      auto lk = d->Lock();
      d->inputV = c.inputInMemory;
    }
    poster_.RunAll();
    SCOPED_TRACE(c.id);
    auto lk = d->Lock();
    EXPECT_EQ(d->loadflag, 1);
    // An age of 299 s is taken and 300 s is not; a time in the future counts as recent. For "vset"
    // the 12.1 in memory wins over the stored 12.5, yet the battery voltage is still loaded.
    EXPECT_EQ(d->inputV, c.wantInput);
    EXPECT_EQ(d->batteryV, c.wantBattery);
    // -1 marks a reading that was not taken, which keeps it apart from a stored NULL in a recent
    // report, read as 0.
    EXPECT_EQ(d->batteryflag, c.wantFlag);
  }
}

TEST_F(RegistryReloadTest, LaterReloadsKeepTheFirstLoadFields) {
  Main("INSERT INTO gnss_device (ftid, fcode, fmap, fproject, fnetprovider, fbelong, fver, fstatus, fwarnstatus) "
       "VALUES ('keep', 'S1', 'MP1', 'p1', 'CM', '东区', 'v1', 4, 0)");
  Main("INSERT INTO gnss_status (fid, ftime2, ftemp, fgnsssat, frawwritedelay, fccid, fcops, fver) VALUES "
       "('keep', '2026-01-02 03:04:05', 35.5, 20, 0.25, 'cc', 'op', 'build-9')");
  auto d = rs_.CheckGetDevice("keep");
  auto w = rs_.CheckWarningDevice("keep");
  poster_.RunAll();
  const utils::Time stored = LocalTime("2026-01-02 03:04:05");
  {
    auto lk = d->Lock();
    EXPECT_EQ(d->loadflag, 1);
    EXPECT_EQ(d->temperV, 35.5);
    EXPECT_TRUE(d->time.Equal(stored)) << d->time.String();
    EXPECT_EQ(d->gnsssat, 20);
    EXPECT_EQ(d->rawwritedelay, 0.25f);
    // gnss_device.fver fills deviceVer. The status row's own fver, 'build-9', must not end up
    // there.
    EXPECT_EQ(d->deviceVer, "v1");
    EXPECT_EQ(d->ccid, "cc");
    EXPECT_EQ(d->cops, "op");
    EXPECT_EQ(d->firstload, 0);
    EXPECT_EQ(d->devicetype, DeviceTest);
    EXPECT_EQ(d->mountpoint, "MP1");
    EXPECT_EQ(d->netprovider, "CM");
    EXPECT_EQ(d->belong, "东区");
    EXPECT_EQ(d->code, "S1");
    EXPECT_EQ(d->inputV, 0);  // the report is old
  }
  {
    auto lk = w->Lock();
    // Read back through the "+0800 CST" text of the stored time.
    EXPECT_TRUE(w->time.Equal(stored)) << w->time.String();
    EXPECT_EQ(w->temperV, 35.5);
    EXPECT_EQ(w->gnsssat, 20);
  }

  // New values on both sides: those of the status row must be ignored by the second load and,
  // apart from fver, those of the device row taken over. The NULL time would clear the stored one
  // if it were read.
  Main("UPDATE gnss_status SET ftemp = 40, fgnsssat = 3, fccid = 'cc2', ftime2 = NULL WHERE fid = 'keep'");
  Main("UPDATE gnss_device SET fcode = 'S9', fbelong = '北区', fver = 'v2', fwarnstatus = 1 WHERE ftid = 'keep'");
  // One second past the 60 s that a loaded record waits, so both lookups below post a reload.
  clock_.Advance(61s);
  rs_.CheckGetDevice("keep");
  rs_.CheckWarningDevice("keep");
  ASSERT_EQ(poster_.Waiting(), 2u);
  poster_.RunAll();
  auto lk = d->Lock();
  EXPECT_TRUE(d->reloadT.Equal(utils::Now(clock_)));
  // From here to deviceVer the fields keep their first-load values; code, belong and status below
  // follow the new device row.
  EXPECT_EQ(d->temperV, 35.5);
  EXPECT_TRUE(d->time.Equal(stored));
  EXPECT_EQ(d->gnsssat, 20);
  EXPECT_EQ(d->ccid, "cc");
  EXPECT_EQ(d->deviceVer, "v1");
  EXPECT_EQ(d->code, "S9");
  EXPECT_EQ(d->belong, "北区");
  EXPECT_EQ(d->status, DeviceOnline);
  auto wl = w->Lock();
  EXPECT_EQ(w->temperV, 35.5);
  EXPECT_EQ(w->code, "S9");
  EXPECT_EQ(w->status, DeviceOnline);
}

TEST_F(RegistryReloadTest, HandshakeTrafficSessionAndCasterRecords) {
  Main("INSERT INTO gnss_device (ftid, fwarnstatus) VALUES ('hs', 1)");
  Main("INSERT INTO gnss_status (fid, fver, frawwritedelay) VALUES ('hs', 'build-7', 1.5)");
  Main("INSERT INTO gnss_caster_status (fuuid, ftime) VALUES ('c1', '2026-01-02 03:04:05'), ('c2', NULL)");
  // Session rows live on "logs", so this one cannot go through Main like the others.
  Exec(*dbs_.OpenLogs(), "INSERT INTO gnss_mp_sessions_test_log (fmpid) VALUES ('MPS')");
  auto v = rs_.CheckdeviceverRec("hs");
  auto s = rs_.CheckdevicestrategyRec("hs");
  auto t = rs_.CheckdevicestatusRec("hs");
  auto c1 = rs_.CheckCasterRec("c1");
  auto c2 = rs_.CheckCasterRec("c2");
  auto m1 = rs_.CheckMpseeion("MPS");
  auto m2 = rs_.CheckMpseeion("MPnone");
  poster_.RunAll();
  EXPECT_EQ(v->loadflag, 1);
  EXPECT_EQ(v->status, DeviceOnline);
  EXPECT_EQ(v->tempver, "build-7");
  EXPECT_EQ(v->rawwritedelay, 1.5f);
  EXPECT_EQ(s->loadflag, 1);
  EXPECT_EQ(s->status, DeviceOnline);
  EXPECT_EQ(s->rawwritedelay, 1.5f);
  EXPECT_EQ(t->loadflag, 1);
  // The table name is set when the load finds its row; a station without a status row keeps an
  // empty one.
  EXPECT_EQ(t->table, DevicemsgHash("hs"));
  // The caster's time is kept as text with its zone, not as a time value. A NULL becomes an empty
  // text, and c2 still counts as loaded.
  EXPECT_EQ(c1->time, "2026-01-02 03:04:05 +0800 CST");
  EXPECT_EQ(c2->loadflag, 1);
  EXPECT_EQ(c2->time, "");
  EXPECT_EQ(m1->loadflag, 1);
  EXPECT_EQ(m2->loadflag, -1);
}

TEST_F(RegistryReloadTest, AnalyserRecordNeedsAJOStation) {
  Main("INSERT INTO gnss_device (ftid, fmap, ftype, fwarnstatus) VALUES ('n1', 'MPN', 'ABC', 1), "
       "('j1', 'MPJ', 'JO-1', 1), ('j2', 'MPK', 'xJOx', 0)");
  Main("INSERT INTO gnss_rtcm_sky_analyzer (id, ftime) VALUES ('MPK', '2026-01-02 03:04:05')");
  // The lookup goes by mount point, and the station type decides: 'JO-1' and 'xJOx' contain JO,
  // 'ABC' does not.
  auto n = rs_.CheckJodevicestatus("MPN");
  auto j = rs_.CheckJodevicestatus("MPJ");
  auto k = rs_.CheckJodevicestatus("MPK");
  poster_.RunAll();
  EXPECT_EQ(n->loadflag, -1);
  EXPECT_EQ(j->loadflag, 1);
  EXPECT_EQ(j->Status, DeviceOnline);
  // No analyser row exists for MPJ. The JO station alone is enough to load the record, and both
  // times stay zero.
  EXPECT_TRUE(j->skytime.IsZero());
  EXPECT_TRUE(j->snrtime.IsZero());
  EXPECT_EQ(k->loadflag, 1);
  EXPECT_TRUE(k->skytime.Equal(LocalTime("2026-01-02 03:04:05")));
  EXPECT_TRUE(k->snrtime.IsZero());
}

TEST_F(RegistryReloadTest, KeysReachTheQueryOnlyAsEscapedLiterals) {
  // This station has both rows, so a condition widened by an unescaped OR would have something to
  // match and would set loadflag to 1.
  Main("INSERT INTO gnss_device (ftid) VALUES ('q1')");
  Main("INSERT INTO gnss_status (fid) VALUES ('q1')");
  testsupport::LogCapture log;
  auto a = rs_.CheckGetDevice("x' OR '1'='1");
  // The backslash before the quote checks that it is escaped too; doubling the quote alone would
  // let this key end the literal.
  auto b = rs_.CheckdevicestatusRec("q1\\' OR 1=1 -- ");
  auto c = rs_.CheckCasterRec("");
  poster_.RunAll();
  EXPECT_EQ(a->loadflag, -1);
  EXPECT_EQ(b->loadflag, -1);
  EXPECT_EQ(c->loadflag, -1);
  // A literal broken by a key could also show up as a syntax error, so the log must stay empty as
  // well.
  EXPECT_TRUE(log.Lines().empty()) << log.All();
}

TEST_F(RegistryReloadTest, FailedQueryIsLoggedAndChangesNothing) {
  // The main database has no session table.
  PrjConf::ConfigDatasourceAll("logs", dbs_.MainConn(), "mysql", "mysql", "", "");
  testsupport::LogCapture log;
  auto m = rs_.CheckMpseeion("MP1");
  poster_.RunAll();
  // Restored before the checks, so a failing assertion cannot leave "logs" pointing at the main
  // database for later tests.
  PrjConf::ConfigDatasourceAll("logs", dbs_.LogsConn(), "mysql", "mysql", "", "");
  // A failure leaves 0, unlike the -1 of a missing row, and reloadT is not stamped. The lookup
  // further down therefore posts again although the clock has not moved.
  EXPECT_EQ(m->loadflag, 0);
  EXPECT_TRUE(m->reloadT.IsZero());
  auto lines = log.TypedLines();
  ASSERT_EQ(lines.size(), 1u) << log.All();
  // 1146 is the server's error for a missing table. The key appears as '?' in the logged
  // statement.
  EXPECT_EQ(lines[0].rfind("dberr|WARN|sql:SELECT fmpid FROM gnss_mp_sessions_test_log WHERE fmpid='?', err:Error 1146", 0),
            0u)
      << lines[0];
  rs_.CheckMpseeion("MP1");
  EXPECT_EQ(poster_.Waiting(), 1u);
  poster_.RunAll();
}

TEST_F(RegistryReloadTest, RepeatedFailuresAreLoggedOncePerInterval) {
  PrjConf::ConfigDatasourceAll("logs", dbs_.MainConn(), "mysql", "mysql", "", "");
  testsupport::LogCapture log;
  for (int i = 0; i < 20; i++) rs_.CheckMpseeion("R" + std::to_string(i));
  poster_.RunAll();
  PrjConf::ConfigDatasourceAll("logs", dbs_.LogsConn(), "mysql", "mysql", "", "");
  // Each record's reload failed the same way; at most the first is logged
  // (none when an earlier failure of this kind was logged in the last 10 s).
  EXPECT_LE(log.TypedLines().size(), 1u) << log.All();
  // The limit applies to the log alone: R7's own reload failed too and left its record unloaded.
  // This lookup posts it once more, and RunAll then works it off.
  EXPECT_EQ(rs_.CheckMpseeion("R7")->loadflag, 0);
  poster_.RunAll();
}

// An unknown id reported 100 times in one second: one reload reads it, and
// finds no row; the lookups after it read nothing.
TEST_F(RegistryReloadTest, UnknownIdIsReadOncePerFiveSeconds) {
  int selects = 0;
  for (int i = 0; i < 100; i++) {
    auto d = rs_.CheckGetDevice("nobody");
    while (poster_.RunOne()) selects++;
    // 100 steps of 10 ms make one second, well inside the 5 s wait after the first read found no
    // row.
    clock_.Advance(10ms);
    auto lk = d->Lock();
    EXPECT_EQ(d->loadflag, -1);
  }
  EXPECT_EQ(selects, 1);
  // The read was at 0 s and the loop ended at 1 s, so 4 s more reach the 5 s at which the id is
  // due again.
  clock_.Advance(4s);
  rs_.CheckGetDevice("nobody");
  EXPECT_EQ(poster_.Waiting(), 1u);
  poster_.RunAll();
}

TEST_F(RegistryReloadTest, LaneKeepsItsConnectionWhileReloadsWait) {
  auto slots = utils::NewBlockCounter(40);
  dbutils::ConfigDBConnBlock(slots);
  // Three lookups give three tasks. The number of slots in use is noted after each one, when no
  // reload is running.
  rs_.CheckGetDevice("l1");
  rs_.CheckWarningDevice("l1");
  rs_.CheckGetDevice("l2");
  std::vector<int> held;
  while (poster_.RunOne()) held.push_back(slots->UseCnt());
  dbutils::ConfigDBConnBlock(nullptr);
  // The connection is still held after the first two tasks because more reloads wait, and given
  // back after the third, when none is left.
  EXPECT_EQ(held, (std::vector<int>{1, 1, 0}));
}

TEST_F(RegistryReloadTest, LookupsFromManyThreadsWhileTheLaneReloads) {
  constexpr int kStations = 40;
  // The recursive query counts n from 0 to 39 and so makes the 40 stations mt0 to mt39 with codes
  // S0 to S39. The bound in both inserts must change together with kStations.
  Main("INSERT INTO gnss_device (ftid, fcode) WITH RECURSIVE s(n) AS (SELECT 0 UNION ALL SELECT n+1 FROM s "
       "WHERE n < 39) SELECT CONCAT('mt', n), CONCAT('S', n) FROM s");
  Main("INSERT INTO gnss_status (fid, ftemp) WITH RECURSIVE s(n) AS (SELECT 0 UNION ALL SELECT n+1 FROM s "
       "WHERE n < 39) SELECT CONCAT('mt', n), n FROM s");
  auto pool = utils::MultiGroupTask::NewMultiGroupTask();
  pool->ConfigMinWork(2).ConfigMaxWork(8);
  pool->Start();
  auto slots = utils::NewBlockCounter(40);
  dbutils::ConfigDBConnBlock(slots);
  {
    // An inner scope, so that the registries and the poster are gone before the pool is stopped.
    // The wait below lets the reloads that use them finish first.
    PoolReloadPoster poster([&] { return pool.get(); });
    Registries rs(clock_, &poster);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
      // Four threads look up the same 40 stations three times each, so they compete both to create
      // the records and to read them during a load.
      threads.emplace_back([&] {
        for (int round = 0; round < 3; round++) {
          for (int i = 0; i < kStations; i++) {
            auto d = rs.CheckGetDevice("mt" + std::to_string(i));
            rs.CheckWarningDevice("mt" + std::to_string(i));
            auto lk = d->Lock();
            // A record may be seen before its load. Once loadflag is 1 under the lock, the code
            // must be there too; a half-filled record would fail here.
            if (d->loadflag == 1) {
              EXPECT_EQ(d->code, "S" + std::to_string(i));
            }
          }
        }
      });
    }
    for (auto& t : threads) t.join();
    // The lookups only post work, so the final values can be checked only after the device group
    // has finished, with 30 s as the limit.
    ASSERT_TRUE(pool->WaitForFuncDone(utils::Key(std::string(kReloadDeviceGroup)), 30 * utils::Second, [] {}));
    for (int i = 0; i < kStations; i++) {
      auto d = rs.gnssDeviceMap.Get("mt" + std::to_string(i), nullptr);
      ASSERT_TRUE(d);
      auto lk = d->Lock();
      EXPECT_EQ(d->loadflag, 1);
      // The seeded temperature equals the station's number, so a row loaded into the wrong record
      // would be noticed.
      EXPECT_EQ(d->temperV, i);
    }
    // Exactly one record per station, although four threads asked for each of them at the same
    // time.
    EXPECT_EQ(rs.warningDeviceMap.Count(), kStations);
    EXPECT_EQ(slots->UseCnt(), 0);  // the lane gave its connection back
  }
  pool->Stop();
  dbutils::ConfigDBConnBlock(nullptr);
}

}  // namespace
}  // namespace tollgate

// The bulk loaders against the application's tables: what each row fills,
// which rows load, the last row of a key winning, and the failures.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "app_harness.h"
#include "clock.h"
#include "datasource.h"
#include "dbconn.h"
#include "dbrows.h"
#include "log_capture.h"
#include "loaders.h"
#include "registry.h"
#include "table_names.h"
#include "schema_fixture.h"
#include "time_routines.h"
#include "test_writes.h"

namespace tollgate {
namespace {

using testsupport::SchemaDbs;

// Keeps the posted single-record reloads without running them, so that what
// a record holds is the loader's work alone.
class HeldPoster final : public ReloadPoster {
 public:
  // The task is dropped and an empty error is returned, so the registries carry on as if the
  // reload had been queued. Only the count remains, and the last check of the row cases reads it.
  utils::Error PostTask(const utils::Key&, std::function<void()>) override {
    std::lock_guard lk(mu_);
    posted_++;
    return {};
  }
  int Posted() const {
    std::lock_guard lk(mu_);
    return posted_;
  }

 private:
  mutable std::mutex mu_;
  int posted_ = 0;
};

// The databases are static and shared by the suite, while each test gets its own clock, poster and
// registries. Rows therefore outlive a test unless SetUp deletes them; records do not.
class LoadersTest : public ::testing::Test {
 public:
  // dbs_ takes the result before the assertion, so TearDownTestSuite works on whatever Build
  // returned even when err is set. A failed assertion leaves here before the two data sources are
  // configured.
  static void SetUpTestSuite() {
    auto [dbs, err] = SchemaDbs::Build("loaders");
    dbs_ = dbs;
    ASSERT_FALSE(err) << err.Text();
    PrjConf::ConfigDatasourceAll("main", dbs_.MainConn(), "mysql", "mysql", "", "");
    PrjConf::ConfigDatasourceAll("logs", dbs_.LogsConn(), "mysql", "mysql", "", "");
  }
  // The data sources go first, so their names no longer lead to databases about to be dropped. A
  // zero port skips the drop, and the schema name is left at "Quarn" for suites that run later in
  // the same process.
  static void TearDownTestSuite() {
    PrjConf::RemoveDatasource("main");
    PrjConf::RemoveDatasource("logs");
    if (dbs_.Facts().port) dbs_.Drop();
    SetMainSchemaName("Quarn");
  }
  // Runs before each test and again by hand before each row case. A table seeded by a new case
  // must be added here, or its rows leak into the next case. The sources are set again because the
  // failure test points the loaders elsewhere.
  void SetUp() override {
    for (const char* t : {"sys_projects", "gnss_device", "gnss_status", "mp_info", "gnss_stream_server",
                          "gnss_rtcm_sky_analyzer", "gnss_rtcm_snr_analyzer"}) {
      Main(std::string("DELETE FROM ") + t);
    }
    Logs("DELETE FROM gnss_mp_sessions_test_log");
    SetLoaderDataSources("main", "logs");
  }

  // ASSERT_FALSE returns from this helper only. A failing statement marks the test as failed, but
  // the caller goes on to its next line.
  static void Exec(dbutils::DBConn& c, const std::string& sql) {
    auto [res, err] = dbtest::W(c).Exec(sql);
    ASSERT_FALSE(err) << sql << ": " << err.Text();
  }
  // The connection is a temporary that lives until Exec returns, so a statement must not count on
  // session state left by an earlier one.
  void Main(const std::string& sql) { Exec(*dbs_.OpenMain(), sql); }
  void Logs(const std::string& sql) { Exec(*dbs_.Open(dbs_.LogsDb()), sql); }
  // Column col of the last row of key (in column keyCol) that the server
  // returns for sql on "main".
  std::string LastRowText(std::string_view sql, size_t keyCol, const std::string& key, size_t col) {
    // Stays empty when no row has the key. Otherwise every match overwrites it and the walk goes
    // on, so the value left at the end is from the last matching row, as in a loader that stores
    // row after row under one key.
    std::string last;
    auto c = dbs_.OpenMain();
    auto [n, err] = dbutils::RangeRowsEx(
        *c,
        [&](int64_t, const dbutils::SqlRow& row, const dbutils::ColumnNames&, const utils::Error&) {
          if (row[keyCol].AsString("") == key) last = row[col].AsString("");
          return true;
        },
        sql);
    EXPECT_FALSE(err) << err.Text();
    return last;
  }

  static SchemaDbs dbs_;
  utils::ManualClock clock_;
  HeldPoster poster_;
  // Declared after clock_ and poster_, which it is built from, so it is constructed after them and
  // destroyed before them.
  Registries rs_{clock_, &poster_};
};

SchemaDbs LoadersTest::dbs_;

TEST_F(LoadersTest, EdgeCasesOfTheRows) {
  // The seed runs on "main" only; a case that needs rows on "logs" inserts them inside check. The
  // check lambdas capture nothing and reach the fixture through their argument.
  struct Case {
    std::string name;
    std::vector<std::string> seed;
    std::function<void(LoadersTest&)> check;
  };
  const std::vector<Case> cases = {
      {"project without stations loads the empty key; unknown project left out",
       {"INSERT INTO sys_projects (fid, fname) VALUES ('p1', '北区'), ('p2', '空项目')",
        "INSERT INTO gnss_device (ftid, fcode, fmap, fproject, fnetprovider) VALUES ('a1', 'A1', 'MPA', 'p1', 'CM'), "
        "('orphan', 'O1', 'MPO', 'nope', 'CU')"},
       [](LoadersTest& t) {
         // The two loaders fill separate maps from the same rows. Project p1 brings station a1, p2
         // has no station and so comes back with an empty station id, and the station of the
         // unknown project 'nope' must appear in neither map.
         Reloaddevice(t.rs_);
         Reloaddevicesite(t.rs_);
         auto d = t.rs_.deviceMsgMap.Get("a1", nullptr);
         ASSERT_TRUE(d);
         EXPECT_EQ(d->fcode, "A1");
         EXPECT_EQ(d->ftid, "a1");
         EXPECT_EQ(d->fnetprovider, "CM");
         EXPECT_EQ(d->fname, "北区");
         EXPECT_EQ(d->table, DevicemsgHash("a1"));
         EXPECT_EQ(d->loadflag, 1);
         auto empty = t.rs_.deviceMsgMap.Get("", nullptr);
         ASSERT_TRUE(empty);
         EXPECT_EQ(empty->fname, "空项目");
         EXPECT_EQ(empty->table, DevicemsgHash(""));
         // The line above compares two results of the same naming function, so it would still pass
         // if that function changed; the fixed suffix would not.
         EXPECT_TRUE(empty->table.ends_with("_13_status")) << empty->table;
         EXPECT_EQ(empty->loadflag, 1);
         auto site = t.rs_.deviceSiteMap.Get("a1", nullptr);
         ASSERT_TRUE(site);
         EXPECT_EQ(site->fcode, "A1");
         EXPECT_EQ(site->fname, "北区");
         EXPECT_EQ(site->loadflag, 1);
         ASSERT_TRUE(t.rs_.deviceSiteMap.Get("", nullptr));
         EXPECT_FALSE(t.rs_.deviceMsgMap.Get("orphan", nullptr));
         EXPECT_FALSE(t.rs_.deviceSiteMap.Get("orphan", nullptr));
       }},
      {"mount point of two stations keeps the last row's region; one without a station an empty one",
       {"INSERT INTO mp_info (fname) VALUES ('MP1'), ('MP2')",
        "INSERT INTO gnss_device (ftid, fmap, fbelong) VALUES ('s1', 'MP1', '东区'), ('s2', 'MP1', '西区')"},
       [](LoadersTest& t) {
         ReloadMp(t.rs_);
         auto mp1 = t.rs_.mpMsgMap.Get("MP1", nullptr);
         ASSERT_TRUE(mp1);
         // Either 东区 or 西区 may come last, so the expected region is read by running the loader's
         // own statement again: key in column 0, region in column 1.
         EXPECT_EQ(mp1->region, t.LastRowText(kReloadMpSql, 0, "MP1", 1));
         EXPECT_EQ(mp1->table2, MpHash("MP1", kMpOfflineBase));
         EXPECT_EQ(mp1->loadflag, 1);
         auto mp2 = t.rs_.mpMsgMap.Get("MP2", nullptr);
         ASSERT_TRUE(mp2);
         EXPECT_EQ(mp2->region, "");
         EXPECT_EQ(mp2->loadflag, 1);
       }},
      {"a deleted mount point keeps its record",
       {"INSERT INTO mp_info (fname) VALUES ('MPD')", "INSERT INTO gnss_device (ftid, fmap, fbelong) VALUES "
                                                      "('s1', 'MPD', '南区')"},
       [](LoadersTest& t) {
         ReloadMp(t.rs_);
         t.Main("DELETE FROM mp_info WHERE fname='MPD'");
         // The second load no longer returns MPD. The record survives because the loader writes
         // the rows it gets and does not remove keys that are absent from the result.
         ReloadMp(t.rs_);
         auto mp = t.rs_.mpMsgMap.Get("MPD", nullptr);
         ASSERT_TRUE(mp);
         EXPECT_EQ(mp->region, "南区");
         EXPECT_EQ(mp->loadflag, 1);
       }},
      {"station without status row; station with one",
       {"INSERT INTO gnss_device (ftid, fcode, fmap, fbelong, fnetprovider) VALUES ('bare', 'B1', 'MPB', '北', 'CT'), "
        "('full', 'F1', 'MPF', '南', 'CM')",
        "INSERT INTO gnss_status (fid, fbatteryvoltage, fbatteryflag, fgnsssat) VALUES ('full', 12.5, 1, 21)"},
       [](LoadersTest& t) {
         ReloadOnlineDevice(t.rs_);
         auto bare = t.rs_.gnssDeviceMap.Get("bare", nullptr);
         ASSERT_TRUE(bare);
         EXPECT_EQ(bare->code, "B1");
         EXPECT_EQ(bare->mountpoint, "MPB");
         EXPECT_EQ(bare->belong, "北");
         EXPECT_EQ(bare->netprovider, "CT");
         // Without a status row the readings come out as 0 and the record still counts as loaded.
         // The single-record reload differs: there a station without a status row ends with
         // loadflag -1.
         EXPECT_EQ(bare->batteryV, 0);
         EXPECT_EQ(bare->batteryflag, 0);
         EXPECT_EQ(bare->gnsssat, 0);
         EXPECT_EQ(bare->loadflag, 1);
         EXPECT_TRUE(bare->reloadT.IsZero());
         auto full = t.rs_.gnssDeviceMap.Get("full", nullptr);
         ASSERT_TRUE(full);
         EXPECT_EQ(full->batteryV, 12.5);
         EXPECT_EQ(full->batteryflag, 1);
         EXPECT_EQ(full->gnsssat, 21);
       }},
      {"status row without device row; only this loader sets reloadT",
       {"INSERT INTO gnss_device (ftid, fwarnstatus) VALUES ('known', 3)",
        "INSERT INTO gnss_status (fid, fver, frawwritedelay) VALUES ('known', 'v2.1', 1.5), ('lone', 'v1', 0)"},
       [](LoadersTest& t) {
         // One call fills both the version map and the strategy map. The status comes from the
         // device row's fwarnstatus, the version text and the write delay from the status row.
         Reloaddevicever(t.rs_);
         // The manual clock has not moved since the load, so reloadT can be compared for exact
         // equality.
         const utils::Time now = utils::Now(t.clock_);
         auto v = t.rs_.deviceVerMap.Get("known", nullptr);
         auto s = t.rs_.deviceStrategyMap.Get("known", nullptr);
         ASSERT_TRUE(v && s);
         EXPECT_EQ(v->status, 3);
         EXPECT_EQ(v->tempver, "v2.1");
         // 1.5 has an exact binary form, so comparing floats with == is sound here.
         EXPECT_EQ(v->rawwritedelay, 1.5f);
         EXPECT_TRUE(v->reloadT.Equal(now));
         EXPECT_EQ(v->loadflag, 1);
         EXPECT_EQ(s->status, 3);
         EXPECT_EQ(s->rawwritedelay, 1.5f);
         EXPECT_TRUE(s->reloadT.Equal(now));
         EXPECT_EQ(s->loadflag, 1);
         auto lone = t.rs_.deviceVerMap.Get("lone", nullptr);
         ASSERT_TRUE(lone);
         EXPECT_EQ(lone->status, 0);
         EXPECT_EQ(lone->loadflag, 1);
         // Run on the same rows for contrast: this loader sets loadflag to 1 as well but leaves
         // reloadT at zero.
         Reloadloadtraffic(t.rs_);
         auto st = t.rs_.deviceStatusMap.Get("lone", nullptr);
         ASSERT_TRUE(st);
         EXPECT_EQ(st->id, "lone");
         EXPECT_EQ(st->table, DevicemsgHash("lone"));
         EXPECT_EQ(st->loadflag, 1);
         EXPECT_TRUE(st->reloadT.IsZero());
       }},
      {"only JO stations; two on one mount point keep the last row",
       {"INSERT INTO gnss_device (ftid, fmap, ftype, fwarnstatus) VALUES ('j1', 'MPJ', 'XJO', 1), "
        "('j2', 'MPJ', 'JO2', 2), ('g1', 'MPG', 'GNSS', 1)",
        "INSERT INTO gnss_rtcm_sky_analyzer (id, ftime) VALUES ('MPJ', '2026-03-04 05:06:07')",
        "INSERT INTO gnss_rtcm_snr_analyzer (id, ftime) VALUES ('MPJ', '2026-03-04 05:06:08')"},
       [](LoadersTest& t) {
         // JO may stand anywhere in ftype: 'XJO' and 'JO2' load, 'GNSS' does not. Records are
         // keyed by mount point rather than station id, which is why j1 and j2 meet in one record.
         ReloadJodevice(t.rs_);
         EXPECT_FALSE(t.rs_.joDeviceMap.Get("MPG", nullptr));
         auto jo = t.rs_.joDeviceMap.Get("MPJ", nullptr);
         ASSERT_TRUE(jo);
         // Here the key is column 1 and the status column 0, the reverse of the mount-point
         // statement's layout.
         EXPECT_EQ(std::to_string(jo->Status), t.LastRowText(kReloadJodeviceSql, 1, "MPJ", 0));
         // The two stored times differ by one second, so swapping the sky and snr columns would
         // show up.
         EXPECT_EQ(utils::DateTimeString(jo->skytime.Local()), "2026-03-04 05:06:07");
         EXPECT_EQ(utils::DateTimeString(jo->snrtime.Local()), "2026-03-04 05:06:08");
         EXPECT_EQ(jo->loadflag, 1);
       }},
      {"casters and mount-point sessions",
       {"INSERT INTO gnss_stream_server (ftid) VALUES ('c1'), ('c2')"},
       [](LoadersTest& t) {
         t.Logs("INSERT INTO gnss_mp_sessions_test_log (fmpid) VALUES ('MPS')");
         Reloadcaster(t.rs_);
         ReloadMpsession(t.rs_);
         for (const char* id : {"c1", "c2"}) {
           auto c = t.rs_.casterMap.Get(id, nullptr);
           ASSERT_TRUE(c) << id;
           EXPECT_EQ(c->id, id);
           EXPECT_EQ(c->loadflag, 1);
         }
         auto s = t.rs_.mpSessionMap.Get("MPS", nullptr);
         ASSERT_TRUE(s);
         EXPECT_EQ(s->id, "MPS");
         EXPECT_EQ(s->loadflag, 1);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the tables are emptied. The registries keep the records of earlier cases, so each case
    // should check keys that no earlier one has loaded.
    SetUp();
    for (const auto& sql : c.seed) Main(sql);
    c.check(*this);
  }
  // Records made through the reload registries posted their own reloads.
  EXPECT_GT(poster_.Posted(), 0);
}

TEST_F(LoadersTest, FailuresAreLoggedAndKeepTheRegistry) {
  Main("INSERT INTO gnss_stream_server (ftid) VALUES ('c1')");
  // A successful load first, so that there is a record the failing loads below could damage.
  Reloadcaster(rs_);
  ASSERT_TRUE(rs_.casterMap.Get("c1", nullptr));

  testsupport::LogCapture log;
  // With its table renamed, the caster query fails on a working connection. The name is put back
  // before any assertion can leave the test, since later tests use the same schema.
  Main("RENAME TABLE gnss_stream_server TO gnss_stream_server_away");
  Reloadcaster(rs_);
  Main("RENAME TABLE gnss_stream_server_away TO gnss_stream_server");
  // An unknown data source, and one whose server cannot be reached.
  PrjConf::ConfigDatasourceAll(
      "closed", "u:p@tcp(127.0.0.1:" + std::to_string(testsupport::FreePort()) + ")/x", "mysql", "mysql", "", "");
  // "nowhere" was never configured, and "closed" points at a local port picked as free. Both fail
  // before a statement can run, hence the DB lines instead of the SQL one.
  for (const char* logs : {"nowhere", "closed"}) {
    SetLoaderDataSources("main", logs);
    ReloadMpsession(rs_);
  }
  SetLoaderDataSources("main", "logs");
  PrjConf::RemoveDatasource("closed");

  auto lines = log.TypedLines();
  // One line for the caster query and one for each of the two session loads, in that order.
  ASSERT_EQ(lines.size(), 3u) << log.All();
  EXPECT_TRUE(lines[0].starts_with("SQL|WARN|SQL(" + std::string(kReloadcasterSql) + ")执行异常:")) << lines[0];
  for (size_t i : {1, 2}) {
    EXPECT_TRUE(lines[i].starts_with("DB|EROR|重载数据库配置时出现了异常：")) << lines[i];
    // The line must be longer than its fixed prefix, so the cause of the error has to follow it.
    EXPECT_GT(lines[i].size(), std::string("DB|EROR|重载数据库配置时出现了异常：").size());
  }
  EXPECT_TRUE(rs_.casterMap.Get("c1", nullptr));
  // A failed load must not leave a record behind under the empty key either.
  EXPECT_EQ(rs_.mpSessionMap.Get("", nullptr), nullptr);
}

TEST_F(LoadersTest, NamesAtUseFollowTheMonth) {
  Main("INSERT INTO sys_projects (fid, fname) VALUES ('p1', 'x')");
  Main("INSERT INTO gnss_device (ftid, fproject) VALUES ('m1', 'p1')");
  Main("INSERT INTO mp_info (fname) VALUES ('MPM')");
  // Table names follow a clock of their own, set for the whole process, and not the clock_ of the
  // registries. The 15th is far enough from both ends of the month that no time zone changes it.
  utils::ManualClock names;
  names.Set(utils::Clock::WallTime(std::chrono::seconds(1768435200)));  // 2026-01-15
  SetTableNameClock(&names);
  Reloaddevice(rs_);
  ReloadMp(rs_);
  auto d = rs_.deviceMsgMap.Get("m1", nullptr);
  auto mp = rs_.mpMsgMap.Get("MPM", nullptr);
  ASSERT_TRUE(d && mp);
  EXPECT_NE(d->table.find("_2026_01_"), std::string::npos) << d->table;
  // 15 January plus 31 days is 15 February, so exactly one month boundary is crossed.
  names.Advance(std::chrono::hours(24 * 31));
  // The stored names keep January; the names at use take February.
  EXPECT_NE(d->table.find("_2026_01_"), std::string::npos);
  // The name at use is worked out again from the record under the current name clock, so it equals
  // a fresh hash of the id while d->table still holds the January name.
  EXPECT_EQ(DevicemsgTableNow(*d), DevicemsgHash("m1"));
  EXPECT_NE(DevicemsgTableNow(*d).find("_2026_02_"), std::string::npos);
  EXPECT_NE(mp->table2.find("_2026_01_"), std::string::npos) << mp->table2;
  EXPECT_NE(MpmsgTable2Now(*mp).find("_2026_02_"), std::string::npos);
  SetTableNameClock(nullptr);
}

}  // namespace
}  // namespace tollgate

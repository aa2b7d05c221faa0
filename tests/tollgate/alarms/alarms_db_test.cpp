// The subscription reloads against the application's tables: load, move of
// the channel, in-place changes, sweeps, concurrent reloads and failures.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "datasource.h"
#include "dbconn.h"
#include "dbrows.h"
#include "eventually.h"
#include "process.h"
#include "subscriptions.h"
#include "schema_fixture.h"
#include "subscribe_center.h"
#include "test_writes.h"

namespace tollgate {
namespace {

using testsupport::SchemaDbs;

// What the centres delivered: (record id, channel, data) in arrival order.
struct Seen {
  // Hooks may add lines from delivery threads while the test reads them.
  std::mutex mu;
  std::vector<std::string> lines;
  void Add(const std::string& s) {
    std::lock_guard lk(mu);
    lines.push_back(s);
  }
  // Returns a copy, so callers can go through it while more lines arrive.
  std::vector<std::string> Get() {
    std::lock_guard lk(mu);
    return lines;
  }
  bool Has(const std::string& s) {
    for (auto& l : Get())
      if (l == s) return true;
    return false;
  }
};

// The schema is built once for the suite, while the tables are emptied before each test. Hooks
// write what they see into the fixture, and the tests compare that with the rows they wrote.
class AlarmsTest : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    auto [dbs, err] = SchemaDbs::Build("alarms");
    // Stored before the error is checked, so that the teardown can still drop what a failed build
    // left behind.
    dbs_ = dbs;
    ASSERT_FALSE(err) << err.Text();
    PrjConf::ConfigDatasourceAll("main", dbs_.MainConn(), "mysql", "mysql", "", "");
  }
  static void TearDownTestSuite() {
    PrjConf::RemoveDatasource("main");
    if (dbs_.Facts().port) dbs_.Drop();
  }
  // The reloads against empty tables clear out what an earlier test subscribed. They run before
  // the hooks are set, so that cleanup does not show up in this test's counts. An error is true in
  // a condition, hence ASSERT_FALSE for success.
  void SetUp() override {
    Main("DELETE FROM gnss_sub_management");
    Main("DELETE FROM gnss_sub_management_from");
    SetWarningDataSource("main");
    ASSERT_FALSE(ReloadWarningSubscrible());
    ASSERT_FALSE(ReloadWarningReportSubscrible());
    // Makes one hook per centre; its lines read kind:id:channel:data, such as i:5:msgtype1:a. The
    // any_cast throws for other types, which is why the tests dispatch std::string and not a
    // literal.
    auto hook = [this](const char* kind) {
      return [this, kind](const WarningRecPtr& r, const std::string& ch, const utils::Any& d) {
        seen_.Add(std::string(kind) + ":" + r->id + ":" + ch + ":" + std::any_cast<std::string>(d));
        return true;
      };
    };
    SetInstantRecvHook(hook("i"));
    SetReportRecvHook(hook("r"));
    SetReportCronHooks([this](const WarningRecPtr& r) { crons_[r->id]++; },
                       [this](const WarningRecPtr& r) { stops_[r->id]++; });
  }
  // The hooks capture this, so they must be gone before the fixture is destroyed.
  void TearDown() override {
    SetInstantRecvHook(nullptr);
    SetReportRecvHook(nullptr);
    SetReportCronHooks(nullptr, nullptr);
  }
  // A failed assertion returns from this helper only; the test goes on, marked as failed.
  static void Main(const std::string& sql) {
    auto [res, err] = dbtest::W(dbs_.OpenMain()).Exec(sql);
    ASSERT_FALSE(err) << sql << ": " << err.Text();
  }

  static SchemaDbs dbs_;
  Seen seen_;
  std::map<std::string, int> crons_;  // written under the reload lock only
  std::map<std::string, int> stops_;
};
SchemaDbs AlarmsTest::dbs_;

// Follows one record in each table through load, in-place change and move. The pointers i and r
// are kept throughout, so the later checks show that the same records were updated and not
// replaced.
TEST_F(AlarmsTest, LoadsFieldsAndMovesChannelOnCategoryChangeOnly) {
  Main("INSERT INTO gnss_sub_management (fid,fcondet,fpro,fequ,fcate,fmetinfo,falert) "
       "VALUES (5,'139,138','1,2','A01','1','4','n1')");
  Main("INSERT INTO gnss_sub_management_from (fid,fcondet,fpro,fequ,fcate,fmetinfo,falert,ftime) "
       "VALUES (6,'137','3','*','1','4','r1','8,12')");
  ASSERT_FALSE(ReloadWarningSubscrible());
  ASSERT_FALSE(ReloadWarningReportSubscrible());
  auto i = warningSubMap.Get("5", nullptr);
  auto r = reportSubMap.Get("6", nullptr);
  ASSERT_TRUE(i && r);
  auto f = i->Fields();
  EXPECT_EQ(f->receiver, "139,138");
  EXPECT_EQ(f->project, "1,2");
  EXPECT_EQ(f->devices, "A01");
  EXPECT_EQ(f->warningtype, 4);
  EXPECT_EQ(f->name, "n1");
  // Derived from fcate: 1 becomes msgtype1.
  EXPECT_EQ(f->msgtype, "msgtype1");
  EXPECT_EQ(f->key, 0);
  // Bare hours are expanded, so '8,12' becomes two full times.
  EXPECT_EQ(r->Fields()->time, "08:00:00,12:00:00");
  EXPECT_EQ(r->Fields()->key, 6);
  EXPECT_EQ(r->loadflag, 1);

  // In-place changes keep the subscription: one delivery, no new one.
  Main("UPDATE gnss_sub_management SET fcondet='1',fpro='9',fequ='B',falert='n2'");
  Main("UPDATE gnss_sub_management_from SET fcondet='1',fpro='9',fequ='B',falert='r2'");
  ASSERT_FALSE(ReloadWarningSubscrible());
  ASSERT_FALSE(ReloadWarningReportSubscrible());
  // Pointer equality: a record that was removed and loaded again would fail here even with the
  // same fields.
  EXPECT_EQ(warningSubMap.Get("5", nullptr), i);
  EXPECT_EQ(i->Fields()->name, "n2");
  EXPECT_EQ(r->Fields()->receiver, "1");
  // One call from the load and one from the in-place change.
  EXPECT_EQ(crons_["6"], 2);
  instantAlarmCenter().DispatchSimple("msgtype1", std::string("a"));
  reportAlarmCenter().DispatchSimple("msgtype1", std::string("a"));
  ASSERT_TRUE(testsupport::Eventually([&] { return seen_.Get().size() == 2; }));

  // 1 -> 2 moves it; a later msgtype2 delivery proves msgtype1 no longer
  // reaches it (one subscriber's deliveries run in order).
  Main("UPDATE gnss_sub_management SET fcate=2");
  Main("UPDATE gnss_sub_management_from SET fcate=2");
  ASSERT_FALSE(ReloadWarningSubscrible());
  ASSERT_FALSE(ReloadWarningReportSubscrible());
  for (auto* c : {&instantAlarmCenter(), &reportAlarmCenter()}) {
    c->DispatchSimple("msgtype1", std::string("b"));
    c->DispatchSimple("msgtype2", std::string("c"));
  }
  ASSERT_TRUE(testsupport::Eventually([&] { return seen_.Has("i:5:msgtype2:c") && seen_.Has("r:6:msgtype2:c"); }));
  EXPECT_FALSE(seen_.Has("i:5:msgtype1:b"));
  EXPECT_FALSE(seen_.Has("r:6:msgtype1:b"));
  // Two deliveries of a and two of c. A second subscription left over from a reload would make it
  // more.
  EXPECT_EQ(seen_.Get().size(), 4u);
}

// Covers the ways a record disappears: a row deleted from the table, and a report row whose ftime
// is empty or NULL. The printed key is part of what is checked, hence the captured output.
TEST_F(AlarmsTest, SweepsEmptyFtimeAndDeletedRows) {
  Main("INSERT INTO gnss_sub_management (fid,fcate) VALUES (1,1),(2,2)");
  Main("INSERT INTO gnss_sub_management_from (fid,fcate,ftime) VALUES (3,1,'7'),(4,1,''),(5,1,NULL)");
  ASSERT_FALSE(ReloadWarningSubscrible());
  testing::internal::CaptureStdout();
  ASSERT_FALSE(ReloadWarningReportSubscrible());
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("取消订阅的是key:4\n"), std::string::npos) << out;
  EXPECT_NE(out.find("取消订阅的是key:5\n"), std::string::npos) << out;
  // Of the three report rows only 3 has a time, so it alone is kept.
  EXPECT_EQ(reportSubMap.Count(), 1);
  EXPECT_TRUE(reportSubMap.Contain("3"));
  EXPECT_EQ(warningSubMap.Count(), 2);

  // Every reload prints the empty-ftime row again; an existing record that
  // loses its ftime is unsubscribed, stopped and removed.
  Main("UPDATE gnss_sub_management_from SET ftime='' WHERE fid=3");
  Main("DELETE FROM gnss_sub_management WHERE fid=2");
  ASSERT_FALSE(ReloadWarningSubscrible());
  testing::internal::CaptureStdout();
  ASSERT_FALSE(ReloadWarningReportSubscrible());
  out = testing::internal::GetCapturedStdout();
  for (const char* k : {"3", "4", "5"})
    EXPECT_NE(out.find(std::string("取消订阅的是key:") + k + "\n"), std::string::npos) << k << out;
  EXPECT_EQ(reportSubMap.Count(), 0);
  // Only 3 is checked for a stop: it was the one loaded before its time was cleared.
  EXPECT_EQ(stops_["3"], 1);
  EXPECT_FALSE(warningSubMap.Contain("2"));
  EXPECT_TRUE(warningSubMap.Contain("1"));
  // The first two go to channels whose single subscriber is gone. The third goes to one that
  // record 1 still has, so exactly one line may arrive.
  instantAlarmCenter().DispatchSimple("msgtype2", std::string("x"));
  reportAlarmCenter().DispatchSimple("msgtype1", std::string("x"));
  instantAlarmCenter().DispatchSimple("msgtype1", std::string("y"));
  ASSERT_TRUE(testsupport::Eventually([&] { return seen_.Has("i:1:msgtype1:y"); }));
  EXPECT_EQ(seen_.Get().size(), 1u);
}

// Changes both tables while eight threads reload them, then requires the maps to match the rows
// once writing has ended.
TEST_F(AlarmsTest, ConcurrentReloadsEndMatchingTable) {
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int n = 0; n < 40; ++n) {
      Main("INSERT INTO gnss_sub_management_from (fid,fcate,ftime) VALUES (" + std::to_string(100 + n) +
           ",1,'9')");
      Main("INSERT INTO gnss_sub_management (fid,fcate) VALUES (" + std::to_string(100 + n) + "," +
           std::to_string(n % 3) + ")");
      // n / 2 is never above n, so the row already exists: n = 8 deletes report 104 and moves
      // warning 104 from category 1 to 2. This happens ten times on different rows, leaving 30
      // reports and 40 warnings.
      if (n % 4 == 0) {
        Main("DELETE FROM gnss_sub_management_from WHERE fid=" + std::to_string(100 + n / 2));
        Main("UPDATE gnss_sub_management SET fcate=fcate+1 WHERE fid=" + std::to_string(100 + n / 2));
      }
    }
    done = true;
  });
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t)
    ts.emplace_back([&] {
      while (!done) {
        EXPECT_FALSE(ReloadWarningSubscrible());
        EXPECT_FALSE(ReloadWarningReportSubscrible());
      }
    });
  // The writer sets done as its last step, so joining it first lets the reload loops end.
  writer.join();
  for (auto& t : ts) t.join();
  testing::internal::CaptureStdout();
  // A reload that overlapped the last writes may have read older rows, so one more of each runs
  // with the tables at rest.
  ASSERT_FALSE(ReloadWarningSubscrible());
  ASSERT_FALSE(ReloadWarningReportSubscrible());
  testing::internal::GetCapturedStdout();

  // Reads the table on its own and compares it with the map. Equal counts plus every expected id
  // present mean that no stale record remains.
  auto check = [&](const char* sql, auto& map) {
    std::map<std::string, std::string> want;
    auto [n, err] = dbutils::RangeRowsEx(
        *dbs_.OpenMain(),
        [&](int64_t, const dbutils::SqlRow& row, const dbutils::ColumnNames&, const utils::Error&) {
          want[row[0].AsString("")] = MsgTypeStr(static_cast<int>(row[1].AsInt64(0)));
          return true;
        },
        sql);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(map.Count(), static_cast<int>(want.size()));
    for (auto& [id, ch] : want) {
      auto r = map.Get(id, nullptr);
      ASSERT_TRUE(r) << id;
      // The record holds its channel and so does its field set; a race could leave the two
      // different.
      EXPECT_EQ(r->msgtype, ch) << id;
      EXPECT_EQ(r->Fields()->msgtype, ch) << id;
    }
  };
  check("SELECT fid, fcate FROM gnss_sub_management", warningSubMap);
  check("SELECT fid, fcate FROM gnss_sub_management_from", reportSubMap);
}

TEST_F(AlarmsTest, UnreachableServerReturnsErrorAndChangesNothing) {
  Main("INSERT INTO gnss_sub_management_from (fid,fcate,ftime) VALUES (1,1,'7')");
  ASSERT_FALSE(ReloadWarningReportSubscrible());
  // Deleted without a reload, so the map still holds record 1 while the table is empty. A failed
  // reload that was taken for an empty result would remove it.
  Main("DELETE FROM gnss_sub_management_from");
  // Port 1 on the local host, where no database is expected to answer.
  PrjConf::ConfigDatasourceAll("deadmain", "u:p@tcp(127.0.0.1:1)/x", "mysql", "mysql", "", "");
  SetWarningDataSource("deadmain");
  EXPECT_TRUE(ReloadWarningReportSubscrible());
  EXPECT_TRUE(ReloadWarningSubscrible());
  EXPECT_TRUE(reportSubMap.Contain("1"));
  PrjConf::RemoveDatasource("deadmain");
  SetWarningDataSource("main");
  testing::internal::CaptureStdout();
  // With the working source back, the same reload succeeds and the earlier delete takes effect.
  ASSERT_FALSE(ReloadWarningReportSubscrible());
  EXPECT_NE(testing::internal::GetCapturedStdout().find("取消订阅的是key:1\n"), std::string::npos);
}

}  // namespace
}  // namespace tollgate

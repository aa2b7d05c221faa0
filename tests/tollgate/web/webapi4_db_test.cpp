// Delay queries, receiver logs and their intake, the project list and the
// subscription reload against the private MariaDB server, called through
// the route table.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "datasource.h"
#include "dbrows.h"
#include "fmt.h"
#include "log_capture.h"
#include "process.h"
#include "sql_queues.h"
#include "delay.h"
#include "project_list.h"
#include "receiver_log.h"
#include "schema.h"
#include "token.h"
#include "table_names.h"
#include "subscriptions.h"
#include "route_call.h"
#include "schema_fixture.h"
#include "servemux.h"
#include "supervalue.h"
#include "timeutil.h"
#include "test_writes.h"

using namespace tollgate;
using PrjHttpUtils::HttpRequest;
using PrjHttpUtils::ResponseWriter;
using testsupport::SchemaDbs;

namespace {

// All tests share one set of databases, built once, and rows written by one test stay for the
// next. LogIntake expects absolute counts in the month table of 0a01, so it has to run before the
// two LogIntakeFails tests that add rows there; those compare with a count taken at their start.
class WebApi4 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Month tables are made just for the ids listed here, so Hash("0a01"), DevicemsgHash("0a01")
    // and the delay table of MP1 exist. LogIntakeFailsWhenItsMonthTableIsMissingOrHeld needs
    // another id to have no table, so adding device ids here can break it.
    SchemaTarget target;
    target.monthly = MonthlyTables::kOfIds;
    target.deviceIds = {"0a01"};
    target.mountPoints = {"MP1"};
    auto [dbs, err] = SchemaDbs::Build("webapi4", target);
    ASSERT_FALSE(err) << err.Text();
    dbs_ = new SchemaDbs(dbs);
    // CallAs makes its tokens with this key, so it has to be set before the first request.
    SetTokenSigningKey("abcdefghijkl");
    // Not started: the test runs each pass itself.
    logDbQueue().ConfigGrowWorkerIfTaskNum(0);
    // The tests reach the handlers through the route table, so the routes have to be registered
    // before any call.
    RegisterMpinfoFunc();
    RegisterReceiverlog();
    Registersubmanage();
    // The delay rows carry the current date because /gnss/aftergnssdelay reads only the current
    // month's table; a fixed date would stop matching.
    const std::string today = utils::Now().Format("2006-01-02");
    auto m = dbs_->OpenMain();
    // The values of fproject serve ProjectList: pX and pY have no row in sys_projects, so "two" is
    // left with one project and "ghost" with none. MP2 has NULL columns to show that they are left
    // out of the reply. In gnss_status the two times lie 42 seconds apart, and fmonitor and fram
    // differ so that a mix-up shows.
    for (const std::string& sql : {
             std::string("INSERT INTO sys_users (fid, fname, fpassword, fproject) VALUES ('all', 'A', 'p', '*'),"
                         " ('empty', 'E', 'p', ''), ('two', 'T', 'p', 'p1,pX'), ('ghost', 'G', 'p', 'pX,pY')"),
             std::string("INSERT INTO sys_projects (fid, fname) VALUES ('p1', 'P1'), ('p2', 'P2'), ('p3', 'P3')"),
             std::string("INSERT INTO gnss_delay (fid, ftype, fspeed, fdelay, fuptime) VALUES"
                         " ('MP1', 1, 10, 1.5, '2021-11-01 08:00:00'), ('MP2', 1, NULL, 2.5, NULL)"),
             std::string("INSERT INTO gnss_status (fid, ftime, ftime2, ftemp, fmonitor, fram) VALUES"
                         " ('0a01', '2021-11-01 08:00:00', '2021-11-01 08:00:42', 36.5, 12.25, 99)"),
         })
      ASSERT_FALSE(dbtest::W(m).Exec(sql).second) << sql;
    auto l = dbs_->OpenLogs();
    const std::string delay = MpHash("MP1", kMpDelayBase);
    // The delays sit one second outside, on and between the ends of the hour 08:00:00 to 09:00:00,
    // with a row of MPX in the same table to prove the filter on fid. The receiver lines do the
    // same for November 2021, with 0b01 as the foreign station, and two lines relative to NOW()
    // serve the query without dates.
    for (const std::string& sql : {
             "INSERT INTO " + delay + " (fid, ftype, ftime, fdelay) VALUES ('MP1', 1, '" + today +
                 " 07:59:59', 1), ('MP1', 1, '" + today + " 08:00:00', 2), ('MP1', 1, '" + today +
                 " 08:30:00', 3), ('MP1', 1, '" + today + " 09:00:00', 4), ('MP1', 1, '" + today +
                 " 09:00:01', 5), ('MPX', 1, '" + today + " 08:30:00', 6)",
             std::string("INSERT INTO gnss_receiver_log (fname, ftime, fglogdata) VALUES"
                         " ('0a01', '2021-10-31 23:59:59', 'before'), ('0a01', '2021-11-01 00:00:00', 'first'),"
                         " ('0a01', '2021-11-30 23:59:59', 'last day'), ('0a01', '2021-12-01 00:00:00', 'midnight'),"
                         " ('0a01', '2021-12-01 00:00:01', 'after'), ('0b01', '2021-11-15 00:00:00', 'other'),"
                         " ('0a01', NOW(), 'today'), ('0a01', NOW() - INTERVAL 1 DAY, 'yesterday')"),
         })
      ASSERT_FALSE(dbtest::W(l).Exec(sql).second) << sql;
  }
  static void TearDownTestSuite() {
    // dbs_ is still null when the build of the databases failed, and then there is nothing to
    // drop.
    if (!dbs_) return;
    // The data sources go first, so that none is left naming a dropped database.
    PrjConf::RemoveDatasource("main");
    PrjConf::RemoveDatasource("logs");
    PrjConf::RemoveDatasource("main_pt");
    dbs_->Drop();
    delete dbs_;
  }
  // Configured anew before each test, so no test depends on what another left in the data sources.
  // "main_pt" is the same database as "main", but its connection parses times, which changes the
  // text in which time columns arrive.
  void SetUp() override {
    PrjConf::ConfigDatasourceAll("main", dbs_->MainConn(), "mysql", "mysql", "", "");
    PrjConf::ConfigDatasourceAll("logs", dbs_->LogsConn(), "mysql", "mysql", "", "");
    PrjConf::ConfigDatasourceAll("main_pt", dbs_->MainConn("parseTime=true"), "mysql", "mysql", "", "");
  }

  static ResponseWriter Call(const std::string& target, const std::string& body = "") {
    return testsupport::CallRoute(target, body);
  }
  // The route with the login token of the user.
  static ResponseWriter CallAs(const std::string& user, const std::string& target, const std::string& body = "") {
    // A target that already has a query gets the token as a further parameter: "/a?id=1" becomes
    // "/a?id=1&token=...", while "/a" becomes "/a?token=...".
    const std::string sep = target.find('?') == std::string::npos ? "?" : "&";
    return Call(target + sep + "token=" + MakeToken(user, utils::Now().Add(3600 * utils::Second)), body);
  }
  // A body that is not JSON fails the test but still yields an empty object, so the caller's reads
  // fall back to their defaults. That is why the callers pass a default that differs from the
  // value they expect, such as 9 for a code of 0 or -1.
  static wrapper::SuperValue Json(const ResponseWriter& w) {
    auto [v, err] = wrapper::NewSVFromBuf(w.Body());
    EXPECT_FALSE(err) << w.Body();
    return v ? *v : wrapper::NewSVObject();
  }
  // Counts come back as text, so the tests compare them with texts such as "4" or convert them
  // with std::stoll before subtracting.
  static std::string LogsScalar(const std::string& sql) {
    auto c = dbs_->OpenLogs();
    return dbutils::GetFirstValAsStr(*c, "", sql);
  }
  // Runs what the intake queued; the number of texts.
  static int RunLogQueue() { return SqlTextPass(logDbQueue(), "logs", utils::SystemClock::Instance(), {}); }

  static SchemaDbs* dbs_;
};

SchemaDbs* WebApi4::dbs_ = nullptr;

}  // namespace

TEST(WebApi4Text, DaysTablesAndStatusTimes) {
  struct Day {
    const char* in;
    const char* out;  // nullptr: none
  } days[] = {
      {"2021-11-01", "20211101"}, {"2021-11-30T10:20:30", "20211130"}, {"2021-1-5", "202115"},
      {"2021-11", "20211111"},    {"20211101", nullptr},              {"", nullptr},
  };
  // The parts between the dashes are joined without padding, so "2021-1-5" gives "202115". With a
  // single dash the last part serves twice: "2021-11" gives "20211111". Without a dash there is no
  // result at all.
  for (const auto& d : days) {
    auto got = ReceiverLogDayText(d.in);
    if (d.out) {
      ASSERT_TRUE(got) << d.in;
      EXPECT_EQ(*got, d.out) << d.in;
    } else {
      EXPECT_FALSE(got) << d.in;
    }
  }

  EXPECT_TRUE(IsReceiverLogTable("gnss_receiver_log"));
  EXPECT_TRUE(IsReceiverLogTable(Hash("0a01")));
  EXPECT_TRUE(IsStatusTable("gnss_status"));
  EXPECT_TRUE(IsStatusTable(DevicemsgHash("0a01")));
  // A table name cannot be bound as a statement parameter, so the whole name has to match. The
  // list therefore has known names with something added: a quote and a second statement, a tail
  // after the log name, a schema in front, a blank behind.
  for (const char* bad : {"", "gnss_device", "sys_users", "gnss_receiver_log`; DROP TABLE x; --",
                          "gnss_receiver_2021_11_3_log_x", "Quarn.gnss_receiver_log", "gnss_status "}) {
    EXPECT_FALSE(IsReceiverLogTable(bad)) << bad;
    EXPECT_FALSE(IsStatusTable(bad)) << bad;
  }

  // The zoned text a parseTime connection gives, the bare database text,
  // and anything else as the zero time.
  EXPECT_EQ(StatusTimeSeconds("2021-11-01 08:00:42 +0800 CST") - StatusTimeSeconds("2021-11-01 08:00:00 +0800 CST"),
            42);
  // 08:00 at +0800 and 00:00 at UTC are the same instant, so the offset in the text has to be
  // applied and not skipped.
  EXPECT_EQ(StatusTimeSeconds("2021-11-01 08:00:00 +0800 CST"), StatusTimeSeconds("2021-11-01 00:00:00 +0000 UTC"));
  // Only the difference is checked, since a text without a zone does not say which instant it
  // means.
  EXPECT_EQ(StatusTimeSeconds("2021-11-01 08:00:42") - StatusTimeSeconds("2021-11-01 08:00:00"), 42);
  EXPECT_EQ(StatusTimeSeconds("yesterday"), utils::Time{}.Unix());
  EXPECT_EQ(StatusTimeSeconds(""), utils::Time{}.Unix());
}

TEST_F(WebApi4, DelayQueries) {
  const std::string today = utils::Now().Format("2006-01-02");
  // The whole body is compared, so the order of the keys counts too: the list comes before the
  // code. Numbers arrive as texts, and the NULL fspeed and fuptime of MP2 are missing instead of
  // empty.
  EXPECT_EQ(CallAs("all", "/gnss/gnssdelay").Body(),
            R"({"list":[{"fid":"MP1","ftype":"1","fspeed":"10","fdelay":"1.5","fuptime":"2021-11-01 08:00:00"},)"
            R"({"fid":"MP2","ftype":"1","fdelay":"2.5"}],"code":0})");
  EXPECT_EQ(Json(CallAs("all", "/gnss/gnssdelay?id=MP2")).ValueByName("list")->Length(), 1);
  // No matching row gives a code of -1 and no "list" key, not an empty list.
  EXPECT_EQ(CallAs("all", "/gnss/gnssdelay?id=nope").Body(), R"({"code":-1})");

  // Both ends of the hour included, the other mount point left out.
  auto w = CallAs("all", "/gnss/aftergnssdelay?id=MP1&day=" + today + "&timestart=08:00:00&timeend=09:00:00");
  auto v = Json(w);
  EXPECT_EQ(v.IntByName("code", 9), 0) << w.Body();
  ASSERT_TRUE(v.ValueByName("list"));
  // The three rows are the delays 2, 3 and 4; 1 and 5 lie a second outside the hour, and 6 belongs
  // to MPX.
  EXPECT_EQ(v.ValueByName("list")->Length(), 3) << w.Body();
  EXPECT_EQ(w.Body().find("\"fdelay\":6"), std::string::npos) << w.Body();
  // Only the current month's table is read.
  EXPECT_EQ(CallAs("all", "/gnss/aftergnssdelay?id=MP1&day=2021-01-05&timestart=00:00:00&timeend=23:59:59").Body(),
            R"({"code":-1})");

  for (const char* route : {"/gnss/gnssdelay", "/gnss/aftergnssdelay"}) {
    EXPECT_EQ(Json(Call(route)).IntByName("errcode", 0), 10002) << route;
  }
}

// A data source the request names and the configuration lacks is the
// client's mistake: one warning while they come, whatever the names.
TEST_F(WebApi4, UnknownDataSourceIsAHeldBackWarning) {
  testsupport::LogCapture logs;
  // Four requests with three different names leave one line, which names the first. The hold-back
  // is thus not kept per name, and a test that sets off the same warning shortly before this one
  // would take that line away.
  for (const char* ds : {"nosuch", "other%0A", "nosuch", "x"}) {
    (void)CallAs("all", std::string("/gnss/gnssdelay?datasourceid=") + ds);
  }
  EXPECT_EQ(logs.TypedLines(),
            std::vector<std::string>{"DB|WARN|a request named data source [nosuch], which is not configured"})
      << logs.All();
}

TEST_F(WebApi4, ReceiverLogTime) {
  // fram is fmonitor, not the fram column.
  const std::string want = R"({"time":42,"ftemp":36.5,"fram":12.25,"code":0})";
  EXPECT_EQ(CallAs("all", "/robot/conf/receiverlogtime?id=0a01&table=gnss_status").Body(), want);
  // Over this connection the times arrive as zoned texts, and the reply still has to be the same
  // 42 seconds from 08:00:00 to 08:00:42.
  EXPECT_EQ(CallAs("all", "/robot/conf/receiverlogtime?id=0a01&table=gnss_status&datasourceid=main_pt").Body(), want);
  EXPECT_EQ(CallAs("all", "/robot/conf/receiverlogtime?id=0zzz&table=gnss_status").Body(), R"({"code":-1})");
  // A monthly status table on "logs" is accepted (empty here).
  EXPECT_EQ(CallAs("all", "/robot/conf/receiverlogtime?id=0a01&datasourceid=logs&table=" + DevicemsgHash("0a01"))
                .Body(),
            R"({"code":-1})");
  EXPECT_EQ(Json(Call("/robot/conf/receiverlogtime?id=0a01&table=gnss_status")).IntByName("errcode", 0), 10002);
}

TEST_F(WebApi4, RefusedTableNamesRunNothing) {
  testsupport::LogCapture logs;
  struct Case {
    const char* route;
    const char* table;
  } cases[] = {
      {"/robot/conf/receiverlogtime", "sys_users"},
      {"/robot/conf/receiverlogtime", "gnss_status%60%20WHERE%201%3D1%20--"},
      {"/robot/conf/receiverlogtime", ""},
      {"/robot/conf/receiverlog", "gnss_status"},
      {"/robot/conf/receiverlog", "sys_users"},
  };
  // Each route has its own set of tables: gnss_status is accepted by receiverlogtime above but
  // refused by receiverlog. The encoded name decodes to gnss_status followed by a backquote and a
  // condition.
  for (const auto& c : cases) {
    auto w = CallAs("all", std::string(c.route) + "?id=0a01&timestart=2021-11-01&timeend=2021-11-30&table=" + c.table);
    auto v = Json(w);
    EXPECT_EQ(v.IntByName("code", 9), -1) << c.route << " " << c.table;
    // rfind with position 0 tests for a prefix; the message goes on after the colon.
    EXPECT_EQ(v.StringByName("msg", "").rfind("不支持的表名:", 0), 0u) << w.Body();
  }
  // A refusal has to leave the log empty, so a request with a bad table name cannot fill it.
  EXPECT_EQ(logs.All(), "");
}

TEST_F(WebApi4, ReceiverLogRanges) {
  // Collects the fglogdata of each row in reply order. A reply without "list" gives an empty
  // vector, so a code of -1 shows up as no rows and does not crash the test.
  auto texts = [](const ResponseWriter& w) {
    std::vector<std::string> out;
    auto list = Json(w).ValueByName("list");
    if (!list) return out;
    list->Range([&](std::string_view, const wrapper::SuperValue& row) {
      out.push_back(row.StringByName("fglogdata", ""));
      return true;
    });
    return out;
  };
  using Strs = std::vector<std::string>;
  const std::string base = "/robot/conf/receiverlog?id=0a01&table=gnss_receiver_log";
  // The end day inclusive up to 00:00:00 of the day after.
  EXPECT_EQ(texts(CallAs("all", base + "&timestart=2021-11-01&timeend=2021-11-30")),
            (Strs{"first", "last day", "midnight"}));
  // The times of day are ignored. A start at noon still finds "first" at 00:00:00, and an end on
  // the 29th reaches to the 30th at 00:00:00, which leaves out "last day" at 23:59:59 on the 30th.
  EXPECT_EQ(texts(CallAs("all", base + "&timestart=2021-11-01T12:00:00&timeend=2021-11-29T23:00:00")),
            (Strs{"first"}));
  // Without dates: today's lines of gnss_receiver_log, whatever "table" says.
  EXPECT_EQ(texts(CallAs("all", "/robot/conf/receiverlog?id=0a01&table=sys_users")), (Strs{"today"}));
  EXPECT_EQ(CallAs("all", base + "&timestart=2022-01-01&timeend=2022-01-31").Body(), R"({"code":-1})");

  // An end that is no number: one stdout line and an empty reply.
  testing::internal::CaptureStdout();
  auto w = CallAs("all", base + "&timestart=2021-11-01&timeend=2021-11-3x");
  // The capture ends before the checks, because gtest prints failures to stdout and they would
  // otherwise be swallowed.
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(w.Body(), "");
  EXPECT_NE(out.find("2021113x"), std::string::npos) << out;
  EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;

  // No calendar date, or a missing end.
  for (const char* q : {"&timestart=2021-11-01&timeend=2021-02-30", "&timestart=2021-11-01",
                        "&timeend=2021-11-30"}) {
    // 2021-02-30 consists of digits but is no date, so unlike 2021-11-3x it gets a proper refusal.
    // One date without the other is refused as well, whereas leaving out both means today.
    auto v = Json(CallAs("all", base + q));
    EXPECT_EQ(v.IntByName("code", 9), -1) << q;
    EXPECT_EQ(v.StringByName("msg", ""), "日期格式错误") << q;
  }
  EXPECT_EQ(Json(Call(base)).IntByName("errcode", 0), 10002);
}

TEST_F(WebApi4, LogIntake) {
  testsupport::LogCapture logs;
  const std::string table = Hash("0a01");
  // The table and the condition are pasted into the statement as they are, so pass only texts
  // written in this test.
  auto count = [&](const std::string& t, const std::string& where = "1=1") {
    return LogsScalar("SELECT COUNT(*) FROM " + t + " WHERE " + where);
  };
  // Empties the queue and proves that no earlier test left an item, since the counts of passes
  // below rely on it.
  ASSERT_EQ(RunLogQueue(), 0);

  // Nothing stored, always an empty reply.
  for (const char* body : {R"({})", R"({"List":[{"msg":"x"}]})", R"({"list":[]})", "not json", ""}) {
    auto w = Call("/sys/log/add?id=0a01", body);
    EXPECT_EQ(w.Body(), "") << body;
    EXPECT_EQ(logDbQueue().Count(), 0) << body;
  }
  // A body that was read is never logged, JSON or not.
  EXPECT_EQ(logs.All().find("获取的数据"), std::string::npos) << logs.All();

  // Both keywords: three rows; no "t" and no object: the 1970 time and
  // empty texts; "t" as a decimal text.
  const std::string body =
      R"({"list":[{"t":1636000000,"lvl":"E","src":"wd","msg":"a 停止喂狗 b 不可达"},)"
      R"({"lvl":"I","msg":"no t"},5,{"t":"1636000001","msg":"it's"}]})";
  // Dropping the first brace of body lets the id be put in front, giving
  // {"id":"0a01","list":[...]}. The station may thus name itself in the body as well as in the
  // query.
  auto w = Call("/sys/log/add", R"({"id":"0a01",)" + body.substr(1));
  EXPECT_EQ(w.Body(), "");
  EXPECT_EQ(RunLogQueue(), 1);  // a post is one item
  const std::string t0 = utils::Unix(1636000000, 0).Format("2006-01-02 15:04:05");
  const std::string epoch = utils::Unix(0, 0).Format("2006-01-02 15:04:05");
  // The four rows are the three objects and the bare 5, which is stored with empty texts instead
  // of being skipped.
  EXPECT_EQ(count(table), "4");
  EXPECT_EQ(count(table, "fname='0a01' AND ftime='" + t0 + "' AND fgrade='E' AND fsrc='wd' AND ftime2 IS NOT NULL"),
            "1");
  EXPECT_EQ(count(table, "ftime='" + epoch + "' AND fglogdata='no t'"), "1");
  EXPECT_EQ(count(table, "ftime='" + epoch + "' AND fglogdata='' AND fgrade='' AND fsrc=''"), "1");
  // Doubling the quote is how SQL writes it's, so this row proves that a quote in a message is
  // stored unchanged.
  EXPECT_EQ(count(table, "fglogdata='it''s'"), "1");
  // The first message has both keywords and so goes to both side tables in addition to the month
  // table. The second count proves that the other three lines went to neither.
  for (const char* side : {"gnss_receiver_feed_dog_stop_log", "gnss_receiver_server_fail_log"}) {
    EXPECT_EQ(count(side, "fname='0a01' AND ftime='" + t0 + "' AND fglogdata='a 停止喂狗 b 不可达'"), "1") << side;
    EXPECT_EQ(count(side), "1") << side;
  }

  // An object for "list": its member values in order.
  EXPECT_EQ(Call("/sys/log/add?id=0a01", R"({"list":{"a":{"msg":"m1"},"b":{"msg":"m2"}}})").Body(), "");
  EXPECT_EQ(RunLogQueue(), 1);
  EXPECT_EQ(count(table, "fglogdata IN ('m1','m2')"), "2");
}

// The station's month table missing, or held by another session: the
// station is told of the failure, nothing is queued and no table is made;
// once the hold ends, the same lines all land.
TEST_F(WebApi4, LogIntakeFailsWhenItsMonthTableIsMissingOrHeld) {
  // Hash can map two stations to the same table, so the first candidate whose table differs from
  // that of 0a01 is taken. Without this the "missing" table could be the existing one.
  std::string missingId;
  for (const char* c : {"0b01", "0b02", "0b03", "0b04", "0b05", "0b06"}) {
    if (Hash(c) != Hash("0a01")) {
      missingId = c;
      break;
    }
  }
  ASSERT_FALSE(missingId.empty());
  std::string lines = R"({"list":[)";
  for (int i = 0; i < 30; i++) lines += (i ? "," : "") + utils::Sprintf(R"({"t":%d,"msg":"line %d"})", i + 1, i);
  lines += "]}";
  ASSERT_EQ(RunLogQueue(), 0);

  testsupport::LogCapture logs;
  auto w = Call("/sys/log/add?id=" + missingId, lines);
  auto v = Json(w);
  EXPECT_EQ(v.IntByName("code", 0), -1) << w.Body();
  EXPECT_EQ(v.IntByName("errcode", 0), 503) << w.Body();
  EXPECT_EQ(logDbQueue().Count(), 0);
  EXPECT_EQ(LogsScalar("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND "
                       "table_name = '" + Hash(missingId) + "'"),
            "0");
  // The reply gives the station only a code, so the log has to name the table that failed.
  EXPECT_NE(logs.All().find(Hash(missingId)), std::string::npos) << logs.All();

  const std::string table = Hash("0a01");
  // Counted before the lock is taken, because LogsScalar reads over another connection and would
  // wait for the WRITE lock.
  const std::string before = LogsScalar("SELECT COUNT(*) FROM " + table);
  auto holder = dbs_->OpenLogs();
  ASSERT_FALSE(dbtest::W(holder).Exec("LOCK TABLES " + table + " WRITE").second);
  // The intake has to give up by itself while the table is held: the unlock comes after this call
  // on the same thread, so waiting for the lock without limit would hang the test.
  w = Call("/sys/log/add?id=0a01", lines);
  ASSERT_FALSE(dbtest::W(holder).Exec("UNLOCK TABLES").second);
  v = Json(w);
  EXPECT_EQ(v.IntByName("code", 0), -1) << w.Body();
  EXPECT_EQ(v.IntByName("errcode", 0), 503) << w.Body();
  EXPECT_EQ(logDbQueue().Count(), 0);

  EXPECT_EQ(Call("/sys/log/add?id=0a01", lines).Body(), "");
  EXPECT_EQ(RunLogQueue(), 1);
  // Exactly 30, so nothing of the refused post was stored later in addition to the repeated one.
  EXPECT_EQ(std::stoll(LogsScalar("SELECT COUNT(*) FROM " + table)) - std::stoll(before), 30);
}

// A full logDbQueue: the station is told and none of its post's lines is
// queued, so sending it again doubles none; the refusal is counted.
TEST_F(WebApi4, LogIntakeFailsWhenTheQueueRefusesALine) {
  ASSERT_EQ(RunLogQueue(), 0);
  const std::string table = Hash("0a01");
  const int64_t before = std::stoll(LogsScalar("SELECT COUNT(*) FROM " + table));
  // Builds a post of five lines. The tag starts each message so that the rows of the two posts can
  // be told apart in the table.
  auto post = [](const char* tag) {
    std::string lines = R"({"list":[)";
    for (int i = 0; i < 5; i++) lines += (i ? "," : "") + utils::Sprintf(R"({"t":%d,"msg":"%s %d"})", i + 1, tag, i);
    return lines + "]}";
  };

  const int64_t bound = logDbQueue().MaxQueueSize();
  const int32_t refusedBefore = logDbQueue().PushFailCnt();
  // A post is one item, so with room for one the first post fills the queue and the second is
  // refused as a whole.
  logDbQueue().ConfigMaxQueueSize(1);
  EXPECT_EQ(Call("/sys/log/add?id=0a01", post("first")).Body(), "");
  auto w = Call("/sys/log/add?id=0a01", post("second"));
  // The old bound is put back before any check, because the queue is shared by the whole process.
  logDbQueue().ConfigMaxQueueSize(bound);
  auto v = Json(w);
  EXPECT_EQ(v.IntByName("code", 0), -1) << w.Body();
  EXPECT_EQ(v.IntByName("errcode", 0), 503) << w.Body();
  // The counter runs on for the life of the process, so only its growth is compared. It grows by 1
  // and not by 5, as the refused item held all five lines.
  EXPECT_EQ(logDbQueue().PushFailCnt() - refusedBefore, 1);
  EXPECT_EQ(RunLogQueue(), 1);

  EXPECT_EQ(Call("/sys/log/add?id=0a01", post("second")).Body(), "");
  EXPECT_EQ(RunLogQueue(), 1);
  // Five lines of "first" and five of the repeated "second". A line kept from the refused try
  // would make it more than 10.
  EXPECT_EQ(std::stoll(LogsScalar("SELECT COUNT(*) FROM " + table)) - before, 10);
  EXPECT_EQ(LogsScalar("SELECT COUNT(*) FROM " + table + " WHERE fglogdata LIKE 'second%'"), "5");
}

TEST_F(WebApi4, ProjectList) {
  struct Case {
    const char* user;
    const char* body;
  } cases[] = {
      {"all", R"({"list":[{"fid":"p1","fname":"P1"},{"fid":"p2","fname":"P2"},{"fid":"p3","fname":"P3"}],"code":0})"},
      {"empty", R"({"list":[{"fid":"p1","fname":"P1"},{"fid":"p2","fname":"P2"},{"fid":"p3","fname":"P3"}],"code":0})"},
      {"two", R"({"list":[{"fid":"p1","fname":"P1"}],"code":0})"},
      {"ghost", R"({"code":-1})"},
  };
  // Both "*" and an empty fproject give the full list. Of "p1,pX" only p1 exists, and "pX,pY"
  // matches nothing, which gives a code of -1 without a list.
  for (const auto& c : cases) EXPECT_EQ(CallAs(c.user, "/submanage/project").Body(), c.body) << c.user;
  // Its own refusal texts, with errcode 10002 (non-ASCII as \u escapes).
  struct Refusal {
    std::string target;
    const char* body;
  } refusals[] = {
      {"/submanage/project", R"({"code":-1,"errcode":10002,"msg":"\u7F3A\u5C11TOKEN\u53C2\u6570"})"},
      {"/submanage/project?token=" + MakeToken("nobody", utils::Now().Add(3600 * utils::Second)),
       R"({"code":-1,"errcode":10002,"msg":"TOKEN\u65E0\u6548!!!"})"},
  };
  for (const auto& r : refusals) EXPECT_EQ(Call(r.target).Body(), r.body) << r.target;
}

TEST_F(WebApi4, ReloadAnswersItsFailure) {
  EXPECT_EQ(CallAs("all", "/submanage/reload").Body(), R"({"code":0})");
  EXPECT_EQ(Json(Call("/submanage/reload")).IntByName("errcode", 0), 10002);
  // Naming a data source that is not configured makes the reload fail without touching the
  // database. The setting is shared by the process, so it is put back right after the call and
  // before the checks.
  SetWarningDataSource("webapi4_none");
  auto v = Json(CallAs("all", "/submanage/reload"));
  SetWarningDataSource("main");
  EXPECT_EQ(v.IntByName("code", 9), -1);
  // Only the presence of a message is required, so its wording may change without breaking the
  // test.
  EXPECT_FALSE(v.StringByName("msg", "").empty());
}

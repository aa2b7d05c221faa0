// The dashboard routes against the private MariaDB server, called through
// the route table (behind the token gate) with seeded stations.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "datasource.h"
#include "dbrows.h"
#include "log_capture.h"
#include "control_interface.h"
#include "machine_manage.h"
#include "schema.h"
#include "token.h"
#include "table_names.h"
#include "web_common.h"
#include "schema_fixture.h"
#include "servemux.h"
#include "supervalue.h"
#include "test_writes.h"

using namespace tollgate;
using PrjHttpUtils::HttpRec;
using PrjHttpUtils::HttpRequest;
using PrjHttpUtils::ResponseWriter;
using testsupport::SchemaDbs;

namespace {

// Station ids whose speed tables are made this month; a display code
// selects the table of its own text.
const std::vector<std::string> kSpeedIds = {"0a01", "C01"};

// Runs dashboard handlers inside the test process against one pair of databases that is built and
// seeded once for the suite. A test signs a token for a seeded user with As, and Call turns the
// resulting target into a request and hands it to the handler that the route table finds for its
// path. The reply text is then compared whole or parsed with Json and Column. The seeded rows are
// shared by the tests, so a change to one station shifts the expected counts of several tests.
class Dashboard : public ::testing::Test {
 protected:
  // The order matters: the databases must exist before Seed opens them, and the signing key and
  // routes must be set before a test makes a token or looks up a handler. If Build fails, the
  // assertion returns at once and dbs_ stays null.
  static void SetUpTestSuite() {
    SchemaTarget target;
    target.monthly = MonthlyTables::kOfIds;
    target.deviceIds = kSpeedIds;
    auto [dbs, err] = SchemaDbs::Build("webapi_dash", target);
    ASSERT_FALSE(err) << err.Text();
    dbs_ = new SchemaDbs(dbs);
    SetTokenSigningKey("abcdefghijkl");
    RegisterMachinemanageFunc();
    RegisterControlInterfaceFunc();
    Seed();
  }
  static void TearDownTestSuite() {
    // dbs_ is null when Build failed, and there is then nothing to drop.
    if (!dbs_) return;
    dbs_->Drop();
    delete dbs_;
  }
  void SetUp() override {
    // Points the source names "main" and "logs" at the suite's databases again before each test.
    PrjConf::ConfigDatasourceAll("main", dbs_->MainConn(), "mysql", "mysql", "", "");
    PrjConf::ConfigDatasourceAll("logs", dbs_->LogsConn(), "mysql", "mysql", "", "");
  }

  static void Seed() {
    // The five users cover the forms of fproject: '*', NULL, a list, a name with a quote and a
    // project without stations. Of the six stations, 0a05 has fstatus 0 and drops out of the
    // counts, which leaves five: 0a01 and 0a04 online, 0a02, 0a03 and 0a06 offline. The creation
    // times of 0a06 and 0a04 lie on either side of the seven-day limit, one second apart.
    auto m = dbs_->OpenMain();
    for (const char* sql : {
             "INSERT INTO sys_users (fid, fname, fpassword, fproject) VALUES ('all', 'All', 'p', '*'),"
             " ('none', 'None', 'p', NULL), ('two', 'Two', 'p', 'p1,p2'), ('quote', 'Quote', 'p', 'p''q'),"
             " ('other', 'Other', 'p', 'zz')",
             // ftid, fcode, project, state, online flag, alarm, created, mount point
             "INSERT INTO gnss_device (ftid, fcode, fproject, fstatus, fwarnstatus, falarm, fcreatetime, fmap,"
             " fgrade, fdesc, fbelong) VALUES"
             " ('0a01', 'C01', 'p1', 1, 1, 0, CURDATE(), 'MP1', NULL, NULL, NULL),"
             " ('0a02', 'C02', 'p2', 2, 0, 3, CURDATE(), 'MP2', 'g2', 'low|', 'b2'),"
             " ('0a03', 'C03', 'p3', 1, 0, 0, CURDATE() - INTERVAL 2 DAY, NULL, NULL, NULL, NULL),"
             " ('0a04', 'C04', 'p''q', 1, 1, 3, CURDATE() - INTERVAL 7 DAY - INTERVAL 1 SECOND, NULL, 'g4', 'hot|',"
             " NULL),"
             " ('0a05', 'C05', 'p1', 0, 0, 3, CURDATE(), NULL, NULL, NULL, NULL),"
             " ('0a06', 'C06', 'q', 1, 0, 0, CURDATE() - INTERVAL 7 DAY, NULL, NULL, NULL, NULL)",
             "INSERT INTO gnss_status (fid, ftime, fcpu, fram) VALUES ('0a01', '2026-01-02 03:04:05', 12.5, 40)",
             "INSERT INTO gnss_delay (fid, fdelay2) VALUES ('MP1', 1.5)",
         })
      ASSERT_FALSE(dbtest::W(m).Exec(sql).second) << sql;

    auto l = dbs_->OpenLogs();
    // 1005 reports of 0a01, one a second, and one of 0a02.
    std::string reports = "INSERT INTO gnss_real_status (fid, ftime2, fcpu, fram) VALUES ";
    // fcpu equals the report's number, so a reply shows which reports it holds. With 1005 rows, a
    // limit of 1000 must leave out numbers 0 to 4.
    for (int i = 0; i < 1005; i++) {
      if (i) reports += ",";
      reports += "('0a01', '2026-01-01 00:00:00' + INTERVAL " + std::to_string(i) + " SECOND, " +
                 std::to_string(i) + ", 1)";
    }
    // This report is newer than those of 0a01, so a query that ignored the station would return
    // fcpu 99 first.
    reports += ", ('0a02', '2027-01-01 00:00:00', 99, 1)";
    for (const std::string& sql : {
             // The elements of the braced list must share one type, hence the explicit std::string
             // around the plain literal below.
             reports,
             std::string("INSERT INTO gnss_alarm_history (fname, ftime, fmsg) VALUES"
                         " ('0a01', '2026-03-01 10:00:00', 'a|'), ('0a01', '2026-03-02 10:00:00', 'b|'),"
                         " ('0a04', '2026-03-01 10:00:00', 'c|')"),
             "INSERT INTO " + DeviceHash("0a01") + " (fid, ftime, fspeed) VALUES ('0a01', NOW(), 2.5)",
         })
      ASSERT_FALSE(dbtest::W(l).Exec(sql).second) << sql;
  }

  // Splits the target at its first '?'. Without one, q is npos, so substr(0, q) takes the whole
  // target as the path and the query stays empty. No body is set, so parameters travel in the
  // query alone.
  static ResponseWriter Call(const std::string& target, const std::string& method = "GET") {
    HttpRequest r;
    r.Method = method;
    r.RequestURI = target;
    const auto q = target.find('?');
    r.Path = target.substr(0, q);
    r.RawQuery = q == std::string::npos ? "" : target.substr(q + 1);
    ResponseWriter w;
    (*PrjHttpUtils::DefaultServeMux().Match(r.Path))(w, r);
    return w;
  }
  // A body that does not parse is recorded as a failure, but the test goes on with an empty
  // object, so later lookups fall back to their defaults instead of using a null pointer.
  static wrapper::SuperValue Json(const std::string& body) {
    auto [v, err] = wrapper::NewSVFromBuf(body);
    EXPECT_FALSE(err) << body;
    return v ? *v : wrapper::NewSVObject();
  }
  // The expiry is one hour ahead, 3600 times the length of a second.
  static std::string Token(const std::string& id) { return MakeToken(id, utils::Now().Add(3600 * utils::Second)); }
  // "route?token=...&" for the user.
  static std::string As(const std::string& user, const std::string& route) {
    // "/robot/robotstatus" gets "?token=...", while "/robot/cpumemory?id=C01" gets "&token=...".
    return route + (route.find('?') == std::string::npos ? "?" : "&") + "token=" + Token(user);
  }
  // The texts of one member of every "list" row, in order.
  static std::vector<std::string> Column(const wrapper::SuperValue& v, const std::string& member) {
    std::vector<std::string> out;
    auto list = v.ValueByName("list");
    // A reply without "list" gives an empty vector. A row without the member gives "-", so the
    // result still has one entry per row.
    for (int64_t i = 0; list && i < list->Length(); i++) out.push_back(list->ValueByIndex(i).StringByName(member, "-"));
    return out;
  }
  // Expected dates are asked of the database, so they come from the same clock as the CURDATE()
  // and NOW() of the seed.
  static std::string Scalar(const std::string& sql) {
    auto c = dbs_->OpenMain();
    return dbutils::GetFirstValAsStr(*c, "", sql);
  }

  // Owned by the suite: created in SetUpTestSuite, and dropped and deleted in TearDownTestSuite.
  static SchemaDbs* dbs_;
};

SchemaDbs* Dashboard::dbs_ = nullptr;

}  // namespace

// Needs no database. The text is split at commas without trimming, so "a, b" keeps the blank in '
// b', and empty pieces stay: "a,,b" gives three literals. Quotes and backslashes are doubled
// inside a piece, which keeps the last case one single literal.
TEST(Stranalysis, EachPieceBecomesAnEscapedLiteral) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"p1", "'p1'"},           {"p1,p2", "'p1','p2'"},   {"a, b", "'a',' b'"},
      {"", "''"},               {"a,,b", "'a','','b'"},   {"a,", "'a',''"},
      {"p'q", "'p''q'"},        {"a\\b", "'a\\\\b'"},     {"x') OR 1=1 -- ", "'x'') OR 1=1 -- '"},
  };
  for (const auto& c : cases) EXPECT_EQ(stranalysis(c.in), c.out) << c.in;
  // Both '*' and an empty list mean no restriction, which is why the users "all" and "none" get
  // the same answers below. Otherwise the text starts with " AND ", so it can only follow an
  // existing condition.
  EXPECT_EQ(ProjectCondition("d.fproject", "*"), "");
  EXPECT_EQ(ProjectCondition("d.fproject", ""), "");
  EXPECT_EQ(ProjectCondition("d.fproject", "p1,p2"), " AND d.fproject IN ('p1','p2')");
}

TEST_F(Dashboard, ProjectFilterFollowsTheCallersProjects) {
  // The statement without a project filter; the cases append the condition they expect. For "two",
  // projects p1 and p2 hold the active stations 0a01 and 0a02: sum 2, one online, one offline,
  // 0a02 counted for both maintain and fault.
  const std::string all = "SELECT COUNT(d.fid), SUM(CASE WHEN d.fwarnstatus = 0 THEN 1 ELSE 0 END), "
                          "SUM(CASE WHEN d.fwarnstatus = 1 THEN 1 ELSE 0 END), SUM(CASE WHEN d.fstatus = 2 THEN 1 "
                          "ELSE 0 END), SUM(CASE WHEN d.falarm = 3 THEN 1 ELSE 0 END) FROM gnss_device d WHERE "
                          "d.fstatus <> 0";
  struct Case {
    std::string user, status, statement;
    std::set<std::string> faults;
  } cases[] = {
      {"all", R"({"sum":5,"offline":3,"online":2,"maintain":1,"fault":2,"faultmsg":2,"maintainmsg":1,"code":0})",
       all, {"C02", "C04"}},
      {"none", R"({"sum":5,"offline":3,"online":2,"maintain":1,"fault":2,"faultmsg":2,"maintainmsg":1,"code":0})",
       all, {"C02", "C04"}},
      {"two", R"({"sum":2,"offline":1,"online":1,"maintain":1,"fault":1,"faultmsg":1,"maintainmsg":1,"code":0})",
       all + " AND d.fproject IN ('?','?')", {"C02"}},
      {"quote", R"({"sum":1,"offline":0,"online":1,"maintain":0,"fault":1,"faultmsg":1,"maintainmsg":0,"code":0})",
       all + " AND d.fproject IN ('?')", {"C04"}},
      // No station of the caller's: zeros, still "code" 0.
      {"other", R"({"sum":0,"offline":0,"online":0,"maintain":0,"fault":0,"faultmsg":0,"maintainmsg":0,"code":0})",
       all + " AND d.fproject IN ('?')", {}},
  };
  for (const auto& c : cases) {
    // The capture encloses the status call alone, because the whole output is compared and the
    // breakdown route prints a statement too.
    testing::internal::CaptureStdout();
    const auto status = Call(As(c.user, "/robot/robotstatus"));
    // The statement as printed: the caller's projects masked.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.statement + "\n") << c.user;
    EXPECT_EQ(status.Body(), c.status) << c.user;

    const auto faults = Json(Call(As(c.user, "/robot/breakdownquery")).Body());
    const auto codes = Column(faults, "fcode");
    // Compared as sets, since the order of the rows is not part of the expectation.
    EXPECT_EQ(std::set<std::string>(codes.begin(), codes.end()), c.faults) << c.user;
    // Without a matching station this route answers code -1, unlike the status route, which
    // answers zeros with code 0. The default 9 matches neither, so a missing code fails.
    EXPECT_EQ(faults.IntByName("code", 9), c.faults.empty() ? -1 : 0) << c.user;
  }
}

TEST_F(Dashboard, FilteredRoutesRefuseWithoutATokenBeforeAnyStatement) {
  // The filtered routes answer their own texts, with errcode 10002 (the
  // server writes non-ASCII as \u escapes).
  const std::string unknownUser = MakeToken("nobody", utils::Now().Add(3600 * utils::Second));
  // Two minutes past its expiry, for a user who does exist, so that the expiry is the one reason
  // to refuse.
  const std::string expired = MakeToken("two", utils::Now().Add(-120 * utils::Second));
  struct Refusal {
    std::string query, body;
  } refusals[] = {
      {"", R"({"code":-1,"errcode":10002,"msg":"\u7F3A\u5C11TOKEN\u53C2\u6570"})"},
      {"token=" + unknownUser, R"({"code":-1,"errcode":10002,"msg":"TOKEN\u65E0\u6548!!!"})"},
      {"token=" + expired, R"({"code":-1,"errcode":10002,"msg":"TOKEN expired"})"},
  };
  // The capture stays open over all the refusals below; the check for empty output at its end
  // shows that no statement was printed for them.
  testing::internal::CaptureStdout();
  // The entries end in '?' or '&' so that a refusal's query can be appended directly, the empty
  // one included.
  for (const char* route : {"/gnss/addsite?", "/robot/robotstatus?", "/robot/breakdownquery?",
                            "/robot/alarmlognum?id=C01&", "/robot/alarmlogmsg?id=C01&",
                            "/robot/boardspeed?id=C01&"}) {
    for (const auto& r : refusals) {
      // A token in the body does not count: these handlers read the query.
      HttpRequest q;
      q.Method = "POST";
      q.RequestURI = route + r.query;
      q.Path = q.RequestURI.substr(0, q.RequestURI.find('?'));
      q.RawQuery = q.RequestURI.substr(q.RequestURI.find('?') + 1);
      q.Body = R"({"token":")" + Token("two") + "\"}";
      ResponseWriter w;
      (*PrjHttpUtils::DefaultServeMux().Match(q.Path))(w, q);
      EXPECT_EQ(w.Body(), r.body) << route << r.query;
    }
  }
  // The routes that read no token stay behind the gate.
  for (const char* route : {"/robot/informationpreview", "/robot/cpumemory?id=C01", "/vey-robot/rate"}) {
    // The gate's message differs from the texts above, so it also shows which layer refused the
    // request.
    const auto v = Json(Call(route).Body());
    EXPECT_EQ(v.IntByName("code", 0), -1) << route;
    EXPECT_EQ(v.IntByName("errcode", 0), 10002) << route;
    EXPECT_EQ(v.StringByName("msg", ""), "认证失败: 缺少token参数") << route;
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  // Called outside the gate, a filtered handler reads the query's token.
  HttpRequest r;
  r.Method = "GET";
  ResponseWriter w;
  // rec serves both calls below: the second one must see the RawQuery set on r afterwards and
  // write its reply into the same w.
  HttpRec rec(w, r);
  auto [code, err] = OnHttpRobotstatus(nullptr, rec);
  // The handler hands back the code and the error and leaves the writer untouched; the JSON
  // refusal seen above appears when the call goes through the route.
  EXPECT_EQ(code, 10002);
  EXPECT_EQ(err.Text(), "缺少TOKEN参数");
  EXPECT_EQ(w.Body(), "");
  r.RawQuery = "token=" + Token("two");
  // Captured just to keep the statement out of the test's output.
  testing::internal::CaptureStdout();
  EXPECT_EQ(OnHttpRobotstatus(nullptr, rec).first, 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(Json(w.Body()).IntByName("sum", -1), 2);
}

// The stations are grouped by creation day. Comparing the whole map also catches a day that should
// be missing, such as yesterday with a count of 0.
TEST_F(Dashboard, AddsiteCountsTheLastSevenDaysByDayWithoutZeroDays) {
  const auto v = Json(Call(As("all", "/gnss/addsite")).Body());
  ASSERT_EQ(v.IntByName("code", 9), 0);
  auto list = v.ValueByName("list");
  ASSERT_TRUE(list);
  // Keyed by date, so the order of the rows does not matter; a row without "num" shows up as -1.
  std::map<std::string, int64_t> num;
  for (int64_t i = 0; i < list->Length(); i++)
    num[list->ValueByIndex(i).StringByName("date", "")] = list->ValueByIndex(i).IntByName("num", -1);
  // Today two (one inactive left out), two days ago one, seven days ago one
  // at 00:00:00; the station a second earlier is outside.
  const std::string today = Scalar("SELECT DATE_FORMAT(CURDATE(), '%Y-%m-%d')");
  const std::map<std::string, int64_t> want = {
      {today, 2},
      {Scalar("SELECT DATE_FORMAT(CURDATE() - INTERVAL 2 DAY, '%Y-%m-%d')"), 1},
      {Scalar("SELECT DATE_FORMAT(CURDATE() - INTERVAL 7 DAY, '%Y-%m-%d')"), 1},
  };
  EXPECT_EQ(num, want) << v.AsJSONBytes(false);
  // The caller's projects limit it too.
  const auto two = Json(Call(As("two", "/gnss/addsite")).Body());
  // Projects p1 and p2 leave 0a01 and 0a02, both created today, so one row with the count 2
  // remains.
  ASSERT_EQ(Column(two, "date"), std::vector<std::string>{today}) << two.AsJSONBytes(false);
  EXPECT_EQ(two.ValueByName("list")->ValueByIndex(0).IntByName("num", -1), 2);
}

// The token of "two" is used on purpose: it lists stations of other projects as well, which shows
// that this route does not filter by the caller.
TEST_F(Dashboard, InformationpreviewByCodeOnlyAndEveryStationWithoutId) {
  const auto every = Json(Call(As("two", "/robot/informationpreview")).Body());
  // No project filter, inactive stations listed, no delay column.
  const auto ids = Column(every, "ftid");
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()),
            (std::set<std::string>{"0a01", "0a02", "0a03", "0a04", "0a05", "0a06"}));
  // The set above hides repeats, so the size is what reveals a station listed twice.
  EXPECT_EQ(ids.size(), 6u);
  EXPECT_EQ(every.AsJSONBytes(false).find("fdelay2"), std::string::npos);
  EXPECT_EQ(every.IntByName("code", 9), 0);

  const auto one = Json(Call(As("all", "/robot/informationpreview?id=C01")).Body());
  ASSERT_EQ(Column(one, "ftid"), std::vector<std::string>{"0a01"}) << one.AsJSONBytes(false);
  const auto row = one.ValueByName("list")->ValueByIndex(0);
  // The delay row was seeded under 'MP1', the station's mount point in fmap, and not under its
  // station id.
  EXPECT_EQ(row.Float64ByName("fdelay2", 0), 1.5);
  EXPECT_EQ(row.Float64ByName("fcpu", 0), 12.5);
  EXPECT_EQ(row.StringByName("ftime", ""), "2026-01-02 03:04:05");
  EXPECT_EQ(row.StringByName("fmap", ""), "MP1");
  // The column was not seeded, and a NULL value is left out of the row instead of being written as
  // null.
  EXPECT_FALSE(row.Exists("ftemp"));  // NULL
  // The station id is no display code here.
  EXPECT_EQ(Call(As("all", "/robot/informationpreview?id=0a01")).Body(), R"({"code":-1})");
}

// The caller "quote" has no rights to project p1 and still gets the reports, so this route does
// not filter by project. The display code and the station id must lead to the same reports.
TEST_F(Dashboard, CpumemoryAnswersTheThousandNewestReports) {
  for (const char* id : {"C01", "0a01"}) {
    const auto v = Json(Call(As("quote", std::string("/robot/cpumemory?id=") + id)).Body());
    auto list = v.ValueByName("list");
    ASSERT_TRUE(list) << id;
    ASSERT_EQ(list->Length(), 1000);
    // Newest first: reports 1004 down to 5.
    EXPECT_EQ(list->ValueByIndex(0).IntByName("fcpu", -1), 1004);
    // Report 1004 lies 1004 seconds after midnight: 16 minutes and 44 seconds.
    EXPECT_EQ(list->ValueByIndex(0).StringByName("ftime2", ""), "2026-01-01 00:16:44");
    EXPECT_EQ(list->ValueByIndex(999).IntByName("fcpu", -1), 5);
    EXPECT_EQ(v.IntByName("code", 9), 0);
  }
  EXPECT_EQ(Call(As("all", "/robot/cpumemory?id=nobody")).Body(), R"({"code":-1})");
}

TEST_F(Dashboard, AlarmRoutesFindTheStationByCodeOrIdWithinTheCallersProjects) {
  // Unknown station: one row holding only "num".
  EXPECT_EQ(Call(As("all", "/robot/alarmlognum?id=nobody")).Body(), R"({"list":[{"num":0}],"code":0})");
  const auto num = Json(Call(As("all", "/robot/alarmlognum?id=0a02")).Body());
  const auto n = num.ValueByName("list")->ValueByIndex(0);
  // 0a02 has no row in gnss_alarm_history and still gives num 1, so num is not the number of its
  // alarm messages. The other two follow its fstatus 2 and falarm 3.
  EXPECT_EQ(n.IntByName("num", -1), 1);
  EXPECT_EQ(n.IntByName("maintain", -1), 1);
  EXPECT_EQ(n.IntByName("fault", -1), 1);

  // The history rows are stored under '0a01', so the route has to turn the display code into the
  // station id first. The newest message comes first.
  EXPECT_EQ(Call(As("two", "/robot/alarmlogmsg?id=C01")).Body(),
            R"({"list":[{"ftime":"2026-03-02 10:00:00","fmsg":"b|"},{"ftime":"2026-03-01 10:00:00","fmsg":"a|"}],)"
            R"("code":0})");
  EXPECT_EQ(Column(Json(Call(As("all", "/robot/alarmlogmsg?id=0a04")).Body()), "fmsg"),
            std::vector<std::string>{"c|"});
  // Another project's station is not the caller's.
  EXPECT_EQ(Call(As("quote", "/robot/alarmlognum?id=C01")).Body(), R"({"list":[{"num":0}],"code":0})");
  // C04 does have a message in the history, so the empty result comes from the project filter.
  EXPECT_EQ(Call(As("two", "/robot/alarmlogmsg?id=C04")).Body(), R"({"code":-1})");
}

TEST_F(Dashboard, BoardspeedReadsOnlyTheCurrentMonthsTableOfTheIdText) {
  // Both ids have a table this month. If the names were equal, the display code case below would
  // prove nothing.
  ASSERT_NE(DeviceHash("0a01"), DeviceHash("C01"));
  const std::string monthStart = Scalar("SELECT DATE_FORMAT(NOW(), '%Y-%m-01 00:00:00')");
  // An end one day ahead keeps the report seeded with NOW() inside the range.
  const std::string tomorrow = Scalar("SELECT DATE_FORMAT(NOW() + INTERVAL 1 DAY, '%Y-%m-%d %H:%i:%s')");
  // Takes copies because it edits them. Both texts must contain a blank: without one, find returns
  // npos and replace throws.
  const auto range = [](std::string from, std::string to) {
    for (auto* t : {&from, &to}) t->replace(t->find(' '), 1, "%20");
    return "&timestart=" + from + "&timeend=" + to;
  };
  const auto now = Json(Call(As("two", "/robot/boardspeed?id=0a01" + range(monthStart, tomorrow))).Body());
  ASSERT_EQ(Column(now, "fspeed").size(), 1u) << now.AsJSONBytes(false);
  EXPECT_EQ(now.ValueByName("list")->ValueByIndex(0).Float64ByName("fspeed", 0), 2.5);

  // Last month's table has a report in range: it is not read.
  const std::string lastFrom = Scalar("SELECT DATE_FORMAT(NOW() - INTERVAL 1 MONTH, '%Y-%m-01 00:00:00')");
  // Last month's name keeps the device part of the current one. The cut removes 18 characters, the
  // length of "gnss_speed_0000_00", and the database supplies a prefix with last month's year and
  // month, which also holds across a new year.
  const std::string lastTable = Scalar("SELECT CONCAT('gnss_speed_', DATE_FORMAT(NOW() - INTERVAL 1 MONTH, '%Y_%m'))") +
                                DeviceHash("0a01").substr(std::string("gnss_speed_0000_00").size());
  {
    auto l = dbs_->OpenLogs();
    // LIKE copies the column layout, so the insert without column names fits this table as well.
    ASSERT_FALSE(dbtest::W(l).Exec("CREATE TABLE " + lastTable + " LIKE " + DeviceHash("0a01")).second);
    // The report falls on the second day of last month, inside the range asked for below, so an
    // empty answer cannot come from the dates.
    ASSERT_FALSE(dbtest::W(l).Exec("INSERT INTO " + lastTable + " VALUES ('0a01', '" + lastFrom + "' + INTERVAL 1 DAY, 1)").second);
  }
  EXPECT_EQ(Call(As("all", "/robot/boardspeed?id=0a01" + range(lastFrom, monthStart))).Body(), R"({"code":-1})");
  // The display code names a table of its own, without the reports.
  EXPECT_EQ(Call(As("all", "/robot/boardspeed?id=C01" + range(monthStart, tomorrow))).Body(), R"({"code":-1})");
  // Another project's caller.
  EXPECT_EQ(Call(As("quote", "/robot/boardspeed?id=0a01" + range(monthStart, tomorrow))).Body(), R"({"code":-1})");
  // OPTIONS and an empty id: empty replies.
  EXPECT_EQ(Call(As("all", "/robot/boardspeed?id=0a01" + range(monthStart, tomorrow)), "OPTIONS").Body(), "");
  // range starts with '&', so the query begins "id=&timestart=": the parameter is present but
  // empty.
  EXPECT_EQ(Call(As("all", "/robot/boardspeed?id=" + range(monthStart, tomorrow))).Body(), "");
}

TEST_F(Dashboard, DatabaseFailuresAnswerTheFailureReplyWithOneLogLine) {
  // Must exist before the first failing call, because the two lines are checked by position in the
  // order of the calls.
  testsupport::LogCapture log;
  testing::internal::CaptureStdout();
  const std::string failed = R"({"code":-1,"errcode":503,"msg":)";
  const std::string unknown = Call(As("all", "/robot/robotstatus?datasourceid=nope")).Body();
  // rfind with position 0 tests whether the body starts with the text; the rest of the message is
  // left open.
  EXPECT_EQ(unknown.rfind(failed, 0), 0u) << unknown;
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");  // nothing built
  // A station without this month's speed table: the statement fails.
  const std::string missing =
      Call(As("all", "/robot/boardspeed?id=0a02&timestart=2026-01-01&timeend=2026-01-02")).Body();
  // Error 1146 is the server's "table doesn't exist". 0a02 is not among kSpeedIds, so no table was
  // made for it.
  EXPECT_EQ(missing.rfind(failed + R"("Error 1146)", 0), 0u) << missing;
  const auto lines = log.TypedLines();
  ASSERT_EQ(lines.size(), 2u) << log.All();
  // A data source no configuration names: the client's mistake.
  EXPECT_EQ(lines[0], "DB|WARN|a request named data source [nope], which is not configured");
  // The log line names the table derived from the id, which shows the failure belongs to this
  // statement.
  EXPECT_EQ(lines[1].rfind("SQL|WARN|SQL(SELECT t.ftime, t.fspeed FROM " + DeviceHash("0a02"), 0), 0u) << lines[1];
  EXPECT_NE(lines[1].find(")执行异常:Error 1146"), std::string::npos) << lines[1];
  // "/vey-robot/rate" answers nothing.
  EXPECT_EQ(Call(As("all", "/vey-robot/rate")).Body(), "");
}

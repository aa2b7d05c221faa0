// The host of the generic database API under "/api/web/", called through the
// route table against the schema's databases, with app.res served by the
// plug-in stub.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "datasource.h"
#include "dbrows.h"
#include "dbres.h"
#include "plugin_stub.h"
#include "prjconf.h"
#include "generic_api.h"
#include "log_capture.h"
#include "registry.h"
#include "schema.h"
#include "token.h"
#include "table_names.h"
#include "schema_fixture.h"
#include "servemux.h"
#include "supervalue.h"
#include "temp_dir.h"
#include "timeutil.h"
#include "test_writes.h"

using namespace tollgate;
using PrjHttpUtils::HttpRequest;
using PrjHttpUtils::ResponseWriter;
using testsupport::SchemaDbs;

namespace {

// Tests the generic database API in process: a request is handed to the handler that the route
// table matches, and the JSON it wrote is read back. The suite's set-up builds and seeds the
// databases once, lets a stub serve the resource package and then registers the routes, which
// downloads that package. Databases, stub, package file and registered resources are shared by the
// tests, so a test that scripts a bad package or moves the file name puts the good one back. A
// file that can't be opened reads as an empty string here.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The one device id handed to the schema build; the monthly table is seeded and queried under it.
const std::string kStation = "0a01";

// The state is static because it is built once for the suite. The suite owns the raw pointers and
// frees them in TearDownTestSuite.
class DbHost : public ::testing::Test {
 protected:
  // The order matters: data sources, signing key, stub reply, resource file name and plug-in
  // address must all be in place before RegisterDBCommFunc, which already fetches the package.
  static void SetUpTestSuite() {
    SchemaTarget target;
    target.monthly = MonthlyTables::kOfIds;
    target.deviceIds = {kStation};
    auto [dbs, err] = SchemaDbs::Build("dbhost", target);
    ASSERT_FALSE(err) << err.Text();
    // A failed build returns above, so dbs_ stays null and the tear-down can tell.
    dbs_ = new SchemaDbs(dbs);
    ConfigSources();
    SetTokenSigningKey("dbhost-key-1");
    Seed();

    stub_ = new testsupport::PluginStub();
    package_ = ReadFile(TOLLGATE_APP_RES);
    // ReadFile reports a missing file as empty text, so this is where a wrong package path shows.
    ASSERT_FALSE(package_.empty());
    stub_->Script("/plug/do", {200, "OK", package_});
    dir_ = new testsupport::TempDir();
    // Points the host at a file in the temporary directory, which is where the download lands.
    SetResFileName(dir_->File("app.res"));
    PrjConf::SetAppConfig(wrapper::NewSVObjectFromBufIfErrThenNew(
        "{\"plug-url\":\"" + stub_->URL("") + "\",\"plug-accesstoken\":\"k1234\"}"));
    RegisterDBCommFunc();
    // A resource of the test's own that echoes the host's arguments.
    PrjHttpServ::RegisterDBResEx(
        "echo",
        wrapper::NewSVObjectFromBufIfErrThenNew(
            R"({"$sel":{"type":1,"sql":"select '$fuserid$' u, '$usrProject$' p, '$table$' t"}})"),
        2, "");
  }
  // Deleting a null pointer does nothing, so the early return is needed just for the Drop, which
  // would go through dbs_.
  static void TearDownTestSuite() {
    delete stub_;
    delete dir_;
    if (!dbs_) return;
    dbs_->Drop();
    delete dbs_;
  }
  // Sets both data sources again before each test, so a test starts from the suite's own
  // connections.
  void SetUp() override { ConfigSources(); }

  static void ConfigSources() {
    PrjConf::ConfigDatasourceAll("main", dbs_->MainConn(), "mysql", "mysql", "", "");
    PrjConf::ConfigDatasourceAll("logs", dbs_->LogsConn(), "mysql", "mysql", "", "");
  }

  // The three users cover the forms of fproject: a star, nothing, and a list of two. With one
  // gnss_sub_management row each for p1, p2 and p3, a filter by p1 and p2 leaves 2 rows and no
  // filter leaves 3.
  static void Seed() {
    auto m = dbs_->OpenMain();
    for (const char* sql : {
             "INSERT INTO sys_users (fid, fname, fpassword, fproject) VALUES ('all', 'All', 'p', '*'),"
             " ('none', 'None', 'p', ''), ('two', 'Two', 'p', 'p1,p2')",
             "INSERT INTO gnss_sub_management (fcondet, fproject, fuserid) VALUES ('a', 'p1', 'x'),"
             " ('b', 'p2', 'x'), ('c', 'p3', 'x')",
         })
      ASSERT_FALSE(dbtest::W(m).Exec(sql).second) << sql;
    auto l = dbs_->OpenLogs();
    // The station's table gets two rows named 0a01 and one named 0a02, so a query that ignores its
    // id would return 3 instead of 2. MP1 gets one row each on 2, 3 and 5 January for the time
    // ranges. On a failure the message runs the statement again to get the error text.
    for (const std::string& sql : {
             "INSERT INTO " + Hash(kStation) + " (fname, fgrade, ftime) VALUES ('0a01', 'l1', NOW()),"
             " ('0a01', 'l2', NOW()), ('0a02', 'other', NOW())",
             std::string("INSERT INTO gnss_mp_offline_statistic_log (fmpid, fofflinestart, fofflineend, ftime)"
                         " SELECT 'MP1', t, t, t FROM (SELECT TIMESTAMP '2026-01-02 10:00:00' t UNION ALL"
                         " SELECT '2026-01-03 10:00:00' UNION ALL SELECT '2026-01-05 10:00:00') d"),
         })
      ASSERT_FALSE(dbtest::W(l).Exec(sql).second) << sql << dbtest::W(l).Exec(sql).second.Text();
  }

  // Builds the request by hand and calls the handler directly, without a socket. The target is cut
  // at the first question mark: "/api/web/echo/get?token=x" gives the path "/api/web/echo/get" and
  // the raw query "token=x"; without one the whole target is the path. The JSON content type is
  // set just for a body that isn't empty.
  static ResponseWriter Call(const std::string& target, const std::string& body = "",
                             const std::string& method = "POST") {
    HttpRequest r;
    r.Method = method;
    r.RequestURI = target;
    const auto q = target.find('?');
    r.Path = target.substr(0, q);
    r.RawQuery = q == std::string::npos ? "" : target.substr(q + 1);
    r.Body = body;
    if (!body.empty()) r.Headers.emplace_back("Content-Type", "application/json; charset=utf-8");
    ResponseWriter w;
    (*PrjHttpUtils::DefaultServeMux().Match(r.Path))(w, r);
    return w;
  }
  // Text that doesn't parse fails the test but yields an empty object, so later lookups give their
  // defaults. Callers therefore pass a default that differs from the value they expect, such as -9
  // where 0 is wanted.
  static wrapper::SuperValue Json(const ResponseWriter& w) {
    auto [v, err] = wrapper::NewSVFromBuf(w.Body());
    EXPECT_FALSE(err) << w.Body();
    return v ? *v : wrapper::NewSVObject();
  }
  // Appends a token for the user that runs out in an hour, joined by "&" if the route already has
  // a query and by "?" if not.
  static std::string As(const std::string& user, const std::string& route) {
    return route + (route.find('?') == std::string::npos ? "?" : "&") +
           "token=" + MakeToken(user, utils::Now().Add(3600 * utils::Second));
  }

  static SchemaDbs* dbs_;
  static testsupport::PluginStub* stub_;
  static testsupport::TempDir* dir_;
  static std::string package_;
};
SchemaDbs* DbHost::dbs_ = nullptr;
testsupport::PluginStub* DbHost::stub_ = nullptr;
testsupport::TempDir* DbHost::dir_ = nullptr;
std::string DbHost::package_;

// Later tests ask the stub again, so the number of requests is checked as a minimum and the target
// on the first one, which registration made. The file must equal the served package byte for byte.
TEST_F(DbHost, DownloadsThePackageAtRegistration) {
  auto reqs = stub_->Requests();
  ASSERT_GE(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/plug/do?id=nimbra&accesstoken=k1234&action=pack&projectid=vey-morvane&uuid=");
  EXPECT_EQ(ReadFile(dir_->File("app.res")), package_);
  for (const char* id : {"monitorlog", "monitorlog2", "receiverlog", "caster_log", "cpulist", "cpulisttest3",
                         "mpoffline", "submanage", "mplist", "caster"})
    EXPECT_TRUE(PrjHttpServ::GetDBRes(id).has_value()) << id;
}

// The arguments may come from the JSON body or from the query with the prefix "args."; both must
// lead to the same two rows.
TEST_F(DbHost, MonthlyTableOfEveryQueryVerb) {
  struct Case {
    std::string target;
    std::string body;
    int rows;  // -1: one row in "data"
  } cases[] = {
      {"/api/web/monitorlog/list", R"({"args":{"id":"0a01"}})", 2},
      {"/api/web/monitorlog/", R"({"args":{"id":"0a01"}})", 2},
      {"/api/web/monitorlog/other", R"({"args":{"id":"0a01"}})", 2},
      {"/api/web/monitorlog/get", R"({"args":{"id":"0a01"}})", -1},
      {"/api/web/monitorlog/list?args.id=0a01", "", 2},
      // a client's own table is not taken
      {"/api/web/monitorlog/list?args.table=gnss_device", R"({"args":{"id":"0a01","table":"gnss_device"}})", 2},
  };
  for (const auto& c : cases) {
    auto v = Json(Call(As("all", c.target), c.body));
    ASSERT_EQ(v.IntByName("code", -9), 0) << c.target << " " << v.ToString();
    // "get" answers with a single object under "data", the other verbs with an array.
    if (c.rows < 0) {
      EXPECT_EQ(v.StringByPath("data.fname", ""), "0a01") << c.target;
    } else {
      EXPECT_EQ(v.ValueByName("data")->Length(), c.rows) << c.target;
    }
  }
}

// The first case runs from 2 January to 23:00 on 3 January and so takes two of the three MP1 rows,
// leaving out 5 January. A start time of today makes the host put in its own end time.
TEST_F(DbHost, MpofflineEndTime) {
  const std::string today = utils::Now(TableNameClock()).Local().Format("2006-01-02");
  struct Case {
    std::string query;
    std::string args;
    int rows;
  } cases[] = {
      {"", R"({"sta_time":"2026-01-02 00:00:00","end_time":"2026-01-03 23:00:00"})", 2},
      {"args.end_time=2026-01-03%2023:00:00", R"({"sta_time":"2026-01-02"})", 2},
      // not a date: never put in as the host's own value
      {"args.end_time=1%20or%201=1", R"({"sta_time":"2026-01-02"})", 0},
      // today: the current hour, whatever the request says
      {"", R"({"sta_time":")" + today + R"( 00:00:00","end_time":"2000-01-01"})", 1},
      {"", R"({"sta_time":")" + today + R"(","end_time":"2000-01-01"})", 1},
  };
  // The current time cut to the hour: at 14:37:20 it ends in 14:00:00. One MP2 row lies on that
  // hour and one a second later, so the expected single row shows that the end is the hour itself,
  // included, and not the present moment.
  const std::string hour = utils::Now(TableNameClock()).Local().Format("2006-01-02 15:00:00");
  auto l = dbs_->OpenLogs();
  ASSERT_FALSE(dbtest::W(l).Exec("INSERT INTO gnss_mp_offline_statistic_log (fmpid, fofflinestart, fofflineend, ftime) SELECT 'MP2', t, t, t"
                       " FROM (SELECT TIMESTAMP '" + hour + "' t UNION ALL SELECT TIMESTAMP '" + hour +
                       "' + INTERVAL 1 SECOND) d")
                   .second);
  for (const auto& c : cases) {
    std::string target = "/api/web/mpoffline/list";
    if (!c.query.empty()) target += "?" + c.query;
    auto v = Json(Call(As("all", target), R"({"args":)" + c.args + "}"));
    // A refusal passes for the malformed end time; if the host answers with code 0 instead, the
    // data must be empty.
    if (c.rows == 0 && v.IntByName("code", -9) != 0) continue;  // refused outright is fine too
    ASSERT_EQ(v.IntByName("code", -9), 0) << target << " " << v.ToString();
    const auto data = v.ValueByName("data");
    int n = 0;
    for (int i = 0; i < data->Length(); i++) n++;
    EXPECT_EQ(n, c.rows) << target << " " << c.args << " " << v.ToString();
  }
  // The rule belongs to the list: "get" and other query verbs keep the
  // request's end time; an empty verb is a list.
  struct VerbCase {
    // Here rows is a flag, 1 for some rows and 0 for none. The requested end in 2000 lies before
    // the start, so a verb that keeps it finds nothing, while one that replaces it finds the MP2
    // row on the hour.
    const char* verb;
    int rows;
  } verbs[] = {{"get", 0}, {"other", 0}, {"", 1}, {"list", 1}};
  for (const auto& c : verbs) {
    auto v = Json(Call(As("all", std::string("/api/web/mpoffline/") + c.verb),
                       R"({"args":{"fmpid":"MP2","sta_time":")" + today + R"( 00:00:00","end_time":"2000-01-01"}})"));
    ASSERT_EQ(v.IntByName("code", -9), 0) << c.verb << " " << v.ToString();
    EXPECT_EQ(v.ValueByName("data")->Length() > 0 ? 1 : 0, c.rows) << c.verb << " " << v.ToString();
  }
  // The table is shared by the suite, so the MP2 rows are taken out again.
  ASSERT_FALSE(dbtest::W(l).Exec("DELETE FROM gnss_mp_offline_statistic_log WHERE fmpid='MP2'").second);
}

// The limits of a 64-bit integer must not wrap into a small or negative offset. Page 3 with the
// largest page size would start at 2 × 9223372036854775807, which wraps to -2 in 64 bits; the
// expected result is no rows. A negative page and size count as a first page with every row.
TEST_F(DbHost, PagingNumbersAtTheirExtremes) {
  const std::string target = As("all", "/api/web/submanage/list");
  auto all = Json(Call(target, R"({"page":1})"));
  // The baseline is read and not fixed at 3, because another test adds a row to this table.
  const int64_t count = all.IntByName("allcount", -1);
  ASSERT_GE(count, 3) << all.ToString();
  struct Case {
    const char* body;
    bool rows;  // every row, else none
  } cases[] = {
      {R"({"page":9223372036854775807})", false},
      {R"({"page":2,"pagesize":9223372036854775807})", false},
      {R"({"page":3,"pagesize":9223372036854775807})", false},
      {R"({"page":1,"pagesize":9223372036854775807})", true},
      {R"({"page":-9223372036854775808,"pagesize":-9223372036854775807})", true},
      {R"({"page":"9223372036854775807"})", false},
  };
  for (const auto& c : cases) {
    auto v = Json(Call(target, c.body));
    ASSERT_EQ(v.IntByName("code", -9), 0) << c.body << " " << v.ToString();
    // The total stays the same even for a page past the end.
    EXPECT_EQ(v.IntByName("allcount", -1), count) << c.body;
    EXPECT_EQ(v.ValueByName("data")->Length(), c.rows ? count : 0) << c.body;
  }
}

TEST_F(DbHost, DbNameOnlyOfTheApplicationsDataSources) {
  // the logs database is one of ours: the statement runs there (and finds
  // no such table)
  auto logs = Json(Call(As("all", "/api/web/submanage/list"), R"({"__dbname":")" + dbs_->LogsDb() + "\"}"));
  // The failure is the proof: the message names the table with the logs database in front, so the
  // name was accepted and the statement ran there.
  EXPECT_EQ(logs.IntByName("code", 0), -1) << logs.ToString();
  EXPECT_NE(logs.StringByName("msg", "").find(dbs_->LogsDb() + ".gnss_sub_management"), std::string::npos)
      << logs.ToString();
  // Schemas of the server itself are refused with 504. The name comes in the query here and in the
  // body above, so both ways are covered.
  for (const char* name : {"mysql", "information_schema", "performance_schema"}) {
    auto v = Json(Call(As("all", std::string("/api/web/submanage/list?__dbname=") + name)));
    EXPECT_EQ(v.IntByName("code", 0), -1) << name << " " << v.ToString();
    EXPECT_EQ(v.IntByName("errcode", 0), 504) << name;
    EXPECT_EQ(v.StringByName("msg", ""), "[main]数据库名称不合法") << name;
  }
}

// The echo resource selects its placeholders as text, so the reply shows what the host put in. One
// that was not filled comes back as itself: "$usrProject$" means that no project list was set, as
// for the users with a star and with nothing. For "two" the field p1,p2 becomes the quoted list
// 'p1','p2'. Values sent by the client under the same names must not show up, neither from the
// query nor from the body.
TEST_F(DbHost, CallerArgumentsAreTheHostsOwn) {
  struct Case {
    std::string user;
    std::string query;
    std::string body;
    std::string u, p, t;
  } cases[] = {
      {"two", "", "", "two", "'p1','p2'", "$table$"},
      {"all", "", "", "all", "$usrProject$", "$table$"},
      {"none", "", "", "none", "$usrProject$", "$table$"},
      {"two", "args.fuserid=all&args.usrProject='p3'&args.table=x",
       R"({"args":{"fuserid":"all","usrProject":"'p3'","table":"y"}})", "two", "'p1','p2'", "$table$"},
      {"all", "args.usrProject='p3'", R"({"args":{"usrProject":"'p3'","table":"y"}})", "all", "$usrProject$",
       "$table$"},
  };
  for (const auto& c : cases) {
    std::string target = "/api/web/echo/get";
    if (!c.query.empty()) target += "?" + c.query;
    auto v = Json(Call(As(c.user, target), c.body));
    ASSERT_EQ(v.IntByName("code", -9), 0) << c.user << " " << v.ToString();
    EXPECT_EQ(v.StringByPath("data.u", ""), c.u) << c.user << c.query;
    EXPECT_EQ(v.StringByPath("data.p", ""), c.p) << c.user << c.query;
    EXPECT_EQ(v.StringByPath("data.t", ""), c.t) << c.user << c.query;
  }
  // the project filter of a real resource
  auto two = Json(Call(As("two", "/api/web/submanage/list"), R"({"args":{"usrProject":"'p3'"}})"));
  // The request asks for p3, yet the user's own p1 and p2 decide. Both counts rest on the seeded
  // rows alone, so this test has to run before the one that adds a row to the table.
  EXPECT_EQ(two.ValueByName("data")->Length(), 2) << two.ToString();
  auto all = Json(Call(As("all", "/api/web/submanage/list")));
  EXPECT_EQ(all.ValueByName("data")->Length(), 3) << all.ToString();
}

// The text "$userid$" as a column value is replaced by the name of the caller before the row is
// stored. The row stays in the table for the tests that follow.
TEST_F(DbHost, UserIdValueIsStored) {
  auto v = Json(Call(As("two", "/api/web/submanage/add"),
                     R"({"data":{"fcondet":"uid","fproject":"p1","fuserid":"$userid$"}})"));
  ASSERT_EQ(v.IntByName("code", -9), 0) << v.ToString();
  auto m = dbs_->OpenMain();
  EXPECT_EQ(dbutils::GetFirstValAsStr(*m, "<none>", "SELECT fuserid FROM gnss_sub_management WHERE fcondet='uid'"),
            "two");
}

// The direct INSERT goes past the host, so the map in memory can't know MPDIRECT until a reload.
TEST_F(DbHost, MountPointsReloadOnlyAfterARowChanged) {
  auto m = dbs_->OpenMain();
  ASSERT_FALSE(dbtest::W(m).Exec("INSERT INTO mp_info (fname) VALUES ('MPDIRECT')").second);
  EXPECT_FALSE(mpMsgMap().Contain("MPDIRECT"));
  // An update that matches no row still succeeds, but it must not set off the reload.
  auto none = Json(Call(As("all", "/api/web/mplist/update"), R"({"data":{"fname":"NOSUCH","ftype":1}})"));
  EXPECT_EQ(none.IntByName("code", -9), 0) << none.ToString();
  EXPECT_FALSE(mpMsgMap().Contain("MPDIRECT"));
  auto add = Json(Call(As("all", "/api/web/mplist/add"), R"({"data":{"fname":"MPNEW","ftype":2}})"));
  ASSERT_EQ(add.IntByName("code", -9), 0) << add.ToString();
  EXPECT_TRUE(mpMsgMap().Contain("MPNEW"));
  // MPDIRECT appears along with MPNEW, so the add reads the whole table again and doesn't just put
  // in its own row.
  EXPECT_TRUE(mpMsgMap().Contain("MPDIRECT"));
}

TEST_F(DbHost, PreflightTokenAndShortPaths) {
  // A preflight request carries no token and must be answered all the same, with the header for
  // other origins.
  auto pre = Call("/api/web/monitorlog/list", "", "OPTIONS");
  EXPECT_EQ(pre.Body(), R"({"code":0})");
  EXPECT_FALSE(pre.GetHeader("Access-Control-Allow-Origin").empty());

  auto noToken = Json(Call("/api/web/mplist/list"));
  EXPECT_EQ(noToken.IntByName("code", 0), -1);
  EXPECT_EQ(noToken.IntByName("errcode", 0), 10002);
  // The token itself is valid, but its user isn't in sys_users; the answer is the same 10002 as
  // without a token.
  auto gone = Json(Call(As("nosuchuser", "/api/web/mplist/list")));
  EXPECT_EQ(gone.IntByName("errcode", 0), 10002);

  // A path without a slash after the resource name gets an empty body, not a JSON error.
  EXPECT_EQ(Call(As("all", "/api/web/mplist")).Body(), "");
  auto unknown = Json(Call(As("all", "/api/web/nosuch/list")));
  EXPECT_EQ(unknown.IntByName("code", 0), -1);
  EXPECT_EQ(unknown.IntByName("errcode", 0), 503);

  // a body that is not sent as JSON is not read
  HttpRequest r;
  // Built by hand because Call would mark the body as JSON. The body names another resource, so an
  // answer from echo shows that the path decided and the body was ignored.
  r.Method = "POST";
  r.Path = "/api/web/echo/get";
  r.RequestURI = As("two", r.Path);
  r.RawQuery = r.RequestURI.substr(r.RequestURI.find('?') + 1);
  r.Body = R"({"__resid":"mplist"})";
  r.Headers.emplace_back("Content-Type", "text/plain");
  ResponseWriter w;
  (*PrjHttpUtils::DefaultServeMux().Match(r.Path))(w, r);
  EXPECT_EQ(Json(w).StringByPath("data.u", ""), "two") << w.Body();
}

// A resource whose $sel writes (as a replaced app.res may hold) lands
// nothing: the server refuses it, and the reply is a failure.
TEST_F(DbHost, ASelThatWritesIsRefusedWithAFailure) {
  // The second statement would turn the session's later transactions to read-write, so it has to
  // be refused like the write itself. Each pass registers "writes" anew with its own statement.
  for (const char* sql : {"update gnss_sub_management set fuserid = 'w'",
                          "SET SESSION TRANSACTION READ WRITE"}) {
    PrjHttpServ::RegisterDBResEx(
        "writes", wrapper::NewSVObjectFromBufIfErrThenNew(std::string(R"({"$sel":{"type":1,"sql":")") + sql + "\"}}"),
        2, "");
    auto w = Call(As("all", "/api/web/writes/list"));
    auto v = Json(w);
    EXPECT_NE(v.IntByName("code", 0), 0) << sql << ": " << w.Body();
  }
  auto m = dbs_->OpenMain();
  // The default of -1 keeps a failed count from passing as 0 rows.
  EXPECT_EQ(dbutils::GetFirstValAsInt64(*m, -1, "SELECT COUNT(*) FROM gnss_sub_management WHERE fuserid = 'w'"), 0);
}

// Each bad reply is checked for three things: the message, the untouched file and the definitions
// still in use. The test ends with the full package installed, as the tests after it need it.
TEST_F(DbHost, ResUpdateKeepsFileAndDefinitionsOnFailure) {
  auto refused = Json(Call("/api/sys/res/update"));
  EXPECT_EQ(refused.IntByName("errcode", 0), 10002);

  const std::string before = ReadFile(dir_->File("app.res"));
  // A whole package past the reader's bound: valid, with one more resource.
  std::string big = package_.substr(0, package_.rfind('}'));
  // The last brace was cut off above, so this adds one more member and closes the object again.
  // Its note is 5 << 20 = 5242880 bytes long, past the limit of 4194304.
  big += R"(,"big":{"$sel":{"sql":"select 1","note":")" + std::string(5 << 20, 'a') + "\"}}}";
  // Shows that the large package parses, so its size is the one reason left to refuse it.
  ASSERT_FALSE(wrapper::NewSVFromBuf(big).second);
  testsupport::StubReply endless{200, "OK", std::string(1 << 20, ' ')};
  // Announces 2^40 bytes, so this reply is too large by its stated length, while the large package
  // is too large by its content.
  endless.contentLength = int64_t{1} << 40;
  endless.endless = true;
  // Must outlive the case table, which keeps a pointer into this string.
  const std::string tooLarge = "reply larger than 4194304 bytes";
  struct Case {
    testsupport::StubReply reply;
    const char* msg;  // "" any
  } cases[] = {
      {{404, "Not Found", "no"}, "404 Not Found"},
      {{200, "OK", "{garbage"}, ""},
      // the plug-in's error reply, and other JSON that is no resource list
      {{200, "OK", R"({"code":-1,"msg":"plug-in busy"})"}, "plug-in busy"},
      {{200, "OK", R"({"code":0,"msg":"ok"})"}, R"(not a resource list: entry "code" is not an object)"},
      {{200, "OK", R"("busy")"}, "not a resource list: neither an object nor an array"},
      // packages without a resource (a service in maintenance, a wrong project id)
      {{200, "OK", "{}"}, "not a resource list: no resource"},
      {{200, "OK", "[]"}, "not a resource list: no resource"},
      {{200, "OK", R"({"list":[]})"}, "not a resource list: no resource"},
      {{200, "OK", R"({"list":{}})"}, "not a resource list: no resource"},
      {{200, "OK", R"({"code":0,"list":[{"id":"a"},{"conf":{}}]})"}, R"(not a resource list: entry "0" has no "conf")"},
      // replies of other shapes, whose members are no resources
      {{200, "OK", R"({"error":{"message":"maintenance"}})"},
       R"(not a resource list: entry "error" has neither "$sel" nor "$update")"},
      {{200, "OK", R"({"data":{"items":[]}})"}, R"(not a resource list: entry "data" has neither "$sel" nor "$update")"},
      // more than the reader takes, announced or not
      {{200, "OK", big}, tooLarge.c_str()},
      {endless, tooLarge.c_str()},
  };
  for (const auto& c : cases) {
    stub_->Script("/plug/do", c.reply);
    auto w = Call(As("all", "/api/sys/res/update"));
    auto v = Json(w);
    EXPECT_EQ(v.IntByName("code", 0), -1) << w.Body();
    if (*c.msg) {
      EXPECT_EQ(v.StringByName("msg", ""), c.msg) << w.Body();
    }
    // The reply goes to a client, so neither the access token nor the port of the plug-in's
    // address may be in it.
    EXPECT_EQ(w.Body().find("k1234"), std::string::npos) << w.Body();
    EXPECT_EQ(w.Body().find(std::to_string(stub_->Port())), std::string::npos) << w.Body();
    // Compared inside EXPECT_TRUE, so that a mismatch prints the short message and not two whole
    // packages.
    EXPECT_TRUE(ReadFile(dir_->File("app.res")) == before) << "app.res replaced";
    // Queries a resource after each refusal, since the file could be intact while the definitions
    // in memory were lost.
    EXPECT_EQ(Json(Call(As("all", "/api/web/mplist/list"))).IntByName("code", -9), 0) << c.reply.body.substr(0, 80);
  }
  // what a restart would load is the old package too
  EXPECT_EQ(ReloadResFromLocal().first, 10);
  // nothing is left beside the file
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_->path()), {}), 1);
  // a good package replaces the set: one resource fewer
  auto smaller = wrapper::NewSVObjectFromBufIfErrThenNew(package_);
  // Taking out one of the ten resources makes the swap visible: n falls to 9 and "caster" is gone,
  // so old entries are dropped and not merged with the new ones.
  smaller.RemoveKey("caster");
  stub_->Script("/plug/do", {200, "OK", smaller.ToString()});
  auto ok = Json(Call(As("all", "/api/sys/res/update")));
  EXPECT_EQ(ok.IntByName("code", -9), 0) << ok.ToString();
  EXPECT_EQ(ok.IntByName("n", 0), 9);
  EXPECT_FALSE(PrjHttpServ::GetDBRes("caster").has_value());
  // Brings back the tenth resource and the good reply for the tests that follow.
  stub_->Script("/plug/do", {200, "OK", package_});
  EXPECT_EQ(Json(Call(As("all", "/api/sys/res/update"))).IntByName("n", 0), 10);
}

// app.res a link to a FIFO: a good package is refused and the FIFO stays.
TEST_F(DbHost, ResUpdateWritesOnlyOverARegularFile) {
  const std::string kept = ResFileName();
  testsupport::TempDir d;
  const std::string fifo = d.File("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The configured name is a link, so the host has to look at what it leads to; the link alone
  // wouldn't show the FIFO.
  ASSERT_EQ(::symlink(fifo.c_str(), d.File("app.res").c_str()), 0);
  SetResFileName(d.File("app.res"));
  stub_->Script("/plug/do", {200, "OK", package_});
  auto v = Json(Call(As("all", "/api/sys/res/update")));
  // The file name is global state. It is put back right after the call, before an ASSERT below
  // could leave the test.
  SetResFileName(kept);
  EXPECT_EQ(v.IntByName("code", 0), -1) << v.ToString();
  EXPECT_EQ(v.StringByName("msg", ""),
            "resource file \"" + d.File("app.res") + "\" is not a regular file (a FIFO): not replaced");
  struct stat st {};
  // Looks at the FIFO under its own name, to see that it was neither removed nor replaced by a
  // file.
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  // The two entries are the FIFO and the link to it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(d.path()), {}), 2);  // nothing left beside it
  EXPECT_EQ(Json(Call(As("all", "/api/web/mplist/list"))).IntByName("code", -9), 0);
}

// A start without the file: a refused package is not installed and not
// taken for a load.
TEST_F(DbHost, StartWithoutTheFileInstallsNoRefusedPackage) {
  const std::string kept = ResFileName();
  const std::string big = R"({"big":{"note":")" + std::string(5 << 20, 'a') + "\"}}";
  for (const auto& [body, why] : std::vector<std::pair<std::string, std::string>>{
           {R"({"code":-1,"msg":"plug-in busy"})", "plug-in busy"},
           {R"({"list":[]})", "not a resource list: no resource"},
           {big, "reply larger than 4194304 bytes"}}) {
    // A new directory for each reply, so there is no file to load and the host has to download.
    testsupport::TempDir fresh;
    SetResFileName(fresh.File("app.res"));
    stub_->Script("/plug/do", {200, "OK", body});
    // Must exist before the call whose messages it collects.
    testsupport::LogCapture log;
    CheckLocalResFile();
    SetResFileName(kept);
    // Zero entries means that neither the refused package nor a temporary file was left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(fresh.path()), {}), 0) << why;
    const std::string all = log.All();
    // The line break right after the reason pins the end of the message, so nothing such as an
    // address can follow it.
    EXPECT_NE(all.find("下载资源异常:" + why + "\n"), std::string::npos) << all.substr(0, 400);
    EXPECT_NE(all.find("加载资源异常:"), std::string::npos) << all.substr(0, 400);
    EXPECT_EQ(all.find("加载资源成功"), std::string::npos) << all.substr(0, 400);
  }
  stub_->Script("/plug/do", {200, "OK", package_});
}

// Two readers query without pause while the package is swapped 20 times; a moment without
// definitions would show up as a failed query.
TEST_F(DbHost, QueriesDuringSwapsFindTheirResource) {
  stub_->Script("/plug/do", {200, "OK", package_});
  std::atomic<bool> stop{false};
  std::atomic<int> missed{0}, done{0};
  const std::string target = As("all", "/api/web/mplist/list");
  std::vector<std::thread> readers;
  for (int i = 0; i < 2; i++) {
    // The threads hold references to this test's locals, so nothing may leave the test before the
    // joins; an ASSERT in between could.
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto w = Call(target);
        if (Json(w).IntByName("code", -9) != 0) missed++;
        done++;
      }
    });
  }
  for (int i = 0; i < 20; i++) EXPECT_EQ(Json(Call(As("all", "/api/sys/res/update"))).IntByName("code", -9), 0);
  while (done.load() < 20) std::this_thread::yield();
  // Set only after 20 queries are done, so the test can't pass without the readers having run.
  stop = true;
  for (auto& t : readers) t.join();
  // Read after the joins, when no reader can raise the count any more.
  EXPECT_EQ(missed.load(), 0);
}

}  // namespace

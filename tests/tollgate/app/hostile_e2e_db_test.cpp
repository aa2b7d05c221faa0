// Hostile requests against the built program: each case goes out as raw
// text on a fresh connection (so heads the client libraries refuse to build
// can be sent), its reply is checked, and "/hello" must still answer after
// it. Add a case by adding a row; "$TOKEN" in the target, the headers or the
// body stands for a valid login token of user "alice" (project "p1").
// Requests whose traces in the program's log matter have a table of their
// own.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "app_harness.h"
#include "dbrows.h"
#include "eventually.h"
#include "http_peer.h"
#include "supervalue.h"
#include "test_writes.h"

using testsupport::AppHarness;
using testsupport::AppOptions;
using testsupport::Eventually;
using testsupport::HttpPeer;
using testsupport::Json;
using namespace std::chrono_literals;

namespace {

struct HostileCase {
  std::string name;
  std::string method;
  std::string target;
  std::string headers;  // extra header lines, each ending in "\r\n"
  std::string body;
  int status;           // expected reply status
  std::string bodyHas;  // expected part of the reply body
  int rows = -1;        // length of the reply's "data" or "list"; -1: not checked
  std::string bodyLacks = {};
  std::string sql = {};  // a query on the main database afterwards, and its first value soon after
  std::string sqlValue = {};
};

const std::string kDb = "hostile_e2e";
const std::string kTooLarge = "Request Header Fields Too Large";
const std::string kJson = "Content-Type: application/json\r\n";
const std::string kChunked = "Transfer-Encoding: chunked\r\n";
const std::string kMaxInt = "9223372036854775807";
const std::string kMinInt = "-9223372036854775808";
// Rows of mp_info and gnss_delay in the seed.
constexpr int kMps = 3;
constexpr int kDelays = 12;
// Reply texts, non-ASCII written as escapes.
const std::string kBadDbName = R"("msg":"[main]\u6570\u636E\u5E93\u540D\u79F0\u4E0D\u5408\u6CD5")";
const std::string kWrongPass = R"(\u5BC6\u7801\u9519\u8BEF)";

// Header lines of about n bytes in all, none of them large.
std::string ManyFields(size_t n) {
  std::string out;
  for (int i = 0; out.size() < n; ++i) out += "X-Fill-" + std::to_string(i) + ": " + std::string(1000, 'f') + "\r\n";
  return out;
}

std::vector<HostileCase> Cases() {
  const std::string mplist = "/api/web/mplist/list?token=$TOKEN";
  const std::string qry = "/api/web/dbcomm/qry?token=$TOKEN";
  const std::string delays = R"({"id":"basic.goods","table":"gnss_delay",)";
  std::vector<HostileCase> cases = {
      // Header fields: the server reads at most 64 KiB of request line and
      // of header fields; a field name or value over 65533 bytes never fits.
      {"oversized header name", "GET", "/hello", std::string(65534, 'N') + ": v\r\n", "", 431, kTooLarge},
      {"oversized header value", "GET", "/hello", "X-Big: " + std::string(65534, 'v') + "\r\n", "", 431, kTooLarge},
      {"header value near the limit", "GET", "/hello", "X-Big: " + std::string(65400, 'v') + "\r\n", "", 200,
       "hello world"},
      {"header block over the limit", "GET", "/hello", ManyFields(70000), "", 431, kTooLarge},
      {"request target over the limit", "GET", "/hello?x=" + std::string(70000, 'q'), "", "", 431, kTooLarge},
      {"malformed request line", "GET", "/hello junk", "", "", 400, "Bad Request"},
      {"header line without a colon", "GET", "/hello", "NoColonHere\r\n", "", 400, "Bad Request"},
      // Chunk lines and trailers are held to the same 64 KiB.
      {"chunked trailer over the limit", "POST", "/hello", kChunked,
       "3\r\nabc\r\n0\r\nX-T: " + std::string(70000, 't') + "\r\n\r\n", 431, kTooLarge},
      {"chunk extension over the limit", "POST", "/hello", kChunked,
       "3;x=" + std::string(70000, 'e') + "\r\nabc\r\n0\r\n\r\n", 431, kTooLarge},

      // Paging numbers at the ends of 64 bits: a page too far out to
      // address is past every row; a size below 1 means no limit.
      {"list page at the maximum", "POST", mplist, kJson, R"({"page":)" + kMaxInt + "}", 200,
       R"("allcount":)" + std::to_string(kMps), 0},
      {"list second page of the largest size", "POST", mplist, kJson,
       R"({"page":2,"pagesize":)" + kMaxInt + "}", 200, R"("allpage":1)", 0},
      {"list first page of the largest size", "POST", mplist, kJson,
       R"({"page":1,"pagesize":)" + kMaxInt + "}", 200, R"("code":0)", kMps},
      {"list page and size at the minimum", "POST", mplist, kJson,
       R"({"page":)" + kMinInt + R"(,"pagesize":-9223372036854775807})", 200, R"("allpage":0)", kMps},
      {"list page that is no number", "POST", mplist, kJson, R"({"page":"abc"})", 200,
       R"("allcount":)" + std::to_string(kMps), kMps},
      {"list page at the maximum in the URL", "POST", mplist + "&page=" + kMaxInt, kJson, "{}", 200,
       R"("code":0)", kMps, "allcount"},
      {"list position and count at the maximum", "POST", mplist, kJson,
       R"({"posi":)" + kMaxInt + R"(,"num":)" + kMaxInt + "}", 200, R"("code":0)", 0},
      {"query page at the maximum", "POST", qry, kJson, delays + R"("page":)" + kMaxInt + R"(,"pagesize":10})",
       200,
       R"({"allcount":)" + std::to_string(kDelays) + R"(,"allpage":)" + std::to_string((kDelays + 9) / 10) +
           R"(,"list":[],"code":0})",
       0},
      {"query third page of the largest size", "POST", qry, kJson,
       delays + R"("page":3,"pagesize":)" + kMaxInt + "}", 200, R"("allpage":1,"list":[])", 0},
      {"query page at the minimum", "POST", qry, kJson, delays + R"("page":)" + kMinInt + R"(,"pagesize":10})",
       200, R"("code":0)", kDelays},

      // A database name of the request only among the application's own.
      {"write to a foreign database", "POST", "/api/web/mplist/add?token=$TOKEN", kJson,
       R"({"__dbname":"mysql","data":{"fname":"X"}})", 200, R"({"code":-1,"errcode":503,)" + kBadDbName + "}", -1,
       "", "SELECT COUNT(*) FROM mp_info WHERE fname = 'X'", "0"},
      {"list on the logs database", "POST", "/api/web/submanage/list?token=$TOKEN", kJson,
       R"({"__dbname":")" + kDb + R"(_logs"})", 200,
       R"({"code":-1,"errcode":504,"msg":"Error 1146 (42S02): Table ')" + kDb +
           "_logs.gnss_sub_management' doesn't exist\"}"},

      // Empty caster passwords ("mp-initial-pass" is empty too).
      {"mount point with an empty password", "GET", "/ntripcaster/conf/mpinfo?reqservice=HE1&pass=", "", "", 200,
       kWrongPass},
      {"mount point without a password", "GET", "/ntripcaster/conf/mpinfo?reqservice=HE1", "", "", 200,
       kWrongPass},
      {"new mount point with an empty password", "GET", "/ntripcaster/conf/mpinfo?reqservice=HNEW&pass=", "", "",
       200, R"(\u6E90\u8282\u70B9\u672A\u6CE8\u518C)", -1, "",
       "SELECT COUNT(*) FROM mp_info WHERE fname = 'HNEW' AND fconf = ''", "1"},
      {"login with an empty password", "POST", "/api/web/sys/login", kJson, R"({"userid":"nopw","pass":""})", 200,
       "10001", -1, "token"},
      {"account with an empty password", "GET", "/ntripcaster/conf/account?clientid=nopw&pass=&reqservice=", "",
       "", 200, kWrongPass},

      // Token refusals.
      {"no token on a site route", "GET", "/gnss/addsite", "", "", 200,
       R"({"code":-1,"errcode":10002,"msg":"\u7F3A\u5C11TOKEN\u53C2\u6570"})"},
      {"no token on a project route", "GET", "/submanage/project", "", "", 200,
       R"({"code":-1,"errcode":10002,"msg":"\u7F3A\u5C11TOKEN\u53C2\u6570"})"},
      {"token of two segments", "GET", "/robot/boardspeed?id=x&token=a.b", "", "", 200, R"("errcode":10002)"},
  };
  for (const std::string db : {"mysql", "information_schema", "performance_schema", "sys"}) {
    cases.push_back({"list on " + db, "POST", mplist, kJson, R"({"__dbname":")" + db + R"("})", 200,
                     R"({"code":-1,"errcode":504,)" + kBadDbName + "}"});
  }
  cases.push_back({"list on mysql named in the URL", "POST", mplist + "&__dbname=mysql", kJson, "{}", 200,
                   R"({"code":-1,"errcode":504,)" + kBadDbName + "}"});
  return cases;
}

std::string Replace(std::string s, const std::string& what, const std::string& with) {
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size())) {
    s.replace(at, what.size(), with);
  }
  return s;
}

class HostileRequests : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::ifstream in(TOLLGATE_APP_RES, std::ios::binary);
    std::stringstream res;
    res << in.rdbuf();
    app_ = std::make_unique<AppHarness>();
    AppOptions opts;
    opts.dbName = kDb;
    opts.schema.monthly = tollgate::MonthlyTables::kOfIds;
    opts.schema.deviceIds = {"0a01"};
    std::string delays = "INSERT INTO gnss_delay (fid, fdelay2) VALUES ";
    for (int i = 1; i <= kDelays; i++) delays += (i > 1 ? ", ('d" : "('d") + std::to_string(100 + i) + "', 0.5)";
    opts.seedMainSql =
        "INSERT INTO sys_users (fid, fname, fpassword, fmplist, fproject) VALUES ('alice', 'Alice', 'pw', '*', "
        "'p1'), ('nopw', 'NoPw', '', '*', '');"
        "INSERT INTO mp_info (fname, fconf, ftype) VALUES ('MP1', 'old', 2), ('MP2', 'mp2pw', 1), ('HE1', '', 2);" +
        delays;
    opts.extraConfig = "\"token-signing-key\":\"abcdefghijkl\",\"mp-initial-pass\":\"\"";
    opts.files = {{"app.res", res.str()}};
    auto err = app_->Start(opts);
    ASSERT_FALSE(err) << err.Text();
  }
  static void TearDownTestSuite() { app_.reset(); }

  // Logs in once, when a case first asks for a token.
  static std::string Token() {
    if (token_.empty()) {
      auto login = app_->Request("POST", "/api/web/sys/login", R"({"userid":"alice","pass":"pw"})");
      EXPECT_TRUE(login);
      if (login) token_ = Json(login->body).StringByName("token", "");
      EXPECT_FALSE(token_.empty());
    }
    return token_;
  }

  static std::string Expand(const std::string& s) {
    return s.find("$TOKEN") == std::string::npos ? s : Replace(s, "$TOKEN", Token());
  }

  static std::string RawRequest(const HostileCase& c) {
    const std::string body = Expand(c.body);
    std::string raw = c.method + " " + Expand(c.target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    const bool chunked = c.headers.find("Transfer-Encoding") != std::string::npos;
    if (!chunked && (!body.empty() || c.method == "POST"))
      raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    return raw + Expand(c.headers) + "Connection: close\r\n\r\n" + body;
  }

  static void ExpectHello() {
    auto hello = app_->Get("/hello");
    ASSERT_TRUE(hello) << app_->Log();
    EXPECT_EQ(hello->body, "hello world");
  }

  static inline std::unique_ptr<AppHarness> app_;
  static inline std::string token_;
};

TEST_F(HostileRequests, EachIsAnsweredAndTheServerGoesOn) {
  auto main = app_->Dbs()->OpenMain();
  ASSERT_TRUE(main);
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.name);
    auto peer = HttpPeer::Connect(app_->Port());
    ASSERT_TRUE(peer);
    peer->Send(RawRequest(c));  // may fail part way once the server has answered
    auto rep = peer->Read(std::chrono::seconds(20));
    ASSERT_TRUE(rep) << app_->Log();
    EXPECT_EQ(rep->status, c.status) << rep->body;
    EXPECT_NE(rep->body.find(c.bodyHas), std::string::npos) << rep->body;
    if (!c.bodyLacks.empty()) {
      EXPECT_EQ(rep->body.find(c.bodyLacks), std::string::npos) << rep->body;
    }
    if (c.rows >= 0) {
      auto v = Json(rep->body);
      EXPECT_EQ(v.ValueByName(v.Exists("list") ? "list" : "data")->Length(), c.rows) << rep->body;
    }
    if (!c.sql.empty()) {
      // written through a queue: the value may come a moment after the reply
      std::string got;
      EXPECT_TRUE(Eventually([&] { return (got = dbutils::GetFirstValAsStr(*main, "<none>", c.sql)) == c.sqlValue; },
                             std::chrono::seconds(10)))
          << c.sql << ": " << got;
    }
    ExpectHello();
  }
  EXPECT_TRUE(app_->Running());
}

// Request text reaches the log cut, escaped and with statement values
// masked: no request forges a line, grows the log by its own size or shows
// a password in it.
TEST_F(HostileRequests, LogShowsNoRequestText) {
  const std::string forged = "[2026-12-15 10:00:00 CST] [INFO] forged";
  const std::string secret = "Pw-Sekr1t";
  const std::string duplicate = R"({"table":"mp_info","__type":2,"data":{"fconf":")" + secret + R"(","fname":"MP1"}})";
  struct Case {
    std::string name;
    std::string target;
    std::string body;
    int times;
    std::string logHas;  // a line to wait for
    std::string reply;   // the start of the reply
  } cases[] = {
      {"forged line in a station log", "/sys/log/add?id=0a01", "x\n" + forged, 1, "", ""},
      {"megabyte of no JSON in a station log", "/sys/log/add?id=0a01", std::string(1 << 20, 'x'), 3, "", ""},
      {"duplicate write through the generic update", "/api/web/dbcomm/update?token=$TOKEN", duplicate, 1,
       "sql:INSERT INTO `mp_info` (`fconf`,`fname`) VALUES('?','?')", R"({"code":-1,"errcode":503,)"},
      {"duplicate write through the configuration", "/gnss/conf/configure?token=$TOKEN", duplicate, 1,
       "sql:INSERT INTO `mp_info` (`fconf`,`fname`) VALUES('?','?')", R"({"code":-1,"errcode":503,)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = app_->Log().size();
    for (int i = 0; i < c.times; i++) {
      auto rep = app_->Request("POST", Expand(c.target), c.body);
      ASSERT_TRUE(rep) << app_->Log();
      EXPECT_EQ(rep->status, 200);
      if (c.reply.empty()) {
        EXPECT_EQ(rep->body, "");
      } else {
        EXPECT_EQ(rep->body.rfind(c.reply, 0), 0u) << rep->body;
        EXPECT_EQ(rep->body.find(secret), std::string::npos) << rep->body;
        EXPECT_EQ(rep->body.find("MP1"), std::string::npos) << rep->body;
      }
    }
    if (!c.logHas.empty()) {
      EXPECT_TRUE(app_->WaitLog(c.logHas)) << app_->Log().substr(before);
    }
    ExpectHello();
    const std::string added = app_->Log().substr(before);
    EXPECT_LT(added.size(), 1024u) << added.substr(0, 2000);
    EXPECT_EQ(added.find(secret), std::string::npos) << added;
    EXPECT_EQ(added.find("'MP1'"), std::string::npos) << added;
    std::istringstream lines(added);
    for (std::string l; std::getline(lines, l);) EXPECT_NE(l.rfind(forged, 0), 0u) << l;
  }
}

// Bytes below 0x20 (and DEL) other than the line ends of the log.
bool HasRawControlByte(const std::string& text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')) continue;
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// A data-source id from a request, or a mount-point name from a row, never
// forges a line or brings raw control bytes into the log or the console.
TEST_F(HostileRequests, ForgedLinesFromRequestsAndRowsAreEscaped) {
  const std::string forged = "app|INFO|FORGED";
  const std::string forgedQuery = "%0Aapp%7CINFO%7CFORGED%0D%1B%5B2J";
  auto main = app_->Dbs()->OpenMain();
  ASSERT_TRUE(main);
  ASSERT_FALSE(dbtest::W(main).Exec("INSERT INTO mp_info (fname, fbelongid, fconf, ftype) VALUES (?, ?, 'pw', 2)",
                          {"MPX\n" + forged, "owner\r\n" + forged})
                   .second);
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::string body;
    std::string logHas;  // a part of a line to wait for
  } cases[] = {
      {"data source id in the URL", "GET", "/ntripcaster/conf/get?appuuid=C1&datasourceid=" + forgedQuery, "",
       "FORGED"},
      {"data source id in the URL of the distribution route", "GET",
       "/vey-dc/conf/get?appuuid=C1&datasourceid=" + forgedQuery + "2", "", "FORGED"},
      {"long data source id in the body", "POST", "/ntripcaster/conf/get?appuuid=C1",
       R"({"datasourceid":"\napp|INFO|FORGED)" + std::string(300000, 'x') + R"("})", "FORGED"},
      {"mount-point name and owner of a row", "GET", "/ntripcaster/conf/mpinfo?pass=pw&reqservice=MPX" + forgedQuery.substr(0, 22),
       "", "owner"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = app_->Log().size();
    auto rep = app_->Request(c.method, c.target, c.body);
    ASSERT_TRUE(rep) << app_->Log();
    EXPECT_TRUE(app_->WaitLog(c.logHas)) << app_->Log().substr(before);
    ExpectHello();
    const std::string added = app_->Log().substr(before);
    EXPECT_LT(added.size(), 2048u) << added.substr(0, 2000);
    EXPECT_FALSE(HasRawControlByte(added)) << added;
    std::istringstream lines(added);
    for (std::string l; std::getline(lines, l);) EXPECT_NE(l.rfind(forged, 0), 0u) << l;
  }
}

size_t DumpFiles(const AppHarness& app) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(app.Dir() + "/log", ec)) {
    const std::string name = e.path().filename().string();
    n += name.ends_with("-dump.log") && !name.ends_with("-fatal-dump.log");
  }
  return n;
}

size_t LinesWith(const AppHarness& app, const std::string& part) {
  size_t n = 0;
  for (const auto& l : app.LogLines()) n += l.find(part) != std::string::npos;
  return n;
}

// Unknown mount points are registered at most "mpinfo-register-per-minute"
// a minute; a flood of malformed topic messages writes no dump file (the
// failure guard's own bound of 10 a minute is tested with the guard).
TEST(HostileLimits, RegistrationsAndDumpsAreBounded) {
  AppHarness app;
  AppOptions opts;
  opts.dbName = "hostile_limits";
  opts.extraConfig = "\"mpinfo-register-per-minute\":5";
  auto err = app.Start(opts);
  ASSERT_FALSE(err) << err.Text();
  auto main = app.Dbs()->OpenMain();
  ASSERT_TRUE(main);
  const std::string unknown = R"(\u6E90\u8282\u70B9\u672A\u6CE8\u518C)";
  for (int i = 0; i < 50; i++) {
    auto rep = app.Get("/ntripcaster/conf/mpinfo?pass=x&reqservice=FLOOD" + std::to_string(i));
    ASSERT_TRUE(rep) << app.Log();
    EXPECT_NE(rep->body.find(unknown), std::string::npos) << rep->body;
  }
  const std::string count = "SELECT COUNT(*) FROM mp_info WHERE fname LIKE 'FLOOD%'";
  std::string got;
  EXPECT_TRUE(Eventually([&] { return (got = dbutils::GetFirstValAsStr(*main, "", count)) == "5"; })) << got;

  // Topic messages that are no object: over 1 000 of them (nine topic
  // clients take each frame) give a few held-back warnings, no dump file.
  ASSERT_TRUE(Eventually([&] { return app.Relay().OpenCount() >= 9; }));
  for (int i = 0; i < 120; i++) app.Relay().Inject(R"({"__topic":"/cmd/status","__msg":1})");
  const std::string notObject = "消息不是对象";
  ASSERT_TRUE(Eventually([&] { return LinesWith(app, notObject) > 0; })) << app.Log();
  auto info = app.Get("/proj/app/info");
  ASSERT_TRUE(info);
  EXPECT_EQ(Json(info->body).IntByName("dumps-skipped", -1), 0) << info->body;
  EXPECT_EQ(DumpFiles(app), 0u);
  EXPECT_LE(LinesWith(app, notObject), 9u);

  // Frames that are no JSON, or no message: 2 000 of each kind on each of
  // the nine connections give at most one warning of each kind per
  // connection and interval. A subscribe answer ends the flood (each topic
  // client logs it; the command publisher takes no frames): each client
  // holds such answers back for 10 s after its first, so it comes later.
  ASSERT_TRUE(Eventually([&] { return LinesWith(app, "订阅通过成功") >= 8; })) << app.Log();
  const auto answersLogged = std::chrono::steady_clock::now() + 10s;
  const auto floodStart = std::chrono::steady_clock::now();
  app.Relay().Inject("\x01 no json", false, 2000);
  app.Relay().Inject("[1,2]", false, 2000);
  ASSERT_TRUE(Eventually([&] { return std::chrono::steady_clock::now() >= answersLogged; }, 30s));
  app.Relay().Inject(R"({"code":0,"channels":"flood-end"})");
  ASSERT_TRUE(Eventually([&] { return LinesWith(app, "订阅通过成功:flood-end") >= 8; }, 120s)) << app.Log();
  const auto intervals = 1 + (std::chrono::steady_clock::now() - floodStart) / 10s;
  const size_t bad = LinesWith(app, "非法的数据");
  EXPECT_GE(bad, 2u);
  EXPECT_LE(bad, 18u * static_cast<size_t>(intervals)) << app.Log();
  EXPECT_TRUE(app.Running());
}

// A data-source file that does not parse is reported by file, line and
// column, and ends the start; the connection string's password near the
// fault is not shown.
TEST(HostileLimits, ConfigParseErrorShowsNoPassword) {
  AppHarness app;
  AppOptions opts;
  opts.http = false;
  opts.files = {{"datasource.config.json",
                 "{\"datasource\": [\n {\"id\": \"main\",\n  \"connstring\": \"tollgate:S3cretPa@tcp(127.0.0.1:1)/m\"\n"
                 "  \"x\": 1}]}"}};
  auto err = app.Start(opts);
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(app.WaitLog("加载数据源配置失败:")) << app.Log();
  EXPECT_TRUE(app.WaitLog("datasource.config.json]失败: 第4行第3列, 缺少值分隔符,")) << app.Log();
  EXPECT_EQ(app.WaitExit(), std::optional<int>(1)) << app.Log();
  EXPECT_EQ(app.Log().find("S3cret"), std::string::npos) << app.Log();
  EXPECT_EQ(app.Log().find("ws-url:"), std::string::npos) << app.Log();
}

// While the database is down, requests that fail on it write the first line
// of each kind and hold the repeats back.
TEST(HostileLimits, DatabaseOutageLogsAFewLines) {
  AppHarness app;
  AppOptions opts;
  const std::string conn = "u:p@tcp(127.0.0.1:" + std::to_string(testsupport::FreePort()) + ")/gone?timeout=1s";
  opts.files = {{"datasource.config.json",
                 R"({"datasource": [{"id": "main", "connstring": ")" + conn + R"("}, {"id": "logs", "connstring": ")" +
                     conn + R"("}]})"}};
  auto err = app.Start(opts);
  ASSERT_FALSE(err) << err.Text();
  // The mount-point check fails on the database each time, with one error.
  const std::string line = "DB|WARN|加载用户信息出现异常:Error 2002";
  ASSERT_TRUE(app.WaitLog("ws-url:")) << app.Log();
  const size_t before = app.Log().size();
  for (int i = 0; i < 300; i++) {
    auto rep = app.Get("/ntripcaster/conf/mpinfo?pass=x&reqservice=OUT" + std::to_string(i));
    ASSERT_TRUE(rep) << app.Log();
  }
  EXPECT_TRUE(app.WaitLog(line)) << app.Log();
  EXPECT_LE(LinesWith(app, line), 2u) << app.Log();
  // 300 lines would be some 30 KiB.
  EXPECT_LT(app.Log().size() - before, 16u << 10) << app.Log().substr(before);
  EXPECT_EQ(app.Log().find("u:p@"), std::string::npos);
}

// The soft open-file limit is raised to the hard one at start-up, so a flood
// of connections meets the largest limit the process may have.
TEST(HostileStartup, OpenFileLimitIsRaisedToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max <= 256) GTEST_SKIP() << "hard limit too low to lower";
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  AppHarness app;
  AppOptions opts;
  auto err = app.Start(opts);
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_FALSE(err) << err.Text();

  std::ifstream in("/proc/" + std::to_string(app.Pid()) + "/limits");
  std::string line, soft, hard;
  while (std::getline(in, line)) {
    if (line.rfind("Max open files", 0) == 0) {
      std::istringstream(line.substr(14)) >> soft >> hard;
      break;
    }
  }
  ASSERT_FALSE(soft.empty());
  EXPECT_EQ(soft, hard);
  auto hello = app.Get("/hello");
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->body, "hello world");
}

}  // namespace

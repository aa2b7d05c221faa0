// The caster routes against the application tables: generation, storage and
// publication of the configuration, the two fetch routes, and the client and
// source checks through their caches (manual clock), with the registration
// of an unknown mount point.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clock.h"
#include "datasource.h"
#include "dbrows.h"
#include "eventually.h"
#include "log_capture.h"
#include "process.h"
#include "command_publish.h"
#include "caster_routes.h"
#include "token.h"
#include "users.h"
#include "pkginit.h"
#include "schema_fixture.h"
#include "servemux.h"
#include "supervalue.h"
#include "test_writes.h"

namespace tollgate {
namespace {

using PrjHttpUtils::HttpRequest;
using PrjHttpUtils::ResponseWriter;
using testsupport::Eventually;
using testsupport::SchemaDbs;

// One captured command. Both parts are owned strings, so they outlive the publisher call that
// delivered them.
struct Published {
  std::string topic, text;
};

// Runs the caster routes in process against one database that is built once for the suite. Tables,
// both caches, the manual clock and the captured commands carry over from test to test, so tests
// use their own row names or INSERT IGNORE, and compare counters with a value taken beforehand. A
// test that redirects "main", renames a table or changes a process-wide limit has to put it back.
class CastersDb : public ::testing::Test {
 protected:
  // If the build fails, the assertion returns early and dbs_ stays null, which is why the teardown
  // checks it.
  static void SetUpTestSuite() {
    auto [dbs, err] = SchemaDbs::Build("casters");
    ASSERT_FALSE(err) << err.Text();
    dbs_ = new SchemaDbs(dbs);
    PrjConf::ConfigDatasourceAll("main", dbs_->MainConn(), "mysql", "mysql", "", "");
    // Both caches measure age on the manual clock, so a test expires entries with Advance instead
    // of waiting.
    ConfigUserCacheClock(*clock_);
    ConfigMountPointCacheClock(*clock_);
    mainDbExecQueue().ConfigWorkNum(1, 8);  // as the program runs it
    mainDbExecQueue().StartDBExecQueueService("main");
    SetTokenSigningKey("abcdefghijkl");
    RegisterNtripcasterManageFunc();
    // The views are copied into strings under the lock, because they need not stay valid after the
    // call. The empty error reports a successful publication to the route.
    SetCommandPublisher([](std::string_view topic, std::string_view text) {
      std::lock_guard lk(pubMu_);
      pubs_->push_back({std::string(topic), std::string(text)});
      return utils::Error();
    });
  }
  static void TearDownTestSuite() {
    // The publisher goes first, so nothing more is captured while the datasource and the databases
    // are taken away.
    SetCommandPublisher(nullptr);
    PrjConf::RemoveDatasource("main");
    if (dbs_) dbs_->Drop();
  }

  // Uses a connection of its own rather than the "main" datasource, so it still works while a test
  // points "main" at an unreachable server. A failed assertion leaves only this helper; the
  // calling test goes on.
  static void Sql(const std::string& sql) {
    auto c = dbs_->OpenMain();
    ASSERT_FALSE(dbtest::W(c).Exec(sql).second) << sql;
  }
  // Gives the first row as text, with "NULL" for null values. No row gives an empty vector, while
  // a row with one empty column gives a vector holding one empty string; the waits for a
  // registration depend on that difference.
  static std::vector<std::string> Row(const std::string& sql) {
    auto c = dbs_->OpenMain();
    auto [row, err] = dbutils::GetFirstRow(*c, sql);
    EXPECT_FALSE(err) << err.Text();
    std::vector<std::string> out;
    if (row)
      for (const auto& v : *row) out.push_back(v.AsString("NULL"));
    return out;
  }
  // Builds the request by hand and calls the handler that the route table matches, without a
  // socket. The query is split off at the first question mark; without one, substr takes the whole
  // target as the path.
  static ResponseWriter Call(const std::string& target, const std::string& body = "",
                             const std::string& method = "POST") {
    HttpRequest r;
    r.Method = method;
    r.RequestURI = target;
    const auto q = target.find('?');
    r.Path = target.substr(0, q);
    r.RawQuery = q == std::string::npos ? "" : target.substr(q + 1);
    r.Body = body;
    if (!body.empty()) r.Headers.push_back({"Content-Type", "application/json"});
    ResponseWriter w;
    (*PrjHttpUtils::DefaultServeMux().Match(r.Path))(w, r);
    return w;
  }
  // "code|msg" of a JSON reply (the server writes non-ASCII as \u escapes).
  static std::string R(const std::string& json) {
    // Expected and actual replies both pass through here, so key order and escaping do not matter.
    // A missing member shows as "-", and the length of the parsed value is appended so that
    // additional members are noticed. Text that does not parse is compared whole.
    auto [v, err] = wrapper::NewSVFromBuf(json);
    if (err || !v) return "not JSON: " + json;
    return v->StringByName("code", "-") + "|" + v->StringByName("msg", "-") + "|" + std::to_string(v->Length());
  }
  // Returns a copy made under the lock, so callers can read it while further commands arrive.
  static std::vector<Published> Pubs() {
    std::lock_guard lk(pubMu_);
    return *pubs_;
  }
  // The insert ignores an existing "admin" row, so any test can call this repeatedly. Expiry is
  // counted from utils::Now(), and advancing the fixture's clock does not enter into it.
  static std::string Token() {
    Sql("INSERT IGNORE INTO sys_users (fid, fname, fpassword) VALUES ('admin', 'Admin', 'x')");
    return MakeToken("admin", utils::Now().Add(3600 * utils::Second));
  }

  static SchemaDbs* dbs_;
  static utils::ManualClock* clock_;
  static std::mutex pubMu_;
  static std::vector<Published>* pubs_;
};

SchemaDbs* CastersDb::dbs_ = nullptr;
// Created before the suite is set up, because the set-up hands it to both caches. It is never
// reset, so tests advance it relative to wherever earlier tests left it.
utils::ManualClock* CastersDb::clock_ = new utils::ManualClock();
std::mutex CastersDb::pubMu_;
std::vector<Published>* CastersDb::pubs_ = new std::vector<Published>();

// The heartbeat is a string and the status frequency a number; both forms are accepted. The empty
// observation path leaves that module out even for a mount point that selects it.
const std::string kData =
    R"({"data":{"ftid":"C1","faddr":"0.0.0.0:2101","fnumber":"http://h/acc","fmpaddr":"http://h/mp",)"
    R"("fheartbeat":"30","fstatusfrequency":15,"frawdatapath":"/raw/#id#","fobspath":"","fephpath":"/eph"}})";

TEST_F(CastersDb, ApplicationStoresPublishesAndBothFetchRoutesServeTheText) {
  Sql("INSERT INTO gnss_stream_server (ftid) VALUES ('C1')");
  // MA selects raw and observation output and MB selects nothing, so of the two only MA-RTCM can
  // appear: the observation path in kData is empty.
  Sql("INSERT INTO mp_info (fname, frawselect, fobsselect, fephselect) VALUES ('MA', 1, 1, 0), ('MB', 0, 0, 0)");
  // Captured commands add up over the whole suite, so only the growth from here on is checked.
  const size_t before = Pubs().size();
  auto w = Call("/ntripcaster/conf/application?token=" + Token(), kData);
  EXPECT_EQ(w.Body(), R"({"code":0,"upcnt":2})");
  const auto row = Row("SELECT fmsg, ftime IS NOT NULL FROM gnss_stream_server WHERE ftid = 'C1'");
  ASSERT_EQ(row.size(), 2u);
  const std::string& stored = row[0];
  EXPECT_EQ(row[1], "1");
  EXPECT_NE(stored.find(R"("filter-rawfile":"/raw/MA")"), std::string::npos) << stored;
  EXPECT_EQ(stored.find("RINEXOBS"), std::string::npos);  // no path
  EXPECT_EQ(stored.find("MB-"), std::string::npos);
  EXPECT_NE(stored.find(R"("ntripsvr_status_interval":15,)"), std::string::npos) << stored;
  // This has to be an assertion that stops the test, because back() on an empty vector is
  // undefined.
  ASSERT_EQ(Pubs().size(), before + 1);
  EXPECT_EQ(Pubs().back().topic, "/cmd/C1");
  EXPECT_EQ(Pubs().back().text, stored);

  // Both routes return the stored text unchanged, and it is the same text that was published.
  for (const char* route : {"/ntripcaster/conf/get", "/vey-dc/conf/get"}) {
    auto g = Call(std::string(route) + "?appuuid=C1", "", "GET");
    EXPECT_EQ(g.Body(), stored) << route;
    EXPECT_EQ(g.GetHeader("Content-Type"), "application/json") << route;
  }
  // For an unknown caster the two routes differ: this one answers an empty body, the other a JSON
  // refusal.
  EXPECT_EQ(Call("/ntripcaster/conf/get?appuuid=NONE").Body(), "");
  EXPECT_EQ(R(Call("/vey-dc/conf/get?appuuid=NONE").Body()), R(R"({"code":-1,"msg":"无此分流服务器配置信息"})"));

  // OPTIONS and a refused number: nothing stored, nothing published.
  EXPECT_EQ(Call("/ntripcaster/conf/application?token=" + Token(), kData, "OPTIONS").Body(), "");
  std::string bad = kData;
  // Replaces the four characters of "30" including its quotes. The heartbeat is the only value
  // with that text, so the rest of the request stays valid.
  bad.replace(bad.find(R"("30")"), 4, R"("3 0")");
  // The marker shows whether a refused request still writes: fmsg has to read 'old' afterwards.
  Sql("UPDATE gnss_stream_server SET fmsg = 'old' WHERE ftid = 'C1'");
  auto v = wrapper::NewSVFromBuf(Call("/ntripcaster/conf/application?token=" + Token(), bad).Body()).first;
  ASSERT_TRUE(v);
  EXPECT_EQ(v->IntByName("code", 0), -1);
  EXPECT_EQ(Row("SELECT fmsg FROM gnss_stream_server WHERE ftid = 'C1'"), std::vector<std::string>{"old"});
  // Still one more than at the start: the first request published, while the OPTIONS call and the
  // refused one did not.
  EXPECT_EQ(Pubs().size(), before + 1);
}

TEST_F(CastersDb, AccountChecksThroughTheUserCache) {
  testsupport::LogCapture logs;
  // c1 has a list of two sources, c2 an upper-case digest that no password matches, and c3 the "*"
  // list.
  Sql("INSERT INTO sys_users (fid, fname, fpassword, fmplist) VALUES "
      "('c1', 'C One', MD5('secret'), 'MP01,MP02'), ('c2', 'C Two', UPPER(MD5('secret')), '*'),"
      "('c3', 'C Three', MD5('secret'), '*')");
  // The user may be named by "clientid" or by "id". Without either, the refusal carries no name in
  // front.
  struct Case {
    std::string query, body;
  } cases[] = {
      {"clientid=c1&pass=secret&reqservice=MP01", R"({"code":0})"},
      {"id=c1&pass=secret&reqservice=MP02", R"({"code":0})"},
      {"clientid=c1&pass=secret&reqservice=MP0", R"({"code":-1,"msg":"用户未分配此源节点"})"},
      {"clientid=c1&pass=bad&reqservice=MP01", R"({"code":-1,"msg":"密码错误"})"},
      {"clientid=c2&pass=secret&reqservice=MP01", R"({"code":-1,"msg":"密码错误,用户未分配此源节点"})"},
      {"clientid=c3&pass=bad&reqservice=MP01", R"({"code":-1,"msg":"密码错误,用户未分配此源节点"})"},
      {"clientid=c3&pass=secret&reqservice=MP09", R"({"code":0})"},
      {"clientid=zz&pass=secret&reqservice=MP01", R"({"code":-1,"msg":"zz用户未注册"})"},
      {"pass=secret", R"({"code":-1,"msg":"用户未注册"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(R(Call("/ntripcaster/conf/account?" + c.query).Body()), R(c.body)) << c.query;

  // A failed reload keeps the cached record.
  PrjConf::ConfigDatasourceAll("main", "nobody:pw@tcp(127.0.0.1:1)/x", "mysql", "mysql", "", "");
  // At 61 s the cached user is due for a reload, but "main" now points at a port where no server
  // is expected. The accepted reply can therefore come only from the cached record.
  clock_->Advance(std::chrono::seconds(61));
  EXPECT_EQ(R(Call("/ntripcaster/conf/account?clientid=c1&pass=secret&reqservice=MP01").Body()), R(R"({"code":0})"));
  PrjConf::ConfigDatasourceAll("main", dbs_->MainConn(), "mysql", "mysql", "", "");
  bool reloadLogged = false;
  // Neither the password nor its digest may reach the log, whether from the refusals or from the
  // failed reload. The reload message proves that a reload was really tried.
  for (const auto& l : logs.Lines()) {
    EXPECT_EQ(l.find("secret"), std::string::npos) << l;
    EXPECT_EQ(l.find(utils::MD5("secret")), std::string::npos) << l;
    if (l.find("更新用户信息出现异常, 使用缓存用户信息:") != std::string::npos) reloadLogged = true;
  }
  EXPECT_TRUE(reloadLogged);
}

TEST_F(CastersDb, UnknownMountPointIsRegisteredAndAcceptedAfterReload) {
  testsupport::LogCapture logs;
  // SV1 has ftype 2 and is accepted with its password. SV2 has ftype 1 and is refused even with
  // the right one.
  Sql("INSERT INTO mp_info (fname, fconf, ftype) VALUES ('SV1', 'pw1', 2), ('SV2', 'pw2', 1)");
  EXPECT_EQ(R(Call("/ntripcaster/conf/mpinfo?reqservice=SV1&pass=pw1").Body()), R(R"({"code":0})"));
  EXPECT_EQ(R(Call("/ntripcaster/conf/mpinfo?reqservice=SV1&pass=x").Body()), R(R"({"code":-1,"msg":"密码错误"})"));
  EXPECT_EQ(R(Call("/ntripcaster/conf/mpinfo?reqservice=SV2&pass=pw2").Body()), R(R"({"code":-1,"msg":"不是ntripsvr"})"));

  const std::string refused = R"({"code":-1,"msg":"NEW1源节点未注册"})";
  // The first request is refused even though it triggers the registration. The row is written
  // through a queue, so the test has to wait for it before reading.
  EXPECT_EQ(R(Call("/ntripcaster/conf/mpinfo", R"({"reqservice":"NEW1","pass":"7351"})").Body()), R(refused));
  ASSERT_TRUE(Eventually([] { return !Row("SELECT fconf FROM mp_info WHERE fname = 'NEW1'").empty(); }));
  EXPECT_EQ(Row("SELECT fconf, ftype FROM mp_info WHERE fname = 'NEW1'"), (std::vector<std::string>{"7351", "2"}));
  // The unknown entry is kept for 60 s inclusive: at exactly 60 s the name is still refused
  // although its row exists, and one second later the row is read and accepted.
  clock_->Advance(std::chrono::seconds(60));
  EXPECT_EQ(R(Call("/ntripcaster/conf/mpinfo?reqservice=NEW1&pass=7351").Body()), R(refused));
  clock_->Advance(std::chrono::seconds(1));
  EXPECT_EQ(R(Call("/ntripcaster/conf/mpinfo?reqservice=NEW1&pass=7351").Body()), R(R"({"code":0})"));

  // A row made by the administrator before the queued registration keeps its password.
  EXPECT_EQ(R(Call("/ntripcaster/conf/mpinfo?reqservice=NEW2&pass=7351").Body()), R(R"({"code":-1,"msg":"NEW2源节点未注册"})"));
  ASSERT_TRUE(Eventually([] { return !Row("SELECT fconf FROM mp_info WHERE fname = 'NEW2'").empty(); }));
  // Changes the row while the cache still holds NEW2 as unknown, so the next request queues a
  // registration for a name that already has a row.
  Sql("UPDATE mp_info SET fconf = 'admin' WHERE fname = 'NEW2'");
  EXPECT_EQ(R(Call("/ntripcaster/conf/mpinfo?reqservice=NEW2&pass=7351").Body()), R(R"({"code":-1,"msg":"NEW2源节点未注册"})"));  // queued again while the entry is empty
  clock_->Advance(std::chrono::seconds(61));
  EXPECT_EQ(R(Call("/ntripcaster/conf/mpinfo?reqservice=NEW2&pass=admin").Body()), R(R"({"code":0})"));
  // NEW2 was queued twice but has one row, and the check before this one accepted the password set
  // by the UPDATE.
  EXPECT_EQ(Row("SELECT COUNT(*) FROM mp_info WHERE fname = 'NEW2'"), std::vector<std::string>{"1"});
  // The password was sent in queries and in a body; no captured line may repeat it.
  for (const auto& l : logs.Lines()) EXPECT_EQ(l.find("7351"), std::string::npos) << l;
}

// Rows that cannot be read are never taken for rows that do not exist: the
// checks answer a failure of their own, a mount point is not remembered as
// unknown (the next check, with the server back, reads it), and the
// configuration fetch answers no empty "no configuration".
TEST_F(CastersDb, FailedReadsAreNoMissingRows) {
  Sql("INSERT INTO mp_info (fname, fconf, ftype) VALUES ('SV3', 'pw3', 2)");
  Sql("INSERT INTO sys_users (fid, fname, fpassword, fmplist) VALUES ('u3', 'U Three', MD5('pw'), '*')");
  Sql("INSERT IGNORE INTO gnss_stream_server (ftid, fmsg) VALUES ('C3', 'conf3')");
  // Each target is called twice, first with the server unreachable and then with it back.
  struct Case {
    const char* target;
    const char* failed;  // the reply while the server cannot be reached
    const char* back;    // the reply once it can
  } cases[] = {
      {"/ntripcaster/conf/mpinfo?reqservice=SV3&pass=pw3", R"({"code":-1,"msg":"源节点信息读取失败"})",
       R"({"code":0})"},
      {"/ntripcaster/conf/account?clientid=u3&pass=pw&reqservice=MP01", R"({"code":-1,"msg":"用户信息读取失败"})",
       R"({"code":0})"},
      {"/ntripcaster/conf/get?appuuid=C3", R"({"code":-1,"errcode":503,"msg":"分流服务器配置读取失败"})", "conf3"},
  };
  // The failing call has to come first: a record that is already cached would be used in spite of
  // a failed reload. The clock stands still between the two calls, so a mount point wrongly
  // remembered as unknown would still be refused in the second.
  for (const auto& c : cases) {
    PrjConf::ConfigDatasourceAll("main", "nobody:pw@tcp(127.0.0.1:1)/x", "mysql", "mysql", "", "");
    const std::string failed = Call(c.target).Body();
    // "main" is restored before the comparison because the second call needs it.
    PrjConf::ConfigDatasourceAll("main", dbs_->MainConn(), "mysql", "mysql", "", "");
    EXPECT_EQ(R(failed), R(c.failed)) << c.target;
    EXPECT_EQ(R(Call(c.target).Body()), R(c.back)) << c.target;
  }
}

TEST_F(CastersDb, EmptyPasswordNeverAuthenticatesASource) {
  testsupport::LogCapture logs;
  // Covers an empty and a NULL stored password. Both refuse every request, including one that
  // sends no password at all.
  Sql("INSERT INTO mp_info (fname, fconf, ftype) VALUES ('EP1', '', 2), ('EP2', NULL, 2)");
  for (const char* q : {"reqservice=EP1&pass=", "reqservice=EP1", "reqservice=EP2&pass=", "reqservice=EP2&pass=7351"})
    EXPECT_EQ(R(Call(std::string("/ntripcaster/conf/mpinfo?") + q).Body()), R(R"({"code":-1,"msg":"密码错误"})")) << q;

  // With an empty initial password a new mount point is registered, and refused until one is set.
  SetMpInitialPass("");
  EXPECT_EQ(R(Call("/ntripcaster/conf/mpinfo?reqservice=EP3&pass=").Body()),
            R(R"({"code":-1,"msg":"EP3源节点未注册"})"));
  // The wait ends although the new password is empty, because Row then returns one empty string
  // rather than no values.
  ASSERT_TRUE(Eventually([] { return !Row("SELECT fconf FROM mp_info WHERE fname = 'EP3'").empty(); }));
  // The initial password is process-wide, so the default comes back once the row has been written.
  SetMpInitialPass(kDefaultMpInitialPass);
  EXPECT_EQ(Row("SELECT fconf, ftype FROM mp_info WHERE fname = 'EP3'"), (std::vector<std::string>{"", "2"}));
  ASSERT_TRUE(Eventually([&] { return logs.All().find("EP3") != std::string::npos; })) << logs.All();
  // Once the unknown entry has expired the row is read, and the refusal changes from "not
  // registered" to "wrong password".
  clock_->Advance(std::chrono::seconds(61));
  for (const char* q : {"reqservice=EP3&pass=", "reqservice=EP3", "reqservice=EP3&pass=7351"})
    EXPECT_EQ(R(Call(std::string("/ntripcaster/conf/mpinfo?") + q).Body()), R(R"({"code":-1,"msg":"密码错误"})")) << q;
  Sql("UPDATE mp_info SET fconf = 'set3' WHERE fname = 'EP3'");
  // The record with the empty password is cached too, so the new password counts only after
  // another 61 s.
  clock_->Advance(std::chrono::seconds(61));
  EXPECT_EQ(R(Call("/ntripcaster/conf/mpinfo?reqservice=EP3&pass=set3").Body()), R(R"({"code":0})"));
  bool warned = false;
  // The warning must name the mount point on the same line, so that an operator can tell which one
  // still needs a password.
  for (const auto& l : logs.TypedLines())
    if (l.find("WARN") != std::string::npos && l.find("EP3") != std::string::npos) warned = true;
  EXPECT_TRUE(warned) << logs.All();
}

TEST_F(CastersDb, ClientLoadPrintsTheUserIdAndNameOnly) {
  Sql("INSERT INTO sys_users (fid, fname, fpassword, fmplist) VALUES ('t1', 'T One', MD5('tpw'), '*')");
  // Captures standard output across one known and one unknown user. The exact comparison shows
  // that the known user prints id and name, the unknown one prints nothing, and no password or
  // digest appears.
  testing::internal::CaptureStdout();
  EXPECT_EQ(R(Call("/ntripcaster/conf/account?clientid=t1&pass=tpw&reqservice=MP01").Body()), R(R"({"code":0})"));
  EXPECT_EQ(R(Call("/ntripcaster/conf/account?clientid=t0&pass=tpw").Body()), R(R"({"code":-1,"msg":"t0用户未注册"})"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "t1 T One\n");
}

TEST_F(CastersDb, ApplicationDatabaseFailuresAnswerTheFailureReply) {
  Sql("INSERT IGNORE INTO gnss_stream_server (ftid) VALUES ('C1')");
  const std::string token = Token();
  // Each case breaks one stage: reading the mount points, storing the result, or connecting at
  // all. The repair statement undoes the rename, and the connection case swaps the datasource
  // instead.
  struct Case {
    std::string name, broken, repair;
    bool connection;
  } cases[] = {
      {"mount-point query", "RENAME TABLE mp_info TO mp_info_away", "RENAME TABLE mp_info_away TO mp_info", false},
      {"store", "RENAME TABLE gnss_stream_server TO gss_away", "RENAME TABLE gss_away TO gnss_stream_server", false},
      {"connection", "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case lets the test demand exactly one log line per failure.
    testsupport::LogCapture logs;
    const size_t before = Pubs().size();
    if (c.connection) {
      PrjConf::ConfigDatasourceAll("main", "nobody:pw@tcp(127.0.0.1:1)/x", "mysql", "mysql", "", "");
    } else {
      Sql(c.broken);
    }
    auto w = Call("/ntripcaster/conf/application?token=" + token, kData);
    // The repair comes before the checks: the assertion on the line count can leave the test, and
    // a table still renamed would then fail later tests.
    if (c.connection) {
      PrjConf::ConfigDatasourceAll("main", dbs_->MainConn(), "mysql", "mysql", "", "");
    } else {
      Sql(c.repair);
    }
    // Only the start of the reply is compared, since the message text after it may vary.
    EXPECT_EQ(w.Body().rfind(R"({"code":-1,"errcode":503,"msg":)", 0), 0u) << w.Body();
    EXPECT_EQ(Pubs().size(), before);
    const auto lines = logs.TypedLines();
    ASSERT_EQ(lines.size(), 1u) << logs.All();
    // A failed statement is logged as an SQL warning. A DB error line is accepted only in the
    // connection case, where the failure can come before any statement.
    const bool sqlLine = lines[0].rfind("SQL|WARN|SQL(", 0) == 0;
    EXPECT_TRUE(sqlLine || (c.connection && lines[0].rfind("DB|EROR|", 0) == 0)) << lines[0];
  }
  // A refused number still answers why.
  std::string bad = kData;
  bad.replace(bad.find(R"("30")"), 4, R"("3x")");
  EXPECT_EQ(R(Call("/ntripcaster/conf/application?token=" + token, bad).Body()),
            R(R"({"code":-1,"msg":"fheartbeat不是数字"})"));
}

TEST_F(CastersDb, UnknownMountPointNamesDoNotGrowTheCache) {
  testsupport::LogCapture logs;
  // Earlier tests leave entries in the cache, so the bound is checked as growth over this number.
  const size_t before = CachedMountPointEntries();
  // Names too long for mp_info: every registration fails, so none ever gets a row.
  const size_t n = kUnknownMpNamesKept + 40;
  // Raises the limit per minute to the number of names, so that they are not refused by that limit
  // before a registration is tried.
  SetMpRegisterPerMinute(static_cast<int64_t>(n));
  for (size_t i = 0; i < n; i++) {
    // Ninety letters plus the index keep the names distinct and each too long for the column.
    const std::string name = std::string(90, 'L') + std::to_string(i);
    ASSERT_EQ(R(Call("/ntripcaster/conf/mpinfo?pass=x&reqservice=" + name).Body()),
              R(R"({"code":-1,"msg":")" + name + R"(源节点未注册"})"));
  }
  EXPECT_LE(CachedMountPointEntries(), before + kUnknownMpNamesKept);
  auto failed = [&] {
    size_t k = 0;
    // Adds one for each line that starts with the prefix, since the comparison yields 0 or 1.
    for (const auto& l : logs.TypedLines()) k += l.rfind("sql|WARN|", 0) == 0;
    return k;
  };
  // The failures repeat one error: held back after the first.
  EXPECT_TRUE(Eventually([&] { return failed() >= 1; })) << logs.All();
  EXPECT_LT(failed(), n);
  SetMpRegisterPerMinute(kDefaultMpRegisterPerMinute);
}

// Beyond "mpinfo-register-per-minute" new names are refused as unknown ones
// and not queued; the refusals are logged with their count once the minute
// is over, and a new minute registers again.
TEST_F(CastersDb, NewMountPointRegistrationsAreBoundedPerMinute) {
  testsupport::LogCapture logs;
  // Moves past the current minute, so registrations made by earlier tests do not use up the limit
  // of 3.
  clock_->Advance(std::chrono::minutes(2));
  SetMpRegisterPerMinute(3);
  // The refusal counter runs for the whole process, hence the difference: 10 names with a limit of
  // 3 leave 7 refused.
  const int64_t refusedBefore = RefusedMpRegistrations();
  auto ask = [&](const std::string& name) {
    // The reply is the same whether the name was queued or refused, so only the counter and the
    // table tell them apart.
    EXPECT_EQ(R(Call("/ntripcaster/conf/mpinfo?pass=x&reqservice=" + name).Body()),
              R(R"({"code":-1,"msg":")" + name + R"(源节点未注册"})"));
  };
  for (int i = 0; i < 10; i++) ask("BOUND" + std::to_string(i));
  EXPECT_EQ(RefusedMpRegistrations() - refusedBefore, 7);
  auto main = dbs_->OpenMain();
  ASSERT_TRUE(main);
  const std::string count = "SELECT COUNT(*) FROM mp_info WHERE fname LIKE 'BOUND%'";
  EXPECT_TRUE(Eventually([&] { return dbutils::GetFirstValAsStr(*main, "", count) == "3"; }));
  // The summary is not written while the minute is still running.
  EXPECT_EQ(logs.All().find("refused"), std::string::npos) << logs.All();

  clock_->Advance(std::chrono::seconds(61));
  // This request falls into a new minute. It is registered itself, which makes 3 + 1 = 4 matching
  // rows, and it brings out the summary of the 7 earlier refusals.
  ask("BOUNDNEXT");
  EXPECT_TRUE(Eventually([&] { return dbutils::GetFirstValAsStr(*main, "", count) == "4"; }));
  EXPECT_TRUE(logs.Has("WARN mount-point registrations over the bound of 3 a minute: 7 refused")) << logs.All();
  SetMpRegisterPerMinute(kDefaultMpRegisterPerMinute);
}

// A burst of new mount points (casters reconnecting every station at once)
// is registered by several queue workers together: every name gets its row,
// none is lost to a lock conflict between the workers.
TEST_F(CastersDb, ConcurrentRegistrationsAllGetTheirRow) {
  testsupport::LogCapture logs;
  clock_->Advance(std::chrono::minutes(2));
  constexpr int kThreads = 4, kEach = 100;
  // The limit equals the burst, 4 * 100 = 400 names, so a missing row cannot be put down to a
  // refusal. The clock was advanced first to start with an unused minute.
  SetMpRegisterPerMinute(kThreads * kEach);
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; t++) {
    // The thread number is captured by value because the loop changes t while the threads run.
    // With the index it makes each name unique.
    callers.emplace_back([t] {
      for (int i = 0; i < kEach; i++) {
        const std::string name = "BURST" + std::to_string(t) + "_" + std::to_string(i);
        (void)Call("/ntripcaster/conf/mpinfo?pass=x&reqservice=" + name);
      }
    });
  }
  for (auto& c : callers) c.join();
  auto main = dbs_->OpenMain();
  ASSERT_TRUE(main);
  const std::string count = "SELECT COUNT(*) FROM mp_info WHERE fname LIKE 'BURST%' AND ftype = 2";
  // Waits for both conditions: an empty queue alone does not prove that the rows were written, and
  // the row count proves that none is missing.
  EXPECT_TRUE(Eventually([&] {
    return mainDbExecQueue().db_exec_queue->Count() == 0 &&
           dbutils::GetFirstValAsStr(*main, "", count) == std::to_string(kThreads * kEach);
  })) << dbutils::GetFirstValAsStr(*main, "", count) << "\n" << logs.All();
  // Failed registrations are logged with this prefix, so its absence shows that no conflict
  // surfaced as an error.
  EXPECT_EQ(logs.All().find("sql|WARN"), std::string::npos) << logs.All();
  SetMpRegisterPerMinute(kDefaultMpRegisterPerMinute);
}

}  // namespace
}  // namespace tollgate

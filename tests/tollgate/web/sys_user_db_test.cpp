// The user cache, login and the token gate against the private MariaDB
// server. Reloads are counted as the server sees them: the data source
// "main" connects as a user of its own whose SELECT statements the server
// counts (userstat).
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "app_harness.h"
#include "clock.h"
#include "datasource.h"
#include "dbrows.h"
#include "log_capture.h"
#include "route_wrappers.h"
#include "login_routes.h"
#include "token.h"
#include "users.h"
#include "route_call.h"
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

const std::string kPass = "0cc175b9c0f1b6a831c399e269772661";

class UserCacheDb : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto [dbs, err] = SchemaDbs::Build("sys_user");
    ASSERT_FALSE(err) << err.Text();
    dbs_ = new SchemaDbs(dbs);
    user_ = "sysu" + std::to_string(getpid());
    auto c = dbs_->Open("");
    for (const std::string& sql : {
             std::string("SET GLOBAL userstat = 1"),
             "CREATE USER IF NOT EXISTS '" + user_ + "'@'127.0.0.1' IDENTIFIED BY 'pw'",
             "GRANT SELECT ON `" + dbs_->MainDb() + "`.* TO '" + user_ + "'@'127.0.0.1'",
         })
      ASSERT_FALSE(dbtest::W(c).Exec(sql).second) << sql;
    const auto& f = dbs_->Facts();
    counted_ = user_ + ":pw@tcp(" + f.host + ":" + std::to_string(f.port) + ")/" + dbs_->MainDb();
    ConfigUserCacheClock(*clock_);
    RegisterHttpWebApiSysFuncs();  // takes the (missing) key of the configuration
    SetTokenSigningKey("abcdefghijkl");
    ProjHandleFunc("/robot/cpumemory", [](const SysUserRec* u, HttpRec& rec) {
      rec.ResponseJSONValues("code", 0, "user", u ? u->UserID : std::string("none"));
      return std::pair{0, utils::Error()};
    });
  }
  static void TearDownTestSuite() {
    if (!dbs_) return;
    auto c = dbs_->Open("");
    dbtest::W(c).Exec("DROP USER IF EXISTS '" + user_ + "'@'127.0.0.1'");
    dbs_->Drop();
    delete dbs_;
  }
  void SetUp() override { PrjConf::ConfigDatasourceAll("main", counted_, "mysql", "mysql", "", ""); }

  static void Sql(const std::string& sql) {
    auto c = dbs_->OpenMain();
    ASSERT_FALSE(dbtest::W(c).Exec(sql).second) << sql;
  }
  // SELECT statements the data source's user has run so far.
  static int64_t Selects() {
    auto c = dbs_->Open("");
    auto [v, err] = dbutils::GetFirstVal(
        *c, "SELECT SELECT_COMMANDS FROM information_schema.USER_STATISTICS WHERE USER = ?", {user_});
    return err || !v ? 0 : v->AsInt64(0);
  }

  static ResponseWriter Call(const std::string& target, const std::string& body = "") {
    return testsupport::CallRoute(target, body);
  }
  static wrapper::SuperValue Json(const ResponseWriter& w) {
    auto [v, err] = wrapper::NewSVFromBuf(w.Body());
    EXPECT_FALSE(err) << w.Body();
    return v ? *v : wrapper::NewSVObject();
  }
  static std::string Token(const std::string& id) { return MakeToken(id, utils::Now().Add(3600 * utils::Second)); }

  static SchemaDbs* dbs_;
  static std::string user_;
  static std::string counted_;
  static utils::ManualClock* clock_;
};

SchemaDbs* UserCacheDb::dbs_ = nullptr;
std::string UserCacheDb::user_;
std::string UserCacheDb::counted_;
utils::ManualClock* UserCacheDb::clock_ = new utils::ManualClock();

}  // namespace

TEST_F(UserCacheDb, RowIsReadAtMostOncePerTenSeconds) {
  Sql("INSERT INTO sys_users (fid, fname, fpassword, fproject) VALUES ('carol', 'Carol', 'p', '1,2')");
  const int64_t before = Selects();
  EXPECT_EQ(CheckGetUser("carol").UserName, "Carol");
  EXPECT_EQ(Selects(), before + 1);
  Sql("UPDATE sys_users SET fname = 'Caroline' WHERE fid = 'carol'");
  clock_->Advance(std::chrono::seconds(10));
  EXPECT_EQ(CheckGetUser("carol").UserName, "Carol");  // not more than 10 s old
  EXPECT_EQ(Selects(), before + 1);
  clock_->Advance(std::chrono::seconds(1));
  EXPECT_EQ(CheckGetUser("carol").UserName, "Caroline");
  EXPECT_EQ(CheckGetUser("carol").project, "1,2");
  EXPECT_EQ(Selects(), before + 2);
}

TEST_F(UserCacheDb, LoginAnswersInTheSpecifiedOrderAndTexts) {
  Sql("INSERT INTO sys_users (fid, fname, fpassword) VALUES ('alice', 'Alice', '" + kPass + "')");
  struct Case {
    std::string target, body, msg;
  } cases[] = {
      {"/api/web/sys/login", R"({"userid":"zed","pass":"x"})", "用户[zed]不存在"},
      {"/api/web/sys/login", R"({"userid":"alice","pass":"0cc175b9c0f1b6a831c399e26977266"})",
       "用户[alice]密码不匹配"},
      {"/api/web/sys/login?userid=alice&pass=nope", "", "用户[alice]密码不匹配"},
  };
  for (const auto& c : cases) {
    auto v = Json(Call(c.target, c.body));
    ASSERT_EQ(v.Length(), 3) << c.target;
    EXPECT_EQ(v.KeyNameByIndex(0), "code");
    EXPECT_EQ(v.KeyNameByIndex(1), "msg");
    EXPECT_EQ(v.KeyNameByIndex(2), "errcode");
    EXPECT_EQ(v.IntByName("code", 0), -1);
    EXPECT_EQ(v.StringByName("msg", ""), c.msg);
    EXPECT_EQ(v.IntByName("errcode", 0), 10001);
  }
  // The body's userid wins over the query's.
  auto ok = Json(Call("/api/web/sys/login?userid=zed", R"({"userid":"alice","pass":")" + kPass + "\"}"));
  ASSERT_EQ(ok.IntByName("code", -1), 0);
  EXPECT_EQ(GetIDFromToken(ok.StringByName("token", "")).second, "alice");
}

TEST_F(UserCacheDb, GateAndTokenReadersFollowTheUsersRow) {
  Sql("INSERT INTO sys_users (fid, fname, fpassword, fproject) VALUES ('dave', 'Dave', 'p', '*')");
  Sql("INSERT INTO sys_users (fid, fname, fpassword) VALUES ('noname', NULL, 'p')");
  const std::string dave = Token("dave");
  // The token in the body is enough for the gate.
  auto valid = Call("/api/web/sys/token/valid", R"({"token":")" + dave + "\"}");
  EXPECT_EQ(valid.Body(), R"({"code":0,"userid":"dave","username":"Dave","projectid":"*"})");
  EXPECT_EQ(Json(Call("/robot/cpumemory?token=" + dave)).StringByName("user", ""), "dave");
  auto nameless = Json(Call("/robot/cpumemory?token=" + Token("noname")));
  EXPECT_EQ(nameless.StringByName("msg", ""), "TOKEN无效!!!");
  EXPECT_EQ(nameless.IntByName("errcode", 0), 10002);

  HttpRequest r;
  r.RawQuery = "token=" + dave;
  auto [user, err] = CheckGetUserFromR(r);
  ASSERT_TRUE(user) << err.Text();
  EXPECT_EQ(user->UserID, "dave");
  r.RawQuery = "";
  EXPECT_EQ(CheckGetUserFromR(r).second.Text(), "缺少TOKEN参数");

  // Once the deleted row has been reloaded, its tokens are refused.
  Sql("DELETE FROM sys_users WHERE fid = 'dave'");
  clock_->Advance(std::chrono::seconds(11));
  r.RawQuery = "token=" + dave;
  EXPECT_EQ(CheckGetUserFromR(r).second.Text(), "TOKEN无效!!!");
  EXPECT_EQ(Json(Call("/robot/cpumemory?token=" + dave)).StringByName("msg", ""), "TOKEN无效!!!");
}

TEST_F(UserCacheDb, UnreachableDatabaseKeepsTheCachedValues) {
  Sql("INSERT INTO sys_users (fid, fname, fpassword) VALUES ('erin', 'Erin', 'p')");
  EXPECT_EQ(CheckGetUser("erin").UserName, "Erin");
  testsupport::LogCapture log;
  PrjConf::ConfigDatasourceAll("main", "u:p@tcp(127.0.0.1:" + std::to_string(testsupport::FreePort()) + ")/x",
                               "mysql", "mysql", "", "");
  clock_->Advance(std::chrono::seconds(11));
  EXPECT_EQ(CheckGetUser("erin").UserName, "Erin");
  EXPECT_EQ(CheckGetUser("frank").UserID, "");
  const auto lines = log.TypedLines();
  ASSERT_EQ(lines.size(), 2u) << log.All();
  EXPECT_EQ(lines[0].rfind("DB|WARN|更新用户信息出现异常, 使用缓存用户信息:", 0), 0u) << lines[0];
  EXPECT_EQ(lines[1].rfind("DB|WARN|加载用户信息出现异常:", 0), 0u) << lines[1];
  // A user not yet cached: the login says the users cannot be loaded, in
  // the login's reply shape.
  auto refused = Json(Call("/api/web/sys/login", R"({"userid":"frank","pass":")" + kPass + "\"}"));
  ASSERT_EQ(refused.Length(), 3) << refused.ToString();
  EXPECT_EQ(refused.KeyNameByIndex(1), "msg");
  EXPECT_EQ(refused.StringByName("msg", ""), "加载用户信息出现异常");
  EXPECT_EQ(refused.IntByName("errcode", 0), 10001);
  // Back again, within the reload age: the failed load was not taken for
  // an id without a row.
  SetUp();
  Sql("INSERT INTO sys_users (fid, fname, fpassword) VALUES ('frank', 'Frank', '" + kPass + "')");
  auto ok = Json(Call("/api/web/sys/login", R"({"userid":"frank","pass":")" + kPass + "\"}"));
  EXPECT_EQ(ok.IntByName("code", -1), 0) << ok.ToString();
}

TEST_F(UserCacheDb, UnknownIdsAreKeptInASmallBoundedSet) {
  const size_t before = CachedUserEntries();
  // A repeated unknown id reads the database once per age, like a known one.
  const int64_t selects = Selects();
  EXPECT_EQ(CheckGetUser("ghost0").UserID, "");
  EXPECT_EQ(CheckGetUser("ghost0").UserID, "");
  EXPECT_EQ(Selects(), selects + 1);
  // An id far longer than any fid is not kept.
  EXPECT_EQ(CheckGetUser(std::string(100000, 'x')).UserID, "");
  EXPECT_EQ(CachedUserEntries(), before + 1);

  // A flood of new ids (as logins or caster checks) does not grow the cache past the bound.
  for (size_t i = 1; i < kUnknownUserIdsKept + 200; i++) {
    const std::string id = "ghost" + std::to_string(i);
    if (i % 2) {
      CheckGetUser(id);
    } else {
      EXPECT_EQ(Json(Call("/api/web/sys/login", R"({"userid":")" + id + R"(","pass":""})")).StringByName("msg", ""),
                "用户[" + id + "]不存在");
    }
  }
  EXPECT_LE(CachedUserEntries(), before + kUnknownUserIdsKept);

  // An id that gets its row is found at its next load.
  Sql("INSERT INTO sys_users (fid, fname, fpassword) VALUES ('ghost0', 'Ghost', '" + kPass + "')");
  clock_->Advance(std::chrono::seconds(11));
  EXPECT_EQ(CheckGetUser("ghost0").UserName, "Ghost");
  EXPECT_EQ(CheckGetUser("ghost0").UserName, "Ghost");
}

TEST_F(UserCacheDb, EmptyStoredPasswordNeverLogsIn) {
  Sql("INSERT INTO sys_users (fid, fname, fpassword) VALUES ('nopass', 'No Pass', ''), ('nullpass', 'Null', NULL)");
  for (const char* id : {"nopass", "nullpass"}) {
    auto v = Json(Call("/api/web/sys/login", R"({"userid":")" + std::string(id) + R"(","pass":""})"));
    EXPECT_EQ(v.IntByName("errcode", 0), 10001) << id;
    EXPECT_EQ(v.StringByName("msg", ""), "用户[" + std::string(id) + "]密码不匹配") << id;
  }
}

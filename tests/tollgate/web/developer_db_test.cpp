// Developer keys and the key routes against the private MariaDB server,
// called through the route table.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "datasource.h"
#include "dbrows.h"
#include "log_capture.h"
#include "route_wrappers.h"
#include "developer.h"
#include "schema.h"
#include "token.h"
#include "route_call.h"
#include "schema_fixture.h"
#include "servemux.h"
#include "supervalue.h"
#include "test_writes.h"

using namespace tollgate;
using PrjHttpUtils::HttpRequest;
using PrjHttpUtils::ResponseWriter;
using testsupport::SchemaDbs;

namespace {

using Strs = std::vector<std::string>;

// Runs the developer routes in process, through CallRoute, against one private database built and
// seeded once for the suite. Each test points the "main" datasource at it, calls a route with a
// signed login token or a developer key, then checks the reply or reads the tables back over a
// separate connection. The tests share the seeded rows and one of them adds keys, so counts are
// compared with a value read beforehand. The signing key must be set before a token is made.
class Developer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SchemaTarget target;
    auto [dbs, err] = SchemaDbs::Build("developer", target);
    ASSERT_FALSE(err) << err.Text();
    dbs_ = new SchemaDbs(dbs);
    SetTokenSigningKey("abcdefghijkl");
    RegisterDeveloper();
    auto m = dbs_->OpenMain();
    // The rows are picked to tell the cases apart: 'bare' has project 'zz', which no device has;
    // 'gone' owns a key but has no sys_users row; 'all' owns both an open key and a closed one.
    // Device t5 is in p1 with fstatus 0 and is expected in no list.
    for (const char* sql : {
             "INSERT INTO sys_users (fid, fname, fpassword, fproject) VALUES ('all', 'A', 'p', '*'),"
             " ('none', 'N', 'p', ''), ('two', 'T', 'p', 'p1,p2'), ('bare', 'B', 'p', 'zz')",
             "INSERT INTO gnss_device (ftid, fcode, fname, fproject, fstatus, fdesc) VALUES"
             " ('t1', 'C01', 'n1', 'p1', 1, 'd1'), ('t2', 'C02', 'n2', 'p2', 2, NULL),"
             " ('t3', 'C03', 'n3', 'p3', 1, NULL), ('t5', 'C05', 'n5', 'p1', 0, NULL)",
             "INSERT INTO gnss_status (fid, fcpu, fver) VALUES ('t1', 12.5, 'v9')",
             "INSERT INTO gnss_developer (fuserid, fkey, fstatus) VALUES ('all', 'k_all', '1'),"
             " ('none', 'k_none', 'x'), ('two', 'k_two', NULL), ('all', 'k_off', '0'), ('bare', 'k_bare', '1'),"
             " ('gone', 'k_gone', '1')",
         })
      ASSERT_FALSE(dbtest::W(m).Exec(sql).second) << sql;
  }
  static void TearDownTestSuite() {
    // Null when the schema build failed, since the fatal assertion leaves SetUpTestSuite before
    // dbs_ is set.
    if (!dbs_) return;
    dbs_->Drop();
    delete dbs_;
  }
  void SetUp() override { PrjConf::ConfigDatasourceAll("main", dbs_->MainConn(), "mysql", "mysql", "", ""); }

  static ResponseWriter Call(const std::string& target, const std::string& body = "") {
    return testsupport::CallRoute(target, body);
  }
  // A body that does not parse is recorded as a failure and replaced by an empty object, so the
  // lookups that follow return their defaults and the test runs on.
  static wrapper::SuperValue Json(const ResponseWriter& w) {
    auto [v, err] = wrapper::NewSVFromBuf(w.Body());
    EXPECT_FALSE(err) << w.Body();
    return v ? *v : wrapper::NewSVObject();
  }
  static std::string Token(const std::string& id) { return MakeToken(id, utils::Now().Add(3600 * utils::Second)); }
  static std::string Key(const std::string& key) {
    auto b = wrapper::NewSVObject();
    b.SetKeyValue("key", key);
    return b.ToString();
  }
  static std::string Scalar(const std::string& sql) {
    auto c = dbs_->OpenMain();
    return dbutils::GetFirstValAsStr(*c, "", sql);
  }
  static SchemaDbs* dbs_;
};

SchemaDbs* Developer::dbs_ = nullptr;

}  // namespace

TEST(DeveloperKey, KeysAreDistinct32LowerHex) {
  std::set<std::string> seen;
  const std::regex hex("^[0-9a-f]{32}$");
  for (int i = 0; i < 200; i++) {
    auto k = NewDeveloperKey();
    EXPECT_TRUE(std::regex_match(k, hex)) << k;
    seen.insert(k);
  }
  // The set drops repeats, so 200 entries mean that no two of the 200 keys were equal.
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(RouteAccessOf("/api/dev/key/encode"), RouteAccess::Self);
  EXPECT_EQ(RouteAccessOf("/api/dev/site/list"), RouteAccess::Developer);
}

TEST_F(Developer, RegistrationStoresANewKeyPerCallAndRepliesWithoutIt) {
  // The seed already holds six keys; with the three stored below, the last count is 9.
  const std::string before = Scalar("SELECT COUNT(*) FROM gnss_developer");
  for (int i = 0; i < 3; i++) {
    auto w = Call("/api/dev/key/encode?token=" + Token("two"),
                  R"({"data":{"fapplication":"app'1","fstatus":"1","fdesc":"d"}})");
    // Comparing the whole body shows that the new key is not sent back.
    EXPECT_EQ(w.Body(), R"({"code":0,"upcnt":1})");
  }
  // Three identical posts must give three different keys, all stored under the token's user. The
  // quote in app'1 must reach the table unchanged; it is doubled here only for SQL.
  EXPECT_EQ(Scalar("SELECT COUNT(DISTINCT fkey) FROM gnss_developer WHERE fuserid='two' AND fapplication='app''1'"
                   " AND fkey REGEXP '^[0-9a-f]{32}$' AND fstatus='1' AND fdesc='d'"),
            "3");
  // The stored key opens the site list.
  const std::string key = Scalar("SELECT fkey FROM gnss_developer WHERE fapplication='app''1' LIMIT 1");
  auto w = Call("/api/dev/site/list", Key(key));
  EXPECT_EQ(Json(w).IntByName("code", -9), 0) << w.Body();

  // Refusals: the token as the query parameter only; nothing stored.
  struct Case {
    std::string target;
    const char* msg;
  } cases[] = {
      {"/api/dev/key/encode", "缺少TOKEN参数"},
      {"/api/dev/key/encode?token=" + Token("nobody"), "TOKEN无效!!!"},
  };
  // The body carries a valid token for 'two' each time, so a handler that read it from there would
  // store a row and fail the test. The token for 'nobody' is properly signed, but that user has no
  // row.
  for (const auto& c : cases) {
    auto v = Json(Call(c.target, R"({"token":")" + Token("two") + R"(","data":{}})"));
    EXPECT_EQ(v.IntByName("errcode", 0), 10002) << c.target;
    EXPECT_EQ(v.StringByName("msg", ""), c.msg) << c.target;
  }
  auto bad = Json(Call("/api/dev/key/encode?token=abc", "{}"));
  EXPECT_EQ(bad.IntByName("errcode", 0), 10002);
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM gnss_developer"), std::to_string(std::stoi(before) + 3));

  // A row the table refuses (too long for its column).
  w = Call("/api/dev/key/encode?token=" + Token("two"),
           R"({"data":{"fapplication":")" + std::string(300, 'a') + R"("}})");
  auto v = Json(w);
  EXPECT_EQ(v.IntByName("code", 0), -1) << w.Body();
  // rfind with position 0 matches only at the start, so this is a prefix test: the reply must
  // quote the failed INSERT.
  EXPECT_EQ(v.StringByName("errsql", "").rfind("INSERT INTO gnss_developer", 0), 0u) << w.Body();
  EXPECT_FALSE(v.StringByName("msg", "").empty());
  EXPECT_EQ(w.Body().rfind("{\"code\":-1,\"errsql\":", 0), 0u) << w.Body();
}

TEST_F(Developer, AccessRuleAndTheOwnersProjects) {
  struct Case {
    const char* key;
    int64_t code;
    const char* msg;
    Strs codes;
  } cases[] = {
      {"k_all", 0, "", {"C01", "C02", "C03"}},
      {"k_none", 0, "", {"C01", "C02", "C03"}},  // fstatus "x" opens; "" projects is all
      {"k_two", 0, "", {"C01", "C02"}},          // fstatus NULL opens
      {"k_off", -1, "开发者权限被关闭", {}},
      {"k_gone", -1, "用户未申请为开发者", {}},  // owner without a row
      {"nokey", -1, "用户未申请为开发者", {}},
      {"k_all' OR '1'='1", -1, "用户未申请为开发者", {}},
      {"", -1, "用户未申请为开发者", {}},
  };
  // Both routes must give the same outcome for a key. For k_two, projects p1 and p2 give C01 and
  // C02, while C05, also in p1, is left out. The state belongs to the key, not its owner: k_all
  // opens and k_off is refused, though 'all' owns both. The key with quotes must be refused like
  // an unknown one.
  for (const auto& c : cases) {
    for (const char* route : {"/api/dev/site/list", "/api/dev/site/status"}) {
      SCOPED_TRACE(std::string(c.key) + " " + route);
      auto w = Call(route, Key(c.key));
      auto v = Json(w);
      // The default -9 is neither 0 nor -1, so a reply without a code fails in every case.
      EXPECT_EQ(v.IntByName("code", -9), c.code) << w.Body();
      EXPECT_EQ(v.StringByName("msg", ""), c.msg);
      Strs codes;
      auto list = v.ValueByName("list");
      // A refusal may carry no list; codes then stays empty, as those cases expect.
      for (int64_t i = 0; list && i < list->Length(); i++) codes.push_back(list->ValueByIndex(i).StringByName("fcode", ""));
      // Sorted so that the comparison does not depend on the order of the rows.
      std::sort(codes.begin(), codes.end());
      EXPECT_EQ(codes, c.codes);
    }
  }
  // The key also comes from the URL; the rows carry their columns.
  auto v = Json(Call("/api/dev/site/list?key=k_two"));
  // Unlike the loop above, this relies on row order: t1's row must come first.
  auto first = v.ValueByName("list")->ValueByIndex(0);
  EXPECT_EQ(first.StringByName("fname", ""), "n1");
  EXPECT_TRUE(v.ValueByName("list")->ValueByIndex(0).Exists("fcreatetime"));
  v = Json(Call("/api/dev/site/status?key=k_two"));
  bool sawStatus = false;
  auto list = v.ValueByName("list");
  for (int64_t i = 0; list && i < list->Length(); i++) {
    auto row = list->ValueByIndex(i);
    if (row.StringByName("fcode", "") == "C01") {
      // One row must combine both tables: fver and fcpu come from gnss_status, fdesc from
      // gnss_device. 12.5 is exact in binary, so == is sound here.
      sawStatus = row.StringByName("fver", "") == "v9" && row.StringByName("fdesc", "") == "d1" &&
                  row.Float64ByName("fcpu", 0) == 12.5;
    }
  }
  EXPECT_TRUE(sawStatus) << v.ToString();
}

TEST_F(Developer, OwnerWithoutStations) {
  auto w = Call("/api/dev/site/list", Key("k_bare"));
  // With no station to show, the two routes differ: the list succeeds with "list" as an empty
  // object, not an array, while the status route below answers -1 with a message.
  EXPECT_EQ(w.Body(), R"({"list":{},"code":0})");
  w = Call("/api/dev/site/status", Key("k_bare"));
  EXPECT_EQ(w.Body().rfind(R"({"code":-1,"msg":)", 0), 0u) << w.Body();
  EXPECT_EQ(Json(w).StringByName("msg", ""), "没有该用户的站点数据信息");
}

// "/api/web/dbcomm/qry" and "/api/web/dbcomm/update" against the private
// MariaDB server, called through the route table with a login token.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "datasource.h"
#include "dbrows.h"
#include "log_capture.h"
#include "dbcomm_routes.h"
#include "dbcomm_service.h"
#include "registry.h"
#include "schema.h"
#include "token.h"
#include "schema_fixture.h"
#include "servemux.h"
#include "supervalue.h"
#include "test_writes.h"

using namespace tollgate;
using PrjHttpUtils::HttpRequest;
using PrjHttpUtils::ResponseWriter;
using testsupport::SchemaDbs;

namespace {

// The suite builds one database and its tests share the rows, so a test that writes uses ids of
// its own, such as n1, n2 and nd1. Requests go through the registered routes, and results are read
// from the reply or directly from the main database.
class DBComm : public ::testing::Test {
 protected:
  // A failed ASSERT leaves this function at once. If the build itself fails, dbs_ is still null,
  // which TearDownTestSuite checks for.
  static void SetUpTestSuite() {
    SchemaTarget target;
    auto [dbs, err] = SchemaDbs::Build("dbcomm", target);
    ASSERT_FALSE(err) << err.Text();
    dbs_ = new SchemaDbs(dbs);
    // The key must be set before Post makes its first token.
    SetTokenSigningKey("abcdefghijkl");
    RegisterDBCommFunc2();
    // This definition names its own table, so a request needs just the id. It marks fdesc as a
    // JSON column and has no $update part, which the update refusals rely on.
    RegisterDBResStr("t.json", R"({"$sel":{"sql":"select ftid, fdesc from $table$","table":"gnss_device",
      "jsonfields":"fdesc"}})");
    auto m = dbs_->OpenMain();
    std::string delays = "INSERT INTO gnss_delay (fid, fdelay2) VALUES ";
    for (int i = 1; i <= 25; i++) {
      char id[8];
      // The zero padding makes text order equal number order, so sorting by fid gives d01 to d25.
      std::snprintf(id, sizeof id, "d%02d", i);
      delays += std::string(i > 1 ? "," : "") + "('" + id + "', " + std::to_string(i) + ")";
    }
    // Ids 7 and 8 share rovere 1 and differ in rovern, which tells AND from OR. The ids a'b and
    // $table$ are there for the quoting and template cases, and j2 holds a text that isn't JSON.
    for (const std::string& sql : {
             std::string("INSERT INTO sys_users (fid, fname, fpassword, fproject) VALUES ('u1', 'U', 'p', '*')"),
             std::string("INSERT INTO sys_projects (fid, fname) VALUES ('pp', 'Project P')"),
             std::string("INSERT INTO site_info (id, rovere, rovern) VALUES ('7', 1, 2), ('a''b', 3, 4),"
                         " ('8', 1, 5), ('$table$', 9, 9)"),
             std::string("INSERT INTO gnss_device (ftid, fcode, fstatus, fdesc) VALUES ('j1', 'J1', 1,"
                         " '{\"a\":[1,2]}'), ('j2', 'J2', 1, 'not json')"),
             delays,
         })
      ASSERT_FALSE(dbtest::W(m).Exec(sql).second) << sql;
  }
  static void TearDownTestSuite() {
    if (!dbs_) return;
    dbs_->Drop();
    delete dbs_;
  }
  // Points the "main" and "logs" sources at the suite's databases again before each test.
  void SetUp() override {
    PrjConf::ConfigDatasourceAll("main", dbs_->MainConn(), "mysql", "mysql", "", "");
    PrjConf::ConfigDatasourceAll("logs", dbs_->LogsConn(), "mysql", "mysql", "", "");
  }

  // POSTs body to the route with u1's token.
  static ResponseWriter Post(const std::string& route, const std::string& body, bool withToken = true) {
    HttpRequest r;
    r.Method = "POST";
    r.RequestURI = route;
    // The token joins an existing query with & and starts one with ? otherwise. A route ending in
    // ?page=2 thus becomes ?page=2&token=..., which is split into Path and RawQuery below. It is
    // valid for one hour.
    if (withToken) r.RequestURI += (route.find('?') == std::string::npos ? "?" : "&") + std::string("token=") +
                                   MakeToken("u1", utils::Now().Add(3600 * utils::Second));
    const auto q = r.RequestURI.find('?');
    r.Path = r.RequestURI.substr(0, q);
    r.RawQuery = q == std::string::npos ? "" : r.RequestURI.substr(q + 1);
    r.Body = body;
    ResponseWriter w;
    (*PrjHttpUtils::DefaultServeMux().Match(r.Path))(w, r);
    return w;
  }
  // A body that doesn't parse is reported and replaced by an empty object, so the caller's checks
  // go on with their defaults instead of dereferencing null.
  static wrapper::SuperValue Json(const ResponseWriter& w) {
    auto [v, err] = wrapper::NewSVFromBuf(w.Body());
    EXPECT_FALSE(err) << w.Body();
    return v ? *v : wrapper::NewSVObject();
  }
  // Reads one member from each row of "list". A row without it gives "-", and a reply without a
  // list gives an empty vector.
  static std::vector<std::string> Column(const wrapper::SuperValue& v, const std::string& member) {
    std::vector<std::string> out;
    auto list = v.ValueByName("list");
    for (int64_t i = 0; list && i < list->Length(); i++) out.push_back(list->ValueByIndex(i).StringByName(member, "-"));
    return out;
  }
  // Reads the main database directly, so a check doesn't depend on the route under test.
  static std::string Scalar(const std::string& sql) {
    auto c = dbs_->OpenMain();
    return dbutils::GetFirstValAsStr(*c, "", sql);
  }

  static SchemaDbs* dbs_;
};

SchemaDbs* DBComm::dbs_ = nullptr;

using Strs = std::vector<std::string>;

}  // namespace

// Uses no fixture, since registering and looking up definitions needs no database.
TEST(DBCommRes, BasicGoodsHoldsItsMembersAndABadTextIsLoggedAndAbsent) {
  RegisterDBResStr("basic.goods", kBasicGoodsRes);
  auto g = GetDBRes("basic.goods");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->StringByPath("$sel.sql", ""), "select $fields$ from $table$");
  EXPECT_EQ(g->ValueByName("$sel")->ValueByName("args")->StringByName("$id$", ""), "id='$id$'");
  EXPECT_EQ(g->ValueByName("$update")->StringByName("#ignoreupdatefields", ""), "fcreatetime");
  // The # belongs to the member's name, so a lookup of the plain name finds nothing.
  EXPECT_FALSE(g->ValueByName("$update")->Exists("ignoreupdatefields"));

  testsupport::LogCapture logs;
  RegisterDBResStr("x.bad", "{}");
  // A valid definition is registered first. The bad text that follows must remove it, not leave
  // the older one in use.
  ASSERT_TRUE(GetDBRes("x.bad"));
  RegisterDBResStr("x.bad", "{nope");
  EXPECT_FALSE(GetDBRes("x.bad"));
  ASSERT_EQ(logs.TypedLines().size(), 1u);
  EXPECT_NE(logs.TypedLines()[0].find("STATE|"), std::string::npos);
  EXPECT_NE(logs.TypedLines()[0].find("注册qry[x.bad]异常:"), std::string::npos);
  EXPECT_NE(logs.TypedLines()[0].find(", data:{nope"), std::string::npos);
}

TEST_F(DBComm, TemplateValuesStayInsideTheirLiteral) {
  // The id and the rows it must find. A text that tries to close the literal matches no row and
  // causes no error.
  struct Case {
    const char* id;
    Strs ids;
  } cases[] = {
      {"7", {"7"}},
      {"a'b", {"a'b"}},
      {"$table$", {"$table$"}},  // replaced text is not read again
      {"x' OR '1'='1", {}},
      {"a\\'b", {}},
  };
  for (const auto& c : cases) {
    auto body = wrapper::NewSVObject();
    body.SetKeyValues("id", "basic.goods", "table", "site_info");
    // The args object doesn't exist yet; ForceByPath creates it. The value goes into the
    // definition's id='$id$' condition.
    body.ForceByPath("args").SetKeyValue("id", std::string(c.id));
    auto w = Post("/api/web/dbcomm/qry", body.ToString());
    auto v = Json(w);
    EXPECT_EQ(v.IntByName("code", -9), 0) << w.Body();
    EXPECT_EQ(Column(v, "id"), c.ids) << c.id;
    // Without a page in the request nothing is counted.
    EXPECT_FALSE(v.Exists("allcount"));
  }
}

TEST_F(DBComm, ArgumentsWithoutTemplateAndTheJsonColumns) {
  // Two conditions joined by AND, names quoted, values as literals.
  auto w = Post("/api/web/dbcomm/qry",
                R"({"id":"basic.goods","table":"site_info","args":{"rovere":1,"rovern":"5"}})");
  // Row 7 has rovere 1 but rovern 2, so joining the conditions with OR would have returned both
  // rows.
  EXPECT_EQ(Column(Json(w), "id"), Strs{"8"}) << w.Body();
  w = Post("/api/web/dbcomm/qry", R"({"id":"basic.goods","table":"site_info","args":{"rovere":1,"nosuch":1}})");
  auto failed = Json(w);
  EXPECT_EQ(failed.IntByName("errcode", 0), 503) << w.Body();
  // The unknown column reaches the database, and its error text, which names the column, becomes
  // the reply's message.
  EXPECT_NE(failed.StringByName("msg", "").find("nosuch"), std::string::npos) << w.Body();

  w = Post("/api/web/dbcomm/qry", R"({"id":"t.json","args":{"ftid":"j1"}})");
  auto v = Json(w);
  // The column is returned as a JSON value, not as text: index 1 of [1,2] is 2.
  EXPECT_EQ(v.StringByPath("list.0.fdesc.a.1", ""), "2") << w.Body();
  w = Post("/api/web/dbcomm/qry", R"({"id":"t.json","args":{"ftid":"j2"}})");
  v = Json(w);
  EXPECT_EQ(Column(v, "ftid"), Strs{"j2"});
  // A text that doesn't parse drops the column from the row, but the row itself stays in the list.
  EXPECT_FALSE(v.ValueByName("list")->ValueByIndex(0).Exists("fdesc")) << w.Body();
}

TEST_F(DBComm, PagingCountsAndLimits) {
  // allpage is the count divided by the page size and rounded up: 25 rows at 10 give 3 pages, at 5
  // they give 5. Page 0 and page size 0 still count the rows but return the whole list, and size 0
  // reports 0 pages.
  struct Case {
    const char* query;
    int64_t allcount;  // -1: not counted
    int64_t allpage;
    Strs first;  // first and last id of the list
    size_t rows;
  } cases[] = {
      {"", -1, 0, {"d01", "d25"}, 25},
      {"?page=0&pagesize=10", 25, 3, {"d01", "d25"}, 25},
      {"?page=2&pagesize=10", 25, 3, {"d11", "d20"}, 10},
      {"?page=3&pagesize=10", 25, 3, {"d21", "d25"}, 5},
      {"?page=1&pagesize=5", 25, 5, {"d01", "d05"}, 5},
      {"?page=2&pagesize=0", 25, 0, {"d01", "d25"}, 25},
  };
  for (const auto& c : cases) {
    auto w = Post(std::string("/api/web/dbcomm/qry") + c.query,
                  R"({"id":"basic.goods","table":"gnss_delay","orderby":"fid asc"})");
    auto v = Json(w);
    SCOPED_TRACE(c.query);
    auto ids = Column(v, "fid");
    // This has to stop the test on a mismatch, because front and back below need a list that isn't
    // empty.
    ASSERT_EQ(ids.size(), c.rows) << w.Body();
    EXPECT_EQ((Strs{ids.front(), ids.back()}), c.first);
    if (c.allcount < 0) {
      // The member order of the reply text is checked as well: the list comes first when nothing
      // is counted, and allcount when paging is on.
      EXPECT_EQ(w.Body().rfind("{\"list\":", 0), 0u) << w.Body();
    } else {
      EXPECT_EQ(v.IntByName("allcount", -1), c.allcount);
      EXPECT_EQ(v.IntByName("allpage", -1), c.allpage);
      EXPECT_EQ(w.Body().rfind("{\"allcount\":", 0), 0u) << w.Body();
    }
    EXPECT_NE(w.Body().find(",\"code\":0}"), std::string::npos) << w.Body();
  }
  // The query's page wins over the body's; the body's is read without one.
  auto w = Post("/api/web/dbcomm/qry?page=2&pagesize=10",
                R"({"id":"basic.goods","table":"gnss_delay","orderby":"fid","page":7,"pagesize":1})");
  // Page 2 of size 10 skips 10 rows and starts at d11. The body alone gives page 7 of size 1,
  // which skips 6 and returns d07.
  EXPECT_EQ(Column(Json(w), "fid").front(), "d11") << w.Body();
  w = Post("/api/web/dbcomm/qry", R"({"id":"basic.goods","table":"gnss_delay","orderby":"fid","page":7,"pagesize":1})");
  EXPECT_EQ(Column(Json(w), "fid"), Strs{"d07"}) << w.Body();
  // A list of columns with mixed directions is accepted; the largest delays belong to the last
  // ids.
  w = Post("/api/web/dbcomm/qry?page=1&pagesize=3",
                R"({"id":"basic.goods","table":"gnss_delay","orderby":"fdelay2 DESC, fid"})");
  EXPECT_EQ(Column(Json(w), "fid"), (Strs{"d25", "d24", "d23"})) << w.Body();
  // No row: "code" 0 and an empty list.
  w = Post("/api/web/dbcomm/qry", R"({"id":"basic.goods","table":"gnss_delay","args":{"fid":"none"}})");
  // The whole body is compared, so no count or other member may appear either.
  EXPECT_EQ(w.Body(), R"({"list":[],"code":0})");
}

TEST_F(DBComm, PagingNumbersAtTheirExtremes) {
  // Any 64-bit page and page size: a page too far out to address is past
  // every row; a negative offset or a size below 1 gets no LIMIT.
  struct Case {
    // With the largest size, page 1 starts at offset 0 and returns 25 rows, page 2 starts at
    // 9223372036854775807, and the offset of page 3 no longer fits 64 bits; both of these return
    // none. For -3 and -4 the product of (page - 1) and size is a positive 16, yet the size below
    // 1 still means no LIMIT. Page 1e300 comes without a size, and the default size makes 2 pages.
    const char* paging;  // body members
    const char* query;
    int64_t allcount;  // -1: not counted
    int64_t allpage;
    size_t rows;
  } cases[] = {
      {R"("page":9223372036854775807,"pagesize":10)", "", 25, 3, 0},
      {R"("page":1e300)", "", 25, 2, 0},
      {R"("page":2,"pagesize":9223372036854775807)", "", 25, 1, 0},
      {R"("page":3,"pagesize":9223372036854775807)", "", 25, 1, 0},
      {R"("page":1,"pagesize":9223372036854775807)", "", 25, 1, 25},
      {R"("page":-9223372036854775808,"pagesize":10)", "", 25, 3, 25},
      {R"("page":-9223372036854775807,"pagesize":-9223372036854775807)", "", 25, 0, 25},
      {R"("page":-3,"pagesize":-4)", "", 25, 0, 25},
      {R"("page":"abc","pagesize":"x")", "", 25, 0, 25},  // texts without a number read 0
      {R"("page":"2","pagesize":"10")", "", 25, 3, 10},
      {R"("page":1)", "page=9223372036854775807&pagesize=-1", -1, 0, 25},  // not a number in the URL
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.paging) + " " + c.query);
    // The question mark is added when the case has a query; otherwise Post adds its own before the
    // token.
    auto w = Post(std::string("/api/web/dbcomm/qry") + (*c.query ? "?" : "") + c.query,
                  std::string(R"({"id":"basic.goods","table":"gnss_delay","orderby":"fid",)") + c.paging + "}");
    auto v = Json(w);
    ASSERT_EQ(v.IntByName("code", -9), 0) << w.Body();
    EXPECT_EQ(Column(v, "fid").size(), c.rows) << w.Body();
    // A reply that wasn't counted must leave the member out, not send it as zero.
    EXPECT_EQ(v.Exists("allcount"), c.allcount >= 0) << w.Body();
    if (c.allcount >= 0) {
      EXPECT_EQ(v.IntByName("allcount", -1), c.allcount);
      EXPECT_EQ(v.IntByName("allpage", -1), c.allpage) << w.Body();
    }
  }
}

TEST_F(DBComm, QueryRefusals) {
  testsupport::LogCapture logs;
  // The table check ignores case, and the message repeats the name as it was sent. The last case
  // needs the x delimiter because its text contains a closing parenthesis followed by a quote,
  // which would end a plain raw literal.
  struct Case {
    const char* body;
    const char* msg;
  } cases[] = {
      {R"({"id":"nope"})", "无法找到对应的数据资源[nope]"},
      {R"({"id":"basic.goods","table":"SYS_users"})", "不允许访问数据表[SYS_users]"},
      {R"({"id":"basic.goods","table":"gnss_developer"})", "不允许访问数据表[gnss_developer]"},
      {R"({"id":"basic.goods","table":"site_info","orderby":"id; drop table x"})", "排序字段无效[id; drop table x]"},
      {R"x({"id":"basic.goods","table":"site_info","orderby":"(select 1)"})x", "排序字段无效[(select 1)]"},
  };
  for (const auto& c : cases) {
    auto w = Post("/api/web/dbcomm/qry", c.body);
    auto v = Json(w);
    EXPECT_EQ(v.IntByName("errcode", 0), 503) << w.Body();
    EXPECT_EQ(v.StringByName("msg", ""), c.msg);
  }
  // These refusals go to the caller alone and leave no typed log line.
  EXPECT_TRUE(logs.TypedLines().empty()) << logs.All();
  // A quoted name cannot reach another database's table.
  auto w = Post("/api/web/dbcomm/qry", R"({"id":"basic.goods","table":"mysql`.`user"})");
  EXPECT_EQ(Json(w).IntByName("errcode", 0), 503) << w.Body();
  // The gate comes first.
  w = Post("/api/web/dbcomm/qry", R"({"id":"basic.goods","table":"site_info"})", false);
  EXPECT_EQ(Json(w).IntByName("errcode", 0), 10002) << w.Body();
}

// The __type member picks the write: 1 updates, 2 inserts, 3 deletes, and without it the row is
// inserted or updated. The steps run in order on the rows n1 and n2 and build on each other.
TEST_F(DBComm, UpdateKindsAndTheirPreconditions) {
  auto up = [&](const std::string& body) { return Post("/api/web/dbcomm/update", body); };
  // Insert through the definition's $update (site_info by id).
  auto w = up(R"({"id":"basic.goods","__type":2,"data":{"id":"n1","rovere":1.5,"nocol":1}})");
  EXPECT_EQ(w.Body(), R"({"code":0,"upcnt":1})");
  // Update by a request-named table and key.
  w = up(R"({"table":"site_info","keyfields":"id","__type":1,"data":{"id":"n1","rovere":2.5}})");
  EXPECT_EQ(w.Body(), R"({"code":0,"upcnt":1})");
  EXPECT_EQ(Scalar("SELECT rovere FROM site_info WHERE id='n1'"), "2.5");
  // Upsert: inserts, then updates without the ignored column.
  w = up(R"({"table":"site_info","keyfields":"id","data":{"id":"n2","rovern":1,"roveru":1}})");
  EXPECT_EQ(w.Body(), R"({"code":0,"upcnt":1})");
  w = up(R"({"table":"site_info","keyfields":"id","ignoreupdatefields":"roveru","data":{"id":"n2","rovern":2,)"
         R"("roveru":2}})");
  EXPECT_EQ(w.Body(), R"({"code":0,"upcnt":1})");
  // The second call changed rovern to 2, while the ignored roveru kept the 1 from the insert.
  EXPECT_EQ(Scalar("SELECT CONCAT(rovern, '/', roveru) FROM site_info WHERE id='n2'"), "2/1");
  // Delete by the key, then by every member when no key is given.
  w = up(R"({"table":"site_info","keyfields":"id","__type":3,"data":{"id":"n1","rovere":99}})");
  EXPECT_EQ(w.Body(), R"({"code":0,"upcnt":1})");
  // Without a key each member becomes a condition. n2 has rovern 2, so nothing matches 3, and the
  // reply is still a success with a count of 0.
  w = up(R"({"table":"site_info","__type":3,"data":{"id":"n2","rovern":3}})");
  EXPECT_EQ(w.Body(), R"({"code":0,"upcnt":0})");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM site_info WHERE id IN ('n1','n2')"), "1");

  // An update or upsert without a key and a delete without data answer 20000, so a missing
  // condition can't widen the write to the whole table. A definition that is unknown or has no
  // $update, and a table that isn't allowed, answer 503.
  struct Case {
    const char* body;
    int errcode;
    const char* msg;
  } cases[] = {
      {R"({"table":"site_info","__type":1,"data":{"id":"7"}})", 20000, "缺少指定更新主键!!!"},
      {R"({"table":"site_info","data":{"id":"7"}})", 20000, "缺少指定更新主键!!!"},
      {R"({"table":"site_info","keyfields":"id","__type":3})", 20000, "缺少指定删除条件!!!"},
      {R"({"id":"nope","__type":2})", 503, "无法找到对应的数据资源[nope]"},
      {R"({"id":"t.json","__type":2})", 503, "对应的数据资源[t.json], $update配置不完整"},
      {R"({"table":"Sys_Users","keyfields":"fid","data":{"fid":"u1","fproject":"x"}})", 503,
       "不允许访问数据表[Sys_Users]"},
      {R"({"table":"gnss_developer","__type":2,"data":{"fkey":"k"}})", 503, "不允许访问数据表[gnss_developer]"},
  };
  for (const auto& c : cases) {
    auto v = Json(up(c.body));
    EXPECT_EQ(v.IntByName("errcode", 0), c.errcode) << c.body;
    EXPECT_EQ(v.StringByName("msg", ""), c.msg) << c.body;
  }
  // The error code alone wouldn't prove that nothing was written, so both protected tables are
  // read back.
  EXPECT_EQ(Scalar("SELECT fproject FROM sys_users WHERE fid='u1'"), "*");
  EXPECT_EQ(Scalar("SELECT COUNT(*) FROM gnss_developer"), "0");
}

TEST_F(DBComm, FailedWriteIsLoggedAndAnsweredAsAFailure) {
  testsupport::LogCapture logs;
  // Row 7 exists from the suite's setup, so this insert breaks the unique key and the server
  // answers with error 1062.
  auto w = Post("/api/web/dbcomm/update", R"({"table":"site_info","__type":2,"data":{"id":"7"}})");
  EXPECT_EQ(w.Body().rfind(R"({"code":-1,"errcode":503,"msg":"Error 1062)", 0), 0u) << w.Body();
  bool found = false;
  // The log must hold a line that both starts with "DB|" and contains the failed INSERT, so the
  // statement can be found from the log.
  for (const auto& l : logs.TypedLines()) found = found || (l.rfind("DB|", 0) == 0 && l.find("sql:INSERT") != std::string::npos);
  EXPECT_TRUE(found) << logs.All();
}

TEST_F(DBComm, InsertedStationIsInTheRegistryAtReplyTime) {
  // The station must be unknown at first, or the lookup after the insert would prove nothing.
  ASSERT_FALSE(DefaultRegistries().deviceMsgMap.Get("nd1", nullptr));
  auto w = Post("/api/web/dbcomm/update",
                R"({"table":"gnss_device","__type":2,"data":{"ftid":"nd1","fcode":"ND1","fstatus":1,"fproject":"pp"}})");
  EXPECT_EQ(w.Body(), R"({"code":0,"upcnt":1})");
  // There is no wait between the reply and this lookup, so the record has to be in place before
  // the route answers.
  auto d = DefaultRegistries().deviceMsgMap.Get("nd1", nullptr);
  ASSERT_TRUE(d);
  // The record's fields are read under its lock, as elsewhere.
  auto lk = d->Lock();
  EXPECT_EQ(d->fcode, "ND1");
  // The request sends no fname. The value is the name of project pp in sys_projects, found through
  // the station's fproject.
  EXPECT_EQ(d->fname, "Project P");
}

// The generic query against the private MariaDB server: paging and counts,
// single reads, the three statement forms, argument conditions, ordering,
// JSON columns, the row limit, failures, and the refusal of request values
// that would stand outside quotes.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "blockcounter.h"
#include "dao_writes.h"
#include "daohelper.h"
#include "datasource.h"
#include "db_facts.h"
#include "dbcomm_types.h"
#include "dbcommqry.h"

namespace PrjHttpServ {
namespace {

// Sends requests through OnHttpDBCommQry and checks the JSON reply, the returned error and the
// traced SQL text. The suite setup fills two databases once and registers named query definitions;
// a test picks one by "__resid" and varies the body, the URL query and the host's arguments. Run
// builds the request, calls the handler and parses the reply into a Call. Around each test a block
// counter is installed, which must be back at zero at the end. Expected numbers follow from the 41
// rows of goods, so a change to the seed data changes many expectations.
SuperValue Obj(std::string_view json) {
  auto [sv, err] = wrapper::NewSVFromBuf(json);
  EXPECT_FALSE(err) << err.Text() << " in " << json;
  return sv ? *sv : SuperValue();
}

struct Call {
  PrjHttpUtils::ResponseWriter w;
  PrjHttpUtils::HttpRequest r;
  std::unique_ptr<HttpRec> rec;
  int errcode = 0;
  utils::Error err;
  SuperValue reply;
  std::string Str(std::string_view path) const { return reply.StringByPath(path, "<none>"); }
  int64_t Int(std::string_view path) const { return reply.IntByPath(path, -999); }
};

class QryTest : public ::testing::Test {
 protected:
  // Runs once for the suite, so the tests share this data and should leave it unchanged. The first
  // data source names no database, because qrytest may not exist yet.
  static void SetUpTestSuite() {
    auto f = testsupport::LoadDbFacts();
    ASSERT_TRUE(f.has_value()) << "TAVO_DB_FACTS not set or unreadable";
    const std::string base = testsupport::ConnString(*f, "");
    PrjConf::ConfigDatasourceAll("qryboot", base, "mysql", "mysql", "", "");
    auto boot = PrjDBUtils::NewDAOHelper("qryboot");
    auto [n0, s0, e0] = boot->ExecSQL(dbtest::DaoW(*boot), "CREATE DATABASE IF NOT EXISTS qrytest");
    ASSERT_FALSE(e0) << e0.Text();
    // Same table name as in qrytest but a single row, 1000, so a reply shows which database the
    // statement ran in.
    auto [n1, s1, e1] = boot->ExecuteBatchSQL(
        dbtest::DaoW(*boot), {"CREATE DATABASE IF NOT EXISTS qrytest2", "DROP TABLE IF EXISTS qrytest2.goods",
                              "CREATE TABLE qrytest2.goods (fid INT PRIMARY KEY, fname VARCHAR(64))",
                              "INSERT INTO qrytest2.goods VALUES (1000, 'only2')"});
    ASSERT_FALSE(e1) << e1.Text();
    boot->Close();
    PrjConf::ConfigDatasourceAll("qry", base + "qrytest", "mysql", "mysql", "", "");
    PrjConf::ConfigDatasourceAll("qry2", base + "qrytest2", "mysql", "mysql", "", "");
    // Nothing is expected to listen on port 1; this source serves the failed connection case.
    PrjConf::ConfigDatasourceAll("qrybad", "nobody:x@tcp(127.0.0.1:1)/none", "mysql", "mysql", "", "");
    auto d = PrjDBUtils::NewDAOHelper("qry");
    // goods gets fid 1 to 41, fname 'n' plus fid, fstatus fid % 2 and fproject 'p' plus fid % 3,
    // so fid 7 is n7, 1, p1. Rows 1 to 4 are then changed for the JSON, quoting and non-ASCII
    // checks. The iteration ceiling is raised before big is filled, whose recursion yields 10001
    // rows, one more than a reply may carry.
    auto [n, s, err] = d->ExecuteBatchSQL(dbtest::DaoW(*d),
        {"DROP TABLE IF EXISTS goods",
         "CREATE TABLE goods (fid INT PRIMARY KEY, fname VARCHAR(64), fstatus INT, fproject VARCHAR(20), "
         "fjson TEXT, `we``ird` INT)",
         "SET SESSION max_recursive_iterations = 20000",
         "INSERT INTO goods (fid, fname, fstatus, fproject) WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n+1 "
         "FROM s WHERE n < 41) SELECT n, CONCAT('n', n), n % 2, CONCAT('p', n % 3) FROM s",
         "UPDATE goods SET fjson='{\"a\":[1,\"二\"]}' WHERE fid=1", "UPDATE goods SET fjson='not json' WHERE fid=2",
         "UPDATE goods SET fname='a''b\\\\c' WHERE fid=3", "UPDATE goods SET fname='站点一' WHERE fid=4",
         "DROP TABLE IF EXISTS big", "CREATE TABLE big (id INT PRIMARY KEY)",
         "INSERT INTO big WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n+1 FROM s WHERE n < 10001) "
         "SELECT n FROM s"});
    ASSERT_FALSE(err) << err.Text() << " " << s;
    // The statement has no WHERE of its own, so the query adds one, starting with the "__fixed"
    // condition. The two arguments show both ways to write a condition: a plain text and an object
    // with "value".
    Register("g0", R"J({"__datasource":"qry","$sel":{"sql":"select $fields$ from goods","fields":"fid,fname",
      "orderby":"fid","__tracesql":1,
      "args":{"__fixed":["fid>0"],"fname":"fname='$fname$'","fstatus":{"value":"fstatus=$fstatus$"}}}})J");
    // The statement already contains a where, so conditions are joined on with AND. The next
    // definition is the same case with "whereflag" 0, which makes the query write WHERE
    // regardless.
    Register("gwhere", R"J({"__datasource":"qry","$sel":{"sql":"select $fields$ from goods where fstatus!=0","fields":"fid",
      "orderby":"fid","__tracesql":1,"args":{"where":{"fproject":"fproject='$fproject$'"}}}})J");
    Register("gwhere0", R"J({"__datasource":"qry","$sel":{"sql":"select fid from goods where fstatus!=0",
      "whereflag":0,"__tracesql":1,"args":{"where":{"fproject":"fproject='$fproject$'"}}}})J");
    // Form 1 replaces placeholders in the text and takes its count from "countsql", so both
    // statements must carry the same conditions. $fname$ stands inside quotes and $min$ outside,
    // which decides what a request may supply for each.
    Register("g1", R"J({"__datasource":"qry","$sel":{"type":1,"__tracesql":1,
      "sql":"select fid, fname from goods where fname='$fname$' and fid>=$min$ $ORDERBY$ $PAGE$",
      "countsql":"select count(1) from goods where fname='$fname$' and fid>=$min$"}})J");
    // Form 2, with the type given as text, builds $CONDI$ from "args". The "1=1" is there so that
    // conditions starting with AND fit behind it.
    Register("g2", R"J({"__datasource":"qry","$sel":{"type":"2","__tracesql":1,"orderby":"fid DESC",
      "sql":"select $fields$ from goods where 1=1 $CONDI$ $ORDERBY$ $PAGE$","fields":"fid",
      "args":{"fstatus":"fstatus=$fstatus$","fproject":"fproject in ($usrProject$)","usrProject":"fproject in ($usrProject$)"}}})J");
    // The table name is a placeholder outside quotes, so it has to come from the host.
    Register("gtable", R"J({"__datasource":"qry","$sel":{"type":1,"__tracesql":1,
      "sql":"select count(1) n from $table$"}})J");
    // "must" makes a missing tbl an error before any SQL runs.
    Register("gconf", R"J({"__datasource":"qry","$sel":{"sql":"select fid from $tbl$ where fid=$fid$",
      "conf":{"tbl":{"must":true},"fid":{"type":"repl"}},"__tracesql":1}})J");
    // $col$ appears both in the select list and in the ordering, outside quotes; $tag$ appears
    // inside quotes.
    Register("gcols", R"J({"__datasource":"qry","$sel":{"sql":"select $fields$ from goods where fid<=3",
      "fields":"fid,$col$,'$tag$' tag","orderby":"$col$ DESC","conf":{"col":{},"tag":{}},"__tracesql":1}})J");
    Register("gjson", R"J({"__datasource":"qry","$sel":{"sql":"select fid, fjson from goods where fid<=3",
      "jsonfields":"fjson","orderby":"fid"}})J");
    // Selects 10001 rows; the next definition selects exactly 10000, so the pair covers both sides
    // of the limit.
    Register("gbig", R"J({"__datasource":"qry","$sel":{"sql":"select id from big"}})J");
    Register("gbig10k", R"J({"__datasource":"qry","$sel":{"sql":"select id from big where id<=10000"}})J");
    // The unknown column is in both statements, so the trace tells which of them ran first.
    Register("gbad", R"J({"__datasource":"qry","$sel":{"sql":"select nope from goods","countsql":"select count(nope) from goods","__tracesql":1}})J");
    Register("gnoconn", R"J({"__datasource":"qrybad","$sel":{"sql":"select 1"}})J");
    Register("gtype3", R"J({"__datasource":"qry","$sel":{"type":3,"sql":"select 1"}})J");
    Register("gnosel", R"J({"__datasource":"qry","$update":{}})J");
  }
  static void Register(const std::string& id, std::string_view json) { RegisterDBResEx(id, Obj(json), 1, ""); }

  void SetUp() override {
    // A fresh counter for each test, so a connection left open is blamed on the test that opened
    // it.
    block_ = utils::NewBlockCounter(10);
    dbutils::ConfigDBConnBlock(block_);
  }
  void TearDown() override {
    EXPECT_EQ(block_->UseCnt(), 0);  // the query closed its connection
    // Detaches the counter so that it is not used between tests; the next SetUp installs its own.
    dbutils::ConfigDBConnBlock(nullptr);
  }

  // Performs one request from start to end. The body is JSON text, query is the raw URL query,
  // host holds arguments from the embedding program, and prep may set hooks on the record.
  std::unique_ptr<Call> Run(std::string_view body, const std::string& query = "", const HostArgs& host = {},
                            const std::function<void(HttpRec&)>& prep = nullptr) {
    auto c = std::make_unique<Call>();
    c->r.Method = "POST";
    c->r.RawQuery = query;
    c->r.Body = std::string(body);
    c->rec = PrjHttpUtils::NewHttpRec(c->w, c->r);
    c->rec->DecodeRequestBodyAsJSON();
    // After decoding and before the handler, so the hooks are in place when the query starts.
    if (prep) prep(*c->rec);
    auto [code, err] = OnHttpDBCommQry(*c->rec, host);
    c->errcode = code;
    c->err = err;
    // A body that does not parse, such as an empty one, becomes an empty object, so reads give
    // their defaults. Tests that expect no reply at all check w.Body() itself.
    auto [sv, perr] = wrapper::NewSVFromBuf(c->w.Body());
    c->reply = sv ? *sv : wrapper::NewSVObject();
    return c;
  }

  utils::BlockCounterPtr block_;
};

// With page=3&pagesize=10 the offset is (3 - 1) * 10 = 20, and 41 rows make 5 pages. posi and num
// set the window directly, yet allpage still comes from the page size: with the default 20, 41
// rows make 3 pages, not the 14 that num=3 would give. page=0 counts but sets no LIMIT, while
// page=-1 does neither. An ordering that is not a plain list of names falls back to the
// definition's.
TEST_F(QryTest, PagingAndCounts) {
  struct Case {
    const char* query;
    int64_t allcount;  // -1: no count
    double allpage;
    int64_t rows;
    // fid of the first row. It is 4 for fname DESC, because that row's non-ASCII name sorts after
    // the ASCII ones.
    int64_t first;
    const char* tail;  // end of the row statement
  } cases[] = {
      {"page=3&pagesize=10", 41, 5, 10, 21, " ORDER BY fid LIMIT 20, 10 "},
      {"posi=5&num=3&page=2", 41, 3, 3, 6, " ORDER BY fid LIMIT 5, 3 "},
      {"", -1, 0, 41, 1, " ORDER BY fid"},
      {"page=-1", -1, 0, 41, 1, " ORDER BY fid"},
      {"page=0", 41, 3, 41, 1, " ORDER BY fid"},
      {"page=1&reqcnt=0", -1, 0, 20, 1, " ORDER BY fid LIMIT 0, 20 "},
      {"page=1&pagesize=0", 41, 0, 41, 1, " ORDER BY fid"},
      {"page=3&pagesize=-5", 41, 0, 41, 1, " ORDER BY fid"},
      {"page=1&orderby=fname%20DESC,fid", 41, 3, 20, 4, " ORDER BY `fname` DESC,`fid` LIMIT 0, 20 "},
      {"page=1&orderby=fid;drop", 41, 3, 20, 1, " ORDER BY fid LIMIT 0, 20 "},
  };
  for (const auto& c : cases) {
    auto r = Run(R"({"__resid":"g0"})", c.query);
    ASSERT_EQ(r->errcode, 0) << c.query << r->err.Text();
    ASSERT_EQ(r->Int("code"), 0) << c.query << " " << r->w.Body();
    // The member must be absent when no count is made, not present with 0 or -1.
    EXPECT_EQ(r->reply.Exists("allcount"), c.allcount >= 0) << c.query;
    if (c.allcount >= 0) {
      EXPECT_EQ(r->Int("allcount"), c.allcount) << c.query;
      EXPECT_DOUBLE_EQ(r->reply.Float64ByName("allpage", -1), c.allpage) << c.query;
    }
    EXPECT_EQ(r->reply.ValueByName("data")->Length(), c.rows) << c.query;
    EXPECT_EQ(r->Int("data.0.fid"), c.first) << c.query;
    const std::string sql = r->Str("tracesql");
    // The cases differ only behind the WHERE part, so the common beginning is written once here.
    EXPECT_EQ(sql, std::string("select fid,fname from goods WHERE fid>0") + c.tail) << c.query;
  }
  // members in the order they were set
  auto r = Run(R"({"__resid":"g0","page":1})");
  EXPECT_EQ(r->reply.KeyNameByIndex(0), "allcount");
  EXPECT_EQ(r->reply.KeyNameByIndex(2), "data");
  EXPECT_EQ(r->reply.KeyNameByIndex(3), "code");
  EXPECT_EQ(r->reply.KeyNameByIndex(4), "tracesql");
}

// Page 2 of size 9223372036854775807 has an offset that just fits; page 3 would need twice that,
// so the offset stays at the largest 64-bit value instead of wrapping to a negative one. Page 1 of
// the same size starts at 0 and returns the 41 rows. Numbers given as texts count as numbers: "2"
// and "10" give LIMIT 10, 10.
TEST_F(QryTest, PagingNumbersAtTheirExtremes) {
  // Any 64-bit page and page size: a page too far out to address is past
  // every row; one below 1 (or a size below 1) gets no LIMIT.
  struct Case {
    const char* body;
    const char* query;
    int64_t allcount;  // -1: no count
    double allpage;
    int64_t rows;
    const char* tail;
  } cases[] = {
      {R"({"page":9223372036854775807})", "", 41, 3, 0, " ORDER BY fid LIMIT 9223372036854775807, 20 "},
      {R"({"page":1e300})", "", 41, 3, 0, " ORDER BY fid LIMIT 9223372036854775807, 20 "},
      {R"({"page":2,"pagesize":9223372036854775807})", "", 41, 1, 0,
       " ORDER BY fid LIMIT 9223372036854775807, 9223372036854775807 "},
      {R"({"page":3,"pagesize":9223372036854775807})", "", 41, 1, 0,
       " ORDER BY fid LIMIT 9223372036854775807, 9223372036854775807 "},
      {R"({"page":1,"pagesize":9223372036854775807})", "", 41, 1, 41, " ORDER BY fid LIMIT 0, 9223372036854775807 "},
      {R"({"page":9223372036854775807,"pagesize":-9223372036854775807})", "", 41, 0, 41, " ORDER BY fid"},
      {R"({"page":-9223372036854775808,"pagesize":-5})", "", 41, 0, 41, " ORDER BY fid"},
      {R"({"page":"abc","pagesize":"x"})", "", 41, 0, 41, " ORDER BY fid"},  // texts without a number read 0
      {R"({"page":"2","pagesize":"10"})", "", 41, 5, 10, " ORDER BY fid LIMIT 10, 10 "},
      {R"({"posi":9223372036854775807,"num":9223372036854775807})", "", -1, 0, 0,
       " ORDER BY fid LIMIT 9223372036854775807, 9223372036854775807 "},
      {R"({"posi":0,"num":-9223372036854775808})", "", -1, 0, 41, " ORDER BY fid"},
      // beyond 32 bits in the URL: not a number there, the default applies
      {R"({"page":1})", "page=9223372036854775807&pagesize=-1", -1, 0, 41, " ORDER BY fid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.body) + " " + c.query);
    // Skips the case's opening brace to splice its members in behind "__resid": {"page":1} becomes
    // {"__resid":"g0","page":1}.
    auto r = Run(std::string(R"({"__resid":"g0",)") + (c.body + 1), c.query);
    ASSERT_EQ(r->Int("code"), 0) << r->w.Body();
    EXPECT_EQ(r->reply.Exists("allcount"), c.allcount >= 0);
    if (c.allcount >= 0) {
      EXPECT_EQ(r->Int("allcount"), c.allcount);
      EXPECT_DOUBLE_EQ(r->reply.Float64ByName("allpage", -1), c.allpage);
    }
    EXPECT_EQ(r->reply.ValueByName("data")->Length(), c.rows);
    // Compares the full text, since a clamped offset and a wrong one could both return zero rows.
    EXPECT_EQ(r->Str("tracesql"), std::string("select fid,fname from goods WHERE fid>0") + c.tail);
  }
  // the template forms put the same window in place of "$PAGE$"
  auto t1 = Run(R"({"__resid":"g1","args":{"fname":"n1","min":0},"page":9223372036854775807,"pagesize":3})");
  EXPECT_EQ(t1->Int("code"), 0) << t1->w.Body();
  // The run of blanks is exact: $ORDERBY$ is replaced by nothing, leaving the blanks on both sides
  // of it, and the LIMIT text brings its own.
  EXPECT_EQ(t1->Str("tracesql"), "select fid, fname from goods where fname='n1' and fid>=0   LIMIT 9223372036854775807, 3 ");
  EXPECT_EQ(t1->reply.ValueByName("data")->Length(), 0);
}

TEST_F(QryTest, DbNameSelectsOnlyTheDatabasesOfDataSources) {
  // the database of another data source: the statement runs there
  for (const char* query : {"", "__dbname=qrytest2"}) {
    // An empty query means the name travels in the body; otherwise it travels in the URL. Both
    // must reach the same database.
    auto r = Run(*query ? R"({"__resid":"g0"})" : R"({"__resid":"g0","__dbname":"qrytest2"})", query);
    ASSERT_EQ(r->Int("code"), 0) << r->w.Body();
    ASSERT_EQ(r->reply.ValueByName("data")->Length(), 1) << r->w.Body();
    EXPECT_EQ(r->Int("data.0.fid"), 1000);
    EXPECT_EQ(r->Str("data.0.fname"), "only2");
  }
  // any other name, however well formed, is refused before a connection is made
  for (const char* name : {"information_schema", "mysql", "performance_schema", "sys", "nosuchdb", "QRYTEST2",
                           "x;drop", "qrytest2?allowAllFiles=true"}) {
    // The name must match a configured database exactly: QRYTEST2 fails on case alone, and
    // qrytest2 with a connection option behind it fails as a whole.
    auto r = Run(std::string(R"({"__resid":"g0","__dbname":")") + name + R"("})");
    EXPECT_EQ(r->Int("code"), -1) << name << " " << r->w.Body();
    EXPECT_EQ(r->Int("errcode"), ErrcodeDB) << name;
    EXPECT_EQ(r->Str("msg"), "[qry]数据库名称不合法") << name;
    // The row that exists only in qrytest2 must not show up in a refused reply.
    EXPECT_EQ(r->w.Body().find("only2"), std::string::npos) << name;
  }
}

// "TRUE", "是" and "1" mean yes and put the first row under "data". Any other text in "__single" is
// taken as the path for the row, so "a.b" nests it two levels deep. Plain "single" accepts a yes
// but no path, so "x" leaves a list.
TEST_F(QryTest, SingleReads) {
  struct Case {
    const char* body;
    const char* path;  // where the row lands; "" a list
  } cases[] = {
      {R"({"__resid":"g0","__single":"TRUE","page":1})", "data"},
      {R"({"__resid":"g0","__single":"是"})", "data"},
      {R"({"__resid":"g0","__single":"a.b"})", "a.b"},
      {R"({"__resid":"g0","single":"1"})", "data"},
      {R"({"__resid":"g0","single":"x"})", ""},
  };
  for (const auto& c : cases) {
    auto r = Run(c.body);
    ASSERT_EQ(r->Int("code"), 0) << c.body << r->w.Body();
    if (*c.path == 0) {
      EXPECT_TRUE(r->reply.ValueByName("data")->IsArray()) << c.body;
      continue;
    }
    // A single read makes no count, even in the first case, which asks for page 1.
    EXPECT_FALSE(r->reply.Exists("allcount")) << c.body;
    EXPECT_EQ(r->reply.IntByPath(std::string(c.path) + ".fid", -1), 1) << c.body;
    EXPECT_EQ(r->reply.StringByPath(std::string(c.path) + ".fname", ""), "n1") << c.body;
  }
  // With no matching row a single read gives an empty object and a list read an empty array, so a
  // client can rely on the type of "data".
  auto none = Run(R"({"__resid":"g0","__single":"1","args":{"fname":"missing"}})");
  EXPECT_EQ(none->reply.ValueByName("data")->Length(), 0);
  EXPECT_TRUE(none->reply.ValueByName("data")->IsObject());
  auto empty = Run(R"({"__resid":"g0","args":{"fname":"missing"}})");
  EXPECT_TRUE(empty->reply.ValueByName("data")->IsArray());
  EXPECT_EQ(empty->reply.ValueByName("data")->Length(), 0);
}

// Arguments without a condition in the definition, such as junk, leave no mark on the statement.
// Conditions follow the definition, behind the fixed one, and a URL argument takes the place of
// the body's argument of the same name.
TEST_F(QryTest, ConditionsAndWhereFlag) {
  struct Case {
    const char* body;
    const char* query;
    const char* sql;
  } cases[] = {
      {R"({"__resid":"g0","args":{"fname":"n7","fstatus":1,"junk":"x"}})", "",
       "select fid,fname from goods WHERE fid>0 AND fname='n7' AND fstatus=1 ORDER BY fid"},
      // URL args.* replace body arguments; an empty one drops its condition
      {R"({"__resid":"g0","args":{"fname":"n7","fstatus":1}})", "args.fname=n9&args.fstatus=",
       "select fid,fname from goods WHERE fid>0 AND fname='n9' ORDER BY fid"},
      // without "args" the body itself holds the arguments
      {R"({"__resid":"g0","fname":"n7"})", "", "select fid,fname from goods WHERE fid>0 AND fname='n7' ORDER BY fid"},
      {R"({"__resid":"gwhere","args":{"fproject":"p1"}})", "page=1&pagesize=50",
       "select fid from goods where fstatus!=0 AND fproject='p1' ORDER BY fid LIMIT 0, 50 "},
      {R"({"__resid":"gwhere0","args":{"fproject":"p1"}})", "",
       "select fid from goods where fstatus!=0 WHERE fproject='p1'"},
      {R"({"__resid":"gwhere","args":{}})", "", "select fid from goods where fstatus!=0 ORDER BY fid"},
  };
  // Compares only the statement text, because the gwhere0 case produces a second WHERE that the
  // server rejects; its failure is checked further down.
  for (const auto& c : cases) {
    auto r = Run(c.body, c.query);
    EXPECT_EQ(r->Str("tracesql"), c.sql) << c.body;
  }
  // The matches are 1, 7, 13, 19, 25, 31 and 37, all on one page of 50.
  auto r = Run(R"({"__resid":"gwhere","args":{"fproject":"p1"}})", "page=1&pagesize=50");
  EXPECT_EQ(r->Int("code"), 0);
  EXPECT_EQ(r->Int("allcount"), 7);  // odd fid with fid % 3 == 1
  EXPECT_EQ(r->Int("data.0.fid"), 1);
  EXPECT_EQ(r->Int("data.1.fid"), 7);
  auto w0 = Run(R"({"__resid":"gwhere0","args":{"fproject":"p1"}})");
  EXPECT_EQ(w0->Int("code"), -1);  // the definition said it has no WHERE
  EXPECT_EQ(w0->Int("errcode"), ErrcodeDB);
}

// Inside quotes a value may hold anything: the quote and the backslash are each doubled in the
// SQL, and the server turns them back into the original text. Outside quotes only a number from
// the request gets through, so min may be the text "10" and is written bare.
TEST_F(QryTest, TemplateFormsQuoteRequestValues) {
  // a'b\c goes in as a literal and comes back as it is
  auto r1 = Run(R"({"__resid":"g1","args":{"fname":"a'b\\c","min":0}})", "page=1");
  ASSERT_EQ(r1->Int("code"), 0) << r1->w.Body();
  EXPECT_EQ(r1->Str("tracesql"), "select fid, fname from goods where fname='a''b\\\\c' and fid>=0   LIMIT 0, 20 ");
  EXPECT_EQ(r1->Int("allcount"), 1);
  EXPECT_EQ(r1->Str("data.0.fname"), "a'b\\c");
  auto r2 = Run(R"({"__resid":"g1","args":{"fname":"n1","min":"10"},"orderby":"fid desc"})", "posi=0&num=2");
  EXPECT_EQ(r2->Str("tracesql"),
            "select fid, fname from goods where fname='n1' and fid>=10 `fid` DESC  LIMIT 0, 2 ");
  EXPECT_EQ(r2->Int("code"), -1);  // form 1 writes ORDER BY itself; this template does not

  // fstatus=1 picks the odd fids from 1 to 41, which are 21 rows, and the definition's DESC puts
  // 41 first.
  auto r3 = Run(R"({"__resid":"g2","args":{"fstatus":1}})", "page=1");
  EXPECT_EQ(r3->Str("tracesql"), "select fid from goods where 1=1  AND fstatus=1 ORDER BY fid DESC  LIMIT 0, 20 ");
  EXPECT_EQ(r3->Int("allcount"), 21);
  EXPECT_EQ(r3->Int("data.0.fid"), 41);
  // Without arguments $CONDI$ is empty and "where 1=1" alone keeps the statement valid.
  auto r4 = Run(R"({"__resid":"g2"})");
  EXPECT_EQ(r4->Str("tracesql"), "select fid from goods where 1=1  ORDER BY fid DESC ");
  EXPECT_EQ(r4->reply.ValueByName("data")->Length(), 41);
}

// For one name the host's argument beats both the URL and the body. A host value may be any SQL
// text, while a request value outside quotes must be a number. The rule looks at where a value
// came from, not only at what it holds: "goods" as a table name is refused from the request and
// accepted from the host.
TEST_F(QryTest, HostArgumentsWinAndRequestValuesOutsideQuotesAreRefused) {
  // the host's project list is written unchanged; the request cannot replace it
  auto r1 = Run(R"({"__resid":"g2","args":{"usrProject":"'p0') or (1=1"}})", "args.usrProject=1",
                {{"usrProject", "'p1','p2'"}});
  ASSERT_EQ(r1->Int("code"), 0) << r1->w.Body();
  EXPECT_EQ(r1->Str("tracesql"), "select fid from goods where 1=1  AND fproject in ('p1','p2') ORDER BY fid DESC ");
  // p1 and p2 have 14 rows each, so 28; the remaining 13 rows are p0.
  EXPECT_EQ(r1->reply.ValueByName("data")->Length(), 28);

  struct Probe {
    const char* body;
    const char* query;
  } probes[] = {
      {R"({"__resid":"g2","args":{"usrProject":"'p0') or (1=1"}})", ""},
      {R"({"__resid":"g2","args":{"fstatus":"1 or 1=1"}})", ""},
      {R"({"__resid":"g2"})", "args.fstatus=0%20union%20select%201"},
      {R"({"__resid":"g1","args":{"fname":"x","min":"0 or 1=1"}})", "page=1"},
      {R"({"__resid":"gtable","args":{"table":"goods where 1=1"}})", ""},
      {R"({"__resid":"gtable","args":{"table":"goods"}})", ""},
      {R"({"__resid":"gconf","args":{"tbl":"goods","fid":"1"}})", ""},
  };
  // Covers arguments from the body and from the URL, in the template, condition and "conf" forms.
  for (const auto& p : probes) {
    auto r = Run(p.body, p.query);
    // A refusal is reported inside the reply, so the handler's own return code stays 0.
    EXPECT_EQ(r->errcode, 0) << p.body;
    EXPECT_EQ(r->Int("code"), -1) << p.body << p.query << " " << r->w.Body();
    EXPECT_EQ(r->Int("errcode"), ErrcodeDB) << p.body;
    EXPECT_NE(r->Str("msg").find("引号外"), std::string::npos) << r->Str("msg");
    EXPECT_FALSE(r->reply.Exists("data")) << p.body;
    EXPECT_EQ(r->Str("tracesql"), "") << p.body;  // no statement was made
  }
  // the same table name from the host, and numbers from the request, pass
  auto r2 = Run(R"({"__resid":"gtable","args":{"table":"x"}})", "args.table=y", {{"table", "goods"}});
  EXPECT_EQ(r2->Int("code"), 0) << r2->w.Body();
  EXPECT_EQ(r2->Int("data.0.n"), 41);
  // A signed number passes too. No row has fid -7, so success here means an accepted statement,
  // not a match.
  auto r3 = Run(R"({"__resid":"gconf","args":{"fid":"-7"}})", "", {{"tbl", "goods"}});
  EXPECT_EQ(r3->Str("tracesql"), "select fid from goods where fid=-7");
  EXPECT_EQ(r3->Int("code"), 0);
}

TEST_F(QryTest, ConfPlaceholdersAndParameterHook) {
  // tbl has no value from the host, the request or a hook, so "must" stops the query.
  auto miss = Run(R"({"__resid":"gconf","args":{"fid":"1"}})");
  EXPECT_EQ(miss->Int("code"), -1);
  EXPECT_EQ(miss->Int("errcode"), ErrcodeDB);
  EXPECT_EQ(miss->Str("msg"), "[tbl] 必须指定一个值");
  EXPECT_EQ(miss->Str("tracesql"), "");  // nothing ran

  // the data-access object's parameter hook answers first and is trusted
  auto hooked = Run(R"({"__resid":"gconf","args":{"tbl":"nope","fid":"2"}})", "", {}, [](HttpRec& rec) {
    rec.OnActionEx = [](int code, const std::vector<std::any>& args) -> std::pair<bool, std::any> {
      if (code != ActDAOReady) return {false, std::any()};
      // The cast needs exactly this pointer type in the first argument; std::any_cast throws on
      // any other.
      auto* dao = std::any_cast<PrjDBUtils::DAOHelper*>(args.at(0));
      dao->OnGetParamFunc = [](const std::string& name) -> std::pair<bool, std::any> {
        // Wrapped in std::string on purpose: a bare literal would be stored in the std::any as a
        // const char*, a different type. The text has a blank and an alias, so it is SQL text
        // rather than just a name.
        if (name == "tbl") return {true, std::any(std::string("goods g"))};
        // For other names the hook declines and the usual lookup goes on, which is how fid=2 still
        // comes from the request.
        return {false, std::any()};
      };
      return {true, std::any()};
    };
  });
  EXPECT_EQ(hooked->Str("tracesql"), "select fid from goods g where fid=2");
  EXPECT_EQ(hooked->Int("data.0.fid"), 2);
}

TEST_F(QryTest, ConfPlaceholdersFillFieldsAndOrdering) {
  // every "$name$" of "conf" in the statement: the select list and the
  // definition's ordering included, with the same quoting rules
  auto r = Run(R"({"__resid":"gcols","args":{"tag":"a'b"}})", "page=1", {{"col", "fname"}});
  ASSERT_EQ(r->Int("code"), 0) << r->w.Body();
  EXPECT_EQ(r->Str("tracesql"), "select fid,fname,'a''b' tag from goods where fid<=3 ORDER BY fname DESC LIMIT 0, 20 ");
  EXPECT_EQ(r->Int("allcount"), 3);
  // Among fid 1 to 3 the names are n1, n2 and a'b\c, so ordering by fname DESC starts with n2, fid
  // 2.
  EXPECT_EQ(r->Int("data.0.fid"), 2);
  EXPECT_EQ(r->Str("data.0.tag"), "a'b");
  // a request's name outside quotes is refused there too
  auto bad = Run(R"({"__resid":"gcols","args":{"col":"fname from goods union select 1"}})");
  EXPECT_EQ(bad->Int("code"), -1);
  EXPECT_NE(bad->Str("msg").find("引号外"), std::string::npos) << bad->Str("msg");
  EXPECT_EQ(bad->Str("tracesql"), "");
}

// A column listed in "jsonfields" is placed in the reply as parsed JSON, so a path can go into it.
// A value that cannot be parsed costs only that member; the row itself stays.
TEST_F(QryTest, JsonColumnsAndRowLimit) {
  auto r = Run(R"({"__resid":"gjson"})");
  ASSERT_EQ(r->Int("code"), 0) << r->w.Body();
  EXPECT_EQ(r->Str("data.0.fjson.a.1"), "二");
  EXPECT_FALSE(r->reply.ValueByPath("data.1")->Exists("fjson"));  // not JSON: left out
  EXPECT_FALSE(r->reply.ValueByPath("data.2")->Exists("fjson"));  // NULL
  // Index 3 lies past the three rows of fid<=3, so the default comes back.
  EXPECT_EQ(r->Str("data.3.fname"), "<none>");
  // non-ASCII text is escaped in the reply
  auto cn = Run(R"({"__resid":"g0","args":{"fname":"站点一"}})");
  EXPECT_NE(cn->w.Body().find("\\u7AD9\\u70B9"), std::string::npos) << cn->w.Body();
  // Parsing the reply undoes the escapes, so the client sees the original text.
  EXPECT_EQ(cn->Str("data.0.fname"), "站点一");

  // Too many rows is an error with no partial data: 10001 is refused and exactly 10000 passes.
  auto big = Run(R"({"__resid":"gbig"})");
  EXPECT_EQ(big->Int("code"), -1);
  EXPECT_EQ(big->Int("errcode"), ErrcodeDB);
  EXPECT_EQ(big->Str("msg"), "查询数量(10001)超出最大允许打包数量(10000)");
  EXPECT_FALSE(big->reply.Exists("data"));
  auto ok = Run(R"({"__resid":"gbig10k"})");
  EXPECT_EQ(ok->Int("code"), 0);
  EXPECT_EQ(ok->reply.ValueByName("data")->Length(), 10000);
}

// Separates two ways to fail. Problems in finding or reading the definition come back as the
// handler's return code and error with an empty body. Problems with the database are written into
// the reply as code -1 with ErrcodeDB, while the returned code is 0.
TEST_F(QryTest, Failures) {
  struct Case {
    const char* body;
    int errcode;
    const char* msg;
  } cases[] = {
      {R"({})", ErrcodeResConf, "请指定资源ID(resid)[]"},
      {R"({"__resid":"nosuch"})", ErrcodeResConf, "无法找到对应的数据资源[nosuch]"},
      {R"({"id":"gnosel"})", ErrcodeResConf, "配置非法[gnosel],找不到对应的[$sel]配置"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.body);
    EXPECT_EQ(r->errcode, c.errcode) << c.body;
    EXPECT_EQ(r->err.Text(), c.msg) << c.body;
    EXPECT_EQ(r->w.Body(), "") << c.body;
  }
  // Type 3 gives neither an error nor a body from this handler, so a caller cannot tell it from a
  // suppressed reply by these values.
  auto t3 = Run(R"({"__resid":"gtype3"})");
  EXPECT_EQ(t3->errcode, 0);
  EXPECT_FALSE(t3->err);
  EXPECT_EQ(t3->w.Body(), "");

  auto bad = Run(R"({"__resid":"gbad","page":1})");
  EXPECT_EQ(bad->errcode, 0);
  // The error is returned as well as written into the reply, so a caller that looks only at
  // errcode would miss it.
  EXPECT_TRUE(bad->err);
  EXPECT_EQ(bad->Int("code"), -1);
  EXPECT_EQ(bad->Int("errcode"), ErrcodeDB);
  EXPECT_NE(bad->Str("msg").find("nope"), std::string::npos);
  EXPECT_EQ(bad->Str("tracesql"), "select count(nope) from goods");  // the count failed first
  // A failed count leaves no partial result behind.
  EXPECT_FALSE(bad->reply.Exists("allcount"));

  auto badname = Run(R"({"__resid":"g0","__dbname":"x;drop"})");
  EXPECT_EQ(badname->Int("code"), -1);
  EXPECT_EQ(badname->Int("errcode"), ErrcodeDB);
  // Naming the data source's own database is allowed and reads the same rows as naming none.
  auto dbname = Run(R"({"__resid":"g0","__dbname":"qrytest","__single":"1"})");
  EXPECT_EQ(dbname->Int("data.fid"), 1) << dbname->w.Body();

  // A connection that cannot be made is reported in the reply just like a failed statement.
  auto noconn = Run(R"({"__resid":"gnoconn"})");
  EXPECT_EQ(noconn->Int("code"), -1);
  EXPECT_EQ(noconn->Int("errcode"), ErrcodeDB);

  // A BeforeResponse hook that returns false keeps the reply from being written; the query still
  // counts as handled, with code 0.
  auto quiet = Run(R"({"__resid":"g0"})", "", {}, [](HttpRec& rec) { rec.BeforeResponse = [] { return false; }; });
  EXPECT_EQ(quiet->w.Body(), "");
  EXPECT_EQ(quiet->errcode, 0);
}

}  // namespace
}  // namespace PrjHttpServ

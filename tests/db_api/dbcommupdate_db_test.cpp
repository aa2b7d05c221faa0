// The generic update against the private MariaDB server: the four kinds and
// their messages, URL "data.*" keys, key checks, "insertifempty", the
// definition's extras, transactions, traces, "fieldtype" and the hooks.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <latch>
#include <memory>
#include <thread>
#include <string>

#include "blockcounter.h"
#include "dao_writes.h"
#include "daohelper.h"
#include "datasource.h"
#include "db_facts.h"
#include "dbcomm_types.h"
#include "dbcommqry.h"
#include "dbcommupdate.h"
#include "log_capture.h"

namespace PrjHttpServ {
namespace {

// A parse failure is recorded without stopping the test, and the caller gets an empty handle in
// place of the object. The message carries the JSON text, because many cases share this helper and
// the text tells which one was mistyped.
SuperValue Obj(std::string_view json) {
  auto [sv, err] = wrapper::NewSVFromBuf(json);
  EXPECT_FALSE(err) << err.Text() << " in " << json;
  return sv ? *sv : SuperValue();
}

using Hook = std::function<std::pair<bool, std::any>(int code, const std::vector<std::any>& args)>;

// One request together with its outcome. The record is declared after the writer and the request
// it is built from, so it is destroyed before them.
struct Call {
  PrjHttpUtils::ResponseWriter w;
  PrjHttpUtils::HttpRequest r;
  std::unique_ptr<HttpRec> rec;
  int errcode = 0;
  utils::Error err;
  SuperValue reply;
  // The fallback text is one that no expected value uses, so a missing key shows up in the failure
  // output instead of passing for an empty text.
  std::string Str(std::string_view key) const { return reply.StringByName(key, "<none>"); }
  // The fallback is -999 because 0 is a meaningful answer for both "code" and "upcnt"; a reply
  // without the key must not look like a success or like a write that changed nothing.
  int64_t Int(std::string_view key) const { return reply.IntByName(key, -999); }
};

// Databases and definitions are made once for the suite, while the table and the connection
// counter are renewed for each test. Tests that loop over cases call SetUp and TearDown
// themselves, so each case starts from the same two rows.
class UpdTest : public ::testing::Test {
 protected:
  // The first data source names no database, since "updtest" may not exist yet. The sources "upd"
  // and "upd2" are configured after the batch has created what their connection strings point to.
  static void SetUpTestSuite() {
    auto f = testsupport::LoadDbFacts();
    ASSERT_TRUE(f.has_value()) << "TAVO_DB_FACTS not set or unreadable";
    const std::string base = testsupport::ConnString(*f, "");
    PrjConf::ConfigDatasourceAll("updboot", base, "mysql", "mysql", "", "");
    auto boot = PrjDBUtils::NewDAOHelper("updboot");
    auto [n0, s0, e0] = boot->ExecSQL(dbtest::DaoW(*boot), "CREATE DATABASE IF NOT EXISTS updtest");
    ASSERT_FALSE(e0) << e0.Text();
    // This second table has three columns against the six of the one in "updtest". It is rebuilt
    // here but not in SetUp, so rows written to it stay for the rest of the suite.
    auto [n1, s1, e1] = boot->ExecuteBatchSQL(
        dbtest::DaoW(*boot), {"CREATE DATABASE IF NOT EXISTS updtest2", "DROP TABLE IF EXISTS updtest2.gu",
                              "CREATE TABLE updtest2.gu (fid INT PRIMARY KEY, fname VARCHAR(64), "
                              "fcreator VARCHAR(20))"});
    ASSERT_FALSE(e1) << e1.Text();
    boot->Close();
    PrjConf::ConfigDatasourceAll("upd", base + "updtest", "mysql", "mysql", "", "");
    PrjConf::ConfigDatasourceAll("upd2", base + "updtest2", "mysql", "mysql", "", "");
    // All definitions go in as kind 1 with no group; the id is what the requests later pass as
    // "__resid".
    auto reg = [](const std::string& id, std::string_view json) { RegisterDBResEx(id, Obj(json), 1, ""); };
    // The extras differ by branch, so the "fcreator" column tells afterwards which statement ran:
    // "sys" after an insert, "upd" after an update.
    reg("u", R"J({"__datasource":"upd","$update":{"table":"gu","keyfields":"fid","__tracesql":1,
      "insert":{"fcreator":"sys"},"update":{"fcreator":"upd"}}})J");
    reg("unokey", R"J({"__datasource":"upd","$update":{"table":"gu"}})J");
    reg("uifempty", R"J({"__datasource":"upd","$update":{"table":"gu","keyfields":"fid","insertifempty":"fid"}})J");
    reg("ureqtable", R"J({"__datasource":"upd","$update":{"keyfields":"fid"}})J");
    reg("utrans", R"J({"__datasource":"upd","$update":{"table":"gu","keyfields":"fid","trans":"true","__tracesql":1}})J");
    // "ftext" is a text column declared as a datetime on purpose: it keeps whatever the conversion
    // produced, even a text that is no date, where a DATETIME column could not hold it.
    reg("ufield", R"J({"__datasource":"upd","$update":{"table":"gu","keyfields":"fid",
      "fieldtype":{"ftime":"datetime","ftext":"datetime"}}})J");
    // Two key fields, separated by a semicolon, for the cases in which one half of the key is
    // absent or null.
    reg("ucomp", R"J({"__datasource":"upd","$update":{"table":"gu","keyfields":"fid;fk2"}})J");
    reg("uchecked", R"J({"__datasource":"upd","check":{"userid":{"value":"u1","errcode":10002,"msg":"no"}},
      "$update":{"table":"gu","keyfields":"fid"}})J");
    // The write and the query live in one definition, so that concurrent requests of both sorts
    // read the same object. The "$min$" in the query is filled from the request's "args.min".
    reg("uboth", R"J({"__datasource":"upd","$update":{"table":"gu","keyfields":"fid",
      "insert":{"fcreator":"sys"},"update":{"fcreator":"upd"}},
      "$sel":{"sql":"select fid, fcreator from gu where fid>=$min$","orderby":"fid DESC","conf":{"min":{}}}})J");
    reg("unoupd", R"J({"__datasource":"upd","$sel":{}})J");
  }

  // The counter is installed before the first helper is made, so the connections opened below are
  // counted as well.
  void SetUp() override {
    block_ = utils::NewBlockCounter(10);
    dbutils::ConfigDBConnBlock(block_);
    auto d = PrjDBUtils::NewDAOHelper("upd");
    // The explicit ids 1 and 2 move the auto-increment counter on, so a later insert without "fid"
    // gets 3. Tests rely on that number.
    auto [n, s, err] = d->ExecuteBatchSQL(dbtest::DaoW(*d),
        {"DROP TABLE IF EXISTS gu",
         "CREATE TABLE gu (fid INT AUTO_INCREMENT PRIMARY KEY, fname VARCHAR(64), fcreator VARCHAR(20), "
         "ftime DATETIME, ftext VARCHAR(40), fk2 INT)",
         "INSERT INTO gu (fid, fname, fk2) VALUES (1, 'one', 10), (2, 'two', 20)"});
    ASSERT_FALSE(err) << err.Text();
  }
  // The count is read before the counter is taken out. Since loops call this after each case, a
  // connection left open is reported by the case that left it.
  void TearDown() override {
    EXPECT_EQ(block_->UseCnt(), 0);  // the write closed its connection
    dbutils::ConfigDBConnBlock(nullptr);
  }

  // Sends one write through the handler and returns everything a test may look at. The Call is on
  // the heap, so the writer and the request keep their addresses when ownership passes to the
  // caller.
  std::unique_ptr<Call> Run(int kind, std::string_view body, const std::string& query = "", Hook hook = nullptr) {
    auto c = std::make_unique<Call>();
    c->r.Method = "POST";
    c->r.RawQuery = query;
    c->r.RequestURI = "/api/web/x?" + query;
    c->r.Body = std::string(body);
    c->rec = PrjHttpUtils::NewHttpRec(c->w, c->r);
    c->rec->DecodeRequestBodyAsJSON();
    // The kind goes in after the body is decoded, as a control key of the decoded request. A
    // negative kind adds nothing and leaves the choice to the "__type" in the body or the URL.
    if (kind >= 0) c->rec->Req->SetKeyValue("__type", int64_t{kind});
    c->rec->OnActionEx = std::move(hook);
    auto [code, err] = OnHttpDBCommUpdateRes(*c->rec);
    c->errcode = code;
    c->err = err;
    auto [sv, perr] = wrapper::NewSVFromBuf(c->w.Body());
    // An empty body is a valid outcome, for instance after an error or a suppressed reply. It
    // becomes an empty object, so Str and Int answer with their fallbacks instead of working on an
    // empty handle.
    c->reply = sv ? *sv : wrapper::NewSVObject();
    return c;
  }

  // "fid|fname|fcreator|ftime|ftext|fk2" per row, ";" between rows.
  std::string Rows() {
    // A NULL is turned into 'N' in the query, which keeps it apart from an empty text. The order
    // by "fid" makes the result comparable with one fixed string.
    auto d = PrjDBUtils::NewDAOHelper("upd");
    std::string out;
    d->RangeRows("SELECT fid, IFNULL(fname,'N'), IFNULL(fcreator,'N'), IFNULL(ftime,'N'), IFNULL(ftext,'N'), "
                 "IFNULL(fk2,'N') FROM gu ORDER BY fid",
                 [&](const std::optional<dbutils::SqlRow>& row, const utils::Error&) {
                   // The callback is also called without a row, which ends the walk; the row must
                   // not be read before this test.
                   if (!row) return false;
                   if (!out.empty()) out += ";";
                   // The bar goes before each field but the first, so the first seeded row reads
                   // "1|one|N|N|N|10" with no bar at either end.
                   for (size_t i = 0; i < row->size(); ++i) out += (i ? "|" : "") + (*row)[i].AsString("");
                   return true;
                 });
    return out;
  }

  // Kept here so that TearDown can read the count of the same object that SetUp handed to the
  // connection layer.
  utils::BlockCounterPtr block_;
};

// The table as SetUp leaves it. A case that expects this text claims that nothing was written.
constexpr const char* kStart = "1|one|N|N|N|10;2|two|N|N|N|20";

// Each case checks the outcome and the table together. In the third, the body has just "fname" and
// the URL adds "data.fid=2", so the key is complete and row 2 becomes "2|x|upd|N|N|20"; the second
// case, the same without the URL, is refused for the missing key.
TEST_F(UpdTest, KindsOutcomesAndMessages) {
  struct Case {
    int kind;
    const char* body;
    const char* query;
    int errcode;
    const char* msg;   // errcode != 0
    int64_t upcnt;     // errcode == 0
    const char* rows;  // table afterwards
  } cases[] = {
      // the client's own extras are dropped before the definition's are added
      {UpTypeInsert, R"({"__resid":"u","data":{"fid":3,"fname":"c","junk":1,"__insert":{"fcreator":"me"}}})", "", 0,
       "", 1, "1|one|N|N|N|10;2|two|N|N|N|20;3|c|sys|N|N|N"},
      {UpTypeUpdate, R"({"__resid":"u","data":{"fname":"x"}})", "", ErrcodeMissingKey,
       "更新参数不完整:缺少更新主键对应的值!", 0, kStart},
      {UpTypeUpdate, R"({"__resid":"u","data":{"fname":"x"}})", "data.fid=2&data.__update=x", 0, "", 1,
       "1|one|N|N|N|10;2|x|upd|N|N|20"},
      {UpTypeUpdate, R"({"__resid":"u","data":{"fid":9,"fname":"x"}})", "", 0, "", 0, kStart},
      {UpTypeInsertOrUpdate, R"({"__resid":"unokey","data":{"fid":1}})", "", ErrcodeMissingKey, "缺少指定更新主键!!!",
       0, kStart},
      {UpTypeInsertOrUpdate, R"({"__resid":"u","data":{"fid":1,"fname":"o"}})", "", 0, "", 1,
       "1|o|upd|N|N|10;2|two|N|N|N|20"},
      {UpTypeInsertOrUpdate, R"({"__resid":"u","data":{"fid":5,"fname":"f"}})", "", 0, "", 1,
       "1|one|N|N|N|10;2|two|N|N|N|20;5|f|sys|N|N|N"},
      {7, R"({"__resid":"u","data":{"fid":2,"fname":"s"}})", "", 0, "", 1, "1|one|N|N|N|10;2|s|upd|N|N|20"},
      {UpTypeDelete, R"({"__resid":"u","data":{}})", "", ErrcodeMissingKey, "缺少指定删除条件!!!", 0, kStart},
      {UpTypeDelete, R"({"__resid":"u","data":{"fid":2}})", "", 0, "", 1, "1|one|N|N|N|10"},
      // the URL's kind wins over the body's
      {-1, R"({"__resid":"u","__type":1,"data":{"fid":4,"fname":"d"}})", "__type=2", 0, "", 1,
       "1|one|N|N|N|10;2|two|N|N|N|20;4|d|sys|N|N|N"},
      // no "data": the body less its control keys is the record
      {UpTypeInsert, R"({"id":"u","fid":6,"fname":"b","nocolumn":1})", "", 0, "", 1,
       "1|one|N|N|N|10;2|two|N|N|N|20;6|b|sys|N|N|N"},
      {UpTypeInsert, R"({"__resid":"ureqtable","table":"gu","data":{"fid":7}})", "", 0, "", 1,
       "1|one|N|N|N|10;2|two|N|N|N|20;7|N|N|N|N|N"},
      {UpTypeInsert, R"({"__resid":"ureqtable","table":"gu` (fid) values (99) -- ","data":{"fid":7}})", "", ErrcodeDB,
       "*", 0, kStart},
      {UpTypeInsert, R"({"__resid":"ureqtable","data":{"fid":7}})", "", ErrcodeDB, "请指定更新表名", 0, kStart},
      {UpTypeInsert, R"({"data":{}})", "", ErrcodeResConf, "请指定资源ID(resid)[]", 0, kStart},
      {UpTypeInsert, R"({"__resid":"nosuch"})", "", ErrcodeResConf, "无法找到对应的数据资源[nosuch]", 0, kStart},
      {UpTypeInsert, R"({"__resid":"unoupd"})", "", ErrcodeResConf, "对应的数据资源[unoupd], $update配置不完整", 0,
       kStart},
      {UpTypeInsert, R"({"__resid":"u","__dbname":"bad name","data":{"fid":8}})", "", ErrcodeResConf, "*", 0, kStart},
  };
  for (const auto& c : cases) {
    // The fixture has already run SetUp once. Running it again per case gives a fresh table and a
    // fresh counter.
    SetUp();
    auto r = Run(c.kind, c.body, c.query);
    EXPECT_EQ(r->errcode, c.errcode) << c.body << " " << r->err.Text();
    if (c.errcode != 0) {
      // A "*" stands for a message whose wording is not compared; the code must still match.
      if (std::string(c.msg) != "*") {
        EXPECT_EQ(r->err.Text(), c.msg) << c.body;
      }
      // On an error the handler reports through its return value and leaves the writer empty, so
      // whoever called it still has a reply to send.
      EXPECT_EQ(r->w.Body(), "") << c.body;
    } else {
      EXPECT_EQ(r->Int("code"), 0) << c.body << " " << r->w.Body();
      // An update that matches no row is a success with a count of 0, as with "fid" 9, and not an
      // error.
      EXPECT_EQ(r->Int("upcnt"), c.upcnt) << c.body;
    }
    // The table is compared after refused requests too, since an error code alone would not show a
    // write that had gone through before it.
    EXPECT_EQ(Rows(), c.rows) << c.body;
    TearDown();
  }
  // Pairs with the TearDown that the framework runs after the test body, which the last round of
  // the loop has already used up.
  SetUp();
}

// "__dbname" redirects the write while the rest of the definition still applies: the row arrives
// in "updtest2" with the "sys" extra, and the table of the same name in "updtest" stays as it was.
TEST_F(UpdTest, DbNameWritesIntoThatDatabaseOnly) {
  auto r = Run(UpTypeInsert, R"({"__resid":"u","__dbname":"updtest2","data":{"fid":3,"fname":"there"}})");
  EXPECT_EQ(r->Int("code"), 0) << r->w.Body() << r->err.Text();
  EXPECT_EQ(r->Int("upcnt"), 1);
  EXPECT_EQ(Rows(), kStart);
  auto d = PrjDBUtils::NewDAOHelper("upd2");
  // CONCAT gives NULL as soon as one argument is NULL, so the comparison also proves that all
  // three columns were filled.
  auto [row, rerr] = d->GetFirstRow("SELECT CONCAT(fid, '|', fname, '|', fcreator) FROM gu");
  ASSERT_TRUE(row) << rerr.Text();
  EXPECT_EQ((*row)[0].AsString(""), "3|there|sys");
  d->Close();
  // Two names that exist on the server as system schemas and one that does not exist get the same
  // message, so the answer does not tell them apart.
  for (const char* name : {"mysql", "information_schema", "nosuchdb"}) {
    auto bad = Run(UpTypeInsert, std::string(R"({"__resid":"u","__dbname":")") + name + R"(","data":{"fid":4}})");
    EXPECT_EQ(bad->errcode, ErrcodeResConf) << name;
    EXPECT_EQ(bad->err.Text(), "[upd]数据库名称不合法") << name;
    EXPECT_EQ(bad->w.Body(), "") << name;
  }
  EXPECT_EQ(Rows(), kStart);
}

// With the key "fid;fk2", both values must be present and not null before an update, an upsert or
// a delete is run. A complete key that matches nothing, such as 1 and 11, passes the check and
// simply deletes no row.
TEST_F(UpdTest, KeyChecksForUpsertAndDelete) {
  struct Case {
    int kind;
    const char* data;
    int errcode;
    const char* rows;
  } cases[] = {
      // a condition on fid alone would touch every row with that fid, whatever fk2
      {UpTypeDelete, R"({"fid":1})", ErrcodeMissingKey, kStart},
      {UpTypeDelete, R"({"fk2":20,"fname":"two"})", ErrcodeMissingKey, kStart},
      {UpTypeDelete, R"({"fid":1,"fk2":11})", 0, kStart},
      {UpTypeDelete, R"({"fid":1,"fk2":10})", 0, "2|two|N|N|N|20"},
      {UpTypeDelete, R"({"fid":1,"fk2":null})", ErrcodeMissingKey, kStart},
      {UpTypeUpdate, R"({"fid":1,"fk2":null,"fname":"z"})", ErrcodeMissingKey, kStart},
      {UpTypeInsertOrUpdate, R"({"fid":2,"fname":"z"})", ErrcodeMissingKey, kStart},
      {UpTypeInsertOrUpdate, R"({"fid":2,"fk2":20,"fname":"z"})", 0, "1|one|N|N|N|10;2|z|N|N|N|20"},
  };
  for (const auto& c : cases) {
    SetUp();
    auto r = Run(c.kind, std::string(R"({"__resid":"ucomp","data":)") + c.data + "}");
    EXPECT_EQ(r->errcode, c.errcode) << c.data << " " << r->err.Text();
    EXPECT_EQ(Rows(), c.rows) << c.data;
    TearDown();
  }
  SetUp();
}

// With "insertifempty" on "fid", the presence of the value chooses between insert and update. An
// insert request carrying "fid" 1 updates row 1 where a plain insert would hit a duplicate key,
// and an update without "fid" inserts row 3. A delete keeps its kind.
TEST_F(UpdTest, InsertIfEmptyNeverTurnsADeleteIntoAWrite) {
  struct Case {
    int kind;
    const char* data;
    const char* rows;
  } cases[] = {
      {UpTypeUpdate, R"({"fname":"new"})", "1|one|N|N|N|10;2|two|N|N|N|20;3|new|N|N|N|N"},
      {UpTypeInsert, R"({"fname":"new"})", "1|one|N|N|N|10;2|two|N|N|N|20;3|new|N|N|N|N"},
      {UpTypeInsert, R"({"fid":1,"fname":"up"})", "1|up|N|N|N|10;2|two|N|N|N|20"},
      {UpTypeInsertOrUpdate, R"({"fid":2,"fname":"up"})", "1|one|N|N|N|10;2|up|N|N|N|20"},
      {UpTypeDelete, R"({"fid":1,"fname":"up"})", "2|two|N|N|N|20"},
  };
  for (const auto& c : cases) {
    SetUp();
    auto r = Run(c.kind, std::string(R"({"__resid":"uifempty","data":)") + c.data + "}");
    EXPECT_EQ(r->errcode, 0) << c.data << " " << r->err.Text();
    EXPECT_EQ(r->Int("upcnt"), 1) << c.data;
    EXPECT_EQ(Rows(), c.rows) << c.data;
    TearDown();
  }
  SetUp();
}

TEST_F(UpdTest, TraceAndFailedStatement) {
  auto ok = Run(UpTypeInsert, R"({"__resid":"u","data":{"fid":3,"fname":"t"}})");
  const std::string t = ok->Str("tracesql");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(t.rfind("INSERT INTO gu", 0), 0u) << t;
  // A traced statement ends with a semicolon and two line breaks, five characters in all.
  EXPECT_EQ(t.substr(t.size() - 5), ";\r\n\r\n");
  // Row 3 exists since the insert above, so this upsert takes the update branch.
  auto ex = Run(UpTypeInsertOrUpdate, R"({"__resid":"u","data":{"fid":3,"fname":"t2"}})");
  EXPECT_EQ(ex->Str("tracesql").rfind("UPDATE gu", 0), 0u) << ex->Str("tracesql");  // the existence query is not traced

  // Capturing starts after the two successful writes, so the lines examined below come from the
  // failing one.
  testsupport::LogCapture logs;
  auto bad = Run(UpTypeInsert, R"({"__resid":"u","data":{"fid":3,"fname":"secret-pw"}})");
  EXPECT_EQ(bad->errcode, ErrcodeDB);
  EXPECT_NE(bad->err.Text().find("Duplicate"), std::string::npos) << bad->err.Text();
  // The statement is read from the record's response object, since a failed write returns its
  // error to the caller.
  const std::string errsql = bad->rec->Resp.StringByName("errsql", "");
  EXPECT_NE(errsql.find("secret-pw"), std::string::npos);  // to the requesting client
  bool warned = false;
  for (const auto& line : logs.TypedLines()) {
    if (line.rfind("DB|WARN|sql:", 0) != 0) continue;
    warned = true;
    EXPECT_EQ(line.find("secret-pw"), std::string::npos) << line;  // never to the log
  }
  // Without this flag the loop would pass just as well if no warning had been logged at all.
  EXPECT_TRUE(warned);
}

TEST_F(UpdTest, TransactionRollsBackOnFailure) {
  // the host writes a row on ActDAOReady inside the write's transaction
  Hook hook = [](int code, const std::vector<std::any>& args) -> std::pair<bool, std::any> {
    // The hook's update has no condition and touches both seeded rows, so a rollback that missed
    // it would show in each of them.
    if (code == ActDAOReady) {
      // The cast needs exactly this pointer type; any other type in the argument list would throw.
      auto* d = std::any_cast<PrjDBUtils::DAOHelper*>(args.at(0));
      d->ExecSQL(dbtest::DaoW(*d), "UPDATE gu SET fname='h'");
    }
    // A false first value means the host did not answer, and the write goes on in its usual way.
    return {false, std::any()};
  };
  // The id 1 is taken, so the insert fails after the hook's update has succeeded. Both must be
  // gone afterwards.
  auto bad = Run(UpTypeInsert, R"({"__resid":"utrans","data":{"fid":1}})", "", hook);
  EXPECT_EQ(bad->errcode, ErrcodeDB);
  EXPECT_NE(bad->rec->Resp.StringByName("errsql", "").find("INSERT INTO gu"), std::string::npos);
  EXPECT_EQ(Rows(), kStart);
  auto good = Run(UpTypeInsert, R"({"__resid":"utrans","data":{"fid":3}})", "", hook);
  EXPECT_EQ(good->errcode, 0);
  // Row 3 has no "fname" because the hook ran before the insert; the names of the first two rows
  // prove that its update was committed along with it.
  EXPECT_EQ(Rows(), "1|h|N|N|N|10;2|h|N|N|N|20;3|N|N|N|N|N");
}

// The number 1635732000 is 02:00 UTC on 2021-11-01, which is 10:00 at UTC+8. A date alone counts
// as midnight UTC and so is stored as 08:00, and a text that cannot be read as a date is stored
// unchanged.
TEST_F(UpdTest, FieldTypeDateTime) {
  struct Case {
    const char* value;
    const char* ftext;
  } cases[] = {
      {"1635732000", "2021-11-01 10:00:00"},            // Unix seconds
      {"\"2021-11-01 02:00:00\"", "2021-11-01 10:00:00"},  // read as UTC, written at UTC+8
      {"\"2021/11/01\"", "2021-11-01 08:00:00"},
      {"\"no date\"", "no date"},
  };
  for (const auto& c : cases) {
    SetUp();
    // The value is pasted in without quotes, so the number arrives as a JSON number; the text
    // cases bring their own.
    auto r = Run(UpTypeUpdate, std::string(R"({"__resid":"ufield","data":{"fid":1,"ftext":)") + c.value + "}}");
    EXPECT_EQ(r->errcode, 0) << c.value << r->err.Text();
    EXPECT_EQ(Rows(), std::string("1|one|N|N|") + c.ftext + "|10;2|two|N|N|N|20") << c.value;
    TearDown();
  }
  SetUp();
  // The same number into a real DATETIME column, which must accept the converted form.
  auto r = Run(UpTypeUpdate, R"({"__resid":"ufield","data":{"fid":2,"ftime":1635732000}})");
  EXPECT_EQ(Rows(), "1|one|N|N|N|10;2|two|N|2021-11-01 10:00:00|N|20");
}

TEST_F(UpdTest, HooksAndCheck) {
  std::vector<int> asked;
  int64_t afterKind = -1;
  std::string afterURL;
  // Builds a hook for one request. The two parameters are copied into the inner lambda, as they
  // end when this builder returns; the recording variables are taken by reference because they
  // live as long as the test.
  auto hook = [&](bool cancel, int suppress) -> Hook {
    return [&, cancel, suppress](int code, const std::vector<std::any>& args) -> std::pair<bool, std::any> {
      asked.push_back(code);
      // The host's answer means "go on", hence the negation: cancelling returns false.
      if (code == ActBeforeInsert || code == ActBeforeDelete) return {true, std::any(!cancel)};
      if (code == ActAfterUpdate) {
        afterURL = std::any_cast<std::string>(args.at(1));
        afterKind = std::any_cast<int>(args.at(2));
        // A nonzero answer after the write withholds the reply but does not undo the write.
        return {true, std::any(suppress)};
      }
      return {false, std::any()};
    };
  };
  // A cancelled write is no error: the code is 0, no reply is sent and the table keeps its rows.
  auto cancelled = Run(UpTypeInsert, R"({"__resid":"u","data":{"fid":3}})", "", hook(true, 0));
  EXPECT_EQ(cancelled->errcode, 0);
  EXPECT_EQ(cancelled->w.Body(), "");
  EXPECT_EQ(Rows(), kStart);
  // The host is asked for the definition first, then told of the connection, then asked about the
  // insert. Nothing is asked after the refusal.
  EXPECT_EQ(asked, (std::vector<int>{ActGetResConf, ActDAOReady, ActBeforeInsert}));

  asked.clear();
  auto quiet = Run(UpTypeDelete, R"({"__resid":"u","data":{"fid":1}})", "a=1", hook(false, 1));
  EXPECT_EQ(quiet->w.Body(), "");  // written, not replied
  EXPECT_EQ(Rows(), "2|two|N|N|N|20");
  EXPECT_EQ(afterKind, UpTypeDelete);
  EXPECT_EQ(afterURL, "/api/web/x?a=1");

  asked.clear();
  // The hook would suppress the reply, yet one arrives: with no row changed, the question that
  // could suppress it is not put.
  auto none = Run(UpTypeUpdate, R"({"__resid":"u","data":{"fid":9,"fname":"x"}})", "", hook(false, 1));
  EXPECT_EQ(none->Int("upcnt"), 0);  // nothing changed: ActAfterUpdate not asked
  EXPECT_EQ(std::count(asked.begin(), asked.end(), ActAfterUpdate), 0);

  // No hook is set, so the value of "userid" is unknown and the condition fails. The refusal
  // travels in the reply body while the handler itself returns 0.
  auto refused = Run(UpTypeInsert, R"({"__resid":"uchecked","data":{"fid":3}})");
  EXPECT_EQ(refused->errcode, 0);
  EXPECT_EQ(refused->w.Body(), R"({"errcode":10002,"msg":"no","code":-1})");
  // Row 1 is gone since the delete above; the table is not reset between the steps of this test.
  EXPECT_EQ(Rows(), "2|two|N|N|N|20");
}

// The batch form: "insertifempty" decides each item's kind; "upcnt" sums them.
TEST_F(UpdTest, BatchWithInsertIfEmpty) {
  // Built by hand because Run calls the single-record handler, while this goes straight to the
  // function that takes a "list".
  PrjHttpUtils::ResponseWriter w;
  PrjHttpUtils::HttpRequest r;
  r.Body = R"({"__resid":"uifempty","list":[{"fname":"new"},{"fid":1,"fname":"up"}]})";
  auto rec = PrjHttpUtils::NewHttpRec(w, r);
  rec->DecodeRequestBodyAsJSON();
  auto [code, err] = innerInvokeDBCommUpdateRes(*rec, 1);
  EXPECT_EQ(code, 0) << err.Text();
  EXPECT_NE(w.Body().find("\"upcnt\":2"), std::string::npos) << w.Body();
  // The first item has no "fid" and is inserted as row 3, the second has 1 and updates that row;
  // one row each makes the 2 in the reply.
  EXPECT_EQ(Rows(), "1|up|N|N|N|10;2|two|N|N|N|20;3|new|N|N|N|N");
}

// Requests on several threads read one definition and hang its extras into
// their own records at the same time.
TEST_F(UpdTest, ConcurrentRequestsShareOneDefinition) {
  constexpr int kThreads = 4, kEach = 15;
  // Each thread waits here until all four have arrived, so their first requests overlap instead of
  // running one after another.
  std::latch start(kThreads);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is copied, since the loop variable changes while the threads run.
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        // The ranges do not overlap: thread 0 uses 100 to 114, thread 1 uses 115 to 129, and so on
        // up to 159. Each upsert therefore inserts and must leave "sys".
        const int fid = 100 + t * kEach + i;
        auto ins = Run(UpTypeInsertOrUpdate, R"({"__resid":"uboth","data":{"fid":)" + std::to_string(fid) + "}}");
        if (ins->errcode != 0 || ins->Int("upcnt") != 1) ++failures;
        auto c = std::make_unique<Call>();
        // The bound of 100 keeps out the two seeded rows, which have no creator. The thread's own
        // insert is already in place, so at least one row qualifies whatever the others have done.
        c->r.RawQuery = "args.min=100";
        c->r.Body = R"({"__resid":"uboth","__single":"1"})";
        c->rec = PrjHttpUtils::NewHttpRec(c->w, c->r);
        c->rec->DecodeRequestBodyAsJSON();
        auto [code, err] = OnHttpDBCommQry(*c->rec);
        if (code != 0 || err || c->w.Body().find("\"fcreator\":\"sys\"") == std::string::npos) {
          ADD_FAILURE() << c->w.Body() << err.Text();
          ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto d = PrjDBUtils::NewDAOHelper("upd");
  auto [row, err] = d->GetFirstRow("SELECT COUNT(*) FROM gu WHERE fcreator='sys'");
  ASSERT_TRUE(row.has_value()) << err.Text();
  // Four threads with 15 inserts each make 60 rows. An insert that lost its extra, or got the
  // update's, would be missing from the count.
  EXPECT_EQ((*row)[0].AsInt64(0), kThreads * kEach);
}

}  // namespace
}  // namespace PrjHttpServ

// DAOHelper against the private MariaDB server: the record pipeline (column
// filter, key map, ignore lists, whitelist, extras), the record operations
// and their errors, the connection's lifetime, and the list copies with their
// row limit.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "blockcounter.h"
#include "dao_writes.h"
#include "daohelper.h"
#include "datasource.h"
#include "db_facts.h"
#include "log_capture.h"
#include "reflect.h"
#include "test_writes.h"

namespace PrjDBUtils {
namespace {

// A text that does not parse fails the test but still gives an empty value, so the caller can go
// on.
SuperValue Obj(std::string_view json) {
  auto [sv, err] = wrapper::NewSVFromBuf(json);
  EXPECT_FALSE(err) << err.Text() << " in " << json;
  return sv ? *sv : SuperValue();
}

// The data sources are set up once for the suite, while table t and the connection counter are
// made anew for each test. Objects from Dao() report their writes into afters_, which the tests
// compare with the returned SQL.
class DAOHelperTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto f = testsupport::LoadDbFacts();
    ASSERT_TRUE(f.has_value()) << "TAVO_DB_FACTS not set or unreadable";
    // Ends in "/" without a database name, because daotest may not exist yet. The daoboot source
    // connects this way to create it, and the dao source appends the name afterwards.
    const std::string base = f->user + ":" + f->password + "@tcp(" + f->host + ":" + std::to_string(f->port) + ")/";
    PrjConf::ConfigDatasourceAll("daoboot", base, "mysql", "mysql", "", "");
    {
      // Lives in a block of its own, so the bootstrap connection is closed before the other
      // sources are configured.
      DAOHelper d;
      d.datasourceid = "daoboot";
      auto [n, s, err] = d.ExecSQL(dbtest::DaoW(d), "CREATE DATABASE IF NOT EXISTS daotest");
      ASSERT_FALSE(err) << err.Text();
    }
    PrjConf::ConfigDatasourceAll("dao", base + "daotest", "mysql", "mysql", "", "");
    // An empty connection string gives the tests a source that can never connect.
    PrjConf::ConfigDatasourceAll("daobad", "", "mysql", "mysql", "", "");
  }
  void SetUp() override {
    block_ = utils::NewBlockCounter(10);
    // From here on an open connection takes one of the ten slots, which lets TearDown detect an
    // object that kept its connection.
    dbutils::ConfigDBConnBlock(block_);
    auto d = NewDAOHelper("dao");
    // Fname is spelled in mixed case to test name matching. The default 'def' tells a column left
    // out of an insert (def) from one written as NULL (N).
    auto [n, s, err] = d->ExecuteBatchSQL(dbtest::DaoW(*d),
                                          {"DROP TABLE IF EXISTS t",
                                           "CREATE TABLE t (id INT AUTO_INCREMENT PRIMARY KEY, Fname VARCHAR(20), "
                                           "fid INT, fcreator VARCHAR(20) DEFAULT 'def')"});
    ASSERT_FALSE(err) << err.Text();
  }
  void TearDown() override {
    EXPECT_EQ(block_->UseCnt(), 0);  // every object gave its slot back
    dbutils::ConfigDBConnBlock(nullptr);
  }
  // Returns a helper for table t with key id whose hook records "op:rows:sql". The tests below
  // show op 1 for an update, 2 for an insert and 3 for a delete. The hook holds this, so the
  // helper must not outlive the fixture.
  DAOHelperPtr Dao() {
    auto d = NewDAOHelper("dao");
    d->Updatetable = "t";
    d->Keyfields = "id";
    d->AfterUpdateFunc = [this](DAOHelper&, const SuperValue&, int op, int64_t rows, const std::string& sql,
                                const utils::Error&) { afters_.push_back(std::to_string(op) + ":" +
                                                                        std::to_string(rows) + ":" + sql); };
    return d;
  }
  std::string Row(DAOHelper& d, int id) {
    // CONCAT_WS skips NULL arguments, which would shift the later parts. IFNULL puts N in their
    // place, so a row with just an id and the default reads 1|N|N|def.
    auto [row, err] = d.GetFirstRow("SELECT CONCAT_WS('|', id, IFNULL(Fname,'N'), IFNULL(fid,'N'), "
                                    "IFNULL(fcreator,'N')) FROM t WHERE id=?",
                                    {int64_t{id}});
    EXPECT_FALSE(err) << err.Text();
    return row ? (*row)[0].AsString("") : std::string("none");
  }
  // Defined after the test that runs it once for each isolation level.
  void TwoWriters(const std::string& level);
  utils::BlockCounterPtr block_;
  std::vector<std::string> afters_;
};

TEST_F(DAOHelperTest, InsertFiltersMembersByTableColumnsMapAndLists) {
  struct Case {
    const char* ignore;
    const char* fields;
    const char* row;  // row 1 afterwards
  } cases[] = {
      {"", "", "1|a|5|def"},
      {";", "", "1|a|5|def"},
      {"fid", "", "2|a|N|def"},   // "fid;" also holds "id;": id left out, auto id 2
      {"fid;", "", "2|a|N|def"},
      {"", "FNAME;id;", "1|a|N|def"},  // the mapped name, as spelled in the map
  };
  for (const auto& c : cases) {
    // Called by hand to give each case an empty table and a new counter. The helper of the round
    // before is already destroyed, so no open connection belongs to the counter being replaced.
    SetUp();
    auto d = Dao();
    // Maps the member name to FNAME, while the table spells it Fname; the match has to ignore case
    // for the value to arrive.
    d->ConfKeyMap({"name", "FNAME"});
    d->Fields = c.fields;
    // Auto ids restart from 1 after the table is made again; take id 2 for a row without id.
    if (std::string(c.ignore).find("fid") != std::string::npos)
      d->ExecSQL(dbtest::DaoW(*d), "INSERT INTO t (id) VALUES (1)");
    // The row mixes in what must be dropped: two members that are no columns, one with a backquote
    // in its name, and a null fcreator. Since the column then reads def, a null member is left
    // out, not written as NULL.
    auto [n, sql, err] =
        d->InsertEx(dbtest::DaoW(*d), Obj(R"({"id":1,"name":"a","fid":5,"junk`x":"x","nul":null,"fcreator":null})"),
                    c.ignore, nullptr, nullptr);
    ASSERT_FALSE(err) << c.ignore << " " << err.Text() << " " << sql;
    EXPECT_EQ(n, 1);
    EXPECT_EQ(sql.find("junk"), std::string::npos) << sql;
    EXPECT_NE(sql.find("`Fname`"), std::string::npos) << sql;  // the table's own spelling, backquoted
    // The expected row starts with its one-digit id: '2' - '0' gives 2.
    const int id = std::string(c.row)[0] - '0';
    EXPECT_EQ(Row(*d, id), c.row) << c.ignore << "/" << c.fields;
  }
}

TEST_F(DAOHelperTest, InsertExtrasWriteNullAndRequestNamesNeverReachSql) {
  auto d = Dao();
  // Unlike a null member of the record, a null in __insert is written, so fcreator reads N instead
  // of its default def. The other extra holds a backquote and a bracket that would break out of a
  // quoted name.
  auto [n, sql, err] =
      d->InsertEx(dbtest::DaoW(*d), Obj(R"({"id":1,"fname":"a","__insert":{"fcreator":null,"x`) y":1}})"), "",
                  nullptr, nullptr);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(Row(*d, 1), "1|a|N|N");
  EXPECT_EQ(sql.find("x`"), std::string::npos) << sql;
  EXPECT_EQ(afters_, std::vector<std::string>{"2:1:" + sql});
}

// An extra that is no column of the table is left out of the statement and
// named in one warning, however often its definition is used.
TEST_F(DAOHelperTest, ExtraThatIsNoColumnIsWarnedOnce) {
  testsupport::LogCapture logs;
  auto d = Dao();
  // Two inserts use the same unknown extra; together they may log one warning.
  for (int id : {1, 2}) {
    auto [n, sql, err] = d->InsertEx(dbtest::DaoW(*d),
        Obj(R"({"id":)" + std::to_string(id) + R"(,"__insert":{"fcreator":"ins","fnotacolumn":1}})"), "", nullptr,
        nullptr);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(sql.find("fnotacolumn"), std::string::npos) << sql;
  }
  // Mode 1 updates by key. The extras stand beside the list and serve both items. fnotacolumn was
  // already reported by the inserts, so just fupnotacolumn adds a warning, and two lines remain
  // for four statements.
  auto [n, sql, err] = d->BatchUpdate(dbtest::DaoW(*d), Obj(R"({"__update":{"fnotacolumn":2,"fupnotacolumn":3},"list":[
      {"id":1,"fid":1},{"id":2,"fid":2}]})"),
                                      "", 1, nullptr);
  ASSERT_FALSE(err) << err.Text() << " " << sql;
  EXPECT_EQ(Row(*d, 2), "2|N|2|ins");
  std::vector<std::string> warned;
  // Filtered by name, so unrelated log lines do not upset the count.
  for (const auto& l : logs.TypedLines()) {
    if (l.find("notacolumn") != std::string::npos) warned.push_back(l);
  }
  ASSERT_EQ(warned.size(), 2u) << logs.All();
  EXPECT_EQ(warned[0], "DB|WARN|表[t]没有字段[fnotacolumn],附加值已忽略");
  EXPECT_EQ(warned[1], "DB|WARN|表[t]没有字段[fupnotacolumn],附加值已忽略");
}

TEST_F(DAOHelperTest, RecordOperationErrors) {
  auto d = Dao();
  // An empty object and an absent one are refused alike, before any statement runs, and the hook
  // is not called.
  auto [n1, s1, e1] = d->InsertEx(dbtest::DaoW(*d), Obj("{}"), "", nullptr, nullptr);
  EXPECT_EQ(e1.Text(), "请指定更新的数据");
  auto [n2, s2, e2] = d->InsertEx(dbtest::DaoW(*d), std::nullopt, "", nullptr, nullptr);
  EXPECT_EQ(e2.Text(), "请指定更新的数据");
  EXPECT_TRUE(afters_.empty());
  d->Updatetable = "";
  // With the table name cleared, all four write operations must give the same error.
  for (auto r : {std::get<2>(d->InsertEx(dbtest::DaoW(*d), Obj(R"({"id":1})"), "", nullptr, nullptr)),
                 std::get<2>(d->UpdateEx(dbtest::DaoW(*d), Obj(R"({"id":1})"), "", nullptr, nullptr)),
                 std::get<2>(d->InsertOrUpdate(dbtest::DaoW(*d), Obj(R"({"id":1})"), "", "", nullptr, nullptr)),
                 std::get<2>(d->InsertOrUpdateEx(dbtest::DaoW(*d), Obj(R"({"id":1})"), nullptr))})
    EXPECT_EQ(r.Text(), "请指定更新表名");
  // The column list cannot be read: the operation fails and writes nothing.
  d->Updatetable = "nosuch";
  auto [n3, s3, e3] = d->InsertEx(dbtest::DaoW(*d), Obj(R"({"id":1})"), "", nullptr, nullptr);
  EXPECT_TRUE(e3);
  // A failed operation answers -1, while the refused check below answers 0 without an error;
  // callers can tell the two apart.
  EXPECT_EQ(n3, -1);
  EXPECT_TRUE(s3.empty());
  d->Updatetable = "t";
  // A check that answers false touches nothing.
  auto [n4, s4, e4] =
      d->InsertEx(dbtest::DaoW(*d), Obj(R"({"id":1})"), "", [](dbutils::DBConn&) { return false; }, nullptr);
  EXPECT_EQ(n4, 0);
  EXPECT_TRUE(s4.empty());
  EXPECT_FALSE(e4);
  EXPECT_EQ(d->RecordCount("SELECT * FROM t").first, 0);
  // An update without key values runs the empty text; the database refuses it.
  auto [n5, s5, e5] = d->UpdateEx(dbtest::DaoW(*d), Obj(R"({"fname":"x"})"), "", nullptr, nullptr);
  EXPECT_TRUE(e5);
  EXPECT_TRUE(s5.empty());
  // The record lacks the key id, so there is no condition. Delete must refuse, since running
  // without one would empty the table.
  auto [n6, s6, e6] = d->Delete(dbtest::DaoW(*d), Obj(R"({"fname":"x"})"), "id", nullptr);
  EXPECT_EQ(e6.Text(), "没有指定删除条件");
  // An upsert needs the key value to look for an existing row, so it is refused here instead of
  // turning into a plain insert.
  auto [n7, s7, e7] = d->InsertOrUpdate(dbtest::DaoW(*d), Obj(R"({"fname":"x"})"), "", "", nullptr, nullptr);
  EXPECT_EQ(e7.Text(), "需要指定更新主键的值");
  // No connection: the registry's error, and -1 from a read.
  auto bad = NewDAOHelper("daobad");
  EXPECT_TRUE(bad->PrepareDBConn());
  EXPECT_EQ(bad->ListEx("SELECT 1", nullptr, nullptr).first, -1);
}

TEST_F(DAOHelperTest, UpsertUpdateAndDelete) {
  auto d = Dao();
  // Applies to the update half of an upsert only: the first call inserts fid 1, the second carries
  // fid 2 but leaves the stored 1.
  d->IngoreUpdateFields = "fid";
  const char* rec = R"({"id":3,"fname":"a","fid":1,"__insert":{"fcreator":"ins"},"__update":{"fcreator":"upd"}})";
  ASSERT_FALSE(std::get<2>(d->InsertOrUpdate(dbtest::DaoW(*d), Obj(rec), "", "", nullptr, nullptr)));
  EXPECT_EQ(Row(*d, 3), "3|a|1|ins");
  const char* rec2 = R"({"id":3,"fname":"b","fid":2,"__insert":{"fcreator":"ins"},"__update":{"fcreator":"upd"}})";
  ASSERT_FALSE(std::get<2>(d->InsertOrUpdate(dbtest::DaoW(*d), Obj(rec2), "", "", nullptr, nullptr)));
  EXPECT_EQ(Row(*d, 3), "3|b|1|upd");  // fid kept out of the update
  ASSERT_EQ(afters_.size(), 2u);
  // The hook reports what the upsert turned out to be: 2 for the insert, then 1 for the update,
  // with one row each.
  EXPECT_EQ(afters_[0].substr(0, 4), "2:1:");
  EXPECT_EQ(afters_[1].substr(0, 4), "1:1:");
  std::vector<int> ops;
  // This form leaves the record's __insert unused, so fcreator stays def; its callback runs once,
  // with op 2, where a caller can add columns itself.
  ASSERT_FALSE(std::get<2>(d->InsertOrUpdateEx(dbtest::DaoW(*d),
      Obj(R"({"id":4,"fname":"c","__insert":{"fcreator":"no extras"}})"),
      [&](dbutils::DBConn&, int op, dbutils::RecUpdateUpbuilder&) { ops.push_back(op); })));
  EXPECT_EQ(Row(*d, 4), "4|c|N|def");
  EXPECT_EQ(ops, std::vector<int>{2});
  // Here fname is the ignore list: the stored c survives the z in the record, while fid becomes 9.
  auto [n, s, e] = d->UpdateEx(dbtest::DaoW(*d), Obj(R"({"id":4,"fname":"z","fid":9})"), "fname", nullptr, nullptr);
  ASSERT_FALSE(e) << e.Text();
  EXPECT_EQ(Row(*d, 4), "4|c|9|def");
  // Just the listed key forms the condition. The record's fname differs from the stored c, and the
  // row is deleted all the same.
  auto [dn, ds, de] = d->Delete(dbtest::DaoW(*d), Obj(R"({"id":4,"fname":"other"})"), "id", nullptr);
  ASSERT_FALSE(de) << de.Text();
  EXPECT_EQ(dn, 1);
  EXPECT_EQ(afters_.back(), "3:1:" + ds);
  EXPECT_EQ(d->RecordCount("SELECT * FROM t").first, 1);
}

// Two writers upsert the same keys at once on a table whose key is not
// unique: each key ends with one row, never two, and each writer's own
// upsert either inserted or updated it; also on sessions at READ COMMITTED
// (a server's default some operators choose), which lock no gap of their
// own.
TEST_F(DAOHelperTest, TwoWritersAtOnceNeverDoubleARow) {
  for (const char* level : {"REPEATABLE READ", "READ COMMITTED"}) {
    SCOPED_TRACE(level);
    TwoWriters(level);
  }
}

void DAOHelperTest::TwoWriters(const std::string& level) {
  {
    auto d = NewDAOHelper("dao");
    // Column k has no unique index, so the database would accept a second row for a key. Keeping
    // one row is left to the upsert itself.
    auto [n, s, err] = d->ExecuteBatchSQL(dbtest::DaoW(*d),
                                          {"DROP TABLE IF EXISTS u",
                                           "CREATE TABLE u (id INT AUTO_INCREMENT PRIMARY KEY, k INT, v INT)"});
    ASSERT_FALSE(err) << err.Text();
  }
  constexpr int kKeys = 60;
  std::atomic<int> turn{0};
  std::atomic<int> failed{0};
  auto writer = [&](int who) {
    auto d = NewDAOHelper("dao");
    d->Updatetable = "u";
    d->Keyfields = "k";
    ASSERT_FALSE(d->PrepareDBConn());
    // The level holds for one session, so the connection is opened first and the same helper is
    // kept for the whole loop.
    ASSERT_FALSE(dbtest::W(d->DBConn).Exec("SET SESSION TRANSACTION ISOLATION LEVEL " + level).second);
    for (int k = 1; k <= kKeys; ++k) {
      // Both writers start each key together.
      turn.fetch_add(1);
      while (turn.load() < 2 * k) std::this_thread::yield();
      const std::string rec = R"({"k":)" + std::to_string(k) + R"(,"v":)" + std::to_string(who) + "}";
      auto [n, sql, err] = d->InsertOrUpdate(dbtest::DaoW(*d), Obj(rec), "", "", nullptr, nullptr);
      if (err) {
        // A failed key is counted and the loop goes on. A writer that returned here would leave
        // the other waiting forever for the next turn.
        ADD_FAILURE() << k << ": " << err.Text();
        failed.fetch_add(1);
      }
    }
  };
  std::thread a(writer, 1);
  std::thread b(writer, 2);
  a.join();
  b.join();
  EXPECT_EQ(failed.load(), 0);
  auto d = NewDAOHelper("dao");
  // Sixty rows rule out a missing key only together with the next check, since one missing and one
  // doubled key would also make sixty.
  EXPECT_EQ(d->RecordCount("SELECT * FROM u").first, kKeys);
  EXPECT_EQ(d->RecordCount("SELECT k FROM u GROUP BY k HAVING COUNT(*) > 1").first, 0);
}

TEST_F(DAOHelperTest, ConnectionLifetimeAndStatements) {
  {
    auto d = Dao();
    EXPECT_FALSE(d->Close());  // none open
    // Blank statements are skipped and give 0 rows, no SQL text and no error, yet the connection
    // is open afterwards and holds one slot.
    auto [n, s, e] = d->ExecuteBatchSQL(dbtest::DaoW(*d), {"  ", "", "\n"});
    EXPECT_EQ(n, 0);
    EXPECT_TRUE(s.empty());
    EXPECT_FALSE(e);
    EXPECT_EQ(block_->UseCnt(), 1);
    EXPECT_FALSE(d->Close());
    // Closing twice must not hand the slot back twice.
    EXPECT_FALSE(d->Close());
    EXPECT_EQ(block_->UseCnt(), 0);
    // The helper stays usable after Close: the next statement opens a connection again. A failure
    // returns -1 and the text that was tried.
    auto [n2, s2, e2] = d->ExecSQL(dbtest::DaoW(*d), "INSERT INTO nosuch VALUES (1)");
    EXPECT_EQ(n2, -1);
    EXPECT_EQ(s2, "INSERT INTO nosuch VALUES (1)");
    EXPECT_TRUE(e2);
    // A transaction left open after a failure is rolled back by Close.
    ASSERT_FALSE(dbtest::W(d->DBConn).BeginTrans());
    ASSERT_FALSE(std::get<2>(d->ExecSQL(dbtest::DaoW(*d), "INSERT INTO t (id) VALUES (7)")));
    // The repeated id breaks the primary key while the first insert is still uncommitted. Close
    // then discards that insert too, so the count on the new connection is 0.
    EXPECT_TRUE(std::get<2>(d->ExecSQL(dbtest::DaoW(*d), "INSERT INTO t (id) VALUES (7)")));
    EXPECT_FALSE(d->Close());
    EXPECT_EQ(d->RecordCount("SELECT * FROM t").first, 0);
  }  // the destructor closes
  auto d = Dao();
  // The key field is appended to a whitelist, or an update would lose its key value: "a;b" becomes
  // "a;b;id;". An empty list stays empty and filters nothing.
  d->ConfigFields("a;b");
  EXPECT_EQ(d->Fields, "a;b;id;");
  d->ConfigFields("");
  EXPECT_EQ(d->Fields, "");
  // Names come in pairs of member and column, so an odd count is refused with a panic.
  EXPECT_THROW(d->ConfKeyMap({"a"}), utils::Panic);
  EXPECT_FALSE(d->GetParamVal("x").first);
}

TEST_F(DAOHelperTest, ListExLimitTargetsAndWalks) {
  auto d = Dao();
  // The recursion yields 1 to 10001, one row more than the package limit. The iteration limit is
  // raised first and for this session only, so both statements have to run on one connection.
  ASSERT_FALSE(std::get<2>(d->ExecuteBatchSQL(dbtest::DaoW(*d),
      {"SET SESSION max_recursive_iterations = 20000", "INSERT INTO t (fname) WITH RECURSIVE s(n) AS (SELECT 1 UNION ALL SELECT n+1 FROM s WHERE n < 10001) "
       "SELECT CONCAT('r', n) FROM s"})))
      << std::get<2>(d->ExecSQL(dbtest::DaoW(*d), "SELECT 1 FROM nosuch")).Text();
  int calls = 0;
  SuperValue arr = Obj("[]");
  // Counts how often ListEx asks for its target, which must not happen when the row limit refuses
  // the query.
  auto target = [&] {
    ++calls;
    return arr;
  };
  auto [n1, e1] = d->ListEx("SELECT * FROM t", target, nullptr);
  EXPECT_EQ(e1.Text(), "查询数量(10001)超出最大允许打包数量(10000)");
  EXPECT_EQ(n1, 0);
  EXPECT_EQ(calls, 0);
  // Exactly 10000 rows still pass; the limit refuses only what lies above it.
  auto [n2, e2] = d->ListEx("SELECT * FROM t WHERE id <= 10000", target, nullptr);
  ASSERT_FALSE(e2) << e2.Text();
  EXPECT_EQ(n2, 10000);
  d->MaxPackageRowCount = 0;
  // Rows are appended to what the array holds, and the result is its new length: 3 present and 2
  // read give 5, with the first new row at index 3.
  SuperValue three = Obj("[1,2,3]");
  auto [n3, e3] = d->ListEx("SELECT id, fid FROM t WHERE id <= 2", [&] { return three; }, nullptr);
  EXPECT_EQ(n3, 5);
  EXPECT_EQ(three.ValueByIndex(3).AsString("fid", "absent"), "absent");  // NULL left out
  // An object can take a single row, so the copy stops after the first of three and returns 1.
  SuperValue one = Obj("{}");
  auto [n4, e4] = d->ListEx("SELECT id, fname FROM t WHERE id <= 3 ORDER BY id", [&] { return one; }, nullptr);
  EXPECT_EQ(n4, 1);
  EXPECT_EQ(one.AsString("fname", ""), "r1");
  calls = 0;
  // The target is asked for even when no row comes. The result is then 0, although arr still holds
  // the rows copied before.
  auto [n5, e5] = d->ListEx("SELECT * FROM t WHERE id < 0", target, nullptr);
  EXPECT_EQ(n5, 0);
  EXPECT_EQ(calls, 1);
  auto [n6, e6] = d->ListEx("SELECT * FROM t", nullptr, nullptr);  // no limit
  EXPECT_FALSE(e6);
  auto [cnt, ce] = d->RecordCount("SELECT * FROM t WHERE id <= 25");
  EXPECT_EQ(cnt, 25);
  int64_t seen = 0;
  // Returning false ends the walk. The callback says true for rows 1 and 2 and false for row 3,
  // and the stopping row is counted, which gives 3.
  auto [w, we] = d->RangeRows("SELECT id FROM t", [&](const std::optional<dbutils::SqlRow>&, const utils::Error&) {
    return ++seen < 3;
  });
  EXPECT_EQ(w, 3);
  SuperValue conn_target = Obj("[]");
  // Three outcomes are told apart: no row gives no error, a row gives the caller's message, and a
  // query that fails gives an error too, so a broken check never passes as "no record".
  EXPECT_FALSE(DAOHelper::AssertNoRecord(*d->DBConn, "有记录", "SELECT * FROM t WHERE id < 0"));
  EXPECT_EQ(DAOHelper::AssertNoRecord(*d->DBConn, "有记录", "SELECT * FROM t").Text(), "有记录");
  EXPECT_TRUE(DAOHelper::AssertNoRecord(*d->DBConn, "有记录", "SELECT * FROM nosuch"));
}

TEST_F(DAOHelperTest, QueryCustomTexts) {
  auto d = Dao();
  ASSERT_FALSE(std::get<2>(d->ExecuteBatchSQL(dbtest::DaoW(*d), {"INSERT INTO t (fid) VALUES (1), (1), (2)"})));
  std::vector<std::string> texts;
  // Sees each statement in turn, the count first and the list second.
  auto hook = [&](std::string& sql) { texts.push_back(sql); };
  int64_t cnt = -1;
  SuperValue arr = Obj("[]");
  for (bool ownWhere : {false, true}) {
    // A skip of 0 pages from the start, while -1 turns the LIMIT off.
    for (int64_t skip : {0, -1}) {
      texts.clear();
      cnt = -1;
      auto [n, sql, err] = d->QueryCustom(
          [] { return std::string("SELECT COUNT(*) FROM t"); },
          [](dbutils::SQLBuilder& sb) { sb.AddAny("SELECT * FROM t"); },
          [&](dbutils::SQLBuilder& w) {
            // A condition callback may write WHERE itself or leave it to QueryCustom; the text
            // must hold it once in both cases.
            if (ownWhere) w.Where();
            w.AddAny("fid=1");
          },
          nullptr, [&] { return std::pair<int64_t, int64_t>{skip, 20}; }, nullptr, hook, [&] { return arr; },
          [&](int64_t c) { cnt = c; });
      ASSERT_FALSE(err) << err.Text();
      const std::string cond = " WHERE fid=1";  // one WHERE either way
      ASSERT_EQ(texts.size(), 2u);
      EXPECT_EQ(texts[0], "SELECT COUNT(*) FROM t" + cond);
      EXPECT_EQ(texts[1], "SELECT * FROM t" + cond + (skip == 0 ? " LIMIT 0, 20 " : ""));
      EXPECT_EQ(sql, texts[1]);
      // The count uses the same condition as the list: two of the three rows have fid 1.
      EXPECT_EQ(cnt, 2);
    }
  }
  cnt = -1;
  // An empty count text means no counting: the callback is not called and cnt keeps its -1. The
  // page size 2 cuts the three rows to two.
  auto [n, sql, err] = d->QueryCustom([] { return std::string(); },
                                      [](dbutils::SQLBuilder& sb) { sb.AddAny("SELECT * FROM t"); },
                                      [](dbutils::SQLBuilder&) {}, nullptr,
                                      [] { return std::pair<int64_t, int64_t>{0, 2}; }, nullptr, nullptr,
                                      [&] { return Obj("[]"); }, [&](int64_t c) { cnt = c; });
  EXPECT_EQ(n, 2);
  EXPECT_EQ(cnt, -1);
  // A failing count ends the call, and the SQL returned is the count's text, so the caller sees
  // which of the two statements failed.
  auto [n2, sql2, err2] = d->QueryCustomEx([] { return std::string("SELECT COUNT(*) FROM nosuch"); },
                                           [] { return std::string("SELECT * FROM t"); }, nullptr, nullptr,
                                           nullptr, [](int64_t) {});
  EXPECT_TRUE(err2);
  EXPECT_EQ(sql2, "SELECT COUNT(*) FROM nosuch");
}

TEST_F(DAOHelperTest, QueryOrderbyByRecid) {
  auto d = Dao();
  ASSERT_FALSE(std::get<2>(d->ExecuteBatchSQL(dbtest::DaoW(*d), {"INSERT INTO t (fid) VALUES (7), (7), (8)"})));
  SuperValue reply = Obj("{}");
  // A record id replaces paging and search: recfield names the column, giving `fid`=7, and both
  // matching rows come back. Although reqcnt is set, no count is made and the reply has no cnt
  // member.
  auto [n, sql, err] = d->QueryOrderby(Obj(R"({"recid":7,"recfield":"fid","reqcnt":1})"), reply,
                                       [] { return std::string("SELECT COUNT(*) FROM t"); },
                                       [](dbutils::SQLBuilder& sb) { sb.AddAny("SELECT * FROM t"); }, nullptr,
                                       nullptr, nullptr, nullptr);
  ASSERT_FALSE(err) << err.Text() << " " << sql;
  EXPECT_EQ(sql, "SELECT * FROM t WHERE `fid`=7 LIMIT 0, 20 ");
  EXPECT_EQ(n, 2);
  EXPECT_FALSE(reply.Exists("cnt"));
  EXPECT_EQ(reply.ValueByName("list")->Length(), 2);
  SuperValue reply2 = Obj("{}");
  std::string searched;
  // The search text goes to the caller's callback, which decides the condition. It applies to both
  // statements, so cnt is 1 out of three rows.
  auto [n2, sql2, err2] = d->Query(
      Obj(R"({"searchval":"x","reqcnt":1,"num":1})"), reply2, [] { return std::string("SELECT COUNT(*) FROM t"); },
      [](dbutils::SQLBuilder& sb) { sb.AddAny("SELECT * FROM t"); },
      [&](const std::string& v, dbutils::SQLBuilder& w) {
        searched = v;
        w.AddAny("fid=8");
      },
      nullptr, nullptr);
  ASSERT_FALSE(err2) << err2.Text();
  EXPECT_EQ(searched, "x");
  EXPECT_EQ(reply2.AsInt64("cnt", -1), 1);
  EXPECT_EQ(n2, 1);
}

TEST_F(DAOHelperTest, BatchUpdateTypesAndExtras) {
  auto d = Dao();
  // A batch without a list is no error and runs nothing.
  auto [n0, s0, e0] = d->BatchUpdate(dbtest::DaoW(*d), Obj("{}"), "", 0, nullptr);
  EXPECT_EQ(n0, 0);
  EXPECT_TRUE(s0.empty());
  EXPECT_FALSE(e0);
  std::vector<int> ops;
  // An item's __uptype overrides the mode given to the call: 2 inserts, 1 updates, and items
  // without one take the call's 0, an upsert. Id 2 therefore occurs twice, first inserted and then
  // updated.
  auto batch = Obj(R"({"__insert":{"fcreator":"ins"},"list":[
      {"__uptype":2,"id":1,"fname":"a"}, {"id":2,"fname":"b"}, {"__uptype":1,"id":1,"fid":3},
      {"id":2,"fname":"c"}]})");
  auto [n, s, e] =
      d->BatchUpdate(dbtest::DaoW(*d), batch, "", 0, [&](dbutils::RecUpdateUpbuilder&, int op) { ops.push_back(op); });
  ASSERT_FALSE(e) << e.Text() << " " << s;
  EXPECT_EQ(n, 4);
  EXPECT_EQ(ops, (std::vector<int>{2, 2, 1, 1}));  // insert, upsert insert, update, upsert update
  EXPECT_EQ(Row(*d, 1), "1|a|3|ins");
  EXPECT_EQ(Row(*d, 2), "2|c|N|ins");
  // Overwrites the creator, so that the update below would show if it wrongly applied the insert
  // extras.
  ASSERT_FALSE(std::get<2>(d->ExecSQL(dbtest::DaoW(*d), "UPDATE t SET fcreator='x'")));
  auto [n1, s1, e1] = d->BatchUpdate(dbtest::DaoW(*d), Obj(R"({"__insert":{"fcreator":"ins"},"list":[{"id":1,"fid":4},
      {"id":2,"fid":5}]})"), "", 1, nullptr);
  ASSERT_FALSE(e1);
  EXPECT_EQ(n1, 2);
  EXPECT_EQ(Row(*d, 2), "2|c|5|x");  // no insert extras in an update
  // The first failing item stops the walk.
  auto [n2, s2, e2] = d->BatchUpdate(dbtest::DaoW(*d), Obj(R"({"list":[{"id":3},{"id":1},{"id":4}]})"), "", 2, nullptr);
  EXPECT_TRUE(e2);
  EXPECT_EQ(n2, 1);
  EXPECT_NE(s2.find("VALUES"), std::string::npos) << s2;
  EXPECT_EQ(d->RecordCount("SELECT * FROM t").first, 3);
  // BatchUpdateEx does not run an empty update.
  auto [n3, s3, e3] = d->BatchUpdateEx(dbtest::DaoW(*d), Obj(R"({"list":[{"fname":"nokey"}]})"), "", 1, nullptr);
  EXPECT_FALSE(e3);
  EXPECT_EQ(n3, 0);
}

TEST_F(DAOHelperTest, UpdateBatchTransIgnoreErrAndFlags) {
  auto d = Dao();
  // Cleared so that the table name has to come from the batch.
  d->Updatetable = "";
  auto batch = Obj(R"({"table":"t","keyfields":"id","trans":1,"list":[
      {"____upflag":1,"id":1},{"____upflag":1,"id":2},{"____upflag":1,"id":1}]})");
  // The third item repeats id 1 and fails. With trans set, the two inserts before it are undone
  // and the result is 0 rows, with the SQL of the failing statement.
  auto [n, s, e] = d->UpdateBatch(dbtest::DaoW(*d), batch, nullptr);
  EXPECT_TRUE(e);
  EXPECT_EQ(n, 0);
  EXPECT_NE(s.find("VALUES"), std::string::npos) << s;
  EXPECT_EQ(d->RecordCount("SELECT * FROM t").first, 0);  // rolled back
  // The flag is control data, and it is removed from the caller's own batch object, not from a
  // copy.
  EXPECT_FALSE(batch.ValueByName("list")->ValueByIndex(0).Exists("____upflag"));
  // The name is stored in quoted form and stays on the helper, which is why the next batch can
  // leave it out.
  EXPECT_EQ(d->Updatetable, "`t`");
  std::vector<std::string> failed;
  // With ignoreerr the duplicate insert goes to the callback and the walk continues. Insert,
  // update and the unflagged item make 3 rows; no error and no SQL text are returned.
  auto [n2, s2, e2] = d->UpdateBatch(dbtest::DaoW(*d), Obj(R"({"ignoreerr":1,"list":[
      {"____upflag":1,"id":1,"fid":1},{"____upflag":1,"id":1},{"____upflag":2,"id":1,"fid":2},{"id":5,"fid":9}]})"),
                                     [&](const std::string& sql, const utils::Error&) { failed.push_back(sql); });
  EXPECT_FALSE(e2) << e2.Text();
  EXPECT_EQ(n2, 3);
  EXPECT_TRUE(s2.empty());
  EXPECT_EQ(failed.size(), 1u);
  EXPECT_EQ(Row(*d, 1), "1|N|2|def");
  EXPECT_EQ(Row(*d, 5), "5|N|9|def");
  // A table name from the batch is only ever an identifier.
  auto [n3, s3, e3] =
      d->UpdateBatch(dbtest::DaoW(*d), Obj(R"({"table":"t` WHERE 1=1; --","list":[{"id":9}]})"), nullptr);
  EXPECT_TRUE(e3);
  EXPECT_EQ(d->RecordCount("SELECT * FROM t").first, 2);
}

// The writers run in the transaction of the caller's Writer and never end
// it: other sessions see nothing until the caller commits, and nothing at
// all when it rolls back.
TEST_F(DAOHelperTest, WritesJoinTheCallersTransaction) {
  auto d = Dao();
  // A second connection, to see what other sessions see.
  auto other = Dao();
  ASSERT_FALSE(d->PrepareDBConn());
  // The rollback round comes first and leaves the table empty, so the second round can insert the
  // same ids again.
  for (bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "commit" : "rollback");
    dbutils::WriteTxn tx = dbtest::Txn(*d->DBConn);
    ASSERT_FALSE(tx.BeginError());
    dbutils::Writer& w = tx.Write();
    ASSERT_FALSE(std::get<2>(d->InsertEx(w, Obj(R"({"id":1,"fid":1})"), "", nullptr, nullptr)));
    ASSERT_FALSE(std::get<2>(d->InsertOrUpdate(w, Obj(R"({"id":2,"fid":2})"), "", "", nullptr, nullptr)));
    // The batch asks for a transaction of its own. It must join the open one, for a commit here
    // would make the rows visible before the caller decides.
    ASSERT_FALSE(std::get<2>(d->UpdateBatch(w, Obj(R"({"trans":1,"list":[{"____upflag":1,"id":3}]})"), nullptr)));
    ASSERT_FALSE(std::get<2>(d->ExecuteBatchSQL(w, {"UPDATE t SET fid = 9 WHERE id = 1"})));
    EXPECT_TRUE(d->DBConn->InTrans());
    EXPECT_EQ(other->RecordCount("SELECT * FROM t").first, 0);
    if (commit) {
      ASSERT_FALSE(tx.Commit());
    } else {
      ASSERT_FALSE(tx.RollBack());
    }
    EXPECT_EQ(other->RecordCount("SELECT * FROM t").first, commit ? 3 : 0);
  }
  EXPECT_EQ(Row(*other, 1), "1|N|9|def");
}

TEST_F(DAOHelperTest, BackupBytesAndRoundTrip) {
  auto d = Dao();
  ASSERT_FALSE(std::get<2>(d->ExecuteBatchSQL(dbtest::DaoW(*d),
      {"DROP TABLE IF EXISTS bk", "CREATE TABLE bk (FID INT PRIMARY KEY, fname VARCHAR(20) NULL, fon BIT(1))",
       "INSERT INTO bk VALUES (1, 'a\"b', b'1'), (2, NULL, b'0')"})));
  std::ostringstream out;
  ASSERT_FALSE(d->BackupTable(out, "bk", "FID"));
  const std::string text = out.str();
  // A block is a line with table and keys, a line with columns, one JSON array for each row and a
  // closing blank line. Names are lower-cased, integers are written as strings, and BIT(1) becomes
  // true or false.
  EXPECT_EQ(text, "bk,fid\r\nfid,fname,fon\r\n[\"1\",\"a\\\"b\",true]\r\n[\"2\",null,false]\r\n\r\n");
  std::ostringstream empty;
  ASSERT_FALSE(std::get<2>(d->ExecSQL(dbtest::DaoW(*d), "CREATE TABLE IF NOT EXISTS bk0 (id INT)")));
  EXPECT_FALSE(d->BackupTable(empty, "bk0", ""));
  // An empty table leaves just the closing blank line, without a header; a failed read leaves the
  // same bytes but also returns an error.
  EXPECT_EQ(empty.str(), "\r\n");
  std::ostringstream bad;
  EXPECT_TRUE(d->BackupTable(bad, "nosuch", ""));
  EXPECT_EQ(bad.str(), "\r\n");

  // Round trip, plus an unknown column, a line that is not JSON, a second
  // block without key list and a table name that is only an identifier.
  ASSERT_FALSE(std::get<2>(d->ExecSQL(dbtest::DaoW(*d), "DELETE FROM bk")));
  ASSERT_FALSE(std::get<2>(d->ExecSQL(dbtest::DaoW(*d), "UPDATE t SET fid=0")));
  // Cutting the last two characters removes the blank line that closes the block, so "not json" is
  // read as a further row of bk. The added text ends its lines with a bare newline, so both line
  // endings have to be accepted.
  std::istringstream in(text.substr(0, text.size() - 2) + "not json\n\n" +
                        "t\nid,fid,extra\n[7,8,\"x\"]\n\nt` x\nid\n[9]\n");
  std::vector<std::string> fails;
  // Answering true lets the restore go on after a failed line; the text of each failure is kept
  // for the checks.
  auto [n, err] = d->RestoreTable(dbtest::DaoW(*d), in, nullptr, [&](const std::string& t, const utils::Error&) {
    fails.push_back(t);
    return true;
  });
  // Two rows of bk and one of t, whose column extra is dropped with its value. The line that is
  // not JSON and the row of the unknown table are the two failures.
  EXPECT_EQ(n, 3);
  EXPECT_TRUE(err);  // the last block's table does not exist
  ASSERT_EQ(fails.size(), 2u);
  EXPECT_EQ(fails[0], "not json");
  auto [row, rerr] = d->GetFirstRow("SELECT CONCAT_WS('|', FID, IFNULL(fname,'N'), fon+0) FROM bk WHERE FID=2");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ((*row)[0].AsString(""), "2|N|0");
  auto [row1, rerr1] = d->GetFirstRow("SELECT CONCAT_WS('|', FID, fname, fon+0) FROM bk WHERE FID=1");
  ASSERT_TRUE(row1.has_value());
  EXPECT_EQ((*row1)[0].AsString(""), "1|a\"b|1");
  EXPECT_EQ(Row(*d, 7), "7|N|8|def");
}

// A header without a table name: its rows are not tried at all, and the
// next block restores as usual.
TEST_F(DAOHelperTest, RestoreSkipsTheRowsOfABlockWithoutTable) {
  auto d = Dao();
  std::vector<std::string> fails;
  std::vector<std::string> seenCols;
  // The first header has an empty table name before its key list. Its valid row and its broken row
  // must both be passed over, and the blank line starts the next block.
  std::istringstream in(",id\nid,fid\n[1,2]\nnot json\n\nt\nid,fid\n[3,4]\n");
  auto [n, err] = d->RestoreTable(dbtest::DaoW(*d),
      in,
      [&](DAOHelper&, std::vector<std::string>& cols) {
        // The callback runs for the block without a table too. It gets two empty names there, one
        // for each column of the header, and then id and fid of the second block.
        for (const auto& c : cols) seenCols.push_back(c);
        return true;
      },
      [&](const std::string& t, const utils::Error&) {
        fails.push_back(t);
        return true;
      });
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(n, 1);
  // Even the line that is not JSON is not reported, since rows of such a block are not tried.
  EXPECT_TRUE(fails.empty()) << fails[0];
  EXPECT_EQ(seenCols, (std::vector<std::string>{"", "", "id", "fid"}));
  EXPECT_EQ(d->RecordCount("SELECT * FROM t").first, 1);
  EXPECT_EQ(Row(*d, 3), "3|N|4|def");
}

struct Dev {
  int64_t id = 0;
  int64_t fid = 0;
  // Not a column of the queries below; it is marked for the loader by its tag instead.
  std::atomic<int32_t> Flag{0};
  TAVO_REFLECT(Dev, TAVO_FIELD(id), TAVO_FIELD(fid), TAVO_FIELD(Flag, R"(type:"loadflag")"));
};

TEST_F(DAOHelperTest, ReloadPojoListMapRemovesVanishedRecords) {
  auto d = Dao();
  ASSERT_FALSE(std::get<2>(d->ExecuteBatchSQL(dbtest::DaoW(*d), {"INSERT INTO t (id, fid) VALUES (1, 10), (2, 20)"})));
  utils::GSyncMapGroup<std::shared_ptr<Dev>, int64_t> m;
  auto maker = [] { return std::make_shared<Dev>(); };
  // Takes the key from the first column, so the queries have to select id first.
  auto key = [](const dbutils::SqlRow& row, const dbutils::ColumnNames&) { return row[0].AsInt64(0); };
  // The extra parentheses are needed: the comma between the template arguments would otherwise
  // split the macro's argument.
  ASSERT_FALSE((d->ReloadPojoListMap<Dev, int64_t>("SELECT id, fid FROM t", maker, key, m)));
  EXPECT_EQ(m.Count(), 2);
  EXPECT_EQ(m.Get(2, nullptr)->fid, 20);
  ASSERT_FALSE(std::get<2>(d->ExecSQL(dbtest::DaoW(*d), "DELETE FROM t WHERE id=1")));
  // Record 1 is already deleted, yet the failed query must not be taken for an empty result. Both
  // entries stay until a reload succeeds, which then removes just id 1.
  EXPECT_TRUE((d->ReloadPojoListMap<Dev, int64_t>("SELECT id, fid FROM nosuch", maker, key, m)));
  EXPECT_EQ(m.Count(), 2);  // a failed walk removes nothing
  ASSERT_FALSE((d->ReloadPojoListMap<Dev, int64_t>("SELECT id, fid FROM t", maker, key, m)));
  EXPECT_EQ(m.Count(), 1);
  EXPECT_FALSE(m.Contain(1));
}

}  // namespace
}  // namespace PrjDBUtils

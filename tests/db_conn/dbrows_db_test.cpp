// Row readers, batch execution, insert-or-update and table checks against
// the private MariaDB server.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db_facts.h"
#include "dbrows.h"
#include "test_writes.h"

namespace dbutils {
namespace {

// Exercises the query, batch, upsert and table-check helpers against a live server. The suite
// creates a scratch database once, and SetUp rebuilds table t with the same four rows, so tests
// can assert exact counts and values whatever order they run in. Besides checking results, some
// tests install hooks that capture statement text, to prove what was sent or that nothing was. Two
// runs against one server at the same time would clash, because the database name is fixed.
class DBRowsTest : public ::testing::Test {
 protected:
  // Connects with an empty database name because dbrows_test does not exist yet. The DROP clears
  // what an aborted earlier run may have left, since CREATE DATABASE would fail on an existing
  // name.
  static void SetUpTestSuite() {
    auto f = testsupport::LoadDbFacts();
    ASSERT_TRUE(f.has_value()) << "TAVO_DB_FACTS not set or unreadable";
    facts_ = *f;
    auto c = Open("");
    ASSERT_FALSE(dbtest::W(c).Exec("DROP DATABASE IF EXISTS dbrows_test").second);
    ASSERT_FALSE(dbtest::W(c).Exec("CREATE DATABASE dbrows_test").second);
  }
  static void TearDownTestSuite() {
    // The port is still zero when loading the facts failed. Teardown runs even then, and there
    // would be no server to connect to.
    if (!facts_.port) return;
    dbtest::W(Open("")).Exec("DROP DATABASE IF EXISTS dbrows_test");
  }
  void SetUp() override {
    ConfigDBConnBlock(nullptr);
    c_ = Open();
    // The table made is created by some tests, not here. Left in place, it would make the next
    // create check find it and skip the script.
    ASSERT_FALSE(dbtest::W(c_).Exec("DROP TABLE IF EXISTS t, made").second);
    ASSERT_FALSE(dbtest::W(c_).Exec("CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(64) NULL, n BIGINT NULL)").second);
    // Later checks rely on the two NULLs, in the name of row 3 and the n of row 4, and on n being
    // ten times the id elsewhere.
    ASSERT_FALSE(
        dbtest::W(c_).Exec("INSERT INTO t VALUES (1, 'one', 10), (2, 'two', 20), (3, NULL, 30), (4, 'four', NULL)").second);
  }

  // The opts text is appended to the connection string as it is, so it must bring its own leading
  // "?", as in "?parseTime=true". An empty db selects no database.
  static DBConnPtr Open(const std::string& db = "dbrows_test", const std::string& dbtype = "mysql",
                        const std::string& opts = "") {
    auto [pool, err] = OpenDB("mysql", testsupport::ConnString(facts_, db) + opts);
    // EXPECT, not ASSERT: a fatal assertion returns without a value, which this function's return
    // type does not allow.
    EXPECT_FALSE(err) << err.Text();
    return NewDBConnWithDriverName(std::move(pool), "mysql", dbtype);
  }
  // Every statement text the connection runs.
  static std::vector<std::string>* Record(DBConn& c) {
    // One static buffer serves every call, so the hook needs no capture and the returned pointer
    // stays valid. Calling Record again empties the buffer for earlier holders of the pointer too.
    static std::vector<std::string> seen;
    seen.clear();
    auto hook = [](std::string* sql, const SqlArgs&) { seen.push_back(*sql); };
    c.OnExecSQLFunc = hook;
    c.OnQrySQLFunc = hook;
    return &seen;
  }

  // Filled once for the suite. Open reads it, so it must be set before the first connection.
  static testsupport::DbFacts facts_;
  DBConnPtr c_;
};
testsupport::DbFacts DBRowsTest::facts_;

TEST_F(DBRowsTest, ReadersOnRowsAndOnNoRows) {
  auto& c = *c_;
  auto [rows, cols, err] = GetRowListWithColumns(c, "SELECT id AS a, name AS b FROM t WHERE id > ? ORDER BY id",
                                                 {int64_t{1}});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(cols, (ColumnNames{"a", "b"}));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][1].AsString(""), "two");
  // The filter leaves ids 2, 3 and 4, so index 1 is id 3, the row with the NULL name.
  EXPECT_TRUE(rows[1][1].IsNull());

  // An empty result is not an error, and the column names still arrive. GetFirstRowWithColumns
  // below differs: without a row it gives no names either.
  auto [none, ncols, nerr] = GetRowListWithColumns(c, "SELECT id AS a, name AS b FROM t WHERE id > 100");
  EXPECT_FALSE(nerr);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(ncols, (ColumnNames{"a", "b"}));

  auto [first, ferr] = GetFirstRow(c, "SELECT name FROM t ORDER BY id");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ((*first)[0].AsString(""), "one");
  auto [nofirst, nferr] = GetFirstRow(c, "SELECT name FROM t WHERE id = 0");
  EXPECT_FALSE(nofirst.has_value());
  EXPECT_FALSE(nferr);
  auto [r0, c0, e0] = GetFirstRowWithColumns(c, "SELECT name FROM t WHERE id = 0");
  EXPECT_FALSE(r0.has_value());
  EXPECT_TRUE(c0.empty());
  EXPECT_FALSE(e0);

  // The fallback comes back for a missing row, a NULL and a failed query alike, so a caller cannot
  // tell these apart from the value.
  EXPECT_EQ(GetFirstValAsStr(c, "x", "SELECT name FROM t WHERE id = 2"), "two");
  EXPECT_EQ(GetFirstValAsStr(c, "x", "SELECT name FROM t WHERE id = 0"), "x");
  EXPECT_EQ(GetFirstValAsStr(c, "x", "SELECT nosuch FROM t"), "x");
  EXPECT_EQ(GetFirstValAsInt64(c, -7, "SELECT n FROM t WHERE id = ?", {int64_t{3}}), 30);
  EXPECT_EQ(GetFirstValAsInt64(c, -7, "SELECT n FROM t WHERE id = 4"), -7);  // NULL
  EXPECT_EQ(GetFirstValAsInt64(c, -7, "SELECT broken"), -7);

  auto [cnt, cerr] = GetRowCount(c, "SELECT * FROM t");
  EXPECT_EQ(cnt, 4);
  // A failed count also reads 0; only the error separates it from an empty table.
  auto [cnt0, cerr0] = GetRowCount(c, "SELECT * FROM nosuch");
  EXPECT_EQ(cnt0, 0);
  EXPECT_TRUE(cerr0);
  auto [tcols, tcerr] = GetColumnsByTable(c, "t");
  EXPECT_EQ(tcols, (ColumnNames{"id", "name", "n"}));

  // The column index starts at zero: 2 is n, and 3 is past the last of the three columns, which
  // gives an error and no values.
  auto [vals, verr] = GetColumnIdxVals(c, 2, "SELECT id, name, n FROM t ORDER BY id");
  ASSERT_EQ(vals.size(), 4u);
  EXPECT_EQ(vals[1].AsInt64(0), 20);
  auto [bad, berr] = GetColumnIdxVals(c, 3, "SELECT id, name, n FROM t");
  EXPECT_TRUE(berr);
  EXPECT_TRUE(bad.empty());

  auto [bl, blerr] = GetRowList(c, "SELECT nosuch FROM t");
  EXPECT_TRUE(bl.empty());
  // 1054 is the server's number for an unknown column.
  EXPECT_EQ(DbErrorNumber(blerr), 1054u) << blerr.Text();
}

TEST_F(DBRowsTest, FirstColumnLists) {
  auto& c = *c_;
  auto [names, err] = GetFirstColAsStringList(c, "SELECT name FROM t WHERE name IS NOT NULL ORDER BY id");
  EXPECT_FALSE(err);
  EXPECT_EQ(names, (std::vector<std::string>{"one", "two", "four"}));
  // A NULL ends the list with an error, keeping what came before.
  auto [upToNull, nerr] = GetFirstColAsStringList(c, "SELECT name FROM t ORDER BY id");
  EXPECT_TRUE(nerr);
  EXPECT_EQ(upToNull, (std::vector<std::string>{"one", "two"}));
  // A query with two columns is refused outright; the second column is not silently ignored.
  auto [two, twoerr] = GetFirstColAsStringList(c, "SELECT id, name FROM t");
  EXPECT_TRUE(twoerr);
  EXPECT_TRUE(two.empty());

  auto [ints, ierr] = GetFirstColAsInt64List(c, "SELECT id FROM t WHERE id < ? ORDER BY id", {int64_t{3}});
  EXPECT_FALSE(ierr);
  EXPECT_EQ(ints, (std::vector<int64_t>{1, 2}));
  // The first name, "one", is not an integer, so the list ends before it holds anything.
  auto [badInts, bierr] = GetFirstColAsInt64List(c, "SELECT name FROM t ORDER BY id");
  EXPECT_TRUE(bierr);
  EXPECT_TRUE(badInts.empty());

  auto pt = Open("dbrows_test", "mysql", "?parseTime=true");
  auto [times, terr] = GetFirstColAsTimeList(*pt, "SELECT CAST(? AS DATETIME)", {std::string("2024-03-05 06:07:08")});
  ASSERT_FALSE(terr) << terr.Text();
  ASSERT_EQ(times.size(), 1u);
  // The layout is written as a sample date. Only the first ten characters are compared, so the
  // time of day is not checked here.
  EXPECT_EQ(times[0].Format("2006-01-02 15:04:05").substr(0, 10), "2024-03-05");
}

TEST_F(DBRowsTest, RangeRowsStopsAndMayRunStatementsOnTheSameConnection) {
  auto& c = *c_;
  int seen = 0;
  auto [n, err] = RangeRows(
      c,
      [&](const std::optional<SqlRow>& row, const utils::Error& e) {
        EXPECT_FALSE(e);
        EXPECT_TRUE(row.has_value());
        // The result is already fetched: the connection is free.
        auto [u, uerr] = dbtest::W(c).ExecSql("UPDATE t SET n = n + 1 WHERE id = ?", {(*row)[0].AsInt64(0)});
        EXPECT_FALSE(uerr) << uerr.Text();
        // Returning false stops the walk, but the row just handled still counts: the third call
        // returns false and the result is 3.
        return ++seen < 3;
      },
      "SELECT id FROM t ORDER BY id");
  EXPECT_FALSE(err);
  EXPECT_EQ(n, 3);
  // Each of the three visited rows gained one: 11 + 21 + 31 = 63.
  EXPECT_EQ(GetFirstValAsInt64(c, 0, "SELECT SUM(n) FROM t WHERE id <= 3"), 63);

  auto [n2, err2] = RangeRows(c, [](auto&, auto&) { return true; }, "SELECT nosuch FROM t");
  EXPECT_EQ(n2, 0);
  EXPECT_TRUE(err2);

  std::vector<int64_t> idx;
  auto [n3, err3] = RangeRowsEx(
      c,
      [&](int64_t i, const SqlRow& row, const ColumnNames& cols, const utils::Error&) {
        idx.push_back(i);
        EXPECT_EQ(cols, (ColumnNames{"id"}));
        return row[0].AsInt64(0) != 2;
      },
      "SELECT id FROM t ORDER BY id");
  // Indexes start at zero and the stopping row is included: ids 1 and 2 are visited as 0 and 1,
  // giving a count of 2.
  EXPECT_EQ(n3, 2);
  EXPECT_EQ(idx, (std::vector<int64_t>{0, 1}));
  int calls = 0;
  // When the query itself fails, the callback is not called and the error comes back only in the
  // result.
  auto [n4, err4] = RangeRowsEx(c, [&](auto, auto&, auto&, auto&) { return ++calls > 0; }, "SELECT nosuch FROM t");
  EXPECT_EQ(n4, 0);
  EXPECT_TRUE(err4);
  EXPECT_EQ(calls, 0);
}

TEST_F(DBRowsTest, BatchStopsAtTheFirstFailure) {
  auto& c = *c_;
  // The failing statement is reported with its surrounding whitespace trimmed. The count is -1
  // even though the first UPDATE succeeded and, with no transaction here, stays in effect; the
  // third never runs.
  auto [n, failed, err] = ExecuteBatchSQL(dbtest::WArg(c), {"UPDATE t SET n = 0 WHERE id = 1", "\r\n\tUPDATE nosuch SET x = 1 \n",
                                              "UPDATE t SET n = 0 WHERE id = 2"});
  EXPECT_EQ(n, -1);
  EXPECT_EQ(failed, "UPDATE nosuch SET x = 1");
  EXPECT_EQ(DbErrorNumber(err), 1146u) << err.Text();
  EXPECT_EQ(GetFirstValAsInt64(c, -1, "SELECT n FROM t WHERE id = 1"), 0);
  EXPECT_EQ(GetFirstValAsInt64(c, -1, "SELECT n FROM t WHERE id = 2"), 20);

  auto* seen = Record(c);
  // Statements that are blank after trimming are skipped without reaching the server, and a batch
  // of nothing else succeeds with 0.
  auto [n0, f0, e0] = ExecuteBatchSQL(dbtest::WArg(c), {" ", "\r\n\t", ""});
  EXPECT_EQ(n0, 0);
  EXPECT_EQ(f0, "");
  EXPECT_FALSE(e0);
  EXPECT_TRUE(seen->empty());

  // In a transaction of its own: the first statement is rolled back.
  auto [tn, tf, te] = ExecuteBatchSQLWithTrans(dbtest::WArg(c), {"UPDATE t SET n = 5 WHERE id = 3", "UPDATE nosuch SET x = 1"});
  EXPECT_EQ(tn, -1);
  EXPECT_TRUE(te);
  EXPECT_FALSE(c.InTrans());
  EXPECT_EQ(GetFirstValAsInt64(c, -1, "SELECT n FROM t WHERE id = 3"), 30);
  auto [tn2, tf2, te2] = ExecuteBatchSQLWithTrans(dbtest::WArg(c), {"UPDATE t SET n = 5 WHERE id = 3", "DELETE FROM t WHERE id = 4"});
  // The counts of the statements add up: one row updated plus one deleted.
  EXPECT_EQ(tn2, 2);
  EXPECT_FALSE(te2);
  EXPECT_EQ(GetFirstValAsInt64(c, -1, "SELECT n FROM t WHERE id = 3"), 5);

  std::vector<std::pair<int, std::string>> fails;
  // Here a failure does not end the batch, as the callback returns true. The index passed is the
  // position in the given list, blanks included, so "bogus" is reported as 2.
  const int64_t sum = ExecuteBatchSQLEx(dbtest::WArg(c),
      [&](int i, const std::string& sql, const utils::Error& e) {
        EXPECT_TRUE(e);
        fails.emplace_back(i, sql);
        return true;
      },
      {"UPDATE t SET n = 1", "", " bogus ", "UPDATE t SET n = 2 WHERE id = 1"});
  // Row 4 was deleted above, and the other rows hold 0, 20 and 5, so setting n to 1 changes three
  // of them. The failed statement adds nothing to the sum.
  EXPECT_EQ(sum, 4);  // three rows, then one
  EXPECT_EQ(fails, (std::vector<std::pair<int, std::string>>{{2, "bogus"}}));
  // Without a callback the batch also carries on: "bogus" is passed over and the UPDATE counts 1.
  EXPECT_EQ(ExecuteBatchSQLEx(dbtest::WArg(c), nullptr, {"bogus", "UPDATE t SET n = 9 WHERE id = 1"}), 1);

  // The split knows nothing of quotes.
  auto [sn, sf, se] = ExecSqlsWithSpliter(dbtest::WArg(c), "UPDATE t SET name = 'a;b' WHERE id = 1", ";");
  // The text is cut inside 'a;b', so the first piece has an unclosed quote and the server rejects
  // it.
  EXPECT_EQ(sn, -1);
  EXPECT_EQ(sf, "UPDATE t SET name = 'a");
}

TEST_F(DBRowsTest, ExecuteNextSQLChainsStepsAndStopsOnFailure) {
  auto& c = *c_;
  std::vector<int64_t> counts;
  // The callback gets the previous statement's count and returns the next one: 1 with a query, 0
  // with a write, or empty text to finish. Here the SELECT yields 2 rows and the UPDATE changes 2,
  // so the counts seen are 0, 2, 2. The result carries the last count and the last statement run.
  auto [n, last, err] = ExecuteNextSQL(dbtest::WArg(c), [&](int step, int64_t count, const std::optional<SqlRowList>& rows)
                                              -> std::pair<int, std::string> {
    counts.push_back(count);
    if (step == 0) {
      EXPECT_FALSE(rows.has_value());
      return {1, "SELECT id FROM t WHERE id <= 2"};
    }
    if (step == 1) return {0, "UPDATE t SET n = 0 WHERE id <= 2"};
    EXPECT_EQ(rows->size(), 2u);  // still the last query's rows
    return {0, ""};
  });
  EXPECT_FALSE(err);
  EXPECT_EQ(n, 2);
  EXPECT_EQ(last, "UPDATE t SET n = 0 WHERE id <= 2");
  EXPECT_EQ(counts, (std::vector<int64_t>{0, 2, 2}));

  auto [fn, flast, ferr] = ExecuteNextSQL(dbtest::WArg(c), [](int step, int64_t, const auto&) -> std::pair<int, std::string> {
        return step == 0 ? std::pair<int, std::string>{1, "SELECT nosuch FROM t"} : std::pair<int, std::string>{0, ""};
      });
  EXPECT_EQ(fn, -1);
  EXPECT_EQ(flast, "SELECT nosuch FROM t");
  EXPECT_TRUE(ferr);
}

TEST_F(DBRowsTest, UpsertOutcomes) {
  auto& c = *c_;
  struct Case {
    // A flat list of alternating column names and values.
    std::vector<std::any> kv;
    // Expected operation: 1 for an update, 2 for an insert, 0 when neither was attempted.
    int op;
    int64_t affected;
    std::string textStart;
    std::string err;
  };
  // Id 2 exists, so it is updated; id 9 does not, so it is inserted; without a key value the call
  // fails before sending anything. The quote in "it's" must come through into the stored value.
  const std::vector<Case> cases = {
      {{std::string("id"), int64_t{2}, std::string("name"), std::string("it's")}, 1, 1, "UPDATE", ""},
      {{std::string("id"), int64_t{9}, std::string("name"), std::string("nine")}, 2, 1, "INSERT", ""},
      {{std::string("name"), std::string("nokey")}, 0, 0, "", "需要指定更新主键的值"},
  };
  for (const auto& tc : cases) {
    RecUpdateUpbuilder b;
    b.SetValuesList(tc.kv);
    auto* seen = Record(c);
    auto [op, n, text, err] = ExecuteUpOrInsertByDBEx(dbtest::WArg(c), b, "id", "t");
    EXPECT_EQ(op, tc.op) << text;
    EXPECT_EQ(n, tc.affected) << text;
    EXPECT_EQ(text.substr(0, tc.textStart.size()), tc.textStart) << text;
    EXPECT_EQ(err.Text(), tc.err);
    if (tc.op == 0) {
      EXPECT_TRUE(seen->empty());
    }
  }
  EXPECT_EQ(GetFirstValAsStr(c, "", "SELECT name FROM t WHERE id = 2"), "it's");
  EXPECT_EQ(GetFirstValAsStr(c, "", "SELECT name FROM t WHERE id = 9"), "nine");

  // Failing write: the operation, -1 and the statement.
  RecUpdateUpbuilder b;
  // Id 10 is not in the table, so the insert is chosen, and the unknown column then makes it fail.
  b.SetValuesList({std::string("id"), int64_t{10}, std::string("nosuch"), int64_t{1}});
  // ExecuteUpOrInsertByRecUp takes no key or table argument, so both are set on the builder. The
  // same statement text must result from either call.
  b.KeyFields = "id";
  b.Uptablename = "t";
  auto [op, n, text, err] = ExecuteUpOrInsertByDBEx(dbtest::WArg(c), b, "id", "t");
  EXPECT_EQ(op, 2);
  EXPECT_EQ(n, -1);
  EXPECT_TRUE(err);
  auto [rn, rtext, rerr] = ExecuteUpOrInsertByRecUp(dbtest::WArg(c), b);
  EXPECT_EQ(rn, -1);
  EXPECT_EQ(rtext, text);
  // Failing check: 0, -1 and the query.
  auto [qop, qn, qtext, qerr] = ExecuteUpOrInsertByDBEx(dbtest::WArg(c), b, "id", "nosuch");
  EXPECT_EQ(qop, 0);
  EXPECT_EQ(qn, -1);
  EXPECT_EQ(qtext.substr(0, 30), "select 1 as id from nosuch whe");
  EXPECT_TRUE(qerr);
}

// The placeholder $rep_table$ is replaced by the table name passed to the check. The semicolon
// after the last statement must not lead to an extra empty one.
constexpr const char* kScript =
    "SET NAMES utf8mb4;\nSET FOREIGN_KEY_CHECKS = 0;\n"
    "CREATE TABLE $rep_table$ (id INT PRIMARY KEY);\nSET FOREIGN_KEY_CHECKS = 1;\n";

TEST_F(DBRowsTest, CheckCreateTable) {
  auto& c = *c_;
  auto [ex, exerr] = CheckTableIsExists(c, "t");
  EXPECT_EQ(ex, 1);
  auto [mx, mxerr] = CheckTableIsExists(c, "made");
  EXPECT_EQ(mx, 0);
  // 1146 is the server's number for a table that does not exist. The check reports absence as 0
  // together with this error, so an error alone does not mean the check could not be made.
  EXPECT_EQ(DbErrorNumber(mxerr), 1146u);

  // A name from outside goes in backquoted: no statement of its own.
  auto [qx, qxerr] = CheckTableIsExists(c, QuoteIdent("t where 1=0 union select 1 from t`x"));
  EXPECT_EQ(qx, 0);
  // Getting 1146 and not a syntax error shows that the server took the whole text as one table
  // name.
  EXPECT_EQ(DbErrorNumber(qxerr), 1146u) << qxerr.Text();

  auto* seen = Record(c);
  auto [f0, e0] = CheckCreateTable2(dbtest::WArg(c), "t", kScript);
  EXPECT_EQ(f0, "");
  EXPECT_FALSE(e0);
  EXPECT_EQ(seen->size(), 1u);  // the check alone

  seen = Record(c);
  EXPECT_FALSE(CheckCreateTable(dbtest::WArg(c), "made", kScript));
  // The exact order matters: the existence check first, then the script's statements one by one,
  // with the name filled in and the semicolons gone.
  EXPECT_EQ(*seen, (std::vector<std::string>{"select 1 from made where 1=0", "SET NAMES utf8mb4",
                                             "SET FOREIGN_KEY_CHECKS = 0", "CREATE TABLE made (id INT PRIMARY KEY)",
                                             "SET FOREIGN_KEY_CHECKS = 1"}));
  EXPECT_EQ(CheckTableIsExists(c, "made").first, 1);

  // Another failure gives the statement and its error.
  auto [f2, e2] = CheckCreateTable2(dbtest::WArg(c), "made2", "CREATE TABLE $rep_table$ (id NOSUCHTYPE)");
  EXPECT_EQ(f2, "CREATE TABLE made2 (id NOSUCHTYPE)");
  EXPECT_NE(DbErrorNumber(e2), 0u) << e2.Text();
}

TEST_F(DBRowsTest, CheckCreateTableWhenAnotherConnectionCreatedItMeanwhile) {
  auto& a = *c_;
  auto b = Open();
  // Stages the race: just before this connection's CREATE TABLE goes out, b creates the same
  // table. The CREATE then fails because the table exists, and the call must count that as
  // success. The rfind test matches the prefix only, so the SET statements pass through untouched.
  a.OnExecSQLFunc = [&](std::string* sql, const SqlArgs&) {
    if (sql->rfind("CREATE TABLE", 0) == 0) {
      auto [n, err] = dbtest::W(b).ExecSql("CREATE TABLE made (id INT PRIMARY KEY)");
      EXPECT_FALSE(err) << err.Text();
    }
  };
  auto [failed, err] = CheckCreateTable2(dbtest::WArg(a), "made", kScript);
  EXPECT_EQ(failed, "");
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(CheckTableIsExists(a, "made").first, 1);
}

TEST_F(DBRowsTest, UnreachableServerRunsNoScript) {
  // OpenDB reports no error for an unreachable server; the failure shows up with the first
  // statement.
  auto [pool, perr] = OpenDB("mysql", "u:pw@tcp(127.0.0.1:1)/x?timeout=2s");
  ASSERT_FALSE(perr);
  auto c = NewDBConnWithDriverName(std::move(pool), "mysql", "mysql");
  auto* seen = Record(*c);
  auto [failed, err] = CheckCreateTable2(dbtest::WArg(c), "made", kScript);
  // The failed statement is empty because no script statement was tried. An unreachable server
  // must not be mistaken for a missing table, which would start the script.
  EXPECT_EQ(failed, "");
  EXPECT_TRUE(IsNetworkError(err)) << err.Text();
  EXPECT_EQ(seen->size(), 1u);
  auto [ff, ferr] = CheckCreateTableField(dbtest::WArg(c), "t", "x", "ALTER TABLE t ADD COLUMN x INT");
  EXPECT_TRUE(IsNetworkError(ferr));
  // The buffer was not cleared in between, so the second call added just its own check and the
  // ALTER was not sent.
  EXPECT_EQ(seen->size(), 2u);
}

TEST_F(DBRowsTest, CheckCreateTableField) {
  auto& c = *c_;
  // The result is an error, not a yes or no: empty means the column exists, so EXPECT_FALSE
  // asserts presence.
  EXPECT_FALSE(CheckTableFieldIsExists(c, "t", "name"));
  EXPECT_TRUE(CheckTableFieldIsExists(c, "t", "extra"));
  auto [f1, e1] = CheckCreateTableField2(dbtest::WArg(c), "t", "extra", "INT", "5", true, "name");
  EXPECT_EQ(f1, "");
  EXPECT_FALSE(e1) << e1.Text();
  // Rows that existed before the column was added read the default of 5.
  EXPECT_EQ(GetFirstValAsInt64(c, 0, "SELECT extra FROM t WHERE id = 1"), 5);
  auto* seen = Record(c);
  auto [f2, e2] = CheckCreateTableField2(dbtest::WArg(c), "t", "extra", "INT", "", false, "");
  EXPECT_FALSE(e2);
  // The column is there by now, so only the check runs and no ALTER follows.
  EXPECT_EQ(seen->size(), 1u);
  // This variant takes the complete ALTER statement, and a trailing semicolon is accepted.
  auto [f3, e3] = CheckCreateTableField(dbtest::WArg(c), "t", "more", "ALTER TABLE t ADD COLUMN more INT;");
  EXPECT_FALSE(e3) << e3.Text();
  EXPECT_FALSE(CheckTableFieldIsExists(c, "t", "more"));
  auto [f4, e4] = CheckCreateTableField2(dbtest::WArg(c), "t", "bad", "NOSUCHTYPE", "", false, "");
  // On failure the generated statement comes back with the error, so the caller can see what was
  // tried.
  EXPECT_EQ(f4.substr(0, 28), "ALTER TABLE t ADD COLUMN bad");
  EXPECT_TRUE(e4);
}

}  // namespace
}  // namespace dbutils

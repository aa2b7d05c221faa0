// Literals, built statements and row values against the private MariaDB
// server: what the builders write runs and stores what was given, and values
// of real column types convert as documented.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "db_facts.h"
#include "dbconn.h"
#include "logger.h"
#include "rowjson.h"
#include "sqlbuilder.h"
#include "sqlval.h"
#include "sqlvalue.h"
#include "test_writes.h"

namespace dbutils {
namespace {

// A logger that keeps nothing but a count of error-level calls, so a test can tell whether a
// failed conversion was reported or passed over silently. Log and N take the same mutex, which
// keeps the count right if messages arrive from more than one thread.
class CountErrors : public utils::ILogger {
 public:
  void Close() override {}
  void Log(const utils::LogCall& call, const utils::FmtArg*, size_t) override {
    std::lock_guard lk(mu_);
    if (call.level == utils::LevelError) n_++;
  }
  int N() {
    std::lock_guard lk(mu_);
    return n_;
  }

 private:
  std::mutex mu_;
  int n_ = 0;
};

class RowValueDbTest : public ::testing::Test {
 protected:
  // Connects with an empty database name, since rowvalue_test need not exist yet. Dropping before
  // creating clears whatever an interrupted run left behind.
  static void SetUpTestSuite() {
    auto f = testsupport::LoadDbFacts();
    ASSERT_TRUE(f.has_value()) << "TAVO_DB_FACTS not set or unreadable";
    facts_ = *f;
    auto c = Open("");
    ASSERT_FALSE(dbtest::W(c).Exec("DROP DATABASE IF EXISTS rowvalue_test").second);
    ASSERT_FALSE(dbtest::W(c).Exec("CREATE DATABASE rowvalue_test").second);
  }
  static void TearDownTestSuite() {
    // A zero port is taken to mean that setup never got its connection facts, so there is no
    // server to connect to for the cleanup.
    if (!facts_.port) return;
    dbtest::W(Open("")).Exec("DROP DATABASE IF EXISTS rowvalue_test");
  }
  // Each test starts from an empty rv, so tests may reuse the same fid values and count rows
  // without regard to the order they run in.
  void SetUp() override {
    auto c = Open();
    ASSERT_FALSE(dbtest::W(c).Exec("DROP TABLE IF EXISTS rv").second);
    // The column order matters: several tests insert with a bare VALUES list, and
    // BuiltStatementsRun expects a new column right behind fid. FCode is in mixed case so that the
    // JSON tests can show its key coming out as fcode.
    ASSERT_FALSE(dbtest::W(c).Exec("CREATE TABLE rv (fid BIGINT PRIMARY KEY, FCode VARCHAR(64) NULL, fbit BIT(1) NULL, "
                         "fint INT NULL, fdbl DOUBLE NULL, ftime DATETIME(3) NULL, fbin VARBINARY(16) NULL, "
                         "fnote VARCHAR(64) NULL) ENGINE=InnoDB")
                     .second);
  }

  // Each call builds a pool of its own, so a test can hold connections with different options side
  // by side. The options decide how times arrive: with parseTime=true they can be read by
  // AsDateTime, without it they come as text.
  static DBConnPtr Open(const std::string& db = "rowvalue_test", const std::string& opts = "") {
    auto [pool, err] = OpenDB("mysql", testsupport::ConnString(facts_, db, opts));
    EXPECT_FALSE(err) << err.Text();
    return NewDBConnWithDriverName(std::move(pool), "mysql", "mysql");
  }
  // Every row of the query as values, and the column names.
  static std::vector<SqlRow> All(DBConn& c, const std::string& sql, std::vector<std::string>* cols = nullptr,
                                 const SqlArgs& args = {}) {
    // Passing args makes this a bound statement with typed values; leaving them empty sends plain
    // text. Tests use both to compare the two forms.
    auto [rows, err] = c.Query(sql, args);
    EXPECT_FALSE(err) << err.Text() << " in " << sql;
    std::vector<SqlRow> out;
    // A failed query has already been recorded as a test failure, so the caller gets an empty
    // vector. Callers that index into the result check its size first where more than one row or a
    // missing row matters.
    if (!rows) return out;
    if (cols) {
      cols->clear();
      for (const auto& ci : rows->Columns()) cols->push_back(ci.name);
    }
    while (rows->Next()) {
      // GetRowValues reads the row the result stands on, so it must follow a successful Next;
      // without one it returns an error, as ConversionsOfRealColumns checks.
      auto [row, rerr] = GetRowValues(*rows);
      EXPECT_FALSE(rerr) << rerr.Text();
      out.push_back(std::move(row));
    }
    return out;
  }

  static testsupport::DbFacts facts_;
};
testsupport::DbFacts RowValueDbTest::facts_;

TEST_F(RowValueDbTest, LiteralsStoreWhatWasGiven) {
  auto c = Open();
  struct Case {
    std::string in, stored;
  } cases[] = {
      {"it's\\", "it's\\"},
      {"\\'", "\\'"},
      {"x' OR '1'='1", "x' OR '1'='1"},
      {"end\\", "end\\"},
      {"a\xC0'b", "a\xEF\xBF\xBD'b"},        // invalid UTF-8 becomes U+FFFD
      {"\xE4\xB8'; --", "\xEF\xBF\xBD\xEF\xBF\xBD'; --"},  // cut sequence before a quote
      {"中文\"%_", "中文\"%_"},
      {"", ""},
  };
  // Each case is written under its index as fid, then looked up by the same input text. The lookup
  // also passes through the literal builder, so case 4, stored with U+FFFD in place of the bad
  // byte, is still found by its original bytes. Exactly one row must match, which also shows that
  // no two cases collapsed into one.
  for (size_t i = 0; i < std::size(cases); i++) {
    RecUpdateUpbuilder b;
    b.SetValues("fid", static_cast<int64_t>(i), "fnote", cases[i].in, "FCode", nullptr);
    auto [n, err] = dbtest::W(c).ExecSql(b.BuildInsert("rv"));
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(n, 1);
    SQLBuilder q;
    q.Select().Fields("fid", "fnote").From("rv").Where().Equal("fnote", cases[i].in);
    auto rows = All(*c, q.String());
    ASSERT_EQ(rows.size(), 1u) << i << ": " << q.String();
    EXPECT_EQ(rows[0][0].AsInt64(-1), static_cast<int64_t>(i));
    EXPECT_EQ(rows[0][1].AsString("?"), cases[i].stored) << i;
  }
  // Quoted and bare numbers compare alike; a quoted-in attack matches nothing.
  SQLBuilder q;
  // The loop left fids 0 to 7, so the two conditions joined by Or match exactly rows 2 and 3,
  // whichever integer width the value had.
  q.Select().AddAny("COUNT(*)").From("rv").Where().Equal("fid", int32_t{2}).Or().Equal("fid", int64_t{3});
  EXPECT_EQ(All(*c, q.String())[0][0].AsInt64(-1), 2);
  SQLBuilder inj;
  // Had the quote ended the literal, the OR would hold for all eight rows; a count of 0 shows the
  // whole text stayed one value.
  inj.Select().AddAny("COUNT(*)").From("rv").Where().Equal("fnote", "nothing' OR '1'='1");
  EXPECT_EQ(All(*c, inj.String())[0][0].AsInt64(-1), 0);
}

TEST_F(RowValueDbTest, BuiltStatementsRun) {
  auto c = Open("rowvalue_test", "parseTime=true&loc=Local");
  RecUpdateUpbuilder b;
  b.SetValues("fid", int64_t{1}, "fint", int32_t{5}, "fdbl", 2.25, "ftime",
              utils::Date(2024, 1, 2, 3, 4, 5, 0, utils::Location::Local()), "fnote", "n");
  ASSERT_FALSE(dbtest::W(c).ExecSql(b.BuildInsert("rv")).second);
  // Clear drops the insert's values, so the update names only fid, fint and fnote. That is why
  // fdbl and ftime are expected below with what the insert gave them.
  b.Clear();
  b.SetValues("fid", int64_t{1}, "fint", nullptr, "fnote", "o'k");
  // The second argument names the key column that picks the row. The null given for fint is
  // written as NULL over the earlier 5, not skipped.
  auto [n, err] = dbtest::W(c).ExecSql(b.BuildUpdate("rv", "fid"));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(n, 1);
  auto rows = All(*c, "SELECT fint, fdbl, ftime, fnote FROM rv WHERE fid=1");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0][0].IsNull());
  EXPECT_EQ(rows[0][1].AsFloat64(0), 2.25);
  EXPECT_EQ(rows[0][2].AsDateTime({}), utils::Date(2024, 1, 2, 3, 4, 5, 0, utils::Location::Local()));
  EXPECT_EQ(rows[0][3].AsString(""), "o'k");

  // The last argument places the column after fid, so SELECT * must list it at index 1. The row
  // that already exists takes the default, hence the 7 read back from it.
  ASSERT_FALSE(dbtest::W(c).ExecSql(MakeAddFieldSQL("rv", "fextra", "int(11)", "7", true, "fid")).second);
  auto cols = std::vector<std::string>();
  rows = All(*c, "SELECT * FROM rv", &cols);
  ASSERT_GE(cols.size(), 2u);
  EXPECT_EQ(cols[1], "fextra");
  EXPECT_EQ(rows[0][1].AsInt64(0), 7);

  b.Clear();
  b.SetValues("fid", int64_t{1}, "fnote", "o'k");
  std::tie(n, err) = dbtest::W(c).ExecSql(b.BuildDelete("rv", ""));
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(n, 1);
}

// A fetched result written as JSON text in one pass is the tree's text of
// the same rows, for text and bound (typed) results; a result it declines is
// left to be read again.
TEST_F(RowValueDbTest, FetchedResultAsJsonText) {
  auto w = Open();
  // Row 1 has quotes and multibyte text, row 2 an empty string, a zero date and one NULL, and row
  // 3 NULL everywhere but in the key, so each kind of value passes through both writers.
  ASSERT_FALSE(dbtest::W(w).Exec("INSERT INTO rv VALUES (1, '站点\"a\"', b'1', 42, 0.1, '2024-03-05 10:00:00.120', x'00ff', "
                       "'1'), (2, '', b'0', -1, 120.123456, '0000-00-00 00:00:00', x'01', NULL), "
                       "(3, NULL, NULL, NULL, NULL, NULL, NULL, NULL)")
                   .second);
  auto c = Open("rowvalue_test", "parseTime=true&loc=Local");
  const struct {
    const char* sql;
    SqlArgs args;
  } cases[] = {
      {"SELECT fid, FCode, fbit, fint, fdbl, ftime, fbin, fnote FROM rv ORDER BY fid", {}},
      {"SELECT fid, FCode, fbit, fint, fdbl, ftime, fbin, fnote FROM rv WHERE fid > ? ORDER BY fid", {int64_t{0}}},
  };
  for (const auto& k : cases) {
    std::vector<std::string> cols;
    // The query runs twice: these rows feed the tree, which serves as the reference, and a fresh
    // result below feeds the one-pass writer.
    auto rows = All(*c, k.sql, &cols, k.args);
    auto tree = *wrapper::NewSVFromBuf("[]").first;
    ASSERT_FALSE(JsonCopyFromRowsAndColumn2(tree, rows, cols));
    auto [result, err] = c->Query(k.sql, k.args);
    ASSERT_FALSE(err) << err.Text();
    std::string text;
    ASSERT_TRUE(AppendRowsAsJsonArray(text, *result)) << k.sql;
    EXPECT_EQ(text, tree.AsJSONBytes(true)) << k.sql;
  }

  // Keys are written in lower case, so fid and FID would both become fid in one object. The writer
  // must decline such a result and leave the target text alone.
  auto [dup, derr] = c->Query("SELECT fid, fid AS FID FROM rv ORDER BY fid");
  ASSERT_FALSE(derr);
  std::string kept = "kept";
  EXPECT_FALSE(AppendRowsAsJsonArray(kept, *dup));
  EXPECT_EQ(kept, "kept");
  // Rewinding puts the result back before its first row; all 3 rows must still be there after the
  // declined attempt.
  dup->Rewind();
  int n = 0;
  while (dup->Next()) n++;
  EXPECT_EQ(n, 3);
}

// Rows written as they come from the server are the tree's text of the same
// rows, with and without parseTime, over a result larger than the client's
// buffers; a result the copy declines comes back as rows, a failure leaves
// the text as it was.
TEST_F(RowValueDbTest, StreamedRowsAsJsonTextEqualTheTree) {
  auto w = Open();
  ASSERT_FALSE(dbtest::W(w).Exec("INSERT INTO rv VALUES (1, '站点\"a\"\\n\\\\', b'1', 42, 0.1, '2024-03-05 10:00:00.120', "
                       "x'00ff', '1'), (2, '', b'0', -1, 120.123456, '0000-00-00 00:00:00', x'01', NULL), "
                       "(3, NULL, NULL, NULL, NULL, NULL, NULL, NULL), (4, 'x', NULL, 7, 1e300, "
                       "'1999-12-31 23:59:59', x'00', '\\0')")
                   .second);
  // Adds fids 101 to 3100. FCode grows to 63 characters and starts again from empty at each
  // multiple of 64, which fits VARCHAR(64). With the four rows above, the table holds 3004.
  ASSERT_FALSE(dbtest::W(w).Exec("INSERT INTO rv (fid, FCode, fnote) SELECT 100 + seq, REPEAT('长', seq % 64), "
                       "CONCAT('n', seq) FROM seq_1_to_3000")
                   .second);
  // The last query repeats FCode 100 times: 63 characters of 3 bytes each make values of up to
  // 18,900 bytes. The second one covers an alias in mixed case and descending order.
  const struct {
    const char* sql;
    SqlArgs args;
  } cases[] = {
      {"SELECT fid, FCode, fbit, fint, fdbl, ftime, fbin, fnote FROM rv ORDER BY fid", {}},
      {"SELECT fid, ftime AS `Time`, fnote FROM rv WHERE fid < 10 ORDER BY fid DESC", {}},
      // Bound: typed values, read one row at a time; values longer than the
      // row buffer are fetched again in full.
      {"SELECT fid, FCode, fbit, fint, fdbl, ftime, fbin, fnote FROM rv WHERE fid > ? ORDER BY fid", {int64_t{0}}},
      {"SELECT fid, REPEAT(FCode, 100) AS big, fnote, CAST(fint AS FLOAT) AS f FROM rv WHERE fid >= ? ORDER BY fid",
       {int64_t{1}}},
  };
  for (const char* opts : {"", "parseTime=true&loc=Local"}) {
    auto c = Open("rowvalue_test", opts);
    for (const auto& k : cases) {
      std::vector<std::string> cols;
      auto rows = All(*c, k.sql, &cols, k.args);
      auto tree = *wrapper::NewSVFromBuf("[]").first;
      ASSERT_FALSE(JsonCopyFromRowsAndColumn2(tree, rows, cols));
      // Starting from non-empty text shows that the array is appended and what was there before is
      // kept.
      std::string text = "head";
      auto [got, err] = QueryRowsAsJsonArray(*c, k.sql, text, k.args);
      ASSERT_FALSE(err) << err.Text();
      EXPECT_TRUE(got.written);
      EXPECT_EQ(got.count, rows.size());
      EXPECT_EQ(text, "head" + tree.AsJSONBytes(true)) << k.sql << " " << opts;
    }
    // A query without rows still appends a complete empty array and counts as a success.
    std::string text = "head";
    auto [none, nerr] = QueryRowsAsJsonArray(*c, "SELECT fid FROM rv WHERE fid < 0", text);
    ASSERT_FALSE(nerr);
    EXPECT_EQ(none.count, 0u);
    EXPECT_EQ(text, "head[]");
  }

  auto c = Open();
  std::string kept = "kept";
  // The order names rv.fid because plain fid could mean either output column. Although nothing is
  // written, the rows, their count and the column names in their original case come back, so the
  // caller need not query again.
  auto [dup, derr] = QueryRowsAsJsonArray(*c, "SELECT fid, fnote AS FID FROM rv WHERE fid < 5 ORDER BY rv.fid", kept);
  ASSERT_FALSE(derr) << derr.Text();
  EXPECT_FALSE(dup.written);
  EXPECT_EQ(kept, "kept");
  EXPECT_EQ(dup.count, 4u);
  EXPECT_EQ(dup.cols, (std::vector<std::string>{"fid", "FID"}));
  std::vector<std::string> cols;
  const auto rows = All(*c, "SELECT fid, fnote AS FID FROM rv WHERE fid < 5 ORDER BY rv.fid", &cols);
  ASSERT_EQ(dup.rows.size(), rows.size());
  for (size_t i = 0; i < rows.size(); i++) {
    ASSERT_EQ(dup.rows[i].size(), rows[i].size());
    // Compares the held values directly rather than through a conversion, which could make two
    // different values look alike.
    for (size_t j = 0; j < rows[i].size(); j++) EXPECT_TRUE(dup.rows[i][j].value == rows[i][j].value) << i;
  }

  // Failing at the start and after rows have been written (the subquery of
  // the last row gives more than one row).
  for (const char* bad : {"SELECT nope FROM rv",
                          "SELECT fid, (SELECT r2.fid FROM rv r2 WHERE r2.fid = rv.fid OR (rv.fid = 3100 AND "
                          "r2.fid < 5)) AS x FROM rv ORDER BY fid"}) {
    // The first query names an unknown column and fails before any row. In the second, the
    // subquery gives one row for each fid except 3100, where it matches 1, 2, 3, 4 and 3100
    // itself. Ordering by fid puts that row last, so the error comes after thousands of good rows,
    // and the text must still be rolled back to what it was.
    std::string text = "kept";
    auto [failed, ferr] = QueryRowsAsJsonArray(*c, bad, text);
    EXPECT_TRUE(ferr) << bad;
    EXPECT_EQ(text, "kept") << bad;
    // Adding a bound LIMIT turns the same statement into a prepared one. 5000 is above the 3004
    // rows, so it cuts nothing off and the failing row is still reached.
    std::tie(failed, ferr) = QueryRowsAsJsonArray(*c, std::string(bad) + " LIMIT ?", text, {int64_t{5000}});
    EXPECT_TRUE(ferr) << bad;
    EXPECT_EQ(text, "kept") << bad;
    EXPECT_EQ(failed.count, 0u);
    size_t handed = 0;
    // The row callback counts and returns true each time, so only the server's error can end the
    // read.
    EXPECT_TRUE(c->QueryRaw(
        bad, [](const std::vector<ColumnInfo>&) { return true; },
        [&](const RawRow&) { return ++handed > 0; }));
    // Confirms what the two queries are for: the one containing 3100 fails after rows were handed
    // over, the other before any.
    EXPECT_EQ(handed > 0, std::string_view(bad).find("3100") != std::string_view::npos) << handed;
    // The connection goes on.
    EXPECT_EQ(All(*c, "SELECT COUNT(*) FROM rv").size(), 1u);
  }
}

TEST_F(RowValueDbTest, ConversionsOfRealColumns) {
  auto w = Open();
  // '12a' and '1.5x' start like numbers but are not, which shows that conversions reject a partly
  // numeric text instead of taking its beginning.
  ASSERT_FALSE(dbtest::W(w).Exec("INSERT INTO rv VALUES (1, 'Ab', b'1', 42, 1.5, '2024-03-05 10:00:00.120', '12a', '1.5x'),"
                       " (2, '1', b'0', -1, NULL, '2024-03-05 10:00:00', NULL, NULL), "
                       "(3, NULL, NULL, NULL, NULL, NULL, NULL, NULL)")
                   .second);
  auto counter = std::make_shared<CountErrors>();
  // The logger is shared by the whole process, so it is set before the conversions and cleared at
  // the end of the test.
  utils::SetLogger(counter);
  auto c = Open("rowvalue_test", "parseTime=true&loc=Local");
  std::vector<std::string> cols;
  auto rows = All(*c, "SELECT fid, FCode, fbit, fint, fdbl, ftime, fbin, fnote FROM rv ORDER BY fid", &cols);
  ASSERT_EQ(rows.size(), 3u);
  const auto& r = rows[0];
  EXPECT_EQ(r[2].AsString(""), "true");
  EXPECT_TRUE(r[2].AsBool(false));
  EXPECT_FALSE(rows[1][2].AsBool(true));
  EXPECT_EQ(rows[1][2].AsString(""), "false");
  EXPECT_EQ(r[3].AsInt64(0), 42);
  EXPECT_EQ(r[3].AsFloat64(0), 42);
  EXPECT_EQ(r[4].AsFloat64(0), 1.5);
  auto t = r[5].AsDateTime({});
  EXPECT_EQ(t, utils::Date(2024, 3, 5, 10, 0, 0, 120000000, utils::Location::Local()));
  // The space at the end of the sought text pins down where the fraction stops: the stored .120 is
  // printed as .12, without its last zero.
  EXPECT_NE(r[5].AsString("").find("10:00:00.12 "), std::string::npos) << r[5].AsString("");
  // Shows that the good conversions logged nothing, so the 2 expected further down belongs to the
  // failing ones alone.
  EXPECT_EQ(counter->N(), 0);
  // No column holds -7, so getting it back proves the default was returned and not the 12 at the
  // start of '12a'.
  EXPECT_EQ(r[6].AsInt64(-7), -7);    // bytes that do not read: logged
  EXPECT_EQ(r[2].AsInt64(-7), -7);    // the bit's byte is no digit: logged
  EXPECT_EQ(r[7].AsFloat64(-7), -7);  // bytes: not logged
  EXPECT_EQ(counter->N(), 2);
  for (const auto& v : rows[2]) {
    // Skips fid by address, the one column of this row that is not NULL. The others must return
    // the caller's default.
    if (&v == &rows[2][0]) continue;
    EXPECT_TRUE(v.IsNull());
    EXPECT_EQ(v.AsString("d"), "d");
    EXPECT_EQ(v.AsInt64(9), 9);
  }

  auto arr = *wrapper::NewSVFromBuf("[]").first;
  ASSERT_FALSE(JsonCopyFromRowsAndColumn2(arr, rows, cols));
  // Numbers come out as strings, the bit as a JSON boolean, and NULL columns are left out, so row
  // 3 shrinks to its fid alone.
  EXPECT_EQ(arr.AsJSONBytes(true),
            R"([{"fid":"1","fcode":"Ab","fbit":true,"fint":"42","fdbl":"1.5","ftime":"2024-03-05 10:00:00.12",)"
            R"("fbin":"12a","fnote":"1.5x"},{"fid":"2","fcode":"1","fbit":false,"fint":"-1",)"
            R"("ftime":"2024-03-05 10:00:00"},{"fid":"3"}])");

  // No current row: no values, an error.
  auto [before, berr0] = c->Query("SELECT fid FROM rv");
  ASSERT_FALSE(berr0);
  // Next has not been called, so the result does not stand on a row yet.
  auto [none, nerr] = GetRowValues(*before);
  EXPECT_TRUE(nerr);
  EXPECT_TRUE(none.empty());

  // Without parseTime the time is bytes, which AsDateTime does not read.
  auto p = Open();
  auto prow = All(*p, "SELECT ftime FROM rv WHERE fid=1");
  // A time that appears nowhere in the table, so its return can only mean the default was used.
  auto def = utils::Unix(9, 0);
  EXPECT_EQ(prow[0][0].AsDateTime(def), def);
  // As text the time keeps the server's own form, with .120 in full, unlike the .12 of the parsed
  // value.
  EXPECT_EQ(prow[0][0].AsString(""), "2024-03-05 10:00:00.120");

  // Bound statements give typed values.
  auto brow = All(*c, "SELECT fint, fdbl, fid FROM rv WHERE fid=?", nullptr, {int64_t{2}});
  ASSERT_EQ(brow.size(), 1u);
  EXPECT_EQ(brow[0][0].AsInt64(0), -1);
  // The stored -1 reads as false although it is not zero; the default is true, so this is a
  // conversion and not a fallback.
  EXPECT_FALSE(brow[0][0].AsBool(true));
  EXPECT_TRUE(brow[0][1].IsNull());
  utils::SetLogger(nullptr);
}

}  // namespace
}  // namespace dbutils

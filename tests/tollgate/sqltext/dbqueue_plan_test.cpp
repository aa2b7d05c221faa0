// Which queued SQL texts a pass merges into multi-row statements, and in
// which order it runs them; which row a text writes.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "clock.h"
#include "sql_lexer.h"
#include "sql_pass_parts.h"
#include "sql_pass_writes.h"
#include "sql_queues.h"

using namespace tollgate;

namespace {

// The plan as "statement [text indexes]" lines.
std::vector<std::string> Plan(const std::vector<std::string>& texts, size_t maxRows = kSqlMergeMaxRows,
                              size_t maxBytes = kSqlMergeMaxBytes) {
  // Only the texts and the two limits are passed on, so the planner gets no key facts here: cases
  // run through this helper cover merging by the texts alone.
  std::vector<std::string> out;
  for (const auto& st : PlanSqlTexts(texts, maxRows, maxBytes)) {
    std::string line = st.sql + " [";
    // The indexes tell which input texts a statement stands for, so a text lost, doubled or moved
    // to another group fails the comparison even when the SQL looks right.
    for (size_t i = 0; i < st.texts.size(); i++) line += (i ? "," : "") + std::to_string(st.texts[i]);
    out.push_back(line + "]");
  }
  return out;
}

using Lines = std::vector<std::string>;

// The pass's key is made by a pass only, and handed down, never copied nor
// reached through a static.
using tollgate::sqltext::PassWrites;
// Because Key is a template parameter, a type without a matching Of makes the requires expression
// false instead of breaking the build, which lets the assertion below test for its absence.
template <class Key>
constexpr bool kStaticMaker = requires(dbutils::DBConn& c) { Key::Of(c); };
// These are checked from outside the class, so a constructor that is not public counts as not
// constructible. A breach stops the build rather than a test run.
static_assert(!std::is_default_constructible_v<PassWrites>);
// Copy and move are ruled out together; callees therefore have to take the key by reference or
// pointer.
static_assert(!std::is_copy_constructible_v<PassWrites> && !std::is_move_constructible_v<PassWrites>);
static_assert(!kStaticMaker<PassWrites>);

// The leading space lets the tail follow a closing parenthesis directly, in the input texts as
// well as in the expected statements.
const std::string kUpsertTail = " ON DUPLICATE KEY UPDATE `fname`=VALUES(`fname`)";

}  // namespace

// Each case compares the whole plan at the default limits: the SQL, the order of the statements
// and the text indexes. A merged statement stands where the first of its texts stood.
TEST(SqlTextPlan, MergesRowsOfOneTableAndColumnList) {
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    Lines want;
  };
  // A later row may move ahead of texts for other tables, but not past a statement that touches
  // its own table. In the case with rows in between, texts 0 and 2 become one insert into a, and
  // text 4 joins text 1, so it runs before the UPDATE of c at index 3. In the case after it,
  // `db`.`A` still counts as table a: qualifier, backticks and letter case do not matter.
  const std::vector<Case> cases = {
      {"same table and columns",
       {"INSERT INTO t (`a`,`b`) VALUES(1,'x')", "INSERT INTO t (`a`,`b`) VALUES(2,NULL)"},
       {"INSERT INTO t (`a`,`b`) VALUES(1,'x'),(2,NULL) [0,1]"}},
      {"literals holding parentheses, quotes and backslashes",
       {R"(INSERT INTO t (a) VALUES('(x'')\\'))", R"(INSERT INTO t (a) VALUES('y)\'z'))"},
       {R"(INSERT INTO t (a) VALUES('(x'')\\'),('y)\'z') [0,1])"}},
      {"other column list starts a new group",
       {"INSERT INTO t (a) VALUES(1)", "INSERT INTO t (a,b) VALUES(2,3)", "INSERT INTO t (a) VALUES(4)"},
       {"INSERT INTO t (a) VALUES(1) [0]", "INSERT INTO t (a,b) VALUES(2,3) [1]", "INSERT INTO t (a) VALUES(4) [2]"}},
      {"upserts with one tail, tail written once",
       {"INSERT INTO `u` (`fid`,`fname`) VALUES('1','a')" + kUpsertTail,
        "INSERT INTO `u` (`fid`,`fname`) VALUES('1','b')" + kUpsertTail},
       {"INSERT INTO `u` (`fid`,`fname`) VALUES('1','a'),('1','b')" + kUpsertTail + " [0,1]"}},
      {"plain insert and upsert stay apart",
       {"INSERT INTO u (fid) VALUES('1')", "INSERT INTO u (fid) VALUES('2') ON DUPLICATE KEY UPDATE fid=VALUES(fid)"},
       {"INSERT INTO u (fid) VALUES('1') [0]",
        "INSERT INTO u (fid) VALUES('2') ON DUPLICATE KEY UPDATE fid=VALUES(fid) [1]"}},
      {"REPLACE merges, never with INSERT",
       {"REPLACE INTO t (a) VALUES(1)", "REPLACE INTO t (a) VALUES(2)", "INSERT INTO t (a) VALUES(3)"},
       {"REPLACE INTO t (a) VALUES(1),(2) [0,1]", "INSERT INTO t (a) VALUES(3) [2]"}},
      {"rows of other tables in between: merged, the others keep their order",
       {"INSERT INTO a (x) VALUES(1)", "INSERT INTO b (x) VALUES(2)", "INSERT INTO a (x) VALUES(3)",
        "UPDATE c SET x=1 WHERE y='2'", "INSERT INTO b (x) VALUES(4)"},
       {"INSERT INTO a (x) VALUES(1),(3) [0,2]", "INSERT INTO b (x) VALUES(2),(4) [1,4]",
        "UPDATE c SET x=1 WHERE y='2' [3]"}},
      {"UPDATE or DELETE of the table closes its group, however spelled",
       {"INSERT INTO a (x) VALUES(1)", "UPDATE `db`.`A` SET x=2 WHERE x=1", "INSERT INTO a (x) VALUES(3)",
        "DELETE FROM a  WHERE x=3", "INSERT INTO a (x) VALUES(5)"},
       {"INSERT INTO a (x) VALUES(1) [0]", "UPDATE `db`.`A` SET x=2 WHERE x=1 [1]", "INSERT INTO a (x) VALUES(3) [2]",
        "DELETE FROM a  WHERE x=3 [3]", "INSERT INTO a (x) VALUES(5) [4]"}},
      {"a text not understood closes every group",
       {"INSERT INTO a (x) VALUES(1)", "UPDATE b SET x=(SELECT max(x) FROM a)", "INSERT INTO a (x) VALUES(2)"},
       {"INSERT INTO a (x) VALUES(1) [0]", "UPDATE b SET x=(SELECT max(x) FROM a) [1]",
        "INSERT INTO a (x) VALUES(2) [2]"}},
      {"functions, subqueries, several rows, comments and separators run alone",
       {"INSERT INTO a (x) VALUES(now())", "INSERT INTO a (x) VALUES(1),(2)", "INSERT INTO a (x) VALUES(1) -- c",
        "INSERT INTO a (x) VALUES(1);", "INSERT INTO a (x) SELECT x FROM b", "INSERT INTO a (x) VALUES('open"},
       {"INSERT INTO a (x) VALUES(now()) [0]", "INSERT INTO a (x) VALUES(1),(2) [1]",
        "INSERT INTO a (x) VALUES(1) -- c [2]", "INSERT INTO a (x) VALUES(1); [3]",
        "INSERT INTO a (x) SELECT x FROM b [4]", "INSERT INTO a (x) VALUES('open [5]"}},
  };
  // The expectation does not stop the loop, so one run reports every failing case by its name.
  for (const auto& c : cases) EXPECT_EQ(Plan(c.texts), c.want) << c.name;
}

// Both limits are inclusive. With 35 bytes, 27 + 4 + 4 = 35 still holds three rows; a fourth would
// need 39, so texts 3 and 4 form a second statement of 31 bytes.
TEST(SqlTextPlan, GroupsAreBoundedByRowsAndBytes) {
  std::vector<std::string> texts;
  // One-digit values keep all five texts equally long, which the byte arithmetic below depends on.
  for (int i = 0; i < 5; i++) texts.push_back("INSERT INTO t (a) VALUES(" + std::to_string(i) + ")");
  // Five rows at two per statement give groups of 2, 2 and 1; the last one is the plain text
  // unchanged.
  EXPECT_EQ(Plan(texts, 2),
            (Lines{"INSERT INTO t (a) VALUES(0),(1) [0,1]", "INSERT INTO t (a) VALUES(2),(3) [2,3]",
                   "INSERT INTO t (a) VALUES(4) [4]"}));
  // 27 bytes for the first text, 4 more per row.
  EXPECT_EQ(Plan(texts, 100, 35),
            (Lines{"INSERT INTO t (a) VALUES(0),(1),(2) [0,1,2]", "INSERT INTO t (a) VALUES(3),(4) [3,4]"}));
}

// Updates that set the same columns by a key literal collapse to the last text of each key. One
// key leaves just that text; several keys go through a temporary table and a single join, which
// needs the column facts from fits.
TEST(SqlTextPlan, CoalescesKeyedUpdatesToTheLastValuesOfEachKey) {
  // The staging table's name ends in the name of the updated table, here d.
  const std::string stage = "`sqltext_stage_d`";
  // Keys of d fit its key column; "'5.7'" stands for a key that does not
  // (an INT column, or a literal longer than the column).
  const KeyFitsFn fits = [](const std::string& table, std::string_view, std::string_view lit) -> std::optional<std::string> {
    // No value means that the literal cannot stand for the stored key, so a group of several keys
    // must not be staged with it. Table e gets this answer for each of its keys.
    if (table != "d" || lit == "'5.7'") return std::nullopt;
    // The caseless comparison gives 'ab' and 'AB' one exact key although they are spelled
    // differently, which is what ends the group in the letter case example.
    return ExactKey(lit, KeyColumn{64, KeyCompare::kCaseless});
  };
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    Lines want;  // statements; a staged group as its setup, then the join
  };
  // In the staged case texts 0, 2 and 3 form the group, and the row for 's2' carries 3 and 'it''s'
  // from text 3, not the values of text 0. The join takes the place of text 0, so the insert into
  // h runs after it. LIMIT 0 gives the temporary table the columns of d without any rows, and its
  // primary key admits one row per key. For table e equal literals still collapse, but 's2' gets
  // its own statement.
  const std::vector<Case> cases = {
      {"one key: its last text alone",
       {"UPDATE d SET a=1,b='x' WHERE k='s1'", "UPDATE d SET a=2,b='y' WHERE k='s1'"},
       {"UPDATE d SET a=2,b='y' WHERE k='s1' [0,1]"}},
      {"several keys: staged, one row per key with its last values, joined once",
       {"UPDATE d SET a=1,b='x' WHERE k='s2'", "INSERT INTO h (k) VALUES('s2')", "UPDATE d SET a=2,b=NULL WHERE k='s1'",
        "UPDATE d SET a=3,b='it''s' WHERE k='s2'"},
       {"CREATE OR REPLACE TEMPORARY TABLE " + stage + " (PRIMARY KEY (k)) SELECT k,a,b FROM d LIMIT 0",
        "INSERT INTO " + stage + " (k,a,b) VALUES ('s1',2,NULL),('s2',3,'it''s')",
        "UPDATE d AS d JOIN " + stage + " AS s ON d.k=s.k SET d.a=s.a,d.b=s.b [0,2,3]",
        "INSERT INTO h (k) VALUES('s2') [1]"}},
      {"another column list, an insert into the table or a plain update closes the group",
       {"UPDATE d SET a=1 WHERE k='s1'", "UPDATE d SET b=1 WHERE k='s1'", "INSERT INTO d (k) VALUES('s3')",
        "UPDATE d SET b=2 WHERE k='s1'", "UPDATE d SET b=3 WHERE a=1", "UPDATE d SET b=4 WHERE k='s1'"},
       {"UPDATE d SET a=1 WHERE k='s1' [0]", "UPDATE d SET b=1 WHERE k='s1' [1]", "INSERT INTO d (k) VALUES('s3') [2]",
        "UPDATE d SET b=2 WHERE k='s1' [3]", "UPDATE d SET b=3 WHERE a=1 [4]", "UPDATE d SET b=4 WHERE k='s1' [5]"}},
      {"keys differing in letter case end the group",
       {"UPDATE d SET a=1 WHERE k='ab'", "UPDATE d SET a=2 WHERE k='AB'"},
       {"UPDATE d SET a=1 WHERE k='ab' [0]", "UPDATE d SET a=2 WHERE k='AB' [1]"}},
      {"keys that are not plain texts, and expressions, run as they are",
       {"UPDATE d SET a=1 WHERE k='a\\'b'", "UPDATE d SET a=1 WHERE k='x '", "UPDATE d SET a=a+1 WHERE k='s'",
        "UPDATE d SET k='t' WHERE k='s'"},
       {"UPDATE d SET a=1 WHERE k='a\\'b' [0]", "UPDATE d SET a=1 WHERE k='x ' [1]",
        "UPDATE d SET a=a+1 WHERE k='s' [2]", "UPDATE d SET k='t' WHERE k='s' [3]"}},
      {"a key the column would change is never staged: its texts run as written",
       {"UPDATE d SET a=1 WHERE k='6'", "UPDATE d SET a=2 WHERE k='5.7'", "UPDATE d SET a=3 WHERE k='6'"},
       {"UPDATE d SET a=1 WHERE k='6' [0]", "UPDATE d SET a=2 WHERE k='5.7' [1]", "UPDATE d SET a=3 WHERE k='6' [2]"}},
      {"nor is the first key when it does not fit",
       {"UPDATE d SET a=1 WHERE k='5.7'", "UPDATE d SET a=2 WHERE k='6'", "UPDATE d SET a=3 WHERE k='5.7'"},
       {"UPDATE d SET a=1 WHERE k='5.7' [0]", "UPDATE d SET a=2 WHERE k='6' [1]", "UPDATE d SET a=3 WHERE k='5.7' [2]"}},
      {"another table whose keys are unknown: each key alone",
       {"UPDATE e SET a=1 WHERE k='s1'", "UPDATE e SET a=2 WHERE k='s1'", "UPDATE e SET a=3 WHERE k='s2'"},
       {"UPDATE e SET a=2 WHERE k='s1' [0,1]", "UPDATE e SET a=3 WHERE k='s2' [2]"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    // The sole key argument stays null because it matters to upserts only; fits is what permits
    // staging here.
    for (const auto& st : PlanSqlTexts(c.texts, kSqlMergeMaxRows, kSqlMergeMaxBytes, nullptr, nullptr, &fits)) {
      // Setup statements are listed before the join that reads their table, without indexes; the
      // join's line carries the indexes for the whole group.
      for (const auto& pre : st.setup) got.push_back(pre);
      std::string line = st.sql + " [";
      for (size_t i = 0; i < st.texts.size(); i++) line += (i ? "," : "") + std::to_string(st.texts[i]);
      got.push_back(line + "]");
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
  // At most maxRows keys per group.
  std::vector<std::string> texts;
  // Five different keys with one column list, so nothing but the row limit can split them.
  for (int i = 0; i < 5; i++) texts.push_back("UPDATE d SET a=1 WHERE k='k" + std::to_string(i) + "'");
  // Two keys per group give 2, 2 and 1, hence three planned statements. Setup statements belong to
  // their join and are not counted.
  EXPECT_EQ(PlanSqlTexts(texts, 2, kSqlMergeMaxBytes, nullptr, nullptr, &fits).size(), 3u);
  // Without the column facts no group of several keys is staged.
  EXPECT_EQ(PlanSqlTexts(texts).size(), 5u);
}

// Dropping an earlier row of a key is correct only if the later row would overwrite all it wrote.
// That needs a tail assigning every column besides the key, and fid as the one unique key by which
// rows can collide.
TEST(SqlTextPlan, FoldsUpsertRowsOfOneKeyWhenItIsTheTablesOnlyUniqueKey) {
  // fid is the only unique key of s (caseless), b (binary), r (a collation
  // with letters equal to others) and x (a key of 4 characters).
  const SoleKeyFn soleKey = [](const std::string& table) {
    // The empty name tells the planner that t has no sole key, so its rows are merged but not
    // folded.
    return table == "t" ? std::string() : std::string("fid");
  };
  // The column argument is ignored because fid is the only key asked about; the table name alone
  // picks the length and the comparison.
  const KeyFitsFn fits = [](const std::string& table, std::string_view, std::string_view lit) {
    if (table == "s") return ExactKey(lit, KeyColumn{64, KeyCompare::kCaseless});
    if (table == "b") return ExactKey(lit, KeyColumn{64, KeyCompare::kExact});
    // 'k1' fits into four characters, while 'k1234' and 'k1235' have five and get no exact key.
    if (table == "x") return ExactKey(lit, KeyColumn{4, KeyCompare::kCaseless});
    return ExactKey(lit, KeyColumn{64, KeyCompare::kUnknown});
  };
  // Both columns besides fid are assigned, so the last row of a key decides the whole stored row.
  const std::string tail = " ON DUPLICATE KEY UPDATE `a`=VALUES(`a`),`b`=VALUES(`b`)";
  // The key facts are a parameter so that the final check can withhold them while the sole key
  // stays known.
  auto plan = [&](const std::vector<std::string>& texts, const KeyFitsFn* keyFits) {
    Lines out;
    for (const auto& st : PlanSqlTexts(texts, kSqlMergeMaxRows, kSqlMergeMaxBytes, nullptr, &soleKey, keyFits)) {
      std::string line = st.sql + " [";
      for (size_t i = 0; i < st.texts.size(); i++) line += (i ? "," : "") + std::to_string(st.texts[i]);
      out.push_back(line + "]");
    }
    return out;
  };
  // Column b is 'x' in every row, so the number in a shows which text's row survived a fold.
  auto up = [&](const std::string& table, int a, const std::string& key) {
    return "INSERT INTO " + table + " (`a`,`b`,`fid`) VALUES(" + std::to_string(a) + ",'x','" + key + "')" + tail;
  };
  // Builds the expected line from pairs of a and key, with the text indexes given as a ready
  // string. Rows {3,"k1"} and {2,"k2"} for s give VALUES(3,'x','k1'),(2,'x','k2'), then the tail
  // and the indexes.
  auto rows = [&](const std::string& table, const std::vector<std::pair<int, std::string>>& rs, const std::string& texts) {
    std::string sql = "INSERT INTO " + table + " (`a`,`b`,`fid`) VALUES";
    for (size_t i = 0; i < rs.size(); i++) sql += (i ? ",(" : "(") + std::to_string(rs[i].first) + ",'x','" + rs[i].second + "')";
    return sql + tail + " [" + texts + "]";
  };
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    Lines want;
  };
  // Folded texts keep their indexes: in the first case text 0 has no row left, yet the statement
  // still stands for 0, 1 and 2. The tail that leaves out `b` shows why folding needs a full tail:
  // the database would keep 'x' from the first row, and a fold would store 'y'. In the two
  // spellings case the stored fid stays 'k1', as the tail does not assign it, whereas a fold to
  // the last row would insert 'K1'. After a key that is too long, even 'k1' at text 3 is no longer
  // folded into text 0.
  const std::vector<Case> cases = {
      {"the last row of a key in the place of its first",
       {up("s", 1, "k1"), up("s", 2, "k2"), up("s", 3, "k1")},
       {rows("s", {{3, "k1"}, {2, "k2"}}, "0,1,2")}},
      {"a tail that keeps a column: every row stays",
       {"INSERT INTO s (`a`,`b`,`fid`) VALUES(1,'x','k1') ON DUPLICATE KEY UPDATE `a`=VALUES(`a`)",
        "INSERT INTO s (`a`,`b`,`fid`) VALUES(2,'y','k1') ON DUPLICATE KEY UPDATE `a`=VALUES(`a`)"},
       {"INSERT INTO s (`a`,`b`,`fid`) VALUES(1,'x','k1'),(2,'y','k1') ON DUPLICATE KEY UPDATE `a`=VALUES(`a`) [0,1]"}},
      {"another table (no sole key): every row stays",
       {up("t", 1, "k1"), up("t", 2, "k1")},
       {rows("t", {{1, "k1"}, {2, "k1"}}, "0,1")}},
      {"two spellings of a caseless key start a new statement",
       {up("s", 1, "k1"), up("s", 2, "K1")},
       {rows("s", {{1, "k1"}}, "0"), rows("s", {{2, "K1"}}, "1")}},
      {"a binary key: letter case makes another key",
       {up("b", 1, "A"), up("b", 2, "a"), up("b", 3, "A")},
       {rows("b", {{3, "A"}, {2, "a"}}, "0,1,2")}},
      {"a collation that equates other letters: every row stays, in order",
       {up("r", 1, "ki"), up("r", 2, "kj"), up("r", 3, "ki")},
       {rows("r", {{1, "ki"}, {2, "kj"}, {3, "ki"}}, "0,1,2")}},
      {"a key longer than its column: that row and every later one stay, in order",
       {up("x", 1, "k1"), up("x", 2, "k1234"), up("x", 3, "k1235"), up("x", 4, "k1")},
       {rows("x", {{1, "k1"}, {2, "k1234"}, {3, "k1235"}, {4, "k1"}}, "0,1,2,3")}},
      {"a first key longer than its column: nothing folded",
       {up("x", 1, "k1234"), up("x", 2, "k1235"), up("x", 3, "k1234")},
       {rows("x", {{1, "k1234"}, {2, "k1235"}, {3, "k1234"}}, "0,1,2")}},
  };
  for (const auto& c : cases) EXPECT_EQ(plan(c.texts, &fits), c.want) << c.name;
  // Without the column facts nothing is folded.
  EXPECT_EQ(plan({up("s", 1, "k1"), up("s", 2, "k2"), up("s", 3, "k1")}, nullptr),
            (Lines{rows("s", {{1, "k1"}, {2, "k2"}, {3, "k1"}}, "0,1,2")}));
}

// An exact key is a form in which two literals are equal as strings just when the column treats
// them as one key. If that cannot be told, there is no value, and the planner does without staging
// or folding.
TEST(SqlTextPlan, ExactKeyOnlyForKnownCollationsAndKeysTheColumnHoldsWhole) {
  EXPECT_EQ(KeyCompareOf("utf8mb4_bin"), KeyCompare::kExact);
  EXPECT_EQ(KeyCompareOf("binary"), KeyCompare::kExact);
  EXPECT_EQ(KeyCompareOf("utf8mb4_general_ci"), KeyCompare::kCaseless);
  // Collation names are matched regardless of their letter case.
  EXPECT_EQ(KeyCompareOf("UTF8MB3_GENERAL_CI"), KeyCompare::kCaseless);
  // A familiar ending or beginning is not enough: several of these end in _ci, and the last one
  // merely starts with a known name. They stay unknown because they may equate letters that
  // lower-casing keeps apart.
  for (const char* c : {"utf8mb4_roman_ci", "utf8mb4_turkish_ci", "utf8mb4_german2_ci", "latin1_swedish_ci",
                        "utf8mb4_general_nopad_ci", "", "utf8mb4_bin_x"})
    EXPECT_EQ(KeyCompareOf(c), KeyCompare::kUnknown) << c;

  const KeyColumn caseless{4, KeyCompare::kCaseless}, exact{4, KeyCompare::kExact};
  // The caseless form is lower-cased and keeps its quotes; the exact form on the next line comes
  // back untouched.
  EXPECT_EQ(ExactKey("'AbC'", caseless), "'abc'");
  EXPECT_EQ(ExactKey("'AbC'", exact), "'AbC'");
  // Four characters in a column of four still fit, and the quotes are not counted.
  EXPECT_EQ(ExactKey("'abcd'", caseless), "'abcd'");
  // Among the refused literals are one of five characters, one ending in a space, one with a
  // backslash, an unquoted number and a letter outside ASCII.
  for (const char* lit : {"'abcde'", "'ab '", "'a\\b'", "''", "5", "'\xc3\xa9'"})
    EXPECT_EQ(ExactKey(lit, caseless), std::nullopt) << lit;
  // With a length of 0 no key fits, however short.
  EXPECT_EQ(ExactKey("'ab'", KeyColumn{0, KeyCompare::kCaseless}), std::nullopt);
  // An unknown comparison refuses even a key that is short enough.
  EXPECT_EQ(ExactKey("'ab'", KeyColumn{4, KeyCompare::kUnknown}), std::nullopt);
}

// What a stop reports as left counts statements: every text of every item,
// not the items, and not the header a unit or an item put back begins with.
TEST(SqlTextQueueCount, CountsTextsWithoutHeaders) {
  auto q = utils::NewQueueTaskFunc<SqlTexts>();  // unstarted: items stay
  EXPECT_EQ(QueuedSqlTexts(*q), 0);
  ASSERT_FALSE(q->Push(SqlTexts{"INSERT INTO t VALUES (1)"}));
  // The three texts travel as one queue item, so the item count rises by one and the text count by
  // three.
  ASSERT_FALSE(PushSqlTextUnit(*q, {"UPDATE t SET v=1", "UPDATE t SET v=2", "UPDATE t SET v=3"}));
  ASSERT_FALSE(PushSqlTextUnit(*q, {"UPDATE t SET v=4"}));  // one text: a plain item
  // As a pass puts texts back after a loss.
  ASSERT_FALSE(q->Push(SqlTexts{"\x01sqltext-back:1:0::m1", "INSERT INTO t VALUES (2)", "INSERT INTO t VALUES (3)"}));
  // An item without texts is still an item: it adds to Count() and nothing to the number of texts.
  ASSERT_FALSE(q->Push(SqlTexts{}));
  EXPECT_EQ(q->Count(), 5);
  // In order of pushing: the plain item, the unit of three, the unit of one, and the item put
  // back, whose first of three entries is its header. The empty item adds 0, so the total is 7.
  EXPECT_EQ(QueuedSqlTexts(*q), 1 + 3 + 1 + 2);
}

// The row a text writes, as the pass tells it for texts set aside and the
// parts of a split pass: by any unique key of one column, "some row of the
// table" only where a text may reach rows by two keys.
TEST(SqlTextRows, ARowIsToldByAnyUniqueKeyOfOneColumn) {
  using namespace tollgate::sqltext;
  auto queue = utils::NewQueueTaskFunc<SqlTexts>();
  utils::ManualClock clock;
  auto qs = StateOf(*queue, clock);
  SqlTextPassConn held;
  // Each table maps to its unique keys, and each key is a list of columns; dev thus has two keys
  // of one column, not one key of two.
  held.uniqueKeys["dev"] = {{"fid"}, {"ftid"}};  // fid an INT, ftid a varchar
  held.uniqueKeys["one"] = {{"fid"}};
  // One key over two columns: neither column alone names a row, so an insert into pair is told as
  // the whole table.
  held.uniqueKeys["pair"] = {{"a", "b"}};
  // An empty entry says that the table is known to have no unique key, which yields "none". The
  // table unread has no entry at all and yields "unknown".
  held.uniqueKeys["free"] = {};
  const SoleKeyFn soleKey = [](const std::string&) { return std::string(); };  // the facts are held
  const KeyFitsFn keyFits = [](const std::string& table, std::string_view col,
                               std::string_view lit) -> std::optional<std::string> {
    // Refusing every literal for fid stands in for an INT column, which could read the written
    // text as another value.
    if (table == "dev" && ColumnName(col) == "fid") return std::nullopt;
    // Other literals come back as written, quotes included, which is why the expected rows read
    // dev.ftid.'a'.
    return std::string(lit);
  };
  SessionBook book;
  const std::string ds = "rows";
  PassCtx ctx{*queue, ds, held, *qs, soleKey, keyFits, kSqlMergeMaxBytes, book};
  // "kind table", or "row table.column.key".
  auto rowOf = [&](const std::string& t) {
    const TextRow r = RowOf(ctx, t);
    // Indexed by the value of r.kind, so the names must stay in the order of the enumerators.
    static const char* kinds[] = {"none", "row", "table", "unknown"};
    std::string out = std::string(kinds[r.kind]) + " ";
    if (r.kind != TextRow::kRow) return out + r.table;
    // The key joins table, column and literal with the control character 0x1f; a dot makes it
    // readable in the expected strings.
    for (char c : r.key) out += c == '\x1f' ? '.' : c;
    return out;
  };
  // The same upsert form is a row for one but the whole table for dev: with two unique keys, the
  // duplicate it updates may be found by either. An insert into dev that gives no unique column
  // cannot meet a known row, hence "none".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"UPDATE dev SET n=1 WHERE ftid='a'", "row dev.ftid.'a'"},
      {"DELETE FROM dev WHERE ftid='a'", "row dev.ftid.'a'"},
      {"INSERT INTO dev (ftid, n) VALUES ('a', 1)", "row dev.ftid.'a'"},
      {"UPDATE dev SET ftid='b' WHERE ftid='a'", "table dev"},  // changes a unique column
      {"UPDATE dev SET n=1 WHERE fid='4'", "table dev"},        // a key the column would read otherwise
      {"UPDATE dev SET n=1 WHERE fcode='x'", "table dev"},      // no unique key
      {"UPDATE dev SET n=n+1 WHERE ftid='a'", "table dev"},
      {"INSERT INTO dev (ftid, n) VALUES ('a', 1) ON DUPLICATE KEY UPDATE n=VALUES(n)", "table dev"},
      {"INSERT INTO dev (fid, ftid, n) VALUES (4, 'a', 1)", "table dev"},
      {"INSERT INTO dev (n) VALUES (1)", "none dev"},
      {"INSERT INTO one (fid, v) VALUES ('k', 1) ON DUPLICATE KEY UPDATE v=VALUES(v)", "row one.fid.'k'"},
      {"REPLACE INTO one (fid, v) VALUES ('k', 1)", "row one.fid.'k'"},
      {"INSERT INTO pair (a, b) VALUES ('x', 'y')", "table pair"},
      {"INSERT INTO free (a) VALUES (1)", "none free"},
      {"UPDATE unread SET n=1 WHERE k='a'", "unknown unread"},
      {"SELECT 1", "unknown "},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(rowOf(text), want) << text;

  // Rows of one table told by two columns may be one: they meet.
  AsideRows aside;
  aside.Add(RowOf(ctx, "UPDATE dev SET n=1 WHERE ftid='a'"));
  EXPECT_TRUE(aside.Hits(RowOf(ctx, "DELETE FROM dev WHERE ftid='a'")));
  // Same column, different literal: two distinct rows, so nothing has to wait.
  EXPECT_FALSE(aside.Hits(RowOf(ctx, "UPDATE dev SET n=1 WHERE ftid='b'")));
  EXPECT_FALSE(aside.Hits(RowOf(ctx, "INSERT INTO dev (n) VALUES (1)")));
  // This text is told as the whole table, which includes the row set aside.
  EXPECT_TRUE(aside.Hits(RowOf(ctx, "UPDATE dev SET n=1 WHERE fid='4'")));
  // Made by hand because keyFits refuses fid, so RowOf cannot return a row of dev told by that
  // column.
  TextRow byFid = RowOf(ctx, "UPDATE dev SET n=1 WHERE ftid='b'");
  byFid.col = "fid";
  // The literal is split after \x1f because a hex escape takes in every hex digit that follows,
  // and the f of fid is one. The key has to name the same column as col.
  byFid.key = "dev\x1f" "fid\x1f'4'";
  EXPECT_TRUE(aside.Hits(byFid));
  // A row of another table does not meet those set aside for dev.
  EXPECT_FALSE(aside.Hits(RowOf(ctx, "UPDATE one SET v=1 WHERE fid='k'")));
}

// The monthly creation scripts as the server sees the tables they make
// (columns, defaults, keys, engine, character set, row format), and
// create-if-missing on a table that exists.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "clock.h"
#include "dbrows.h"
#include "schema.h"
#include "table_names.h"
#include "schema_fixture.h"
#include "test_writes.h"

namespace tollgate {
namespace {

using testsupport::SchemaDbs;

// 2024-05-15 12:00:00 +08:00.
const utils::Clock::WallTime kMay2024{std::chrono::seconds(1715745600)};

std::string Text(const dbutils::DbValue& v) {
  if (std::holds_alternative<std::monostate>(v)) return "<none>";
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  if (auto* u = std::get_if<uint64_t>(&v)) return std::to_string(*u);
  return "<other>";
}

// "utf8" is the server's utf8mb3.
std::string Charset(std::string s) {
  // The loop ends because the replacement no longer contains the searched text. For example,
  // "utf8mb3_general_ci" becomes "utf8_general_ci", while utf8mb4 names stay as they are.
  for (size_t p; (p = s.find("utf8mb3")) != std::string::npos;) s.replace(p, 7, "utf8");
  return s;
}

// Gives one string per row, in the order of the query, with the args bound to its question marks.
// A failed query is recorded and returns no rows, so a comparison with expected rows fails too.
std::vector<std::string> Rows(dbutils::DBConn& c, const std::string& sql, const dbutils::SqlArgs& args) {
  std::vector<std::string> out;
  auto [rows, err] = c.Query(sql, args);
  EXPECT_FALSE(err) << err.Text();
  while (rows && rows->Next()) {
    std::string line;
    // The separator goes before each value but the first. An empty last value therefore leaves a
    // trailing " | ", as in the expected column lines whose extra field is empty.
    for (size_t i = 0; i < rows->Columns().size(); ++i) line += (i ? " | " : "") + Charset(Text(rows->Value(i)));
    out.push_back(line);
  }
  return out;
}

// The expected shape of one monthly table, written as the lines Rows produces. Columns are listed
// in table order, and the lines are compared whole, so a changed type, default or position fails
// the test.
struct FamilyShape {
  MonthlyFamily family;
  // Must be one of the ids SetUpTestSuite loads tables for, since MonthlyTableOf turns it into the
  // name of the table to inspect.
  std::string id;
  // name | type | charset | collation | nullable | default | extra
  std::vector<std::string> columns;
  // index | position | column | non_unique | type
  std::vector<std::string> keys;
  // engine | row format | collation | auto_increment
  std::string table;
};

// A nullable column without a default clause defaults to NULL ("NULL");
// "<none>" is a column without a default.
const FamilyShape kShapes[] = {
    {MonthlyFamily::kRealStatus,
     "0a1b",
     {
         "fid | varchar(20) | utf8 | utf8_general_ci | NO | '' | ",
         "ftime | datetime | <none> | <none> | YES | current_timestamp() | ",
         "ftime2 | datetime | <none> | <none> | YES | NULL | ",
         "ftemp | decimal(11,2) | <none> | <none> | YES | NULL | ",
         "fram | float(30,0) | <none> | <none> | YES | NULL | ",
         "fboard | float(30,0) | <none> | <none> | YES | NULL | ",
         "fcpu | float(30,2) | <none> | <none> | YES | NULL | ",
         "fsignal | float(30,0) | <none> | <none> | YES | NULL | ",
         "flng | float(30,6) | <none> | <none> | YES | NULL | ",
         "flat | float(30,6) | <none> | <none> | YES | NULL | ",
         "fhigh | float(30,6) | <none> | <none> | YES | NULL | ",
         "fmonitor | float(30,0) | <none> | <none> | YES | NULL | ",
         "finputvoltage | float(30,4) | <none> | <none> | YES | NULL | ",
         "finputfilterV | float(30,4) | <none> | <none> | YES | NULL | ",
         "fbatteryvoltage | float(30,4) | <none> | <none> | YES | NULL | ",
         "fver | varchar(30) | utf8 | utf8_general_ci | YES | NULL | ",
         "frun | float(30,0) | <none> | <none> | YES | NULL | ",
         "fsendbyte | float(30,0) | <none> | <none> | YES | NULL | ",
         "frecvbyte | float(30,0) | <none> | <none> | YES | NULL | ",
         "ftxspeed | float(30,0) | <none> | <none> | YES | NULL | ",
         "frxspeed | float(30,0) | <none> | <none> | YES | NULL | ",
         "ftype | int(11) | <none> | <none> | YES | NULL | ",
         "fmsg | text | utf8 | utf8_general_ci | YES | NULL | ",
         "fmonitorall | double | <none> | <none> | YES | NULL | ",
         "fmemall | double | <none> | <none> | YES | NULL | ",
         "finputVRaw | varchar(20) | utf8 | utf8_general_ci | YES | NULL | ",
         "fbatteryVRaw | varchar(20) | utf8 | utf8_general_ci | YES | NULL | ",
         "fstatuscnt | int(11) | <none> | <none> | YES | NULL | ",
         "fbatteryflag | int(11) | <none> | <none> | YES | NULL | ",
         "frawwritedelay | float(30,0) | <none> | <none> | YES | NULL | ",
         "fgnsssat | int(11) | <none> | <none> | YES | NULL | ",
         "fbatteryflag_cnt | int(11) | <none> | <none> | YES | NULL | ",
         "frssi | varchar(255) | utf8 | utf8_general_ci | YES | NULL | ",
         "fimei | varchar(255) | utf8 | utf8_general_ci | YES | NULL | ",
         "fimei_t | datetime | <none> | <none> | YES | NULL | ",
         "fccid | varchar(255) | utf8 | utf8_general_ci | YES | NULL | ",
         "fccid_t | datetime | <none> | <none> | YES | NULL | ",
         "fcops | varchar(255) | utf8 | utf8_general_ci | YES | NULL | ",
         "fcops_t | datetime | <none> | <none> | YES | NULL | ",
     },
     {"findex | 1 | fid | 1 | BTREE", "findex | 2 | ftime2 | 1 | BTREE"},
     "InnoDB | Compact | utf8_general_ci | <none>"},
    {MonthlyFamily::kReceiverLog,
     "0a1b",
     {
         "fid | bigint(20) | <none> | <none> | NO | <none> | auto_increment",
         "fname | varchar(20) | utf8 | utf8_general_ci | NO | <none> | ",
         "ftime | datetime | <none> | <none> | YES | current_timestamp() | ",
         "ftime2 | datetime | <none> | <none> | YES | NULL | ",
         "fgrade | varchar(30) | utf8 | utf8_general_ci | YES | NULL | ",
         "fglogdata | text | utf8 | utf8_general_ci | YES | NULL | ",
         "fsrc | text | utf8 | utf8_general_ci | YES | NULL | ",
     },
     {"PRIMARY | 1 | fid | 0 | BTREE", "findex | 1 | fid | 1 | BTREE", "findex | 2 | fname | 1 | BTREE"},
     "InnoDB | Compact | utf8_general_ci | 29986840"},
    {MonthlyFamily::kSpeedHistory,
     "0a1b",
     {
         "fid | varchar(255) | latin1 | latin1_swedish_ci | NO | <none> | ",
         "ftime | datetime | <none> | <none> | YES | NULL | ",
         "fspeed | float | <none> | <none> | YES | NULL | ",
     },
     {"index | 1 | fid | 1 | BTREE", "index | 2 | ftime | 1 | BTREE"},
     "InnoDB | Compact | latin1_swedish_ci | <none>"},
    {MonthlyFamily::kMpOffline,
     "0a1b",
     {
         "fmpid | varchar(50) | utf8 | utf8_general_ci | NO | <none> | ",
         "fofflinestart | datetime | <none> | <none> | NO | <none> | ",
         "fofflineend | datetime | <none> | <none> | NO | <none> | ",
         "fsec | float(10,2) | <none> | <none> | YES | NULL | ",
         "ftime | datetime | <none> | <none> | NO | <none> | ",
         "flasttime | datetime | <none> | <none> | YES | NULL | ",
     },
     {"PRIMARY | 1 | fmpid | 0 | BTREE", "PRIMARY | 2 | fofflinestart | 0 | BTREE",
      "PRIMARY | 3 | fofflineend | 0 | BTREE", "index | 1 | fmpid | 1 | BTREE",
      "index | 2 | fofflinestart | 1 | BTREE", "index | 3 | fofflineend | 1 | BTREE"},
     "InnoDB | Compact | utf8_general_ci | <none>"},
};

// Both tests share one pair of databases, built once for the suite. TablesMatchTheirDefinitions
// must come first: it expects the receiver table's counter at its starting value, and the other
// test inserts rows there.
class SchemaMonthlyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Set before the build, so that the loader and the later calls to MonthlyTableOf and Hash
    // agree on May 2024.
    SetTableNameClock(&clock_);
    SchemaTarget target;
    target.monthly = MonthlyTables::kOfIds;
    // The same id serves as device, mount point and caster, so each entry of kShapes finds its
    // table under "0a1b".
    target.deviceIds = {"0a1b"};
    target.mountPoints = {"0a1b"};
    target.casterIds = {"0a1b"};
    auto [dbs, err] = SchemaDbs::Build("schema_monthly", target);
    // Stored before the assertion so that TearDownTestSuite can drop the databases even when the
    // build reports an error.
    dbs_ = dbs;
    ASSERT_FALSE(err) << err.Text();
  }
  static void TearDownTestSuite() {
    // The clock is a static member and would outlive the suite, so without this reset a later
    // suite in the same program would still get names for May 2024.
    SetTableNameClock(nullptr);
    if (dbs_.Facts().port) dbs_.Drop();
  }
  static utils::ManualClock clock_;
  static SchemaDbs dbs_;
};
// kMay2024 is defined earlier in this file, so it is initialised before the clock that copies it.
utils::ManualClock SchemaMonthlyTest::clock_{kMay2024};
SchemaDbs SchemaMonthlyTest::dbs_;

TEST_F(SchemaMonthlyTest, TablesMatchTheirDefinitions) {
  auto c = dbs_.OpenLogs();
  ASSERT_TRUE(c);
  for (const FamilyShape& s : kShapes) {
    std::string table = MonthlyTableOf(s.family, s.id);
    // Adds the table name to any failure below, which otherwise would not tell which entry of
    // kShapes it belongs to.
    SCOPED_TRACE(table);
    dbutils::SqlArgs args = {dbs_.LogsDb(), table};
    EXPECT_EQ(Rows(*c,
                   "SELECT column_name, column_type, character_set_name, collation_name, is_nullable, "
                   "column_default, extra FROM information_schema.columns WHERE table_schema = ? AND table_name = ? "
                   "ORDER BY ordinal_position",
                   args),
              s.columns);
    // An index over several columns gives one row per column, numbered by seq_in_index. The
    // comparison with 'PRIMARY' is 1 for the primary key and 0 otherwise, so sorting it downwards
    // puts that key ahead of "findex" and "index".
    EXPECT_EQ(Rows(*c,
                   "SELECT index_name, seq_in_index, column_name, non_unique, index_type FROM "
                   "information_schema.statistics WHERE table_schema = ? AND table_name = ? "
                   "ORDER BY index_name = 'PRIMARY' DESC, index_name, seq_in_index",
                   args),
              s.keys);
    EXPECT_EQ(Rows(*c,
                   "SELECT engine, row_format, table_collation, auto_increment FROM information_schema.tables "
                   "WHERE table_schema = ? AND table_name = ?",
                   args),
              std::vector<std::string>{s.table});
  }
}

TEST_F(SchemaMonthlyTest, ExistingTableIsLeftAsItIs) {
  auto c = dbs_.OpenLogs();
  ASSERT_TRUE(c);
  std::string table = Hash("0a1b");
  // Hash returns the whole receiver table name, not a number. The check pins shard 10 and the
  // month before the name is pasted into the statements below.
  ASSERT_EQ(table, "gnss_receiver_2024_05_10_log");
  // The fid is left to the counter, so this row gets 29986840. The name has to be given because
  // fname is NOT NULL without a default.
  ASSERT_FALSE(dbtest::W(c).Exec("INSERT INTO " + table + " (fname, fglogdata) VALUES ('0a1b', 'first')").second);

  // The script's CREATE itself refuses: the table exists.
  std::string script(MonthlyScript(MonthlyFamily::kReceiverLog));
  // The placeholder is 11 characters long, and the first one found is replaced, which gives the
  // CREATE the name of the table that already exists.
  script.replace(script.find("$rep_table$"), 11, table);
  auto stmts = SplitSqlScript(script);
  // The CREATE is run by its index, 2, so the count is checked first: a statement added to or
  // removed from the script would shift it.
  ASSERT_EQ(stmts.size(), 4u);
  auto [res, err] = dbtest::W(c).Exec(stmts[2]);
  // Error 1050 is the server's "table already exists". It shows that the bare script is not
  // repeatable, while the same script goes through CheckCreateTable2 below without an error.
  EXPECT_NE(err.Text().find("Error 1050"), std::string::npos) << err.Text();

  // Create-if-missing and a whole second load change nothing.
  auto [stmt, cerr] = dbutils::CheckCreateTable2(dbtest::WArg(*c), table, MonthlyScript(MonthlyFamily::kReceiverLog));
  // Here the script was passed with its placeholder still in it and the table name beside it.
  EXPECT_FALSE(cerr) << stmt << ": " << cerr.Text();
  // Naming just the device id is enough, as the receiver table under test belongs to it.
  SchemaTarget again;
  again.conn = dbs_.ServerConn();
  again.mainDb = dbs_.MainDb();
  again.logsDb = dbs_.LogsDb();
  again.monthly = MonthlyTables::kOfIds;
  again.deviceIds = {"0a1b"};
  ASSERT_FALSE(LoadSchema(again));
  // Continues the counter of the first insert. In a table made anew this row would get 29986840
  // and "first" would be gone, so the two consecutive numbers below show that rows and counter
  // both survived.
  ASSERT_FALSE(dbtest::W(c).Exec("INSERT INTO " + table + " (fname, fglogdata) VALUES ('0a1b', 'second')").second);
  EXPECT_EQ(Rows(*c, "SELECT fid, fglogdata FROM " + table + " WHERE fname = ? ORDER BY fid", {std::string("0a1b")}),
            (std::vector<std::string>{"29986840 | first", "29986841 | second"}));

  // A missing table is made by the compiled-in script.
  auto [stmt2, cerr2] = dbutils::CheckCreateTable2(dbtest::WArg(*c), "gnss_stream_server_2024_06_1_log",
                                                   MonthlyScript(MonthlyFamily::kCasterLog));
  // The fixture loaded tables for May, so this June table cannot exist yet. Its name is spelled
  // out because the clock would produce a May one.
  EXPECT_FALSE(cerr2) << stmt2 << ": " << cerr2.Text();
  // The table is empty, so the server reports the starting number set by the script, which proves
  // that the table came from that script.
  EXPECT_EQ(Rows(*c, "SELECT auto_increment FROM information_schema.tables WHERE table_schema = ? AND table_name = ?",
                 {dbs_.LogsDb(), std::string("gnss_stream_server_2024_06_1_log")}),
            std::vector<std::string>{"2075522"});
}

}  // namespace
}  // namespace tollgate

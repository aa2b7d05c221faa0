// DBConn against the private MariaDB server: plain and bound statements,
// session settings, the connection slot and its description, statement
// hooks, routing into transactions, the write handle and WriteTxn, the errors
// of an unreachable server, and the masking of the errors the server and the
// client really give.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "blockcounter.h"
#include "db_facts.h"
#include "dbconn.h"
#include "eventually.h"
#include "sqlmask.h"
#include "test_writes.h"
#include "writer.h"

namespace dbutils {
namespace {

// Statement-level writes are out of reach but through a Writer.
template <class C>
concept CanExec = requires(C& c) { c.Exec(std::string_view()); };
// Access is checked when the requires expression is evaluated, so a private member counts as
// missing. These concepts therefore tell what calling code can reach, not what a class declares.
template <class C>
concept CanExecSql = requires(C& c) { c.ExecSql(std::string_view()); };
template <class C>
concept CanBegin = requires(C& c) { c.BeginTrans(); };
template <class C>
concept CanCommit = requires(C& c) { c.Commit(); };
template <class C>
concept CanPoolBegin = requires(C& c) { c.Begin(); };

// Checked at compile time: a write method made public on DBConn or DBPool stops this test from
// building.
static_assert(!CanExec<DBConn> && !CanExecSql<DBConn> && !CanBegin<DBConn> && !CanCommit<DBConn>);
static_assert(!CanExec<DBPool> && !CanPoolBegin<DBPool> && !CanCommit<DBPool>);
// Guards the negative checks above. A concept with a misspelled call would be false for every type
// and let them pass, but it would fail here.
static_assert(CanExec<Writer> && CanExecSql<Writer> && CanBegin<Writer> && CanCommit<Writer>);
// Outside code can neither make a key from nothing nor copy one it was handed, and a connection
// alone does not yield a Writer. The tests get theirs through dbtest::W and dbtest::Txn.
static_assert(!std::is_default_constructible_v<WriteKey>);
static_assert(!std::is_copy_constructible_v<WriteKey> && !std::is_copy_assignable_v<WriteKey>);
static_assert(!std::is_constructible_v<Writer, DBConn&>);

// The database lives for the whole suite and table t for a single test, so tests may reuse the
// same ids but must not count on rows from one another. The slot counter is process-wide, which is
// why it is cleared on both sides of each test.
class DBConnTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto f = testsupport::LoadDbFacts();
    ASSERT_TRUE(f.has_value()) << "TAVO_DB_FACTS not set or unreadable";
    facts_ = *f;
    // Opened without a database, because dbconn_test may not exist yet. The drop before the create
    // clears what an interrupted run left behind.
    auto c = Open("");
    ASSERT_FALSE(dbtest::W(c).Exec("DROP DATABASE IF EXISTS dbconn_test").second);
    ASSERT_FALSE(dbtest::W(c).Exec("CREATE DATABASE dbconn_test").second);
  }
  static void TearDownTestSuite() {
    // A zero port is taken to mean that the facts never loaded, so there is no server to clean up
    // on.
    if (!facts_.port) return;
    dbtest::W(Open("")).Exec("DROP DATABASE IF EXISTS dbconn_test");
  }
  void SetUp() override {
    // Has to come before the first Open: a counter left in place would charge that connection a
    // slot, and with no slot free it would wait.
    ConfigDBConnBlock(nullptr);
    auto c = Open();
    ASSERT_FALSE(dbtest::W(c).Exec("DROP TABLE IF EXISTS t").second);
    // InnoDB is needed for the rollback and row lock tests. The nullable DATETIME, the unsigned
    // and the DOUBLE columns each give a different value type when read with bound arguments.
    ASSERT_FALSE(dbtest::W(c).Exec("CREATE TABLE t (id INT PRIMARY KEY, name VARCHAR(64), at DATETIME NULL, "
                         "u BIGINT UNSIGNED NULL, f DOUBLE NULL) ENGINE=InnoDB")
                     .second);
  }
  void TearDown() override { ConfigDBConnBlock(nullptr); }

  // Each call builds a pool of its own, so two results are two separate sessions, which the
  // visibility tests rely on. A server that cannot be reached shows up at the first statement, not
  // here.
  static DBConnPtr Open(const std::string& db = "dbconn_test", const std::string& opts = "") {
    auto [pool, err] = OpenDB("mysql", testsupport::ConnString(facts_, db, opts));
    EXPECT_FALSE(err) << err.Text();
    return NewDBConnWithDriverName(std::move(pool), "mysql", "mysql");
  }
  // Works only for statements without arguments, whose numbers arrive as text. A failed query or
  // an empty result gives -1, which no count, session id or lock wait used here can equal.
  static int64_t GetFirstValAsInt64Of(DBConn& c, const std::string& sql) {
    auto [rows, err] = c.Query(sql);
    EXPECT_FALSE(err) << err.Text();
    if (!rows || !rows->Next()) return -1;
    return std::stoll(std::get<std::string>(rows->Value(0)));
  }
  // Counts as the given connection sees the table: inside its transaction that includes its own
  // uncommitted rows, from another connection it does not. The condition is pasted into the SQL as
  // it stands.
  static int64_t Count(DBConn& c, const std::string& where = "1=1") {
    auto [rows, err] = c.Query("SELECT COUNT(*) FROM t WHERE " + where);
    EXPECT_FALSE(err) << err.Text();
    if (!rows || !rows->Next()) return -1;
    return std::stoll(std::get<std::string>(rows->Value(0)));
  }

  static testsupport::DbFacts facts_;
};
testsupport::DbFacts DBConnTest::facts_;

// Reads the same row both ways. Column u makes the difference plain: 18446744073709551615 comes as
// text without arguments and as uint64_t with one, a value too large for int64_t.
TEST_F(DBConnTest, PlainAndBoundStatements) {
  auto c = Open("dbconn_test", "parseTime=true&loc=Local");
  auto [n, err] = dbtest::W(c).ExecSql("INSERT INTO t (id, name, at, u, f) VALUES (1, '站点一', '2024-03-05 06:07:08', "
                             "18446744073709551615, 1.5), (2, 'two', NULL, NULL, NULL)");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(n, 2);
  // The quotes and the backslash need no escaping, because a bound value travels apart from the
  // statement text. The third row of the bound read below must return them unchanged.
  auto [res, err2] = dbtest::W(c).Exec("INSERT INTO t (id, name) VALUES (?, ?)", {int64_t{3}, std::string("it's \\ 'q'")});
  ASSERT_FALSE(err2) << err2.Text();
  EXPECT_EQ(res.rowsAffected, 1);

  // Without arguments every value is bytes, except times with parseTime.
  auto [rows, qerr] = c->Query("SELECT id, name, at, u, f FROM t WHERE id = 1");
  ASSERT_FALSE(qerr) << qerr.Text();
  ASSERT_TRUE(rows->Next());
  EXPECT_EQ(std::get<std::string>(rows->Value(0)), "1");
  EXPECT_EQ(std::get<std::string>(rows->Value(1)), "站点一");
  EXPECT_EQ(std::get<utils::Time>(rows->Value(2)), utils::Date(2024, 3, 5, 6, 7, 8, 0, utils::Location::Local()));
  EXPECT_EQ(std::get<std::string>(rows->Value(3)), "18446744073709551615");
  EXPECT_FALSE(rows->Next());

  // With arguments values come typed; NULL stays NULL.
  auto [brows, berr] = c->Query("SELECT id, name, at, u, f FROM t WHERE id >= ? ORDER BY id", {int64_t{1}});
  ASSERT_FALSE(berr) << berr.Text();
  // The row count is known before the first Next, so a query with arguments has its whole result
  // at hand by then.
  ASSERT_EQ(brows->RowCount(), 3u);
  ASSERT_TRUE(brows->Next());
  EXPECT_EQ(std::get<int64_t>(brows->Value(0)), 1);
  EXPECT_EQ(std::get<uint64_t>(brows->Value(3)), 18446744073709551615ull);
  EXPECT_EQ(std::get<double>(brows->Value(4)), 1.5);
  EXPECT_EQ(std::get<utils::Time>(brows->Value(2)), utils::Date(2024, 3, 5, 6, 7, 8, 0, utils::Location::Local()));
  ASSERT_TRUE(brows->Next());
  EXPECT_TRUE(std::holds_alternative<std::monostate>(brows->Value(2)));
  ASSERT_TRUE(brows->Next());
  EXPECT_EQ(std::get<std::string>(brows->Value(1)), "it's \\ 'q'");

  // Without parseTime a time column is text in both protocols.
  auto plain = Open();
  auto [trows, terr] = plain->Query("SELECT at FROM t WHERE id = ?", {int64_t{1}});
  ASSERT_FALSE(terr);
  ASSERT_TRUE(trows->Next());
  EXPECT_EQ(std::get<std::string>(trows->Value(0)), "2024-03-05 06:07:08");
}

// The callback's return value steers the read: true asks for the next row, and false ends it
// without an error. The optional counter receives the number of rows, 4 here.
TEST_F(DBConnTest, QueryEachHandsRowsOverOneByOne) {
  auto c = Open();
  ASSERT_FALSE(dbtest::W(c).Exec("INSERT INTO t (id, name) VALUES (1, 'a'), (2, NULL), (3, 'c'), (4, 'd')").second);
  std::vector<std::string> seen;
  size_t total = 0;
  auto err = c->QueryEach(
      "SELECT id, name FROM t ORDER BY id",
      [&](const std::vector<DbValue>& row) {
        seen.push_back(std::get<std::string>(row[0]) +
                       (std::holds_alternative<std::monostate>(row[1]) ? "-" : std::get<std::string>(row[1])));
        return true;
      },
      &total);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(seen, (std::vector<std::string>{"1a", "2-", "3c", "4d"}));
  EXPECT_EQ(total, 4u);
  // Stopping early drops the rest; the connection goes on.
  seen.clear();
  // After row 1 the list holds one entry and the callback returns true; after row 2 it holds two
  // and returns false. So exactly two of the four rows are collected.
  err = c->QueryEach("SELECT id FROM t ORDER BY id", [&](const std::vector<DbValue>& row) {
    seen.push_back(std::get<std::string>(row[0]));
    return seen.size() < 2;
  });
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(Count(*c), 4);
  // A failing query calls nothing.
  err = c->QueryEach("SELECT id FROM missing_table", [&](const std::vector<DbValue>&) {
    ADD_FAILURE();
    return true;
  });
  EXPECT_TRUE(err);
  EXPECT_EQ(Count(*c), 4);
}

// A kept connection comes back with its source's database (or none), whatever
// database a user chose with USE; session variables are gone as well.
TEST_F(DBConnTest, KeptConnectionComesBackWithItsSourceDatabase) {
  ASSERT_FALSE(dbtest::W(Open("")).Exec("CREATE DATABASE IF NOT EXISTS dbconn_other").second);
  // Folds both facts into one string, such as dbconn_other+@v. A user variable that was never set
  // reads as NULL, so the suffix appears only while @v survives; "?" stands for a failed read.
  auto database = [](DBConn& c) {
    auto [rows, err] = c.Query("SELECT DATABASE(), @v");
    EXPECT_FALSE(err) << err.Text();
    if (!rows || !rows->Next()) return std::string("?");
    const bool isNull = std::holds_alternative<std::monostate>(rows->Value(0));
    const bool varSet = !std::holds_alternative<std::monostate>(rows->Value(1));
    return (isNull ? std::string("NULL") : std::get<std::string>(rows->Value(0))) + (varSet ? "+@v" : "");
  };
  for (const std::string db : {"dbconn_test", ""}) {
    auto [source, err] = OpenConnSource("mysql", testsupport::ConnString(facts_, db));
    ASSERT_FALSE(err) << err.Text();
    const std::string want = db.empty() ? "NULL" : db;
    {
      auto c = NewDBConnWithDriverName(std::make_unique<DBPool>(source), "mysql", "mysql");
      EXPECT_EQ(database(*c), want);
      ASSERT_FALSE(dbtest::W(c).Exec("USE dbconn_other").second);
      ASSERT_FALSE(dbtest::W(c).Exec("SET @v = 1").second);
      EXPECT_EQ(database(*c), "dbconn_other+@v");
    }
    // The first connection was destroyed at the end of the block above, which gave its session
    // back to the source. This one shows what the next user receives.
    auto c = NewDBConnWithDriverName(std::make_unique<DBPool>(source), "mysql", "mysql");
    EXPECT_EQ(database(*c), want) << "source database \"" << db << "\"";
    c->Close();
    // With a source database the session is put back on it and reused, so one connection serves
    // both users. Without one, a session that has chosen dbconn_other is not kept, and a second is
    // opened.
    EXPECT_EQ(source->Opened(), db.empty() ? 2 : 1) << "a source with a database keeps its connection";
  }
  dbtest::W(Open("")).Exec("DROP DATABASE IF EXISTS dbconn_other");
}

// The socket path holds '/' itself, so the database name has to be taken from after the closing
// parenthesis. Asking the server proves it was really selected.
TEST_F(DBConnTest, UnixSocketForm) {
  auto [pool, err] = OpenDB("mysql", facts_.user + ":" + facts_.password + "@unix(" + facts_.socket + ")/dbconn_test");
  ASSERT_FALSE(err) << err.Text();
  auto c = NewDBConnWithDriverName(std::move(pool), "mysql", "mysql");
  auto [rows, qerr] = c->Query("SELECT DATABASE()");
  ASSERT_FALSE(qerr) << qerr.Text();
  ASSERT_TRUE(rows->Next());
  EXPECT_EQ(std::get<std::string>(rows->Value(0)), "dbconn_test");
}

// LastOperaError follows the latest statement: it equals the error of the failed CREATE, and the
// next statement that succeeds clears it.
TEST_F(DBConnTest, ErrorsKeepTheServerShape) {
  auto c = Open();
  auto [n, err] = dbtest::W(c).ExecSql("CREATE TABLE t (x INT)");
  EXPECT_EQ(n, 0);
  EXPECT_EQ(err.Text(), "Error 1050 (42S01): Table 't' already exists");
  EXPECT_EQ(c->LastOperaError(), err);
  EXPECT_FALSE(dbtest::W(c).ExecSql("SELECT 1 FROM t WHERE 1=0").second);  // a result set through Exec
  EXPECT_TRUE(c->LastOperaError().ok());
  auto [rows, qerr] = c->Query("SELECT nope FROM t WHERE id = ?", {int64_t{1}});
  EXPECT_EQ(DbErrorNumber(qerr), 1054u) << qerr.Text();
}

// Turns NO_BACKSLASH_ESCAPES on for the whole server. A new session copies the global sql_mode
// when it connects, so the connection under test must be opened after the change and has to drop
// the flag for itself.
TEST_F(DBConnTest, SessionIsUtf8mb4WithBackslashEscapesAndSingleStatements) {
  auto admin = Open();
  auto [r0, e0] = admin->Query("SELECT @@GLOBAL.sql_mode");
  ASSERT_FALSE(e0);
  ASSERT_TRUE(r0->Next());
  // Kept so that the server's global setting can be put back; it outlives this test's connections.
  const std::string oldMode = std::get<std::string>(r0->Value(0));
  ASSERT_FALSE(dbtest::W(admin).Exec("SET GLOBAL sql_mode = CONCAT(@@GLOBAL.sql_mode, ',NO_BACKSLASH_ESCAPES')").second);

  auto c = Open();
  auto [rows, err] = c->Query("SELECT @@SESSION.sql_mode, @@character_set_connection, @@character_set_client, "
                              "'a\\'b'");
  // Restored before the query's result is asserted: a failed assertion returns at once and would
  // leave the changed mode to later tests.
  dbtest::W(admin).Exec("SET GLOBAL sql_mode = ?", {oldMode});
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(rows->Next());
  EXPECT_EQ(std::get<std::string>(rows->Value(0)).find("NO_BACKSLASH_ESCAPES"), std::string::npos);
  EXPECT_EQ(std::get<std::string>(rows->Value(1)), "utf8mb4");
  EXPECT_EQ(std::get<std::string>(rows->Value(2)), "utf8mb4");
  // The literal parses only if the backslash escapes the quote. Otherwise the string would end
  // after the backslash and the statement would be a syntax error.
  EXPECT_EQ(std::get<std::string>(rows->Value(3)), "a'b");

  // The 4-byte character survives the round trip.
  ASSERT_FALSE(dbtest::W(c).Exec("INSERT INTO t (id, name) VALUES (9, '\xF0\x9F\x9A\x80')").second);
  auto [r2, e2] = c->Query("SELECT name FROM t WHERE id = 9");
  ASSERT_TRUE(r2 && r2->Next());
  EXPECT_EQ(std::get<std::string>(r2->Value(0)), "\xF0\x9F\x9A\x80");

  // Two statements in one text are refused.
  EXPECT_EQ(DbErrorNumber(dbtest::W(c).Exec("INSERT INTO t (id) VALUES (10); DELETE FROM t").second), 1064u);
  // Only row 9 is left, so neither half of the refused text ran: no row 10 was added, and the
  // DELETE removed nothing.
  EXPECT_EQ(Count(*c), 1);
}

// A slot is taken when the connection object is made and returned by Close or destruction. With
// all 40 in use, making one more blocks its thread, which is why the extra one is opened in a
// separate thread.
TEST_F(DBConnTest, TheFortyFirstConnectionWaitsForAClose) {
  auto counter = utils::NewBlockCounter(40);
  ConfigDBConnBlock(counter);
  std::vector<DBConnPtr> open;
  for (int i = 0; i < 40; ++i) {
    open.push_back(Open());
    ASSERT_FALSE(open.back()->Ping()) << i;
  }
  EXPECT_EQ(counter->UseCnt(), 40);

  auto opened = std::async(std::launch::async, [] {
    auto c = Open();
    return !c->Ping() && c->Block() != nullptr;
  });
  // Waits until the other thread is counted as waiting. Without this the timeout check below could
  // pass merely because that thread had not started.
  ASSERT_TRUE(testsupport::Eventually([&] { return counter->Waiting() == 1; }));
  EXPECT_EQ(opened.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);

  // Close gives the slot back although the object stays in the vector. Its later destruction must
  // not give it back again, or the final count would not be 0.
  EXPECT_FALSE(open.front()->Close());
  EXPECT_EQ(open.front()->Block(), nullptr);
  ASSERT_EQ(opened.wait_for(testsupport::Scaled(std::chrono::seconds(30))), std::future_status::ready);
  EXPECT_TRUE(opened.get());
  open.clear();  // destruction gives every slot back
  EXPECT_EQ(counter->UseCnt(), 0);
}

TEST_F(DBConnTest, SlotShowsTheLastStatementMasked) {
  // Made before a counter is set, so it has no slot; the counter applies only to connections made
  // afterwards. Statements must run without one as well.
  auto noCounter = Open();
  EXPECT_EQ(noCounter->Block(), nullptr);
  ASSERT_FALSE(noCounter->Query("SELECT 1").second);

  auto counter = utils::NewBlockCounter(2);
  ConfigDBConnBlock(counter);
  auto c = Open();
  ASSERT_NE(c->Block(), nullptr);
  // The hook swaps the text just before it runs, and the bound argument stays: 1 = ? with 1
  // returns the row 2. The slot is still expected to show the caller's text, not the hook's.
  c->OnQrySQLFunc = [](std::string* sql, const SqlArgs&) { *sql = "SELECT 2 FROM DUAL WHERE 1 = ?"; };
  const std::string text = "SELECT 1 FROM t WHERE name = 'pw-s3cret' OR id = ?";
  auto [rows, err] = c->Query(text, {int64_t{1}});
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(rows->Next());
  EXPECT_EQ(std::get<int64_t>(rows->Value(0)), 2);  // the hook's text ran

  const std::string info = c->Block()->DebugInfo();
  // The description is '[', 19 characters, "]:" at position 20 and then the statement from
  // position 22, so 22 is the shortest length the checks below can index.
  ASSERT_GE(info.size(), 22u);
  EXPECT_EQ(info[0], '[');
  EXPECT_EQ(info.substr(20, 2), "]:");
  EXPECT_EQ(info.substr(22), "SELECT 1 FROM t WHERE name = '?' OR id = ?");  // the caller's text
  EXPECT_EQ(counter->String().find("s3cret"), std::string::npos);
  EXPECT_NE(counter->String().find("name = '?'"), std::string::npos);
}

// INSERT ME is not valid SQL, so both statements succeed only if the hook replaces the text on the
// pool's route and on the transaction's. The hook is handed the original text each time.
TEST_F(DBConnTest, ExecHookRewritesInPoolAndTransaction) {
  auto c = Open();
  std::vector<std::string> seen;
  c->OnExecSQLFunc = [&](std::string* sql, const SqlArgs& args) {
    seen.push_back(*sql);
    if (*sql == "INSERT ME") *sql = "INSERT INTO t (id, name) VALUES (?, 'hooked')";
    EXPECT_EQ(args.size(), 1u);
  };
  ASSERT_FALSE(dbtest::W(c).Exec("INSERT ME", {int64_t{1}}).second);
  ASSERT_FALSE(dbtest::W(c).BeginTrans());
  ASSERT_FALSE(dbtest::W(c).Exec("INSERT ME", {int64_t{2}}).second);
  ASSERT_FALSE(dbtest::W(c).Commit());
  EXPECT_EQ(seen, (std::vector<std::string>{"INSERT ME", "INSERT ME"}));
  EXPECT_EQ(Count(*c, "name = 'hooked'"), 2);
}

TEST_F(DBConnTest, Transactions) {
  auto c = Open();
  auto other = Open();
  // Commit and RollBack without an open transaction are errors, while AutoDoneTrans then does
  // nothing and succeeds.
  EXPECT_EQ(dbtest::W(c).Commit().Text(), "None tx!");
  EXPECT_EQ(dbtest::W(c).RollBack().Text(), "None tx!");
  EXPECT_TRUE(dbtest::W(c).AutoDoneTrans().ok());

  // The outcome follows the last statement, not the first failure.
  struct Case {
    const char* first;
    const char* second;
    int64_t kept;
  };
  // In the first row a failure is followed by a good insert, so AutoDoneTrans commits and 1 row
  // stays. In the second a good insert is followed by a failure, so it rolls back and 0 stay.
  const Case cases[] = {
      {"INSERT INTO nope VALUES (1)", "INSERT INTO t (id) VALUES (1)", 1},
      {"INSERT INTO t (id) VALUES (2)", "INSERT INTO nope VALUES (1)", 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.first);
    ASSERT_FALSE(dbtest::W(other).Exec("DELETE FROM t").second);
    ASSERT_FALSE(dbtest::W(c).BeginTrans());
    EXPECT_TRUE(c->InTrans());
    dbtest::W(c).Exec(k.first);
    dbtest::W(c).Exec(k.second);
    EXPECT_EQ(Count(*other), 0);  // not visible before the end
    // Reports whether the ending itself worked: it returns no error even when it chose to roll
    // back.
    EXPECT_FALSE(dbtest::W(c).AutoDoneTrans());
    EXPECT_FALSE(c->InTrans());
    EXPECT_EQ(Count(*other), k.kept);
  }

  ASSERT_FALSE(dbtest::W(c).BeginTrans());
  ASSERT_FALSE(dbtest::W(c).Exec("INSERT INTO t (id) VALUES (5)").second);
  ASSERT_FALSE(dbtest::W(c).RollBack());
  EXPECT_EQ(Count(*other, "id = 5"), 0);

  // Close rolls back and frees the slot.
  auto counter = utils::NewBlockCounter(1);
  // One slot is enough because c and other were made before the counter and hold none. Another
  // Open while d is alive would wait.
  ConfigDBConnBlock(counter);
  auto d = Open();
  ASSERT_FALSE(dbtest::W(d).BeginTrans());
  ASSERT_FALSE(dbtest::W(d).Exec("INSERT INTO t (id) VALUES (6)").second);
  EXPECT_FALSE(d->Close());
  EXPECT_EQ(counter->UseCnt(), 0);
  EXPECT_EQ(Count(*other, "id = 6"), 0);
  EXPECT_TRUE(d->Query("SELECT 1").second);  // closed
}

// Resetfunc points both routes back to the pool while the transaction stays
// open: queries and statements then run outside it, and it still ends by
// Commit or RollBack.
TEST_F(DBConnTest, ResetfuncRoutesAroundTheOpenTransaction) {
  auto c = Open();
  auto other = Open();
  // Tells which session the current route leads to, which is how the test sees whether a statement
  // runs inside or beside the transaction.
  auto connId = [&] {
    auto [rows, err] = c->Query("SELECT CONNECTION_ID()");
    EXPECT_FALSE(err) << err.Text();
    return rows && rows->Next() ? std::get<std::string>(rows->Value(0)) : std::string();
  };
  const std::string own = connId();
  ASSERT_FALSE(dbtest::W(c).BeginTrans());
  ASSERT_FALSE(dbtest::W(c).Exec("INSERT INTO t (id) VALUES (1)").second);
  EXPECT_EQ(Count(*c), 1);
  c->Resetfunc();
  EXPECT_TRUE(c->InTrans());
  // The same object counted 1 just before. The query now runs on another session, where the
  // uncommitted row does not show.
  EXPECT_EQ(Count(*c), 0);  // the pool does not see the open transaction
  ASSERT_FALSE(dbtest::W(c).Exec("INSERT INTO t (id) VALUES (2)").second);
  EXPECT_EQ(Count(*other, "id = 2"), 1);  // not part of the transaction
  // The connection's own session is still held by the open transaction, so the pool has to serve
  // this query from a different one.
  EXPECT_NE(connId(), own);
  ASSERT_FALSE(dbtest::W(c).RollBack());
  EXPECT_FALSE(c->InTrans());
  // The rollback removed row 1. Row 2 went through the pool and was committed on its own, so it
  // stays.
  EXPECT_EQ(Count(*other), 1);
  EXPECT_EQ(connId(), own);  // back on the connection's own session

  ASSERT_FALSE(dbtest::W(c).BeginTrans());
  ASSERT_FALSE(dbtest::W(c).Exec("INSERT INTO t (id) VALUES (3)").second);
  c->Resetfunc();
  // Commit still reaches the transaction after the routes were reset, so row 3 lands.
  ASSERT_FALSE(dbtest::W(c).Commit());
  EXPECT_EQ(Count(*other, "id = 3"), 1);
}

// A connection the server dropped is made again by the next statement, but
// never inside a transaction: later statements there must not autocommit.
TEST_F(DBConnTest, LostConnectionReconnectsOnlyOutsideATransaction) {
  auto admin = Open();
  auto c = Open();
  // Ends c's session from a second client. c does not notice until its next statement, so that
  // statement is the one that fails.
  auto kill = [&] {
    auto [rows, err] = c->Query("SELECT CONNECTION_ID()");
    ASSERT_FALSE(err) << err.Text();
    ASSERT_TRUE(rows->Next());
    ASSERT_FALSE(dbtest::W(admin).Exec("KILL " + std::get<std::string>(rows->Value(0))).second);
  };
  // A killed session can show up in two ways: as a client-side network error, or as the server's
  // own error 1927, which is not in the network range.
  auto gone = [](const utils::Error& e) { return IsNetworkError(e) || DbErrorNumber(e) == 1927; };
  kill();
  utils::Error lost = dbtest::W(c).Exec("INSERT INTO t (id) VALUES (1)").second;
  EXPECT_TRUE(gone(lost)) << lost.Text();
  EXPECT_FALSE(dbtest::W(c).Exec("INSERT INTO t (id) VALUES (2)").second);  // connected again
  EXPECT_EQ(Count(*admin, "id = 2"), 1);

  ASSERT_FALSE(dbtest::W(c).BeginTrans());
  ASSERT_FALSE(dbtest::W(c).Exec("INSERT INTO t (id) VALUES (3)").second);
  kill();
  EXPECT_TRUE(gone(dbtest::W(c).Exec("INSERT INTO t (id) VALUES (4)").second));
  // Refused rather than sent on a new session: there it would commit by itself, without row 3 that
  // went down with the transaction.
  EXPECT_TRUE(gone(dbtest::W(c).Exec("INSERT INTO t (id) VALUES (5)").second));  // still refused
  // The ending fails as lost but still closes the transaction on this side. Only after that may a
  // statement connect again, as row 6 does.
  EXPECT_TRUE(gone(dbtest::W(c).AutoDoneTrans()));
  EXPECT_FALSE(c->InTrans());
  EXPECT_EQ(Count(*admin, "id >= 3"), 0);
  EXPECT_FALSE(dbtest::W(c).Exec("INSERT INTO t (id) VALUES (6)").second);
  // Exactly one row: 3 was lost with its session, 4 and 5 never ran, and 6 was written after the
  // reconnect.
  EXPECT_EQ(Count(*admin, "id >= 3"), 1);
}

// Every loss reaches the source's observer, whatever statement met it: the
// session lost, whether a transaction was open on it (its ROLLBACK
// included) and when its failing call began; a connection that cannot be made is
// told without a session. A lowered lock wait holds on a session made
// anew.
TEST_F(DBConnTest, LossesReachTheSourcesObserverAndTheSettingsHoldOnANewSession) {
  auto admin = Open();
  auto [source, err] = OpenConnSource("mysql", testsupport::ConnString(facts_, "dbconn_test"));
  ASSERT_FALSE(err) << err.Text();
  // Declared before c, so it is destroyed after c and the observer's reference stays valid while c
  // is being torn down.
  std::vector<ConnLoss> losses;
  source->SetLossObserver([&](const ConnLoss& l) { losses.push_back(l); });
  auto c = NewDBConnWithDriverName(std::make_unique<DBPool>(source), "mysql", "mysql");
  c->Pool()->LowerLockWait(2);
  auto wait = [&] { return GetFirstValAsInt64Of(*c, "SELECT @@innodb_lock_wait_timeout"); };
  auto id = [&] { return GetFirstValAsInt64Of(*c, "SELECT CONNECTION_ID()"); };
  auto kill = [&](int64_t victim) { ASSERT_FALSE(dbtest::W(admin).Exec("KILL " + std::to_string(victim)).second); };
  EXPECT_EQ(wait(), 2);
  int64_t first = id();
  kill(first);
  // Taken after the kill and before the failing call, so the reported time can be checked against
  // the start of that call.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(dbtest::W(c).Exec("INSERT INTO t (id) VALUES (1)").second);  // lost outside a transaction
  ASSERT_EQ(losses.size(), 1u);
  EXPECT_EQ(losses[0].sessionId, static_cast<uint64_t>(first));
  EXPECT_FALSE(losses[0].inTx);
  EXPECT_GE(losses[0].at, before);
  // This query is what makes the new session; the value 2 shows that the lowered wait was applied
  // again before it ran.
  EXPECT_EQ(wait(), 2) << "the lowered wait holds on the session made anew";

  ASSERT_FALSE(dbtest::W(c).BeginTrans());
  ASSERT_FALSE(dbtest::W(c).Exec("INSERT INTO t (id) VALUES (2)").second);
  // Read inside the transaction, so it is the id of the session that carries it and the one the
  // loss must name.
  const int64_t second = id();
  kill(second);
  EXPECT_TRUE(dbtest::W(c).RollBack());  // lost at the ROLLBACK
  ASSERT_EQ(losses.size(), 2u);
  EXPECT_EQ(losses[1].sessionId, static_cast<uint64_t>(second));
  EXPECT_TRUE(losses[1].inTx);

  auto [down, derr] = OpenConnSource("mysql", "tavo:x@tcp(127.0.0.1:1)/main?timeout=2s");
  ASSERT_FALSE(derr);
  std::vector<ConnLoss> refused;
  down->SetLossObserver([&](const ConnLoss& l) { refused.push_back(l); });
  auto d = NewDBConnWithDriverName(std::make_unique<DBPool>(down), "mysql", "mysql");
  // A connection object does not connect until it is used. The ping makes the attempt, and its
  // failure is reported with session 0 because no session ever existed.
  EXPECT_TRUE(d->Ping());
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].sessionId, 0u);
}

// Every session waits for a row lock a third of readTimeout at most (5 s
// without one, none below 3 s), however it was made; a user lowers its own
// and goes back. A session lost in a transaction is reported as such.
// Every connection given back is kept for the next user, as many as were
// in use at once.
TEST_F(DBConnTest, LockWaitFollowsReadTimeoutALossInATransactionIsToldAndConnectionsAreKept) {
  struct Case {
    const char* opts;
    int64_t wait;
  };
  // A third of 30s would be 10, so the cap of 5 applies; 6s gives 2; 2s is under 3 and gives 0.
  for (const Case& k : {Case{"", 5}, Case{"readTimeout=30s", 5}, Case{"readTimeout=6s", 2}, Case{"readTimeout=2s", 0}}) {
    SCOPED_TRACE(k.opts);
    auto [source, err] = OpenConnSource("mysql", testsupport::ConnString(facts_, "dbconn_test", k.opts));
    ASSERT_FALSE(err) << err.Text();
    auto c = NewDBConnWithDriverName(std::make_unique<DBPool>(source), "mysql", "mysql");
    EXPECT_EQ(c->Pool()->LockWait(), k.wait);
    EXPECT_EQ(GetFirstValAsInt64Of(*c, "SELECT @@innodb_lock_wait_timeout"), k.wait);
    // Both settings matter: the InnoDB one bounds waits for rows, this one waits for table and
    // metadata locks.
    EXPECT_EQ(GetFirstValAsInt64Of(*c, "SELECT @@lock_wait_timeout"), k.wait);
    ASSERT_FALSE(c->Close());
    // Kept and reset for the next user: the same rule.
    auto again = NewDBConnWithDriverName(std::make_unique<DBPool>(source), "mysql", "mysql");
    // Skipped when the wait is already 0, since the argument would be -1, which means going back
    // to the source's own value. The expected value below is clamped to 0 for the same case.
    if (k.wait > 0) again->Pool()->LowerLockWait(k.wait - 1);
    EXPECT_EQ(GetFirstValAsInt64Of(*again, "SELECT @@innodb_lock_wait_timeout"), std::max<int64_t>(k.wait - 1, 0));
    EXPECT_EQ(GetFirstValAsInt64Of(*again, "SELECT @@lock_wait_timeout"), std::max<int64_t>(k.wait - 1, 0));
    again->Pool()->LowerLockWait(-1);
    EXPECT_EQ(GetFirstValAsInt64Of(*again, "SELECT @@innodb_lock_wait_timeout"), k.wait);
    EXPECT_EQ(GetFirstValAsInt64Of(*again, "SELECT @@lock_wait_timeout"), k.wait);
    // One connection served both users, so the values read above come from a session that was
    // reset and not from a fresh one.
    EXPECT_EQ(source->Opened(), 1);
  }

  auto admin = Open();
  auto [source, err] = OpenConnSource("mysql", testsupport::ConnString(facts_, "dbconn_test"));
  ASSERT_FALSE(err);
  std::vector<ConnLoss> losses;
  source->SetLossObserver([&](const ConnLoss& l) { losses.push_back(l); });
  auto c = NewDBConnWithDriverName(std::make_unique<DBPool>(source), "mysql", "mysql");
  ASSERT_FALSE(dbtest::W(c).BeginTrans());
  ASSERT_FALSE(dbtest::W(admin).Exec("KILL " + std::to_string(c->SessionId())).second);
  EXPECT_TRUE(dbtest::W(c).Exec("INSERT INTO t (id) VALUES (3)").second);
  // The transaction remembers the loss as its fault, so a caller can ask for the cause later and
  // see that it is transient.
  EXPECT_TRUE(dbutils::IsTransient(c->TxFault())) << c->TxFault().Text();
  EXPECT_TRUE(dbtest::W(c).RollBack());
  // The failed statement and the failed RollBack both met the same dead session, yet the observer
  // hears of it once.
  ASSERT_EQ(losses.size(), 1u);
  EXPECT_TRUE(losses[0].inTx);

  std::vector<DBConnPtr> many;
  for (int i = 0; i < 24; i++) {
    many.push_back(NewDBConnWithDriverName(std::make_unique<DBPool>(source), "mysql", "mysql"));
    // The ping is needed: without a statement no session would be made, and there would be nothing
    // to keep. All 24 are held together so that the source must open one for each.
    ASSERT_FALSE(many.back()->Ping());
  }
  many.clear();
  // Exactly 24, as c lost its session above and has none to give back.
  EXPECT_EQ(source->IdleCount(), 24u);
}

// A table another client holds (LOCK TABLES, a global read lock) is a lock
// wait like a held row, on a first and on a reused session, with and
// without readTimeout: answered 1205 within the session's lock wait, never
// a lost connection at the read timeout.
TEST_F(DBConnTest, HeldTableIsALockWaitOnEverySession) {
  struct Case {
    const char* opts;
    const char* hold;
    bool reused;
    int wait;
  };
  // The wait is 5 without a read timeout, and 2 where a third of 6s applies. The second lock form
  // is server-wide and blocks writes to every table, not just t.
  const Case cases[] = {
      {"", "LOCK TABLES t READ", false, 5},
      {"readTimeout=6s", "LOCK TABLES t READ", true, 2},
      {"readTimeout=6s", "FLUSH TABLES WITH READ LOCK", true, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.opts) + " " + k.hold);
    auto [source, err] = OpenConnSource("mysql", testsupport::ConnString(facts_, "dbconn_test", k.opts));
    ASSERT_FALSE(err) << err.Text();
    // A first user connects and closes, leaving an idle session in the source that c then takes
    // over. This covers the settings after a reset and not only after a connect.
    if (k.reused) {
      auto first = NewDBConnWithDriverName(std::make_unique<DBPool>(source), "mysql", "mysql");
      ASSERT_FALSE(first->Ping());
      ASSERT_FALSE(first->Close());
    }
    // Comes from a pool of its own, so it does not disturb the Opened and Reused counts of the
    // source under test.
    auto holder = Open();
    ASSERT_FALSE(dbtest::W(holder).Exec(k.hold).second);
    auto c = NewDBConnWithDriverName(std::make_unique<DBPool>(source), "mysql", "mysql");
    const auto t0 = std::chrono::steady_clock::now();
    auto [res, werr] = dbtest::W(c).Exec("INSERT INTO t (id) VALUES (1)");
    const auto took = std::chrono::steady_clock::now() - t0;
    // Released before the results are checked, and it undoes both lock forms. While the lock is
    // held, the write further down would time out as well.
    ASSERT_FALSE(dbtest::W(holder).Exec("UNLOCK TABLES").second);
    EXPECT_EQ(DbErrorNumber(werr), 1205u) << werr.Text();
    EXPECT_TRUE(IsLockConflict(werr));
    EXPECT_GE(took, std::chrono::seconds(k.wait));
    // The upper bound separates a lock wait from a read timeout: with readTimeout=6s the answer is
    // due between 2s and 3.5s, before scaling.
    EXPECT_LT(took, std::chrono::seconds(k.wait) + testsupport::Scaled(std::chrono::milliseconds(1500)));
    EXPECT_EQ(source->Reused(), k.reused ? 1 : 0);
    // The session is still the same one and writes once the table is let go.
    EXPECT_FALSE(dbtest::W(c).Exec("INSERT INTO t (id) VALUES (1)").second);
    EXPECT_EQ(source->Opened(), 1);
    // The next case inserts id 1 again and would otherwise fail on the primary key.
    ASSERT_FALSE(dbtest::W(c).Exec("DELETE FROM t").second);
  }
}

TEST_F(DBConnTest, UnreachableServerGivesNetworkErrorWithoutSecrets) {
  // A port that was just free: nothing listens there.
  auto [pool, err] = OpenDB("mysql", "tavo:s3cretPW@tcp(127.0.0.1:1)/main?timeout=2s");
  ASSERT_FALSE(err);  // opening does not reach the server
  auto c = NewDBConnWithDriverName(std::move(pool), "mysql", "mysql");
  utils::Error e = c->Ping();
  ASSERT_TRUE(e);
  EXPECT_TRUE(IsNetworkError(e)) << e.Text();
  // A search limited to position 0 is a test for the beginning: the text must start with a client
  // error number of the 200x group.
  EXPECT_EQ(e.Text().rfind("Error 200", 0), 0u) << e.Text();
  auto [n, xerr] = dbtest::W(c).ExecSql("SELECT 1");
  EXPECT_TRUE(IsNetworkError(xerr));
  EXPECT_EQ(xerr.Text().find("s3cretPW"), std::string::npos);

  // A wrong password is refused by the server, not a network error.
  auto w = NewDBConnWithDriverName(
      OpenDB("mysql", facts_.user + ":wrong-s3cretPW@tcp(" + facts_.host + ":" + std::to_string(facts_.port) + ")/")
          .first,
      "mysql", "mysql");
  utils::Error denied = w->Ping();
  // This error comes from a server that answered, so it must not be treated as a network failure,
  // which would suggest that trying again might help.
  EXPECT_EQ(DbErrorNumber(denied), 1045u) << denied.Text();
  EXPECT_FALSE(IsNetworkError(denied));
  EXPECT_EQ(denied.Text().find("s3cretPW"), std::string::npos);
}

// Each error provoked for real: the masked text is the raw text with only
// the value (when the error shows one) replaced by "?", so every name the
// server or the client quotes, and the server's address, stay.
TEST_F(DBConnTest, MaskedErrorsKeepNamesAndLoseValues) {
  auto c = Open();
  ASSERT_FALSE(dbtest::W(c).Exec("DROP TABLE IF EXISTS e").second);
  ASSERT_FALSE(dbtest::W(c).Exec("CREATE TABLE e (id INT PRIMARY KEY, name VARCHAR(8), n INT, d DATE, k ENUM('a','b'), "
                       "UNIQUE KEY uk_name (name))")
                   .second);
  // Gives the duplicate key rows something to collide with: they insert id 2 with the same name,
  // so uk_name is what they violate.
  ASSERT_FALSE(dbtest::W(c).Exec("INSERT INTO e (id, name) VALUES (1, 's3cret')").second);
  struct Case {
    unsigned number;
    std::string sql;
    SqlArgs args;
    std::string value;  // quoted in the raw text, masked; "" when none
    std::string name;   // kept
  };
  const Case cases[] = {
      {1054, "SELECT nope FROM e WHERE name = 's3cret'", {}, "", "'nope'"},
      {1146, "SELECT * FROM missing_e WHERE name = 's3cret'", {}, "", "'dbconn_test.missing_e'"},
      {1049, "USE nodb_e", {}, "", "'nodb_e'"},
      {1062, "INSERT INTO e (id, name) VALUES (2, 's3cret')", {}, "s3cret", "'uk_name'"},
      {1062, "INSERT INTO e (id, name) VALUES (?, ?)", {int64_t{2}, std::string("s3cret")}, "s3cret", "'uk_name'"},
      {1366, "INSERT INTO e (id, n) VALUES (3, 's3cret')", {}, "s3cret", "`dbconn_test`.`e`.`n`"},
      {1366, "INSERT INTO e (id, n) VALUES (?, ?)", {int64_t{3}, std::string("s3cret")}, "s3cret", "`e`.`n`"},
      {1292, "INSERT INTO e (id, d) VALUES (4, 's3cret')", {}, "s3cret", "`dbconn_test`.`e`.`d`"},
      {1406, "INSERT INTO e (id, name) VALUES (5, 's3cret-too-long')", {}, "", "'name'"},
      {1265, "INSERT INTO e (id, k) VALUES (6, 's3cret')", {}, "", "'k'"},
      {1064, "SELECT id FROM e WHERE id = = 's3cret'", {}, "= 's3cret'", "near '?' at line 1"},
  };
  for (const auto& k : cases) {
    // Statements without arguments go out as text, the others as bound statements. Some errors
    // appear both ways because the text and the names quoted in them can differ.
    auto err = k.args.empty() ? dbtest::W(c).Exec(k.sql).second : dbtest::W(c).Exec(k.sql, k.args).second;
    ASSERT_EQ(DbErrorNumber(err), k.number) << k.sql << ": " << err.Text();
    // The expectation is built from the message the server really sent, so the test does not
    // depend on its full wording.
    std::string want = err.Text();
    if (!k.value.empty()) {
      const size_t at = want.find("'" + k.value + "'");
      ASSERT_NE(at, std::string::npos) << err.Text();
      // The 2 covers the quotes around the value: 's3cret' is 8 characters and becomes '?'. In the
      // syntax error row the value contains quotes of its own, and the whole fragment is replaced
      // in one piece.
      want.replace(at, k.value.size() + 2, "'?'");
    }
    const std::string masked = MaskSqlErrorForDiagnostics(err.Text());
    EXPECT_EQ(masked, want) << k.sql;
    EXPECT_NE(masked.find(k.name), std::string::npos) << masked;
    EXPECT_EQ(masked.find("s3cret"), std::string::npos) << masked;
  }
}

TEST_F(DBConnTest, MaskedConnectionErrorsKeepTheServerAndTheUser) {
  // Accepts one connection and closes it before the server's greeting.
  struct MuteServer {
    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    int port = 0;
    std::thread closer;
    // Binds to port 0, so the system picks a free port, and getsockname reads it back. If any step
    // fails, port stays 0, no thread is started, and the assertion after the struct stops the
    // test.
    MuteServer() {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      socklen_t len = sizeof a;
      if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(lfd, 4) != 0 ||
          ::getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        return;
      }
      port = ntohs(a.sin_port);
      // Serves a single connection, which is all its one row in the table uses. The descriptor is
      // copied into the thread.
      closer = std::thread([fd = lfd] {
        int c = ::accept(fd, nullptr, nullptr);
        if (c >= 0) ::close(c);
      });
    }
    ~MuteServer() {
      ::shutdown(lfd, SHUT_RDWR);  // wakes an accept still waiting
      // The order matters: the shutdown wakes the thread, the join waits for it, and only then is
      // the descriptor closed, so the thread never works on a closed or reused number.
      if (closer.joinable()) closer.join();
      ::close(lfd);
    }
  } mute;
  ASSERT_NE(mute.port, 0);

  const std::string server = facts_.host + ":" + std::to_string(facts_.port);
  struct Case {
    std::string conn;
    unsigned number;    // 0: any network error
    std::string shown;  // kept
  };
  const Case cases[] = {
      {"tavo:s3cretPW@tcp(127.0.0.1:1)/?timeout=2s", 0, ", server 127.0.0.1:1"},
      {"tavo:s3cretPW@tcp(127.0.0.1:" + std::to_string(mute.port) + ")/?timeout=2s", 2013,
       ", server 127.0.0.1:" + std::to_string(mute.port)},
      {"tavo:s3cretPW@unix(/nonexistent-e/m.sock)/", 2002, "'/nonexistent-e/m.sock' (2), server /nonexistent-e/m.sock"},
      {facts_.user + ":wrong-s3cretPW@tcp(" + server + ")/", 1045, "'" + facts_.user + "'@'127.0.0.1'"},
      {facts_.user + ":" + facts_.password + "@tcp(" + server + ")/nodb_e", 1049, "'nodb_e'"},
      // No ':' in the credentials: the server would quote the password as
      // the user name.
      {"kit;s3cretPW@tcp(" + server + ")/", 1045, "'***'@'127.0.0.1' (using password: NO)" + std::string(kNoColonNote)},
      {"s3cretPW@tcp(" + server + ")/", 1045, "'***'@'127.0.0.1' (using password: NO)" + std::string(kNoColonNote)},
      {"kit s3cretPW@tcp(" + server + ")/", 1045, "'***'@'127.0.0.1'"},
      {"kit=s3cretPW@tcp(" + server + ")/", 1045, "'***'@'127.0.0.1'"},
  };
  for (const auto& k : cases) {
    auto [pool, oerr] = OpenDB("mysql", k.conn);
    ASSERT_FALSE(oerr) << oerr.Text();
    utils::Error err = NewDBConnWithDriverName(std::move(pool), "mysql", "mysql")->Ping();
    if (k.number) {
      EXPECT_EQ(DbErrorNumber(err), k.number) << err.Text();
    } else {
      EXPECT_TRUE(IsNetworkError(err)) << err.Text();
    }
    const std::string masked = MaskSqlErrorForDiagnostics(err.Text());
    // Masking must change nothing here: the password is already absent from the connection error,
    // and the server, socket, user and database names have to stay readable.
    EXPECT_EQ(masked, err.Text());
    EXPECT_NE(masked.find(k.shown), std::string::npos) << masked;
    EXPECT_EQ(masked.find("s3cret"), std::string::npos) << masked;
  }
}

// Walks one connection through the ways a WriteTxn can end. Ids are reused deliberately: row 3 is
// inserted in two blocks, which works only because the first attempt was rolled back and left no
// key behind.
TEST_F(DBConnTest, WriteTxnLandsAtCommitAndNotBeforeOrWhenLeftOpen) {
  auto c = Open();
  {
    WriteTxn tx = dbtest::Txn(*c);
    ASSERT_FALSE(tx.BeginError());
    ASSERT_FALSE(tx.Write().ExecSql("INSERT INTO t (id, name) VALUES (1, 'a')").second);
    // A single statement on the connection joins the open transaction.
    WriteTxn one = dbtest::Txn(*c, WriteTxn::kAutocommit);
    ASSERT_FALSE(one.Write().ExecSql("INSERT INTO t (id, name) VALUES (2, 'b')").second);
    // A fresh connection sees neither row, so the statement made through the autocommit handle did
    // not commit on its own while the outer transaction was open.
    EXPECT_EQ(Count(*Open()), 0);
    EXPECT_FALSE(tx.Commit());
    EXPECT_FALSE(tx.Open());
    EXPECT_FALSE(c->InTrans());
    // Ended, its Writer runs nothing (no statement in autocommit after it).
    EXPECT_TRUE(tx.Write().ExecSql("INSERT INTO t (id, name) VALUES (9, 'z')").second);
    // An ended WriteTxn cannot be restarted through its Writer either.
    EXPECT_TRUE(tx.Write().BeginTrans());
  }
  EXPECT_EQ(Count(*Open()), 2);
  {
    WriteTxn tx = dbtest::Txn(*c);
    ASSERT_FALSE(tx.Write().ExecSql("INSERT INTO t (id, name) VALUES (3, 'c')").second);
    EXPECT_FALSE(tx.RollBack());
    EXPECT_TRUE(tx.Write().ExecSql("INSERT INTO t (id, name) VALUES (9, 'z')").second);
  }
  EXPECT_FALSE(c->InTrans());
  EXPECT_EQ(Count(*Open()), 2);
  {
    WriteTxn tx = dbtest::Txn(*c);
    ASSERT_FALSE(tx.Write().ExecSql("INSERT INTO t (id, name) VALUES (3, 'c')").second);
  }  // left open: rolled back
  EXPECT_FALSE(c->InTrans());
  EXPECT_EQ(Count(*Open()), 2);
  // Autocommit: each statement lands alone, nothing to end.
  WriteTxn each = dbtest::Txn(*c, WriteTxn::kAutocommit);
  ASSERT_FALSE(each.Write().ExecSql("INSERT INTO t (id, name) VALUES (4, 'd')").second);
  EXPECT_FALSE(c->InTrans());
  // Rows 1, 2 and 4. Row 9 was refused both times, and row 3 was rolled back both times.
  EXPECT_EQ(Count(*Open()), 3);
}

TEST_F(DBConnTest, AHeldRowIsTheWriteTxnsFaultWhetherOrNotItsCallerLooked) {
  auto c = Open();
  auto holder = Open();
  auto hw = dbtest::W(holder);
  // Inserted before the transaction begins, so the row is already committed. The UPDATE inside the
  // transaction then holds its lock until the rollback at the end.
  ASSERT_FALSE(hw.ExecSql("INSERT INTO t (id, name) VALUES (1, 'a')").second);
  ASSERT_FALSE(hw.BeginTrans());
  ASSERT_FALSE(hw.ExecSql("UPDATE t SET name = 'h' WHERE id = 1").second);
  // With a wait of 0 the conflict is reported at once instead of after the session's usual lock
  // wait.
  c->Pool()->LowerLockWait(0);
  WriteTxn tx = dbtest::Txn(*c);
  ASSERT_FALSE(tx.BeginError());
  EXPECT_FALSE(tx.Fault());
  (void)tx.Write().ExecSql("UPDATE t SET name = 'w' WHERE id = 1");  // its error not looked at
  // The transaction records the conflict by itself, so a caller that ignored the statement's error
  // can still find it before deciding how to end.
  EXPECT_TRUE(IsLockConflict(tx.Fault())) << tx.Fault().Text();
  EXPECT_FALSE(tx.RollBack());
  EXPECT_FALSE(c->InTrans());
  ASSERT_FALSE(hw.RollBack());
  // Neither 'h' nor 'w' is left: both transactions were rolled back, and the row has its first
  // value.
  EXPECT_EQ(Count(*Open(), "name = 'a'"), 1);
}

TEST_F(DBConnTest, AWriteTxnWhoseBeginFailsRunsNothing) {
  auto c = Open();
  // A closed connection is a simple way to make the begin fail.
  ASSERT_FALSE(c->Close());
  WriteTxn tx = dbtest::Txn(*c);
  EXPECT_TRUE(tx.BeginError());
  EXPECT_FALSE(tx.Open());
  // Ending a transaction that never began is not an error, so success from Commit alone does not
  // say that anything was written. A caller has to look at BeginError first.
  EXPECT_FALSE(tx.Commit());  // nothing to end
}

}  // namespace
}  // namespace dbutils

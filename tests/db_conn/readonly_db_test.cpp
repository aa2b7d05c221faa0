// Reads are refused every write by the server, whatever their text: each
// read method given a write, a CALL, a SET, a transaction's start or end,
// on an account with the rights of the README's (all on its database), and
// the session stays as it was. A writer's reads still run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db_facts.h"
#include "dbconn.h"
#include "test_writes.h"
#include "writer.h"

namespace dbutils {
namespace {

constexpr const char* kDb = "readonly_test";

class ReadOnlyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto f = testsupport::LoadDbFacts();
    ASSERT_TRUE(f.has_value()) << "TAVO_DB_FACTS not set or unreadable";
    admin_ = *f;
    auto c = Open(admin_, "");
    auto w = dbtest::W(c);
    for (const char* sql : {"DROP DATABASE IF EXISTS readonly_test", "CREATE DATABASE readonly_test",
                            "CREATE TABLE readonly_test.t (id INT PRIMARY KEY, v INT NOT NULL)",
                            "INSERT INTO readonly_test.t VALUES (1, 10), (2, 20)",
                            "CREATE PROCEDURE readonly_test.bump() UPDATE readonly_test.t SET v = v + 1",
                            "CREATE FUNCTION readonly_test.bumpf() RETURNS INT MODIFIES SQL DATA "
                            "BEGIN UPDATE readonly_test.t SET v = v + 1; RETURN 1; END",
                            "DROP USER IF EXISTS 'ro_probe'@'127.0.0.1', 'ro_probe'@'localhost'",
                            "CREATE USER 'ro_probe'@'127.0.0.1' IDENTIFIED BY 'Ro_probe9', "
                            "'ro_probe'@'localhost' IDENTIFIED BY 'Ro_probe9'",
                            "GRANT ALL PRIVILEGES ON readonly_test.* TO 'ro_probe'@'127.0.0.1', "
                            "'ro_probe'@'localhost'"}) {
      ASSERT_FALSE(w.Exec(sql).second) << sql;
    }
    user_ = admin_;
    user_.user = "ro_probe";
    user_.password = "Ro_probe9";
  }
  static void TearDownTestSuite() {
    if (!admin_.port) return;
    auto c = Open(admin_, "");
    (void)dbtest::W(c).Exec("DROP DATABASE IF EXISTS readonly_test");
    (void)dbtest::W(c).Exec("DROP USER IF EXISTS 'ro_probe'@'127.0.0.1', 'ro_probe'@'localhost'");
  }

  static DBConnPtr Open(const testsupport::DbFacts& f, const std::string& db = kDb) {
    auto [pool, err] = OpenDB("mysql", testsupport::ConnString(f, db));
    EXPECT_FALSE(err) << err.Text();
    return NewDBConnWithDriverName(std::move(pool), "mysql", "mysql");
  }
  static std::string One(DBConn& c, const std::string& sql) {
    auto [rows, err] = c.Query(sql);
    EXPECT_FALSE(err) << sql << ": " << err.Text();
    if (!rows || !rows->Next()) return "-";
    const DbValue& v = rows->Value(0);
    return std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : "?";
  }

  static testsupport::DbFacts admin_;
  static testsupport::DbFacts user_;
};
testsupport::DbFacts ReadOnlyTest::admin_;
testsupport::DbFacts ReadOnlyTest::user_;

// Each read method, on one text.
std::vector<std::pair<std::string, utils::Error>> ReadAll(DBConn& c, const std::string& sql) {
  const DBPool::RowFn each = [](const std::vector<DbValue>&) { return true; };
  const DBPool::ColumnsFn cols = [](const std::vector<ColumnInfo>&) { return true; };
  const DBPool::RawRowFn raw = [](const RawRow&) { return true; };
  size_t total = 0;
  if (sql.find('?') != std::string::npos) {
    return {
        {"Query bound", c.Query(sql, {int64_t{1}}).second},
        {"QueryEach bound", c.QueryEach(sql, {int64_t{1}}, cols, each)},
    };
  }
  return {
      {"Query", c.Query(sql).second},
      {"QueryUpTo", c.QueryUpTo(sql, 1, &total).second},
      {"QueryEach", c.QueryEach(sql, each, &total)},
      {"QueryEach columns", c.QueryEach(sql, {}, cols, each)},
      {"QueryRaw", c.QueryRaw(sql, cols, raw, &total)},
  };
}

TEST_F(ReadOnlyTest, EveryReadMethodIsRefusedAnythingButAQuery) {
  const std::vector<std::string> texts = {
      "UPDATE t SET v = v + 1",
      "UPDATE t SET v = v + ?",
      "SELECT bumpf() + ?",
      "INSERT INTO t (id, v) VALUES (9, 9) RETURNING id",
      "DELETE FROM t",
      "CALL bump()",
      "SELECT bumpf()",
      "SELECT * FROM t FOR UPDATE",
      "SET GLOBAL net_retry_count = 11",
      "SET SESSION TRANSACTION READ WRITE",
      "SET SESSION tx_read_only = 0",
      "SET autocommit = 0",
      "SET STATEMENT tx_read_only = 0 FOR UPDATE t SET v = v + 1",
      "START TRANSACTION READ WRITE",
      "BEGIN",
      "COMMIT",
      "EXECUTE IMMEDIATE 'UPDATE t SET v = v + 1'",
      "CREATE TEMPORARY TABLE tmp (a INT)",
      "CREATE TABLE made (a INT)",
      "SELECT 1\n); UPDATE t SET v = v + 1; (SELECT 1",
      "SELECT 1; UPDATE t SET v = v + 1",
  };
  auto c = Open(user_);
  auto admin = Open(admin_);
  const std::string globalBefore = One(*admin, "SELECT @@GLOBAL.net_retry_count");
  const uint64_t session = (c->Query("SELECT 1").second, c->SessionId());
  for (const std::string& sql : texts) {
    for (const auto& [method, err] : ReadAll(*c, sql)) {
      EXPECT_TRUE(err) << method << " ran: " << sql;
    }
    // Nothing landed, and the session is as it was: autocommit, read-only
    // reads, no transaction, no table of its own.
    EXPECT_EQ(One(*admin, "SELECT GROUP_CONCAT(v ORDER BY id) FROM t"), "10,20") << sql;
    EXPECT_EQ(One(*admin, "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = 'readonly_test'"), "1")
        << sql;
    EXPECT_EQ(One(*admin, "SELECT @@GLOBAL.net_retry_count"), globalBefore) << sql;
    EXPECT_EQ(One(*c, "SELECT CONCAT(@@autocommit = 1, @@in_transaction)"), "10") << sql;
    EXPECT_EQ(c->SessionId(), session) << sql;
  }
  EXPECT_FALSE(c->InTrans());

  // A query still reads, with or without arguments, a trailing ';' and a
  // comment at its end.
  EXPECT_EQ(One(*c, "SELECT SUM(v) FROM t WHERE id > 0; "), "30");
  auto [rows, err] = c->Query("SELECT v FROM t WHERE id = ? -- the first", {int64_t{1}});
  ASSERT_FALSE(err) << err.Text();
  ASSERT_TRUE(rows->Next());
  EXPECT_EQ(std::get<int64_t>(rows->Value(0)), 10);
  EXPECT_EQ(One(*c, "SELECT 1 UNION SELECT 2 ORDER BY 1 DESC LIMIT 1"), "2");
}

// Inside a writer's transaction a read joins it (and sees its rows); the
// writer's own reads run as they stand: a locking read, a write that
// answers rows. A kept session, given back by a writer, refuses a reader's
// write.
TEST_F(ReadOnlyTest, AWritersReadsRunAndAKeptSessionStaysReadOnlyForReaders) {
  auto [source, serr] = OpenConnSource("mysql", testsupport::ConnString(user_, kDb));
  ASSERT_FALSE(serr) << serr.Text();
  {
    auto c = NewDBConnWithDriverName(std::make_unique<DBPool>(source), "mysql", "mysql");
    Writer w = dbtest::W(c);
    ASSERT_FALSE(w.BeginTrans());
    auto [locked, lerr] = w.Query("SELECT v FROM t WHERE id = 1 FOR UPDATE");
    ASSERT_FALSE(lerr) << lerr.Text();
    auto [ins, ierr] = w.Query("INSERT INTO t (id, v) VALUES (3, 30) RETURNING v");
    ASSERT_FALSE(ierr) << ierr.Text();
    ASSERT_TRUE(ins->Next());
    EXPECT_EQ(std::get<std::string>(ins->Value(0)), "30");
    EXPECT_EQ(One(*c, "SELECT COUNT(*) FROM t"), "3") << "a read joins the open transaction";
    ASSERT_FALSE(w.RollBack());
    ASSERT_FALSE(w.Exec("SET SESSION TRANSACTION READ WRITE").second);
    c->Close();
  }
  ASSERT_EQ(source->IdleCount(), 1u);
  auto r = NewDBConnWithDriverName(std::make_unique<DBPool>(source), "mysql", "mysql");
  EXPECT_TRUE(r->Query("UPDATE t SET v = v + 1").second);
  EXPECT_EQ(source->Reused(), 1);
  auto admin = Open(admin_);
  EXPECT_EQ(One(*admin, "SELECT GROUP_CONCAT(v ORDER BY id) FROM t"), "10,20");
}

}  // namespace
}  // namespace dbutils

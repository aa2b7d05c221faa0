// Connections opened through the registry reach the right database of the
// private MariaDB server, and no password shows in any log line or error.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "datasource.h"
#include "db_facts.h"
#include "dbrows.h"
#include "eventually.h"
#include "log_capture.h"
#include "temp_dir.h"
#include "test_writes.h"

namespace PrjConf {
namespace {

std::string Database(dbutils::DBConn& c) {
  auto [rows, err] = c.Query("SELECT DATABASE()");
  EXPECT_FALSE(err) << err.Text();
  if (!rows || !rows->Next()) return "?";
  return std::get<std::string>(rows->Value(0));
}

TEST(DataSourceDb, RegistryConnectionsReachTheNamedDatabase) {
  auto f = testsupport::LoadDbFacts();
  ASSERT_TRUE(f.has_value()) << "TAVO_DB_FACTS not set or unreadable";
  const std::string addr = "@tcp(" + f->host + ":" + std::to_string(f->port) + ")/";
  const std::string cred = f->user + ":" + f->password;
  {
    auto admin = dbutils::NewDBConnWithDriverName(dbutils::OpenDB("mysql", cred + addr).first, "mysql", "mysql");
    for (const char* sql : {"DROP DATABASE IF EXISTS ds_main", "CREATE DATABASE ds_main",
                            "DROP DATABASE IF EXISTS ds_other", "CREATE DATABASE ds_other"}) {
      ASSERT_FALSE(dbtest::W(admin).Exec(sql).second) << sql;
    }
  }
  testsupport::TempDir dir;
  std::ofstream(dir.File("datasource.config.json"))
      << R"({"datasource": [)"
      << R"({"id": "main", "connstring": ")" << cred << addr << R"(ds_main?parseTime=true&loc=Local"},)"
      << R"({"id": "tmpl", "connstring": ")" << cred << addr << R"(ds_$dbname$?timeout=5s"},)"
      << R"({"id": "other", "connstring": ")" << cred << addr << R"(ds_other"},)"
      << R"({"id": "badpw", "connstring": ")" << f->user << ":not-" << f->password << addr << R"(ds_main?x=1"},)"
      << R"({"connstring": ")" << cred << addr << R"(ds_main"}]})";

  testsupport::LogCapture log;
  std::string errors;
  ASSERT_EQ(LoadDataSourceConfigFromAnywhereIn(dir.path()).first, 4);
  {
    auto [c, err] = GetDBConn("main");
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(Database(*c), "ds_main");
    auto [o, oerr] = GetDBConnVarDBName("main", "ds_other");
    ASSERT_FALSE(oerr);
    EXPECT_EQ(Database(*o), "ds_other");
    auto [t, terr] = GetDBConnVarDBName("tmpl", "other");
    ASSERT_FALSE(terr);
    EXPECT_EQ(Database(*t), "ds_other");
    // a string without "?" still opens the database asked for
    auto [p, perr] = GetDBConnVarDBName("other", "ds_main");
    ASSERT_FALSE(perr);
    EXPECT_EQ(Database(*p), "ds_main");
    // a database of the server that no data source names is not opened
    for (const char* name : {"mysql", "information_schema", "performance_schema"}) {
      auto [m, merr] = GetDBConnVarDBName("main", name);
      EXPECT_EQ(m, nullptr) << name;
      EXPECT_EQ(merr.Text(), "[main]数据库名称不合法") << name;
    }
  }
  {
    // The placeholder left in: the first statement fails with the server's error.
    auto [t, terr] = GetDBConn("tmpl");
    ASSERT_FALSE(terr);
    auto [n, err] = dbtest::W(t).ExecSql("SELECT 1");
    EXPECT_EQ(err.Text(), "Error 1049 (42000): Unknown database 'ds_$dbname$'");
    errors += err.Text();
  }
  {
    auto [b, berr] = GetDBConn("badpw");
    ASSERT_FALSE(berr);
    utils::Error e = b->Ping();
    EXPECT_EQ(dbutils::DbErrorNumber(e), 1045u) << e.Text();
    errors += e.Text();
  }
  const std::string everything = log.All() + errors;
  EXPECT_EQ(everything.find(f->password), std::string::npos) << everything;
  EXPECT_EQ(everything.find(cred), std::string::npos);

  auto [admin, aerr] = GetDBConn("main");
  dbtest::W(admin).Exec("DROP DATABASE ds_other");
  dbtest::W(admin).Exec("DROP DATABASE ds_main");
  for (const char* id : {"main", "tmpl", "badpw", "other"}) RemoveDatasource(id);
}

int64_t ConnectionId(dbutils::DBConn& c) {
  auto [rows, err] = c.Query("SELECT CONNECTION_ID()");
  EXPECT_FALSE(err) << err.Text();
  if (!rows || !rows->Next()) return -1;
  return std::stoll(std::get<std::string>(rows->Value(0)));
}

// One pool per data source: GetDBConn after GetDBConn runs on the same server
// connection, handed over as a fresh session; a changed entry replaces the
// pool, and connections of the old one close instead of coming back.
TEST(DataSourceDb, ConnectionsAreKeptPerDataSourceAndReplacedWithIt) {
  auto f = testsupport::LoadDbFacts();
  ASSERT_TRUE(f.has_value()) << "TAVO_DB_FACTS not set or unreadable";
  {
    auto admin = dbutils::NewDBConnWithDriverName(dbutils::OpenDB("mysql", testsupport::ConnString(*f, "")).first,
                                                  "mysql", "mysql");
    for (const char* sql : {"DROP DATABASE IF EXISTS dsp_a", "CREATE DATABASE dsp_a", "DROP DATABASE IF EXISTS dsp_b",
                            "CREATE DATABASE dsp_b"}) {
      ASSERT_FALSE(dbtest::W(admin).Exec(sql).second) << sql;
    }
  }
  ASSERT_TRUE(ConfigDatasourceAll("pooled", testsupport::ConnString(*f, "dsp_a"), "mysql", "", "", ""));
  int64_t first = 0;
  {
    auto [c, err] = GetDBConn("pooled");
    ASSERT_FALSE(err) << err.Text();
    first = ConnectionId(*c);
    // Session state that must not reach the next user.
    ASSERT_FALSE(dbtest::W(c).Exec("SET @left_over = 1").second);
    ASSERT_FALSE(dbtest::W(c).Exec("SET SESSION sql_mode = 'NO_BACKSLASH_ESCAPES'").second);
    ASSERT_FALSE(dbtest::W(c).BeginTrans());
    ASSERT_FALSE(dbtest::W(c).Exec("CREATE TABLE IF NOT EXISTS t (a int)").second);
  }
  auto pool = DataSourcePool("pooled");
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->IdleCount(), 1u);
  for (int i = 0; i < 20; i++) {
    auto [c, err] = GetDBConn("pooled");
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(ConnectionId(*c), first);
    auto [rows, qerr] = c->Query("SELECT @left_over IS NULL, INSTR(@@SESSION.sql_mode, 'NO_BACKSLASH_ESCAPES')");
    ASSERT_FALSE(qerr) << qerr.Text();
    ASSERT_TRUE(rows->Next());
    EXPECT_EQ(std::get<std::string>(rows->Value(0)), "1");
    EXPECT_EQ(std::get<std::string>(rows->Value(1)), "0");
  }
  EXPECT_EQ(pool->Opened(), 1);
  // Two at once: two server connections, both kept.
  {
    auto [a, aerr] = GetDBConn("pooled");
    auto [b, berr] = GetDBConn("pooled");
    ASSERT_FALSE(aerr || berr);
    EXPECT_NE(ConnectionId(*a), ConnectionId(*b));
  }
  EXPECT_EQ(pool->Opened(), 2);
  EXPECT_EQ(pool->IdleCount(), 2u);

  // The entry changes while a connection of the old pool is open.
  auto [old, oerr] = GetDBConn("pooled");
  ASSERT_FALSE(oerr);
  ASSERT_EQ(Database(*old), "dsp_a");
  ASSERT_TRUE(ConfigDatasourceAll("pooled", testsupport::ConnString(*f, "dsp_b"), "mysql", "", "", ""));
  EXPECT_TRUE(pool->Retired());
  EXPECT_EQ(pool->IdleCount(), 0u);
  EXPECT_EQ(DataSourcePool("pooled"), nullptr);
  {
    auto [c, err] = GetDBConn("pooled");
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(Database(*c), "dsp_b");
    EXPECT_NE(DataSourcePool("pooled"), pool);
  }
  EXPECT_EQ(Database(*old), "dsp_a");
  old->Close();
  EXPECT_EQ(pool->IdleCount(), 0u);
  EXPECT_EQ(DataSourcePool("pooled")->IdleCount(), 1u);

  ASSERT_TRUE(RemoveDatasource("pooled"));
  EXPECT_EQ(DataSourcePool("pooled"), nullptr);
  auto admin = dbutils::NewDBConnWithDriverName(dbutils::OpenDB("mysql", testsupport::ConnString(*f, "")).first,
                                                "mysql", "mysql");
  dbtest::W(admin).Exec("DROP DATABASE dsp_a");
  dbtest::W(admin).Exec("DROP DATABASE dsp_b");
}

// At the stop the kept connections close with a goodbye, and so does one
// still in use when it is given back: the server logs no aborted
// connection for a process that ends right after. Without the call it logs
// one per kept connection, which shows the check can see them.
TEST(DataSourceDb, KeptConnectionsSayGoodbyeAtTheStop) {
  auto f = testsupport::LoadDbFacts();
  ASSERT_TRUE(f.has_value()) << "TAVO_DB_FACTS not set or unreadable";
  const std::string facts = std::getenv("TAVO_DB_FACTS");
  const std::string serverLog = facts.substr(0, facts.rfind('/')) + "/mariadbd.log";
  auto admin =
      dbutils::NewDBConnWithDriverName(dbutils::OpenDB("mysql", testsupport::ConnString(*f, "")).first, "mysql", "mysql");
  auto aborted = [&](const std::string& user) {
    std::ifstream in(serverLog);
    int n = 0;
    for (std::string line; std::getline(in, line);)
      if (line.find("Aborted connection") != std::string::npos && line.find("user: '" + user + "'") != std::string::npos)
        n++;
    return n;
  };
  struct Case {
    const char* user;
    bool closeKept;
  };
  for (const Case& k : {Case{"kept_dropped", false}, Case{"kept_closed", true}}) {
    SCOPED_TRACE(k.user);
    const std::string user = k.user;
    (void)dbtest::W(admin).Exec("DROP USER IF EXISTS '" + user + "'@'127.0.0.1'");
    ASSERT_FALSE(dbtest::W(admin).Exec("CREATE USER '" + user + "'@'127.0.0.1' IDENTIFIED BY 'kept-pw'").second);
    testsupport::DbFacts u = *f;
    u.user = user;
    u.password = "kept-pw";
    const int before = aborted(user);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A process that kept connections and ends.
      ConfigDatasourceAll("kept", testsupport::ConnString(u, ""), "mysql", "", "", "");
      std::vector<dbutils::DBConnPtr> conns;
      for (int i = 0; i < 3; i++) {
        auto [c, err] = GetDBConn("kept");
        if (err || c->Ping()) ::_exit(2);
        conns.push_back(std::move(c));
      }
      auto inUse = std::move(conns.back());
      conns.pop_back();
      conns.clear();  // two kept
      if (k.closeKept) CloseKeptConnections();
      inUse.reset();
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string gone = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE USER = '" + user + "'";
    EXPECT_TRUE(testsupport::Eventually([&] { return dbutils::GetFirstValAsInt64(*admin, -1, gone) == 0; }));
    if (k.closeKept) {
      EXPECT_EQ(aborted(user) - before, 0);
    } else {
      EXPECT_TRUE(testsupport::Eventually([&] { return aborted(user) - before == 3; })) << aborted(user) - before;
    }
    (void)dbtest::W(admin).Exec("DROP USER IF EXISTS '" + user + "'@'127.0.0.1'");
  }
}

}  // namespace
}  // namespace PrjConf

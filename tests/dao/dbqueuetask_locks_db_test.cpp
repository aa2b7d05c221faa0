// The callback queue's line for callbacks held by another session names
// the kind of lock the server shows: rows, a table held (LOCK TABLES) or a
// global read lock (FLUSH TABLES WITH READ LOCK), with the server's
// metadata-lock table installed. Sets a global read lock: runs alone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "datasource.h"
#include "db_facts.h"
#include "dbqueuetask.h"
#include "eventually.h"
#include "fmt.h"
#include "log_capture.h"
#include "test_writes.h"

namespace PrjDBUtils {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;

// Makes one session hold a lock, queues an update that needs the locked row, and checks that the
// queue's log names the kind of lock while the update is still waiting. The same steps run for a
// row lock, a table lock and a global read lock, each with its own holder connection, log capture
// and queue. Order matters: the lock is taken before the callback is pushed and released after the
// log check, and then the update must land.
TEST(DBQueueTaskLocks, HeldLineNamesTheKindOfLock) {
  auto f = testsupport::LoadDbFacts();
  ASSERT_TRUE(f.has_value()) << "TAVO_DB_FACTS not set or unreadable";
  // The connection string ends in "/" with no database, so the statements name the table in full
  // as qlk.t.
  PrjConf::ConfigDatasourceAll("qlocks",
                               f->user + ":" + f->password + "@tcp(" + f->host + ":" + std::to_string(f->port) + ")/",
                               "mysql", "mysql", "", "");
  auto [c, err] = PrjConf::GetDBConn("qlocks");
  ASSERT_FALSE(err) << err.Text();
  // Installed already: refused, and there all the same.
  (void)dbtest::W(c).ExecSql("INSTALL SONAME 'metadata_lock_info'");
  // Row k=1 must exist: the first case locks it with FOR UPDATE and each queued callback updates
  // it.
  for (const char* sql : {"CREATE DATABASE IF NOT EXISTS qlk", "DROP TABLE IF EXISTS qlk.t",
                          "CREATE TABLE qlk.t (k INT PRIMARY KEY, v INT NOT NULL)", "INSERT INTO qlk.t VALUES (1, 0)"})
    ASSERT_FALSE(dbtest::W(c).ExecSql(sql).second) << sql;
  struct Case {
    const char* name;
    // Run in order on one connection. The row case needs START TRANSACTION, since under autocommit
    // the FOR UPDATE lock would end with its own statement.
    std::vector<const char*> hold;
    const char* release;
    const char* line;
  };
  const Case cases[] = {
      {"row", {"START TRANSACTION", "SELECT v FROM qlk.t WHERE k=1 FOR UPDATE"}, "ROLLBACK",
       "DBQueueTask[qlocks]: rows held by another session keep callbacks waiting"},
      {"table", {"LOCK TABLES qlk.t WRITE"}, "UNLOCK TABLES",
       "DBQueueTask[qlocks]: a table held by another session (LOCK TABLES, DDL) keeps callbacks waiting"},
      {"global read lock", {"FLUSH TABLES WITH READ LOCK"}, "UNLOCK TABLES",
       "DBQueueTask[qlocks]: a global read lock (FLUSH TABLES WITH READ LOCK, a backup) keeps callbacks waiting"},
  };
  int v = 0;
  for (const Case& cs : cases) {
    SCOPED_TRACE(cs.name);
    testsupport::LogCapture log;
    auto [holder, herr] = PrjConf::GetDBConn("qlocks");
    ASSERT_FALSE(herr) << herr.Text();
    for (const char* sql : cs.hold) ASSERT_FALSE(dbtest::W(holder).ExecSql(sql).second) << sql;
    // Releases the lock when an ASSERT leaves the loop body early. It is declared after holder, so
    // it is destroyed while the connection still exists.
    struct Release {
      dbutils::DBConnPtr& holder;
      const char* sql;
      ~Release() {
        if (holder) (void)dbtest::W(holder).ExecSql(sql);
      }
    } release{holder, cs.release};
    std::atomic<int> landed{-1};
    // Gives 1, 2, 3 over the cases, distinct from landed's -1 and the row's first value 0.
    const int want = ++v;
    auto q = NewDBQueueTask();
    q->StartDBExecQueueService("qlocks");
    q->PushDBExecQueue(
        [&landed, want](dbutils::DBConn&, dbutils::Writer& w, Db_exec_rec&) {
          auto [n, e] = w.ExecSql(utils::Sprintf("UPDATE qlk.t SET v=%d WHERE k=1", want));
          if (!e) landed = want;
          return e;
        },
        "t|1", DBExecRerun::kWhenCut);
    // Accepts a waiting line for any kind of lock, so a wrongly named kind ends the wait at once
    // and fails on the exact text below, with the log printed.
    const bool told = Eventually(
        [&] {
          for (const auto& l : log.TypedLines())
            if (l.find("DBQueueTask[qlocks]: ") != std::string::npos && l.find("callbacks waiting") != std::string::npos)
              return true;
          return false;
        },
        30s);
    EXPECT_TRUE(told) << log.All();
    EXPECT_NE(log.All().find(cs.line), std::string::npos) << log.All();
    // Still -1 while the lock is held: the update has not gone through.
    EXPECT_EQ(landed.load(), -1);
    ASSERT_FALSE(dbtest::W(holder).ExecSql(cs.release).second);
    // Empties the pointer so that Release does not run the release statement a second time.
    holder.reset();
    EXPECT_TRUE(Eventually([&] { return landed.load() == want; }, 30s)) << q->String();
    (void)q->Stop(std::chrono::steady_clock::now() + 5s);
  }
  PrjConf::RemoveDatasource("qlocks");
}

}  // namespace
}  // namespace PrjDBUtils

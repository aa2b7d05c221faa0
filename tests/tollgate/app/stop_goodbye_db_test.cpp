// The program's stop closes the database connections it kept with a
// goodbye: the server logs no "Aborted connection" for its databases.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "app_harness.h"
#include "dbrows.h"
#include "eventually.h"

namespace {

using namespace std::chrono_literals;
using testsupport::AppHarness;
using testsupport::Eventually;

// Lines of the server's error log (beside the facts file of the test run)
// telling of a connection to db dropped without a goodbye.
int AbortedOn(const std::string& db) {
  const std::string facts = std::getenv("TAVO_DB_FACTS");
  std::ifstream in(facts.substr(0, facts.rfind('/')) + "/mariadbd.log");
  int n = 0;
  for (std::string line; std::getline(in, line);)
    if (line.find("Aborted connection") != std::string::npos && line.find("db: '" + db + "'") != std::string::npos) n++;
  return n;
}

TEST(StopGoodbye, KeptConnectionsAreClosedAtTheStop) {
  AppHarness app;
  testsupport::AppOptions opts;
  opts.dbName = "stop_goodbye";
  opts.seedMainSql =
      "INSERT INTO sys_users (fid, fname, fpassword, fmplist, fproject) VALUES "
      "('alice', 'Alice', '0cc175b9c0f1b6a831c399e269772661', '*', 'p1');\n";
  const auto started = app.Start(opts);
  ASSERT_FALSE(started) << started.Text() << app.Log();
  auto main = app.Dbs()->OpenMain();
  const std::string mainDb = app.Dbs()->MainDb(), logsDb = app.Dbs()->LogsDb();
  const int before = AbortedOn(mainDb) + AbortedOn(logsDb);

  // Requests at once: several connections are kept after them.
  std::vector<std::thread> peers;
  for (int i = 0; i < 4; i++)
    peers.emplace_back([&] { (void)app.Request("POST", "/api/web/sys/login", R"({"userid":"alice","pass":"a"})"); });
  for (auto& t : peers) t.join();
  const std::string ours = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB IN ('" + mainDb + "', '" +
                           logsDb + "') AND ID <> CONNECTION_ID()";
  ASSERT_GT(dbutils::GetFirstValAsInt64(*main, 0, ours), 0);

  kill(app.Pid(), SIGTERM);
  ASSERT_EQ(app.WaitExit(60s), std::optional<int>(0)) << app.Log();
  EXPECT_TRUE(Eventually([&] { return dbutils::GetFirstValAsInt64(*main, -1, ours) == 0; }));
  EXPECT_EQ(AbortedOn(mainDb) + AbortedOn(logsDb) - before, 0);
}

}  // namespace

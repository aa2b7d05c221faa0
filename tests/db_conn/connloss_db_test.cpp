// Connections lost while a read runs, against the private MariaDB server:
// the session is killed from another client, or cut as at a stop, while
// rows stream in or while the server runs the statement; and every other
// call, cut on the way by a relay. The call fails as a lost connection, the
// loss is told once, the pool connects again for the next statement, and
// nothing touches the lost handle or its results after it is closed (the
// client library is not instrumented: the test "db_conn_connloss_valgrind"
// runs these cases under valgrind to see that).
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "conncut.h"
#include "cut_proxy.h"
#include "db_facts.h"
#include "dbconn.h"
#include "eventually.h"
#include "temp_dir.h"
#include "test_writes.h"

namespace dbutils {
namespace {

using namespace std::chrono_literals;

// Enough bytes that the server is still sending when the session ends,
// socket buffers full or not.
constexpr int kRows = 40000;
constexpr size_t kKillAfter = 1000;
const std::string kWide = "SELECT seq, REPEAT('x', 1000) AS pad FROM seq_1_to_" + std::to_string(kRows);

class ConnLossTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = testsupport::LoadDbFacts();
    ASSERT_TRUE(f.has_value()) << "TAVO_DB_FACTS not set or unreadable";
    facts_ = *f;
    auto [src, err] = OpenConnSource("mysql", testsupport::ConnString(facts_, "mysql"));
    ASSERT_FALSE(err) << err.Text();
    source_ = src;
    source_->SetLossObserver([this](const ConnLoss&) { losses_.fetch_add(1); });
  }

  // A connection of its own that ends sessions (KILL) and watches them.
  DBConnPtr Killer() {
    auto [pool, err] = OpenDB("mysql", testsupport::ConnString(facts_, ""));
    EXPECT_FALSE(err) << err.Text();
    auto c = NewDBConnWithDriverName(std::move(pool), "mysql", "mysql");
    EXPECT_FALSE(c->Ping());
    return c;
  }
  static void Kill(DBConn& killer, uint64_t session) {
    auto [n, err] = dbtest::W(killer).Exec("KILL CONNECTION " + std::to_string(session));
    EXPECT_FALSE(err) << err.Text();
  }
  // Waits until the server runs a statement of session (mark in its text).
  static void AwaitRunning(DBConn& killer, uint64_t session, const std::string& mark) {
    const std::string seen = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " +
                             std::to_string(session) + " AND INFO LIKE '%" + mark + "%'";
    const bool running = testsupport::Eventually(
        [&] {
          auto [rows, err] = killer.Query(seen);
          return !err && rows->Next() && std::get<std::string>(rows->Value(0)) == "1";
        },
        30s);
    EXPECT_TRUE(running) << "session " << session << " never ran " << mark;
  }

  testsupport::DbFacts facts_;
  ConnSourcePtr source_;
  std::atomic<int> losses_{0};
};

// A row callback that counts the rows and ends the session at the
// kKillAfter-th.
struct EndAfter {
  size_t* seen;
  const std::function<void()>* end;
  template <class Row>
  bool operator()(const Row&) const {
    if (++*seen == kKillAfter) (*end)();
    return true;
  }
};
bool AllColumns(const std::vector<ColumnInfo>&) { return true; }

// Each read way, its session ended (killed from another client, or cut as
// at a stop) while the server sends rows (from the reader's own row
// callback) or while the server runs the statement (no rows yet).
TEST_F(ConnLossTest, AReadWhoseSessionEndsFailsAsLostAndThePoolGoesOn) {
  struct Case {
    const char* name;
    bool midStream;  // ended from the row callback; else while the statement runs
    // Runs the read; end() ends the session; returns the rows seen.
    std::function<std::pair<size_t, utils::Error>(DBPool&, const std::function<void()>& end)> read;
  };
  const std::string slow = "SELECT SLEEP(60) AS lossmark";
  const Case cases[] = {
      {"QueryEach, text", true,
       [&](DBPool& p, const std::function<void()>& end) {
         size_t seen = 0;
         auto err = p.QueryEach(kWide, EndAfter{&seen, &end});
         return std::pair{seen, err};
       }},
      {"QueryEach, bound", true,
       [&](DBPool& p, const std::function<void()>& end) {
         size_t seen = 0;
         auto err = p.QueryEach(kWide + " WHERE seq > ?", {int64_t{0}}, AllColumns, EndAfter{&seen, &end});
         return std::pair{seen, err};
       }},
      {"QueryRaw", true,
       [&](DBPool& p, const std::function<void()>& end) {
         size_t seen = 0;
         auto err = p.QueryRaw(kWide, AllColumns, EndAfter{&seen, &end});
         return std::pair{seen, err};
       }},
      {"QueryUpTo", false,
       [&](DBPool& p, const std::function<void()>&) {
         size_t total = 0;
         auto [rows, err] = p.QueryUpTo(slow, 10, &total);
         return std::pair{total, err};
       }},
      {"Query, text (stored)", false,
       [&](DBPool& p, const std::function<void()>&) {
         auto [rows, err] = p.Query(slow, {});
         return std::pair{size_t{0}, err};
       }},
      {"Query, bound (stored)", false,
       [&](DBPool& p, const std::function<void()>&) {
         auto [rows, err] = p.Query(slow + " FROM DUAL WHERE ? = 1", {int64_t{1}});
         return std::pair{size_t{0}, err};
       }},
  };
  for (const Case& c : cases) {
    for (const bool cut : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (cut ? ", cut" : ", killed"));
      auto killer = Killer();
      DBPool pool(source_);
      ASSERT_FALSE(pool.Ping());
      const uint64_t session = pool.SessionId();
      const size_t inUse = InUseCount();
      const int lossesBefore = losses_.load();
      // The cut reaches the killer's connection too: it is not used after.
      auto end = [&] { cut ? (void)CutInUse() : Kill(*killer, session); };

      std::pair<size_t, utils::Error> got;
      if (c.midStream) {
        got = c.read(pool, end);
      } else {
        auto ending = std::async(std::launch::async, [&] {
          AwaitRunning(*killer, session, "lossmark");
          end();
        });
        got = c.read(pool, [] {});
        ending.get();
      }
      auto& [seen, err] = got;
      EXPECT_TRUE(IsConnectionEnded(err)) << err.Text();
      if (c.midStream) {
        EXPECT_GE(seen, kKillAfter);
        EXPECT_LT(seen, static_cast<size_t>(kRows));
      }
      EXPECT_EQ(losses_.load(), lossesBefore + 1);
      EXPECT_EQ(pool.SessionId(), 0u);
      EXPECT_EQ(InUseCount(), inUse - 1);

      // The next statement runs on a new session.
      auto [rows, again] = pool.Query("SELECT 7", {});
      EXPECT_FALSE(again) << again.Text();
      EXPECT_TRUE(!again && rows->Next() && std::get<std::string>(rows->Value(0)) == "7");
      EXPECT_NE(pool.SessionId(), session);
      EXPECT_EQ(InUseCount(), inUse);
    }
  }
}

// A client packet of one command byte (its 4-byte header, then the command).
std::string Command(char cmd, std::string_view arg = {}) {
  const size_t n = 1 + arg.size();
  std::string p{static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff), static_cast<char>(n >> 16), '\0'};
  p += cmd;
  p += arg;
  return p;
}

// Each call of the connection layer that talks to the server, its
// connection cut on the way by a relay: before the server sees the packet,
// or after the server answered it (the answer lost). The call fails as
// lost (the give-back's reset: the connection is not kept), the loss is
// told once, with a transaction open when one may have been, and the
// connection is used again from another thread on a new session.
TEST_F(ConnLossTest, EveryCallWhoseConnectionIsCutFailsAsLostToldOnce) {
  using testsupport::CutProxy;
  auto admin = Killer();
  ASSERT_FALSE(dbtest::W(admin).Exec("CREATE DATABASE IF NOT EXISTS connloss_test").second);
  ASSERT_FALSE(dbtest::W(admin).Exec("CREATE TABLE IF NOT EXISTS connloss_test.t (s VARCHAR(32))").second);
  CutProxy proxy(facts_.port);
  testsupport::DbFacts via = facts_;
  via.host = "127.0.0.1";
  via.port = proxy.Port();
  // With a database (chosen again at the give-back) and without (asked).
  auto [withDb, err1] = OpenConnSource("mysql", testsupport::ConnString(via, "connloss_test"));
  auto [noDb, err2] = OpenConnSource("mysql", testsupport::ConnString(via, ""));
  ASSERT_FALSE(err1 || err2);
  std::mutex mu;
  std::vector<ConnLoss> told;
  auto Told = [&] {
    std::lock_guard lk(mu);
    return told;
  };
  for (const auto& s : {withDb, noDb}) {
    s->SetLossObserver([&](const ConnLoss& l) {
      std::lock_guard lk(mu);
      told.push_back(l);
    });
  }

  auto inTx = [](DBConn& c, const std::function<utils::Error(Writer&)>& fn) {
    auto w = dbtest::W(c);
    EXPECT_FALSE(w.BeginTrans());
    EXPECT_FALSE(w.Exec("INSERT INTO t VALUES ('in a transaction')").second);
    return fn(w);
  };
  struct Case {
    const char* name;
    std::string pattern;  // in the packet cut
    bool txOpen;          // told as lost with a transaction open
    std::function<utils::Error(DBConn&)> run;  // the error of the call that met the loss
    bool givesBack = false;  // run closes the connection: no error, not kept
    bool answered = true;    // the packet has an answer to lose
    bool noDb = false;
  };
  const Case cases[] = {
      {"begin", "START TRANSACTION", false, [](DBConn& c) { return dbtest::W(c).BeginTrans(); }},
      {"begin, repeatable read", "SET TRANSACTION ISOLATION", false,
       [](DBConn& c) { return dbtest::W(c).BeginTrans(true); }},
      {"commit", "COMMIT", true, [&](DBConn& c) { return inTx(c, [](Writer& w) { return w.Commit(); }); }},
      {"rollback", "ROLLBACK", true, [&](DBConn& c) { return inTx(c, [](Writer& w) { return w.RollBack(); }); }},
      {"a write in a transaction (its commit fails, told no more)", "'second'", true,
       [&](DBConn& c) {
         return inTx(c, [](Writer& w) {
           auto err = w.Exec("INSERT INTO t VALUES ('second')").second;
           EXPECT_TRUE(IsConnectionEnded(w.Commit()));
           return err;
         });
       }},
      {"a write, text", "'text'", false,
       [](DBConn& c) { return dbtest::W(c).Exec("INSERT INTO t VALUES ('text')").second; }},
      {"a write, bound, at its prepare", "VALUES (?)", false,
       [](DBConn& c) { return dbtest::W(c).Exec("INSERT INTO t VALUES (?)", {std::string("bound")}).second; }},
      {"a write, bound, at its run", "bound-run", false,
       [](DBConn& c) { return dbtest::W(c).Exec("INSERT INTO t VALUES (?)", {std::string("bound-run")}).second; }},
      {"a writer's read, text", "'returned'", false,
       [](DBConn& c) { return dbtest::W(c).Query("INSERT INTO t VALUES ('returned') RETURNING s").second; }},
      {"a writer's read, bound, at its run", "returned-bound", false,
       [](DBConn& c) {
         return dbtest::W(c).Query("INSERT INTO t VALUES (?) RETURNING s", {std::string("returned-bound")}).second;
       }},
      // The rows arrived whole; the connection is lost at the statement's
      // close, which has no answer: the next call meets it.
      {"a bound read, stored, at its statement's close", std::string("\x05\0\0\0\x19", 5), false,
       [](DBConn& c) {
         auto [rows, err] = c.Query("SELECT seq FROM seq_1_to_500 WHERE seq > ?", {int64_t{0}});
         EXPECT_FALSE(err) << err.Text();
         EXPECT_EQ(rows ? rows->RowCount() : 0u, 500u);
         size_t sum = 0;
         while (rows && rows->Next()) sum += static_cast<size_t>(std::get<uint64_t>(rows->Value(0)));
         EXPECT_EQ(sum, 500u * 501u / 2);
         return c.Ping();
       },
       false, false},
      {"a ping", Command('\x0e'), false, [](DBConn& c) { return c.Ping(); }},
      {"a lowered lock wait", "SET SESSION innodb_lock_wait_timeout", false,
       [](DBConn& c) {
         c.Pool()->LowerLockWait(1);
         return c.Query("SELECT 1").second;
       }},
      {"the give-back's reset", Command('\x1f'), false, [](DBConn& c) { return c.Close(); }, true},
      {"the give-back's session settings", "sql_mode = TRIM", false, [](DBConn& c) { return c.Close(); }, true},
      {"the give-back's database", Command('\x02', "connloss_test"), false, [](DBConn& c) { return c.Close(); },
       true},
      {"the give-back's database check", "SELECT DATABASE()", false, [](DBConn& c) { return c.Close(); }, true,
       true, true},
  };
  for (const Case& c : cases) {
    for (const CutProxy::Cut cut : {CutProxy::Cut::kBefore, CutProxy::Cut::kAfterAnswer}) {
      if (cut == CutProxy::Cut::kAfterAnswer && !c.answered) continue;
      SCOPED_TRACE(std::string(c.name) + (cut == CutProxy::Cut::kBefore ? ", cut before" : ", cut after its answer"));
      const ConnSourcePtr& source = c.noDb ? noDb : withDb;
      auto conn = NewDBConnWithDriverName(std::make_unique<DBPool>(source), "mysql", "mysql");
      ASSERT_FALSE(conn->Ping());
      const uint64_t session = conn->SessionId();
      const size_t inUse = InUseCount();
      const size_t idle = source->IdleCount();
      const size_t toldBefore = Told().size();
      const int cuts = proxy.Cuts();
      proxy.Arm(cut, c.pattern);

      const utils::Error err = c.run(*conn);
      proxy.Disarm();
      EXPECT_EQ(proxy.Cuts(), cuts + 1) << "the cut was not met";
      if (c.givesBack) {
        EXPECT_FALSE(err) << err.Text();
        EXPECT_EQ(source->IdleCount(), idle);
      } else {
        EXPECT_TRUE(IsConnectionEnded(err)) << err.Text();
        EXPECT_EQ(conn->SessionId(), 0u);
      }
      EXPECT_EQ(InUseCount(), inUse - 1);
      const auto losses = Told();
      EXPECT_EQ(losses.size(), toldBefore + 1);
      if (losses.size() == toldBefore + 1) {
        EXPECT_EQ(losses.back().sessionId, session);
        EXPECT_EQ(losses.back().inTx, c.txOpen);
      }

      // Used again, from another thread: a new session.
      std::async(std::launch::async, [&] {
        if (c.givesBack) conn = NewDBConnWithDriverName(std::make_unique<DBPool>(source), "mysql", "mysql");
        auto [rows, again] = conn->Query("SELECT 7");
        EXPECT_FALSE(again) << again.Text();
        EXPECT_TRUE(!again && rows->Next() && std::get<std::string>(rows->Value(0)) == "7");
        EXPECT_NE(conn->SessionId(), session);
        conn.reset();
      }).get();
      EXPECT_EQ(Told().size(), toldBefore + 1);
    }
  }
}

// A server of the test's own, to stop and start again.
class OwnServer {
 public:
  OwnServer() {
    if (!Run("start")) return;
    // Read as the fixture's facts are, which stay the process's.
    const char* was = std::getenv("TAVO_DB_FACTS");
    const std::string kept = was ? was : "";
    ::setenv("TAVO_DB_FACTS", dir_.File("facts.env").c_str(), 1);
    auto f = testsupport::LoadDbFacts();
    ::setenv("TAVO_DB_FACTS", kept.c_str(), 1);
    if (f) facts_ = *f;
  }
  ~OwnServer() { (void)Run("stop"); }
  const testsupport::DbFacts& Facts() const { return facts_; }
  bool Run(const std::string& what) {
    const std::string cmd =
        "bash " TAVO_MARIADB_SH " " + what + " " + dir_.path() + " >>" + dir_.File("script.log") + " 2>&1";
    return std::system(cmd.c_str()) == 0;
  }
  // The server's process (its file goes at a clean shutdown).
  pid_t Pid() const {
    pid_t pid = 0;
    std::ifstream(dir_.File("mariadbd.pid")) >> pid;
    return pid;
  }
  // Until pid has ended (a server shutting down on its own).
  static bool AwaitGone(pid_t pid) {
    return pid > 0 && testsupport::Eventually([&] { return ::kill(pid, 0) != 0; }, 60s);
  }

 private:
  testsupport::TempDir dir_;
  testsupport::DbFacts facts_;
};

// A streamed read whose server stops while rows stream in, shut down
// (SHUTDOWN) or killed (SIGKILL), and starts again: the read fails as
// lost, the loss is told once, and the pool and a kept idle connection's
// source go on with the new server.
TEST_F(ConnLossTest, AReadWhoseServerRestartsMidStreamFailsAsLostAndThePoolGoesOn) {
  OwnServer server;
  ASSERT_GT(server.Facts().port, 0) << "the test's own server did not start";
  auto [source, err] = OpenConnSource("mysql", testsupport::ConnString(server.Facts(), "mysql"));
  ASSERT_FALSE(err) << err.Text();
  std::atomic<int> told{0};
  source->SetLossObserver([&](const ConnLoss&) { told.fetch_add(1); });
  auto [adminPool, aerr] = OpenDB("mysql", testsupport::ConnString(server.Facts(), ""));
  ASSERT_FALSE(aerr) << aerr.Text();
  auto admin = NewDBConnWithDriverName(std::move(adminPool), "mysql", "mysql");

  for (const bool shutDown : {true, false}) {
    SCOPED_TRACE(shutDown ? "shut down" : "killed");
    {
      // One kept idle in the source: gone with the server.
      DBPool kept(source);
      ASSERT_FALSE(kept.Ping());
    }
    ASSERT_GE(source->IdleCount(), 1u);
    DBPool pool(source);
    ASSERT_FALSE(pool.Ping());
    ASSERT_FALSE(admin->Ping());
    const pid_t pid = server.Pid();
    const int toldBefore = told.load();
    const size_t inUse = InUseCount();
    const std::function<void()> stop = [&] {
      if (shutDown) {
        EXPECT_FALSE(dbtest::W(admin).Exec("SHUTDOWN").second);
      } else {
        EXPECT_TRUE(server.Run("kill"));
      }
    };
    size_t seen = 0;
    const utils::Error lost = shutDown ? pool.QueryEach(kWide, EndAfter{&seen, &stop})
                                       : pool.QueryEach(kWide + " WHERE seq > ?", {int64_t{0}}, AllColumns,
                                                        EndAfter{&seen, &stop});
    EXPECT_TRUE(IsConnectionEnded(lost)) << lost.Text();
    EXPECT_GE(seen, kKillAfter);
    EXPECT_LT(seen, static_cast<size_t>(kRows));
    EXPECT_EQ(told.load(), toldBefore + 1);
    EXPECT_EQ(pool.SessionId(), 0u);
    EXPECT_EQ(InUseCount(), inUse - 1);

    if (shutDown) {
      ASSERT_TRUE(OwnServer::AwaitGone(pid));
    }
    ASSERT_TRUE(server.Run("restart"));
    auto [rows, again] = pool.Query("SELECT 7", {});
    EXPECT_FALSE(again) << again.Text();
    EXPECT_TRUE(!again && rows->Next() && std::get<std::string>(rows->Value(0)) == "7");
    DBPool other(source);
    EXPECT_FALSE(other.Ping());
    EXPECT_EQ(source->IdleCount(), 0u);
    (void)admin->Ping();  // lost with the server: made again
  }
}

}  // namespace
}  // namespace dbutils

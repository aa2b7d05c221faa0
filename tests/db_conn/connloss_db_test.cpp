// Connections lost while a read runs, against the private MariaDB server:
// the session is killed from another client while rows stream in, or while
// the server runs the statement. The read fails as a lost connection, the
// loss is told once, the pool connects again for the next statement, and
// nothing touches the lost handle or its results after it is closed (the
// client library is not instrumented: the test "db_conn_connloss_valgrind"
// runs these cases under valgrind to see that).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include "conncut.h"
#include "db_facts.h"
#include "dbconn.h"
#include "eventually.h"
#include "test_writes.h"

namespace dbutils {
namespace {

using namespace std::chrono_literals;

// Enough bytes that the server is still sending when the kill lands, socket
// buffers full or not.
constexpr int kRows = 40000;
constexpr size_t kKillAfter = 1000;
const std::string kWide = "SELECT seq, REPEAT('x', 1000) AS pad FROM seq_1_to_" + std::to_string(kRows);

class ConnLossTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto f = testsupport::LoadDbFacts();
    ASSERT_TRUE(f.has_value()) << "TAVO_DB_FACTS not set or unreadable";
    auto [src, err] = OpenConnSource("mysql", testsupport::ConnString(*f, "mysql"));
    ASSERT_FALSE(err) << err.Text();
    source_ = src;
    source_->SetLossObserver([this](const ConnLoss&) { losses_.fetch_add(1); });
    auto [killerPool, kerr] = OpenDB("mysql", testsupport::ConnString(*f, ""));
    ASSERT_FALSE(kerr) << kerr.Text();
    killer_ = NewDBConnWithDriverName(std::move(killerPool), "mysql", "mysql");
    ASSERT_FALSE(killer_->Ping());
  }

  void Kill(uint64_t session) {
    auto [n, err] = dbtest::W(killer_).Exec("KILL CONNECTION " + std::to_string(session));
    EXPECT_FALSE(err) << err.Text();
  }
  // Kills session once the server runs a statement of it (mark in its text).
  void KillWhenRunning(uint64_t session, const std::string& mark) {
    const std::string seen = "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID = " +
                             std::to_string(session) + " AND INFO LIKE '%" + mark + "%'";
    const bool running = testsupport::Eventually(
        [&] {
          auto [rows, err] = killer_->Query(seen);
          return !err && rows->Next() && std::get<std::string>(rows->Value(0)) == "1";
        },
        30s);
    EXPECT_TRUE(running) << "session " << session << " never ran " << mark;
    Kill(session);
  }

  ConnSourcePtr source_;
  DBConnPtr killer_;
  std::atomic<int> losses_{0};
};

// Each read way, its session killed while the server sends rows (from the
// reader's own row callback, after kKillAfter rows) or while the server
// runs the statement (no rows yet).
TEST_F(ConnLossTest, AReadWhoseSessionIsKilledFailsAsLostAndThePoolGoesOn) {
  struct Case {
    const char* name;
    bool midStream;  // killed from the row callback; else while the statement runs
    // Runs the read; kill() ends the session; returns the rows seen.
    std::function<std::pair<size_t, utils::Error>(DBPool&, const std::function<void()>& kill)> read;
  };
  const std::string slow = "SELECT SLEEP(60) AS lossmark";
  const Case cases[] = {
      {"QueryEach, text", true,
       [&](DBPool& p, const std::function<void()>& kill) {
         size_t seen = 0;
         auto err = p.QueryEach(kWide, [&](const std::vector<DbValue>&) {
           if (++seen == kKillAfter) kill();
           return true;
         });
         return std::pair{seen, err};
       }},
      {"QueryEach, bound", true,
       [&](DBPool& p, const std::function<void()>& kill) {
         size_t seen = 0;
         auto err = p.QueryEach(
             kWide + " WHERE seq > ?", {int64_t{0}}, [](const std::vector<ColumnInfo>&) { return true; },
             [&](const std::vector<DbValue>&) {
               if (++seen == kKillAfter) kill();
               return true;
             });
         return std::pair{seen, err};
       }},
      {"QueryRaw", true,
       [&](DBPool& p, const std::function<void()>& kill) {
         size_t seen = 0;
         auto err = p.QueryRaw(
             kWide, [](const std::vector<ColumnInfo>&) { return true; },
             [&](const RawRow&) {
               if (++seen == kKillAfter) kill();
               return true;
             });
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
    SCOPED_TRACE(c.name);
    DBPool pool(source_);
    ASSERT_FALSE(pool.Ping());
    const uint64_t session = pool.SessionId();
    const size_t inUse = InUseCount();
    const int lossesBefore = losses_.load();

    std::pair<size_t, utils::Error> got;
    if (c.midStream) {
      got = c.read(pool, [&] { Kill(session); });
    } else {
      auto killing = std::async(std::launch::async, [&] { KillWhenRunning(session, "lossmark"); });
      got = c.read(pool, [] {});
      killing.get();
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

}  // namespace
}  // namespace dbutils

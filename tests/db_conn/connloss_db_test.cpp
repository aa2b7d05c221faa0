// Connections lost while a read runs, against the private MariaDB server:
// the session is killed from another client, or cut as at a stop, while
// rows stream in or while the server runs the statement. The read fails as a lost connection, the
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

}  // namespace
}  // namespace dbutils

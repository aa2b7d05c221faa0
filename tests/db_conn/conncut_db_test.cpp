// The cut of the connections in use at a stop, against the private MariaDB
// server: a statement that runs on ends at once, a connection given back
// idle to its source is left whole, connects are bounded from then on, and
// the cut reaches no socket but the connections', and a connection it could
// not reach is not used.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "conncut.h"
#include "cut_proxy.h"
#include "db_facts.h"
#include "dbconn.h"
#include "eventually.h"

namespace dbutils {
namespace {

using namespace std::chrono_literals;

TEST(ConnCut, AStatementInUseEndsAtTheCutAndIdleConnectionsAreLeftWhole) {
  auto facts = testsupport::LoadDbFacts();
  ASSERT_TRUE(facts.has_value()) << "TAVO_DB_FACTS not set or unreadable";
  EXPECT_EQ(ConnectTimeoutSec(0), kConnectTimeoutDefaultSec);
  EXPECT_EQ(ConnectTimeoutSec(5), 5u);

  auto [source, err] = OpenConnSource("mysql", testsupport::ConnString(*facts, ""));
  ASSERT_FALSE(err) << err.Text();
  auto open = [&] { return NewDBConnWithDriverName(std::make_unique<DBPool>(source), "mysql", "mysql"); };
  // One connection running a long statement, one idle in the source.
  const size_t before = InUseCount();
  auto busy = open();
  auto running = std::async(std::launch::async, [&] { return busy->Query("SELECT SLEEP(60)").second; });
  ASSERT_TRUE(testsupport::Eventually([&] { return InUseCount() > before; }, 10s));
  {
    auto idle = open();
    ASSERT_FALSE(idle->Query("SELECT 1").second);
  }
  ASSERT_EQ(source->IdleCount(), 1u);

  const auto cutAt = std::chrono::steady_clock::now();
  EXPECT_GE(CutInUse(), 1u);
  ASSERT_EQ(running.wait_for(10s * testsupport::Slowness()), std::future_status::ready);
  const utils::Error lost = running.get();
  EXPECT_TRUE(IsConnectionEnded(lost)) << lost.Text();
  // The cut shuts the socket down: the statement ends at once, not at its
  // 60 s. 5 s, unscaled, is room for a loaded machine to run the thread.
  EXPECT_LT(std::chrono::steady_clock::now() - cutAt, 5s);
  EXPECT_EQ(ConnectTimeoutSec(0), kConnectTimeoutCutSec);
  EXPECT_EQ(ConnectTimeoutSec(5), kConnectTimeoutCutSec);

  // The idle one still answers, and the lost one is made anew.
  auto again = open();
  auto [rows, qerr] = again->Query("SELECT 2");
  EXPECT_FALSE(qerr) << qerr.Text();
  EXPECT_EQ(source->Reused(), 1);
  auto [rows2, qerr2] = busy->Query("SELECT 3");
  EXPECT_FALSE(qerr2) << qerr2.Text();
}

// Connections lost over and over while the cut runs in a loop: the client
// library closes a lost connection's socket inside the failing call, before
// the pool forgets it, and the next socket the process opens may take its
// number. Sockets opened meanwhile (pairs, each end sent to and read from)
// are never shut down by the cut.
TEST(ConnCut, TheCutNeverReachesASocketThatTookALostConnectionsNumber) {
  auto facts = testsupport::LoadDbFacts();
  ASSERT_TRUE(facts.has_value()) << "TAVO_DB_FACTS not set or unreadable";
  const std::string conn = testsupport::ConnString(*facts, "");

  std::atomic<bool> stop{false};
  std::atomic<int64_t> lost{0}, opened{0}, shut{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      auto [pool, err] = OpenDB("mysql", conn);
      if (err) return;
      while (!stop.load()) {
        if (IsConnectionEnded(pool->Query("SELECT SLEEP(0.05)", {}).second)) lost.fetch_add(1);
      }
    });
  }
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) continue;
        opened.fetch_add(2);
        char c = 'x';
        const bool whole = ::send(sv[0], &c, 1, MSG_NOSIGNAL) == 1 && ::recv(sv[1], &c, 1, MSG_DONTWAIT) == 1 &&
                           ::send(sv[1], &c, 1, MSG_NOSIGNAL) == 1 && ::recv(sv[0], &c, 1, MSG_DONTWAIT) == 1;
        if (!whole) shut.fetch_add(1);
        ::close(sv[0]);
        ::close(sv[1]);
      }
    });
  }
  const auto until = std::chrono::steady_clock::now() + 3s;
  int64_t cuts = 0;
  // Only while a connection is in use: a cut also ends the connects under
  // way, and one cut after another would let none be made.
  while (std::chrono::steady_clock::now() < until) {
    if (InUseCount() > 0) cuts += static_cast<int64_t>(CutInUse());
  }
  stop.store(true);
  CutInUse();  // ends the statements that began after the last one
  for (auto& t : threads) t.join();

  EXPECT_EQ(shut.load(), 0) << "of " << opened.load() << " sockets opened";
  EXPECT_GT(lost.load(), 100) << "connections lost";
  EXPECT_GT(cuts, 0);
  EXPECT_GT(opened.load(), 1000);
}

// Takes every file number the process may open, but spare, until it ends.
class NumbersTaken {
 public:
  explicit NumbersTaken(int spare) {
    ::getrlimit(RLIMIT_NOFILE, &old_);
    rlimit low = old_;
    low.rlim_cur = std::min<rlim_t>(old_.rlim_cur, 1024);
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fds_.push_back(fd);
    for (int i = 0; i < spare && !fds_.empty(); ++i) {
      ::close(fds_.back());
      fds_.pop_back();
    }
  }
  ~NumbersTaken() {
    for (int fd : fds_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &old_);
  }
  NumbersTaken(const NumbersTaken&) = delete;
  NumbersTaken& operator=(const NumbersTaken&) = delete;

 private:
  rlimit old_{};
  std::vector<int> fds_;
};

// The process at its limit of file numbers: a connection, made or taken
// from its source, for which the cut's registry gets no number of its own
// is not used (a cut would not reach it; after a cut for good, none may
// run). The call fails; once numbers are free again, the pool goes on.
TEST(ConnCut, AConnectionTheCutCouldNotReachIsNotUsed) {
  auto facts = testsupport::LoadDbFacts();
  ASSERT_TRUE(facts.has_value()) << "TAVO_DB_FACTS not set or unreadable";
  struct Case {
    const char* name;
    bool idle;     // one idle in the source is taken; else one is made (its socket the one number spare)
    bool forGood;  // after a cut for good
  };
  const Case cases[] = {
      {"made", false, false},
      {"taken idle", true, false},
      {"taken idle, after a cut for good", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [source, err] = OpenConnSource("mysql", testsupport::ConnString(*facts, ""));
    ASSERT_FALSE(err) << err.Text();
    if (c.idle) {
      DBPool kept(source);
      ASSERT_FALSE(kept.Ping());
    }
    ASSERT_EQ(source->IdleCount(), c.idle ? 1u : 0u);
    const size_t inUse = InUseCount();
    if (c.forGood) CutInUse(true);
    DBPool pool(source);
    utils::Error refused;
    {
      NumbersTaken taken(c.idle ? 0 : 1);
      refused = pool.Ping();
      EXPECT_EQ(InUseCount(), inUse);
      pool.Close();
    }
    EXPECT_TRUE(refused) << "a connection the cut could not reach was used";
    EXPECT_EQ(source->IdleCount(), 0u);
    if (c.forGood) AllowConnectsAgain();
    EXPECT_FALSE(pool.Ping());
    EXPECT_EQ(InUseCount(), inUse + 1);
  }
}

// A cut for good while a connect is under way (the server's greeting held):
// the connect completes after it, and the connection is cut as it comes, so
// its first statement fails as lost (told once) and none runs on it.
TEST(ConnCut, AConnectionMadeDuringACutForGoodIsCutAsItComes) {
  auto facts = testsupport::LoadDbFacts();
  ASSERT_TRUE(facts.has_value()) << "TAVO_DB_FACTS not set or unreadable";
  testsupport::CutProxy relay(facts->port);
  relay.HoldGreeting();
  testsupport::DbFacts via = *facts;
  via.host = "127.0.0.1";
  via.port = relay.Port();
  auto [source, err] = OpenConnSource("mysql", testsupport::ConnString(via, "", "timeout=60s"));
  ASSERT_FALSE(err) << err.Text();
  std::atomic<int> told{0};
  source->SetLossObserver([&](const ConnLoss&) { told.fetch_add(1); });
  const size_t inUse = InUseCount();
  DBPool pool(source);
  auto pinged = std::async(std::launch::async, [&] { return pool.Ping(); });
  ASSERT_TRUE(relay.AwaitGreetingHeld(10s));
  CutInUse(true);
  relay.ReleaseGreeting();
  const utils::Error lost = pinged.get();
  AllowConnectsAgain();
  EXPECT_TRUE(IsConnectionEnded(lost)) << lost.Text();
  EXPECT_EQ(told.load(), 1);
  EXPECT_EQ(pool.SessionId(), 0u);
  EXPECT_EQ(InUseCount(), inUse);
  // The connect's wait on the greeting is watched: the cut ends it there,
  // so it is never counted opened.
  EXPECT_EQ(source->Opened(), 0);
}

}  // namespace
}  // namespace dbutils

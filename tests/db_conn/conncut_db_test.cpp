// The cut of the connections in use at a stop, against the private MariaDB
// server: a statement that runs on ends at once, a connection given back
// idle to its source is left whole, and connects are bounded from then on.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "conncut.h"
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
  EXPECT_LT(std::chrono::steady_clock::now() - cutAt, 10s * testsupport::Slowness());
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

}  // namespace
}  // namespace dbutils

// DBQueueTask against the private MariaDB server: each worker's connection
// and its slot, released after idle time on a driven clock, when a callback
// throws, and refused pushes and connection failures counted and reported.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "blockcounter.h"
#include "clock.h"
#include "datasource.h"
#include "db_facts.h"
#include "dbqueuetask.h"
#include "eventually.h"
#include "log_capture.h"
#include "logger.h"

namespace PrjDBUtils {
namespace {

using namespace std::chrono_literals;
using testsupport::Eventually;

class DBQueueTaskTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto f = testsupport::LoadDbFacts();
    ASSERT_TRUE(f.has_value()) << "TAVO_DB_FACTS not set or unreadable";
    pw_ = f->password;
    PrjConf::ConfigDatasourceAll("qmain",
                                 f->user + ":" + f->password + "@tcp(" + f->host + ":" + std::to_string(f->port) + ")/",
                                 "mysql", "mysql", "", "");
  }
  void SetUp() override {
    block_ = utils::NewBlockCounter(40);
    dbutils::ConfigDBConnBlock(block_);
  }
  void TearDown() override { dbutils::ConfigDBConnBlock(nullptr); }

  // An item that runs one statement and counts itself.
  DBWorkCb Counting() {
    return [this](dbutils::DBConn& c, Db_exec_rec&) {
      auto [n, err] = c.ExecSql("DO 1");
      EXPECT_FALSE(err) << err.Text();
      done_.fetch_add(1);
      return err;
    };
  }

  static std::string pw_;
  utils::BlockCounterPtr block_;
  std::atomic<int> done_{0};
};
std::string DBQueueTaskTest::pw_;

TEST_F(DBQueueTaskTest, IdleConnectionIsClosedAfterASecondAndReopened) {
  utils::ManualClock clock;
  auto q = NewDBQueueTask();
  q->ConfigClock(clock);
  q->ConfigWorkNum(1, 1);
  q->StartDBExecQueueService("qmain");

  q->PushDBExecQueue(Counting());
  ASSERT_TRUE(Eventually([&] { return done_.load() == 1; }));
  EXPECT_EQ(block_->UseCnt(), 1);

  // Half a second later the connection is still the worker's.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(500ms);
  q->db_exec_queue->Push(std::any(42));  // not an item: ignored
  q->PushDBExecQueue(nullptr);            // no callback: ignored
  q->PushDBExecQueue(Counting());
  ASSERT_TRUE(Eventually([&] { return done_.load() == 2; }));
  EXPECT_EQ(q->OpenedConnCnt(), 1);
  EXPECT_EQ(block_->UseCnt(), 1);

  // More than a second idle: closed and its slot freed.
  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(1100ms);
  ASSERT_TRUE(Eventually([&] { return block_->UseCnt() == 0; }));

  q->PushDBExecQueue(Counting());
  ASSERT_TRUE(Eventually([&] { return done_.load() == 3; }));
  EXPECT_EQ(q->OpenedConnCnt(), 2);
  EXPECT_EQ(block_->UseCnt(), 1);
  q->db_exec_queue->Stop();
  EXPECT_EQ(block_->UseCnt(), 0);  // no connection outlives its worker
}

TEST_F(DBQueueTaskTest, ThrowingCallbackReleasesConnectionAndSlot) {
  auto q = NewDBQueueTask();
  q->ConfigWorkNum(1, 1);
  q->StartDBExecQueueService("qmain");
  q->PushDBExecQueue([](dbutils::DBConn& c, Db_exec_rec&) -> utils::Error {
    EXPECT_FALSE(c.BeginTrans());
    throw std::runtime_error("callback failed");
  });
  ASSERT_TRUE(Eventually([&] { return q->OpenedConnCnt() == 1 && block_->UseCnt() == 0; }));

  // The worker goes on; its next item gets a new connection.
  q->PushDBExecQueue(Counting());
  ASSERT_TRUE(Eventually([&] { return done_.load() == 1; }));
  EXPECT_EQ(q->OpenedConnCnt(), 2);
  EXPECT_EQ(q->db_exec_queue->WorkerNum(), 1);
}

TEST_F(DBQueueTaskTest, BacklogRunsOnSeveralConnectionsAndAFullQueueRefuses) {
  auto q = NewDBQueueTask();
  q->ConfigWorkNum(1, 2);
  q->ConfigMonitor(true);
  auto pop = q->PopMonitor;
  q->ConfigMonitor(true);
  EXPECT_EQ(q->PopMonitor, pop);
  q->StartDBExecQueueService("qmain");

  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> blocked{0};
  auto blocker = [&](dbutils::DBConn& c, Db_exec_rec&) {
    EXPECT_FALSE(c.ExecSql("DO 1").second);
    blocked.fetch_add(1);
    gate.wait();
    done_.fetch_add(1);
    return utils::Error();
  };
  q->PushDBExecQueue(blocker);
  ASSERT_TRUE(Eventually([&] { return blocked.load() == 1; }));
  q->PushDBExecQueue(blocker);
  q->PushDBExecQueue(blocker);  // more than one waits: a second worker
  ASSERT_TRUE(Eventually([&] { return blocked.load() == 2; }));
  EXPECT_EQ(block_->UseCnt(), 2);  // one connection per busy worker

  while (q->db_exec_queue->Count() < 8192) q->PushDBExecQueue(Counting());
  q->PushDBExecQueue(Counting());
  EXPECT_EQ(q->db_exec_queue->PushFailCnt(), 1);
  EXPECT_NE(q->String().find("\"push_fail_cnt\":1"), std::string::npos) << q->String();
  EXPECT_NE(q->String().find("\"push\":"), std::string::npos) << q->String();

  release.set_value();
  const int total = 3 + 8192 - 1;  // the blockers and the queued items
  ASSERT_TRUE(Eventually([&] { return done_.load() == total; }, std::chrono::seconds(60))) << done_.load();
  EXPECT_LE(q->OpenedConnCnt(), 2);
}

TEST_F(DBQueueTaskTest, NoConnectionDropsTheItemWithARateLimitedWarning) {
  testsupport::LogCapture log;
  utils::ManualClock clock;
  auto q = NewDBQueueTask();
  q->ConfigClock(clock);
  q->ConfigWorkNum(1, 1);
  q->StartDBExecQueueService("nosuch");
  std::atomic<int> ran{0};
  auto never = [&](dbutils::DBConn&, Db_exec_rec&) {
    ran.fetch_add(1);
    return utils::Error();
  };
  for (int i = 0; i < 3; ++i) q->PushDBExecQueue(never);
  ASSERT_TRUE(Eventually([&] { return q->OpenFailCnt() == 3; }));
  EXPECT_EQ(log.TypedLines().size(), 1u);

  ASSERT_TRUE(clock.WaitForSleepers(1));
  clock.Advance(61s);
  q->PushDBExecQueue(never);
  ASSERT_TRUE(Eventually([&] { return q->OpenFailCnt() == 4; }));
  q->db_exec_queue->Stop();

  EXPECT_EQ(ran.load(), 0);
  const auto lines = log.TypedLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].substr(0, 4), "SQL|");
  EXPECT_NE(lines[0].find("1 item(s) dropped"), std::string::npos) << lines[0];
  // The two items dropped in between are counted in the next warning.
  EXPECT_NE(lines[1].find("3 item(s) dropped"), std::string::npos) << lines[1];
  for (const auto& l : lines) {
    if (!pw_.empty()) {
      EXPECT_EQ(l.find(pw_), std::string::npos) << l;
    }
  }
}

}  // namespace
}  // namespace PrjDBUtils

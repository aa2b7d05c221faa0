// The collector against the relay: what reaches the handlers, the last
// message, the "__msg" frame, the lanes' order and their bound.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "clock.h"
#include "eventually.h"
#include "log_capture.h"
#include "multigrouptask.h"
#include "panic_guard.h"
#include "dbsql_routes.h"
#include "collector.h"
#include "temp_dir.h"
#include "ws_relay.h"

namespace {

using namespace std::chrono_literals;
using tollgate::kCollectorTopics;

// What the handlers saw, by topic index.
struct Seen {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::vector<std::string>> msgs = std::vector<std::vector<std::string>>(kCollectorTopics.size());
  // While set, the handler of topic 0 waits at its first message.
  bool hold0 = false, held0 = false;

  size_t Count(size_t i) {
    std::lock_guard lk(mu);
    return msgs[i].size();
  }
  std::vector<std::string> Of(size_t i) {
    std::lock_guard lk(mu);
    return msgs[i];
  }
  void Release() {
    std::lock_guard lk(mu);
    hold0 = false;
    cv.notify_all();
  }
};

class CollectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = utils::MultiGroupTask::NewMultiGroupTask();
    pool_->ConfigMinWork(2).ConfigMaxWork(64).ConfigChannelMaxQueueSize(8192);
    pool_->Start();
    tollgate::TopicHandlers handlers;
    for (size_t i = 0; i < handlers.size(); i++) {
      handlers[i] = [this, i](const wrapper::SuperValue& msg) {
        std::unique_lock lk(seen_.mu);
        seen_.msgs[i].push_back(msg.AsJSONBytes(true));
        if (i == 0 && seen_.hold0 && !seen_.held0) {
          seen_.held0 = true;
          seen_.cv.notify_all();
          seen_.cv.wait(lk, [this] { return !seen_.hold0; });
        }
      };
    }
    auto pool = pool_;
    collector_ = std::make_unique<tollgate::WsCollector>(handlers, [pool] { return pool.get(); });
    collector_->Start(relay_.Url("/ws/cmd/service"));
    for (auto t : kCollectorTopics) {
      ASSERT_TRUE(testsupport::Eventually([&] { return relay_.Subscribers(std::string(t)) == 1; })) << t;
    }
  }

  void TearDown() override {
    seen_.Release();
    EXPECT_TRUE(collector_->Stop(5s));
    pool_->Stop();
  }

  // Waits until every task posted so far in the topic's lane has run.
  bool Drained(const std::string& topic) { return pool_->WaitForFuncDone(utils::Key(topic), 10s, [] {}); }

  // Installed before the clients start (and log); replacing the logger
  // while they log is a race of the logger's own.
  testsupport::LogCapture logs_;
  testsupport::WsRelay relay_;
  std::shared_ptr<utils::MultiGroupTask> pool_;
  Seen seen_;
  std::unique_ptr<tollgate::WsCollector> collector_;
};

TEST_F(CollectorTest, TopicRemovedBeforeHandlerAndRecordedAsLastMessage) {
  relay_.Publish(R"({"__topic":"/vey-gnss/status","uuid":"a1"})");
  ASSERT_TRUE(testsupport::Eventually([&] { return seen_.Count(0) == 1; }));
  EXPECT_EQ(seen_.Of(0)[0], R"({"uuid":"a1"})");
  auto last = tollgate::GetLastWsMessage();
  EXPECT_EQ(last.topic, "/vey-gnss/status");
  EXPECT_EQ(last.msg, "{\r\n  \"uuid\":\"a1\"\r\n}");
  EXPECT_EQ(last.time.size(), 19u);
  for (size_t i = 1; i < kCollectorTopics.size(); i++) EXPECT_EQ(seen_.Count(i), 0u) << kCollectorTopics[i];
}

TEST_F(CollectorTest, EachTableTopicReachesItsOwnHandler) {
  for (size_t i = 0; i < kCollectorTopics.size(); i++) {
    relay_.Publish("{\"__topic\":\"" + std::string(kCollectorTopics[i]) + "\",\"n\":" + std::to_string(i) + "}");
  }
  for (size_t i = 0; i < kCollectorTopics.size(); i++) {
    ASSERT_TRUE(testsupport::Eventually([&] { return seen_.Count(i) == 1; })) << kCollectorTopics[i];
    EXPECT_EQ(seen_.Of(i)[0], "{\"n\":" + std::to_string(i) + "}");
  }
}

TEST_F(CollectorTest, BatchOfFramesReachesEachTopicInOrder) {
  std::vector<std::string> batch;
  for (int n = 0; n < 200; n++) {
    batch.push_back("{\"__topic\":\"" + std::string(kCollectorTopics[n % 2]) + "\",\"n\":" + std::to_string(n) + "}");
  }
  relay_.PublishBatch(batch);
  for (size_t i = 0; i < 2; i++) {
    ASSERT_TRUE(testsupport::Eventually([&] { return seen_.Count(i) == 100; })) << seen_.Count(i);
    const auto got = seen_.Of(i);
    for (size_t k = 0; k < got.size(); k++) EXPECT_EQ(got[k], "{\"n\":" + std::to_string(2 * k + i) + "}");
  }
}

TEST_F(CollectorTest, NearMissTopicsAreRecordedAndHandledByNobody) {
  for (std::string topic : {"/VEY-gnss/status", "/vey-gnss/status ", "/cmd/status/", "/vey-gnss"}) {
    // Sent to every connection, since no client subscribed to it.
    relay_.Inject("{\"__topic\":\"" + topic + "\",\"uuid\":\"x\"}");
    ASSERT_TRUE(testsupport::Eventually([&] { return tollgate::GetLastWsMessage().topic == topic; })) << topic;
    ASSERT_TRUE(Drained(topic));
  }
  // All eight clients received each frame; their lanes are drained above.
  for (size_t i = 0; i < kCollectorTopics.size(); i++) EXPECT_EQ(seen_.Count(i), 0u) << kCollectorTopics[i];
}

TEST_F(CollectorTest, PlainMessageFrameIsWarnedAndChangesNothing) {
  auto& logs = logs_;
  std::atomic<int> dumps{0};
  utils::SetOnPanicHook([&](const utils::CaughtFailure&) {
    dumps++;
    return true;
  });
  relay_.Publish(R"({"__topic":"/cmd/status","a":1})");
  ASSERT_TRUE(testsupport::Eventually([&] { return seen_.Count(2) == 1; }));
  const auto before = tollgate::GetLastWsMessage();

  relay_.Publish(R"({"__topic":"/cmd/status","__msg":"hello"})");
  relay_.Publish(R"({"__topic":"/cmd/status","__msg":")" + std::string(100000, 'x') + "\"}");
  ASSERT_TRUE(testsupport::Eventually([&] { return logs.Has("WARN 处理/cmd/status:hello, 消息不是对象,已丢弃"); }))
      << logs.All();
  // The next frame of the lane is handled: the two before it were seen.
  relay_.Publish(R"({"__topic":"/cmd/status","b":2})");
  ASSERT_TRUE(testsupport::Eventually([&] { return seen_.Count(2) == 2; }));
  utils::SetOnPanicHook(nullptr);
  EXPECT_EQ(dumps, 0);
  // The second one within 10 s is held back.
  int lines = 0;
  for (const auto& l : logs.Lines()) lines += l.find("消息不是对象") != std::string::npos;
  EXPECT_EQ(lines, 1) << logs.All();
  const auto after = tollgate::GetLastWsMessage();
  EXPECT_EQ(after.msg, "{\r\n  \"b\":2\r\n}");
  EXPECT_EQ(before.msg, "{\r\n  \"a\":1\r\n}");
}

TEST_F(CollectorTest, OneTopicInOrderWhileABlockedLaneStallsNoOther) {
  {
    std::lock_guard lk(seen_.mu);
    seen_.hold0 = true;
  }
  for (int n = 1; n <= 50; n++) relay_.Publish("{\"__topic\":\"/vey-gnss/status\",\"n\":" + std::to_string(n) + "}");
  relay_.Publish(R"({"__topic":"/logversion/status","v":"1"})");
  {
    std::unique_lock lk(seen_.mu);
    ASSERT_TRUE(seen_.cv.wait_for(lk, testsupport::Scaled(10s), [&] { return seen_.held0; }));
  }
  // The status lane is blocked in its first message; the other goes on.
  ASSERT_TRUE(testsupport::Eventually([&] { return seen_.Count(7) == 1; }));
  EXPECT_EQ(seen_.Count(0), 1u);
  seen_.Release();
  ASSERT_TRUE(testsupport::Eventually([&] { return seen_.Count(0) == 50; }));
  auto got = seen_.Of(0);
  for (int n = 1; n <= 50; n++) EXPECT_EQ(got[n - 1], "{\"n\":" + std::to_string(n) + "}");
}

// A stop whose lanes do not end in time: the reports still waiting are
// dropped unhandled and counted, the one being handled ends as usual.
TEST_F(CollectorTest, ReportsLeftInTheLanesAtAStopAreDroppedAndCounted) {
  {
    std::lock_guard lk(seen_.mu);
    seen_.hold0 = true;
  }
  for (int n = 0; n <= 50; n++) relay_.Publish("{\"__topic\":\"/vey-gnss/status\",\"n\":" + std::to_string(n) + "}");
  {
    std::unique_lock lk(seen_.mu);
    ASSERT_TRUE(seen_.cv.wait_for(lk, testsupport::Scaled(10s), [&] { return seen_.held0; }));
  }
  ASSERT_TRUE(testsupport::Eventually([&] { return tollgate::GetLastWsMessage().msg == "{\r\n  \"n\":50\r\n}"; }));
  EXPECT_TRUE(collector_->Stop(5s));
  EXPECT_EQ(collector_->LostReports(), 0);
  EXPECT_FALSE(collector_->FinishLanes(100ms));
  collector_->DropLanes();
  EXPECT_EQ(collector_->LostReports(), 50);
  seen_.Release();
  EXPECT_TRUE(collector_->FinishLanes(10s));
  EXPECT_EQ(seen_.Count(0), 1u);
  EXPECT_EQ(collector_->LostReports(), 50);
}

// Points standard output at a file while it lives.
class StdoutToFile {
 public:
  explicit StdoutToFile(const std::string& path) : path_(path) {
    std::fflush(stdout);
    saved_ = dup(1);
    FILE* f = std::fopen(path.c_str(), "w");
    dup2(fileno(f), 1);
    std::fclose(f);
  }
  ~StdoutToFile() {
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
  }
  std::string Text() const {
    std::fflush(stdout);
    std::ifstream in(path_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string path_;
  int saved_ = -1;
};

TEST_F(CollectorTest, FullLaneRefusesOneMessageWithALogLineWhileOthersGoOn) {
  testsupport::TempDir dir;
  StdoutToFile out(dir.path() + "/stdout.txt");
  auto& logs = logs_;
  {
    std::lock_guard lk(seen_.mu);
    seen_.hold0 = true;
  }
  relay_.Publish(R"({"__topic":"/vey-gnss/status","n":0})");
  {
    std::unique_lock lk(seen_.mu);
    ASSERT_TRUE(seen_.cv.wait_for(lk, testsupport::Scaled(10s), [&] { return seen_.held0; }));
  }
  // One running, 8192 waiting, then one too many.
  relay_.Publish(R"({"__topic":"/vey-gnss/status","n":1})", 8192 + 1);
  const std::string refusal = "WARN 队列[/vey-gnss/status]超过堆积数量[8192]！,1条消息被拒绝丢弃(累计1条)";
  ASSERT_TRUE(testsupport::Eventually([&] { return logs.Has(refusal); }, 30s)) << logs.All();
  relay_.Publish(R"({"__topic":"/cmd/cops/status","c":1})");
  ASSERT_TRUE(testsupport::Eventually([&] { return seen_.Count(6) == 1; }));
  seen_.Release();
  ASSERT_TRUE(testsupport::Eventually([&] { return seen_.Count(0) == 1 + 8192; }, 30s));
  ASSERT_TRUE(Drained("/vey-gnss/status"));
  EXPECT_EQ(seen_.Count(0), 1u + 8192u);
  EXPECT_EQ(collector_->LaneRefusals()[0], 1);
  EXPECT_NE(collector_->LaneText().find(" /vey-gnss/status=1 "), std::string::npos) << collector_->LaneText();
  // Nothing on standard output any more.
  EXPECT_EQ(out.Text(), "");
}

// A failure while receiving is dumped with a bounded excerpt of the message.
TEST(CollectorLanesTest, DumpOfAFailedReceiveHoldsABoundedExcerpt) {
  tollgate::WsCollector collector(tollgate::TopicHandlers{}, []() -> utils::MultiGroupTask* { return nullptr; });
  std::vector<utils::CaughtFailure> dumps;
  utils::SetOnPanicHook([&](const utils::CaughtFailure& f) {
    dumps.push_back(f);
    return true;
  });
  wrapper::SuperValue v = wrapper::NewSVObject();
  v.SetKeyValue("data", std::string(1 << 20, 'x'));
  collector.OnRecv(std::string(kCollectorTopics[0]), v);
  utils::SetOnPanicHook(nullptr);
  ASSERT_EQ(dumps.size(), 1u);
  EXPECT_EQ(dumps[0].text, "DefaultWorkers创建失败!!!");
  EXPECT_TRUE(dumps[0].debugText.starts_with("处理/vey-gnss/status:{")) << dumps[0].debugText.substr(0, 100);
  EXPECT_LT(dumps[0].debugText.size(), size_t(65 << 10));
  EXPECT_NE(dumps[0].debugText.find("bytes)"), std::string::npos);
}

// The status lane's handler holding each message until released, counting
// those begun; it lives past the collector's lanes.
struct HeldStatusLane {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  int running = 0;

  tollgate::TopicHandlers Handlers() {
    tollgate::TopicHandlers h;
    h[0] = [this](const wrapper::SuperValue&) {
      std::unique_lock lk(mu);
      running++;
      cv.notify_all();
      cv.wait(lk, [&] { return release; });
    };
    return h;
  }
  bool WaitRunning(int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, testsupport::Scaled(10s), [&] { return running == n; });
  }
  void Release() {
    {
      std::lock_guard lk(mu);
      release = true;
    }
    cv.notify_all();
  }
};

// A lane is bounded by the weight of what waits in it too: large messages
// past kCollectorLaneBytes are refused while the count is far from full; a
// lane with nothing waiting takes one of any size. A message's weight grows
// with the values it holds, not only with its text.
TEST(CollectorLanesTest, LaneBoundedByBytes) {
  testsupport::LogCapture logs;
  utils::ManualClock clock;
  auto pool = utils::MultiGroupTask::NewMultiGroupTask();
  pool->ConfigMinWork(1).ConfigMaxWork(8).ConfigChannelMaxQueueSize(8192);
  pool->Start();
  HeldStatusLane held;
  tollgate::WsCollector collector(held.Handlers(), [pool] { return pool.get(); }, &clock,
                                  [](utils::Duration, std::function<void()>) {});
  auto sized = [](size_t n) {
    wrapper::SuperValue v = wrapper::NewSVObject();
    v.SetKeyValue("data", std::string(n, 'x'));
    return v;
  };
  const std::string status(kCollectorTopics[0]);
  const size_t third = tollgate::kCollectorLaneBytes / 3;
  collector.OnRecv(status, sized(tollgate::kCollectorLaneBytes));  // runs
  ASSERT_TRUE(held.WaitRunning(1));
  collector.OnRecv(status, sized(2 * tollgate::kCollectorLaneBytes));  // alone: taken
  collector.OnRecv(status, sized(1));                                  // refused
  EXPECT_EQ(collector.LaneRefusals()[0], 1);
  collector.OnRecv(kCollectorTopics[1].data(), sized(third));  // another lane
  EXPECT_EQ(collector.LaneRefusals()[1], 0);
  held.Release();
  ASSERT_TRUE(collector.FinishLanes(10 * utils::Second));
  // Drained: the bytes are given back.
  for (int i = 0; i < 2; i++) collector.OnRecv(status, sized(third));
  ASSERT_TRUE(collector.FinishLanes(10 * utils::Second));
  EXPECT_EQ(collector.LaneRefusals()[0], 1);
  EXPECT_EQ(held.running, 4);
  EXPECT_EQ(tollgate::CollectorLaneWeight(R"({"a":[1,{}],"b":"x"})"), 20u + 5 * 64);
  bool logged = false;
  for (const auto& l : logs.Lines()) logged = logged || l.find("超过堆积字节数[16777216]") != std::string::npos;
  EXPECT_TRUE(logged);
  pool->Stop();
}

// Refusals of a lane: each counted, one line per 10 s per lane with the
// count since the last line and the total, a held-back count written by the
// timer when the flood ends; other topics counted apart.
TEST(CollectorLanesTest, RefusalsAreCountedAndLoggedOncePerTenSeconds) {
  testsupport::LogCapture logs;
  utils::ManualClock clock;
  auto pool = utils::MultiGroupTask::NewMultiGroupTask();
  pool->ConfigMinWork(1).ConfigMaxWork(8).ConfigChannelMaxQueueSize(2);
  pool->Start();
  HeldStatusLane held;
  // The timer of held-back counts, driven with the clock.
  std::mutex timerMu;
  std::vector<std::pair<utils::Clock::MonoTime, std::function<void()>>> timers;
  auto after = [&](utils::Duration d, std::function<void()> fn) {
    std::lock_guard lk(timerMu);
    timers.emplace_back(clock.Mono() + d.ToChrono(), std::move(fn));
  };
  auto advance = [&](std::chrono::nanoseconds d) {
    clock.Advance(d);
    std::vector<std::function<void()>> due;
    {
      std::lock_guard lk(timerMu);
      std::erase_if(timers, [&](auto& t) {
        if (t.first > clock.Mono()) return false;
        due.push_back(std::move(t.second));
        return true;
      });
    }
    for (auto& fn : due) fn();
  };
  tollgate::WsCollector collector(held.Handlers(), [pool] { return pool.get(); }, &clock, after);
  auto obj = [] {
    wrapper::SuperValue v = wrapper::NewSVObject();
    v.SetKeyValue("n", int64_t(1));
    return v;
  };
  const std::string status(kCollectorTopics[0]);
  collector.OnRecv(status, obj());
  ASSERT_TRUE(held.WaitRunning(1));
  for (int i = 0; i < 2 + 3; i++) collector.OnRecv(status, obj());  // two wait, three refused
  auto refusalLines = [&] {
    std::vector<std::string> out;
    for (const auto& l : logs.Lines()) {
      if (l.find("条消息被拒绝丢弃") != std::string::npos) out.push_back(l);
    }
    return out;
  };
  const std::string head = "WARN 队列[/vey-gnss/status]超过堆积数量[2]！,";
  EXPECT_EQ(refusalLines(), std::vector<std::string>{head + "1条消息被拒绝丢弃(累计1条)"});
  // The flood ends: what was held back is written 10 s after the last line,
  // with no further message.
  advance(9s);
  EXPECT_EQ(refusalLines().size(), 1u);
  advance(1s);
  EXPECT_EQ(refusalLines(), (std::vector<std::string>{head + "1条消息被拒绝丢弃(累计1条)",
                                                      head + "2条消息被拒绝丢弃(累计3条)"}));
  // A refusal once the interval has passed is written at once.
  advance(10s);
  collector.OnRecv(status, obj());
  EXPECT_EQ(refusalLines().back(), head + "1条消息被拒绝丢弃(累计4条)");
  for (int i = 0; i < 3; i++) collector.OnRecv(status, obj());
  advance(10s);
  EXPECT_EQ(refusalLines(), (std::vector<std::string>{head + "1条消息被拒绝丢弃(累计1条)",
                                                      head + "2条消息被拒绝丢弃(累计3条)",
                                                      head + "1条消息被拒绝丢弃(累计4条)",
                                                      head + "3条消息被拒绝丢弃(累计7条)"}));
  // Nothing more refused: nothing more written.
  advance(60s);
  EXPECT_EQ(refusalLines().size(), 4u);
  EXPECT_TRUE(timers.empty());
  auto counts = collector.LaneRefusals();
  EXPECT_EQ(counts[0], 7);
  EXPECT_EQ(counts[tollgate::kCollectorTopicCount], 0);
  held.Release();
  ASSERT_TRUE(held.WaitRunning(3));  // the one running and the two that waited
  EXPECT_EQ(collector.LaneText(),
            "wsCollectorLanes:refused /vey-gnss/status=7 /vey-gnss/ntripsvr/status=0 /cmd/status=0 "
            "/vey-gnss/caster/status=0 /cmd/imei/status=0 /cmd/ccid/status=0 /cmd/cops/status=0 "
            "/logversion/status=0 other=0");
  pool->Stop();
}

}  // namespace

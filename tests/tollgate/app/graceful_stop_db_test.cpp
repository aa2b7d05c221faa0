// The program's stop end to end: SIGTERM while texts wait in both SQL-text
// queues (their tables locked by the test), a request is in hand and a file
// log writer caches records; a second signal; the drain bound; a steady flow
// of reports at the stop; the WebSocket clients' close frames; a callback
// cut while it runs.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "conncut.h"
#include "cut_proxy.h"
#include "datasource.h"
#include "db_facts.h"
#include "graceful_stop.h"
#include "log_capture.h"
#include "process.h"
#include "sql_queues.h"
#include "stop_e2e.h"
#include "table_names.h"

namespace {

using namespace stoptest;

TEST(GracefulStop, SigtermWritesEveryQueuedRowAnswersTheRequestInHandAndFlushesTheLog) {
  AppHarness app;
  const auto started = app.Start(StationOptions("stop_e2e", ""));
  ASSERT_FALSE(started) << started.Text() << app.Log();
  auto main = app.Dbs()->OpenMain();
  auto logs = app.Dbs()->OpenLogs();
  const std::string table = tollgate::DevicemsgHash("stop1");
  QueuedBehindLocks queued(app);
  const int n = queued.reports;
  ASSERT_FALSE(HasFailure());
  const int before = LockWaits(main, app.Dbs()->MainDb());
  TableLock users(app.Dbs()->OpenMain(), "sys_users");

  // A login blocked on sys_users is in hand when the signal comes.
  auto peer = testsupport::HttpPeer::Connect(app.Port());
  ASSERT_TRUE(peer);
  ASSERT_TRUE(peer->Send(testsupport::RequestText("POST", "/api/web/sys/login", R"({"userid":"nobody","pass":"x"})")));
  ASSERT_TRUE(Eventually([&] { return LockWaits(main, app.Dbs()->MainDb()) > before; })) << before;

  kill(app.Pid(), SIGTERM);
  ASSERT_TRUE(app.WaitLog("stop: SIGTERM received")) << app.Log();
  // No new connection is taken while the old one waits.
  EXPECT_TRUE(Eventually([&] { return testsupport::HttpPeer::Connect(app.Port()) == nullptr; }));
  EXPECT_TRUE(app.Running());
  users.Unlock();
  auto reply = peer->Read(20s);
  ASSERT_TRUE(reply) << app.Log();
  EXPECT_NE(reply->body.find("\"code\":-1"), std::string::npos) << reply->body;
  queued.state.Unlock();
  queued.history.Unlock();

  ASSERT_EQ(app.WaitExit(60s), std::optional<int>(0)) << app.Log();
  EXPECT_EQ(One(logs, "SELECT COUNT(*) FROM gnss_real_status WHERE fid='stop1'"), std::to_string(n));
  EXPECT_EQ(One(logs, "SELECT COUNT(*) FROM " + table), std::to_string(n));
  EXPECT_EQ(One(main, "SELECT ftemp FROM gnss_status WHERE fid='stop1'"), std::to_string(n));
  EXPECT_TRUE(app.WaitLog("stop: queues drained; the stop took ")) << app.Log();
  EXPECT_TRUE(app.WaitLog("http server stopped: 127.0.0.1:")) << app.Log();
  // Every record the console got is in the cached files too (the console
  // also shows what the program prints itself).
  std::vector<std::string> console;
  for (const auto& l : app.LogLines()) {
    if (std::regex_search(l, std::regex("^[^|]*\\|[A-Z]{4}\\|"))) console.push_back(l);
  }
  auto files = FileLogLines(app.Dir());
  std::sort(console.begin(), console.end());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, console);
  EXPECT_FALSE(AnyFatalDump(app.Dir()));
}

// Killed by the second signal, SIGQUIT too without a core file, with core
// files allowed.
TEST(GracefulStop, SecondSignalEndsASlowDrainAtOnce) {
  const struct {
    int sig;
    const char* name;
  } seconds[] = {{SIGINT, "SIGINT"}, {SIGQUIT, "SIGQUIT"}};
  for (const auto& second : seconds) {
    SCOPED_TRACE(second.name);
    AppHarness app;
    auto opts = StationOptions("stop_e2e2", ",\"stop-drain-seconds\":120");
    opts.coreDumps = true;
    const auto started = app.Start(opts);
    ASSERT_FALSE(started) << started.Text() << app.Log();
    QueuedBehindLocks queued(app);
    ASSERT_FALSE(HasFailure());
    kill(app.Pid(), SIGTERM);
    ASSERT_TRUE(app.WaitLog("stop: SIGTERM received")) << app.Log();
    EXPECT_TRUE(testsupport::NotWithin([&] { return !app.Running(); }, 1s));  // draining, held by the locks
    kill(app.Pid(), second.sig);
    EXPECT_TRUE(Eventually([&] { return !app.Running(); }, 3s));
    EXPECT_NE(app.Log().find(std::string("stop: second ") + second.name + ", ending at once"), std::string::npos)
        << app.Log();
    EXPECT_TRUE(WIFSIGNALED(app.EndStatus()));
    EXPECT_EQ(WTERMSIG(app.EndStatus()), second.sig);
    EXPECT_FALSE(WCOREDUMP(app.EndStatus()));
    for (const auto& e : std::filesystem::directory_iterator(app.Dir())) {
      EXPECT_FALSE(e.path().filename().string().starts_with("core")) << e.path();
    }
  }
}

TEST(GracefulStop, WhatTheDrainBoundLeavesIsLoggedWithItsCount) {
  AppHarness app;
  const auto started = app.Start(StationOptions("stop_e2e3", ",\"stop-drain-seconds\":1"));
  ASSERT_FALSE(started) << started.Text() << app.Log();
  QueuedBehindLocks queued(app);
  ASSERT_FALSE(HasFailure());
  kill(app.Pid(), SIGTERM);
  EXPECT_EQ(app.WaitExit(30s), std::optional<int>(tollgate::kExitStopLeftWork)) << app.Log();
  const std::string log = app.Log();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex(NotWrittenPattern("app\\|WARN\\|", 1)))) << log;
  EXPECT_GT(std::stoi(m[1]), 0) << log;
  EXPECT_GT(std::stoi(m[2]), 0);
}

// Queues of one text behind held tables refuse the reports' texts before
// any pass could write their line: a pass of the stop writes it (the held
// passes give up on the tables within the lock-wait bound), and the stop's
// line counts those refusals all the same.
TEST(GracefulStop, RefusalsOfFullQueuesWrittenDuringTheStopAreInItsLine) {
  AppHarness app;
  const auto started =
      app.Start(StationOptions("stop_e2e5", ",\"stop-drain-seconds\":10,\"sqltext-queue-size\":1"));
  ASSERT_FALSE(started) << started.Text() << app.Log();
  auto& relay = app.Relay();
  ASSERT_TRUE(Eventually([&] { return relay.Subscribers("/vey-gnss/status") == 1; }, 20s)) << app.Log();
  {
    TableLock state(app.Dbs()->OpenMain(), "gnss_status WRITE, gnss_device");
    TableLock history(app.Dbs()->OpenLogs(), "gnss_real_status");
    auto probe = app.Dbs()->OpenMain();
    relay.Publish(Report(1));
    ASSERT_TRUE(Eventually(
        [&] { return LockWaits(probe, app.Dbs()->MainDb()) >= 1 && LockWaits(probe, app.Dbs()->LogsDb()) >= 1; },
        20s))
        << app.Log();
    for (int n = 2; n <= 100; n++) relay.Publish(Report(n));
    auto refused = [&](const std::string& queue) {
      auto peer = testsupport::HttpPeer::Connect(app.Port());
      if (!peer || !peer->Send(testsupport::RequestText("GET", "/debug/dbblock"))) return -1;
      auto r = peer->Read(testsupport::kSlowWorkLimit);
      std::smatch m;
      if (!r || !std::regex_search(r->body, m, std::regex(queue + ":\\{[^}]*\"push_fail_cnt\":([0-9]+)"))) return 0;
      return std::stoi(m[1]);
    };
    ASSERT_TRUE(Eventually([&] { return refused("mainDbQueue") >= 100 && refused("logDbQueue") >= 100; }, 20s))
        << app.Log();
    kill(app.Pid(), SIGTERM);
    ASSERT_TRUE(app.WaitExit(60s).has_value()) << app.Log();
  }
  const std::string log = app.Log();
  // The counts of the lines written since the signal.
  const std::string since = log.substr(log.find("stop: SIGTERM received"));
  int64_t written = 0;
  const std::regex full("SQL队列\\[(?:main|logs)\\]已满,([0-9]+)条");
  for (std::sregex_iterator it(since.begin(), since.end(), full), end; it != end; ++it) written += std::stoll((*it)[1]);
  ASSERT_GT(written, 0) << log;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(log, m, std::regex("tollgate: stop: .*; ([0-9]+) SQL texts refused by full queues "
                                                   "since their last line")))
      << log;
  EXPECT_EQ(std::stoll(m[1]), written) << log;
}

// At the stop every WebSocket client (eight topic clients and the command
// publisher) sends a close frame before its socket closes.
TEST(GracefulStop, WebSocketClientsSendACloseFrame) {
  AppHarness app;
  AppOptions opts;
  // A client still in its upgrade at the stop closes without a frame: the
  // stop comes once every client answered a ping, so read on its side.
  app.Relay().SetPingOnAccept(true);
  ASSERT_FALSE(app.Start(opts)) << app.Log();
  ASSERT_TRUE(Eventually([&] { return app.Relay().OpenCount() == 9; }, 20s)) << app.Relay().OpenCount();
  ASSERT_TRUE(app.Relay().WaitPongs(9, 60s));
  kill(app.Pid(), SIGTERM);
  ASSERT_EQ(app.WaitExit(30s), std::optional<int>(0)) << app.Log();
  // The relay may read the last frames after the process has gone.
  EXPECT_TRUE(app.Relay().WaitCloseFrames(9, 10s)) << app.Relay().CloseFrames() << app.Log();
  EXPECT_TRUE(Eventually([&] { return app.Relay().OpenCount() == 0; }));
  EXPECT_EQ(app.Relay().CloseFrames(), 9);
}

// SIGTERM under a steady flow of reports (about 4 000/s divided by
// testsupport::Slowness): every report the relay delivered is written once,
// also those that came after the close was sent, or counted as left in the
// lane or refused, and the stop says so. The collector's limit
// (kStopCollectorGrace) is fixed: on a machine too slow for its lane to
// finish within it, the stop exits 5 and its line counts the reports left
// in the lane, which must be exactly the rows missing.
TEST(GracefulStop, EveryReportDeliveredIsWrittenOnceOrCountedAsLeftOrRefused) {
  AppHarness app;
  const auto started = app.Start(StationOptions("stop_flow", ""));
  ASSERT_FALSE(started) << started.Text() << app.Log();
  auto& relay = app.Relay();
  const std::string topic = "/vey-gnss/status";
  ASSERT_TRUE(Eventually([&] { return relay.Subscribers(topic) == 1; }, 20s)) << app.Log();
  std::atomic<bool> flowing{true};
  std::thread flow([&] {
    for (int n = 1; flowing.load();) {
      std::vector<std::string> batch;
      for (int i = 0; i < 20; i++) batch.push_back(Report(n++));
      relay.PublishBatch(std::move(batch));
      std::this_thread::sleep_for(5ms * testsupport::Slowness());  // the flow's pace
    }
  });
  // Ended on every way out, a failed assertion's too.
  struct Joined {
    std::atomic<bool>& flowing;
    std::thread& flow;
    ~Joined() {
      flowing.store(false);
      if (flow.joinable()) flow.join();
    }
  } joined{flowing, flow};
  ASSERT_TRUE(Eventually([&] { return relay.Delivered(topic) >= 2000; }, 20s)) << app.Log();
  kill(app.Pid(), SIGTERM);
  const auto status = app.WaitExit(60s);
  flowing.store(false);
  flow.join();
  ASSERT_TRUE(status.has_value()) << app.Log();

  // The rows first, whatever the exit: none twice, none not delivered.
  // Its connection is gone with the process: the count is final.
  const int64_t delivered = relay.Delivered(topic);
  const std::string in = " WHERE fid='stop1' AND ftemp BETWEEN 1 AND " + std::to_string(delivered);
  auto logs = app.Dbs()->OpenLogs();
  const std::string history = One(logs, "SELECT COUNT(*) FROM gnss_real_status WHERE fid='stop1'");
  ASSERT_FALSE(history.empty());
  const int64_t written = std::stoll(history);
  EXPECT_EQ(One(logs, "SELECT COUNT(DISTINCT ftemp) FROM gnss_real_status" + in), history);
  const std::string table = tollgate::DevicemsgHash("stop1");
  EXPECT_EQ(One(logs, "SELECT COUNT(*) FROM " + table), history);
  EXPECT_EQ(One(logs, "SELECT COUNT(DISTINCT ftemp) FROM " + table + in), history);

  // Every report not written is counted: left in the lane by the
  // collector's limit (exit 5), or refused by a full lane (logged).
  const std::string log = app.Log();
  int64_t refused = 0;
  const std::regex refusal(",([0-9]+)条消息被拒绝丢弃");
  for (std::sregex_iterator it(log.begin(), log.end(), refusal), end; it != end; ++it) refused += std::stoll((*it)[1]);
  int64_t left = 0;
  std::smatch m;
  if (*status == 0) {
    EXPECT_NE(log.find("stop: queues drained; the stop took "), std::string::npos) << log;
  } else {
    ASSERT_EQ(*status, tollgate::kExitStopLeftWork) << log;
    // Nothing but the lane's reports is left.
    ASSERT_TRUE(std::regex_search(
        log, m,
        std::regex("stop: not written after [0-9]+ms, the collector's limit of [0-9]+s ran out: 0 SQL statements of "
                   "\"main\", 0 of \"logs\", 0 callbacks of \"main\", 0 of \"logs\"; ([0-9]+) reports "
                   "received and never handled \\(left in the collector's lanes\\)(\n|; [0-9]+ [a-z' ]+ since "
                   "their last line)")))
        << log;
    left = std::stoll(m[1]);
  }
  EXPECT_EQ(written + left + refused, delivered) << "written " << written << ", left " << left << ", refused "
                                                 << refused << "\n"
                                                 << log;
}

// A callback that is not safe to repeat, cut while it ran, is lost: the
// stop counts it and its exit says so.
TEST(GracefulStopInProcess, ACallbackLostWhenCutIsReportedAndTheExitSaysSo) {
  auto f = testsupport::LoadDbFacts();
  ASSERT_TRUE(f.has_value());
  testsupport::CutProxy proxy(f->port);
  ASSERT_NE(proxy.Port(), 0);
  PrjConf::ConfigDatasourceAll(
      "stopcut", f->user + ":" + f->password + "@tcp(" + f->host + ":" + std::to_string(proxy.Port()) + ")/", "mysql",
      "mysql", "", "");
  testsupport::LogCapture log;
  auto& q = tollgate::mainDbExecQueue();
  q.ConfigWorkNum(1, 2);
  q.StartDBExecQueueService("stopcut");
  // Cut at its COMMIT (it may have landed) and not safe to run twice: lost.
  // It runs once the stop has begun: a loss of the stop itself.
  proxy.Arm(testsupport::CutProxy::Cut::kAfterAnswer, "COMMIT");
  std::atomic<int> ran{0};
  q.PushDBExecQueue([&](dbutils::DBConn&, dbutils::Writer& w, PrjDBUtils::Db_exec_rec&) {
    Eventually([&] { return q.db_exec_queue->IsTerminated(); }, std::chrono::seconds(30));
    ran++;
    return w.ExecSql("DO 'cut'").second;
  });
  ASSERT_TRUE(Eventually([&] { return q.Running() == 1; })) << q.String();

  const tollgate::StopLeft left = tollgate::RunGracefulStop(5 * utils::Second);
  dbutils::AllowConnectsAgain();  // the test goes on after a stop that may have cut them for good
  EXPECT_EQ(q.CutFailCnt(), 1);
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(left.cutCalls, 1);
  EXPECT_EQ(left.mainCalls, 0);
  EXPECT_EQ(tollgate::StopExitStatus(left), tollgate::kExitStopLeftWork);
  EXPECT_NE(log.All().find("callbacks of \"main\", 0 of \"logs\"; 1 callbacks cut by a lost connection and lost"),
            std::string::npos)
      << log.All();
}

}  // namespace

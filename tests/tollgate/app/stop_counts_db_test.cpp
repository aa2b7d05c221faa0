// The counts a stop writes: a burst the collector's lane refuses, then
// SIGTERM well within the ten seconds its refusal line holds the count
// back. The count is written before the stop's line, which names it, and
// does not change the exit status (what was refused was never taken).
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <regex>
#include <string>
#include <vector>

#include "app_harness.h"
#include "eventually.h"
#include "http_peer.h"

using testsupport::AppHarness;
using testsupport::AppOptions;
using testsupport::Eventually;

namespace {

using namespace std::chrono_literals;

const std::string kTopic = "/vey-gnss/status";

std::string Report() {
  return R"({"__topic":"/vey-gnss/status","uuid":"cnt1","lastTemperature":21,"lastInputvoltage":"12.1",)"
         R"("lastBatteryvoltage":"12.4","t":1700000000})";
}

// The refusals of the status lane, from "/debug/dbblock"; -1 without an answer.
int64_t LaneRefusals(AppHarness& app) {
  auto peer = testsupport::HttpPeer::Connect(app.Port());
  if (!peer || !peer->Send(testsupport::RequestText("GET", "/debug/dbblock"))) return -1;
  auto r = peer->Read(testsupport::kSlowWorkLimit);
  std::smatch m;
  if (!r || !std::regex_search(r->body, m, std::regex("wsCollectorLanes:refused " + kTopic + "=([0-9]+)"))) return -1;
  return std::stoll(m[1]);
}

struct RefusalLine {
  size_t at;  // index among the log's lines
  int64_t since;
  int64_t total;
};

TEST(StopCounts, RefusalsHeldBackAtTheStopAreWrittenBeforeItsLine) {
  AppHarness app;
  AppOptions opts;
  opts.dbName = "stop_counts";
  opts.seedMainSql =
      "INSERT INTO gnss_device (ftid, fcode, fstatus) VALUES ('cnt1', 'C1', 1);\n"
      "INSERT INTO gnss_status (fid, fver) VALUES ('cnt1', 'v0');\n";
  opts.seedLogsSql = testsupport::StationHistorySql("cnt1");
  const auto started = app.Start(opts);
  ASSERT_FALSE(started) << started.Text() << app.Log();
  auto& relay = app.Relay();
  ASSERT_TRUE(Eventually([&] { return relay.Subscribers(kTopic) == 1; }, 20s)) << app.Log();

  // The burst gathers in the socket while the program is stopped, and is
  // then read faster than the lane handles it.
  const long burst = 30000L * testsupport::Slowness();
  kill(app.Pid(), SIGSTOP);
  relay.Publish(Report(), burst);
  ASSERT_TRUE(Eventually([&] { return relay.Delivered(kTopic) > 0; }, 20s));
  kill(app.Pid(), SIGCONT);
  // The first refusal is written at once, the rest held back for 10 s.
  ASSERT_TRUE(app.WaitLog("1条消息被拒绝丢弃(累计1条)", 20s)) << app.Log();
  int64_t refused = 0;
  ASSERT_TRUE(Eventually([&] { return (refused = LaneRefusals(app)) > 1; }, 5s))
      << "the lane refused only " << refused << " of " << burst;
  kill(app.Pid(), SIGTERM);
  const auto status = app.WaitExit(60s);
  ASSERT_TRUE(status) << app.Log();

  const auto lines = app.LogLines();
  const std::regex counts(R"(([0-9]+)条消息被拒绝丢弃\(累计([0-9]+)条\))");
  std::vector<RefusalLine> found;
  size_t stopAt = lines.size(), receivedAt = lines.size();
  for (size_t i = 0; i < lines.size(); i++) {
    std::smatch m;
    if (std::regex_search(lines[i], m, counts)) found.push_back({i, std::stoll(m[1]), std::stoll(m[2])});
    if (lines[i].find("stop: SIGTERM received") != std::string::npos) receivedAt = i;
    // The log's line (standard error has it too, in its own order).
    if (lines[i].starts_with("app|") && (lines[i].find("|stop: queues drained; the stop took ") != std::string::npos ||
                                         lines[i].find("|stop: not written after ") != std::string::npos)) {
      stopAt = i;
    }
  }
  ASSERT_LT(stopAt, lines.size()) << app.Log();
  // Refusals do not change the status; reports the lane took and did not
  // handle within the collector's limit (a slow machine) do.
  const std::string& stop = lines[stopAt];
  const bool leftInLanes = stop.find(" reports received and never handled (left in the collector's lanes)") !=
                           std::string::npos;
  EXPECT_EQ(*status, leftInLanes ? 5 : 0) << stop;
  if (leftInLanes) {
    EXPECT_NE(stop.find(", the collector's limit of 5s ran out: 0 SQL statements of \"main\", 0 of \"logs\", 0 "
                        "callbacks of \"main\", 0 of \"logs\"; "),
              std::string::npos)
        << stop;
  }
  ASSERT_GE(found.size(), 2u) << app.Log();
  // Every refusal in a line, each once, the last written before the stop's.
  int64_t sum = 0;
  for (const auto& f : found) sum += f.since;
  const RefusalLine& last = found.back();
  EXPECT_EQ(sum, last.total) << app.Log();
  EXPECT_GE(last.total, refused) << app.Log();
  EXPECT_GT(last.at, receivedAt) << app.Log();
  EXPECT_LT(last.at, stopAt) << app.Log();
  // The stop's count is what the lines since the signal gave: the stop's
  // own, and one its timer wrote meanwhile on a slow machine.
  int64_t sinceSignal = 0;
  for (const auto& f : found) sinceSignal += f.at > receivedAt ? f.since : 0;
  EXPECT_NE(stop.find("; " + std::to_string(sinceSignal) +
                      " reports refused by the collector's full lanes since their last line"),
            std::string::npos)
      << stop << "\n"
      << app.Log();
}

}  // namespace

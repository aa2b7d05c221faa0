// The program with a record of job runs owed: a large record starts with
// few threads and its stop keeps the drain bound, every entry kept; a stop
// while a make-up waits to try again names the run left in its line, and
// the next start's make-up is told in the journal.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "app_harness.h"
#include "dbconn.h"
#include "eventually.h"
#include "run_stop.h"
#include "test_writes.h"

namespace tollgate {
namespace {

using namespace std::chrono_literals;

// An hour of 2024 (the program's zone), in Unix seconds.
constexpr int64_t kHour0 = 1717167600;  // 2024-05-31 23:00:00 +08:00

std::string RecordPath(const testsupport::AppHarness& h) {
  return h.Dir() + "/" + kUnfinishedRunsDir + "/" + kUnfinishedRunsFile;
}

std::string ReadAll(const std::string& path) {
  std::stringstream got;
  got << std::ifstream(path).rdbuf();
  return got.str();
}

int Threads(pid_t pid) {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    n++;
  }
  return n;
}

struct RecordCase {
  testsupport::AppHarness h;
  dbutils::DBConnPtr c;
  int threadsWithout = 0;  // the program's threads without a record

  // Starts once to make the databases, then again with record as the
  // record and the hour table held by another client.
  void Start(const std::string& db, const std::string& record, const std::string& extraConfig,
             const std::string& logsConnOptions) {
    testsupport::AppOptions o;
    o.dbName = db;
    o.logsConnOptions = logsConnOptions;
    o.extraConfig = extraConfig;
    auto err = h.Start(o);
    ASSERT_FALSE(err) << err.Text();
    std::this_thread::sleep_for(testsupport::Scaled(2s));  // its tasks settled, as at the count below
    threadsWithout = Threads(h.Pid());
    h.Stop();
    c = h.Dbs()->OpenLogs();
    ASSERT_TRUE(c);
    ASSERT_FALSE(dbtest::W(c).Exec("LOCK TABLES gnss_robot_traffic_hour WRITE").second);
    std::filesystem::create_directories(std::filesystem::path(RecordPath(h)).parent_path());
    std::ofstream(RecordPath(h)) << record;
    testsupport::AppOptions again;
    again.extraConfig = extraConfig;
    err = h.Start(again);
    ASSERT_FALSE(err) << err.Text();
  }
};

// 2 000 recorded hour runs whose make-ups wait on a held table: ready in a
// few seconds with few threads; a stop 15 s on ends within the drain bound
// and a few seconds, the runs still waiting given up and every entry kept.
TEST(JobRecordE2E, LargeRecordStartsWithFewThreadsAndItsStopKeepsTheBound) {
  constexpr int kRuns = 2000;
  std::string record;
  for (int i = 0; i < kRuns; i++) record += "Traffichourstatistics2 " + std::to_string(kHour0 - i * 3600) + "\n";
  RecordCase k;
  const auto started = std::chrono::steady_clock::now();
  k.Start("jobrec_large", record, "\"stop-drain-seconds\":3", "readTimeout=30s");
  if (HasFatalFailure()) return;
  EXPECT_LT(std::chrono::steady_clock::now() - started, testsupport::Scaled(10s));
  testsupport::AppHarness& h = k.h;
  EXPECT_TRUE(h.WaitLog("making up 2000 job runs left unfinished", 10s)) << h.Log();
  std::this_thread::sleep_for(15s);  // the stop comes 15 s after the start, as an operator's would
  const int threads = Threads(h.Pid());
  EXPECT_LE(threads, k.threadsWithout + 24);
  const auto stopAt = std::chrono::steady_clock::now();
  kill(h.Pid(), SIGTERM);
  // A held table answers the make-ups within the lock-wait bound, so at the
  // stop each is either waiting on it (given up at the bound: 5) or waiting
  // to try again (recorded: 0); the entries are kept either way.
  const std::optional<int> status = h.WaitExit(testsupport::kSlowWorkLimit);
  EXPECT_TRUE(status == std::optional<int>(0) || status == std::optional<int>(5)) << h.Log();
  const auto took = std::chrono::steady_clock::now() - stopAt;
  // The drain bound, and a few seconds on a quiet machine.
  EXPECT_LT(took, 3s + testsupport::Scaled(5s));
  EXPECT_NE(h.Log().find("job runs left for the next start: Traffichourstatistics2 of "), std::string::npos);
  ASSERT_FALSE(dbtest::W(k.c).Exec("UNLOCK TABLES").second);
  // Each entry once: those given up are written again as they were.
  std::string kept = ReadAll(RecordPath(h));
  EXPECT_EQ(std::count(kept.begin(), kept.end(), '\n'), kRuns);
  std::printf("threads with %d runs owed: %d (%d without); stop took %lld ms\n", kRuns, threads, k.threadsWithout,
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

// A make-up cut by the read timeout waits to try again; a stop then exits 0
// (the run is recorded) and its line names the run left. The next start
// makes it up and says so in the journal.
TEST(JobRecordE2E, StopWhileARetryWaitsNamesTheRunAndTheNextStartTellsItsMakeUp) {
  RecordCase k;
  k.Start("jobrec_retry", "Traffichourstatistics2 " + std::to_string(kHour0) + "\n", "", "readTimeout=2s");
  if (HasFatalFailure()) return;
  testsupport::AppHarness& h = k.h;
  ASSERT_TRUE(h.WaitLog("tried again in 5s", 30s)) << h.Log();
  kill(h.Pid(), SIGTERM);
  EXPECT_EQ(h.WaitExit(testsupport::kSlowWorkLimit), std::optional<int>(0)) << h.Log();
  EXPECT_NE(h.Log().find("tollgate: stop: queues drained; the stop took"), std::string::npos) << h.Log();
  EXPECT_NE(h.Log().find("; 1 job runs left for the next start: Traffichourstatistics2 of 2024-05-31 23:00:00"),
            std::string::npos)
      << h.Log();
  ASSERT_FALSE(dbtest::W(k.c).Exec("UNLOCK TABLES").second);
  ASSERT_TRUE(std::filesystem::exists(RecordPath(h)));

  auto err = h.Start({});
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(testsupport::Eventually([&] { return !std::filesystem::exists(RecordPath(h)); }, 30s)) << h.Log();
  EXPECT_NE(h.Log().find("tollgate: making up 1 job runs left unfinished: Traffichourstatistics2 of 2024-05-31 "
                         "23:00:00"),
            std::string::npos)
      << h.Log();
  EXPECT_TRUE(testsupport::Eventually([&] {
    return h.Log().find("tollgate: Traffichourstatistics2: the run of 2024-05-31 23:00:00 is made up") !=
           std::string::npos;
  }))
      << h.Log();
}

// A record written by a run by hand (state/) is taken over by a start with
// the unit's state directory. Of its runs, one of a month before the first
// table fails for want of its table and is given up in one line; the other
// is made up. Nothing is left in either place.
TEST(JobRecordE2E, RecordOfARunByHandIsTakenOverAndAnImpossibleRunGivenUp) {
  testsupport::AppHarness h;
  const std::string stateDir = h.Dir() + "/var-lib-tollgate";
  const int64_t nextHour =
      (std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() /
           3600 +
       1) *
      3600;
  testsupport::AppOptions o;
  o.dbName = "jobrec_takeover";
  o.seedMainSql = "INSERT INTO gnss_device (ftid, fcode, fwarnstatus) VALUES ('0a1b', 'S1', 1);"
                  "INSERT INTO gnss_status (fid) VALUES ('0a1b')";
  o.env = {{"STATE_DIRECTORY", stateDir}};
  o.files = {{RecordPath(h).substr(h.Dir().size() + 1),
              "Traffichourstatistics2 946684800\nTraffichourstatistics2 " + std::to_string(nextHour) + "\n"}};
  auto err = h.Start(o);
  ASSERT_FALSE(err) << err.Text();
  EXPECT_TRUE(h.WaitLog("2 unfinished job runs of " + RecordPath(h) + " taken over into " + stateDir + "/" +
                        kUnfinishedRunsFile))
      << h.Log();
  EXPECT_TRUE(h.WaitLog("making up 2 job runs left unfinished")) << h.Log();
  EXPECT_TRUE(h.WaitLog("Traffichourstatistics2: the run of 2000-01-01 08:00:00 is given up: its month has no tables "
                        "(they begin with ",
                        30s))
      << h.Log();
  EXPECT_TRUE(h.WaitLog(": the run of ", 30s)) << h.Log();
  EXPECT_TRUE(testsupport::Eventually([&] {
    return !std::filesystem::exists(stateDir + "/" + kUnfinishedRunsFile) && !std::filesystem::exists(RecordPath(h));
  }, 30s))
      << h.Log();
  EXPECT_TRUE(h.WaitLog("is made up", 30s)) << h.Log();
  kill(h.Pid(), SIGTERM);
  EXPECT_EQ(h.WaitExit(testsupport::kSlowWorkLimit), std::optional<int>(0)) << h.Log();
  EXPECT_EQ(h.Log().find("left for the next start"), std::string::npos) << h.Log();
}

}  // namespace
}  // namespace tollgate

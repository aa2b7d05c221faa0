// The record of job runs left unfinished: each entry read once, left there
// until its run replaces or ends it, the file then gone; a resume point of
// any bytes comes back as it was; lines that do not parse are dropped. The
// runs a failed statement ends, made up in the process a few times, and
// those the stop gives up on.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <filesystem>
#include <fstream>
#include <vector>

#include "run_stop.h"
#include "temp_dir.h"

namespace tollgate {
namespace {

utils::Clock::WallTime At(int64_t secs) { return utils::Clock::WallTime(std::chrono::seconds(secs)); }

TEST(UnfinishedRuns, ReadEachOnceAndRemovedOnlyWhenReplaced) {
  testsupport::TempDir dir;
  const std::string path = dir.File("state/runs");  // its folder made on the first record
  SetUnfinishedRunsPathForTests(path);
  EXPECT_TRUE(ReadUnfinishedRuns().empty());

  EXPECT_TRUE(RecordUnfinishedRun("Traffichourstatistics2", At(1717167600)));
  EXPECT_TRUE(RecordUnfinishedRun("Other", At(1717000005), "st 7\n\xff"));
  EXPECT_TRUE(RecordUnfinishedRun("Traffichourstatistics2", At(1717167600)));  // cut short again
  {
    std::ofstream out(path, std::ios::app);
    out << "no-moment\n" << " 12\n" << "Job 12x\n" << "Job 12 abc\n" << "Job 12 zz\n" << "Job 12 \n" << "\n";
  }
  EXPECT_TRUE(RecordUnfinishedRun("Traffichourstatistics2", At(1717171200)));
  const std::vector<UnfinishedRun> all{{"Traffichourstatistics2", At(1717167600), ""},
                                       {"Other", At(1717000005), "st 7\n\xff"},
                                       {"Traffichourstatistics2", At(1717171200), ""}};
  EXPECT_EQ(ReadUnfinishedRuns(), all);
  EXPECT_EQ(ReadUnfinishedRuns(), all);  // reading takes nothing

  // A run that goes on from a later station replaces its entry; one that
  // ended takes it out; the last one out takes the file.
  const UnfinishedRun further{"Other", At(1717000005), "st 9"};
  EXPECT_TRUE(ReplaceUnfinishedRun(&all[1], &further));
  EXPECT_TRUE(ReplaceUnfinishedRun(&all[0], nullptr));
  EXPECT_EQ(ReadUnfinishedRuns(), (std::vector<UnfinishedRun>{all[2], further}));
  EXPECT_TRUE(ReplaceUnfinishedRun(&all[2], nullptr));
  EXPECT_TRUE(ReplaceUnfinishedRun(&further, nullptr));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(std::filesystem::is_empty(dir.File("state")));  // no temp file left
  SetUnfinishedRunsPathForTests("");
}

// A FIFO in the file's place is neither waited on nor taken, and a record
// that cannot be written is counted.
TEST(UnfinishedRuns, FifoInItsPlaceIsRefusedWithoutWaitingAndCounted) {
  testsupport::TempDir dir;
  const std::string path = dir.File("runs");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  SetUnfinishedRunsPathForTests(path);
  const int64_t failed = UnfinishedRunRecordFailures();
  EXPECT_FALSE(RecordUnfinishedRun("Traffichourstatistics2", At(1717167600)));
  EXPECT_EQ(UnfinishedRunRecordFailures(), failed + 1);
  EXPECT_TRUE(ReadUnfinishedRuns().empty());
  SetUnfinishedRunsPathForTests("");
}

// A run that a statement failure ends is recorded from its station and made
// up after the delay, with one try less; the last try leaves it for the
// next start. A make-up that reaches its end takes its entry out. The
// stop's give-up records a run from the first station whose rows it did
// not push and drops what it pushes afterwards.
TEST(JobRuns, FailedRunsAreMadeUpAFewTimesThenLeftAndGivenUpRunsRecorded) {
  testsupport::TempDir dir;
  SetUnfinishedRunsPathForTests(dir.File("runs"));
  SetJobRetryDelaysForTests({std::chrono::milliseconds(1)});
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<UnfinishedRun, int>> madeUp;
  SetJobMakeUp("J", [&](const UnfinishedRun& e, int tries, const dbutils::ServerSession&) {
    std::lock_guard lk(mu);
    madeUp.emplace_back(e, tries);
    cv.notify_all();
  });
  auto nextMakeUp = [&] {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return !madeUp.empty(); }));
    auto m = madeUp.empty() ? std::pair<UnfinishedRun, int>{} : madeUp.front();
    madeUp.clear();
    return m;
  };
  {
    JobRun run("J", At(1717003600), "");
    int pushed = 0;
    EXPECT_TRUE(run.Push([&] { pushed++; }, "b"));
    run.Failed("c");
    EXPECT_EQ(run.Result(), JobRun::Outcome::kRetrying);
    EXPECT_EQ(pushed, 1);
  }
  auto [e1, t1] = nextMakeUp();
  EXPECT_EQ(e1, (UnfinishedRun{"J", At(1717003600), "c"}));
  EXPECT_EQ(t1, kJobRunTries - 1);
  {
    JobRun run("J", e1.moment, e1.from, e1, 1);  // the last try
    run.Failed("d");
    EXPECT_EQ(run.Result(), JobRun::Outcome::kLeft);
  }
  EXPECT_EQ(ReadUnfinishedRuns(), (std::vector<UnfinishedRun>{{"J", At(1717003600), "d"}}));
  {
    const UnfinishedRun e{"J", At(1717003600), "d"};
    JobRun run("J", e.moment, e.from, e, kJobRunTries);
    run.Finished();
  }
  EXPECT_TRUE(ReadUnfinishedRuns().empty());
  {
    std::lock_guard lk(mu);
    EXPECT_TRUE(madeUp.empty());
  }

  JobRun running("J", At(1717007200), "a");
  JobRun done("J", At(1717010800), "");
  done.Finished();
  EXPECT_TRUE(running.Push([] {}, "m"));
  EXPECT_EQ(GiveUpJobRuns(), 1);
  int late = 0;
  EXPECT_FALSE(running.Push([&] { late++; }, "x"));
  EXPECT_EQ(late, 0);
  running.Failed("x");  // already recorded
  EXPECT_EQ(ReadUnfinishedRuns(), (std::vector<UnfinishedRun>{{"J", At(1717007200), "m"}}));
  SetJobMakeUp("J", nullptr);
  SetJobRetryDelaysForTests({});
  SetUnfinishedRunsPathForTests("");
}

}  // namespace
}  // namespace tollgate

// The record of job runs a stop cut short: appended, taken once each by the
// next start, the file then gone; a resume point of any bytes comes back as
// it was; lines that do not parse are dropped.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <vector>

#include "run_stop.h"
#include "temp_dir.h"

namespace tollgate {
namespace {

utils::Clock::WallTime At(int64_t secs) { return utils::Clock::WallTime(std::chrono::seconds(secs)); }

TEST(UnfinishedRuns, TakenOnceEachThenGone) {
  testsupport::TempDir dir;
  const std::string path = dir.File("log/runs");  // its folder made on the first record
  SetUnfinishedRunsPathForTests(path);
  EXPECT_TRUE(TakeUnfinishedRuns().empty());

  RecordUnfinishedRun("Traffichourstatistics2", At(1717167600));
  RecordUnfinishedRun("Other", At(5), "st 7\n\xff");
  RecordUnfinishedRun("Traffichourstatistics2", At(1717167600));  // cut short again
  {
    std::ofstream out(path, std::ios::app);
    out << "no-moment\n" << " 12\n" << "Job 12x\n" << "Job 12 abc\n" << "Job 12 zz\n" << "Job 12 \n" << "\n";
  }
  RecordUnfinishedRun("Traffichourstatistics2", At(1717171200));
  EXPECT_EQ(TakeUnfinishedRuns(), (std::vector<UnfinishedRun>{{"Traffichourstatistics2", At(1717167600), ""},
                                                              {"Other", At(5), "st 7\n\xff"},
                                                              {"Traffichourstatistics2", At(1717171200), ""}}));
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_TRUE(TakeUnfinishedRuns().empty());
  SetUnfinishedRunsPathForTests("");
}

// A FIFO in the file's place is neither waited on nor taken.
TEST(UnfinishedRuns, FifoInItsPlaceIsRefusedWithoutWaiting) {
  testsupport::TempDir dir;
  const std::string path = dir.File("runs");
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  SetUnfinishedRunsPathForTests(path);
  RecordUnfinishedRun("Traffichourstatistics2", At(1717167600));
  EXPECT_TRUE(TakeUnfinishedRuns().empty());
  SetUnfinishedRunsPathForTests("");
}

}  // namespace
}  // namespace tollgate

#include "panic_guard.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "eventually.h"
#include "fileutil.h"
#include "ordinary_lines.h"
#include "temp_dir.h"
#include "timeutil.h"

using namespace utils;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::string DumpName(int seq) {
  return Sprintf("utils_errors_panic_guard_test-%d-%d-%s-dump.log", static_cast<int64_t>(getpid()), seq,
                 Now().Format("20060102"));
}

bool EndsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

TEST(PanicGuard, DumpFilesNamesContentAndSequence) {
  testsupport::TempDir tmp(true);

  // Nothing under way: nothing written.
  PanicHandler();
  EXPECT_FALSE(FileIsExists("log"));

  testing::internal::CaptureStdout();
  try {
    throw Panic("boom");
  } catch (...) {
    PanicHandler();
  }
  std::string out = testing::internal::GetCapturedStdout();
  auto names = ListDir("log");
  ASSERT_EQ(names.size(), 1u);
  int seq = std::atoi(names[0].substr(names[0].find('-') + 1 + std::to_string(getpid()).size() + 1).c_str());
  ASSERT_GE(seq, 1);
  EXPECT_EQ(names[0], DumpName(seq));
  std::string path = "log/" + names[0];
  std::string text = ReadFile(path).first;
  EXPECT_EQ(text.rfind("boom\r\n========\r\n#0 ", 0), 0u) << text;
  EXPECT_NE(text.find("DumpFilesNamesContentAndSequence"), std::string::npos) << text;
  EXPECT_EQ(out.rfind("存储异常到文件:  " + path + "\nhas error\nboom\ndebug stack output:\n#0 ", 0), 0u) << out;

  // The form with a debug text ends with it.
  testing::internal::CaptureStdout();
  try {
    throw std::runtime_error("std failure");
  } catch (...) {
    PanicHandlerWithDebugString("abc");
  }
  out = testing::internal::GetCapturedStdout();
  text = ReadFile("log/" + DumpName(seq + 1)).first;
  EXPECT_EQ(text.rfind("std failure\r\n========\r\n", 0), 0u);
  EXPECT_TRUE(EndsWith(text, "\n\n数据:abc")) << text;
  EXPECT_TRUE(EndsWith(out, "debug stack output:\n")) << out;

  // A hook that takes the failure: no file, no number used.
  SetOnPanicHook([](const CaughtFailure& f) { return f.text == "hooked"; });
  EXPECT_FALSE(Guarded([] { throw Panic("hooked"); }));
  SetOnPanicHook(nullptr);

  // The log directory cannot be made: the failure goes to standard error and
  // its number is used up.
  std::filesystem::rename("log", "log.saved");
  NewFileData("log", "in the way");
  testing::internal::CaptureStderr();
  try {
    throw Panic("lost");
  } catch (...) {
    PanicHandler();
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.rfind("存储异常文件失败: open log/" + DumpName(seq + 2) + ": ", 0), 0u) << err;
  EXPECT_NE(err.find("\n捕捉到的异常: lost\n异常堆栈信息: #0 "), std::string::npos) << err;
  std::filesystem::remove("log");
  std::filesystem::rename("log.saved", "log");

  testing::internal::CaptureStdout();
  EXPECT_FALSE(Guarded([] { throw 42; }, "ctx"));
  testing::internal::GetCapturedStdout();
  text = ReadFile("log/" + DumpName(seq + 3)).first;
  EXPECT_EQ(text.rfind("unknown failure\r\n", 0), 0u);
  EXPECT_TRUE(EndsWith(text, "数据:ctx"));
  EXPECT_EQ(ListDir("log").size(), 3u);
}

// A FIFO or a device in the place of a dump file or of the fatal dump file
// is refused at once (nothing waits for a reader); the failure goes to
// standard error.
TEST(PanicGuard, DumpFilesAreOnlyRegularFiles) {
  testsupport::TempDir tmp(true);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(Guarded([] { throw Panic("first"); }));
  testing::internal::GetCapturedStdout();
  auto names = ListDir("log");
  ASSERT_EQ(names.size(), 1u);
  const int seq = std::atoi(names[0].substr(names[0].find('-') + 1 + std::to_string(getpid()).size() + 1).c_str());
  ASSERT_EQ(mkfifo(("log/" + DumpName(seq + 1)).c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/null", "log/" + DumpName(seq + 2));
  for (int next : {seq + 1, seq + 2}) {
    testing::internal::CaptureStderr();
    EXPECT_FALSE(Guarded([] { throw Panic("not written"); }));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.rfind("存储异常文件失败: open log/" + DumpName(next) + ": not a regular file\n", 0), 0u) << err;
  }
  ASSERT_EQ(mkfifo(GetRecFatalFile(LogDir).c_str(), 0600), 0);
  EXPECT_EQ(SetFatalRec("").Text(), "open " + GetRecFatalFile(LogDir) + ": not a regular file");
}

// A flood of failures writes at most kDumpsPerMinute dump files a minute and
// counts the rest; the count comes out once the minute is over, and a
// quoted text is cut to kDumpExcerpt with its length.
TEST(PanicGuard, DumpRateIsBoundedAndTextsAreCut) {
  testsupport::TempDir tmp(true);
  std::mutex mu;
  auto now = std::chrono::steady_clock::now();
  SetDumpClock([&] {
    std::lock_guard lk(mu);
    return now;
  });
  auto advance = [&](std::chrono::seconds d) {
    std::lock_guard lk(mu);
    now += d;
  };
  const uint64_t skippedBefore = SkippedDumps();
  testing::internal::CaptureStdout();
  for (int i = 0; i < 1000; ++i) {
    Guarded([] { throw Panic("flood"); }, std::string(100000, 'x'));
    if (i == 500) advance(30s);
  }
  ReportSkippedDumps();  // the minute is not over: no line yet
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(ListDir("log").size(), static_cast<size_t>(kDumpsPerMinute));
  EXPECT_EQ(SkippedDumps() - skippedBefore, 1000u - kDumpsPerMinute);
  EXPECT_EQ(out.find("dump files skipped"), std::string::npos);
  // The quoted text is cut; the file stays near the excerpt.
  auto names = ListDir("log");
  std::string text = ReadFile("log/" + names[0]).first;
  EXPECT_TRUE(EndsWith(text, "\n数据:" + std::string(kDumpExcerpt, 'x') + "...(100000 bytes)")) << text.size();

  advance(31s);
  testing::internal::CaptureStdout();
  ReportSkippedDumps();
  ReportSkippedDumps();  // once
  out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, Sprintf("dump files skipped in the last minute: %d (at most %d a minute, %d in all)\n",
                         1000 - kDumpsPerMinute, kDumpsPerMinute, SkippedDumps()));
  // A new minute writes again.
  testing::internal::CaptureStdout();
  EXPECT_FALSE(Guarded([] { throw Panic("later"); }));
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(ListDir("log").size(), static_cast<size_t>(kDumpsPerMinute) + 1);
  SetDumpClock(nullptr);
}

TEST(PanicGuard, GoFunc2FailureEndsOnlyItsTask) {
  testsupport::TempDir tmp(true);
  std::mutex mu;
  std::condition_variable cv;
  int dumps = 0;
  auto old = SetFailureHandler([&](const CaughtFailure& f) {
    WriteFailureDump(f);
    std::lock_guard lk(mu);
    dumps++;
    cv.notify_all();
  });
  testing::internal::CaptureStdout();
  GoFunc2([] { throw Panic("task failure"); });
  {
    std::unique_lock lk(mu);
    EXPECT_TRUE(cv.wait_for(lk, testsupport::Scaled(10s), [&] { return dumps == 1; }));
  }
  testing::internal::GetCapturedStdout();
  SetFailureHandler(old);
  auto names = ListDir("log");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_EQ(ReadFile("log/" + names[0]).first.rfind("task failure\r\n", 0), 0u);
}

TEST(PanicGuard, FatalRecRedirectsStandardError) {
  testsupport::TempDir tmp(true);
  DeferFatalRec();  // not on: nothing happens
  ASSERT_FALSE(SetFatalRec(""));
  EXPECT_EQ(SetFatalRec("").Text(), "已经开启！");
  std::fprintf(stderr, "via stdio\n");
  std::fflush(stderr);
  ASSERT_EQ(write(2, "via fd\n", 7), 7);
  std::cerr << "via cerr" << std::endl;
  DeferFatalRec();
  std::fprintf(stderr, "%s", "");  // standard error is usable again
  std::string file = GetRecFatalFile(LogDir);
  EXPECT_EQ(file, Sprintf("log/utils_errors_panic_guard_test-%d-%s-fatal-dump.log", static_cast<int64_t>(getpid()),
                          Now().Format("20060102")));
  EXPECT_EQ(ReadFile(file).first, "via stdio\nvia fd\nvia cerr\n");

  // Appends on the next run; an explicit path works too and a bad one fails.
  ASSERT_FALSE(SetFatalRec(file));
  std::fprintf(stderr, "again\n");
  DeferFatalRec();
  EXPECT_EQ(ReadFile(file).first, "via stdio\nvia fd\nvia cerr\nagain\n");
  EXPECT_TRUE(SetFatalRec("no/such/dir/x.log"));
  DeferFatalRec();
}

// Empty dump files do not pile up: a quiet run removes its own, and a start
// removes the empty ones of ended runs (a killed run leaves one).
TEST(PanicGuard, FatalRecLeavesNoEmptyFiles) {
  testsupport::TempDir tmp(true);
  ASSERT_TRUE(ForceCreatePath("log"));
  const std::string prog = ExtractFileNameWithOutPathAndExt(GetExecuteFileName());
  const std::string staleEmpty = "log/" + prog + "-999999999-20260101-fatal-dump.log";
  const std::string staleFull = "log/" + prog + "-999999998-20260101-fatal-dump.log";
  const std::string other = "log/other-999999999-20260101-fatal-dump.log";
  ASSERT_FALSE(NewFileData(staleEmpty, "").second);
  ASSERT_FALSE(NewFileData(staleFull, "trace\n").second);
  ASSERT_FALSE(NewFileData(other, "").second);

  ASSERT_FALSE(SetFatalRec(""));
  EXPECT_FALSE(FileIsExists(staleEmpty));
  EXPECT_TRUE(FileIsExists(staleFull));
  EXPECT_TRUE(FileIsExists(other));
  EXPECT_TRUE(FileIsExists(GetRecFatalFile(LogDir)));
  DeferFatalRec();
  EXPECT_FALSE(FileIsExists(GetRecFatalFile(LogDir)));
}

// Ordinary lines never reach the fatal dump file: to the sink without their
// line end once one is set, else to the standard error of before. So a
// run that wrote only ordinary lines leaves no dump file.
namespace {
std::vector<std::string>* sunk = nullptr;
}  // namespace

TEST(PanicGuard, OrdinaryLinesStayOutOfTheFatalDump) {
  testsupport::TempDir tmp(true);
  const std::string fatal = "fatal.log";
  ASSERT_FALSE(SetFatalRec(fatal));
  WriteOrdinaryLine("unkown type:bool");
  std::vector<std::string> lines;
  sunk = &lines;
  SetOrdinaryLineSink([](std::string_view line) { sunk->emplace_back(line); });
  WriteOrdinaryLine("[QueueTask.Start()]回调事件没有赋值！");
  WriteOrdinaryLine("a line\r\n");
  SetOrdinaryLineSink(nullptr);
  WriteOrdinaryLine("after\n");
  DeferFatalRec();
  EXPECT_FALSE(FileIsExists(fatal));
  EXPECT_EQ(lines, (std::vector<std::string>{"[QueueTask.Start()]回调事件没有赋值！", "a line"}));
}

// An unguarded failure ends the process; its report, with the fatal signal's
// trace, lands in the fatal dump file.
TEST(PanicGuardDeathTest, UnguardedFailureEndsProcessIntoFatalFile) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The re-executed child finds the parent's directory in the environment.
  std::unique_ptr<testsupport::TempDir> tmp;
  if (getenv("TAVO_FATAL_TEST_DIR") == nullptr) {
    tmp = std::make_unique<testsupport::TempDir>();
    setenv("TAVO_FATAL_TEST_DIR", tmp->path().c_str(), 1);
  }
  EXPECT_DEATH(
      {
        if (chdir(getenv("TAVO_FATAL_TEST_DIR")) != 0) std::_Exit(0);
        if (SetFatalRec("")) std::_Exit(0);
        CatchWorkerPanics = false;
        GoFunc2([] { throw Panic("unguarded boom"); });
        std::this_thread::sleep_for(30s);  // deadline only: the failure ends the process first
        std::_Exit(0);
      },
      "");
  unsetenv("TAVO_FATAL_TEST_DIR");
  auto names = ListDir(tmp->path() + "/log");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(EndsWith(names[0], "-fatal-dump.log"));
  std::string text = ReadFile(tmp->path() + "/log/" + names[0]).first;
  EXPECT_NE(text.find("unguarded boom"), std::string::npos) << text;
  EXPECT_NE(text.find("fatal signal SIGABRT, stack:"), std::string::npos) << text;
}

}  // namespace

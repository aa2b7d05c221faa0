/*
 * Runs the file log writer against real files in a temporary directory: how a name pattern turns
 * into one file per type and date, how rotation shifts older files up, when cached lines reach the
 * disk, and how a failed open is reported. Records carry a fixed creation time, so file names and
 * line times are known in advance. Files are read back only after Close or once Eventually has
 * seen the expected effect.
 */
#include "logfilewriter.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "eventually.h"
#include "fileutil.h"
#include "temp_dir.h"

using namespace utils;
using testsupport::Eventually;

namespace {

LogRecordPtr Rec(std::string msg, std::string type = "", int day = 2, LogLevel level = LevelInfo) {
  auto r = std::make_shared<LogRecord>();
  r->Level = level;
  r->Created = Date(2024, 1, day, 10, 0, 0, 0, Location::Local());
  r->Source = "ns::Fn:7";
  r->Msg = std::move(msg);
  r->Typestr = std::move(type);
  return r;
}

std::string Slurp(const std::string& path) {
  auto [data, err] = ReadFile(path);
  // A missing file reads differently from an empty one, so a comparison with "" also proves that
  // the file exists.
  return err ? "<missing>" : data;
}

// Points standard error at a file while it lives.
class StderrToFile {
 public:
  explicit StderrToFile(std::string path) : path_(std::move(path)) {
    fflush(stderr);
    // Descriptor 2 belongs to the whole process, so text from the writer's side is caught whatever
    // thread prints it. The duplicate keeps the old target open for the destructor to put back.
    saved_ = dup(2);
    int fd = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
  }
  ~StderrToFile() {
    dup2(saved_, 2);
    close(saved_);
  }
  std::string Text() const { return Slurp(path_); }

 private:
  std::string path_;
  int saved_;
};

TEST(LoggerTypeFileWriter, SplitsNameAndExtension) {
  struct {
    const char* name;
    const char* pattern;
    const char* ext;
  } cases[] = {
      {"log/app-%E.log", "log/app-%E", ".log"},
      {"log\\app.d\\x", "log\\app", ".d\\x"},  // only "/" stops the search
      {"log.d/app", "log.d/app", ""},
      {"app", "app", ""},
  };
  for (const auto& c : cases) {
    LoggerTypeFileWriter w(c.name);
    EXPECT_EQ(w.FileNameFormat(), c.pattern) << c.name;
    EXPECT_EQ(w.FileExt(), c.ext) << c.name;
  }
}

TEST(LoggerTypeFileWriter, FilePerTypeAndSizeRotation) {
  testsupport::TempDir dir;
  std::string pattern = dir.File("log/app-%E.log");
  std::string sql = dir.File("log/app-20240102-SQL.log");
  std::string plain = dir.File("log/app-20240102.log");
  std::string line(59, 'x');
  {
    auto w = NewLoggerTypeFileWriter(pattern);
    // The format adds one newline to the 59 characters, which gives the 60 bytes per line that the
    // size limit is tested with.
    w->SetMsgFormat("%M\n").ConfigMaxFileSize(100).SetLvlFilter(LevelInfo, LogOpAtLeast);
    for (char c : std::string("abc")) w->LogWrite(Rec(std::string(59, c), "SQL"));
    w->LogWrite(Rec("untyped"));
    w->LogWrite(Rec("too low", "", 2, LevelDebug));
    w->Close();
  }
  // 60-byte lines and a 100-byte limit: every second line closes the file and
  // the next one moves it to .1.
  EXPECT_EQ(Slurp(sql + ".1"), std::string(59, 'a') + "\n" + std::string(59, 'b') + "\n");
  EXPECT_EQ(Slurp(sql), std::string(59, 'c') + "\n");
  EXPECT_EQ(Slurp(plain), "untyped\n");

  // A restarted writer begins a fresh file and shifts the old ones up.
  auto w = NewLoggerTypeFileWriter(pattern);
  w->LogWrite(Rec("again", "SQL"));
  w->Close();
  // This writer has no SetMsgFormat call, so the default layout shows, ending in CR LF. The zone
  // name comes from the local zone of the record's time.
  EXPECT_EQ(Slurp(sql), "[2024-01-02 10:00:00 CST] [INFO] again (ns::Fn:7)\r\n");
  EXPECT_EQ(Slurp(sql + ".1"), std::string(59, 'c') + "\n");
  EXPECT_EQ(Slurp(sql + ".2"), std::string(59, 'a') + "\n" + std::string(59, 'b') + "\n");
}

TEST(LoggerTypeFileWriter, CacheKeepsEveryRecordAcrossDateChangeAndClose) {
  testsupport::TempDir dir;
  std::string day1 = dir.File("app-20240102.log");
  std::string day2 = dir.File("app-20240103.log");
  auto w = NewLoggerTypeFileWriter(dir.File("app-%E.log"));
  w->SetMsgFormat("%M\n").ConfigFileCacheSize(8192);
  for (int i = 0; i < 3; i++) w->LogWrite(Rec("d1-" + std::to_string(i)));
  // The date in the file name follows the record's creation time and not today's date, so a record
  // of day 3 is enough to switch files.
  w->LogWrite(Rec("d2", "", 3));
  // The second day's file is opened only after the first day's was flushed.
  ASSERT_TRUE(Eventually([&] { return FileIsExists(day2); }));
  EXPECT_EQ(Slurp(day1), "d1-0\nd1-1\nd1-2\n");
  EXPECT_EQ(Slurp(day2), "");  // still in the cache
  w->Close();
  EXPECT_EQ(Slurp(day2), "d2\n");
}

TEST(LoggerTypeFileWriter, UnwritableDirectoryReportedThenRecovered) {
  testsupport::TempDir dir;
  std::string blocker = dir.File("blocker");
  // A plain file in the directory's place makes the open fail for every user, root included, which
  // permission bits would not.
  ASSERT_FALSE(NewFileData(blocker, "a file where the directory should be").second);
  std::string pattern = blocker + "/app.log";
  // Declared before the writer so that it outlives it, and the writer's last messages still land
  // in the file.
  StderrToFile err(dir.File("stderr.txt"));
  auto w = NewLoggerTypeFileWriter(pattern);
  w->SetMsgFormat("%M\n");
  w->LogWrite(Rec("lost 1"));
  w->LogWrite(Rec("lost 2"));
  std::string prefix = "FileLogWriter(" + Quote(blocker + "/app") + "): ";
  // Both failures must be reported before the blocker goes. Otherwise "lost 2" could still reach
  // the new file and the comparison with "kept\n" would never match.
  ASSERT_TRUE(Eventually([&] {
    std::string t = err.Text();
    size_t first = t.find(prefix);
    return first != std::string::npos && t.find(prefix, first + 1) != std::string::npos;
  })) << err.Text();

  std::filesystem::remove(blocker);
  std::filesystem::create_directory(blocker);
  w->LogWrite(Rec("kept"));
  ASSERT_TRUE(Eventually([&] { return Slurp(blocker + "/app.log") == "kept\n"; }));
  w->Close();
  std::string text = err.Text();
  EXPECT_EQ(text.substr(0, prefix.size()), prefix) << text;
  // One line for each lost record, and none for the write that succeeded.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
}

}  // namespace

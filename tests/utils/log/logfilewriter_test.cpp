#include "logfilewriter.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "clock.h"
#include "default_timewheel.h"
#include "eventually.h"
#include "fileutil.h"
#include "panic_guard.h"
#include "speed_monitor.h"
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
  return err ? "<missing>" : data;
}

// Points standard error at a file while it lives.
class StderrToFile {
 public:
  explicit StderrToFile(std::string path) : path_(std::move(path)) {
    fflush(stderr);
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
  w->LogWrite(Rec("d2", "", 3));
  // The second day's file is opened only after the first day's was flushed.
  ASSERT_TRUE(Eventually([&] { return FileIsExists(day2); }));
  EXPECT_EQ(Slurp(day1), "d1-0\nd1-1\nd1-2\n");
  EXPECT_EQ(Slurp(day2), "");  // still in the cache
  w->Close();
  EXPECT_EQ(Slurp(day2), "d2\n");
}

// Standard error as the operator's terminal (a pipe), pointed at a fatal dump
// file by SetFatalRec while it lives. The saved standard error is kept by
// the failure guard for the whole process, so only one test may use this.
class TerminalAndFatalFile {
 public:
  explicit TerminalAndFatalFile(const std::string& fatal) {
    fflush(stderr);
    saved_ = dup(2);
    int p[2];
    if (pipe(p) != 0) ADD_FAILURE() << "pipe";
    read_ = p[0];
    fcntl(read_, F_SETFL, O_NONBLOCK);
    dup2(p[1], 2);
    close(p[1]);
    if (Error err = SetFatalRec(fatal)) ADD_FAILURE() << err.Text();
  }
  ~TerminalAndFatalFile() {
    DeferFatalRec();
    dup2(saved_, 2);
    close(saved_);
    close(read_);
  }
  // What reached the terminal so far.
  const std::string& Text() {
    char buf[4096];
    ssize_t n;
    while ((n = read(read_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
    return text_;
  }
  size_t Lines() {
    const std::string& t = Text();  // one read: a second could move the text
    return static_cast<size_t>(std::count(t.begin(), t.end(), '\n'));
  }

 private:
  int saved_ = -1;
  int read_ = -1;
  std::string text_;
};

// Regular files of this process cannot grow past `bytes` while it lives (as
// on a full disk); writes beyond it fail with EFBIG instead of a signal.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ign, &oldAction_);
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) ADD_FAILURE() << "setrlimit";
  }
  ~FileSizeLimit() {
    Lift();
    sigaction(SIGXFSZ, &oldAction_, nullptr);
  }
  void Lift() { setrlimit(RLIMIT_FSIZE, &old_); }

 private:
  rlimit old_{};
  struct sigaction oldAction_ {};
};

std::string LostFigure(const std::string& id) {
  std::string value = "<none>";
  DefaultMonitorCenter().GetInfo([&](const std::any&, const std::string& i, const std::string&, const std::any& v) {
    if (i == id) value = std::any_cast<std::string>(v);
  });
  return value;
}

TEST(LoggerTypeFileWriter, UnwritableDirectoryReportedThenRecovered) {
  testsupport::TempDir dir;
  std::string blocker = dir.File("blocker");
  ASSERT_FALSE(NewFileData(blocker, "a file where the directory should be").second);
  std::string pattern = blocker + "/app.log";
  StderrToFile err(dir.File("stderr.txt"));
  ManualClock clock;
  auto w = NewLoggerTypeFileWriter(pattern);
  w->SetMsgFormat("%M\n").ConfigClock(clock);
  w->LogWrite(Rec("lost 1"));
  w->LogWrite(Rec("lost 2"));
  ASSERT_TRUE(Eventually([&] { return w->LostRecords() == 2; }));
  // The first failure is reported at once, the second only counted.
  std::string prefix = "FileLogWriter(" + Quote(blocker + "/app.log") + "): ";
  std::string text = err.Text();
  EXPECT_EQ(text.substr(0, prefix.size()), prefix) << text;
  EXPECT_TRUE(text.ends_with("; log records lost: 1\n")) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;

  std::filesystem::remove(blocker);
  std::filesystem::create_directory(blocker);
  w->LogWrite(Rec("kept"));
  ASSERT_TRUE(Eventually([&] { return Slurp(blocker + "/app.log") == "kept\n"; }));
  // The good write that ends a told failure says so at once.
  ASSERT_TRUE(Eventually([&] { return err.Text() == text + prefix + "writing again; log records lost: 2\n"; }))
      << err.Text();
  w->Close();
  EXPECT_EQ(err.Text(), text + prefix + "writing again; log records lost: 2\n");
}

std::string Line100(int i) {
  std::string s = Sprintf("%03d", i);
  s.resize(99, '.');
  return s + "\n";
}

// A file that cannot grow is closed; removing it frees its space, and the
// next flush creates it again with what the buffer kept.
TEST(LoggerTypeFileWriter, RemovedFullFileIsOpenedAgain) {
  testsupport::TempDir dir;
  StderrToFile err(dir.File("stderr.txt"));
  std::string file = dir.File("app.log");
  auto w = NewLoggerTypeFileWriter(file);
  w->SetMsgFormat("%M");
  FileSizeLimit limit(4096);
  for (int i = 1; i <= 41; i++) w->LogWrite(Rec(Line100(i)));
  ASSERT_TRUE(Eventually([&] { return err.Text().find("File too large") != std::string::npos; })) << err.Text();
  std::filesystem::remove(file);
  w->LogWrite(Rec(Line100(42)));
  ASSERT_TRUE(Eventually([&] { return Slurp(file) == Line100(41).substr(96) + Line100(42); })) << Slurp(file);
  EXPECT_EQ(w->LostRecords(), 0);
  w->Close();
  EXPECT_EQ(err.Text().substr(err.Text().find("; log")),
            "; log records lost: 0\nFileLogWriter(" + Quote(file) + "): writing again; log records lost: 0\n");
}

// A file closed by a failure is opened again by its name: a FIFO put in
// its place is refused at once, never waited on for a reader.
TEST(LoggerTypeFileWriter, FifoInPlaceOfAClosedFileIsRefusedWithoutWaiting) {
  testsupport::TempDir dir;
  StderrToFile err(dir.File("stderr.txt"));
  ManualClock clock;
  std::string file = dir.File("app.log");
  auto w = NewLoggerTypeFileWriter(file);
  w->SetMsgFormat("%M").ConfigClock(clock);
  FileSizeLimit limit(4096);
  for (int i = 1; i <= 41; i++) w->LogWrite(Rec(Line100(i)));
  ASSERT_TRUE(Eventually([&] { return err.Text().find("File too large") != std::string::npos; })) << err.Text();
  std::filesystem::remove(file);
  ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
  clock.Advance(std::chrono::seconds(60));  // the next failure is told
  w->LogWrite(Rec(Line100(42)));
  EXPECT_TRUE(Eventually([&] { return err.Text().find("app.log: not a regular file") != std::string::npos; }))
      << err.Text();
  // A writer that waited for a reader is let go before the close.
  const int reader = open(file.c_str(), O_RDONLY | O_NONBLOCK);
  w->Close();
  close(reader);
}

// Cached lines that Close cannot write are lost, a line cut short included.
TEST(LoggerTypeFileWriter, CachedLinesUnwritableAtCloseCounted) {
  testsupport::TempDir dir;
  StderrToFile err(dir.File("stderr.txt"));
  std::string file = dir.File("app.log");
  auto w = NewLoggerTypeFileWriter(file);
  w->SetMsgFormat("%M").ConfigFileCacheSize(8192);
  FileSizeLimit limit(512);
  for (int i = 1; i <= 10; i++) w->LogWrite(Rec(Line100(i)));
  w->Close();
  EXPECT_EQ(w->LostRecords(), 5);
  EXPECT_EQ(Slurp(file).size(), 512u);
  EXPECT_EQ(err.Text(), "FileLogWriter(" + Quote(file) + "): write " + file +
                            ": File too large; log records lost: 5\n");
}

// A cache holds records at most a second: the next record after that writes
// them, so a full disk is said at once on standard error while the cache
// still holds what it refused, not first at Close.
TEST(LoggerTypeFileWriter, CacheHeldASecondWritesSoAFullDiskIsSaidThen) {
  testsupport::TempDir dir;
  StderrToFile err(dir.File("stderr.txt"));
  const std::string file = dir.File("app.log");
  ManualClock clock;
  auto w = NewLoggerTypeFileWriter(file);
  w->SetMsgFormat("%M").ConfigFileCacheSize(8192).ConfigClock(clock);
  std::string held;
  for (int i = 1; i <= 5; i++) {
    w->LogWrite(Rec(Line100(i)));
    held += Line100(i);
  }
  clock.Advance(std::chrono::milliseconds(999));
  w->LogWrite(Rec(Line100(6)));
  held += Line100(6);
  clock.Advance(std::chrono::milliseconds(1));
  w->LogWrite(Rec(Line100(7)));
  held += Line100(7);
  ASSERT_TRUE(Eventually([&] { return Slurp(file) == held; })) << Slurp(file).size();

  // The disk fills: the first record a second later finds out, and says so.
  FileSizeLimit limit(held.size() + 250);
  for (int i = 8; i <= 12; i++) w->LogWrite(Rec(Line100(i)));
  clock.Advance(std::chrono::seconds(1));
  w->LogWrite(Rec(Line100(13)));
  const std::string said = "FileLogWriter(" + Quote(file) + "): write " + file + ": File too large; log records lost: ";
  ASSERT_TRUE(Eventually([&] { return err.Text() == said + "0\n"; })) << err.Text();
  EXPECT_EQ(w->LostRecords(), 0);
  w->Close();
  EXPECT_EQ(w->LostRecords(), 4);  // 13 lines of 100 bytes; 9 and a half fit
  EXPECT_EQ(err.Text(), said + "0\n" + said + "4\n");
}

// The disk of the log files is full: records are kept in the buffer while
// there is room and then counted as lost, each as it is lost; the count is
// reported at most once a minute on the terminal the process started with
// (never in the fatal dump file) and on the monitor page, and writing
// resumes, and is said to, at the first write after space came back.
TEST(LoggerTypeFileWriter, FullDiskLossesReportedOncePerMinuteThenRecovered) {
  static bool ran = false;  // the terminal stays the saved standard error
  if (ran) GTEST_SKIP() << "once per process";
  ran = true;
  testsupport::TempDir dir;
  std::string fatal = dir.File("fatal-dump.log");
  std::optional<TerminalAndFatalFile> terminal(std::in_place, fatal);
  TerminalAndFatalFile& term = *terminal;
  ManualClock clock;
  std::string file = dir.File("app.log");
  auto w = NewLoggerTypeFileWriter(file);
  w->SetMsgFormat("%M").ConfigClock(clock);
  std::string prefix = "FileLogWriter(" + Quote(file) + "): ";
  std::string figure = "lost_logs(" + dir.File("app") + ")";
  EXPECT_EQ(LostFigure(figure), "0(s) 0");
  auto lines = [&](int from, int to) {
    std::string s;
    for (int i = from; i <= to; i++) s += Line100(i);
    return s;
  };

  FileSizeLimit limit(4096);
  // 40 lines of 100 bytes fit; the 41st is cut at the limit and waits in the
  // 4096-byte buffer with the next 40; the 82nd and later find no room.
  for (int i = 1; i <= 100; i++) w->LogWrite(Rec(Line100(i)));
  ASSERT_TRUE(Eventually([&] { return w->LostRecords() == 19; })) << w->LostRecords();
  std::string tooLarge = prefix + "write " + file + ": File too large; log records lost: ";
  EXPECT_EQ(term.Text(), tooLarge + "0\n");

  clock.Advance(std::chrono::seconds(59));
  w->LogWrite(Rec(Line100(101)));
  ASSERT_TRUE(Eventually([&] { return w->LostRecords() == 20; }));
  EXPECT_EQ(term.Lines(), 1u) << term.Text();
  clock.Advance(std::chrono::seconds(1));
  w->LogWrite(Rec(Line100(102)));
  ASSERT_TRUE(Eventually([&] { return w->LostRecords() == 21; }));
  EXPECT_EQ(term.Text(), tooLarge + "0\n" + tooLarge + "21\n");
  std::string shown = LostFigure(figure);
  EXPECT_EQ(shown.substr(shown.find(' ')), " 21") << shown;

  // Space returns: the buffered lines are written first, in order, and the
  // first good write says so, within the minute of the last line.
  limit.Lift();
  w->LogWrite(Rec(Line100(103)));
  ASSERT_TRUE(Eventually([&] { return Slurp(file) == lines(1, 81) + Line100(103); })) << Slurp(file).size();
  ASSERT_TRUE(Eventually([&] { return term.Lines() == 3; })) << term.Text();
  EXPECT_EQ(term.Text().substr(term.Text().rfind(prefix)), prefix + "writing again; log records lost: 21\n");
  // Nothing stale follows.
  clock.Advance(std::chrono::seconds(120));
  w->LogWrite(Rec(Line100(104)));
  w->Close();
  EXPECT_EQ(Slurp(file), lines(1, 81) + lines(103, 104));
  EXPECT_EQ(term.Lines(), 3u) << term.Text();
  EXPECT_EQ(LostFigure(figure).substr(LostFigure(figure).find(' ')), " 21");
  // No crash, no caught failure: the fatal dump file was left empty and is
  // gone with the redirection.
  EXPECT_EQ(Slurp(fatal), "");
  terminal.reset();
  EXPECT_FALSE(FileIsExists(fatal));
}

// Standard error as a pipe while it lives (no fatal redirection).
class StderrToPipe {
 public:
  StderrToPipe() {
    fflush(stderr);
    saved_ = dup(2);
    int p[2];
    if (pipe(p) != 0) ADD_FAILURE() << "pipe";
    read_ = p[0];
    fcntl(read_, F_SETFL, O_NONBLOCK);
    dup2(p[1], 2);
    close(p[1]);
  }
  ~StderrToPipe() {
    dup2(saved_, 2);
    close(saved_);
    close(read_);
  }
  const std::string& Text() {
    char buf[4096];
    ssize_t n;
    while ((n = read(read_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
    return text_;
  }

 private:
  int saved_ = -1;
  int read_ = -1;
  std::string text_;
};

// With a cache, a type that failed and then gets no records keeps its lines:
// the first good write of another type ends the trouble at once and makes
// it write them.
TEST(LoggerTypeFileWriter, IdleFailedTypeWritesItsLinesWhenAnotherWritesAgain) {
  testsupport::TempDir dir;
  StderrToPipe err;
  ManualClock clock;
  auto w = NewLoggerTypeFileWriter(dir.File("app.log"));
  w->SetMsgFormat("%M").ConfigFileCacheSize(300).ConfigClock(clock);
  const std::string sql = dir.File("app-SQL.log");
  const std::string plain = dir.File("app.log");
  const std::string prefix = "FileLogWriter(" + Quote(sql) + "): ";
  std::string three;
  for (int i = 1; i <= 3; i++) three += Line100(i);
  {
    FileSizeLimit limit(250);
    for (int i = 1; i <= 3; i++) w->LogWrite(Rec(Line100(i), "SQL"));
    ASSERT_TRUE(Eventually([&] { return err.Text().find("File too large") != std::string::npos; })) << err.Text();
    EXPECT_EQ(Slurp(sql), three.substr(0, 250));
  }
  clock.Advance(std::chrono::seconds(10));
  for (int i = 1; i <= 3; i++) w->LogWrite(Rec(Line100(i)));
  ASSERT_TRUE(Eventually([&] { return Slurp(plain) == three; })) << Slurp(plain);
  ASSERT_TRUE(Eventually([&] { return Slurp(sql) == three; })) << Slurp(sql);
  ASSERT_TRUE(Eventually([&] { return err.Text().ends_with(prefix + "writing again; log records lost: 0\n"); }))
      << err.Text();
  EXPECT_EQ(w->LostRecords(), 0);
  clock.Advance(std::chrono::seconds(120));
  w->LogWrite(Rec("later"));
  w->Close();
  const std::string said = err.Text();
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 2) << said;
}

// Troubles are per file: one that fails for good is never said to write
// again because another file writes, nor at Close.
TEST(LoggerTypeFileWriter, FailingFileIsReportedOnItsOwn) {
  testsupport::TempDir dir;
  StderrToPipe err;
  ManualClock clock;
  ASSERT_FALSE(NewFileData(dir.File("app-x"), "a file where the directory should be").second);
  auto w = NewLoggerTypeFileWriter(dir.File("app.log"));
  w->SetMsgFormat("%M\n").ConfigClock(clock);
  w->LogWrite(Rec("lost", "x/SQL"));
  ASSERT_TRUE(Eventually([&] { return w->LostRecords() == 1; }));
  w->LogWrite(Rec("kept"));
  ASSERT_TRUE(Eventually([&] { return Slurp(dir.File("app.log")) == "kept\n"; }));
  clock.Advance(std::chrono::minutes(2));
  w->LogWrite(Rec("lost too", "x/SQL"));
  ASSERT_TRUE(Eventually([&] { return w->LostRecords() == 2; }));
  w->LogWrite(Rec("kept too"));
  w->Close();
  EXPECT_EQ(Slurp(dir.File("app.log")), "kept\nkept too\n");
  const std::string said = err.Text();
  const std::string failing = "FileLogWriter(" + Quote(dir.File("app-x/SQL.log")) + "): ";
  EXPECT_EQ(said.find("writing again"), std::string::npos) << said;
  ASSERT_EQ(std::count(said.begin(), said.end(), '\n'), 2) << said;
  EXPECT_EQ(said.rfind(failing, 0), 0u) << said;
  EXPECT_TRUE(said.ends_with("; log records lost: 2\n")) << said;
  EXPECT_NE(said.find("\n" + failing), std::string::npos) << said;
}

TEST(Rotation, CheckRotateFile) {
  testsupport::TempDir tmp;
  std::string p = tmp.File("app.log");
  EXPECT_FALSE(CheckRotateFile(p));
  EXPECT_FALSE(FileIsExists(p + ".1"));
  NewFileData(p, "cur");
  NewFileData(p + ".1", "one");
  NewFileData(p + ".3", "three");
  EXPECT_FALSE(CheckRotateFile(p));
  EXPECT_FALSE(FileIsExists(p));
  EXPECT_EQ(ReadFile(p + ".1").first, "cur");
  EXPECT_EQ(ReadFile(p + ".2").first, "one");
  EXPECT_FALSE(FileIsExists(p + ".3"));
  EXPECT_EQ(ReadFile(p + ".4").first, "three");
  // The oldest of a full set is dropped.
  NewFileData(p, "cur2");
  NewFileData(p + ".100", "oldest");
  NewFileData(p + ".99", "older");
  EXPECT_FALSE(CheckRotateFile(p));
  EXPECT_EQ(ReadFile(p + ".100").first, "older");
  EXPECT_FALSE(FileIsExists(p + ".101"));
  // A failed shift is reported on standard error and the rotation goes on.
  p = tmp.File("b.log");
  NewFileData(p, "x");
  NewFileData(p + ".99", "y");
  ASSERT_TRUE(ForceCreatePath(p + ".100/full"));
  testing::internal::CaptureStderr();
  EXPECT_FALSE(CheckRotateFile(p));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("]CheckRotateFile, errcnt:1, last err:rename " + p + ".99 " + p + ".100: "), std::string::npos)
      << err;
  EXPECT_EQ(err.substr(err.size() - 2), "\r\n");
  EXPECT_EQ(ReadFile(p + ".1").first, "x");
  // A failing final rename is returned with its cause: path.1 is a name too long.
  p = tmp.File(std::string(254, 'n'));
  NewFileData(p, "x");
  Error e = CheckRotateFile(p);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text().rfind("CheckRotateFile Rename: rename " + p + " " + p + ".1: ", 0), 0u) << e.Text();
  EXPECT_EQ(e.Text().back(), '\n');
}

}  // namespace

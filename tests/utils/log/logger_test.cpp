#include "logger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <regex>
#include <thread>

#include "eventually.h"
#include "fileutil.h"
#include "logfilewriter.h"
#include "panic_guard.h"
#include "temp_dir.h"

using namespace utils;
using namespace std::chrono_literals;

namespace {

// Records what it is given; can be held inside LogWrite, and fails on "bad".
class RecordingWriter : public ILogWriter {
 public:
  RecordingWriter(std::string name, std::vector<std::string>* closes) : name_(std::move(name)), closes_(closes) {}

  void LogWrite(const LogRecordPtr& rec) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !hold_; });
    if (rec->Msg == "bad") throw Panic("writer failure");
    recs_.push_back(rec);
    cv_.notify_all();
  }
  void Close() override {
    std::lock_guard lk(mu_);
    if (closes_) closes_->push_back(name_);
  }

  void Hold(bool on) {
    std::lock_guard lk(mu_);
    hold_ = on;
    cv_.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, testsupport::Scaled(10s), [&] { return recs_.size() >= n; });
  }
  std::vector<LogRecordPtr> Records() {
    std::lock_guard lk(mu_);
    return recs_;
  }

 private:
  std::string name_;
  std::vector<std::string>* closes_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  std::vector<LogRecordPtr> recs_;
};

TEST(LogLevels, NamesAndFilters) {
  const char* names[] = {"LV0", "LV1", "DEBG", "TRAC", "INFO", "WARN", "EROR", "LogLV7"};
  for (LogLevel l = 0; l <= 7; l++) EXPECT_EQ(LogLevelString(l), names[l]);
  struct {
    LogOp op;
    LogLevel writer, record;
    bool pass;
  } cases[] = {
      {LogOpAll, 6, 2, true},      {LogOpEqual, 4, 4, true},    {LogOpEqual, 4, 5, false},
      {LogOpAtLeast, 4, 5, true},  {LogOpAtLeast, 4, 3, false}, {LogOpAtMost, 4, 3, true},
      {LogOpAtMost, 4, 5, false},  {9, 4, 0, true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsFilter(c.op, c.writer, c.record), c.pass);
}

TEST(DefaultLogger, LineForm) {
  DefaultLogger log;
  struct {
    std::function<void()> call;
    std::string tail;
  } cases[] = {
      {[&] { log.Warn("a", 1, 2); }, "[Warn]a1 2"},
      {[&] { log.Warnf("n=%d", 3); }, "[warn]n=3"},
      {[&] { log.WarnTypef("SQL", "n=%d", 3); }, "[warn]n=3"},
      {[&] { log.Infof("100%"); }, "[info]100%!(NOVERB)"},
      {[&] { log.Debugf("x"); }, "[debug]x"},
      {[&] { log.ErrTypef("DB", "%s %d", "only"); }, "[err]only %!d(MISSING)"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    c.call();
    std::string line = testing::internal::GetCapturedStderr();
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, std::regex(R"((\d{4}/\d\d/\d\d \d\d:\d\d:\d\d) \[logger_test\.cpp:(\d{4,})\](.*)\n)")))
        << line;
    EXPECT_EQ(m[3].str(), c.tail);
  }
  testing::internal::CaptureStderr();
  log.Info("x"); int line = __LINE__;  // NOLINT: the call and the line number on one line
  std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find(Sprintf("[logger_test.cpp:%.4d][info]x\n", line)), std::string::npos) << out;
}

// While standard error is pointed at a fatal dump file, the lines go to
// the standard error of before, and the dump file stays empty.
TEST(DefaultLogger, LinesStayOutOfTheFatalDump) {
  testsupport::TempDir tmp;
  const std::string fatal = tmp.File("fatal.log");
  DefaultLogger log;
  testing::internal::CaptureStderr();
  ASSERT_FALSE(SetFatalRec(fatal));
  log.Warnf("ordinary %d", 1);
  DeferFatalRec();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[warn]ordinary 1\n"), std::string::npos) << err;
  EXPECT_FALSE(FileIsExists(fatal));  // nothing written: removed
}

constexpr int kCallLine = __LINE__ + 1;
[[gnu::noinline]] void CallFromHere(ILogger& log) { log.WarnTypef("SQL", "n=%d", 3); }

// Polls pred until it holds or the deadline passes.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + testsupport::Scaled(deadline);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(SafeLogger, RecordsAndMessages) {
  auto log = NewSafeLogger(16);
  auto w = std::make_shared<RecordingWriter>("w", nullptr);
  log->AddWriter(w);
  CallFromHere(*log);
  log->Infof("100%");
  log->Info("a", 1, 2);
  log->Errf("%d-%s", 7);
  log->LogMsgRaw("RAW", "bytes", "m %d", 1);
  ASSERT_TRUE(w->WaitFor(5));
  auto recs = w->Records();
  EXPECT_EQ(recs[0]->Level, LevelWarning);
  EXPECT_EQ(recs[0]->Typestr, "SQL");
  EXPECT_EQ(recs[0]->Msg, "n=3");
  EXPECT_EQ(recs[0]->Source, Sprintf("{anonymous}::CallFromHere logger_test.cpp:%d", kCallLine));
  EXPECT_LT(Now().Sub(recs[0]->Created), Second * 10);
  EXPECT_EQ(recs[1]->Msg, "100%");
  EXPECT_EQ(recs[1]->Typestr, "");
  EXPECT_EQ(recs[2]->Msg, "a1 2");
  EXPECT_EQ(recs[2]->Level, LevelInfo);
  EXPECT_EQ(recs[3]->Msg, "7-%!s(MISSING)");
  EXPECT_EQ(recs[4]->Msg, "m 1");
  EXPECT_EQ(recs[4]->Buf, "bytes");
  EXPECT_EQ(recs[4]->Source, "");
  log->Close();
}

TEST(SafeLogger, FullQueueWaitsAndCloseDrains) {
  std::vector<std::string> closes;
  auto log = NewSafeLogger(1024);
  auto a = std::make_shared<RecordingWriter>("a", &closes);
  auto b = std::make_shared<RecordingWriter>("b", &closes);
  log->AddWriter(a);
  log->AddWriter(b);
  a->Hold(true);
  log->Infof("first");  // taken by the writer task, held in a
  ASSERT_TRUE(Eventually([&] { return log->Queued() == 0; }, 10s));
  for (int i = 0; i < 1024; i++) log->Infof("r%d", i);
  ASSERT_TRUE(Eventually([&] { return log->Queued() == 1024; }, 10s));
  std::atomic<bool> returned{false};
  std::thread extra([&] {
    log->Infof("extra");
    returned = true;
  });
  std::thread closer;
  EXPECT_FALSE(returned.load());  // the queue is full: the call waits
  closer = std::thread([&] { log->Close(); });
  a->Hold(false);
  extra.join();
  closer.join();
  // Everything queued before Close was written, then each writer closed once, in order.
  auto recs = b->Records();
  ASSERT_GE(recs.size(), 1025u);
  EXPECT_EQ(recs[0]->Msg, "first");
  EXPECT_EQ(recs[1024]->Msg, "r1023");
  EXPECT_EQ(a->Records().size(), recs.size());
  EXPECT_EQ(closes, (std::vector<std::string>{"a", "b"}));
  log->Close();
  log->Infof("after close");  // dropped, does not wait
  EXPECT_EQ(closes.size(), 2u);
}

TEST(SafeLogger, FailingWriterIsDumpedAndLoggingGoesOn) {
  testsupport::TempDir tmp(true);
  std::vector<std::string> failures;
  std::mutex mu;
  auto old = SetFailureHandler([&](const CaughtFailure& f) {
    std::lock_guard lk(mu);
    failures.push_back(f.text);
  });
  auto log = NewSafeLogger(8);
  auto w = std::make_shared<RecordingWriter>("w", nullptr);
  auto other = std::make_shared<RecordingWriter>("o", nullptr);
  log->AddWriter(w);
  log->AddWriter(other);
  log->Info("bad");
  log->Info("good");
  log->Close();
  SetFailureHandler(old);
  ASSERT_EQ(failures.size(), 2u);  // once per writer
  EXPECT_EQ(failures[0], "writer failure");
  ASSERT_EQ(w->Records().size(), 1u);
  EXPECT_EQ(w->Records()[0]->Msg, "good");
}

// Keeps what it sees as copies, so the logger may reuse the records.
class CopyingWriter : public ILogWriter {
 public:
  struct Seen {
    std::string source, type, msg, buf;
  };
  void LogWrite(const LogRecordPtr& rec) override {
    std::lock_guard lk(mu_);
    seen_.push_back({rec->Source, rec->Typestr, rec->Msg, rec->Buf});
  }
  void Close() override {}
  std::vector<Seen> Records() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
};

// Records are reused once no writer holds them: nothing of an earlier
// record shows in a later one.
TEST(SafeLogger, ReusedRecordsCarryNothingOver) {
  auto log = NewSafeLogger(8);
  auto w = std::make_shared<CopyingWriter>();
  log->AddWriter(w);
  constexpr int kRounds = 200;
  for (int i = 0; i < kRounds; i++) {
    log->LogMsgRaw("RAW", "bytes", "raw %d", i);
    log->InfoTypef("SQL", "typed %d with a text long enough to need room of its own", i);
    log->Info("plain ", i);
  }
  log->Close();
  auto seen = w->Records();
  ASSERT_EQ(seen.size(), 3u * kRounds);
  for (int i = 0; i < kRounds; i++) {
    const auto& raw = seen[3 * i];
    const auto& typed = seen[3 * i + 1];
    const auto& plain = seen[3 * i + 2];
    EXPECT_EQ(raw.msg, Sprintf("raw %d", i));
    EXPECT_EQ(raw.buf, "bytes");
    EXPECT_EQ(raw.source, "");
    EXPECT_EQ(typed.msg, Sprintf("typed %d with a text long enough to need room of its own", i));
    EXPECT_EQ(typed.type, "SQL");
    EXPECT_EQ(typed.buf, "");
    EXPECT_EQ(plain.msg, Sprintf("plain %d", i));
    EXPECT_EQ(plain.type, "");
    EXPECT_EQ(plain.buf, "");
    EXPECT_NE(plain.source.find("ReusedRecordsCarryNothingOver"), std::string::npos) << plain.source;
  }
}

// Returns from each record only once every other holder has let go of it,
// so the logger's reuse comes right after a file lane's last read.
class LaggingWriter : public ILogWriter {
 public:
  void LogWrite(const LogRecordPtr& rec) override {
    testsupport::Eventually([&] { return rec.use_count() == 1; }, 2s);
  }
  void Close() override {}
};

// A record handed to a file writer's lane is reused only after that lane's
// reads (ThreadSanitizer checks the order), and every line is written as it
// was logged.
TEST(SafeLogger, RecordsGoBackOnlyAfterAsynchronousWriters) {
  testsupport::TempDir dir;
  auto log = NewSafeLogger(16);
  log->AddWriter(NewLoggerTypeFileWriter(dir.File("app.log")));
  log->AddWriter(std::make_shared<LaggingWriter>());
  constexpr int kLines = 400;
  std::thread other([&] {
    for (int i = 0; i < kLines; i++) log->InfoTypef("B", "other %d", i);
  });
  for (int i = 0; i < kLines; i++) log->Infof("line %d", i);
  other.join();
  log->Close();
  for (auto [file, form] : {std::pair{"app.log", "line %d"}, std::pair{"app-B.log", "other %d"}}) {
    auto [text, err] = ReadFile(dir.File(file));
    ASSERT_FALSE(err) << err.Text();
    size_t at = 0;
    for (int i = 0; i < kLines; i++) {
      std::string want = Sprintf(form, i) + " (";
      size_t found = text.find(want, at);
      ASSERT_NE(found, std::string::npos) << want;
      at = found + want.size();
    }
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), kLines) << file;
  }
}

// A writer that logs through the logger it serves, or closes it.
class ReentrantWriter : public ILogWriter {
 public:
  explicit ReentrantWriter(SafeLogger* log) : log_(log) {}
  void LogWrite(const LogRecordPtr& rec) override {
    if (rec->Msg == "close") log_->Close();  // must not wait for itself
    log_->Infof("seen %s", rec->Msg);       // must not wait for room
    std::lock_guard lk(mu_);
    seen_++;
    cv_.notify_all();
  }
  void Close() override {
    log_->Warnf("closing");
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool WaitSeen(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, testsupport::Scaled(10s), [&] { return seen_ >= n; });
  }
  bool WaitClosed() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, testsupport::Scaled(10s), [&] { return closed_; });
  }

 private:
  SafeLogger* log_;
  std::mutex mu_;
  std::condition_variable cv_;
  int seen_ = 0;
  bool closed_ = false;
};

// A logger that never came back is left alone rather than waited for.
void Abandon(std::shared_ptr<SafeLogger> log) {
  static std::vector<std::shared_ptr<SafeLogger>> stuck;
  stuck.push_back(std::move(log));
}

// Records that the writer task logs go to standard error: a full queue
// does not make it wait for itself, and its Close does not wait either.
TEST(SafeLogger, WriterTaskLogsToStderrAndMayClose) {
  auto log = NewSafeLogger(1);
  auto held = std::make_shared<RecordingWriter>("held", nullptr);
  auto re = std::make_shared<ReentrantWriter>(log.get());
  log->AddWriter(held);
  log->AddWriter(re);
  held->Hold(true);
  testing::internal::CaptureStderr();
  log->Infof("a");  // taken, held in the first writer
  ASSERT_TRUE(Eventually([&] { return log->Queued() == 0; }, 10s));
  log->Infof("b");  // fills the queue
  std::thread closer([&] { log->Infof("close"); });  // waits for room
  held->Hold(false);
  bool wrote = re->WaitSeen(3) && re->WaitClosed();
  std::string err = testing::internal::GetCapturedStderr();
  if (!wrote) {
    closer.detach();
    Abandon(log);
    FAIL() << "the writer task waited for itself";
  }
  closer.join();
  log->Close();
  for (const char* m : {"[info]seen a\n", "[info]seen b\n", "[info]seen close\n", "[warn]closing\n"}) {
    EXPECT_NE(err.find(m), std::string::npos) << m << " in " << err;
  }
  EXPECT_EQ(held->Records().size(), 3u);  // nothing logged by the writer task was queued
}

TEST(GlobalLogger, SetAndRestore) {
  EXPECT_NE(dynamic_cast<DefaultLogger*>(GlobalLogger().get()), nullptr);
  auto log = NewSafeLogger(4);
  SetLogger(log);
  EXPECT_EQ(GlobalLogger(), log);
  SetLogger(nullptr);
  EXPECT_NE(dynamic_cast<DefaultLogger*>(GlobalLogger().get()), nullptr);
}

TEST(SafeList, RemoveFirstOnlyAndSnapshots) {
  SafeList<int> l;
  for (int v : {1, 2, 1, 3}) l.Add(v);
  EXPECT_FALSE(l.AddIfNoExists(3));
  EXPECT_TRUE(l.AddIfNoExists(4));
  EXPECT_TRUE(l.Remove(1));
  EXPECT_FALSE(l.Remove(9));
  EXPECT_EQ(l.Snapshot(), (std::vector<int>{2, 1, 3, 4}));
  std::vector<int> seen;
  l.Range([&](const int& v) {
    seen.push_back(v);
    l.Add(9);  // no lock is held; the walk sees the list as it was
    return v != 3;
  });
  EXPECT_EQ(seen, (std::vector<int>{2, 1, 3}));
  EXPECT_EQ(l.Count(), 7u);
  EXPECT_TRUE(l.Exists(9));
  l.Clear();
  EXPECT_EQ(l.Count(), 0u);
}

TEST(QualifiedFunctionName, Forms) {
  EXPECT_EQ(QualifiedFunctionName("void ns::Cls::Method(int, const char*) const"), "ns::Cls::Method");
  EXPECT_EQ(QualifiedFunctionName("int main()"), "main");
  EXPECT_EQ(QualifiedFunctionName("std::vector<int> f(std::function<void(int)>)"), "f");
  EXPECT_EQ(QualifiedFunctionName("void g(T) [with T = int]"), "g");
  EXPECT_EQ(QualifiedFunctionName("tollgate::Start(std::string&)::<lambda(std::string&)>"),
            "tollgate::Start::{lambda}");
  EXPECT_EQ(QualifiedFunctionName("void ns::F(int)::<lambda()>::<lambda(const std::optional<T>&)> const"),
            "ns::F::{lambda}::{lambda}");
  EXPECT_EQ(QualifiedFunctionName("void ns::Cb::operator()(int) const"), "ns::Cb::operator()");
  EXPECT_EQ(QualifiedFunctionName("ns::Rec& ns::Rec::operator=(const ns::Rec&) &"), "ns::Rec::operator=");
}

TEST(LogText, CutsAndEscapes) {
  struct Case {
    std::string in;
    size_t max;
    std::string out;
  };
  const std::string mb = "站点";  // two three-byte characters
  const Case cases[] = {
      {"plain text", 256, "plain text"},
      {"", 256, ""},
      // A line feed cannot start a line of its own.
      {"a\n[2026-12-15 10:00:00 CST] [INFO] x", 256, "a\\n[2026-12-15 10:00:00 CST] [INFO] x"},
      {"cr\r\nlf\ttab", 256, "cr\\r\\nlf\\ttab"},
      {std::string("nul\0esc\x1b" "del\x7f", 12), 256, "nul\\x00esc\\x1bdel\\x7f"},
      // C1 controls and the Unicode line separators.
      {"next\xc2\x85line\xe2\x80\xa8sep", 256, "next\\u0085line\\u2028sep"},
      // Bytes that are no UTF-8 are shown, never passed on.
      {"bad\xff\xc3", 256, "bad\\xff\\xc3"},
      {"站点", 256, "站点"},
      // Cut with the whole length; never inside a character.
      {std::string(300, 'x'), 10, "xxxxxxxxxx...(300 bytes)"},
      {mb + mb, 7, mb + "...(12 bytes)"},
      {mb, 2, "...(6 bytes)"},
      {"12345", 5, "12345"},
      // The limit counts the text's own bytes, not the escapes.
      {"\n\n\n\n", 2, "\\n\\n...(4 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(LogText(c.in, c.max), c.out) << c.in;
  const std::string big(1 << 20, 'a');
  const std::string cut = LogText(big);
  EXPECT_EQ(cut, std::string(kLogTextMax, 'a') + "...(1048576 bytes)");
}

}  // namespace

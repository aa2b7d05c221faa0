/*
 * Turns logging calls into text and passes it on. DefaultLogger builds one line and writes it to
 * standard error in the calling thread. SafeLogger builds a LogRecord in the calling thread and
 * queues it; a single background thread in Run takes records in order, gives them to the
 * listeners, and closes those once Close was called and the queue is empty. mu_ guards the queue
 * and closeFlag_. SetLogger atomically swaps the logger that GlobalLogger returns.
 */
#include "logger.h"

#include <atomic>

#include "fileutil.h"
#include "panic_guard.h"

namespace utils {

std::string LogLevelString(LogLevel level) {
  static constexpr const char* kNames[] = {"LV0", "LV1", "DEBG", "TRAC", "INFO", "WARN", "EROR", "LogLV7"};
  // Levels outside the table are printed as their number, so 9 gives "LV9".
  if (level >= 0 && level <= 7) return kNames[level];
  return Sprintf("LV%d", level);
}

bool IsFilter(LogOp op, LogLevel writerLevel, LogLevel recordLevel) {
  switch (op) {
    case LogOpEqual: return recordLevel == writerLevel;
    case LogOpAtLeast: return recordLevel >= writerLevel;
    case LogOpAtMost: return recordLevel <= writerLevel;
    default: return true;
  }
}

std::string QualifiedFunctionName(std::string_view s) {
  if (size_t w = s.find(" [with "); w != std::string_view::npos) s = s.substr(0, w);
  // Cut the parameter list: the group that the last ")" closes.
  size_t close = s.rfind(')');
  // Scanning back from the last ")" also drops a trailing "const" and copes with nested brackets.
  // "static std::vector<int> ns::C::F(int) const" becomes "static std::vector<int> ns::C::F" here;
  // the next scan skips blanks inside brackets and leaves "ns::C::F".
  if (close != std::string_view::npos && s.find('(') != std::string_view::npos) {
    int depth = 0;
    for (size_t i = close + 1; i-- > 0;) {
      if (s[i] == ')') depth++;
      if (s[i] == '(' && --depth == 0) {
        s = s.substr(0, i);
        break;
      }
    }
  }
  // Drop the return type: the text up to the last blank outside brackets.
  int depth = 0;
  for (size_t i = s.size(); i-- > 0;) {
    char c = s[i];
    if (c == '>' || c == ')') depth++;
    if (c == '<' || c == '(') depth--;
    if (c == ' ' && depth == 0) {
      s = s.substr(i + 1);
      break;
    }
  }
  return std::string(s);
}

namespace {

std::string SourceOf(const std::source_location& loc) {
  const char* fn = loc.function_name();
  if (fn == nullptr || *fn == '\0') return "";
  return Sprintf("%s:%d", QualifiedFunctionName(fn), loc.line());
}

// The message of a logging call: values joined, or the format filled.
std::string MessageOf(const LogCall& call, const FmtArg* args, size_t n, bool verbatimWithoutArgs) {
  std::string msg;
  if (!call.formatted || call.format.empty()) {
    AppendPrint(msg, args, n);
  } else if (n == 0 && verbatimWithoutArgs) {
    // Without arguments the text is kept as it stands, so the percent sign in "50% done" is not
    // read as the start of a verb.
    msg = call.format;
  } else {
    AppendFormat(msg, call.format, args, n);
  }
  return msg;
}

}  // namespace

// ---- DefaultLogger ----

void DefaultLogger::Log(const LogCall& call, const FmtArg* args, size_t n) {
  std::string msg;
  if (call.formatted)
    AppendFormat(msg, call.format, args, n);
  else
    AppendPrint(msg, args, n);
  std::string tag;
  switch (call.level) {
    case LevelDebug: tag = "[debug]"; break;
    case LevelInfo: tag = "[info]"; break;
    case LevelWarning: tag = call.formatted ? "[warn]" : "[Warn]"; break;
    case LevelError: tag = "[err]"; break;
    default: tag = Sprintf("[%s]", LogLevelString(call.level)); break;
  }
  std::string line = Now().Format("2006/01/02 15:04:05 ");
  line += Sprintf("[%s:%.4d]", PathBase(call.loc.file_name()), call.loc.line());
  line += tag;
  line += msg;
  line += '\n';
  // One write per line, so lines of concurrent callers stay whole.
  WriteAllFd(2, line);
}

// ---- SafeLogger ----

SafeLogger::SafeLogger(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {
  // Counted before the thread starts, so a Close right after construction waits for Run instead of
  // finding a count of zero.
  closeW_.Add(1);
  GoFunc2([this] { Run(); });
}

SafeLogger::~SafeLogger() { Close(); }

std::shared_ptr<SafeLogger> NewSafeLogger(size_t capacity) { return std::make_shared<SafeLogger>(capacity); }

void SafeLogger::Log(const LogCall& call, const FmtArg* args, size_t n) {
  auto rec = std::make_shared<LogRecord>();
  rec->Level = call.level;
  rec->Created = Now();
  rec->Source = SourceOf(call.loc);
  rec->Typestr = std::string(call.type);
  rec->Msg = MessageOf(call, args, n, true);
  Enqueue(std::move(rec));
}

void SafeLogger::Enqueue(LogRecordPtr rec) {
  std::unique_lock lk(mu_);
  // A full queue blocks the caller until Run takes a record. Close wakes the blocked callers too,
  // and their records are then dropped.
  notFull_.wait(lk, [&] { return closeFlag_ || rec_.size() < capacity_; });
  if (closeFlag_) return;
  rec_.push_back(std::move(rec));
  notEmpty_.notify_one();
}

size_t SafeLogger::Queued() const {
  std::lock_guard lk(mu_);
  return rec_.size();
}

void SafeLogger::Run() {
  struct Done {
    WaitGroup& wg;
    ~Done() { wg.Done(); }
  } done{closeW_};
  while (true) {
    LogRecordPtr rec;
    {
      std::unique_lock lk(mu_);
      notEmpty_.wait(lk, [&] { return closeFlag_ || !rec_.empty(); });
      if (rec_.empty()) break;  // closed and drained
      // Taken out under the lock but written after it is released, so callers can go on queueing
      // while a writer is slow.
      rec = std::move(rec_.front());
      rec_.pop_front();
      notFull_.notify_one();
    }
    // A failing writer is dumped and skipped for this record only.
    listener_.ForEach([&](const std::shared_ptr<ILogWriter>& w) {
      try {
        w->LogWrite(rec);
      } catch (...) {
        PanicHandler();
      }
    });
  }
  // Closed on the thread that wrote the records, so here no LogWrite of this logger can overlap a
  // writer's Close.
  listener_.ForEach([](const std::shared_ptr<ILogWriter>& w) {
    try {
      w->Close();
    } catch (...) {
      PanicHandler();
    }
  });
}

void SafeLogger::Close() {
  {
    // Setting the flag under the lock keeps a thread that has just tested its wait condition from
    // missing the wake-up.
    std::lock_guard lk(mu_);
    closeFlag_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }
  closeW_.Wait();
}

// ---- GlobalLogger ----

namespace {

const std::shared_ptr<ILogger>& TheDefaultLogger() {
  // Allocated once and never freed, so it can still be used while static objects are being
  // destroyed.
  static const auto* p = new std::shared_ptr<ILogger>(std::make_shared<DefaultLogger>());
  return *p;
}

std::atomic<std::shared_ptr<ILogger>>& Current() {
  static auto* a = new std::atomic<std::shared_ptr<ILogger>>(TheDefaultLogger());
  return *a;
}

}  // namespace

std::shared_ptr<ILogger> GlobalLogger() { return Current().load(); }

void SetLogger(std::shared_ptr<ILogger> logger) {
  Current().store(logger ? std::move(logger) : TheDefaultLogger());
}

}  // namespace utils

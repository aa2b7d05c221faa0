#include "logger.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <iterator>
#include <shared_mutex>
#include <thread>
#include <unordered_map>

#include "fileutil.h"
#include "panic_guard.h"
#include "utf8.h"

namespace utils {

std::string LogLevelString(LogLevel level) {
  static constexpr const char* kNames[] = {"LV0", "LV1", "DEBG", "TRAC", "INFO", "WARN", "EROR", "LogLV7"};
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
  // Index just past the bracket group opened at s[i] ('(' or '<').
  auto skipGroup = [&s](size_t i) {
    const char open = s[i], close = open == '(' ? ')' : '>';
    int depth = 0;
    for (; i < s.size(); ++i) {
      if (s[i] == open) depth++;
      if (s[i] == close && --depth == 0) return i + 1;
    }
    return s.size();
  };
  // Parameter lists (with the qualifiers after them) go, a lambda becomes
  // "{lambda}": "ns::F(int)::<lambda(std::string&)>" reads "ns::F::{lambda}".
  std::string out;
  for (size_t i = 0; i < s.size();) {
    std::string_view rest = s.substr(i);
    if (rest.starts_with("operator()")) {
      out += "operator()";
      i += 10;
    } else if (rest.starts_with("<lambda(") || s[i] == '(') {
      if (s[i] == '<') out += "{lambda}";
      i = skipGroup(i);
      for (std::string_view q : {" const", " volatile", " &&", " &", " noexcept"}) {
        if (s.substr(i).starts_with(q)) i += q.size();
      }
    } else {
      out += s[i++];
    }
  }
  // Drop the return type: the text up to the last blank outside brackets.
  int depth = 0;
  for (size_t i = out.size(); i-- > 0;) {
    char c = out[i];
    if (c == '>' || c == ')' || c == '}') depth++;
    if (c == '<' || c == '(' || c == '{') depth--;
    if (c == ' ' && depth == 0) return out.substr(i + 1);
  }
  return out;
}

void AppendLogEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  size_t i = 0;
  while (i < text.size()) {
    const auto [r, size] = DecodeRuneFast(text.data() + i, text.size() - i);
    const auto byte = static_cast<unsigned char>(text[i]);
    if (r == kRuneError && size == 1) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else if (r == '\n') {
      out += "\\n";
    } else if (r == '\r') {
      out += "\\r";
    } else if (r == '\t') {
      out += "\\t";
    } else if (r < 0x20 || r == 0x7F) {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    } else if ((r >= 0x80 && r <= 0x9F) || r == 0x2028 || r == 0x2029) {
      out += "\\u";
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(r >> shift) & 0xF];
    } else {
      out.append(text.data() + i, size);
    }
    i += size;
  }
}

std::string LogText(std::string_view text, size_t maxBytes) {
  size_t keep = text.size();
  if (keep > maxBytes) {
    keep = 0;
    while (keep < text.size()) {
      const size_t size = DecodeRuneFast(text.data() + keep, text.size() - keep).size;
      if (keep + size > maxBytes) break;
      keep += size;
    }
  }
  std::string out;
  out.reserve(keep + 24);
  AppendLogEscaped(out, text.substr(0, keep));
  if (keep < text.size()) out += Sprintf("...(%d bytes)", text.size());
  return out;
}

namespace {

std::string MakeSource(const std::source_location& loc) {
  const char* fn = loc.function_name();
  if (fn == nullptr || *fn == '\0') return "";
  // "<function> <file>:<line>", the file without its folders.
  std::string_view file = loc.file_name() ? loc.file_name() : "";
  if (size_t slash = file.find_last_of("/\\"); slash != std::string_view::npos) file = file.substr(slash + 1);
  if (file.empty()) return Sprintf("%s:%d", QualifiedFunctionName(fn), loc.line());
  return Sprintf("%s %s:%d", QualifiedFunctionName(fn), file, loc.line());
}

// The source text of a call site, made once per thread and site.
const std::string& SourceOf(const std::source_location& loc) {
  struct Site {
    const char* fn;
    uint_least32_t line;
    bool operator==(const Site&) const = default;
  };
  struct SiteHash {
    size_t operator()(const Site& s) const {
      return std::hash<const void*>()(s.fn) ^ (static_cast<size_t>(s.line) * 0x9E3779B97F4A7C15ull);
    }
  };
  thread_local std::unordered_map<Site, std::string, SiteHash> cache;
  auto [it, fresh] = cache.try_emplace(Site{loc.function_name(), loc.line()});
  if (fresh) it->second = MakeSource(loc);
  return it->second;
}

// The SafeLogger whose writer task runs on this thread, if any.
thread_local const SafeLogger* tl_writerOf = nullptr;

const char* LevelTag(LogLevel level, bool formatted) {
  switch (level) {
    case LevelDebug: return "[debug]";
    case LevelInfo: return "[info]";
    case LevelWarning: return formatted ? "[warn]" : "[Warn]";
    case LevelError: return "[err]";
    default: return nullptr;
  }
}

// A DefaultLogger line; the source tag only when a file is known.
void WriteDefaultLine(LogLevel level, bool formatted, const char* file, uint_least32_t line,
                      std::string_view msg) {
  std::string out = Now().Format("2006/01/02 15:04:05 ");
  if (file != nullptr) out += Sprintf("[%s:%.4d]", PathBase(file), line);
  const char* tag = LevelTag(level, formatted);
  out += tag ? std::string(tag) : Sprintf("[%s]", LogLevelString(level));
  out += msg;
  out += '\n';
  // One write per line, so lines of concurrent callers stay whole; never
  // into the fatal dump file fd 2 may be pointed at.
  if (FatalRecOn()) {
    (void)WriteOriginalStderr(out);
  } else {
    WriteAllFd(2, out);
  }
}

// The message of a logging call: values joined, or the format filled.
// The message of a SafeLogger call (a format without values is taken as it
// is) into msg, which is emptied first.
void SetMessage(std::string& msg, const LogCall& call, const FmtArg* args, size_t n) {
  msg.clear();
  if (!call.formatted || call.format.empty()) {
    AppendPrint(msg, args, n);
  } else if (n == 0) {
    msg = call.format;
  } else {
    AppendFormat(msg, call.format, args, n);
  }
}

// Takes m, trying for a moment before sleeping: the queue's lock is held
// for a few instructions at a time, and a sleep costs the holder a wake-up.
void LockBriefly(std::mutex& m) {
  for (int i = 0; i < 64; i++) {
    if (m.try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  m.lock();
}

// Records that a writer task has let go of, kept by a logging thread for
// its next calls (records of any SafeLogger; they carry nothing of it).
constexpr size_t kThreadSpares = 32;
thread_local std::vector<std::shared_ptr<LogRecord>> tl_spares;

// Records whose texts grew beyond this are not reused.
constexpr size_t kReuseRoom = 1024;

// True when rec is the last pointer to its record; the reads that other
// holders (a file writer's lanes, on their own threads) made through the
// pointers they let go of then happen before whatever the caller does next.
// use_count() is a relaxed load and orders nothing; copying the pointer is an
// acquire-release increment of the same count (libstdc++), which reads the
// releasing decrement of the last other holder.
bool LastHolder(const LogRecordPtr& rec) {
  if (rec.use_count() != 1) return false;
  [[maybe_unused]] LogRecordPtr order = rec;
  return true;
}

}  // namespace

// ---- DefaultLogger ----

void DefaultLogger::Log(const LogCall& call, const FmtArg* args, size_t n) {
  std::string msg;
  if (call.formatted)
    AppendFormat(msg, call.format, args, n);
  else
    AppendPrint(msg, args, n);
  WriteDefaultLine(call.level, call.formatted, call.loc.file_name(), call.loc.line(), msg);
}

// ---- SafeLogger ----

SafeLogger::SafeLogger(size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {
  rec_.reserve(std::min<size_t>(capacity_, 1024));
  closeW_.Add(1);
  GoFunc2([this] { Run(); });
}

SafeLogger::~SafeLogger() { Close(); }

std::shared_ptr<SafeLogger> NewSafeLogger(size_t capacity) { return std::make_shared<SafeLogger>(capacity); }

bool SafeLogger::OnWriterTask() const { return tl_writerOf == this; }

void SafeLogger::Log(const LogCall& call, const FmtArg* args, size_t n) {
  if (OnWriterTask()) {
    DefaultLogger().Log(call, args, n);
    return;
  }
  std::shared_ptr<LogRecord> rec;
  if (!tl_spares.empty()) {
    rec = std::move(tl_spares.back());
    tl_spares.pop_back();
    rec->Buf.clear();
  } else {
    rec = std::make_shared<LogRecord>();
  }
  rec->Level = call.level;
  rec->Created = Now();
  rec->Source = SourceOf(call.loc);
  rec->Typestr = call.type;
  SetMessage(rec->Msg, call, args, n);
  Enqueue(std::move(rec));
}

void SafeLogger::Enqueue(LogRecordPtr rec) {
  if (OnWriterTask()) {
    WriteDefaultLine(rec->Level, true, nullptr, 0, rec->Msg);
    return;
  }
  bool wake;
  {
    LockBriefly(mu_);
    std::unique_lock lk(mu_, std::adopt_lock);
    if (!closeFlag_ && rec_.size() >= capacity_) {
      fullWaiters_++;
      notFull_.wait(lk, [&] { return closeFlag_ || rec_.size() < capacity_; });
      fullWaiters_--;
    }
    if (closeFlag_) return;
    wake = writerAsleep_ && rec_.empty();
    if (rec_.empty()) queued_.store(true, std::memory_order_release);  // the writer task may be looking
    rec_.push_back(std::move(rec));
    if (tl_spares.empty() && !spare_.empty()) {
      size_t take = std::min(spare_.size(), kThreadSpares);
      auto from = spare_.end() - static_cast<std::ptrdiff_t>(take);
      tl_spares.assign(std::make_move_iterator(from), std::make_move_iterator(spare_.end()));
      spare_.erase(from, spare_.end());
    }
  }
  if (wake) notEmpty_.notify_one();
}

size_t SafeLogger::Queued() const {
  std::lock_guard lk(mu_);
  return rec_.size();
}

void SafeLogger::Run() {
  tl_writerOf = this;
  struct Done {
    WaitGroup& wg;
    ~Done() {
      tl_writerOf = nullptr;
      wg.Done();
    }
  } done{closeW_};
  std::vector<LogRecordPtr> batch;
  std::vector<std::shared_ptr<LogRecord>> letGo;  // records nobody else holds
  batch.reserve(std::min<size_t>(capacity_, 1024));
  while (true) {
    // Records often follow within microseconds under load: look for them
    // briefly before sleeping, which spares the callers a wake-up each.
    auto spinUntil = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
    while (!queued_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < spinUntil) {
      std::this_thread::yield();
    }
    {
      LockBriefly(mu_);
      std::unique_lock lk(mu_, std::adopt_lock);
      if (rec_.empty() && !closeFlag_) {
        writerAsleep_ = true;
        notEmpty_.wait(lk, [&] { return closeFlag_ || !rec_.empty(); });
        writerAsleep_ = false;
      }
      for (auto& r : letGo) {
        if (spare_.size() >= capacity_) break;
        spare_.push_back(std::move(r));
      }
      if (rec_.empty()) break;  // closed and drained
      batch.swap(rec_);
      queued_.store(false, std::memory_order_relaxed);
      if (fullWaiters_ > 0) notFull_.notify_all();
    }
    letGo.clear();
    const auto writers = listener_.Snapshot();
    for (LogRecordPtr& rec : batch) {
      for (const auto& w : writers) {
        // A failing writer is dumped and skipped for this record only.
        try {
          w->LogWrite(rec);
        } catch (...) {
          PanicHandler();
        }
      }
      // Made here as non-const records; reused once no writer keeps them.
      if (LastHolder(rec) && rec->Msg.capacity() <= kReuseRoom && rec->Buf.capacity() <= kReuseRoom)
        letGo.push_back(std::const_pointer_cast<LogRecord>(std::move(rec)));
    }
    batch.clear();
  }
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
    std::lock_guard lk(mu_);
    closeFlag_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
  }
  // The writer task cannot wait for itself; it ends once its writer returns.
  if (!OnWriterTask()) closeW_.Wait();
}

// ---- GlobalLogger ----

namespace {

const std::shared_ptr<ILogger>& TheDefaultLogger() {
  static const auto* p = new std::shared_ptr<ILogger>(std::make_shared<DefaultLogger>());
  return *p;
}

// Behind a reader-writer lock, not std::atomic<shared_ptr>: libstdc++ 12's
// load ends its critical section with a relaxed unlock, so a later store is
// not ordered after the read (a data race, reported by ThreadSanitizer).
struct CurrentLogger {
  std::shared_mutex mu;
  std::shared_ptr<ILogger> logger = TheDefaultLogger();
};

CurrentLogger& Current() {
  static auto* c = new CurrentLogger;
  return *c;
}

}  // namespace

std::shared_ptr<ILogger> GlobalLogger() {
  CurrentLogger& c = Current();
  std::shared_lock lk(c.mu);
  return c.logger;
}

void SetLogger(std::shared_ptr<ILogger> logger) {
  CurrentLogger& c = Current();
  std::shared_ptr<ILogger> old = logger ? std::move(logger) : TheDefaultLogger();
  {
    std::unique_lock lk(c.mu);
    c.logger.swap(old);
  }
  // The replaced logger is let go outside the lock: its end may log.
}

}  // namespace utils

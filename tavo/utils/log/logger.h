// The log unit (utils_log): the process logger, record formats, console and
// file writers with their rotation, and the log throttle. The highest of the
// utilities: it may use all the others.
//
// The process logger. Everything above the core utilities logs through
// GlobalLogger():
//
//   utils::GlobalLogger()->InfoTypef("app", "appname:%s", name);
//   utils::GlobalLogger()->Err("query failed: ", err);
//
// Debug* log at level 2, Info* at 4, Warn* at 5, Err* at 6. The value forms
// join their values (a blank between two neighbours that are not texts); the
// ...f forms fill a Sprintf format; the ...Typef forms also carry a record
// type that selects a file writer's file. The caller's function and line are
// taken from std::source_location.
//
// Until the application logger is installed, GlobalLogger() is a
// DefaultLogger writing one line per call to standard error. SafeLogger
// queues records (bounded; a full queue makes callers wait) for one writer
// task that hands each to every ILogWriter in order; Close writes what is
// queued, closes each writer once and ends the task. Any thread may log
// through either logger at any time. Records that the writer task itself
// logs (from inside a writer) cannot wait for it: they go to standard error
// as DefaultLogger lines.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "fmt.h"
#include "safelist.h"
#include "thread.h"
#include "timeutil.h"

namespace utils {

using LogLevel = int64_t;
inline constexpr LogLevel LevelFinest = 0;
inline constexpr LogLevel LevelFine = 1;
inline constexpr LogLevel LevelDebug = 2;
inline constexpr LogLevel LevelTrace = 3;
inline constexpr LogLevel LevelInfo = 4;
inline constexpr LogLevel LevelWarning = 5;
inline constexpr LogLevel LevelError = 6;
inline constexpr LogLevel LevelTop = 7;

// "LV0", "LV1", "DEBG", "TRAC", "INFO", "WARN", "EROR", "LogLV7"; "LV<n>"
// for levels outside 0..7.
std::string LogLevelString(LogLevel level);

// How a writer compares a record's level with its own.
using LogOp = uint8_t;
inline constexpr LogOp LogOpAll = 0;
inline constexpr LogOp LogOpEqual = 1;
inline constexpr LogOp LogOpAtLeast = 2;
inline constexpr LogOp LogOpAtMost = 3;

// True when a record of recordLevel passes a writer filter (op, writerLevel);
// unknown ops pass everything.
bool IsFilter(LogOp op, LogLevel writerLevel, LogLevel recordLevel);

// One logged event; shared, never changed after it is made.
struct LogRecord {
  LogLevel Level = 0;
  Time Created;         // local time of the call
  std::string Source;   // "qualified::function:line", or ""
  std::string Typestr;  // record type ("SQL", "app"); "" when untyped
  std::string Msg;
  std::string Buf;      // raw bytes of LogMsgRaw; printed by no writer
};
using LogRecordPtr = std::shared_ptr<const LogRecord>;

class ILogWriter {
 public:
  virtual ~ILogWriter() = default;
  virtual void Close() = 0;
  // Records come one at a time, from one task, in queue order. A writer
  // that uses a record after returning keeps a copy of rec (a record that
  // nobody holds any more may be reused by the logger).
  virtual void LogWrite(const LogRecordPtr& rec) = 0;
};

// The first value of a value-logging call, carrying the caller's location.
struct LogFirstArg {
  template <class T>
  LogFirstArg(const T& v, std::source_location where = std::source_location::current())  // NOLINT
      : arg(v), loc(where) {}
  FmtArg arg;
  std::source_location loc;
};

// A format text, carrying the caller's location.
struct LogFormat {
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  LogFormat(const S& s, std::source_location where = std::source_location::current())  // NOLINT
      : text(s), loc(where) {}
  std::string_view text;
  std::source_location loc;
};

// One logging call as loggers receive it.
struct LogCall {
  LogLevel level = LevelInfo;
  std::string_view type;
  std::string_view format;
  bool formatted = false;  // a ...f / ...Typef operation
  std::source_location loc;
};

class ILogger {
 public:
  virtual ~ILogger() = default;
  virtual void Close() = 0;
  virtual void Log(const LogCall& call, const FmtArg* args, size_t n) = 0;

  template <class... A>
  void Debug(LogFirstArg first, const A&... rest) { Values(LevelDebug, first, rest...); }
  template <class... A>
  void Info(LogFirstArg first, const A&... rest) { Values(LevelInfo, first, rest...); }
  template <class... A>
  void Warn(LogFirstArg first, const A&... rest) { Values(LevelWarning, first, rest...); }
  template <class... A>
  void Err(LogFirstArg first, const A&... rest) { Values(LevelError, first, rest...); }

  template <class... A>
  void Debugf(LogFormat f, const A&... args) { Formatted(LevelDebug, {}, f, args...); }
  template <class... A>
  void Infof(LogFormat f, const A&... args) { Formatted(LevelInfo, {}, f, args...); }
  template <class... A>
  void Warnf(LogFormat f, const A&... args) { Formatted(LevelWarning, {}, f, args...); }
  template <class... A>
  void Errf(LogFormat f, const A&... args) { Formatted(LevelError, {}, f, args...); }

  template <class... A>
  void DebugTypef(std::string_view type, LogFormat f, const A&... args) { Formatted(LevelDebug, type, f, args...); }
  template <class... A>
  void InfoTypef(std::string_view type, LogFormat f, const A&... args) { Formatted(LevelInfo, type, f, args...); }
  template <class... A>
  void WarnTypef(std::string_view type, LogFormat f, const A&... args) { Formatted(LevelWarning, type, f, args...); }
  template <class... A>
  void ErrTypef(std::string_view type, LogFormat f, const A&... args) { Formatted(LevelError, type, f, args...); }

 protected:
  template <class... A>
  void Values(LogLevel level, const LogFirstArg& first, const A&... rest) {
    const FmtArg a[] = {first.arg, FmtArg(rest)...};
    Log(LogCall{level, {}, {}, false, first.loc}, a, 1 + sizeof...(A));
  }
  template <class... A>
  void Formatted(LogLevel level, std::string_view type, const LogFormat& f, const A&... args) {
    LogCall call{level, type, f.text, true, f.loc};
    if constexpr (sizeof...(A) == 0) {
      Log(call, nullptr, 0);
    } else {
      const FmtArg a[] = {FmtArg(args)...};
      Log(call, a, sizeof...(A));
    }
  }
};

// Writes each call at once as one line on standard error (while the fatal
// redirection is on, the one it saved, never the dump file):
// "YYYY/MM/DD hh:mm:ss [file.cpp:0042][info]message". Tags: [debug], [info],
// [err], [Warn] for Warn and [warn] for Warnf/WarnTypef. Formats are always
// processed; record types are ignored.
class DefaultLogger final : public ILogger {
 public:
  void Close() override {}
  void Log(const LogCall& call, const FmtArg* args, size_t n) override;
};

class SafeLogger final : public ILogger {
 public:
  // Starts the writer task at once; capacity records fit in the queue.
  explicit SafeLogger(size_t capacity);
  ~SafeLogger() override;  // Closes
  SafeLogger(const SafeLogger&) = delete;
  SafeLogger& operator=(const SafeLogger&) = delete;

  // Stops taking records, writes those queued, closes every writer once (in
  // list order) and returns when the writer task has ended. Later calls
  // return at once; records logged afterwards are dropped. Called by the
  // writer task (from a writer), it returns at once and the task ends once
  // the writer returns.
  void Close() override;
  void Log(const LogCall& call, const FmtArg* args, size_t n) override;

  template <class... A>
  void Logf(LogLevel level, LogFormat f, const A&... args) { Formatted(level, {}, f, args...); }
  template <class... A>
  void LogTypef(std::string_view type, LogLevel level, LogFormat f, const A&... args) {
    Formatted(level, type, f, args...);
  }
  // A level-4 record of the type with raw bytes attached and no source.
  template <class... A>
  void LogMsgRaw(std::string_view type, std::string buf, std::string_view format, const A&... args) {
    auto rec = std::make_shared<LogRecord>();
    rec->Level = LevelInfo;
    rec->Created = Now();
    rec->Typestr = std::string(type);
    rec->Msg = sizeof...(A) == 0 ? std::string(format) : Sprintf(format, args...);
    rec->Buf = std::move(buf);
    Enqueue(std::move(rec));
  }

  void AddWriter(std::shared_ptr<ILogWriter> w) { listener_.Add(std::move(w)); }
  bool RemoveWriter(const std::shared_ptr<ILogWriter>& w) { return listener_.Remove(w); }
  // The writers in the order they are called.
  std::vector<std::shared_ptr<ILogWriter>> Writers() const { return listener_.Snapshot(); }
  size_t Queued() const;

 private:
  void Enqueue(LogRecordPtr rec);
  void Run();
  bool OnWriterTask() const;

  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  // The queue; the writer task swaps it out whole. Callers wake the writer
  // task only when it sleeps, and it wakes callers only when some wait.
  std::vector<LogRecordPtr> rec_;
  alignas(64) std::atomic<bool> queued_{false};  // rec_ is not empty, for a look without the lock
  // Records the writers have let go of, handed to logging threads for reuse.
  std::vector<std::shared_ptr<LogRecord>> spare_;
  bool writerAsleep_ = false;
  size_t fullWaiters_ = 0;
  bool closeFlag_ = false;
  SafeList<std::shared_ptr<ILogWriter>> listener_;
  WaitGroup closeW_;
};

std::shared_ptr<SafeLogger> NewSafeLogger(size_t capacity);

// Text from outside (a request, a message) as a log line may carry it: at
// most maxBytes bytes of it, cut at a character boundary and followed by
// "...(N bytes)" with the whole length when longer; control characters
// written as \n, \r, \t, \xNN (other C0 bytes and DEL) or \uXXXX (C1 and
// the Unicode line and paragraph separators), bytes that are no UTF-8 as
// \xNN. So such text can neither start a line of its own nor grow the log
// by more than a few hundred bytes.
inline constexpr size_t kLogTextMax = 256;
std::string LogText(std::string_view text, size_t maxBytes = kLogTextMax);
// Appends text escaped as LogText does, without cutting it.
void AppendLogEscaped(std::string& out, std::string_view text);

// The process-wide logger, read at each call.
std::shared_ptr<ILogger> GlobalLogger();
// Replaces it; nullptr puts the DefaultLogger back.
void SetLogger(std::shared_ptr<ILogger> logger);

// "ns::Class::Method" of a GCC function signature (return type, parameters
// and template arguments dropped).
std::string QualifiedFunctionName(std::string_view signature);

}  // namespace utils

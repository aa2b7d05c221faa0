// The errors unit (utils_errors): error values, unhandled failures with
// their stack traces, and the failure guard that catches them and writes
// dump files (panic_guard.h), with the file and path helpers those dumps
// need (fileutil.h). Uses only the text unit.
//
// Expected failures are values (Error); unhandled failures are exceptions
// (Panic) that carry the stack trace of the place that raised them.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fmt.h"

namespace utils {

// An error value: empty means no error. Copies share the text; two errors are
// == when they are the same error object (sentinels compare by identity).
class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : msg_(std::make_shared<const std::string>(std::move(text))) {}

  explicit operator bool() const { return msg_ != nullptr; }
  bool ok() const { return msg_ == nullptr; }
  // The error text; empty for no error.
  const std::string& Text() const;
  std::string String() const { return msg_ ? *msg_ : std::string("<nil>"); }

  friend bool operator==(const Error& a, const Error& b) { return a.msg_ == b.msg_; }

 private:
  std::shared_ptr<const std::string> msg_;
};

inline Error NewError(std::string text) { return Error(std::move(text)); }

template <class... A>
Error Errorf(std::string_view fmt, const A&... args) {
  return Error(Sprintf(fmt, args...));
}

// Raw return addresses of a call stack; symbolised only when printed. Every
// thread symbolises through one process-wide symbol table (the program's
// debug information, read once) and one cache of frame texts of bounded
// size, so printing traces on many threads costs no memory per thread and
// a frame seen before costs a lookup. ToString may be called from any thread.
class StackTrace {
 public:
  // Captures the caller's stack, leaving out `skip` innermost frames.
  static StackTrace Capture(size_t skip = 0);
  // One frame a line: "#N 0xADDR in function at file:line".
  std::string ToString() const;
  const std::vector<const void*>& frames() const { return frames_; }
  bool empty() const { return frames_.empty(); }

 private:
  std::vector<const void*> frames_;
};

// An unhandled failure. The trace is taken where it is constructed.
class Panic : public std::exception {
 public:
  explicit Panic(std::string text);
  template <class... A>
  static Panic Format(std::string_view fmt, const A&... args) {
    return Panic(Sprintf(fmt, args...));
  }
  const char* what() const noexcept override { return text_.c_str(); }
  const std::string& text() const { return text_; }
  const StackTrace& trace() const { return trace_; }

 private:
  std::string text_;
  StackTrace trace_;
};

// What a guard caught: the failure's text, the trace where it was raised (or
// where it was caught, for failures that are not Panic) and the caller's note.
struct CaughtFailure {
  std::string text;
  std::string trace;
  std::string debugText;
  bool hasDebugText = false;  // the dump then carries debugText, even an empty one
};

using FailureHandler = std::function<void(const CaughtFailure&)>;

// Replaces the process-wide handler of caught failures (default: write a dump
// file, WriteFailureDump of panic_guard.h). Returns the previous one.
FailureHandler SetFailureHandler(FailureHandler h);

// Runs fn; a Panic, std::exception or anything else it throws goes to the
// failure handler and the call returns false.
bool Guarded(const std::function<void()>& fn, std::string_view debugText = {});

// Turns the current exception (inside a catch block) into a CaughtFailure.
CaughtFailure DescribeCurrentException(std::string_view debugText);
// Hands a caught failure to the process-wide handler.
void ReportFailure(const CaughtFailure& f);

}  // namespace utils

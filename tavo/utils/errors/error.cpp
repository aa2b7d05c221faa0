#include "error.h"

#include "panic_guard.h"

#define BOOST_STACKTRACE_USE_BACKTRACE
#include <boost/stacktrace.hpp>
#include <cstdio>
#include <mutex>

namespace utils {

const std::string& Error::Text() const {
  static const std::string empty;
  return msg_ ? *msg_ : empty;
}

StackTrace StackTrace::Capture(size_t skip) {
  StackTrace t;
  // Raw capture only; symbols are looked up when the trace is printed.
  const void* buf[64];
  // Returns the frame count, including a terminating null frame.
  size_t n = boost::stacktrace::safe_dump_to(skip + 1, buf, sizeof buf);
  if (n > 64) n = 64;
  while (n > 0 && buf[n - 1] == nullptr) n--;
  t.frames_.assign(buf, buf + n);
  return t;
}

std::string StackTrace::ToString() const {
  std::string out;
  for (size_t i = 0; i < frames_.size(); i++) {
    boost::stacktrace::frame f(frames_[i]);
    std::string name = f.name();
    std::string file = f.source_file();
    out += Sprintf("#%d %p in %s", static_cast<int>(i), frames_[i], name.empty() ? "??" : name);
    if (!file.empty()) out += Sprintf(" at %s:%d", file, static_cast<int>(f.source_line()));
    out += '\n';
  }
  return out;
}

Panic::Panic(std::string text) : text_(std::move(text)), trace_(StackTrace::Capture(1)) {}

namespace {

std::mutex& HandlerMutex() {
  static auto* m = new std::mutex;
  return *m;
}

FailureHandler& Handler() {
  // Caught failures go to dump files by default.
  static auto* h = new FailureHandler(WriteFailureDump);
  return *h;
}

}  // namespace

FailureHandler SetFailureHandler(FailureHandler h) {
  std::lock_guard lk(HandlerMutex());
  FailureHandler old = std::move(Handler());
  Handler() = std::move(h);
  return old;
}

CaughtFailure DescribeCurrentException(std::string_view debugText) {
  CaughtFailure f;
  f.debugText = std::string(debugText);
  f.hasDebugText = !debugText.empty();
  try {
    throw;
  } catch (const Panic& p) {
    f.text = p.text();
    f.trace = p.trace().ToString();
  } catch (const std::exception& e) {
    f.text = e.what();
    f.trace = StackTrace::Capture(1).ToString();
  } catch (...) {
    f.text = "unknown failure";
    f.trace = StackTrace::Capture(1).ToString();
  }
  return f;
}

void ReportFailure(const CaughtFailure& f) {
  FailureHandler h;
  {
    std::lock_guard lk(HandlerMutex());
    h = Handler();
  }
  if (h) {
    try {
      h(f);
    } catch (...) {
      // A failing handler must not take the guarded thread down.
    }
  }
}

bool Guarded(const std::function<void()>& fn, std::string_view debugText) {
  try {
    fn();
    return true;
  } catch (...) {
    ReportFailure(DescribeCurrentException(debugText));
    return false;
  }
}

}  // namespace utils

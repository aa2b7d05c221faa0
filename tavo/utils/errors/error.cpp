#include "error.h"

#include "panic_guard.h"

#include <backtrace.h>
#include <dlfcn.h>

#include <boost/core/demangle.hpp>
#include <boost/stacktrace/safe_dump_to.hpp>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <unordered_map>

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

namespace {

// Symbolises traces for every thread of the process. A libbacktrace state
// holds the parsed debug information of the program (tens of MB, mapped
// outside malloc and never given back), so there is one for the process, made
// at the first lookup and used under mu_ (it is made single-threaded). Each
// distinct trace and each address is looked up once: their texts are kept in
// two caches of at most kCacheBytes each, emptied when full.
class Symbolizer {
 public:
  static Symbolizer& Instance() {
    static auto* s = new Symbolizer;  // used by threads until exit
    return *s;
  }

  // One line per frame: "#N 0xADDR in name[ at file:line]".
  std::string Trace(const std::vector<const void*>& frames) {
    std::string key(reinterpret_cast<const char*>(frames.data()), frames.size() * sizeof(const void*));
    std::lock_guard lk(mu_);
    if (auto it = traces_.find(key); it != traces_.end()) return it->second;
    std::string out;
    for (size_t i = 0; i < frames.size(); i++) {
      out += Sprintf("#%d %p in %s\n", static_cast<int>(i), frames[i], Frame(frames[i]));
    }
    Keep(traces_, tracesBytes_, std::move(key), out);
    return out;
  }

 private:
  using Cache = std::unordered_map<std::string, std::string>;

  static void Keep(Cache& cache, size_t& bytes, std::string key, const std::string& text) {
    const size_t cost = key.size() + text.size() + 64;
    if (bytes + cost > kCacheBytes) {
      cache.clear();
      bytes = 0;
    }
    bytes += cost;
    cache.emplace(std::move(key), text);
  }

  // "name" or "name at file:line"; "??" for a name not found. Under mu_.
  std::string Frame(const void* pc) {
    std::string key(reinterpret_cast<const char*>(&pc), sizeof pc);
    if (auto it = frames_.find(key); it != frames_.end()) return it->second;
    std::string text = Lookup(pc);
    Keep(frames_, framesBytes_, std::move(key), text);
    return text;
  }

  static constexpr size_t kCacheBytes = size_t{4} << 20;

  struct PcInfo {
    std::string function, file;
    int line = 0;
  };

  static void OnError(void*, const char*, int) {}
  // Called innermost inlined frame first: the last call gives the function
  // the address lies in (its name as written, without its scope).
  static int OnPcInfo(void* data, uintptr_t, const char* file, int line, const char* function) {
    auto* info = static_cast<PcInfo*>(data);
    if (file) info->file = file;
    if (function) info->function = function;
    info->line = line;
    return 0;
  }
  static void OnSymInfo(void* data, uintptr_t, const char* name, uintptr_t, uintptr_t) {
    if (name) static_cast<PcInfo*>(data)->function = name;
  }

  std::string Lookup(const void* pc) {
    if (!state_) state_ = backtrace_create_state(nullptr, 0, OnError, nullptr);
    PcInfo info;
    const auto addr = reinterpret_cast<uintptr_t>(pc);
    if (state_) {
      backtrace_pcinfo(state_, addr, OnPcInfo, OnError, &info);
      // The symbol table's name is the whole one (scope and arguments).
      backtrace_syminfo(state_, addr, OnSymInfo, OnError, &info);
    }
    std::string name;
    Dl_info dli;
    if (dladdr(const_cast<void*>(pc), &dli) && dli.dli_sname) {
      name = boost::core::demangle(dli.dli_sname);
    } else if (!info.function.empty()) {
      name = boost::core::demangle(info.function.c_str());
    }
    std::string text = name.empty() ? std::string("??") : std::move(name);
    if (!info.file.empty() && info.line > 0) text += Sprintf(" at %s:%d", info.file, info.line);
    return text;
  }

  std::mutex mu_;
  backtrace_state* state_ = nullptr;
  Cache traces_, frames_;
  size_t tracesBytes_ = 0, framesBytes_ = 0;
};

}  // namespace

std::string StackTrace::ToString() const { return Symbolizer::Instance().Trace(frames_); }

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

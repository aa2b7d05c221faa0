// Helpers of the WebSocket tests: a client's receive loop on its own thread,
// and a thread-safe list of what callbacks saw.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "eventually.h"
#include "wsclient.h"

namespace testsupport {

// Runs start() on a thread; on destruction stop() and joins.
class LoopThread {
 public:
  LoopThread(std::function<void()> start, std::function<void()> stop) : stop_(std::move(stop)), t_(std::move(start)) {}
  ~LoopThread() {
    stop_();
    t_.join();
  }

 private:
  std::function<void()> stop_;
  std::thread t_;
};

class Seen {
 public:
  void Add(std::string s) {
    std::lock_guard lk(mu_);
    items_.push_back(std::move(s));
  }
  std::vector<std::string> Items() const {
    std::lock_guard lk(mu_);
    return items_;
  }
  size_t Size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }
  bool Has(const std::string& s) const {
    std::lock_guard lk(mu_);
    for (const auto& i : items_) {
      if (i == s) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> items_;
};

// Short periods for tests: redials after 50 ms at most (10 ms first after
// the peer's close), a 5 s dial limit; pings and silence checks far away
// unless a test sets them.
inline PrjHttpWs::WsClientTimings QuickTimings() {
  using namespace std::chrono_literals;
  PrjHttpWs::WsClientTimings t;
  t.redialDelay = 50ms;
  t.closeRedialFirst = 10ms;
  t.pingInterval = 1h;
  t.silenceCheckInterval = 1h;
  t.silenceTimeout = 1h;
  t.dialTimeout = 5s;
  return t;
}

// A client's receive loop (Start) on its own thread; Stop and a 10 s
// WaitFor when the result is destroyed.
template <class Client>
std::unique_ptr<LoopThread> RunLoop(const std::shared_ptr<Client>& c) {
  using namespace std::chrono_literals;
  return std::make_unique<LoopThread>([c] { c->Start(); },
                                      [c] {
                                        c->Stop();
                                        EXPECT_TRUE(c->WaitFor(testsupport::Scaled(10s)));
                                      });
}

// True in a sanitizer build, whose allocator holds freed memory back on
// purpose (resident sizes then say nothing).
inline constexpr bool kSanitizedBuild =
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    true;
#else
    false;
#endif

// The resident size of this process, from /proc/self/statm; -1 when unread.
inline int64_t ResidentBytes() {
  std::ifstream in("/proc/self/statm");
  int64_t size = 0, resident = -1;
  if (!(in >> size >> resident)) return -1;
  return resident * static_cast<int64_t>(sysconf(_SC_PAGESIZE));
}

// Frames the relay saw equal to text.
inline bool RelayHas(const std::vector<std::string>& frames, const std::string& text) {
  for (const auto& f : frames) {
    if (f == text) return true;
  }
  return false;
}

}  // namespace testsupport

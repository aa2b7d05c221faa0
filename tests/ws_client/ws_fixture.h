// Helpers of the WebSocket tests: a client's receive loop on its own thread,
// and a thread-safe list of what callbacks saw.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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

// Frames the relay saw equal to text.
inline bool RelayHas(const std::vector<std::string>& frames, const std::string& text) {
  for (const auto& f : frames) {
    if (f == text) return true;
  }
  return false;
}

}  // namespace testsupport

// Threads ("tasks") of the server: started by one helper, named and guarded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace utils {

// Starts a detached thread named `name` (first 15 bytes) that runs fn under
// Guarded, so an unhandled failure is reported and the process goes on.
void StartThread(std::string name, std::function<void()> fn);

// Names the calling thread (first 15 bytes).
void SetCurrentThreadName(const std::string& name);

// Counts outstanding work; Wait returns when the count is back to zero.
class WaitGroup {
 public:
  void Add(int64_t n = 1);
  void Done() { Add(-1); }
  void Wait();
  // Waits at most `timeout`; true when the count reached zero.
  bool WaitFor(std::chrono::nanoseconds timeout);
  int64_t Count() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  int64_t count_ = 0;
};

}  // namespace utils

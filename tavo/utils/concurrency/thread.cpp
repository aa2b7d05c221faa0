/*
 * Starts detached, named threads whose body runs under Guarded, and counts outstanding work with a
 * counter under a mutex and a condition variable.
 */
#include "thread.h"

#include <pthread.h>

#include "error.h"

namespace utils {

void SetCurrentThreadName(const std::string& name) {
  // Linux refuses a thread name longer than 16 bytes, the terminating null included, so the text
  // is cut to 15.
  std::string n = name.substr(0, 15);
  pthread_setname_np(pthread_self(), n.c_str());
}

void StartThread(std::string name, std::function<void()> fn) {
  std::thread([name = std::move(name), fn = std::move(fn)] {
    SetCurrentThreadName(name);
    Guarded(fn, name);
  }).detach();
}

void WaitGroup::Add(int64_t n) {
  std::lock_guard lk(mu_);
  count_ += n;
  if (count_ < 0) throw Panic("sync: negative WaitGroup counter");
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return count_ == 0; });
}

bool WaitGroup::WaitFor(std::chrono::nanoseconds timeout) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, timeout, [&] { return count_ == 0; });
}

int64_t WaitGroup::Count() const {
  std::lock_guard lk(mu_);
  return count_;
}

}  // namespace utils

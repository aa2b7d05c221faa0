#include "workerthreads.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "panic_guard.h"
#include "thread.h"

namespace utils {
namespace {

constexpr std::chrono::microseconds kSpin{50};

struct Job {
  std::string name;
  std::function<void()> fn;
  bool guarded = false;
};

// One parked thread; lives on that thread's stack.
struct Slot {
  std::condition_variable cv;
  Job job;
  bool hasJob = false;            // guarded by Parking::mu
  std::atomic<bool> given{false};  // the same, readable without the lock
};

struct Parking {
  std::mutex mu;
  std::vector<Slot*> idle;  // the most recently parked last
  std::atomic<int64_t> parkNs{10'000'000'000};
};

Parking& Park() {
  static auto* p = new Parking;  // never destroyed: parked threads outlive statics
  return *p;
}

void RunJob(Job& job) {
  SetCurrentThreadName(job.name);
  if (!job.guarded) {
    job.fn();
    return;
  }
  try {
    job.fn();
  } catch (...) {
    PanicHandler();
  }
}

void ThreadMain(Job first) {
  Slot slot;
  slot.job = std::move(first);
  Parking& p = Park();
  for (;;) {
    RunJob(slot.job);
    slot.job = Job{};  // drop what the task held before parking
    std::unique_lock lk(p.mu);
    slot.hasJob = false;
    slot.given.store(false, std::memory_order_relaxed);
    p.idle.push_back(&slot);
    lk.unlock();
    // A task often follows within microseconds (workers come and go with
    // each post under load): look for it briefly before sleeping.
    auto spinUntil = std::chrono::steady_clock::now() + kSpin;
    while (!slot.given.load(std::memory_order_acquire) &&
           std::chrono::steady_clock::now() < spinUntil)
      std::this_thread::yield();
    lk.lock();
    bool got = slot.cv.wait_for(lk, std::chrono::nanoseconds(p.parkNs.load()),
                                [&] { return slot.hasJob; });
    if (!got) {
      p.idle.erase(std::find(p.idle.begin(), p.idle.end(), &slot));
      return;
    }
  }
}

}  // namespace

void GoFuncOnParkedThread(std::string name, std::function<void()> fn) {
  Job job{std::move(name), std::move(fn), CatchWorkerPanics.load()};
  Parking& p = Park();
  {
    std::lock_guard lk(p.mu);
    if (!p.idle.empty()) {
      Slot* s = p.idle.back();
      p.idle.pop_back();
      s->job = std::move(job);
      s->hasJob = true;
      s->given.store(true, std::memory_order_release);
      // Under the lock: the slot cannot time out and vanish meanwhile.
      s->cv.notify_one();
      return;
    }
  }
  std::thread([job = std::move(job)]() mutable { ThreadMain(std::move(job)); }).detach();
}

size_t ParkedThreadCount() {
  Parking& p = Park();
  std::lock_guard lk(p.mu);
  return p.idle.size();
}

void SetThreadParkTime(std::chrono::nanoseconds d) { Park().parkNs.store(d.count()); }

}  // namespace utils

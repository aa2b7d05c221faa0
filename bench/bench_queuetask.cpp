// Work queue: Push from 1, 4 and 16 producers, and one drain pass of 8192
// items with a no-op executor; a std::deque under a std::mutex is the
// reference. Items are 64-byte texts, the size of a short SQL statement.
// Producers drain the queue (untimed) every 1024 pushes so it stays small.
// Workers: push-to-start latency of an item pushed while the only worker
// sleeps idle (p50/p99), and push/drain throughput of one producer feeding
// 1 or 4 workers in batches of 10 000 items, with the worker starts per
// million pushes.
// Counting semaphore: a slot taken and given back, with and without the
// listed item (which captures the taker's stack).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "blockcounter.h"
#include "queuetask.h"

namespace {

const std::string kItem(64, 's');

utils::QueueTask<std::string>& SharedQueue() {
  static auto* q = [] {
    auto* p = new std::shared_ptr<utils::QueueTask<std::string>>(
        utils::NewQueueTaskFunc<std::string>());
    (*p)->ConfigMaxQueueSize(int64_t{1} << 40);
    return p;
  }();
  return **q;
}

void BM_QueueTask_Push(benchmark::State& st) {
  auto& q = SharedQueue();
  int n = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(q.Push(kItem));
    if (++n == 1024) {
      st.PauseTiming();
      q.PopTaskArgMaxFunc(1 << 20, [](std::string&) { return true; });
      n = 0;
      st.ResumeTiming();
    }
  }
}
BENCHMARK(BM_QueueTask_Push)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

struct LockedDeque {
  std::mutex mu;
  std::deque<std::string> q;
};

LockedDeque& SharedDeque() {
  static auto* d = new LockedDeque;
  return *d;
}

void BM_MutexDeque_Push(benchmark::State& st) {
  auto& d = SharedDeque();
  int n = 0;
  for (auto _ : st) {
    {
      std::lock_guard lk(d.mu);
      d.q.push_back(kItem);
    }
    if (++n == 1024) {
      st.PauseTiming();
      {
        std::lock_guard lk(d.mu);
        d.q.clear();
      }
      n = 0;
      st.ResumeTiming();
    }
  }
}
BENCHMARK(BM_MutexDeque_Push)->Threads(1)->Threads(4)->Threads(16)->UseRealTime();

void BM_QueueTask_DrainPass8192(benchmark::State& st) {
  auto q = utils::NewQueueTaskFunc<std::string>();
  for (auto _ : st) {
    st.PauseTiming();
    for (int i = 0; i < 8192; i++) q->Push(kItem);
    st.ResumeTiming();
    int n = q->PopTaskArgMaxFunc(8192, [](std::string& s) {
      benchmark::DoNotOptimize(s);
      return true;
    });
    if (n != 8192) st.SkipWithError("short pass");
  }
  st.SetItemsProcessed(st.iterations() * 8192);
}
BENCHMARK(BM_QueueTask_DrainPass8192);

void BM_MutexDeque_DrainPass8192(benchmark::State& st) {
  LockedDeque d;
  for (auto _ : st) {
    st.PauseTiming();
    for (int i = 0; i < 8192; i++) d.q.push_back(kItem);
    st.ResumeTiming();
    for (int i = 0; i < 8192; i++) {
      std::string s;
      {
        std::lock_guard lk(d.mu);
        s = std::move(d.q.front());
        d.q.pop_front();
      }
      benchmark::DoNotOptimize(s);
    }
  }
  st.SetItemsProcessed(st.iterations() * 8192);
}
BENCHMARK(BM_MutexDeque_DrainPass8192);

using SteadyClock = std::chrono::steady_clock;

// Push while the worker sleeps; time until the work callback starts.
void BM_QueueTask_IdlePushToStart(benchmark::State& st) {
  using Q = utils::QueueTask<SteadyClock::time_point>;
  std::mutex mu;
  std::condition_variable cv;
  bool idle = false;
  std::vector<double> us;
  auto q = utils::NewQueueTaskFunc<SteadyClock::time_point>();
  q->ConfigWorkNum(1, 1)
      .ConfigWorkCallBackCallBackFunc([&](Q::WorkerRec&, SteadyClock::time_point& pushed) {
        auto d = SteadyClock::now() - pushed;
        std::lock_guard lk(mu);
        us.push_back(std::chrono::duration<double, std::micro>(d).count());
      })
      .ConfigIdleCallBackFunc([&](Q::WorkerRec& w) {
        if (w.State() == 0) return;
        std::lock_guard lk(mu);
        idle = true;
        cv.notify_all();
      });
  q->Start();
  for (auto _ : st) {
    st.PauseTiming();
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return idle; });
      idle = false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));  // well into its sleep
    st.ResumeTiming();
    q->Push(SteadyClock::now());
  }
  q->Stop();
  std::sort(us.begin(), us.end());
  if (us.empty()) return;
  st.counters["p50_us"] = us[us.size() / 2];
  st.counters["p99_us"] = us[us.size() * 99 / 100];
}
BENCHMARK(BM_QueueTask_IdlePushToStart)->Iterations(2000)->UseRealTime();

// One producer pushes batches of 10 000 items and waits until the workers
// have run them all; workers start on demand (minimum 1).
void BM_QueueTask_PushDrain(benchmark::State& st) {
  using Q = utils::QueueTask<std::string>;
  constexpr int kBatch = 10000;
  std::atomic<int64_t> done{0};
  std::atomic<int64_t> starts{0};
  auto q = utils::NewQueueTaskFunc<std::string>();
  q->ConfigWorkNum(1, static_cast<int32_t>(st.range(0)))
      .ConfigMaxQueueSize(int64_t{1} << 40)
      .ConfigWorkCallBackCallBackFunc([&](Q::WorkerRec&, std::string& s) {
        benchmark::DoNotOptimize(s);
        done.fetch_add(1, std::memory_order_relaxed);
      })
      .ConfigIdleCallBackFunc([&](Q::WorkerRec& w) {
        if (w.State() == 0) starts.fetch_add(1);  // every worker leaves once
      });
  q->Start();
  int64_t pushed = 0;
  for (auto _ : st) {
    for (int i = 0; i < kBatch; i++) q->Push(kItem);
    pushed += kBatch;
    while (done.load(std::memory_order_relaxed) < pushed) std::this_thread::yield();
  }
  q->Stop();
  st.SetItemsProcessed(pushed);
  st.counters["starts_per_1M"] =
      static_cast<double>(starts.load()) * 1e6 / static_cast<double>(pushed);
}
BENCHMARK(BM_QueueTask_PushDrain)->Arg(1)->Arg(4)->UseRealTime()->MinTime(2.0);

utils::BlockCounter& SharedCounter() {
  static auto* c = new utils::BlockCounterPtr(utils::NewBlockCounter(40));
  return **c;
}

void BM_BlockCounter_BeginUse2EndUse(benchmark::State& st) {
  auto& bc = SharedCounter();
  for (auto _ : st) {
    auto item = bc.BeginUse2();
    item->EndUse();
  }
}
BENCHMARK(BM_BlockCounter_BeginUse2EndUse)->Threads(1)->Threads(4)->UseRealTime();

void BM_BlockCounter_BeginUseEndUse(benchmark::State& st) {
  auto& bc = SharedCounter();
  for (auto _ : st) {
    bc.BeginUse();
    bc.EndUse();
  }
}
BENCHMARK(BM_BlockCounter_BeginUseEndUse)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

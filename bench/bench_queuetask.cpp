// Work queue: Push from 1, 4 and 16 producers, and one drain pass of 8192
// items with a no-op executor; a std::deque under a std::mutex is the
// reference. Items are 64-byte texts, the size of a short SQL statement.
// Producers drain the queue (untimed) every 1024 pushes so it stays small.
// Counting semaphore: a slot taken and given back, with and without the
// listed item (which captures the taker's stack).
#include <benchmark/benchmark.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>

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

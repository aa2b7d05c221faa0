// Timing wheel: cost of one tick with many pending tasks, and the rate of
// adding one-shot tasks (each add is a round trip to the wheel's loop).
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include "default_timewheel.h"
#include "thread.h"
#include "timewheel.h"

namespace {

using namespace utils;

struct ManualWheel {
  ManualClock clock;
  ManualTicker* ticker = nullptr;
  std::unique_ptr<TimeWheel> w;
  uint64_t ticks = 0;

  ManualWheel() {
    auto t = std::make_unique<ManualTicker>();
    ticker = t.get();
    TimeWheel::Options o;
    o.clock = &clock;
    o.ticker = std::move(t);
    w = std::make_unique<TimeWheel>(100 * Millisecond, std::move(o));
    w->ConfigExecTaskFunc([](const TWTaskPtr&) {});
    StartThread("tw-bench", [p = w.get()] { p->Start(); });
    clock.WaitForSleepers(1);
    clock.Advance(std::chrono::seconds(1));
  }
  ~ManualWheel() {
    w->Stop();
    w->WaitFor();
  }
  void Tick() {
    clock.Advance(std::chrono::milliseconds(100));
    ticker->Tick();
    w->WaitTicksDone(++ticks);
  }
};

// One tick (advance, deliver, scan one slot, hand back) with `pending` tasks
// spread over ten turns of the wheel; none falls due during the run.
void BM_TimeWheel_Tick(benchmark::State& st) {
  ManualWheel mw;
  const int64_t pending = st.range(0);
  Time now = Now(mw.clock);
  for (int64_t i = 0; i < pending; i++) {
    mw.w->AddTaskNextTime(i, [] {}, now.Add(Duration((20000 + i % 10240) * 100 * int64_t{1000000})));
  }
  for (auto _ : st) mw.Tick();
  st.counters["pending"] = static_cast<double>(pending);
}
BENCHMARK(BM_TimeWheel_Tick)->Arg(0)->Arg(100000)->Unit(benchmark::kMicrosecond);

void BM_TimeWheel_AddTaskNextTime(benchmark::State& st) {
  ManualWheel mw;
  Time due = Now(mw.clock).Add(Hour);
  int64_t i = 0;
  for (auto _ : st) mw.w->AddTaskNextTime(i++, [] {}, due);
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_TimeWheel_AddTaskNextTime)->Iterations(100000);

// AfterExecute on DefaultTimeWheel, from 1 and 4 threads (due in an hour,
// so nothing runs during the measurement).
void BM_AfterExecute(benchmark::State& st) {
  checkDefaultTimeWheel();
  AfterExecute("warm-up", Hour, [] {});  // waits for the loop's first second
  int64_t i = 0;
  for (auto _ : st) AfterExecute(Key(i++), Hour, [] {});
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_AfterExecute)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

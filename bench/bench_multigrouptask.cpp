// The group task pool against boost::asio::thread_pool with one strand per
// group (hardware threads), on the same workloads: 1 M tasks of 1 us into 1,
// 8, 100 and 1000 groups (per-group order checked in both; min over
// repetitions; post_ms and post_cpu_ms are the wall and CPU time the posting
// thread took), post-to-start latency into an idle and a busy pool, and the
// workers started by a burst into one group.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <chrono>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>
#include <time.h>

#include "fmt.h"
#include "multigrouptask.h"

namespace {

using Clock = std::chrono::steady_clock;
using Strand = boost::asio::strand<boost::asio::thread_pool::executor_type>;

// Divides evenly by the group counts used, 1, 8, 100 and 1000, so each run posts the full million:
// 8 groups get 125 000 tasks apiece.
constexpr int kTotalTasks = 1'000'000;

// hardware_concurrency may return 0 when the count is unknown; the floor of 2 covers that and
// single-core machines.
int RefThreads() { return static_cast<int>(std::max(2u, std::thread::hardware_concurrency())); }

// A pool configured as DefaultWorkers is (the group bound aside, when given).
std::shared_ptr<utils::MultiGroupTask> DefaultLikePool(int32_t maxQueue = 8192) {
  auto p = utils::MultiGroupTask::NewMultiGroupTask();
  p->ConfigMaxWork(8192).ConfigMinWork(2).ConfigChannelMaxQueueSize(maxQueue);
  p->Start();
  return p;
}

double MinOf(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

double MsSince(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Context switches of the calling thread: voluntary (it blocked or yielded)
// plus involuntary (it was preempted).
struct Switches {
  long vol = 0, invol = 0;
  static Switches Now() {
    rusage ru{};
    // RUSAGE_THREAD counts the calling thread alone, so both readings of a pair must be taken on
    // the posting thread.
    getrusage(RUSAGE_THREAD, &ru);
    return {ru.ru_nvcsw, ru.ru_nivcsw};
  }
};

// CPU time of the calling thread: the posting cost without the time the
// thread spent descheduled on a loaded machine.
double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

int ProcessThreads() {
  std::ifstream f("/proc/self/status");
  std::string line;
  // The prefix is 8 characters long and std::stoi skips the blank after it, so a tab and 12 give
  // 12. Without such a line the result is -1.
  while (std::getline(f, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// Busy-waits instead of sleeping, so that a task occupies its worker and a core for the given
// time.
void Spin(std::chrono::nanoseconds d) {
  auto until = Clock::now() + d;
  while (Clock::now() < until) {
  }
}

// Shared by the posting thread and the tasks. next and total are plain fields, so Reset may run
// just while no task is in flight: before the first post or after Wait has returned. disorder is
// not reset and adds up over the iterations.
struct Counts {
  std::atomic<int> done{0};
  std::atomic<int> disorder{0};
  std::vector<int> next;  // per group; touched only by that group's tasks
  int total = 0;

  void Reset(int groups, int tot) {
    done = 0;
    next.assign(static_cast<size_t>(groups), 0);
    total = tot;
  }
  void Ran(int g, int seq) {
    // A group's tasks carry 0, 1, 2 and so on. Since next follows the task that ran, one swap
    // counts more than once: the order 0, 2, 1, 3 gives a mismatch at 2, at 1 and at 3, so
    // disorder becomes 3. Zero means full order.
    if (next[static_cast<size_t>(g)] != seq) disorder++;
    next[static_cast<size_t>(g)] = seq + 1;
    // fetch_add returns the old value, so exactly one task sees the total reached (7999 + 1 for
    // 8000) and wakes the waiter. The acquire and release order makes the tasks' earlier writes
    // visible to the thread that then reads done.
    if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == total) done.notify_one();
  }
  void Wait() {
    // Earlier increments send no wake-up; the last one does. If done has moved on since the load,
    // wait(v) returns at once and the loop compares the new value with the total.
    for (int v = done.load(); v < total; v = done.load()) done.wait(v);
  }
};

// ---- throughput ----

// 1 M tasks of 1 us, posted round-robin by one thread; every group holds all
// of its tasks at once, so the pool's group bound is raised to 1 M.
void BM_Pool_Throughput(benchmark::State& st) {
  const int groups = static_cast<int>(st.range(0));
  const int perGroup = kTotalTasks / groups;
  auto pool = DefaultLikePool(kTotalTasks);
  std::vector<utils::Key> keys;
  for (int g = 0; g < groups; g++) keys.emplace_back(utils::Sprintf("topic-%d", g));
  Counts c;
  int peak = 0;
  int64_t started = 0;
  double postMs = 0, postCpuMs = 0;
  long vol = 0, invol = 0;
  for (auto _ : st) {
    c.Reset(groups, groups * perGroup);
    int64_t before = pool->WorkersStarted();
    auto t0 = Clock::now();
    double cpu0 = ThreadCpuMs();
    Switches sw0 = Switches::Now();
    // The inner loop runs over the groups, so number i is posted to all of them before i + 1 to
    // any, and the order Ran checks is the order of posting.
    for (int i = 0; i < perGroup; i++)
      for (int g = 0; g < groups; g++) {
        utils::Error err = pool->PostTaskFunc(keys[static_cast<size_t>(g)], [&c, g, i] {
          Spin(std::chrono::microseconds(1));
          c.Ran(g, i);
        });
        if (err) st.SkipWithError(err.Text().c_str());
      }
    // Read before Wait: these figures cover the posting alone, while the benchmark's time also
    // includes running the tasks. They are assigned, not summed, which suits Iterations(1).
    postMs = MsSince(t0);
    postCpuMs = ThreadCpuMs() - cpu0;
    Switches sw1 = Switches::Now();
    vol = sw1.vol - sw0.vol;
    invol = sw1.invol - sw0.invol;
    peak = std::max(peak, pool->worker_num.load());
    c.Wait();
    started += pool->WorkersStarted() - before;
  }
  st.SetItemsProcessed(st.iterations() * groups * perGroup);
  st.counters["disorder"] = c.disorder.load();
  st.counters["post_ms"] = postMs;
  st.counters["post_cpu_ms"] = postCpuMs;
  st.counters["post_vcsw"] = static_cast<double>(vol);
  st.counters["post_ivcsw"] = static_cast<double>(invol);
  st.counters["workers_after_posting"] = peak;
  st.counters["starts_per_1M_posts"] =
      static_cast<double>(started) * 1e6 / (static_cast<double>(st.iterations()) * groups * perGroup);
  pool->Stop();
}
// Real time is used because the tasks run on other threads, whose work the main thread's CPU time
// would not show.
BENCHMARK(BM_Pool_Throughput)->Arg(1)->Arg(8)->Arg(100)->Arg(1000)->Iterations(1)->Repetitions(5)
    ->ComputeStatistics("min", MinOf)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Asio_Throughput(benchmark::State& st) {
  const int groups = static_cast<int>(st.range(0));
  const int perGroup = kTotalTasks / groups;
  boost::asio::thread_pool tp(static_cast<size_t>(RefThreads()));
  std::vector<Strand> strands;
  // A strand runs its handlers one at a time and in posting order, which makes it the counterpart
  // of a pool group; the strands share the pool's threads.
  for (int g = 0; g < groups; g++) strands.push_back(boost::asio::make_strand(tp));
  Counts c;
  double postMs = 0, postCpuMs = 0;
  long vol = 0, invol = 0;
  for (auto _ : st) {
    c.Reset(groups, groups * perGroup);
    auto t0 = Clock::now();
    double cpu0 = ThreadCpuMs();
    Switches sw0 = Switches::Now();
    for (int i = 0; i < perGroup; i++)
      for (int g = 0; g < groups; g++)
        boost::asio::post(strands[static_cast<size_t>(g)], [&c, g, i] {
          Spin(std::chrono::microseconds(1));
          c.Ran(g, i);
        });
    postMs = MsSince(t0);
    postCpuMs = ThreadCpuMs() - cpu0;
    Switches sw1 = Switches::Now();
    vol = sw1.vol - sw0.vol;
    invol = sw1.invol - sw0.invol;
    c.Wait();
  }
  st.SetItemsProcessed(st.iterations() * groups * perGroup);
  st.counters["disorder"] = c.disorder.load();
  st.counters["post_ms"] = postMs;
  st.counters["post_cpu_ms"] = postCpuMs;
  st.counters["post_vcsw"] = static_cast<double>(vol);
  st.counters["post_ivcsw"] = static_cast<double>(invol);
  st.counters["threads"] = RefThreads();
  tp.join();
}
BENCHMARK(BM_Asio_Throughput)->Arg(1)->Arg(8)->Arg(100)->Arg(1000)->Iterations(1)->Repetitions(5)
    ->ComputeStatistics("min", MinOf)->UseRealTime()->Unit(benchmark::kMillisecond);

// The post path alone: 8000 posts into one group of a pool without workers.
void BM_Pool_PostOnly(benchmark::State& st) {
  std::shared_ptr<utils::MultiGroupTask> pool;
  utils::Key key("topic-0");
  for (auto _ : st) {
    st.PauseTiming();
    // A new pool per iteration gives an empty group, so 8000 posts stay under the bound of 8192.
    // Start is not called and the growth setting is 0, so the tasks stay queued. Replacing the
    // previous pool falls in the paused time.
    pool = utils::MultiGroupTask::NewMultiGroupTask();
    pool->ConfigGrowIfTaskPiled(0).ConfigChannelMaxQueueSize(8192);
    st.ResumeTiming();
    for (int i = 0; i < 8000; i++) pool->PostTaskFunc(key, [i] { benchmark::DoNotOptimize(i); });
  }
  st.SetItemsProcessed(st.iterations() * 8000);
}
BENCHMARK(BM_Pool_PostOnly)->Unit(benchmark::kMicrosecond);

// ---- latency ----

struct Latencies {
  std::vector<double> us;
  void Report(benchmark::State& st) {
    std::sort(us.begin(), us.end());
    // Picks an element of the sorted samples, rounding the index down: of 60, p50 is index 29
    // (from 29.5) and p99 index 58 (from 58.41); of 400 they are 199 and 395. There must be at
    // least one sample, since size() - 1 would wrap at 0.
    auto at = [&](double q) { return us[static_cast<size_t>(q * static_cast<double>(us.size() - 1))]; };
    st.counters["p50_us"] = at(0.5);
    st.counters["p99_us"] = at(0.99);
  }
};

// Posts one probe and returns the microseconds until it started.
template <class PostFn>
double Probe(PostFn&& post) {
  std::atomic<int64_t> started{0};
  // Taken before the post, so the cost of posting counts as latency.
  auto t0 = Clock::now();
  post([&started] {
    started.store(Clock::now().time_since_epoch().count());
    started.notify_one();
  });
  for (int64_t v = started.load(); v == 0; v = started.load()) started.wait(v);
  return static_cast<double>(started.load() - t0.time_since_epoch().count()) / 1000.0;
}

// Gaps between idle probes, so that posts land at every phase of the workers'
// look-for-work cycle.
std::chrono::microseconds Gap(std::mt19937& rng, int maxMs) {
  // maxMs = 100 gives 0 to 99 999 us. The callers seed the generator with a constant, so the
  // sequence of gaps repeats from run to run.
  return std::chrono::microseconds(rng() % static_cast<unsigned>(maxMs * 1000));
}

constexpr int kIdleSamples = 60;
constexpr int kBusySamples = 400;

void BM_Pool_LatencyIdle(benchmark::State& st) {
  auto pool = DefaultLikePool();
  std::mt19937 rng(1);
  Latencies lat;
  for (auto _ : st) {
    for (int i = 0; i < kIdleSamples; i++) {
      std::this_thread::sleep_for(Gap(rng, 100));
      lat.us.push_back(Probe([&](std::function<void()> f) { pool->PostTaskFunc("probe", std::move(f)); }));
    }
  }
  lat.Report(st);
  pool->Stop();
}
BENCHMARK(BM_Pool_LatencyIdle)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Asio_LatencyIdle(benchmark::State& st) {
  boost::asio::thread_pool tp(static_cast<size_t>(RefThreads()));
  Strand probe = boost::asio::make_strand(tp);
  std::mt19937 rng(1);
  Latencies lat;
  for (auto _ : st) {
    for (int i = 0; i < kIdleSamples; i++) {
      // Gaps stay below 10 ms here against 100 ms for the pool; the samples themselves do not
      // include them.
      std::this_thread::sleep_for(Gap(rng, 10));
      lat.us.push_back(Probe([&](std::function<void()> f) { boost::asio::post(probe, std::move(f)); }));
    }
  }
  lat.Report(st);
  tp.join();
}
BENCHMARK(BM_Asio_LatencyIdle)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// Busy: a feeder posts 50 us tasks round-robin into 64 groups at half the
// reference's capacity (hardware threads x 20 000 tasks/s), skipping a beat
// while 64 of them wait, while probes are posted into a group of their own.
template <class PostLoad>
class Feeder {
 public:
  explicit Feeder(PostLoad post) : post_(std::move(post)) {
    // With 8 threads this is 2 000 000 000 / 160 000 = 12 500 ns between posts. Tasks of 50 us at
    // that rate keep 4 threads busy, half of the 8.
    const auto every = std::chrono::nanoseconds(1'000'000'000LL * 2 / (20'000 * RefThreads()));
    th_ = std::thread([this, every] {
      auto next = Clock::now();
      for (int i = 0; run_; i++) {
        // next moves by a fixed step rather than from the current time, so a late beat is caught
        // up and the average rate holds.
        next += every;
        while (Clock::now() < next) {
        }
        // A skipped beat still advances i and next, so that group's turn is lost and the schedule
        // goes on.
        if (pending_.load() >= 64) continue;
        // Counted before the post, since the task may run and decrement before post_ returns.
        pending_++;
        post_(i % 64, [this] {
          Spin(std::chrono::microseconds(50));
          pending_--;
        });
      }
    });
  }
  ~Feeder() {
    // The order matters: the thread is stopped and joined so that no new task appears, then the
    // posted ones are waited out, because they use this object through the captured this.
    run_ = false;
    th_.join();
    while (pending_.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

 private:
  PostLoad post_;
  std::atomic<bool> run_{true};
  std::atomic<int> pending_{0};
  std::thread th_;
};

void BM_Pool_LatencyBusy(benchmark::State& st) {
  auto pool = DefaultLikePool();
  std::vector<utils::Key> keys;
  for (int g = 0; g < 64; g++) keys.emplace_back(utils::Sprintf("load-%d", g));
  std::mt19937 rng(2);
  Latencies lat;
  int peak = 0;
  {
    // The block ends the feeder before pool->Stop(), as its destructor needs a running pool to
    // finish the waiting tasks.
    Feeder feed([&](int g, std::function<void()> f) { pool->PostTaskFunc(keys[static_cast<size_t>(g)], std::move(f)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (auto _ : st) {
      for (int i = 0; i < kBusySamples; i++) {
        std::this_thread::sleep_for(Gap(rng, 2));
        lat.us.push_back(Probe([&](std::function<void()> f) { pool->PostTaskFunc("probe", std::move(f)); }));
        peak = std::max(peak, pool->worker_num.load());
      }
    }
  }
  lat.Report(st);
  st.counters["peak_workers"] = peak;
  pool->Stop();
}
BENCHMARK(BM_Pool_LatencyBusy)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Asio_LatencyBusy(benchmark::State& st) {
  boost::asio::thread_pool tp(static_cast<size_t>(RefThreads()));
  std::vector<Strand> strands;
  for (int g = 0; g < 64; g++) strands.push_back(boost::asio::make_strand(tp));
  // A strand of its own, so a probe waits for a free thread and not behind load tasks in the same
  // strand.
  Strand probe = boost::asio::make_strand(tp);
  std::mt19937 rng(2);
  Latencies lat;
  {
    Feeder feed([&](int g, std::function<void()> f) { boost::asio::post(strands[static_cast<size_t>(g)], std::move(f)); });
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (auto _ : st) {
      for (int i = 0; i < kBusySamples; i++) {
        std::this_thread::sleep_for(Gap(rng, 2));
        lat.us.push_back(Probe([&](std::function<void()> f) { boost::asio::post(probe, std::move(f)); }));
      }
    }
  }
  lat.Report(st);
  tp.join();
}
BENCHMARK(BM_Asio_LatencyBusy)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

// ---- threads under a burst into one group ----

// 8000 tasks of about 2 us posted at once into one group.
void BM_Pool_BurstOneGroup(benchmark::State& st) {
  auto pool = DefaultLikePool();
  Counts c;
  // Written by the sampler thread and read after its join, so plain ints suffice.
  int peakWorkers = 0, peakThreads = 0;
  int64_t started = 0;
  for (auto _ : st) {
    c.Reset(1, 8000);
    int64_t before = pool->WorkersStarted();
    std::atomic<bool> sampling{true};
    std::thread sampler([&] {
      while (sampling) {
        peakWorkers = std::max(peakWorkers, pool->worker_num.load());
        peakThreads = std::max(peakThreads, ProcessThreads());
      }
    });
    for (int i = 0; i < 8000; i++)
      pool->PostTaskFunc("burst", [&c, i] {
        Spin(std::chrono::microseconds(2));
        c.Ran(0, i);
      });
    c.Wait();
    sampling = false;
    sampler.join();
    started += pool->WorkersStarted() - before;
  }
  st.SetItemsProcessed(st.iterations() * 8000);
  st.counters["disorder"] = c.disorder.load();
  st.counters["peak_workers"] = peakWorkers;
  st.counters["peak_process_threads"] = peakThreads;
  st.counters["workers_started_per_burst"] =
      static_cast<double>(started) / static_cast<double>(st.iterations());
  pool->Stop();
}
BENCHMARK(BM_Pool_BurstOneGroup)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Asio_BurstOneGroup(benchmark::State& st) {
  boost::asio::thread_pool tp(static_cast<size_t>(RefThreads()));
  // One strand takes the whole burst, so the tasks run one after another however many threads the
  // pool has.
  Strand s = boost::asio::make_strand(tp);
  Counts c;
  for (auto _ : st) {
    c.Reset(1, 8000);
    for (int i = 0; i < 8000; i++)
      boost::asio::post(s, [&c, i] {
        Spin(std::chrono::microseconds(2));
        c.Ran(0, i);
      });
    c.Wait();
  }
  st.SetItemsProcessed(st.iterations() * 8000);
  st.counters["disorder"] = c.disorder.load();
  st.counters["threads"] = RefThreads();
  tp.join();
}
BENCHMARK(BM_Asio_BurstOneGroup)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

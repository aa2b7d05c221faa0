// GSyncMapGroup lookups of present keys from 1 to 8 threads, with a
// shared_mutex-guarded unordered_map as the reference, and replacements of
// present records. Get hands out a shared_ptr copy, so threads reading the
// same records also share their reference counts.
#include <benchmark/benchmark.h>

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "syncmap_group.h"

namespace {

constexpr int kKeys = 10000;

struct Rec {
  int v;
};

std::vector<std::string> MakeKeys() {
  std::vector<std::string> keys;
  for (int i = 0; i < kKeys; i++) keys.push_back("device-" + std::to_string(i * 7919));
  return keys;
}

const std::vector<std::string>& Keys() {
  static const auto* k = new std::vector<std::string>(MakeKeys());
  return *k;
}

utils::GSyncMapGroup<std::shared_ptr<Rec>, std::string>& Group() {
  static auto* m = [] {
    auto* g = new utils::GSyncMapGroup<std::shared_ptr<Rec>, std::string>;
    for (int i = 0; i < kKeys; i++) g->Set(Keys()[i], std::make_shared<Rec>(Rec{i}));
    return g;
  }();
  return *m;
}

struct LockedMap {
  std::shared_mutex mu;
  std::unordered_map<std::string, std::shared_ptr<Rec>> m;
};

LockedMap& Locked() {
  static auto* m = [] {
    auto* l = new LockedMap;
    for (int i = 0; i < kKeys; i++) l->m[Keys()[i]] = std::make_shared<Rec>(Rec{i});
    return l;
  }();
  return *m;
}

void BM_GSyncMapGroup_Get(benchmark::State& st) {
  auto& m = Group();
  const auto& keys = Keys();
  size_t i = static_cast<size_t>(st.thread_index()) * 1237;
  for (auto _ : st) {
    auto v = m.Get(keys[i % kKeys], nullptr);
    benchmark::DoNotOptimize(v);
    i += 13;
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_GSyncMapGroup_Get)->ThreadRange(1, 8)->UseRealTime();

// Each thread reads records of its own: no record's reference count is
// shared between cores.
void BM_GSyncMapGroup_GetOwnKeys(benchmark::State& st) {
  auto& m = Group();
  const auto& keys = Keys();
  const size_t span = kKeys / 8;
  const size_t base = static_cast<size_t>(st.thread_index()) * span;
  size_t i = 0;
  for (auto _ : st) {
    auto v = m.Get(keys[base + i % span], nullptr);
    benchmark::DoNotOptimize(v);
    i += 13;
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_GSyncMapGroup_GetOwnKeys)->ThreadRange(1, 8)->UseRealTime();

void BM_SharedMutexMap_Get(benchmark::State& st) {
  auto& l = Locked();
  const auto& keys = Keys();
  size_t i = static_cast<size_t>(st.thread_index()) * 1237;
  for (auto _ : st) {
    std::shared_ptr<Rec> v;
    {
      std::shared_lock lk(l.mu);
      auto it = l.m.find(keys[i % kKeys]);
      if (it != l.m.end()) v = it->second;
    }
    benchmark::DoNotOptimize(v);
    i += 13;
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_SharedMutexMap_Get)->ThreadRange(1, 8)->UseRealTime();

utils::SyncMap<std::string, int>& IntMap() {
  static auto* m = [] {
    auto* g = new utils::SyncMap<std::string, int>;
    for (int i = 0; i < kKeys; i++) g->Store(Keys()[i], i);
    return g;
  }();
  return *m;
}

void BM_SyncMapInt_Load(benchmark::State& st) {
  auto& m = IntMap();
  const auto& keys = Keys();
  size_t i = static_cast<size_t>(st.thread_index()) * 1237;
  for (auto _ : st) {
    auto v = m.Load(keys[i % kKeys]);
    benchmark::DoNotOptimize(v);
    i += 13;
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_SyncMapInt_Load)->ThreadRange(1, 8)->UseRealTime();

// Replacing present records, each thread its own keys: the old record is
// freed by the writer once no reader can still see it.
void BM_GSyncMapGroup_SetOwnKeys(benchmark::State& st) {
  auto& m = Group();
  const auto& keys = Keys();
  const size_t span = kKeys / 8;
  const size_t base = static_cast<size_t>(st.thread_index()) * span;
  auto rec = std::make_shared<Rec>(Rec{0});
  size_t i = 0;
  for (auto _ : st) {
    m.Set(keys[base + i % span], rec);
    i += 13;
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_GSyncMapGroup_SetOwnKeys)->ThreadRange(1, 8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

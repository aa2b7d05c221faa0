// Soak runs of the value-tree memory: the resident size of the process
// before and after many cycles of the patterns that used to leak or grow.
// - compose: 1 M cycles of a parsed tree and a pooled root composed with
//   deep copies and nodes hung below paths of their own tree, then dropped;
// - reload: 200 k loads of a 2 kB document into one pooled root (JSON with
//   shared texts, and JsonParserFromByte on one handle);
// - readd: 1 M removals and re-additions of members of one pooled root.
// Counters: rss0 after a warm-up, rss1 at the end (MB), grow (kB).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <unistd.h>

#include "supervalue.h"

namespace {

using wrapper::NewSVObject;
using wrapper::SuperValue;

double RssMB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE)) / (1 << 20);
}

// About 2 kB: a station record with rows.
std::string Doc2k() {
  std::string s = R"({"sn":"VR2G11230045","name":"深圳市南山区科技园北区基准站","rows":[)";
  for (int i = 0; s.size() < 1900; i++) {
    if (i) s += ',';
    s += R"({"id":)" + std::to_string(i) + R"(,"mount":"SZNS01","state":"running normally","v":[1.5,2,null]})";
  }
  s += R"(],"remark":"\u5929\u7ebf ok"})";
  return s;
}

template <class F>
void Soak(benchmark::State& st, F&& cycle) {
  for (int i = 0; i < 2000; i++) cycle(i);  // warm-up: pools and arenas filled
  const double rss0 = RssMB();
  int i = 0;
  for (auto _ : st) cycle(i++);
  const double rss1 = RssMB();
  st.counters["rss0"] = rss0;
  st.counters["rss1"] = rss1;
  st.counters["grow"] = (rss1 - rss0) * 1024;
}

void BM_ComposeAndDrop(benchmark::State& st) {
  const std::string small = R"({"x":{"p":[1,2,{"q":"a text long enough to leave the node"}]},"y":"why"})";
  Soak(st, [&](int) {
    auto [other, err] = wrapper::NewSVFromBuf(small);
    SuperValue t = NewSVObject();
    t.SetKeyRecord("data.copy", *other);
    t.ForceByPath("a.b").SetKeyValue("k", *t.ValueByPath("data.copy.x"));
    SuperValue o = other->ForceArrayByPath("list").AppendObject();
    o.SetKeyValue("x", *other->ValueByName("x"));
    t.SetKeyValue("o", o);
  });
}
BENCHMARK(BM_ComposeAndDrop)->Iterations(1000000)->Unit(benchmark::kMicrosecond);

void BM_ReloadOneRoot(benchmark::State& st) {
  const std::string doc = Doc2k();
  jexsvalue::JexRef root = jexsvalue::NewObject(true);
  Soak(st, [&](int) { benchmark::DoNotOptimize(root->LoadFromJson(doc, true)); });
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * doc.size()));
}
BENCHMARK(BM_ReloadOneRoot)->Iterations(200000)->Unit(benchmark::kMicrosecond);

void BM_ParseIntoOneHandle(benchmark::State& st) {
  const std::string doc = Doc2k();
  SuperValue t = NewSVObject();
  Soak(st, [&](int) { benchmark::DoNotOptimize(t.JsonParserFromByte(doc)); });
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * doc.size()));
}
BENCHMARK(BM_ParseIntoOneHandle)->Iterations(200000)->Unit(benchmark::kMicrosecond);

void BM_RemoveAndReAdd(benchmark::State& st) {
  auto [t, err] = wrapper::NewSVFromBuf(Doc2k());
  Soak(st, [&](int i) {
    t->SetKeyString("k", "a text long enough to go to the heap");
    t->ForceByPath("o.p").SetKeyInt("n", i);
    t->SetKeyValue("row", t->ValueByIndex(2));
    t->RemoveKey("k");
    t->RemoveKey("o");
    t->RemoveKey("row");
  });
}
BENCHMARK(BM_RemoveAndReAdd)->Iterations(1000000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

// The YAML reader of the value tree on inputs of about 1 MB: a mapping of
// many keys, a mapping whose every value sets an anchor, and a configuration
// whose sections merge an anchored block of defaults.
#include <benchmark/benchmark.h>

#include <string>

#include "jexvalue.h"

namespace {

using namespace jexsvalue;

std::string ManyKeys() {
  std::string s;
  for (int i = 0; s.size() < 1024 * 1024; i++) s += "key_" + std::to_string(i) + ": " + std::to_string(i) + "\n";
  return s;
}

std::string ManyAnchors() {
  std::string s = "x: 0\n";
  for (int i = 0; s.size() < 1024 * 1024; i++)
    s += "key_" + std::to_string(i) + ": &a" + std::to_string(i) + " " + std::to_string(i) + "\n";
  return s;
}

std::string MergedSections() {
  std::string s = "defaults: &d\n  port: 2101\n  timeout: 30\n  format: RTCM3\n  enabled: true\nsections:\n";
  for (int i = 0; s.size() < 1024 * 1024; i++)
    s += "  s" + std::to_string(i) + ":\n    <<: *d\n    name: station " + std::to_string(i) + "\n    port: " +
         std::to_string(2000 + i) + "\n";
  return s;
}

const std::string& Input(int which) {
  static const std::string inputs[] = {ManyKeys(), ManyAnchors(), MergedSections()};
  return inputs[which];
}

// Argument: 0 many keys, 1 many anchors, 2 merged sections.
void BM_Yaml(benchmark::State& st) {
  const std::string& in = Input(static_cast<int>(st.range(0)));
  for (auto _ : st) {
    JexRef root = NewObject(true);
    utils::Error err = root->LoadFromYaml(in);
    if (err) st.SkipWithError(err.Text().c_str());
    benchmark::DoNotOptimize(root->Count());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
}

BENCHMARK(BM_Yaml)->ArgName("in")->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

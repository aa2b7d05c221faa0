// Sprintf against snprintf on the same formats.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "fmt.h"

namespace {

void BM_Sprintf_Mixed(benchmark::State& st) {
  for (auto _ : st) {
    std::string s = utils::Sprintf("[%04d-%02d-%02d %02d:%02d:%02d] %s id=%d v=%.2f", 2026, 12, 14,
                                   13, 5, 9, "设备上线", 123456, 3.14159);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_Sprintf_Mixed);

void BM_Snprintf_Mixed(benchmark::State& st) {
  for (auto _ : st) {
    char buf[128];
    // snprintf returns the full text length even when it truncates, and the next line uses n as a
    // byte count into buf, so the output must stay under 128 bytes. Here it is 51 in UTF-8: 21 for
    // the bracketed time, 12 for the four Chinese characters, 18 for the rest.
    int n = std::snprintf(buf, sizeof buf, "[%04d-%02d-%02d %02d:%02d:%02d] %s id=%d v=%.2f", 2026,
                          12, 14, 13, 5, 9, "设备上线", 123456, 3.14159);
    std::string s(buf, static_cast<size_t>(n));
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_Snprintf_Mixed);

void BM_Sprintf_Strings(benchmark::State& st) {
  // Built before the loop, so constructing the arguments is not timed.
  std::string a = "robot-0001", b = "/vey-gnss/status";
  for (auto _ : st) {
    std::string s = utils::Sprintf("topic %s from %s: %s", b, a, "ok");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_Sprintf_Strings);

void BM_Snprintf_Strings(benchmark::State& st) {
  std::string a = "robot-0001", b = "/vey-gnss/status";
  for (auto _ : st) {
    char buf[128];
    int n = std::snprintf(buf, sizeof buf, "topic %s from %s: %s", b.c_str(), a.c_str(), "ok");
    // The copy into a std::string keeps the comparison even, since Sprintf also yields one; here n
    // is 42.
    std::string s(buf, static_cast<size_t>(n));
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_Snprintf_Strings);

}  // namespace

BENCHMARK_MAIN();

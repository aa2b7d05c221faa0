// Escapes for SQL and JSON on ASCII and on Chinese text (MB/s of input).
#include <benchmark/benchmark.h>

#include <string>

#include "strutil.h"

namespace {

// Whole units are appended, so no multi-byte character is cut and the result can run past the
// wanted size by less than one unit. The unit must not be empty, or the loop would not end.
std::string Repeat(const std::string& unit, size_t bytes) {
  std::string s;
  while (s.size() < bytes) s += unit;
  return s;
}

const std::string& Ascii() {
  static const auto* s = new std::string(
      Repeat("device 'A-17' reported voltage 12.5V at \\\\site\\path; status=ok\n", 64 * 1024));
  return *s;
}

const std::string& Chinese() {
  static const auto* s = new std::string(Repeat("设备上线，站点“北京-01”电压正常。", 64 * 1024));
  return *s;
}

// Each function and text pair is its own instantiation. The text is fetched before the loop, so
// building it is not timed.
template <std::string (*Fn)(std::string_view), const std::string& (*Input)()>
void BM_Escape(benchmark::State& st) {
  const std::string& in = Input();
  for (auto _ : st) {
    std::string out = Fn(in);
    benchmark::DoNotOptimize(out);
  }
  // Input bytes are counted, not the longer escaped output, which keeps the rates of different
  // escapers comparable.
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
}

BENCHMARK(BM_Escape<utils::EscapeSQLStr, Ascii>)->Name("EscapeSQLStr/ascii");
BENCHMARK(BM_Escape<utils::EscapeSQLStr, Chinese>)->Name("EscapeSQLStr/chinese");
BENCHMARK(BM_Escape<utils::EscapeJsonStr, Ascii>)->Name("EscapeJsonStr/ascii");
BENCHMARK(BM_Escape<utils::EscapeJsonStr, Chinese>)->Name("EscapeJsonStr/chinese");
BENCHMARK(BM_Escape<utils::EscapeJsonStrSimple, Ascii>)->Name("EscapeJsonStrSimple/ascii");
BENCHMARK(BM_Escape<utils::EscapeJsonStrSimple, Chinese>)->Name("EscapeJsonStrSimple/chinese");

}  // namespace

BENCHMARK_MAIN();

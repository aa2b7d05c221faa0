// One station record fed status reports as the status lane does:
// UpdateVoltageStatus then realtimedata, each taking the record's lock. The
// reports are parsed once beforehand; the input voltage walks a slow saw
// so the median, the block means and the trend all do their work.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "device.h"
#include "supervalue.h"

namespace {

std::vector<wrapper::SuperValue> Reports(int n) {
  std::vector<wrapper::SuperValue> out;
  for (int i = 0; i < n; i++) {
    double in = 11.5 + 0.01 * (i % 97);
    std::string json = "{\"lastInputvoltage\":\"" + std::to_string(in) +
                       "\",\"lastBatteryvoltage\":\"12.1\",\"lastCharge\":\"\",\"lastTemperature\":41.5,"
                       "\"gnss-satn\":23,\"raw-write-delay\":0.2}";
    out.push_back(*wrapper::NewSVFromBuf(json).first);
  }
  return out;
}

void BM_StatusReport(benchmark::State& state) {
  auto reports = Reports(1000);
  tollgate::GnssDevice d("u1");
  size_t i = 0;
  for (auto _ : state) {
    const auto& m = reports[i];
    benchmark::DoNotOptimize(d.UpdateVoltageStatus(m));
    d.realtimedata(m);
    if (++i == reports.size()) i = 0;
  }
  state.counters["reports/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StatusReport);

}  // namespace

BENCHMARK_MAIN();

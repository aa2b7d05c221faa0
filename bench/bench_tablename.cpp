// Monthly table names (one call per name, as the status handlers make
// several per message) against their floor: a bare SHA-256 of the same
// decoded bytes plus snprintf of the name, in the same run.
#include <benchmark/benchmark.h>
#include <openssl/sha.h>

#include <cstdio>
#include <string>

#include "table_names.h"

namespace {

// A station uuid of 32 hex digits, and one with dashes (decoded up to the first dash).
const std::string kIds[] = {"0a1b2c3d4e5f60718293a4b5c6d7e8f9", "a1b2c3d4-0001-4c2e-9d5b-7a8f6e5d4c3b"};

void BM_Floor(benchmark::State& state) {
  const std::string& id = kIds[state.range(0)];
  unsigned char key[32];
  size_t n = 0;
  for (size_t i = 0; i + 1 < id.size(); i += 2) {
    unsigned v = 0;
    if (std::sscanf(id.c_str() + i, "%2x", &v) != 1 || id[i] == '-' || id[i + 1] == '-') break;
    key[n++] = static_cast<unsigned char>(v);
  }
  for (auto _ : state) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(key, n, d);
    char name[64];
    int len = std::snprintf(name, sizeof name, "gnss_real_%s_%d_status", "2024_05", (d[0] << 8 | d[1]) % 15);
    std::string s(name, static_cast<size_t>(len));
    benchmark::DoNotOptimize(s);
  }
}

template <std::string (*F)(std::string_view)>
void BM_Name(benchmark::State& state) {
  const std::string& id = kIds[state.range(0)];
  for (auto _ : state) {
    std::string s = F(id);
    benchmark::DoNotOptimize(s);
  }
}

void BM_MpHash(benchmark::State& state) {
  const std::string& id = kIds[state.range(0)];
  for (auto _ : state) {
    std::string s = tollgate::MpHash(id, tollgate::kMpSessionsBase);
    benchmark::DoNotOptimize(s);
  }
}

}  // namespace

BENCHMARK(BM_Floor)->Arg(0)->Arg(1);
BENCHMARK_TEMPLATE(BM_Name, tollgate::Hash)->Arg(0)->Arg(1);
BENCHMARK_TEMPLATE(BM_Name, tollgate::DevicemsgHash)->Arg(0)->Arg(1);
BENCHMARK_TEMPLATE(BM_Name, tollgate::DeviceHash)->Arg(0)->Arg(1);
BENCHMARK(BM_MpHash)->Arg(0)->Arg(1);
BENCHMARK_TEMPLATE(BM_Name, tollgate::CasterHash)->Arg(0)->Arg(1);

BENCHMARK_MAIN();

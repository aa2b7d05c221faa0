// Statement texts and rows as JSON: ns per BuildInsert of a 20-field record,
// ns per typical SQLBuilder chain, rows/s and heap allocations per row of
// copying 1000 rows × 10 columns into JSON objects.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "rowjson.h"
#include "sqlbuilder.h"
#include "sqlval.h"
#include "sqlvalue.h"
#include "supervalue.h"

#include "alloc_count.h"

namespace {

using namespace dbutils;

// A device record of 20 fields: texts, integers, floats, a time and a NULL.
void Fill(RecUpdateUpbuilder& b) {
  // Arguments alternate between column name and value, so a new field must add both. The address
  // contains a single quote, which gives the text building a character to escape.
  b.SetValues("fid", int64_t{123456}, "ftid", "VR2G11230045", "fname", "深圳市南山区科技园北区基准站", "fimei",
              "861234056789012", "fccid", "89860321245610987654", "fproject", "P0007", "fmount", "SZNS01", "ffw",
              "V2.3.15_20231108_rtk_gnss_release", "flng", 113.9876543, "flat", 22.5432123, "falt", 45.326,
              "fsatnum", int64_t{31}, "ffix", int64_t{4}, "fvolt", 12.61, "fbattery", int64_t{87}, "fcharging", true,
              "faddr", "广东省深圳市南山区科技园北区 it's", "fip", "10.23.145.67", "fnote", nullptr, "fupdate",
              utils::Date(2024, 3, 5, 10, 0, 0, 0, utils::Location::Local()));
}

// The builder is filled once, outside the loop, so only BuildInsert is timed, again and again on
// the same record.
void BM_BuildInsert20(benchmark::State& state) {
  RecUpdateUpbuilder b;
  Fill(b);
  for (auto _ : state) {
    std::string s = b.BuildInsert("gnss_device");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_BuildInsert20);

// Constructs and fills a new builder in each pass; the extra time over BM_BuildInsert20 is roughly
// the cost of SetValues and the builder's own lifetime.
void BM_FillAndBuildInsert20(benchmark::State& state) {
  for (auto _ : state) {
    RecUpdateUpbuilder b;
    Fill(b);
    std::string s = b.BuildInsert("gnss_device");
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_FillAndBuildInsert20);

// Each pass starts from an empty builder, so the time covers construction, the three groups of
// conditions, ordering, limit and the final text.
void BM_SQLBuilderChain(benchmark::State& state) {
  for (auto _ : state) {
    SQLBuilder b;
    b.SelectFields("fid,ftid,fname,fstatus,fupdate").From("gnss_device d");
    b.CheckWhereAnd().Equal("fproject", "P0007");
    b.CheckWhereAnd().EqualValues("fstatus", int64_t{1}, "fmode", "rtk");
    b.CheckWhereAnd().Contain("fname", "南山");
    b.OrderBy().Desc("fupdate").Limit(40, 20);
    benchmark::DoNotOptimize(b.String());
  }
}
BENCHMARK(BM_SQLBuilderChain);

void BM_RowsToJson(benchmark::State& state) {
  // The order must match the cells pushed below, since a cell is tied to its column only by
  // position.
  std::vector<std::string> cols = {"FID", "FTid", "FName", "FStatus", "FLng", "FLat", "FUpdate", "FEnabled",
                                   "FNote", "FProject"};
  std::vector<SqlRow> rows;
  // Row 61, for example, gets id 100061 and second 1, as i % 60 keeps the seconds within 0 to 59.
  // FEnabled is a single byte of value 1, not the digit, and FNote is a default-constructed
  // SqlValue.
  for (int i = 0; i < 1000; i++) {
    rows.push_back({SqlBytes{std::to_string(100000 + i)}, SqlBytes{"VR2G1123" + std::to_string(i)},
                    SqlBytes{"深圳市南山区基准站"}, SqlBytes{"1"}, SqlBytes{"113.9876543"}, SqlBytes{"22.5432123"},
                    SqlValue(utils::Date(2024, 3, 5, 10, 0, i % 60, 0, utils::Location::Local())),
                    SqlBytes{std::string(1, '\x01')}, SqlValue(), SqlBytes{"P0007"}});
  }
  uint64_t allocs = 0;
  for (auto _ : state) {
    // A new array for each pass keeps rows from piling up across iterations. Its own allocations
    // happen before the counter is read, so they are left out of allocs/row, though their time is
    // measured.
    auto arr = *wrapper::NewSVFromBuf("[]").first;
    uint64_t a0 = gAllocs.load(std::memory_order_relaxed);
    auto err = JsonCopyFromRowsAndColumn2(arr, rows, cols);
    // Adds only what was allocated during the copy. The counter is process-wide, so allocations by
    // another thread in that window would be included too.
    allocs += gAllocs.load(std::memory_order_relaxed) - a0;
    benchmark::DoNotOptimize(err);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 1000);
  // Divides by all rows copied: 5000 allocations in one pass of 1000 rows would show as 5.
  state.counters["allocs/row"] = static_cast<double>(allocs) / (static_cast<double>(state.iterations()) * 1000);
}
BENCHMARK(BM_RowsToJson)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();

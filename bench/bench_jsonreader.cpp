// The JSON reader of the value tree against RapidJSON's DOM parse on the same
// inputs: a station status message (about 1 kB, 30 members), a 64 kB request
// (rows of a table update) and a 1 MB indented file. Each document is read
// and dropped; the counter allocs counts the heap allocations per document.
// The SuperValue entries are measured on the same inputs: NewSVFromBuf, and
// JsonParserFromByte / JsonParserFromByte2 into a new object handle.
// simdjson's DOM parse is a second reference when libsimdjson-dev is present.
#include <benchmark/benchmark.h>

#include <rapidjson/document.h>
#if HAVE_SIMDJSON
#include <simdjson.h>
#endif

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "json_reader.h"
#include "supervalue.h"

#include "alloc_count.h"

namespace {

using namespace jexsvalue;

// A status message as the collector receives it.
std::string StatusMessage() {
  return R"({"__topic":"/vey-gnss/status","sn":"VR2G11230045","imei":"861234056789012","ccid":"89860321245610987654",)"
         R"("name":"深圳市南山区科技园北区基准站","addr":"广东省深圳市南山区科技园北区清华信息港科研楼楼顶",)"
         R"("project":"P0007","mountpoint":"SZNS01","fw":"V2.3.15_20231108_rtk_gnss_release",)"
         R"("lng":113.9876543,"lat":22.5432123,"alt":45.326,"hdop":0.8,"vdop":1.2,"satnum":31,"fixtype":4,)"
         R"("voltage":12.61,"current":0.482,"battery":87,"charging":true,"temp":38.5,"humidity":61.2,)"
         R"("signal":-71,"cops":"CHINA MOBILE","nettype":"LTE","ip":"10.23.145.67","uptime":1234567,)"
         R"("ntrip":{"state":1,"caster":"caster.example.net:2101","sent":987654321,"delay":0.35},)"
         R"("disk":{"total":31914983424,"free":28400123904},"time":"/Date(1702001234000)/",)"
         R"("remark":"天线连接正常，电源电压稳定，差分数据播发正常，最近一次维护后运行良好","alarm":[],"flags":[1,0,0,1]})";
}

// A table update request of about 64 kB.
std::string Request64k() {
  std::string s = R"({"token":"eyJhbGciOiJIUzI1NiJ9.eyJ1aWQiOjQyfQ.c2lnbmF0dXJl","resid":"gnss_device","rows":[)";
  for (int i = 0; s.size() < 64 * 1024 - 300; i++) {
    if (i) s += ',';
    s += R"({"fid":)" + std::to_string(100000 + i) + R"(,"fname":"基准站)" + std::to_string(i) +
         R"(","fsn":"VR2G1123)" + std::to_string(1000 + i) + R"(","flng":)" +
         std::to_string(113.9876543 + i * 1e-6) + R"(,"flat":)" + std::to_string(22.5432123 - i * 1e-6) +
         R"(,"fstatus":1,"fremark":"电源电压偏低 \"待查\"","fenable":true,"ftime":"2026-12-14 13:05:09"})";
  }
  s += "]}";
  return s;
}

// An indented configuration-like file of about 1 MB.
std::string File1M() {
  std::string s = "{\r\n  \"version\": 3,\r\n  \"resources\": [\r\n";
  for (int i = 0; s.size() < 1024 * 1024 - 600; i++) {
    if (i) s += ",\r\n";
    s += "    {\r\n      \"id\": \"res_" + std::to_string(i) +
         "\",\r\n      \"table\": \"gnss_device\",\r\n      \"fields\": [\"fid\", \"fname\", \"fsn\", "
         "\"flng\", \"flat\"],\r\n      \"keys\": [\"fid\"],\r\n      \"pagesize\": 100,\r\n      "
         "\"scale\": 0.125,\r\n      \"desc\": \"设备列表与状态查询\",\r\n      \"enabled\": true\r\n    }";
  }
  s += "\r\n  ]\r\n}";
  return s;
}

const std::string& Input(int which) {
  static const std::string inputs[] = {StatusMessage(), Request64k(), File1M()};
  return inputs[which];
}

void Finish(benchmark::State& st, const std::string& in, uint64_t allocs) {
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * in.size()));
  st.counters["allocs"] = static_cast<double>(allocs) / static_cast<double>(st.iterations());
  st.counters["bytes"] = static_cast<double>(in.size());
}

void BM_Jex(benchmark::State& st) {
  const std::string& in = Input(static_cast<int>(st.range(0)));
  const bool cache = st.range(1) != 0, share = st.range(2) != 0;
  {
    auto [v, err] = NewValueFromJson(in, cache, share);
    if (err) st.SkipWithError(err.Text().c_str());
  }
  const uint64_t before = gAllocs.load();
  for (auto _ : st) {
    auto r = NewValueFromJson(in, cache, share);
    benchmark::DoNotOptimize(r.first.get());
  }
  Finish(st, in, gAllocs.load() - before);
}

void BM_RapidParse(benchmark::State& st) {
  const std::string& in = Input(static_cast<int>(st.range(0)));
  const uint64_t before = gAllocs.load();
  for (auto _ : st) {
    rapidjson::Document d;
    d.Parse(in.data(), in.size());
    benchmark::DoNotOptimize(d.IsObject());
  }
  Finish(st, in, gAllocs.load() - before);
}

// In-situ parsing overwrites its input, so each round starts from a fresh
// copy (the copy is timed, as the reader's shared mode copies its input).
void BM_RapidInsitu(benchmark::State& st) {
  const std::string& in = Input(static_cast<int>(st.range(0)));
  std::vector<char> buf(in.size() + 1);
  const uint64_t before = gAllocs.load();
  for (auto _ : st) {
    std::memcpy(buf.data(), in.c_str(), in.size() + 1);
    rapidjson::Document d;
    d.ParseInsitu(buf.data());
    benchmark::DoNotOptimize(d.IsObject());
  }
  Finish(st, in, gAllocs.load() - before);
}

#if HAVE_SIMDJSON
// simdjson's DOM parse with one parser kept across documents (as it is meant
// to be used); the input is copied into the parser's padded buffer.
void BM_SimdDom(benchmark::State& st) {
  const std::string& in = Input(static_cast<int>(st.range(0)));
  simdjson::dom::parser parser;
  if (parser.parse(in.data(), in.size()).error()) st.SkipWithError("simdjson: parse error");
  const uint64_t before = gAllocs.load();
  for (auto _ : st) {
    auto doc = parser.parse(in.data(), in.size());
    benchmark::DoNotOptimize(doc.error());
  }
  Finish(st, in, gAllocs.load() - before);
}
#endif

// Argument 1: 0 NewSVFromBuf, 1 JsonParserFromByte, 2 JsonParserFromByte2.
void BM_SuperValue(benchmark::State& st) {
  const std::string& in = Input(static_cast<int>(st.range(0)));
  const int entry = static_cast<int>(st.range(1));
  auto once = [&]() -> utils::Error {
    if (entry == 0) {
      auto r = wrapper::NewSVFromBuf(in);
      benchmark::DoNotOptimize(r.first.has_value());
      return r.second;
    }
    wrapper::SuperValue sv = wrapper::NewSVObject();
    utils::Error err = entry == 1 ? sv.JsonParserFromByte(in) : sv.JsonParserFromByte2(in, false, false);
    benchmark::DoNotOptimize(sv.Val());
    return err;
  };
  if (utils::Error err = once()) st.SkipWithError(err.Text().c_str());
  const uint64_t before = gAllocs.load();
  for (auto _ : st) once();
  Finish(st, in, gAllocs.load() - before);
}

// Arguments: input (0 status, 1 request, 2 file), then for the value tree the
// cache and share flags.
void JexArgs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"in", "cache", "share"});
  for (int in = 0; in < 3; in++)
    for (int mode : {3, 1, 0}) b->Args({in, mode & 1, mode >> 1});
}

BENCHMARK(BM_Jex)->Apply(JexArgs);
BENCHMARK(BM_SuperValue)->ArgNames({"in", "entry"})->ArgsProduct({{0, 1, 2}, {0, 1, 2}});
BENCHMARK(BM_RapidParse)->ArgName("in")->DenseRange(0, 2);
BENCHMARK(BM_RapidInsitu)->ArgName("in")->DenseRange(0, 2);
#if HAVE_SIMDJSON
BENCHMARK(BM_SimdDom)->ArgName("in")->DenseRange(0, 2);
#endif

}  // namespace

BENCHMARK_MAIN();

// JSON writers and member lookup of the value tree against RapidJSON on the
// same tree shape: a list reply of 10, 100 or 1000 rows x 10 columns (the
// argument), half of the columns Chinese text.
#include <benchmark/benchmark.h>

#include <rapidjson/document.h>
#include <rapidjson/encodings.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <string>
#include <vector>

#include "jexvalue.h"
#include "json_reader.h"
#include "jsonwriter.h"

namespace {

using namespace jexsvalue;

const char* const kChinese[] = {
    "北京市海淀区基准站", "上海市浦东新区张江高科技园区观测点", "在线", "天线故障，等待维护人员到场检修",
    "王工", "广州市天河区", "离线", "电源电压偏低", "李工", "深圳市南山区科技园北区"};

struct Row {
  int64_t id;
  std::string name, addr, status, remark, owner, mp, ip, ftime;
  double lng;
};

std::vector<Row> MakeRows() {
  std::vector<Row> rows;
  for (int i = 0; i < 1000; i++) {
    Row r;
    r.id = 100000 + i;
    r.name = kChinese[i % 10];
    r.addr = kChinese[(i + 1) % 10];
    r.status = kChinese[(i + 2) % 10];
    r.remark = kChinese[(i + 3) % 10];
    r.owner = kChinese[(i + 4) % 10];
    r.mp = "MP_BJ" + std::to_string(1000 + i);
    r.ip = "192.168." + std::to_string(i % 256) + "." + std::to_string(i % 100);
    r.ftime = "2026-12-14 13:05:09";
    r.lng = 116.397128 + i * 1e-6;
    rows.push_back(r);
  }
  return rows;
}

void Put(JexValue* obj, std::string_view key, JexRef v) {
  strkv& kv = obj->obj().getKv();
  kv.K.Set(key);
  kv.V = ValRef::Adopt(obj, std::move(v));
}

JexRef Str(const std::string& s) {
  JexRef v = NewValue(TypeString);
  v->str().Set(s);
  return v;
}

JexRef JexReply(const std::vector<Row>& rows) {
  JexRef root = NewObject();
  JexRef code = NewValue(TypeInt);
  Put(root.get(), "code", code);
  JexRef data = NewArray();
  for (const Row& r : rows) {
    JexRef o = NewObject();
    JexRef id = NewValue(TypeInt);
    id->simpleV.i = r.id;
    JexRef lng = NewValue(TypeDouble);
    lng->simpleV.d = r.lng;
    Put(o.get(), "id", id);
    Put(o.get(), "name", Str(r.name));
    Put(o.get(), "addr", Str(r.addr));
    Put(o.get(), "status", Str(r.status));
    Put(o.get(), "remark", Str(r.remark));
    Put(o.get(), "owner", Str(r.owner));
    Put(o.get(), "mountpoint", Str(r.mp));
    Put(o.get(), "ip", Str(r.ip));
    Put(o.get(), "lng", lng);
    Put(o.get(), "ftime", Str(r.ftime));
    data->arr().Append(ValRef::Adopt(data.get(), std::move(o)));
  }
  Put(root.get(), "data", data);
  return root;
}

void RapidReply(const std::vector<Row>& rows, rapidjson::Document& d) {
  auto& a = d.GetAllocator();
  d.SetObject();
  d.AddMember("code", 0, a);
  rapidjson::Value data(rapidjson::kArrayType);
  auto str = [&](const std::string& s) {
    return rapidjson::Value(s.data(), static_cast<rapidjson::SizeType>(s.size()), a);
  };
  for (const Row& r : rows) {
    rapidjson::Value o(rapidjson::kObjectType);
    o.AddMember("id", r.id, a);
    o.AddMember("name", str(r.name), a);
    o.AddMember("addr", str(r.addr), a);
    o.AddMember("status", str(r.status), a);
    o.AddMember("remark", str(r.remark), a);
    o.AddMember("owner", str(r.owner), a);
    o.AddMember("mountpoint", str(r.mp), a);
    o.AddMember("ip", str(r.ip), a);
    o.AddMember("lng", r.lng, a);
    o.AddMember("ftime", str(r.ftime), a);
    data.PushBack(o, a);
  }
  d.AddMember("data", data, a);
}

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = MakeRows();
  return rows;
}

std::vector<Row> Rows(benchmark::State& st) {
  const auto n = static_cast<size_t>(st.range(0));
  return {Rows().begin(), Rows().begin() + static_cast<std::ptrdiff_t>(std::min(n, Rows().size()))};
}

template <bool Indent, JsonEscapeStyle Style>
void BM_Jex(benchmark::State& st) {
  JexRef root = JexReply(Rows(st));
  std::string buf;
  for (auto _ : st) {
    buf.clear();
    if (Indent)
      Value2FormatJson(root.get(), Style, true, buf);
    else
      Value2Json(root.get(), Style, true, buf);
    benchmark::DoNotOptimize(buf.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * buf.size()));
  st.counters["out_bytes"] = static_cast<double>(buf.size());
}

template <class Writer>
void BM_Rapid(benchmark::State& st) {
  rapidjson::Document d;
  RapidReply(Rows(st), d);
  rapidjson::StringBuffer sb;
  for (auto _ : st) {
    sb.Clear();
    Writer w(sb);
    if constexpr (requires { w.SetIndent(' ', 2); }) w.SetIndent(' ', 2);
    d.Accept(w);
    benchmark::DoNotOptimize(sb.GetString());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * sb.GetSize()));
  st.counters["out_bytes"] = static_cast<double>(sb.GetSize());
}

void RowArgs(benchmark::internal::Benchmark* b) { b->ArgName("rows")->Arg(10)->Arg(100)->Arg(1000); }

using rapidjson::ASCII;
using rapidjson::StringBuffer;
using rapidjson::UTF8;
BENCHMARK(BM_Jex<false, EscapeAll>)->Name("BM_Jex_Compact_EscapeAll")->Apply(RowArgs);
BENCHMARK(BM_Rapid<rapidjson::Writer<StringBuffer, UTF8<>, ASCII<>>>)->Name("BM_Rapid_Compact_ASCII")->Apply(RowArgs);
BENCHMARK(BM_Jex<false, EscapeControl>)->Name("BM_Jex_Compact_EscapeControl")->Apply(RowArgs);
BENCHMARK(BM_Rapid<rapidjson::Writer<StringBuffer>>)->Name("BM_Rapid_Compact_UTF8")->Apply(RowArgs);
BENCHMARK(BM_Jex<true, EscapeControl>)->Name("BM_Jex_Indented_EscapeControl")->Apply(RowArgs);
BENCHMARK(BM_Rapid<rapidjson::PrettyWriter<StringBuffer>>)->Name("BM_Rapid_Pretty_UTF8")->Apply(RowArgs);
BENCHMARK(BM_Jex<true, EscapeAll>)->Name("BM_Jex_Indented_EscapeAll")->Apply(RowArgs);
BENCHMARK(BM_Rapid<rapidjson::PrettyWriter<StringBuffer, UTF8<>, ASCII<>>>)->Name("BM_Rapid_Pretty_ASCII")->Apply(RowArgs);

// The same reply read back from its compact text and written again: strings
// and keys stay in their read form and are written as they stand.
void BM_Jex_Compact_ReadBack(benchmark::State& st) {
  const std::string text = Value2Json(JexReply(Rows()).get(), EscapeControl, true);
  auto [root, err] = NewValueFromJson(text, true, true);
  if (err) return st.SkipWithError(err.Text().c_str());
  std::string buf;
  for (auto _ : st) {
    buf.clear();
    Value2Json(root.get(), EscapeControl, true, buf);
    benchmark::DoNotOptimize(buf.data());
  }
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * buf.size()));
  st.counters["out_bytes"] = static_cast<double>(buf.size());
}
BENCHMARK(BM_Jex_Compact_ReadBack);

// Member lookup on a 30-member object, every key in turn.
std::vector<std::string> Keys30() {
  std::vector<std::string> k;
  for (int i = 0; i < 30; i++) k.push_back("field_name_" + std::to_string(i));
  return k;
}

void BM_Jex_ValueByName30(benchmark::State& st) {
  auto keys = Keys30();
  JexRef o = NewObject();
  for (size_t i = 0; i < keys.size(); i++) {
    JexRef v = NewValue(TypeInt);
    v->simpleV.i = static_cast<int64_t>(i);
    Put(o.get(), keys[i], v);
  }
  size_t i = 0;
  for (auto _ : st) {
    benchmark::DoNotOptimize(o->ValueByName(keys[i]));
    if (++i == keys.size()) i = 0;
  }
}
BENCHMARK(BM_Jex_ValueByName30);

void BM_Rapid_FindMember30(benchmark::State& st) {
  auto keys = Keys30();
  rapidjson::Document d;
  d.SetObject();
  for (size_t i = 0; i < keys.size(); i++) {
    rapidjson::Value k(keys[i].c_str(), d.GetAllocator());
    rapidjson::Value v(static_cast<int>(i));
    d.AddMember(k, v, d.GetAllocator());
  }
  size_t i = 0;
  for (auto _ : st) {
    rapidjson::Value k(rapidjson::StringRef(keys[i].data(), keys[i].size()));
    benchmark::DoNotOptimize(d.FindMember(k));
    if (++i == keys.size()) i = 0;
  }
}
BENCHMARK(BM_Rapid_FindMember30);

}  // namespace

BENCHMARK_MAIN();

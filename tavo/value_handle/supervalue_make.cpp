// SuperValue: making values and parsing JSON text into a node.
#include "fileutil.h"
#include "json_reader.h"
#include "supervalue.h"

namespace wrapper {

using jexsvalue::JexRef;
using jexsvalue::JexValue;

SuperValue NewSVObject() { return SuperValue(jexsvalue::NewObject(true)); }

SuperValue NewSVFromVal(JexValue* v) { return SuperValue(v); }

SuperValue NewSVFromVal(JexRef v) { return SuperValue(std::move(v)); }

std::pair<std::optional<SuperValue>, utils::Error> NewSVFromBuf(std::string_view data) {
  auto [v, err] = jexsvalue::NewValueFromJson(data, true, true);
  if (err) return {std::nullopt, err};
  if (!v) return {std::nullopt, utils::Errorf("JSON解析异常, 数据:%s", data)};
  return {SuperValue(std::move(v)), {}};
}

std::pair<std::optional<SuperValue>, utils::Error> NewSVFromFile(const std::string& path) {
  auto [v, err] = jexsvalue::NewValueFromJsonFile(path, true);
  if (err) return {std::nullopt, err};
  if (!v) return {std::nullopt, utils::Errorf("JSON解析异常, 文件:%s", path)};
  return {SuperValue(std::move(v)), {}};
}

SuperValue NewSVObjectFromBufIfErrThenNew(std::string_view data) {
  auto [sv, err] = NewSVFromBuf(data);
  if (err || !sv) return NewSVObject();
  return std::move(*sv);
}

namespace {

// The text is read once into a tree of its own, so that bad input leaves
// the node untouched. The node then takes that tree's kind and content: the
// members or elements themselves are hung in, not copied (keys are), and
// keep the parsed tree's slab alive. The parse is pooled when asked for or
// when the node owns a slab itself; text stays shared only when asked for.
utils::Error ParseInto(JexValue* v, std::string_view data, bool pooled) {
  if (!v) return {};
  // An empty object or array is read into directly, with records from its
  // own slab (an unpooled parse: from its slab, else standalone); a failed
  // read empties it again, which leaves it as it was.
  const jexsvalue::ValueType t0 = v->Type();
  if (!v->IsShared() && (t0 == jexsvalue::TypeObject || t0 == jexsvalue::TypeArray) && v->Count() == 0 &&
      (!pooled || v->ValueCache())) {
    utils::Error err = jexsvalue::parseJsonDocument(v, data, pooled);
    if (err) {
      v->Clear();
      v->Reset(t0);
    } else if (v->IsSettled()) {
      v->Settle();
    }
    return err;
  }
  auto [parsed, err] = jexsvalue::NewValueFromJson(data, pooled || v->ValueCache(), pooled);
  if (err) return err;
  if (!parsed || v->IsShared()) return {};
  const jexsvalue::ValueType t = parsed->Type();
  if (t != jexsvalue::TypeObject && t != jexsvalue::TypeArray) {
    v->CopyFrom(parsed.get(), nullptr);
    return {};
  }
  v->Reset(t);
  if (t == jexsvalue::TypeObject) {
    jexsvalue::VObject& from = parsed->obj();
    jexsvalue::VObject& to = v->obj();
    for (size_t i = 0; i < from.Count(); i++) {
      jexsvalue::strkv& kv = to.getKv();
      kv.K.Set(from.At(i).Key());
      kv.V = jexsvalue::ValRef::Make(v, from.At(i).Value());
    }
  } else {
    jexsvalue::ElemList& from = parsed->arr();
    for (size_t i = 0; i < from.Count(); i++) v->arr().Append(jexsvalue::ValRef::Make(v, from.At(i).get()));
  }
  if (v->IsSettled()) v->Settle();
  return {};
}

}  // namespace

utils::Error SuperValue::JsonParserFromByte(std::string_view data) { return ParseInto(val_.get(), data, true); }

utils::Error SuperValue::JsonParserFromByte2(std::string_view data, bool, bool) {
  return ParseInto(val_.get(), data, false);
}

utils::Error SuperValue::JsonParserFromFile(const std::string& path) {
  auto [data, err] = utils::ReadRegularFile(path, utils::kConfigFileMaxBytes);
  if (err) return err;
  return JsonParserFromByte(data);
}

}  // namespace wrapper

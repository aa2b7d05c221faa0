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

// The text is read twice: once to refuse bad input before the node is
// touched, then into the node itself, whose slab takes the new records.
utils::Error ParseInto(JexValue* v, std::string_view data, bool pooled) {
  if (!v) return {};
  {
    auto [checked, err] = jexsvalue::NewValueFromJson(data, pooled, pooled);
    if (err) return err;
    if (!checked) return {};
  }
  utils::Error err = jexsvalue::parseJson2Value(v, data, pooled);
  if (v->IsSettled()) v->Settle();
  return err;
}

}  // namespace

utils::Error SuperValue::JsonParserFromByte(std::string_view data) { return ParseInto(val_.get(), data, true); }

utils::Error SuperValue::JsonParserFromByte2(std::string_view data, bool, bool) {
  return ParseInto(val_.get(), data, false);
}

utils::Error SuperValue::JsonParserFromFile(const std::string& path) {
  auto [data, err] = utils::ReadFile(path);
  if (err) return err;
  return JsonParserFromByte(data);
}

}  // namespace wrapper

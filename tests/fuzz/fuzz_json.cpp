// libFuzzer target: JSON text read in every storage mode and into a record;
// all modes must agree on the error or on the text written back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json_reader.h"
#include "jsonwriter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace jexsvalue;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string first;
  for (int mode = 0; mode < 3; mode++) {
    auto [v, err] = NewValueFromJson(in, mode > 0, mode > 1);
    std::string got = err ? "error: " + err.Text() : Value2Json(v.get(), EscapeControl, true);
    if (v) v->String();
    if (mode == 0) first = got;
    if (got != first) std::abort();
  }
  JexRef root = NewObject(true);
  parseJson2Value(root.get(), in, true);
  Value2FormatJson(root.get(), EscapeAll, false);
  return 0;
}

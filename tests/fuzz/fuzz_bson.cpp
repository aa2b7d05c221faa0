// libFuzzer target: BSON documents and array documents read into a pooled
// tree, with and without shared input, and the tree written back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "bson.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace jexsvalue;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (bool cached : {false, true}) {
    for (bool array : {false, true}) {
      JexRef v = cached ? NewObject(true) : getValue(nullptr, TypeNull);
      if (array)
        parseBsonArray(in, v->ValueCache(), v.get(), cached);
      else
        parseBsonDocument(in, v->ValueCache(), cached, v.get());
      std::string out;
      Value2Bson(v.get(), out);
    }
  }
  return 0;
}

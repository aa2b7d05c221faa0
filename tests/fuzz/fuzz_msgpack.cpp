// libFuzzer target: MessagePack bytes read into a pooled tree, with and
// without shared input, and the tree written back.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "msgpack.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace jexsvalue;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  for (bool cached : {false, true}) {
    JexRef v = cached ? NewObject(true) : getValue(nullptr, TypeNull);
    parseMsgPack2Value(v.get(), in, cached);
    std::string out;
    Value2MsgPack(v.get(), out);
  }
  return 0;
}

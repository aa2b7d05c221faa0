// libFuzzer target: the block-wise scans of the JSON string escaper and of
// the JSON reader against their plain forms, byte for byte (the escaper in
// both styles). Each scan runs from every offset of the input, so that each
// piece falls on every block edge.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "jsonescape.h"
#include "jsonscan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace JexCommonLib;
  // A copy of exactly the text's size, so that a read past its end is caught.
  const auto* in = reinterpret_cast<const char*>(data);
  std::string fast, plain;
  for (size_t from = 0; from < size && from < 48; from++) {
    const size_t n = size - from;
    std::unique_ptr<char[]> text(new char[n]);
    std::copy(in + from, in + size, text.get());
    for (bool all : {false, true}) {
      fast.assign(MaxEscapedSize(n), '\0');
      plain.assign(MaxEscapedSize(n), '\0');
      fast.resize(static_cast<size_t>(EscapeJsonTo(fast.data(), text.get(), n, all) - fast.data()));
      plain.resize(static_cast<size_t>(EscapeJsonToScalar(plain.data(), text.get(), n, all) - plain.data()));
      if (fast != plain) std::abort();
    }
    namespace js = jexsvalue::jsonscan;
    const char* end = text.get() + n;
    if (js::SkipWhite(text.get(), end) != js::SkipWhitePlain(text.get(), end)) std::abort();
    if (js::FindQuote(text.get(), end) != js::FindQuotePlain(text.get(), end)) std::abort();
  }
  return 0;
}

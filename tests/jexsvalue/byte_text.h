// Bytes for the binary codec tests: hexadecimal text both ways, and a copy
// of an input in a buffer of exactly its size, so that a read past its end
// is caught by the address sanitizer.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>

#include "hexcodec.h"

namespace jexsvalue::testing {

inline std::string Hex(std::string_view b) {
  std::string out;
  JexCommonLib::Binary2Hex(b, out);
  return out;
}

// Hex digits to bytes; blanks are skipped.
inline std::string Bytes(std::string_view hex) {
  std::string digits, out;
  for (char c : hex)
    if (c != ' ') digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  return out;
}

struct ExactCopy {
  explicit ExactCopy(std::string_view in) : buf(std::make_unique<char[]>(in.size())), size(in.size()) {
    std::copy(in.begin(), in.end(), buf.get());
  }
  std::string_view view() const { return {buf.get(), size}; }

  std::unique_ptr<char[]> buf;
  size_t size;
};

}  // namespace jexsvalue::testing

/*
 * Grows dst once to its final size and fills the new tail, leaving earlier text in front.
 */
#include "hexcodec.h"

namespace JexCommonLib {

std::string& Binary2Hex(std::string_view bytes, std::string& dst) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  size_t old = dst.size();
  dst.resize(old + 2 * bytes.size());
  char* o = dst.data() + old;
  // The unsigned type keeps c >> 4 within 0 to 15 as an index.
  for (unsigned char c : bytes) {
    *o++ = kHex[c >> 4];
    *o++ = kHex[c & 15];
  }
  return dst;
}

std::string Bin2Hex(std::string_view bytes) {
  std::string s;
  return Binary2Hex(bytes, s);
}

}  // namespace JexCommonLib

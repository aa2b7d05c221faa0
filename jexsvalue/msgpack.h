// The MessagePack codec of the value tree.
//
// Reading: integers become TypeInt (a uint 64 above the signed range keeps
// its bits), nil/true/false the shared records, float 32/64 TypeFloat and
// TypeDouble, strings TypeString, bin TypeBinary, maps TypeObject (keys are
// plain text; a repeated key replaces the earlier value in its first place),
// arrays TypeArray, the timestamp extension (type -1 as fixext 4, fixext 8
// or ext 8 of 12 bytes) a local TypeDateTime, any other extension TypeExt
// holding its type byte and payload. Counts and lengths are checked against
// the bytes left before anything is read or made by them; containers nested
// deeper than kMaxNestingDepth are refused. Bytes after the value are not
// examined. The first error ends the read; what was read before it stays.
//
// Writing uses the smallest form of each value. Keys still in their JSON
// form and raw strings are decoded in the tree first. NaN and Inf are written
// as float 64, an extension without a code byte as nil. An extension of type
// -1 whose size is that of a timestamp form but that was read as no
// timestamp is written in a form that reads back as the same extension.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"
#include "jexvalue.h"

namespace jexsvalue {

// A MessagePack format code and its kinds.
struct MsgPackCode {
  uint8_t c;

  constexpr bool IsFixedNum() const { return c <= 0x7f || c >= 0xe0; }
  constexpr bool IsInt() const { return IsFixedNum() || (c >= 0xcc && c <= 0xd3); }
  constexpr bool IsFixedStr() const { return c >= 0xa0 && c <= 0xbf; }
  constexpr bool IsStr() const { return IsFixedStr() || (c >= 0xd9 && c <= 0xdb); }
  constexpr bool IsBin() const { return c >= 0xc4 && c <= 0xc6; }
  constexpr bool IsMap() const { return (c >= 0x80 && c <= 0x8f) || c == 0xde || c == 0xdf; }
  constexpr bool IsArray() const { return (c >= 0x90 && c <= 0x9f) || c == 0xdc || c == 0xdd; }
  constexpr bool IsExt() const { return (c >= 0xc7 && c <= 0xc9) || (c >= 0xd4 && c <= 0xd8); }
  // The timestamp extension: type -1 as fixext 4, fixext 8 or ext 8.
  constexpr bool IsTime(int8_t extType) const {
    return extType == -1 && (c == 0xd6 || c == 0xd7 || c == 0xc7);
  }
};

// Reads one value into v, which takes the node type read; nested records
// come from v's own ValueCache() when it has one, else they are standalone.
// share (with a cache): the cache keeps one copy of the input and texts and
// bytes are views into it; otherwise each is copied. A shared record is left
// as it is (the input is still read, for the error).
utils::Error parseMsgPack2Value(JexValue* v, std::string_view data, bool share);

// Appends v (none: nil) to buf. A tree nested deeper than kMaxNestingDepth
// is refused with a Panic.
std::string& Value2MsgPack(JexValue* v, std::string& buf);

}  // namespace jexsvalue

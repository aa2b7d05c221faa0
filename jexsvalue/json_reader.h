// The JSON reader of the value tree. One pass over the bytes; escapes are not
// decoded while reading:
// - strings become TypeRawString holding the bytes between the quotes
//   (resolved on their first text read), or TypeDateTime for the forms
//   Date(n) and /Date(n)/; keys are stored as written;
// - numbers with a point or an exponent become TypeDouble, others TypeInt
//   (TypeDouble when beyond the signed 64-bit range); a malformed number is
//   an error;
// - true, false, null and the words nan and inf (any letter case after an
//   optional sign; a word that begins with a lower-case n must be "nan") are
//   the shared records, except that inf after a minus is a TypeDouble
//   holding negative infinity (the shared Inf has no sign).
// Containers nested deeper than kMaxNestingDepth are refused.
//
// useCache: the nodes come from one pooled ValueCache owned by the root.
// shareText (with useCache): the cache keeps one copy of the input and every
// text is a view into it; otherwise each text is copied on its own (without
// a cache nothing could keep the input alive, so the flag has no effect).
//
// Structural errors read "解析在数据%s处发生错误：%s" with up to 32 bytes of the
// input where the reader stood and the message of the kind; a bad literal or
// number, and nesting too deep, give "无效的Json格式".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "error.h"
#include "jexvalue.h"

namespace jexsvalue {

enum JsonErrType : uint8_t {
  JsonErrObjectEnd = 0,
  JsonErrArrayEnd = 1,
  JsonErrKeyStart = 2,
  JsonErrKeyEnd = 3,
  JsonErrStringStart = 4,
  JsonErrStringEnd = 5,
  JsonErrKeySeparator = 6,
  JsonErrValueSeparator = 7,
  JsonErrUnknown = 8,  // and above
};

// The message of an error kind.
std::string_view String(JsonErrType t);

inline constexpr std::string_view kJsonFormatError = "无效的Json格式";

// A structural error: the kind, the unread input where the reader stood
// (a view into the input; empty for some kinds) and the offset in it of the
// first byte that is not white space.
struct ErrorParseJson {
  JsonErrType Type = JsonErrUnknown;
  int64_t InvalidIndex = 0;
  std::string_view parseB;

  std::string Error() const;
};

// Reads one JSON value, which may be surrounded by white space.
std::pair<JexRef, utils::Error> NewValueFromJson(std::string_view data, bool useCache, bool shareText);

// Where a read failed, without the input's text: the offset in the input of
// the first byte that is not white space where the reader stood, and the
// message of the kind (kJsonFormatError for the general errors).
struct JsonFailurePlace {
  size_t Offset = 0;
  std::string Reason;
};
// NewValueFromJson (standalone nodes, texts copied) that also tells where a
// failed read stood.
std::pair<JexRef, utils::Error> NewValueFromJsonPlaced(std::string_view data, JsonFailurePlace& place);
// Reads a whole file as utils::ReadRegularFile reads one of at most
// utils::kConfigFileMaxBytes (its error returned unchanged); a leading
// UTF-8 byte order mark is dropped; texts are copied.
std::pair<JexRef, utils::Error> NewValueFromJsonFile(const std::string& path, bool useCache);

// Reads one value into v, which takes the type read (text after the value is
// not examined). Nested records come from v's own ValueCache() when it has
// one. A shared record is left as it is.
utils::Error parseJson2Value(JexValue* v, std::string_view data, bool shareText);
// The same for one whole document: text after the value other than white
// space is an error, as for NewValueFromJson (the same errors). On an error v
// keeps what was read so far.
utils::Error parseJsonDocument(JexValue* v, std::string_view data, bool shareText);

}  // namespace jexsvalue

// The JSON writers of the value tree: Value2Json writes compact text,
// formatValue indented text (two blanks per level, CR LF line ends). Both
// append to the caller's buffer and escape strings and keys by the style:
// raw strings and keys still in their read form are written as they stand,
// but for the control bytes a lenient read let through, which are escaped.
// With dateForm a date-time is written as "/Date(ms)/", else as local
// "YYYY-MM-DD hh:mm:ss". A plain binary is "Bin(hex of up to 12 bytes)",
// a JSON string in the compact writer; an object id or decimal128 is a
// one-member object; an extension is null; NaN and Inf are the bare words
// NaN, Inf (a double: +Inf, -Inf) that the reader takes back. EscapeNone
// unescapes the keys of the objects it writes in place (a settled tree's
// already are) and writes texts bare; the other styles only read the tree.
#pragma once

#include <string>

#include "jexvalue.h"

namespace jexsvalue {

// Trees nested deeper than this are refused by the writers (a Panic) rather
// than risking the stack.
inline constexpr int kMaxNestingDepth = 1000;

std::string& Value2Json(JexValue* v, JsonEscapeStyle style, bool dateForm, std::string& buf);
std::string Value2Json(JexValue* v, JsonEscapeStyle style, bool dateForm);

// level: the nesting depth at which v stands (0 for a root).
std::string& formatValue(JexValue* v, JsonEscapeStyle style, bool dateForm, std::string& buf,
                         int level);
std::string& Value2FormatJson(JexValue* v, JsonEscapeStyle style, bool dateForm, std::string& buf);
std::string Value2FormatJson(JexValue* v, JsonEscapeStyle style, bool dateForm);

}  // namespace jexsvalue

// The JSON writers of the value tree: Value2Json writes compact text,
// formatValue indented text (two blanks per level, CR LF line ends). Both
// append to the caller's buffer and escape strings and keys by the style:
// raw strings and keys still in their read form are written as they stand.
// With dateForm a date-time is written as "/Date(ms)/", else as local
// "YYYY-MM-DD hh:mm:ss". EscapeNone unescapes the keys of the objects it
// writes in place (a settled tree's already are); the other styles only read
// the tree.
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

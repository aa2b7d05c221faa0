/*
 * Appends one JSON value to a caller's string: a format argument by its kind, with strings,
 * pointers and custom values quoted and escaped, or a time as a quoted string.
 */
#include "jsonbuilder.h"

#include <cmath>

#include "time_routines.h"

namespace utils::jsonb_detail {

void AppendFmtArgJSON(std::string& out, const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::Nil:
      out += "null";
      return;
    case FmtArg::Kind::Bool:
      out += a.bool_value() ? "true" : "false";
      return;
    case FmtArg::Kind::Int:
    case FmtArg::Kind::Uint:
      AppendValue(out, a);
      return;
    case FmtArg::Kind::Float:
      // No JSON form for these: null keeps the text valid JSON.
      if (!std::isfinite(a.float_value())) {
        out += "null";
      } else {
        AppendFormat(out, "%f", &a, 1);
      }
      return;
    case FmtArg::Kind::Str:
    case FmtArg::Kind::Ptr:
    case FmtArg::Kind::Custom: {
      // Rendered apart first, so that escaping covers the value's text but neither the enclosing
      // quotes nor what out already holds.
      std::string text;
      AppendValue(text, a);
      out += '"';
      AppendEscapeJsonStrSimple(out, text);
      out += '"';
      return;
    }
  }
}

void AppendTimeJSON(std::string& out, const Time& t) {
  out += '"';
  out += DateTimeString2(t);
  out += '"';
}

}  // namespace utils::jsonb_detail

/*
 * Appends single values as JSON text to the caller's string, adding no key or comma. AppendAnyJSON
 * finds the held type and hands the value to AppendJSONVal, which quotes texts itself and comes
 * back to AppendFmtArgJSON for numbers and booleans. A held type that matches nothing is written
 * as a quoted text.
 */
#include "jsonbuilder.h"

#include <cmath>

#include "anyvalue.h"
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
    // Rendered into a string of its own first, because escaping must cover the value's text alone,
    // not the quotes or the JSON already in out.
    case FmtArg::Kind::Custom: {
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
  // Goes in unescaped, so this text must hold no quotes, backslashes or control characters.
  out += DateTimeString2(t);
  out += '"';
}

void AppendAnyJSON(std::string& out, const std::any& v) {
  // Without this check an empty value would fall through to AnyText and come out as a quoted text
  // instead of null.
  if (!v.has_value()) {
    out += "null";
    return;
  }
  if (auto* t = std::any_cast<Time>(&v)) return AppendTimeJSON(out, *t);
  if (auto* s = std::any_cast<std::string>(&v)) return AppendJSONVal(out, *s);
  if (auto* s = std::any_cast<const char*>(&v)) return AppendJSONVal(out, std::string_view(*s ? *s : ""));
  if (auto* k = std::any_cast<Key>(&v)) return AppendJSONVal(out, *k);
  if (auto* b = std::any_cast<bool>(&v)) return AppendJSONVal(out, *b);
  if (auto* d = std::any_cast<double>(&v)) return AppendJSONVal(out, *d);
  if (auto* f = std::any_cast<float>(&v)) return AppendJSONVal(out, *f);
  // The integer types are spelled as the language names them, so long and long long both match,
  // whichever of the two int64_t stands for.
  if (auto* i = std::any_cast<int>(&v)) return AppendJSONVal(out, *i);
  if (auto* i = std::any_cast<long>(&v)) return AppendJSONVal(out, *i);
  if (auto* i = std::any_cast<long long>(&v)) return AppendJSONVal(out, *i);
  if (auto* i = std::any_cast<short>(&v)) return AppendJSONVal(out, *i);
  if (auto* i = std::any_cast<signed char>(&v)) return AppendJSONVal(out, *i);
  if (auto* u = std::any_cast<unsigned>(&v)) return AppendJSONVal(out, *u);
  if (auto* u = std::any_cast<unsigned long>(&v)) return AppendJSONVal(out, *u);
  if (auto* u = std::any_cast<unsigned long long>(&v)) return AppendJSONVal(out, *u);
  if (auto* u = std::any_cast<unsigned short>(&v)) return AppendJSONVal(out, *u);
  if (auto* u = std::any_cast<unsigned char>(&v)) return AppendJSONVal(out, *u);
  // A std::vector<std::any> holding 1 and 2 ends here and becomes the quoted text "[1 2]", not a
  // JSON array.
  AppendJSONVal(out, AnyText(v));
}

}  // namespace utils::jsonb_detail

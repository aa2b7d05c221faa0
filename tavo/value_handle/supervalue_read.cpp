// SuperValue: typed reads.
#include "numbertext.h"
#include "supervalue.h"
#include "time_routines.h"
#include "valconv.h"

namespace wrapper {

using namespace jexsvalue;

namespace {

// Reads a node as text, number, truth value or time, with a caller's default to fall back on. Each
// public read finds its node by name, path or position and passes it, null when nothing is there,
// to a shared rule. The rules return the default for null and for text that does not parse, and
// leave other kinds to the node's own conversion. A few reads skip the rules and convert directly,
// so the default then covers only a missing node.
bool IsText(const JexValue* v) { return v->Type() == TypeString || v->Type() == TypeRawString; }

// The text of a node of a string kind (a raw string is resolved in place).
std::string_view TextOf(JexValue* v) {
  // String() is called only for its effect on the node, so that str() below has the resolved text.
  // The returned view borrows from the node and must be used before the node changes.
  if (v->Type() == TypeRawString) (void)v->String();
  return v->str().view();
}

// The default stands in for a missing node only; an existing empty string is returned as empty.
std::string TextOr(JexValue* v, std::string_view def) { return v ? v->String() : std::string(def); }

int64_t IntRule(JexValue* v, int bits, int64_t def) {
  if (!v) return def;
  // The bits limit applies to text alone. With bits 32, a number node holding 3000000000 still
  // goes through Int() without that check.
  if (!IsText(v)) return v->Int();
  int64_t n;
  return ParseIntText(TextOf(v), bits, n) ? n : def;
}

float Float32Rule(JexValue* v, float def) {
  if (!v) return def;
  if (!IsText(v)) return v->Float();
  double d;
  // The text is parsed with 32-bit rules into a double, so the narrowing comes after the parser
  // has accepted it.
  return ParseFloatText(TextOf(v), 32, d) ? static_cast<float>(d) : def;
}

double Float64Rule(JexValue* v, double def) {
  if (!v) return def;
  if (!IsText(v)) return v->Double();
  double d;
  return ParseFloatText(TextOf(v), 64, d) ? d : def;
}

bool TruthRule(JexValue* v, bool def) {
  if (!v) return def;
  if (IsText(v)) return utils::TryStrToBool(TextOf(v), def);
  // Non-text nodes are judged by their text form, so a number whose text TryStrToBool does not
  // accept gives def. MixedTruthRule uses Bool() here instead, and its def never applies to such
  // nodes.
  return utils::TryStrToBool(v->String(), def);
}

bool MixedTruthRule(JexValue* v, bool def) {
  if (!v) return def;
  if (IsText(v)) return utils::TryStrToBool(TextOf(v), def);
  return v->Bool();
}

utils::Time DateTimeRule(JexValue* v, const utils::Time& def) {
  if (!v) return def;
  switch (v->Type()) {
    case TypeString:
    case TypeRawString: {
      // def serves twice: as the fallback and as the source of the zone in which the text is read,
      // with UTC when it carries none.
      const utils::Location loc = def.Loc().IsNone() ? utils::Location::UTC() : def.Loc();
      return utils::TryStrToTime(TextOf(v), loc, def);
    }
    case TypeInt:
      // The integer is taken as whole seconds since the Unix epoch, so 86400 is 1970-01-02 00:00
      // UTC before LocationCopy is applied with def.
      return utils::LocationCopy(utils::Time::FromUnix(v->simpleV.i, 0, utils::Location::UTC()), def);
    default: return v->DateTime().ToTime();
  }
}

}  // namespace

utils::Time SuperValue::DateTime() const { return val_ ? DateTimeRule(val_.get(), utils::ZeroTime) : utils::ZeroTime; }

// ---- By name ----

std::string SuperValue::StringByName(std::string_view key, std::string_view def) const {
  return TextOr(Member(key), def);
}
int64_t SuperValue::IntByName(std::string_view key, int64_t def) const { return IntRule(Member(key), 64, def); }
// Differs from IntByName in parsing text with a 32-bit limit, though the return type is 64 bits
// wide.
int64_t SuperValue::AsInt(std::string_view key, int64_t def) const { return IntRule(Member(key), 32, def); }
float SuperValue::Float32ByName(std::string_view key, float def) const { return Float32Rule(Member(key), def); }
double SuperValue::Float64ByName(std::string_view key, double def) const { return Float64Rule(Member(key), def); }
bool SuperValue::BoolByName(std::string_view key, bool def) const { return TruthRule(Member(key), def); }
bool SuperValue::AsBool(std::string_view key, bool def) const { return MixedTruthRule(Member(key), def); }
utils::Time SuperValue::DateTimeByName(std::string_view key, const utils::Time& def) const {
  return DateTimeRule(Member(key), def);
}
ValueVariant SuperValue::VarByName(std::string_view key) const { return VariantOf(Member(key)); }

// ---- By path ----

std::string SuperValue::StringByPath(std::string_view path, std::string_view def) const {
  return TextOr(innerFindByPath(path), def);
}
int64_t SuperValue::IntByPath(std::string_view path, int64_t def) const {
  JexValue* v = innerFindByPath(path);
  // Text goes to Int() as well, so unparsable text does not yield def here; Int64ByPath does
  // return def for it.
  return v ? v->Int() : def;
}
int64_t SuperValue::Int64ByPath(std::string_view path, int64_t def) const {
  return IntRule(innerFindByPath(path), 64, def);
}
float SuperValue::Float32ByPath(std::string_view path, float def) const {
  return Float32Rule(innerFindByPath(path), def);
}
double SuperValue::Float64ByPath(std::string_view path, double def) const {
  return Float64Rule(innerFindByPath(path), def);
}
float SuperValue::AsFloatByPath(std::string_view path, float def) const {
  double d;
  // Even a number node is turned into text and parsed back, and a missing path is parsed as empty
  // text.
  return ParseFloatText(StringByPath(path, {}), 32, d) ? static_cast<float>(d) : def;
}
bool SuperValue::BoolByPath(std::string_view path, bool def) const { return TruthRule(innerFindByPath(path), def); }
utils::Time SuperValue::DateTimeByPath(std::string_view path, const utils::Time& def) const {
  return DateTimeRule(innerFindByPath(path), def);
}

// ---- By position ----

std::string SuperValue::AsStringByIndex(int64_t i, std::string_view def) const { return TextOr(Element(i), def); }
int64_t SuperValue::AsIntByIndex(int64_t i, int64_t def) const { return IntRule(Element(i), 32, def); }
int64_t SuperValue::AsInt64ByIndex(int64_t i, int64_t def) const { return IntRule(Element(i), 64, def); }
float SuperValue::AsFloat32ByIndex(int64_t i, float def) const {
  JexValue* v = Element(i);
  // No rule is applied, so def means only that the element is missing; Float32ByName also returns
  // it for text that does not parse.
  return v ? v->Float() : def;
}
double SuperValue::AsFloat64ByIndex(int64_t i, double def) const {
  JexValue* v = Element(i);
  return v ? v->Double() : def;
}
// Follows the same rule as AsBool, so a number element is decided by Bool() and not by its text.
bool SuperValue::AsBoolByIndex(int64_t i, bool def) const { return MixedTruthRule(Element(i), def); }
utils::Time SuperValue::AsDateTimeByIndex(int64_t i, const utils::Time& def) const {
  return DateTimeRule(Element(i), def);
}
ValueVariant SuperValue::VarByIdx(int64_t i) const { return VariantOf(Element(i)); }

}  // namespace wrapper

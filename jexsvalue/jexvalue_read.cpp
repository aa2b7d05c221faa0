// The converting getters, lookups and walks of JexValue.
#include <cstring>

#include "hexcodec.h"
#include "jexvalue.h"
#include "jsonwriter.h"
#include "numconv.h"
#include "numparse.h"
#include "numtext.h"

namespace jexsvalue {

namespace {

// OR with 0x20 folds ASCII upper case to lower, so "TRUE" and "True" match as well. The length
// test comes first and keeps the four index reads in range.
bool IsTrueText(std::string_view s) {
  return s.size() == 4 && (s[0] | 0x20) == 't' && (s[1] | 0x20) == 'r' && (s[2] | 0x20) == 'u' &&
         (s[3] | 0x20) == 'e';
}

// For ext 7 and 19 at most 12 and 16 bytes are shown and extra ones dropped; substr clamps, so
// shorter data gives fewer hex digits. Every other ext prints all its bytes.
std::string BinaryText(uint8_t ext, std::string_view b) {
  std::string out;
  if (ext == 7 || ext == 19) {
    out = ext == 7 ? "{\"$oid\":\"" : "{\"Decimal128\":\"";
    JexCommonLib::Binary2Hex(b.substr(0, ext == 7 ? 12 : 16), out);
    out += "\"}";
  } else {
    out = "Bin(";
    JexCommonLib::Binary2Hex(b, out);
    out += ')';
  }
  return out;
}

}  // namespace

// Not const, because reading a TypeRawString rewrites the node. A type without a case gives an
// empty string.
std::string JexValue::String() {
  std::string out;
  switch (DataType_) {
    case TypeObject:
    case TypeArray: formatValue(this, EscapeControl, false, out, 0); break;
    // Must run before the shared copy below, or the caller would get the escapes undecoded.
    case TypeRawString: ResolveRaw(); [[fallthrough]];
    case TypeString: out.assign(p_.str.view()); break;
    case TypeInt: AppendIntText(out, simpleV.i); break;
    case TypeFloat: AppendFloatText(out, static_cast<double>(simpleV.f)); break;
    case TypeDouble: AppendFloatText(out, simpleV.d); break;
    case TypeDateTime: AppendDelphiText(out, simpleV.d); break;
    case TypeBinary: out = BinaryText(ExtType, p_.bin.view()); break;
    case TypeNull: out = "null"; break;
    case TypeTrue: out = "true"; break;
    case TypeFalse: out = "false"; break;
    default: break;
  }
  return out;
}

// Call only on a TypeRawString. The type change is what prevents a second decoding: two
// backslashes and an n decode to one backslash and an n, which another pass would turn into a line
// feed.
void JexValue::ResolveRaw() {
  // Resolved once; text without escapes stays where it is.
  if (std::memchr(p_.str.data(), '\\', p_.str.size())) p_.str.Set(JexCommonLib::ParserEscapeStr(p_.str.view()));
  DataType_ = TypeString;
}

void JexValue::Settle() { SettleAt(0); }

// Decodes raw text and keys through the whole subtree, so that a later String() on these nodes has
// nothing left to write. When the depth limit throws, the parts already visited stay settled.
void JexValue::SettleAt(int depth) {
  // Leaves before the first write, so such a node is not modified here.
  if (flags_ & kImmortal) return;
  if (depth > kMaxNestingDepth) throw utils::Panic("value tree nested too deeply");
  // Every step below writes only what is not settled yet: another thread may
  // be reading a part that already is.
  if (!(flags_ & kSettled)) flags_ |= kSettled;
  switch (DataType_) {
    case TypeRawString: ResolveRaw(); break;
    case TypeObject:
      p_.obj.UnEscapestrs();
      for (size_t i = 0; i < p_.obj.Count(); i++)
        if (JexValue* v = p_.obj.At(i).V.get()) v->SettleAt(depth + 1);
      break;
    case TypeArray:
      for (size_t i = 0; i < p_.arr.Count(); i++)
        if (JexValue* v = p_.arr.At(i).get()) v->SettleAt(depth + 1);
      break;
    default: break;
  }
}

// Being const, it parses raw text without decoding it. Text that is no number, null, false and
// containers all give 0.
int64_t JexValue::Int() const {
  switch (DataType_) {
    case TypeString:
    case TypeRawString: return JexCommonLib::StrToIntDef(p_.str.view(), 0);
    case TypeInt: return simpleV.i;
    case TypeFloat: return utils::SaturatingCast<int64_t>(simpleV.f);
    case TypeDouble:
    case TypeDateTime: return utils::SaturatingCast<int64_t>(simpleV.d);
    case TypeTrue: return 1;
    default: return 0;
  }
}

// Only numbers above zero count as true: 0.5 does, -1 does not.
bool JexValue::Bool() const {
  switch (DataType_) {
    case TypeString:
    case TypeRawString: return IsTrueText(p_.str.view());
    case TypeInt: return simpleV.i > 0;
    case TypeFloat: return simpleV.f > 0;
    case TypeDouble:
    case TypeDateTime: return simpleV.d > 0;
    case TypeTrue: return true;
    default: return false;
  }
}

double JexValue::Double() const {
  switch (DataType_) {
    case TypeString:
    case TypeRawString: return JexCommonLib::StrToFloatDef(p_.str.view(), 0);
    case TypeInt: return static_cast<double>(simpleV.i);
    case TypeFloat: return static_cast<double>(simpleV.f);
    case TypeDouble:
    case TypeDateTime: return simpleV.d;
    case TypeTrue: return 1;
    default: return 0;
  }
}

// An integer converts in one step; going through Double() could round it twice.
float JexValue::Float() const {
  switch (DataType_) {
    case TypeInt: return static_cast<float>(simpleV.i);
    case TypeFloat: return simpleV.f;
    default: return JexCommonLib::NarrowToFloat(Double());
  }
}

// Types without a date reading, true and false included, give -1, whereas Double() turns true into
// 1.
TDateTime JexValue::DateTime() const {
  switch (DataType_) {
    case TypeString:
    case TypeRawString: return TextToDelphi(p_.str.view());
    case TypeInt: return static_cast<double>(simpleV.i);
    case TypeFloat: return static_cast<double>(simpleV.f);
    case TypeDouble:
    case TypeDateTime: return simpleV.d;
    default: return -1;
  }
}

// Text is parsed straight to a time rather than through DateTime(). If that fails, t is dropped
// and a default Time returned, as for types that hold no date.
utils::Time JexValue::GoTime() const {
  switch (DataType_) {
    case TypeString:
    case TypeRawString: {
      utils::Time t;
      return ParseTextTime(p_.str.view(), t) ? t : utils::Time();
    }
    case TypeInt:
    case TypeFloat:
    case TypeDouble:
    case TypeDateTime: return DateTime().ToTime();
    default: return {};
  }
}

utils::Time JexValue::TimeByName(std::string_view key, const utils::Time& def) {
  const std::string_view keys[] = {key};
  return DateTimeByPath(Time2DelphiTime(def), keys).ToTime();
}

// An array takes the key as an index: with three elements "2" finds the last, while "3" is out of
// range and "x" becomes -1, so both give null. The pointer is borrowed from the container.
JexValue* JexValue::ValueByName(std::string_view key) {
  if (DataType_ == TypeObject) return p_.obj.ValueByName(key);
  if (DataType_ == TypeArray) {
    int64_t i = JexCommonLib::StrToIntDef(key, -1);
    if (i >= 0 && i < static_cast<int64_t>(p_.arr.Count())) return p_.arr.At(static_cast<size_t>(i)).get();
  }
  return nullptr;
}

// Whatever is not an object is read as an array below, so the range test has to turn scalars away
// too.
JexValue* JexValue::ValueByIndex(int64_t i) {
  if (i < 0 || i >= Count()) return nullptr;
  if (DataType_ == TypeObject) return p_.obj.At(static_cast<size_t>(i)).V.get();
  return p_.arr.At(static_cast<size_t>(i)).get();
}

// Gives the key as it is stored at that moment; Items() decodes the keys first.
std::string JexValue::KeyNameByIndex(int64_t i) {
  if (DataType_ != TypeObject || i < 0 || i >= Count()) return {};
  return std::string(p_.obj.At(static_cast<size_t>(i)).K.view());
}

std::pair<std::string, JexValue*> JexValue::Items(int64_t i) {
  if (DataType_ == TypeObject) {
    // Done before the reference to the entry is taken, so the copied key is the decoded one.
    p_.obj.UnEscapestrs();
    if (i < 0 || i >= Count()) return {};
    const strkv& kv = p_.obj.At(static_cast<size_t>(i));
    return {std::string(kv.K.view()), kv.V.get()};
  }
  return {std::string(), ValueByIndex(i)};
}

// An empty path returns this node. On {"a":[5,6]} the keys "a", "1" lead to 6; the first missing
// step ends the walk with null.
JexValue* JexValue::ValueByPath(std::span<const std::string_view> keys) {
  JexValue* cur = this;
  for (std::string_view k : keys) {
    cur = cur->ValueByName(k);
    if (!cur) return nullptr;
  }
  return cur;
}

void JexValue::Visit(const std::function<bool(std::string_view, JexValue*)>& fn) {
  // The count and the kind are read again before each call: the callback
  // may change the node.
  for (size_t i = 0;; i++) {
    if (DataType_ == TypeObject && i < p_.obj.Count()) {
      const strkv& kv = p_.obj.At(i);
      // The key is passed as stored, not decoded, and false from the callback stops the walk.
      if (!fn(kv.K.view(), kv.V.get())) return;
    } else if (DataType_ == TypeArray && i < p_.arr.Count()) {
      if (!fn({}, p_.arr.At(i).get())) return;
    } else {
      return;
    }
  }
}

std::string& JexValue::ToJson(bool indent, JsonEscapeStyle style, bool dateForm, std::string& buf) {
  return indent ? Value2FormatJson(this, style, dateForm, buf) : Value2Json(this, style, dateForm, buf);
}

}  // namespace jexsvalue

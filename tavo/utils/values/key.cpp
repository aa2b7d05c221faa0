/*
 * Turns a Key into text, a type name, a hash, a sort position or a format argument. The switches
 * here rest on kind(), which is the index of the alternative held in v_, so the Kind enum and the
 * variant must list their entries in the same order. String() formats through ToFmtArg(), so its
 * text follows that mapping.
 */
#include "key.h"

namespace utils {

std::string Key::String() const {
  std::string out;
  AppendValue(out, ToFmtArg());
  return out;
}

std::string Key::TypeName() const {
  switch (kind()) {
    case Kind::None: return "<nil>";
    case Kind::Int: return "int";
    case Kind::Uint: return "uint";
    case Kind::Float: return "float64";
    case Kind::Bool: return "bool";
    case Kind::String: return "string";
    case Kind::Object: return std::get<ObjectRef>(v_).typeName;
  }
  return "";
}

// Keys that compare equal must hash equal: both tests use the variant index and the value, and an
// object counts by its address alone, not its typeName.
size_t Key::Hash() const {
  size_t h;
  switch (kind()) {
    case Kind::None: h = 0; break;
    case Kind::Int: h = std::hash<int64_t>{}(AsInt()); break;
    case Kind::Uint: h = std::hash<uint64_t>{}(AsUint()); break;
    case Kind::Float: h = std::hash<double>{}(AsFloat()); break;
    case Kind::Bool: h = AsBool() ? 1 : 2; break;
    case Kind::String: h = std::hash<std::string>{}(AsString()); break;
    case Kind::Object: h = std::hash<const void*>{}(AsObject()); break;
    default: h = 0;
  }
  // Mix in the kind so that 1 and 1u land in different buckets.
  return h ^ (static_cast<size_t>(v_.index()) * 0x9E3779B97F4A7C15ull);
}

bool operator<(const Key& a, const Key& b) {
  // Int -5 and Uint 3 are not compared as numbers: Int has the lower index, so it sorts first.
  if (a.v_.index() != b.v_.index()) return a.v_.index() < b.v_.index();
  switch (a.kind()) {
    case Key::Kind::None: return false;
    case Key::Kind::Int: return a.AsInt() < b.AsInt();
    case Key::Kind::Uint: return a.AsUint() < b.AsUint();
    case Key::Kind::Float: return a.AsFloat() < b.AsFloat();
    case Key::Kind::Bool: return a.AsBool() < b.AsBool();
    case Key::Kind::String: return a.AsString() < b.AsString();
    // std::less gives a total order even for pointers to unrelated objects, which the built-in <
    // does not promise.
    case Key::Kind::Object: return std::less<const void*>{}(a.AsObject(), b.AsObject());
  }
  return false;
}

FmtArg Key::ToFmtArg() const {
  switch (kind()) {
    case Kind::None: return FmtArg();
    case Kind::Int: return FmtArg::Named(FmtArg(AsInt()), "int");
    case Kind::Uint: return FmtArg::Named(FmtArg(AsUint()), "uint");
    case Kind::Float: return FmtArg(AsFloat());
    case Kind::Bool: return FmtArg(AsBool());
    case Kind::String: return FmtArg(std::string_view(AsString()));
    case Kind::Object: return FmtArg::Named(FmtArg(AsObject()), std::get<ObjectRef>(v_).typeName);
  }
  return FmtArg();
}

}  // namespace utils

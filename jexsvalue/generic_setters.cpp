/*
 * Puts values of the host program into a value tree, with a HostTarget saying where each value
 * goes. In Self mode the node itself is set; otherwise a member or element is made through Made
 * and then filled, or an existing record is hung in through Hang. Maps, lists and records begin
 * with Object or Array, which stop at a nesting limit. A std::any is matched against a fixed list
 * of types first, then against a registry guarded by one mutex.
 */
#include "generic_setters.h"

#include <mutex>
#include <typeindex>

#include "jsonwriter.h"
#include "tdatetime.h"
#include "valuecache.h"

namespace jexsvalue {

namespace {

// The member or element of the target, made or retyped to t.
JexValue* Made(const HostTarget& t, ValueType type) {
  if (t.mode == HostTarget::Key) return t.node->SetKeyCached(t.key, type, t.cache);
  return t.node->SetIndexCached(t.index, type, t.cache);
}

// Hangs v itself under the target's key or at its index.
void Hang(const HostTarget& t, JexValue* v) {
  if (t.mode == HostTarget::Key)
    t.node->SetKeyValue(t.key, v);
  else
    t.node->SetIndexValue(t.index, v);
}

// Depth grows by one with each Member or Element step, so a host value that leads back to itself
// ends here instead of recursing until the stack is used up.
void CheckDepth(const HostTarget& t) {
  if (t.depth >= kMaxNestingDepth) throw utils::Panic("host value nested too deeply to store");
}

struct AnyStores {
  std::mutex mu;
  std::unordered_map<std::type_index, HostAnyStore> fns;
};

// A static local is built on first use, so types can be registered from static initialisers in
// other source files, whatever order those run in.
AnyStores& Stores() {
  static AnyStores* s = new AnyStores();  // never destroyed
  return *s;
}

}  // namespace

void RegisterHostAnyStore(const std::type_info& type, HostAnyStore fn) {
  AnyStores& s = Stores();
  std::lock_guard lk(s.mu);
  s.fns[std::type_index(type)] = fn;
}

HostAnyStore FindHostAnyStore(const std::type_info& type) {
  AnyStores& s = Stores();
  std::lock_guard lk(s.mu);
  auto it = s.fns.find(std::type_index(type));
  // Only the function pointer leaves the lock. Any calls it after the mutex is free, so a store
  // that meets another std::any inside its value can look up again without blocking on itself.
  return it == s.fns.end() ? nullptr : it->second;
}

void HostStore::Int(const HostTarget& t, int64_t v) {
  if (t.mode == HostTarget::Self) return t.node->SetInt(v);
  Made(t, TypeInt)->SetInt(v);
}

void HostStore::Text(const HostTarget& t, std::string_view s) {
  if (t.mode == HostTarget::Self) return t.node->SetString(s);
  Made(t, TypeString)->SetString(s);
}

void HostStore::Bool(const HostTarget& t, bool b) {
  if (t.mode == HostTarget::Self) return t.node->SetBool(b);
  Hang(t, b ? valueTrue : valueFalse);
}

void HostStore::Time(const HostTarget& t, const utils::Time& v) {
  const double d = Time2DelphiTime(v);
  if (t.mode == HostTarget::Self) return t.node->SetDouble(d);
  Made(t, TypeDateTime)->SetDelphiTime(d);
}

void HostStore::Float(const HostTarget& t, float f) {
  if (t.mode == HostTarget::Self) return t.node->SetFloat(f);
  Made(t, TypeFloat)->SetFloat(f);
}

void HostStore::Double(const HostTarget& t, double d) {
  if (t.mode == HostTarget::Self) return t.node->SetDouble(d);
  Made(t, TypeDouble)->SetDouble(d);
}

void HostStore::Bytes(const HostTarget& t, std::string_view b) {
  if (t.mode == HostTarget::Self) return t.node->SetBinary(b, true);
  Made(t, TypeBinary)->SetBinary(b, true);
}

void HostStore::Record(const HostTarget& t, JexValue* v) {
  // A null record leaves the target as it was: an existing member is neither removed nor set to
  // null.
  if (!v) return;
  if (t.mode == HostTarget::Self) return t.node->CopyFrom(v, nullptr);
  Hang(t, v);
}

void HostStore::RecordCopy(const HostTarget& t, const JexValue& v) {
  if (t.mode == HostTarget::Self) return t.node->CopyFrom(const_cast<JexValue*>(&v), nullptr);
  JexRef r = JexValue::shallowCopy(v, t.cache);
  Hang(t, r.get());
}

void HostStore::KeyValue(const HostTarget& t, const utils::Key& k) {
  using K = utils::Key::Kind;
  switch (k.kind()) {
    case K::Int: return Int(t, k.AsInt());
    // The cast keeps the bits, so a value above the int64 range turns negative: 2^64 - 1 is stored
    // as -1.
    case K::Uint: return Int(t, static_cast<int64_t>(k.AsUint()));
    case K::Float: return Double(t, k.AsFloat());
    case K::Bool: return Bool(t, k.AsBool());
    case K::String: return Text(t, k.AsString());
    default: return;  // none, or an object known only by its address
  }
}

void HostStore::Any(const HostTarget& t, const std::any& v) {
  using host_detail::Store;
  if (!v.has_value()) return;
// The pointer form of any_cast gives null on a mismatch and matches the exact type only, without
// conversions. That is why long and long long each need a case even where both have 64 bits.
#define JEX_ANY_CASE(T)                                 \
  if (auto* p = std::any_cast<T>(&v)) return Store(t, *p);
  JEX_ANY_CASE(bool)
  JEX_ANY_CASE(int)
  JEX_ANY_CASE(long)
  JEX_ANY_CASE(long long)
  JEX_ANY_CASE(unsigned)
  JEX_ANY_CASE(unsigned long)
  JEX_ANY_CASE(unsigned long long)
  JEX_ANY_CASE(short)
  JEX_ANY_CASE(unsigned short)
  JEX_ANY_CASE(signed char)
  JEX_ANY_CASE(unsigned char)
  JEX_ANY_CASE(char)
  JEX_ANY_CASE(float)
  JEX_ANY_CASE(double)
  JEX_ANY_CASE(std::string)
  JEX_ANY_CASE(std::string_view)
  JEX_ANY_CASE(const char*)
  JEX_ANY_CASE(std::string*)
  JEX_ANY_CASE(utils::Time)
  JEX_ANY_CASE(std::vector<uint8_t>)
  JEX_ANY_CASE(JexValue*)
  JEX_ANY_CASE(JexRef)
  JEX_ANY_CASE(utils::Key)
  using AnyMap = std::map<std::string, std::any>;
  using AnyHashMap = std::unordered_map<std::string, std::any>;
  using TextMap = std::map<std::string, std::string>;
  using IntMap = std::map<std::string, int64_t>;
  JEX_ANY_CASE(AnyMap)
  JEX_ANY_CASE(AnyHashMap)
  JEX_ANY_CASE(TextMap)
  JEX_ANY_CASE(IntMap)
  JEX_ANY_CASE(std::vector<std::any>)
  JEX_ANY_CASE(std::vector<std::string>)
#undef JEX_ANY_CASE
  if (HostAnyStore fn = FindHostAnyStore(v.type())) fn(t, v);
}

JexValue* HostStore::Object(const HostTarget& t) {
  // Checked before the node is touched, so a value that is too deep throws without resetting this
  // node.
  CheckDepth(t);
  if (t.mode != HostTarget::Self) return Made(t, TypeObject);
  t.node->Reset(TypeObject);
  t.node->SettleNew(t.node);
  return t.node;
}

JexValue* HostStore::Array(const HostTarget& t) {
  CheckDepth(t);
  if (t.mode != HostTarget::Self) return Made(t, TypeArray);
  t.node->Reset(TypeArray);
  return t.node;
}

void HostStore::TextMember(const HostTarget& obj, std::string_view k, std::string_view s) {
  obj.node->SetKeyCached(k, TypeString, obj.cache)->SetString(s);
}

void HostStore::IntMember(const HostTarget& obj, std::string_view k, int64_t v) {
  obj.node->SetKeyCached(k, TypeInt, obj.cache)->SetInt(v);
}

void HostStore::TextElement(const HostTarget& arr, int64_t i, std::string_view s) {
  arr.node->SetIndexCached(i, TypeString, arr.cache)->SetString(s);
}

void HostStore::NullElement(const HostTarget& arr, int64_t i) {
  arr.node->SetIndexCached(i, TypeNull, arr.cache);
}

// Copies one level: the new node gets its own keys, text or bytes, while its members and elements
// are the same nodes as in v, held through ValRef::Make.
JexRef JexValue::shallowCopy(const JexValue& v, jexsvalue::ValueCache* c) {
  JexRef r = getValue(c, v.DataType_);
  JexValue* n = r.get();
  n->ExtType = v.ExtType;
  switch (v.DataType_) {
    case TypeObject: {
      // The keys are copied as they stand, so the flag must come along, or a later lookup would
      // unescape finished keys a second time.
      n->p_.obj.keysUnescaped_ = v.p_.obj.keysUnescaped_;
      for (size_t i = 0; i < v.p_.obj.Count(); i++) {
        const strkv& from = v.p_.obj.At(i);
        strkv& kv = n->p_.obj.getKv();
        // Set copies the bytes, since the source key may be a view of text that ends before the
        // copy does.
        kv.K.Set(from.K.view());
        kv.V = ValRef::Make(n, from.V.get());
      }
      break;
    }
    case TypeArray:
      for (size_t i = 0; i < v.p_.arr.Count(); i++) n->p_.arr.Append(ValRef::Make(n, v.p_.arr.At(i).get()));
      break;
    case TypeString:
    case TypeRawString: n->p_.str.Set(v.p_.str.view()); break;
    case TypeBinary:
    case TypeExt: n->p_.bin.Set(v.p_.bin.view()); break;
    default: n->simpleV.bits = v.simpleV.bits; break;
  }
  return r;
}

}  // namespace jexsvalue

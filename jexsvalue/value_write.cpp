// The setters of JexValue: scalars, members and elements by key, index and
// path, records hung in by reference, insertion and removal.
#include <charconv>
#include <unordered_set>
#include <vector>

#include "jexvalue.h"
#include "numparse.h"
#include "valuecache.h"

namespace jexsvalue {

namespace {

// Where writes aimed at a shared record go: a record of this thread that is
// attached to nothing and emptied on every such write.
JexValue* Scratch() {
  thread_local JexRef scratch;
  if (!scratch) scratch = getValue(nullptr, TypeNull);
  // Emptied at each call, so a node handed out from under this record is good only until the next
  // write aimed at a shared record on the same thread.
  scratch->Reset(TypeNull);
  return scratch.get();
}

// A new record of type t for holder, from cache c (or standalone).
ValRef NewChild(const JexValue* holder, jexsvalue::ValueCache* c, ValueType t) {
  // A record from the holder's own slab is linked as such; one from another cache, or a standalone
  // one, goes through Adopt.
  if (c && c == holder->Slab()) return ValRef::SameSlab(c->TakeRecord(t));
  return ValRef::Adopt(holder, getValue(c, t));
}

// Whether target is v or lies below it. Nodes reached twice are walked once.
bool Reaches(JexValue* v, const JexValue* target) {
  auto container = [](const JexValue* n) { return n->Type() == TypeObject || n->Type() == TypeArray; };
  if (v == target) return true;
  if (!container(v)) return false;
  // An explicit list instead of recursion, so a deep tree cannot exhaust the call stack.
  std::vector<JexValue*> todo{v};
  std::unordered_set<const JexValue*> seen{v};
  while (!todo.empty()) {
    JexValue* n = todo.back();
    todo.pop_back();
    for (int64_t i = 0, count = n->Count(); i < count; i++) {
      JexValue* c = n->ValueByIndex(i);
      if (!c) continue;
      if (c == target) return true;
      // Only containers are queued; scalars have already been compared with target and have
      // nothing below them.
      if (container(c) && seen.insert(c).second) todo.push_back(c);
    }
  }
  return false;
}

// A node hung below itself would make a cycle that no count can free.
void CheckNoCycle(const JexValue* holder, JexValue* v) {
  // The search runs from v downwards, so its cost grows with the tree being hung in, not with the
  // holder's; a scalar v is settled by one comparison.
  if (Reaches(v, holder)) throw utils::Panic("jexsvalue: a value cannot be hung below itself");
}

bool IsNumberKind(ValueType t) {
  return t == TypeInt || t == TypeFloat || t == TypeDouble || t == TypeDateTime;
}

}  // namespace

// ---- scalars ----

void JexValue::SetInt(int64_t v) {
  if (IsShared()) return;
  // A string node stays a string and takes the number as decimal text: SetInt(42) leaves "42". The
  // longest int64 text has 20 characters, so the buffer suffices.
  if (DataType_ == TypeString) {
    char buf[24];
    p_.str.Set({buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf)});
    return;
  }
  if (DataType_ != TypeInt) Reset(TypeInt);
  simpleV.i = v;
}

void JexValue::SetString(std::string_view s) {
  if (IsShared()) return;
  if (DataType_ != TypeString) Reset(TypeString);
  p_.str.Set(s);
}

void JexValue::SetFloat(float f) {
  if (IsShared()) return;
  if (DataType_ != TypeFloat) Reset(TypeFloat);
  // The float covers only part of the storage; clearing the rest first keeps stale bits out of
  // copies, which carry the whole of bits.
  simpleV.bits = 0;
  simpleV.f = f;
}

void JexValue::SetDouble(double d) {
  if (IsShared()) return;
  // A date node keeps its type and takes d as a day number: 2.5 becomes noon of 1900-01-01.
  // SetDelphiTime likewise leaves a double node a double.
  if (DataType_ != TypeDouble && DataType_ != TypeDateTime) Reset(TypeDouble);
  simpleV.d = d;
}

void JexValue::SetDelphiTime(TDateTime d) {
  if (IsShared()) return;
  if (DataType_ != TypeDouble && DataType_ != TypeDateTime) Reset(TypeDateTime);
  simpleV.d = d;
}

void JexValue::SetTime(const utils::Time& t) { SetDelphiTime(Time2DelphiTime(t)); }

void JexValue::SetBool(bool b) {
  // Only a node that already holds a number or date changes, to 1 or 0. Strings, nulls and
  // containers stay as they are; SetKeyBool is the way to store a real true or false.
  if (IsShared() || !IsNumberKind(DataType_)) return;
  switch (DataType_) {
    case TypeInt: simpleV.i = b ? 1 : 0; break;
    case TypeFloat:
      simpleV.bits = 0;
      simpleV.f = b ? 1.0f : 0.0f;
      break;
    default: simpleV.d = b ? 1.0 : 0.0; break;
  }
}

// ---- members and elements with a wanted type ----

JexValue* JexValue::SetKeyCached(std::string_view key, ValueType t, jexsvalue::ValueCache* c) {
  if (IsShared()) return Scratch()->SetKeyCached(key, t, nullptr);
  if (DataType_ == TypeArray) {
    // On an array the key is read as an index, so "2" means element 2. Since -1 also marks a text
    // that is no number, the key "-1" falls through and turns the array into an object, while "-5"
    // reaches SetIndexCached and is appended.
    const int64_t i = JexCommonLib::StrToIntDef(key, -1);
    if (i != -1) return SetIndexCached(i, t, ValueCache());
  }
  if (DataType_ != TypeObject) {
    Reset(TypeObject);
    SettleNew(this);
  }
  VObject& o = p_.obj;
  const int64_t at = o.indexByName(key);
  if (at < 0) {
    ValRef r = NewChild(this, c, t);
    strkv& kv = o.getKv();
    kv.K.Set(key);
    kv.V = r;
    SettleNew(r.get());
    return r.get();
  }
  ValRef& slot = o.At(static_cast<size_t>(at)).V;
  JexValue* v = slot.get();
  // A shared record serves other holders too and cannot be retyped, so the slot gets a fresh one.
  // An own record is retyped in place below, which keeps pointers to it valid; if its type already
  // fits, its content stays.
  if (!v || v->IsShared()) {
    ValRef r = NewChild(this, c, t);
    slot.Drop();
    slot = r;
    SettleNew(r.get());
    return r.get();
  }
  if (v->Type() != t) {
    v->Reset(t);
    SettleNew(v);
  }
  return v;
}

JexValue* JexValue::SetIndexCached(int64_t i, ValueType t, jexsvalue::ValueCache* c) {
  if (IsShared()) return Scratch()->SetIndexCached(i, t, nullptr);
  if (DataType_ != TypeArray) Reset(TypeArray);
  ElemList& a = p_.arr;
  // An index outside the list, negative or too large, appends without filling the gap: index 10 on
  // three elements lands at 3.
  if (i >= 0 && i < static_cast<int64_t>(a.Count())) {
    ValRef& slot = a.At(static_cast<size_t>(i));
    JexValue* v = slot.get();
    // Tested before the shared check, so a shared record of the wanted type is returned itself,
    // and setters called on it do nothing.
    if (v && v->Type() == t) return v;
    if (!v || v->IsShared()) {
      ValRef r = NewChild(this, c, t);
      slot.Drop();
      slot = r;
      SettleNew(r.get());
      return r.get();
    }
    v->Reset(t);
    SettleNew(v);
    return v;
  }
  ValRef r = NewChild(this, c, t);
  a.Append(r);
  SettleNew(r.get());
  return r.get();
}

JexValue* JexValue::InsertValue(int64_t i, ValueType t) {
  if (IsShared()) return Scratch()->InsertValue(i, t);
  if (DataType_ != TypeArray) Reset(TypeArray);
  JexRef made = NewValue(t);
  JexValue* v = made.get();
  ValRef r = ValRef::Adopt(this, std::move(made));
  ElemList& a = p_.arr;
  // A negative index inserts at the front here, whereas SetIndexCached appends for it.
  if (i < 0) i = 0;
  if (i < static_cast<int64_t>(a.Count()))
    a.Insert(static_cast<size_t>(i), r);
  else
    a.Append(r);
  SettleNew(v);
  return v;
}

JexValue* JexValue::ForcePath(ValueType t, std::span<const std::string_view> keys) {
  if (keys.empty()) return this;
  JexValue* cur = this;
  if (IsShared()) {
    cur = Scratch();
    cur->Reset(TypeObject);
  }
  // Walks every key but the last, entering containers that exist and making objects for the rest.
  // With keys a, b, c and TypeInt on an empty object, a and b become objects and c the integer
  // returned.
  for (size_t j = 0; j + 1 < keys.size(); j++) {
    const std::string_view k = keys[j];
    JexValue* child = cur->ValueByName(k);
    if (child && (child->Type() == TypeObject || child->Type() == TypeArray)) {
      cur = child;
      continue;
    }
    if (cur->Type() == TypeArray) {
      const int64_t i = JexCommonLib::StrToIntDef(k, -1);
      if (i >= 0) {
        cur = cur->SetIndexCached(i, TypeObject, cur->ValueCache());
        continue;
      }
    }
    // Reached with an array when the key is no usable index: its elements are given up for an
    // object.
    if (cur->Type() != TypeObject) {
      cur->Reset(TypeObject);
      cur->SettleNew(cur);
    }
    cur = cur->SetKeyCached(k, TypeObject, cur->ValueCache());
  }
  return cur->SetKeyCached(keys.back(), t, cur->ValueCache());
}

// ---- records hung in by reference ----

void JexValue::SetKeyValue(std::string_view key, JexValue* v) {
  if (!v || IsShared()) return;
  if (DataType_ == TypeArray) {
    const int64_t i = JexCommonLib::StrToIntDef(key, -1);
    if (i != -1) return SetIndexValue(i, v);
  }
  // Checked before anything is changed, so a refused value leaves this node as it was.
  CheckNoCycle(this, v);
  SettleNew(v);
  // The reference is taken before the node is retyped: v may hang below it.
  ValRef r = ValRef::Make(this, v);
  if (DataType_ != TypeObject) {
    Reset(TypeObject);
    SettleNew(this);
  }
  VObject& o = p_.obj;
  const int64_t at = o.indexByName(key);
  if (at < 0) {
    strkv& kv = o.getKv();
    kv.K.Set(key);
    kv.V = r;
    return;
  }
  ValRef& slot = o.At(static_cast<size_t>(at)).V;
  // The slot is overwritten before the old value is dropped. The new reference already counts, so
  // v survives even if it is the old value or hangs below it.
  ValRef old = slot;
  slot = r;
  old.Drop();
}

void JexValue::SetIndexValue(int64_t i, JexValue* v) {
  if (!v || IsShared()) return;
  CheckNoCycle(this, v);
  SettleNew(v);
  // Taken before the Reset, which would otherwise release v when it is a member of this very node.
  ValRef r = ValRef::Make(this, v);
  if (DataType_ != TypeArray) Reset(TypeArray);
  ElemList& a = p_.arr;
  if (i >= 0 && i < static_cast<int64_t>(a.Count())) {
    ValRef& slot = a.At(static_cast<size_t>(i));
    ValRef old = slot;
    slot = r;
    old.Drop();
    return;
  }
  a.Append(r);
}

// ---- typed shortcuts ----

#define JEX_TYPED_SETTERS(Name, Arg, Type, Setter)                       \
  JexValue* JexValue::SetKey##Name(std::string_view key, Arg x) {        \
    JexValue* v = SetKey(key, Type);                                      \
    v->Setter(x);                                                         \
    return v;                                                             \
  }                                                                       \
  JexValue* JexValue::SetIndex##Name(int64_t i, Arg x) {                 \
    JexValue* v = SetIndex(i, Type);                                      \
    v->Setter(x);                                                         \
    return v;                                                             \
  }
// The node gets its type before the setter runs, so the setter's special cases do not apply:
// SetKeyInt on a string member yields an integer, not decimal text.
JEX_TYPED_SETTERS(String, std::string_view, TypeString, SetString)
JEX_TYPED_SETTERS(Int, int64_t, TypeInt, SetInt)
JEX_TYPED_SETTERS(Float, float, TypeFloat, SetFloat)
JEX_TYPED_SETTERS(Double, double, TypeDouble, SetDouble)
JEX_TYPED_SETTERS(Time, const utils::Time&, TypeDateTime, SetTime)
#undef JEX_TYPED_SETTERS

JexValue* JexValue::SetKeyBool(std::string_view key, bool b) {
  // Hangs in the shared record, so an integer member is replaced by true rather than set to 1. The
  // returned node is that shared record and ignores later setters.
  JexValue* v = b ? valueTrue : valueFalse;
  SetKeyValue(key, v);
  return v;
}

JexValue* JexValue::SetIndexBool(int64_t i, bool b) { return SetIndex(i, b ? TypeTrue : TypeFalse); }

// ---- removal ----

void JexValue::RemoveKey(std::string_view key) {
  if (DataType_ == TypeObject) p_.obj.Remove(key);
}

JexRef JexValue::ExtractValue(std::string_view key) {
  if (DataType_ != TypeObject) return {};
  return p_.obj.ExtractValue(key);
}

void JexValue::RemoveIndex(int64_t i) {
  // The range is tested while i is still signed; a negative index cast to size_t would become a
  // huge position.
  if (DataType_ == TypeArray && i >= 0 && i < static_cast<int64_t>(p_.arr.Count()))
    p_.arr.RemoveAt(static_cast<size_t>(i));
}

}  // namespace jexsvalue

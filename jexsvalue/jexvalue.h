// JexValue: one node of a dynamic value tree (object with ordered members,
// array, string, number, date-time, bytes, literal). Every configuration,
// request, reply, row and message is held as such a tree.
//
// Memory: every node counts the references to it (handles, members and
// elements) and is freed when the last one goes; trees end (a node is never
// hung below itself), so no set of nodes can keep itself alive and no
// sequence of calls leaves memory that outlives every handle. A node taken
// from a ValueCache slab lives in the slab: its count only decides when its
// place is handed out again, and the slab itself lives while anything from
// outside refers to one of its nodes (see valuecache.h); dropping the last
// such reference releases a whole parsed tree at once. The five shared
// records (valueNull, valueTrue, valueFalse, valueNaN, valueInf) are
// immortal and never changed. A node may hang in several places and trees
// at once.
//
// Threads: counts are atomic, so handles on a tree may be dropped from any
// thread. A tree has no lock and is used by one thread at a time, because
// reads normalise it in place (a raw string is resolved at its first text
// read; a lookup that misses, Items, Equal and the writers unescape the keys
// of an object). A tree that several threads read at once (the configuration,
// resource definitions) is settled once after loading, before it is shared:
// Settle() does every such normalisation up front, after which no read of the
// tree writes to it (not even a flag) and any number of threads may read it.
// Writes stay with one thread while nobody reads; the setters, whole-tree
// writes and loads keep a settled node settled: a key added to a settled
// object is plain text, held and found as given (never unescaped), and nodes
// they make, hang in, copy or read in are settled on the way. Reset, the
// readers called directly (parseJson2Value, ...) and the raw parts (obj(),
// str(), getKv, ...) do not: call Settle() again after changing a settled
// tree through them.
//
// Building a tree the way a reader does, without reference-count traffic:
// take the root from a slab (getCache, then getValue), further nodes with
// ValueCache::TakeRecord, append members with VObject::getKv (key by
// JStr::SetView into the input or into ValueCache::CopyText, value by
// ValRef::SameSlab) and elements with ElemList::Append(ValRef::SameSlab(..));
// the shared records are linked the same way. A node taken with TakeRecord
// is born with the one reference that SameSlab hands to its holder.
// Standalone nodes are linked with ValRef::Adopt (or Make, which takes a new
// count).
#pragma once

#include <atomic>
#include <concepts>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "error.h"
#include "jexstr.h"
#include "jsonescape.h"
#include "tdatetime.h"

namespace jexsvalue {

using JexCommonLib::EscapeAll;
using JexCommonLib::EscapeControl;
using JexCommonLib::EscapeNone;
using JexCommonLib::JsonEscapeStyle;

// The one-byte kind of a node; the numbers are fixed.
enum ValueType : uint8_t {
  TypeObject = 0,
  TypeArray = 1,
  TypeString = 2,
  TypeRawString = 3,  // text as it stood in JSON, escapes not resolved
  TypeInt = 4,
  TypeFloat = 5,
  TypeDouble = 6,
  TypeDateTime = 7,
  TypeBinary = 8,
  TypeExt = 9,
  TypeNull = 10,
  TypeTrue = 11,
  TypeFalse = 12,
  TypeNaN = 13,
  TypeInf = 14,
};

class JexValue;
class ValueCache;
class ReapScope;

void RetainValue(JexValue* v);
void ReleaseValue(JexValue* v);
// Drops a reference held by a node of v's own slab.
void DropInternal(JexValue* v);

// What MergeWith does with a member present in both trees; any other value
// keeps the existing member.
enum MergeOp : uint8_t { MergeKeep = 0, MergeReplace = 1, MergeCombine = 2 };
// Asked for each member present in both trees, with its key path ("a" for a
// member of the top object, "a/b" below it), the existing and the new value.
using MergeFunc = std::function<MergeOp(std::string_view path, JexValue* existing, JexValue* incoming)>;

// An owning reference to a node.
class JexRef {
 public:
  JexRef() = default;
  JexRef(std::nullptr_t) {}
  // Takes a new count on v.
  explicit JexRef(JexValue* v) : p_(v) {
    if (p_) RetainValue(p_);
  }
  // Takes over a count the caller already holds.
  static JexRef Adopt(JexValue* v) {
    JexRef r;
    r.p_ = v;
    return r;
  }
  JexRef(const JexRef& o) : JexRef(o.p_) {}
  JexRef(JexRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  JexRef& operator=(JexRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~JexRef() {
    if (p_) ReleaseValue(p_);
  }

  JexValue* get() const { return p_; }
  JexValue* operator->() const { return p_; }
  JexValue& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // Gives up the count without releasing it.
  JexValue* release() { return std::exchange(p_, nullptr); }
  friend bool operator==(const JexRef& a, const JexRef& b) { return a.p_ == b.p_; }
  friend bool operator==(const JexRef& a, const JexValue* b) { return a.p_ == b; }

 private:
  JexValue* p_ = nullptr;
};

// A reference held by an object member or array element. It always counts
// on its node; counted() tells that it also counts on the node's slab (a
// reference from outside that slab). A trivial type; the holder drops it
// explicitly.
class ValRef {
 public:
  JexValue* get() const { return reinterpret_cast<JexValue*>(bits_ & ~uintptr_t{1}); }
  bool counted() const { return bits_ & 1; }
  explicit operator bool() const { return bits_ != 0; }

  // A reference from holder to v, counted when the rule asks for it.
  static ValRef Make(const JexValue* holder, JexValue* v);
  // The same, taking over the count that r holds.
  static ValRef Adopt(const JexValue* holder, JexRef&& r);
  // A reference to a node just taken with ValueCache::TakeRecord from the
  // holder's own slab, taking over the reference it was born with, or to a
  // shared record (what the JSON reader stores).
  static ValRef SameSlab(JexValue* v) {
    ValRef r;
    r.bits_ = reinterpret_cast<uintptr_t>(v);
    return r;
  }
  // An owning reference to the target (a new count).
  JexRef ToRef() const { return JexRef(get()); }
  // Takes the reference out as an owning one; this becomes none.
  JexRef Take();
  // Releases the reference; this becomes none.
  void Drop();

 private:
  uintptr_t bits_;
};

// One member: the key (as read from JSON until the object's keys are
// unescaped) and the value.
struct strkv {
  JStr K;
  ValRef V;

  std::string_view Key() const { return K.view(); }
  JexValue* Value() const { return V.get(); }
};

// The ordered member list of an object. Duplicate keys are kept; every lookup
// finds the first entry with the key. Lookups compare the stored keys as they
// stand first and unescape all keys only when that finds nothing (or the key
// asked for holds a backslash), so documents without escaped keys are never
// unescaped. A trivial type inside JexValue; only JexValue creates and frees it.
class VObject {
 public:
  size_t Count() const { return n_; }
  strkv& At(size_t i) { return kvs_[i]; }
  const strkv& At(size_t i) const { return kvs_[i]; }
  bool keysUnescaped() const { return keysUnescaped_; }

  // Position of the first member with key k, or -1.
  int64_t indexByName(std::string_view k);
  // Value of the first member with key k, or none.
  JexValue* ValueByName(std::string_view k);
  // Removes the first member with key k (the later ones move up).
  void Remove(std::string_view k);
  // Removes the first member with key k and hands its value over; none when
  // there is no such member.
  JexRef ExtractValue(std::string_view k);
  // Brings every key into unescaped form (once).
  void UnEscapestrs();
  // Appends an empty member (no key, no value) for the caller to fill:
  // the key first, then the value (ValRef::Make / Adopt / SameSlab).
  strkv& getKv();

 private:
  friend class JexValue;
  friend class jexsvalue::ValueCache;
  void Init(size_t cap);
  void FreeAll();
  void ClearKeep();
  // Empties the list without dropping the references (a slab let them go
  // or forgets them); keys are freed, the room is kept.
  void Forget() {
    for (uint32_t i = 0; i < n_; i++) kvs_[i].K.Release();
    n_ = 0;
    keysUnescaped_ = false;
  }
  // Lets go the references that count on other slabs, forgets the others.
  void Abandon();
  void RemoveAt(size_t i);
  int64_t Scan(std::string_view k) const;

  strkv* kvs_;
  uint32_t n_;
  uint32_t cap_;
  bool keysUnescaped_;
};

// The element list of an array; an element may be none (written as null).
class ElemList {
 public:
  size_t Count() const { return n_; }
  ValRef& At(size_t i) { return data_[i]; }
  const ValRef& At(size_t i) const { return data_[i]; }
  // Appends r (already made for the holding array).
  void Append(ValRef r);
  // Inserts r at i (i <= Count(), else a Panic).
  void Insert(size_t i, ValRef r);
  // Drops the element at i (i < Count(), else a Panic); the later ones move up.
  void RemoveAt(size_t i);

 private:
  friend class JexValue;
  friend class jexsvalue::ValueCache;
  void Init(size_t cap);
  void FreeAll();
  void ClearKeep();
  void Abandon();
  void Grow();

  ValRef* data_;
  uint32_t n_;
  uint32_t cap_;
};

// Bytes of a TypeBinary or TypeExt node: a copy of its own, or a view of
// bytes the caller keeps alive and unchanged. A trivial type: the owner calls
// Release().
class BinBuf {
 public:
  std::string_view view() const { return {reinterpret_cast<const char*>(p_), n_}; }
  size_t size() const { return n_; }
  bool is_view() const { return cap_ == 0 && n_ != 0; }
  // Copies b into the buffer's own storage (its room reused when it fits).
  void Set(std::string_view b) { Replace(0, b); }
  // Keeps the first `keep` bytes and puts a copy of b after them, in own
  // storage (a view is copied first). b may lie in the buffer itself.
  void Replace(size_t keep, std::string_view b);
  // Refers to b without copying.
  void SetView(std::string_view b);
  // Sets the first byte (the buffer must hold one); a view is copied first,
  // so the viewed bytes are never written.
  void SetFirst(uint8_t c);
  void Release();

 private:
  uint8_t* p_;
  size_t n_;
  size_t cap_;  // room of own storage; 0 for a view or nothing
};

class JexValue {
 public:
  union Simple {
    int64_t i;
    float f;
    double d;
    uint64_t bits;
  };

  constexpr JexValue() : p_{} {}
  // A shared (immortal) record of type t.
  constexpr JexValue(ValueType t, bool immortal)
      : DataType_(t), flags_(immortal ? kImmortal : uint8_t{0}), p_{} {}
  JexValue(const JexValue&) = delete;
  JexValue& operator=(const JexValue&) = delete;

  // ---- Model ----
  ValueType Type() const { return DataType_; }
  // The slab this node owns (only the root of a pooled tree has one); new
  // members of the root are taken from it.
  jexsvalue::ValueCache* ValueCache() const { return (flags_ & kOwnsCache) ? slab_ : nullptr; }
  // The slab this node belongs to, or none for a standalone node.
  jexsvalue::ValueCache* Slab() const { return slab_; }
  bool IsShared() const { return flags_ & kImmortal; }
  // Whether Settle() reached this node (see the header comment).
  bool IsSettled() const { return flags_ & kSettled; }
  // Resolves every raw string and unescapes the keys of every object below
  // and at this node, once, and marks the nodes settled; reads of the tree
  // write nothing afterwards. A settled part is walked without a write, so
  // calling it again is safe even while other threads read that part. Shared
  // records are left alone. A Panic beyond kMaxNestingDepth levels.
  void Settle();

  // Makes the node an empty node of type t (a shared record stays as it is).
  // An object or array keeps the room of its list when it stays one.
  // Inline for the common scalar to scalar case (recycled slab nodes).
  void Reset(ValueType t) {
    const bool scalarNow = DataType_ != TypeObject && DataType_ != TypeArray && DataType_ != TypeBinary &&
                           DataType_ != TypeExt && !(flags_ & kImmortal);
    if (scalarNow && t != TypeObject && t != TypeArray) {
      if (DataType_ == TypeString || DataType_ == TypeRawString) p_.str.Release();
      p_ = Payload{};
      DataType_ = t;
      ExtType = 0;
      simpleV.bits = 0;
      return;
    }
    ResetSlow(t);
  }
  // Empties the node, keeping its type. On a root that owns a slab the slab
  // is rewound to the root when nothing outside refers to its other nodes;
  // otherwise they are let go one by one and the ones still held stay valid.
  void Clear();

  // The parts of each kind; none when the node is of another kind.
  VObject* fobject() { return DataType_ == TypeObject ? &p_.obj : nullptr; }
  ElemList* farr() { return DataType_ == TypeArray ? &p_.arr : nullptr; }
  JStr* fstrvalue() {
    return (DataType_ == TypeString || DataType_ == TypeRawString) ? &p_.str : nullptr;
  }
  BinBuf* fbinary() { return (DataType_ == TypeBinary || DataType_ == TypeExt) ? &p_.bin : nullptr; }
  // Unchecked forms for code that has tested the type.
  VObject& obj() { return p_.obj; }
  ElemList& arr() { return p_.arr; }
  JStr& str() { return p_.str; }
  const JStr& str() const { return p_.str; }
  BinBuf& bin() { return p_.bin; }

  // The 8-byte number of TypeInt, TypeFloat, TypeDouble and TypeDateTime.
  Simple simpleV{};
  // Sub-kind kept for the BSON codec; 0 for every other maker.
  uint8_t ExtType = 0;

  // ---- Reads (no read fails; see the getters' fallbacks) ----
  // Text form; a raw string is resolved and becomes a TypeString.
  std::string String();
  int64_t Int() const;
  bool Bool() const;
  double Double() const;
  float Float() const;
  TDateTime DateTime() const;
  // A point in time: strings read in UTC, numbers as day counts made local
  // times; the zero time for every other kind.
  utils::Time GoTime() const;
  // Members of an object, elements of an array, else 0.
  int64_t Count() const;

  // ---- Bytes (binary_value.cpp) ----
  // TypeBinary holds plain bytes (ExtType 7: a 12-byte object id, 19: a
  // 16-byte decimal128); TypeExt holds an extension code byte followed by its
  // payload (empty: no code yet).
  // The code byte of a TypeExt holding one, else 0.
  uint8_t BinExtType() const;
  // Payload bytes: all of a TypeBinary, those after the code of a TypeExt.
  int64_t BinLen() const;
  // TypeExt only: sets (or adds) the code byte.
  void SetExtType(uint8_t code);
  // The payload (the node's storage, not a copy); empty for other kinds.
  std::string_view Binary() const;
  // TypeBinary: copies b (copy) or refers to the caller's bytes, which must
  // then outlive the node unchanged. TypeExt with a code: the payload after
  // the code becomes a copy of b. Empty TypeExt: becomes a TypeBinary first.
  // Other kinds are left alone.
  void SetBinary(std::string_view b, bool copy);
  // Writes the payload to the file (created or truncated, mode 0644); other
  // kinds touch no file.
  utils::Error SaveBinaryToFile(const std::string& path) const;
  // Replaces the payload by the file's content; a read error leaves the node
  // as it was. Other kinds read nothing.
  utils::Error SetBinaryFromFile(const std::string& path);

  // Object: the first member with the key; array: the element whose position
  // the key gives in decimal; else none.
  JexValue* ValueByName(std::string_view key);
  JexValue* Find(std::string_view key) { return ValueByName(key); }
  JexValue* ValueByIndex(int64_t i);
  // The key at position i as stored (not unescaped); empty when none.
  std::string KeyNameByIndex(int64_t i);
  // Object: (unescaped key, value) at i; array: ("", element); else ("", none).
  std::pair<std::string, JexValue*> Items(int64_t i);
  // Each key looked up with ValueByName in turn; the node itself for no key.
  JexValue* ValueByPath(std::span<const std::string_view> keys);
  template <class... K>
    requires(std::convertible_to<const K&, std::string_view> && ...)
  JexValue* ValueByPath(const K&... keys) {
    const std::string_view ks[] = {std::string_view(keys)..., {}};
    return ValueByPath(std::span<const std::string_view>(ks, sizeof...(K)));
  }
  // Calls fn(key as stored, value) for each member or (empty key, element),
  // until fn returns false.
  void Visit(const std::function<bool(std::string_view, JexValue*)>& fn);

  // Lookup-and-read families: the getter on the node found, the default when
  // none is found (a node of another kind gives the getter's fallback).
#define JEX_BY_PATH(Name, T, R, Get)                                                \
  R Name(T def, std::span<const std::string_view> keys) {                          \
    JexValue* v = ValueByPath(keys);                                               \
    return v ? R(v->Get()) : R(def);                                               \
  }                                                                                \
  template <class... K>                                                            \
    requires(std::convertible_to<const K&, std::string_view> && ...)               \
  R Name(T def, const K&... keys) {                                                \
    const std::string_view ks[] = {std::string_view(keys)..., {}};                 \
    return Name(def, std::span<const std::string_view>(ks, sizeof...(K)));         \
  }
  JEX_BY_PATH(StringByPath, std::string_view, std::string, String)
  JEX_BY_PATH(BoolByPath, bool, bool, Bool)
  JEX_BY_PATH(IntByPath, int64_t, int64_t, Int)
  JEX_BY_PATH(FloatByPath, float, float, Float)
  JEX_BY_PATH(DoubleByPath, double, double, Double)
  JEX_BY_PATH(DateTimeByPath, TDateTime, TDateTime, DateTime)
  JEX_BY_PATH(GoTimeByPath, const utils::Time&, utils::Time, GoTime)
#undef JEX_BY_PATH

#define JEX_BY_KEY(Name, T, R, Get)          \
  R Name(std::string_view key, T def) {      \
    JexValue* v = ValueByName(key);          \
    return v ? R(v->Get()) : R(def);         \
  }
  JEX_BY_KEY(StringByName, std::string_view, std::string, String)
  JEX_BY_KEY(IntByName, int64_t, int64_t, Int)
  JEX_BY_KEY(BoolByName, bool, bool, Bool)
  JEX_BY_KEY(FloatByName, float, float, Float)
  JEX_BY_KEY(DoubleByName, double, double, Double)
  JEX_BY_KEY(AsString, std::string_view, std::string, String)
  JEX_BY_KEY(AsBool, bool, bool, Bool)
  JEX_BY_KEY(AsInt, int64_t, int64_t, Int)
  JEX_BY_KEY(AsInt64, int64_t, int64_t, Int)
  JEX_BY_KEY(AsFloat, float, float, Float)
  JEX_BY_KEY(AsDouble, double, double, Double)
  JEX_BY_KEY(AsDateTime, TDateTime, TDateTime, DateTime)
#undef JEX_BY_KEY

  // The member's DateTime, the default taken through a day number when the
  // member is missing; the result is made a local time.
  utils::Time TimeByName(std::string_view key, const utils::Time& def);

#define JEX_BY_INDEX(Name, T, R, Get)  \
  R Name(int64_t i, T def) {           \
    JexValue* v = ValueByIndex(i);     \
    return v ? R(v->Get()) : R(def);   \
  }
  JEX_BY_INDEX(IntByIndex, int64_t, int64_t, Int)
  JEX_BY_INDEX(StringByIndex, std::string_view, std::string, String)
  JEX_BY_INDEX(BoolByIndex, bool, bool, Bool)
  JEX_BY_INDEX(FloatByIndex, float, float, Float)
  JEX_BY_INDEX(DoubleByIndex, double, double, Double)
#undef JEX_BY_INDEX

  // ---- JSON text ----
  // Appends the node as JSON (indented or compact) to buf.
  std::string& ToJson(bool indent, JsonEscapeStyle style, bool dateForm, std::string& buf);

  // ---- Reading whole documents (value_codecs.cpp) ----
  // Each empties the node (Clear) and reads one document into it; the node
  // takes the type read. On an error the node keeps what was read so far.
  // Nested records come from the node's own ValueCache() when it has one.

  // One JSON value after optional white space; text after it is not
  // examined. share: texts refer to one copy of the input kept by the cache.
  utils::Error LoadFromJson(std::string_view data, bool share);
  // One MessagePack value; share as for JSON.
  utils::Error LoadFromMsgPack(std::string_view data, bool share);
  // A YAML document: the node becomes an array when the first byte that is
  // not white space is "-", else an object; blank input leaves the node
  // emptied, of its type.
  utils::Error LoadFromYaml(std::string_view data);
  // Appends the node as MessagePack to buf.
  std::string& ToMsgPack(std::string& buf);
  // One BSON document (the node becomes an object); share as for JSON.
  utils::Error LoadFromBson(std::string_view data, bool share);
  // Appends an object as a BSON document, an array as an array document and
  // any other node as its bare element payload.
  std::string& ToBson(std::string& buf);

  // ---- Writes (value_write.cpp) ----
  // A node of the wrong kind is retyped on the spot and loses its content.
  // New records come from the cache given, or from this node's own
  // ValueCache() (only a pooled root has one), else they are standalone.
  // Shared records are never changed: one standing as a member or element in
  // the way of a write is replaced by a new record; a write aimed at a shared
  // record itself is dropped (the setters that return a record then return a
  // per-thread scratch record, valid until the next such write on the thread).

  // Scalar setters. SetInt on a TypeString stores the digits as its text.
  // SetDouble, SetTime and SetDelphiTime keep a TypeDouble or TypeDateTime
  // (otherwise TypeDouble, TypeDateTime, TypeDateTime). SetBool sets 1 or 0
  // on the number kinds, in their own type, and leaves every other node.
  void SetInt(int64_t v);
  void SetString(std::string_view s);
  void SetFloat(float f);
  void SetDouble(double d);
  void SetTime(const utils::Time& t);
  void SetDelphiTime(TDateTime d);
  void SetBool(bool b);

  // The member under key (element at i) with type t: made when missing or
  // held by a shared record, retyped (content dropped) when of another type,
  // else returned as it is. On an array a decimal key other than -1 names
  // an element. An index outside the array appends.
  JexValue* SetKeyCached(std::string_view key, ValueType t, jexsvalue::ValueCache* c);
  JexValue* SetKey(std::string_view key, ValueType t) { return SetKeyCached(key, t, ValueCache()); }
  JexValue* SetIndexCached(int64_t i, ValueType t, jexsvalue::ValueCache* c);
  JexValue* SetIndex(int64_t i, ValueType t) { return SetIndexCached(i, t, ValueCache()); }
  // A new element (NewValue of t, never from a cache) inserted at i (a
  // negative i counts as 0; at or past the end it is appended).
  JexValue* InsertValue(int64_t i, ValueType t);
  JexValue* Append(ValueType t) { return InsertValue(2147483647, t); }
  // Makes sure the path exists: every key but the last names an object or
  // array (made or retyped on the way), the last one is SetKeyCached with t.
  // No key gives the node itself.
  JexValue* ForcePath(ValueType t, std::span<const std::string_view> keys);
  template <class... K>
    requires(std::convertible_to<const K&, std::string_view> && ...)
  JexValue* ForcePath(ValueType t, const K&... keys) {
    const std::string_view ks[] = {std::string_view(keys)..., {}};
    return ForcePath(t, std::span<const std::string_view>(ks, sizeof...(K)));
  }

  // Hang v itself (by reference: not copied, not taken over) under the key or
  // at the position; the previous value is let go. None stores nothing.
  // v must not be this node or one of its ancestors (Panic: no cycles).
  void SetKeyValue(std::string_view key, JexValue* v);
  void SetIndexValue(int64_t i, JexValue* v);

  // Typed shortcuts: the member (element) is made with the kind and set;
  // each returns it. SetKeyBool stores the shared valueTrue/valueFalse itself;
  // SetIndexBool makes a record of its own.
  JexValue* SetKeyString(std::string_view key, std::string_view s);
  JexValue* SetKeyInt(std::string_view key, int64_t v);
  JexValue* SetKeyFloat(std::string_view key, float f);
  JexValue* SetKeyDouble(std::string_view key, double d);
  JexValue* SetKeyTime(std::string_view key, const utils::Time& t);
  JexValue* SetKeyBool(std::string_view key, bool b);
  JexValue* SetIndexString(int64_t i, std::string_view s);
  JexValue* SetIndexInt(int64_t i, int64_t v);
  JexValue* SetIndexFloat(int64_t i, float f);
  JexValue* SetIndexDouble(int64_t i, double d);
  JexValue* SetIndexTime(int64_t i, const utils::Time& t);
  JexValue* SetIndexBool(int64_t i, bool b);

  // Removal: the first member with the key (an object only); that member's
  // value handed over (none when missing); the element at i (an array and
  // 0 <= i < Count() only).
  void RemoveKey(std::string_view key);
  JexRef ExtractValue(std::string_view key);
  void RemoveIndex(int64_t i);

  // ---- Whole trees (value_merge.cpp) ----
  // Recursion over a tree stops with a Panic beyond kMaxNestingDepth levels.
  // Shared records are never changed.

  // Merges src into this node when both are objects or both are arrays.
  // Arrays: copies of the elements of src that this array did not hold
  // (by Equal) are appended. Objects: a member this node lacks is added as a
  // copy; for a member present in both, fn decides (no fn: MergeCombine).
  // MergeCombine merges objects and arrays member by member and turns two
  // other values into the array [existing, new]; MergeReplace resets the
  // existing node to null in place (its other holders see null) and puts a
  // copy of the new value in the member. Copies are standalone records.
  void MergeWith(JexValue* src, const MergeFunc& fn);
  // Deep comparison; see the free Equal below.
  bool Equal(JexValue* other);
  // A deep copy. With useCache its records come from a pooled cache that the
  // copy's root owns. true, false, NaN and Inf copy as the shared records.
  JexRef Clone(bool useCache);
  // This node becomes a deep copy of src, keys in their stored form. Array
  // elements come from this node's ValueCache(), object members from c (none:
  // the same). Copying a node onto itself changes nothing.
  void CopyFrom(JexValue* src, jexsvalue::ValueCache* c);
  // Appends copies of the members of an object src to this object (without
  // looking for existing keys, so keys may repeat), or of the elements of an
  // array src to this array. A node of another kind than src is left alone.
  void AddFrom(JexValue* src, jexsvalue::ValueCache* c);

  // ---- Values of the host program (generic_setters.h) ----
  // Stored without naming a ValueType: into the node itself (new records
  // from its own ValueCache()), as the member under a key or as the element
  // at an index (new records from c). Include generic_setters.h to use them.
  template <class T>
  void SetValue(const T& v);
  template <class T>
  void SetKeyvalue(std::string_view key, const T& v, jexsvalue::ValueCache* c);
  template <class T>
  void SetIndexvalue(int64_t i, const T& v, jexsvalue::ValueCache* c);

 private:
  friend struct HostStore;
  friend class jexsvalue::ValueCache;
  friend class ValRef;
  friend void RetainValue(JexValue* v);
  friend void ReleaseValue(JexValue* v);
  friend void DropInternal(JexValue* v);
  friend void FinishSlab(jexsvalue::ValueCache* c);
  friend class ReapScope;
  friend JexRef NewValue(ValueType t);
  friend JexRef getValue(jexsvalue::ValueCache* c, ValueType t);
  friend void FreeValue(JexValue* v);
  friend bool CountsRef(const JexValue* holder, const JexValue* v);

  static constexpr uint8_t kImmortal = 1, kOwnsCache = 2, kSettled = 4;

  // A standalone node (one count held by the caller).
  static JexValue* MakeStandalone(ValueType t);
  // The end of a node whose count reached zero: its references are dropped;
  // a standalone node is freed, a slab node handed back to its slab.
  static void Kill(JexValue* v);

  void ResetSlow(ValueType t);
  void SettleAt(int depth);
  // A raw string becomes a TypeString holding its unescaped text.
  void ResolveRaw();
  // Settles v (made, retyped or hung in by a write on this node) when this
  // node is settled.
  void SettleNew(JexValue* v) const {
    if ((flags_ & kSettled) && v) v->Settle();
  }
  // Frees the payload of the current kind; the payload becomes zero.
  void ReleasePayload();
  // Drops the content but keeps the kind and the room of a list.
  void EmptyKeepRoom();
  // A slab node handed out again: the content it held is forgotten (its
  // references were let go or are void) and it becomes an empty node of
  // type t with one reference.
  void Renew(ValueType t) {
    if (DataType_ == TypeObject)
      p_.obj.Forget();
    else if (DataType_ == TypeArray)
      p_.arr.n_ = 0;
    flags_ = 0;
    Reset(t);
    refs_.store(1, std::memory_order_relaxed);
  }
  // Forgets the content as Renew does, keeping the kind and list room.
  void Forget() {
    if (DataType_ == TypeObject)
      p_.obj.Forget();
    else if (DataType_ == TypeArray)
      p_.arr.n_ = 0;
  }
  // Empties the node keeping list room: references counting on other slabs
  // are let go, those into its own slab forgotten (the slab is rewound).
  void AbandonLinks();
  // A deep copy of v (none for none) with records from c, else standalone.
  static JexRef clone(JexValue* v, jexsvalue::ValueCache* c, int depth);
  // Puts copies of v's content into n (of v's type, empty or an object or
  // array to append to): elements from elems, members from members, keys as
  // stored. Long texts of a node of a slab go to the slab's arena.
  static void copyContent(JexValue* n, JexValue* v, jexsvalue::ValueCache* elems,
                          jexsvalue::ValueCache* members, int depth);
  // A new record (from c, else standalone) with v's type and payload whose
  // members or elements are v's own records, by reference.
  static JexRef shallowCopy(const JexValue& v, jexsvalue::ValueCache* c);
  // Whether references to this node are counted (not a node of no owner).
  bool Counted() const { return slab_ != nullptr || refs_.load(std::memory_order_relaxed) > 0; }

  ValueType DataType_ = TypeObject;
  uint8_t flags_ = 0;
  std::atomic<uint32_t> refs_{0};  // references to this node
  jexsvalue::ValueCache* slab_ = nullptr;
  union Payload {
    VObject obj;
    ElemList arr;
    JStr str;
    BinBuf bin;
  } p_;
};

// Whether a reference from holder to v counts on v's slab (v is standalone
// or in another slab than holder); shared records count on nothing.
inline bool CountsRef(const JexValue* holder, const JexValue* v) {
  if (v->flags_ & JexValue::kImmortal) return false;
  return !(holder->slab_ != nullptr && holder->slab_ == v->slab_);
}

// The shared records, process-wide and never changed.
extern constinit JexValue gSharedRecords[5];
inline JexValue* const valueNull = &gSharedRecords[0];
inline JexValue* const valueTrue = &gSharedRecords[1];
inline JexValue* const valueFalse = &gSharedRecords[2];
inline JexValue* const valueNaN = &gSharedRecords[3];
inline JexValue* const valueInf = &gSharedRecords[4];

// Deep comparison: both none, or the same type and equal content (members in
// the same order with byte-equal keys once unescaped; texts byte for byte as
// stored; numbers and dates by their stored bits; bytes). Across types, a
// string and a raw string compare their texts ignoring case, and integers,
// 32- and 64-bit floats compare as doubles. Unescapes keys and raw strings
// (of a tree not settled).
bool Equal(JexValue* a, JexValue* b);

// For 10 to 14 the shared record; otherwise a new standalone node of type t
// (an object or array with room for 8 entries).
JexRef NewValue(ValueType t);
// An empty object (array). With useCache a slab is taken from the pool and
// the new node is its root; otherwise a standalone node.
JexRef NewObject(bool useCache = false);
JexRef NewArray(bool useCache = false);
// The next node of c prepared by Reset to t; on no cache a standalone node of
// type t with empty parts (no room reserved; never a shared record).
JexRef getValue(jexsvalue::ValueCache* c, ValueType t);
// Empties a root that owns a slab (Clear) and makes it give up the slab,
// which goes back to the pool once the last reference into it is gone.
// Nodes still referred to elsewhere stay valid. Nothing for a node that owns
// no slab.
void FreeValue(JexValue* v);

}  // namespace jexsvalue

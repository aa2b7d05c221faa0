// SuperValue: a handle on one node of a value tree, the way the server reads
// configuration, requests, replies, rows and messages.
//
// - A handle holds one counted reference to its node and nothing else, so it
//   is cheap to copy and keeps the node (and its tree's slab) alive; two
//   handles on the same node see the same content.
// - Lookups by name or dotted path give std::nullopt when nothing is there;
//   ValueByIndex and AsRecord always give a handle, an empty one (on no node,
//   IsEmptyHandle()) for a position out of range or a missing element.
// - A path is split at every "." (empty segments stay: "" names the empty
//   key, "a..b" has an empty middle segment); each segment is looked up by
//   name, an array taking it as a decimal position.
// - Typed reads take a default and never fail; on an empty handle the path
//   reads find nothing.
// - No locks: a tree is used by one thread at a time, and reads may change it
//   in place (raw strings resolved, escaped keys unescaped). A tree that
//   several threads read at once (the configuration, resource definitions)
//   is settled by its loader (Settle) before it is shared; reads of a settled
//   tree through any handle write nothing, so threads may read it at once.
//   Writes to it stay with one thread while nobody reads, and keep it settled
//   (see jexvalue.h; keys added to a settled object are plain text).
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "error.h"
#include "jexvalue.h"
#include "timeutil.h"
#include "valuevariant.h"

namespace wrapper {

class SuperValue;

// One entry of a walk, as SortAndRange collects them.
struct SKV;
using SKVFilter = std::function<bool(std::string_view key, const SuperValue& val)>;
using SKVLess = std::function<bool(std::string_view key1, const SuperValue& val1, std::string_view key2,
                                   const SuperValue& val2)>;

using MergeOp = jexsvalue::MergeOp;
using jexsvalue::MergeCombine;
using jexsvalue::MergeKeep;
using jexsvalue::MergeReplace;
using MergeFn = std::function<MergeOp(std::string_view path, const SuperValue& mine, const SuperValue& other)>;

// Whether key is in a ";"-separated field list: key followed by ";" occurs
// anywhere in the list (a ";" added to a list that does not end in one), so
// "id" is in "fid" and the empty key in every list.
bool FieldListHas(std::string_view names, std::string_view key);

class SuperValue {
 public:
  // An empty handle.
  SuperValue() = default;
  explicit SuperValue(jexsvalue::JexRef v) : val_(std::move(v)) {}
  explicit SuperValue(jexsvalue::JexValue* v) : val_(v) {}

  jexsvalue::JexValue* Val() const { return val_.get(); }
  const jexsvalue::JexRef& Ref() const { return val_; }
  bool IsEmptyHandle() const { return !val_; }
  // Settles the tree below this node (JexValue::Settle); nothing on an
  // empty handle. Call once after loading a tree that threads will share.
  void Settle() const {
    if (val_) val_->Settle();
  }
  bool IsSettled() const { return val_ && val_->IsSettled(); }

  // ---- Parsing into this node ----
  // The bytes as one JSON value (trailing text is an error). On success this
  // node takes the kind and content read; on error it is left unchanged.
  utils::Error JsonParserFromByte(std::string_view data);
  // The same without a pooled slab and with all text copied; the flags have
  // no effect.
  utils::Error JsonParserFromByte2(std::string_view data, bool flag1, bool flag2);
  // The whole file, read as NewSVFromFile reads it (no byte order mark
  // handling), then JsonParserFromByte.
  utils::Error JsonParserFromFile(const std::string& path);

  // ---- Navigation ----
  std::optional<SuperValue> ValueByName(std::string_view key) const;
  std::optional<SuperValue> Find(std::string_view key) const { return ValueByName(key); }
  std::optional<SuperValue> AsRecordByName(std::string_view key) const { return ValueByName(key); }

  std::optional<SuperValue> ValueByPath(std::string_view path) const;
  std::optional<SuperValue> FindByPath(std::string_view path) const { return ValueByPath(path); }
  std::optional<SuperValue> AsRecordByPath(std::string_view path) const { return ValueByPath(path); }
  // The segments as given, not split; none gives this node.
  std::optional<SuperValue> ValueByPathEx(std::span<const std::string_view> segments) const;
  template <class... K>
    requires(std::convertible_to<const K&, std::string_view> && ...)
  std::optional<SuperValue> ValueByPathEx(const K&... segments) const {
    const std::string_view ks[] = {std::string_view(segments)..., {}};
    return ValueByPathEx(std::span<const std::string_view>(ks, sizeof...(K)));
  }
  // The node at the path itself, or none.
  jexsvalue::JexValue* innerFindByPath(std::string_view path) const;

  // The i-th member of an object or element of an array; empty handle when
  // there is none.
  SuperValue ValueByIndex(int64_t i) const;
  SuperValue AsRecord(int64_t i) const { return ValueByIndex(i); }

  // The node at the path, created on the way; the last step is made an
  // object (ForceByPath) or an array (ForceArrayByPath), keeping its content
  // when it already is one and dropping it otherwise. Steps before it that do
  // not lead to an object or array are replaced by empty objects (a decimal
  // step on an array names an element; past the end one is appended).
  SuperValue ForceByPath(std::string_view path) const;
  SuperValue ForceArrayByPath(std::string_view path) const;

  bool Exists(std::string_view key) const;
  bool ExistsByPath(std::string_view path) const { return innerFindByPath(path) != nullptr; }
  // The key of the i-th member as held (escaped while the object's keys are);
  // "" out of range or on a node that is not an object.
  std::string KeyNameByIndex(int64_t i) const;
  int64_t Length() const { return val_ ? val_->Count() : 0; }
  int64_t Count() const { return Length(); }
  bool IsObject() const { return val_ && val_->Type() == jexsvalue::TypeObject; }
  bool IsArray() const { return val_ && val_->Type() == jexsvalue::TypeArray; }
  bool IsString() const {
    return val_ && (val_->Type() == jexsvalue::TypeString || val_->Type() == jexsvalue::TypeRawString);
  }

  // ---- JSON text ----
  // escapeAll: compact, everything beyond ASCII as \uXXXX; otherwise
  // indented (two blanks a level, CR LF) with non-ASCII kept. Date-times as
  // "/Date(ms)/" in both.
  std::string AsJSONBytes(bool escapeAll) const;
  std::string AsJSONString(bool escapeAll) const { return AsJSONBytes(escapeAll); }
  std::string ToString() const { return AsJSONBytes(false); }
  // The text form: a text as it reads, numbers and literals as in JSON, a
  // date-time as local "YYYY-MM-DD hh:mm:ss", an object or array indented.
  std::string String() const;
  // Compact, non-ASCII kept, no byte order mark; the flag has no effect.
  utils::Error SaveFile(const std::string& path, bool flag) const;
  // Compact, non-ASCII escaped when escapeAll; the flag has no effect.
  utils::Error SaveFile2(const std::string& path, bool flag, bool escapeAll) const;

  // ---- Typed reads of the whole node ----
  int64_t Int() const { return val_ ? val_->Int() : 0; }
  int64_t Int64() const { return Int(); }
  double Double() const { return val_ ? val_->Double() : 0; }
  double Float64() const { return Double(); }
  float Float32() const { return val_ ? val_->Float() : 0; }
  bool Bool() const { return val_ && val_->Bool(); }
  utils::Time DateTime() const;
  ValueVariant Variant() const { return VariantOf(val_.get()); }

  // ---- Typed reads by name (the key is not split at dots) ----
  // Text form; def when absent (a member holding null reads "null").
  std::string StringByName(std::string_view key, std::string_view def) const;
  std::string AsString(std::string_view key, std::string_view def) const { return StringByName(key, def); }
  // Number rule: a text must be an optional sign and digits within the
  // width (def otherwise); other kinds convert (12.9 gives 12, null 0).
  int64_t IntByName(std::string_view key, int64_t def) const;
  int64_t Int64ByName(std::string_view key, int64_t def) const { return IntByName(key, def); }
  int64_t AsInt64(std::string_view key, int64_t def) const { return IntByName(key, def); }
  // As IntByName, a text read within the 32-bit range.
  int64_t AsInt(std::string_view key, int64_t def) const;
  float Float32ByName(std::string_view key, float def) const;
  float AsFloat32(std::string_view key, float def) const { return Float32ByName(key, def); }
  double Float64ByName(std::string_view key, double def) const;
  double AsFloat64(std::string_view key, double def) const { return Float64ByName(key, def); }
  double AsDouble(std::string_view key, double def) const { return Float64ByName(key, def); }
  // Truth rule: the text form is one of "true", "TRUE", "1", "YES", "yes",
  // "是"; def for an absent member or empty text.
  bool BoolByName(std::string_view key, bool def) const;
  // Mixed truth rule: texts as BoolByName, other kinds by Bool() (2 is true).
  bool AsBool(std::string_view key, bool def) const;
  // Date-time rule: a text read in def's zone (UTC when it has none), an
  // integer as Unix seconds, other kinds as a day number in local time.
  utils::Time DateTimeByName(std::string_view key, const utils::Time& def) const;
  utils::Time AsDateTime(std::string_view key, const utils::Time& def) const { return DateTimeByName(key, def); }
  ValueVariant VarByName(std::string_view key) const;

  // ---- Typed reads by dotted path ----
  std::string StringByPath(std::string_view path, std::string_view def) const;
  // def when absent, else Int() of the node (a text must be "-" and digits,
  // 0 otherwise).
  int64_t IntByPath(std::string_view path, int64_t def) const;
  int64_t Int64ByPath(std::string_view path, int64_t def) const;
  float Float32ByPath(std::string_view path, float def) const;
  double Float64ByPath(std::string_view path, double def) const;
  // The text form at the path ("" when absent) read as a 32-bit float; def
  // when that fails, whatever the kind.
  float AsFloatByPath(std::string_view path, float def) const;
  bool BoolByPath(std::string_view path, bool def) const;
  utils::Time DateTimeByPath(std::string_view path, const utils::Time& def) const;
  ValueVariant VarByPath(std::string_view path) const { return VariantOf(innerFindByPath(path)); }

  // ---- Typed reads by position ----
  std::string AsStringByIndex(int64_t i, std::string_view def) const;
  int64_t AsIntByIndex(int64_t i, int64_t def) const;
  int64_t AsInt64ByIndex(int64_t i, int64_t def) const;
  float AsFloat32ByIndex(int64_t i, float def) const;
  double AsFloat64ByIndex(int64_t i, double def) const;
  bool AsBoolByIndex(int64_t i, bool def) const;
  utils::Time AsDateTimeByIndex(int64_t i, const utils::Time& def) const;
  ValueVariant VarByIdx(int64_t i) const;

  // ---- Read and call: fn runs only when the path leads to a node (for
  // CheckStrFunc: to a non-empty text form); the result says whether it ran.
  template <class F>
  bool CheckFunc(std::string_view path, F&& fn) const {
    return OnNode(path, [&](jexsvalue::JexValue* v) { fn(VariantOf(v)); });
  }
  template <class F>
  bool CheckIntFunc(std::string_view path, F&& fn) const {
    return OnNode(path, [&](jexsvalue::JexValue* v) { fn(v->Int()); });
  }
  template <class F>
  bool CheckExistsIntFunc(std::string_view path, F&& fn) const {
    return CheckIntFunc(path, std::forward<F>(fn));
  }
  template <class F>
  bool CheckExistsStrFunc(std::string_view path, F&& fn) const {
    return OnNode(path, [&](jexsvalue::JexValue* v) { fn(v->String()); });
  }
  template <class F>
  bool CheckStrFunc(std::string_view path, F&& fn) const {
    std::string s = StringByPath(path, {});
    if (s.empty()) return false;
    fn(s);
    return true;
  }

  // ---- Writes (supervalue_write.cpp, supervalue_set.h) ----
  // Keyed writes: on an array a decimal key other than -1 names an element;
  // otherwise the node becomes an object when it is not one (its content
  // dropped), and the first member with the key is written in place or a
  // new member appended. Positional writes: the node becomes an array when
  // it is not one; a position in range writes that element, any other
  // appends. Typed setters change the member's node in place (all holders
  // see it); booleans and handles replace the member's reference. New nodes
  // come from this node's slab when it owns one. Writes on an empty handle
  // or a shared literal node do nothing.
  void SetKeyString(std::string_view key, std::string_view text) const;
  void SetKeyInt(std::string_view key, int64_t n) const;
  void SetKeyDouble(std::string_view key, double d) const;
  void SetKeyBool(std::string_view key, bool b) const;
  // By the kind of the value: no value (monostate, nullptr, nullopt, an
  // absent or empty handle) stores nothing; bool as the shared literal; any
  // float as a TypeDouble; any integer as a TypeInt (an unsigned value above
  // the signed range keeps its bits); a utils::Time as its Unix seconds (a
  // TypeInt); a SuperValue's node by reference; text as a TypeString; bytes
  // as a TypeBinary; ValueVariant and std::any by what they hold; a
  // std::vector of handles as an array member and a text map of handles as
  // an object member, their nodes by reference (an empty handle is a null
  // element, or no member); anything else through the value tree's generic
  // setter.
  template <class T>
  SuperValue SetKeyValue(std::string_view key, const T& value) const;
  // SetKeyValue for each (key, value) pair in order; a pair whose key is not
  // text is skipped. An odd count does not compile.
  template <class... A>
    requires(!(sizeof...(A) == 1 && (std::is_convertible_v<const A&, std::span<const std::any>> && ...)))
  SuperValue SetKeyValues(const A&... kv) const;
  // The same over a list built at run time; an odd count throws
  // utils::Panic("kv Pairs 长度必须是双数") before anything is stored.
  SuperValue SetKeyValues(std::span<const std::any> kv) const;
  // SetKeyValue only when the member's variant differs from the value: equal
  // needs the same variant type (a 64-bit signed integer, double, bool, text,
  // utils::Time with the same instant and zone, bytes) and the same value;
  // an int or a float never counts as equal. True when it wrote (also when
  // the value is no value and nothing was stored).
  template <class T>
  bool CheckSetValue(std::string_view key, const T& value) const;

  // Dotted path writes: the node at the path is made or found (ForceByPath)
  // and takes the kind and value.
  void SetString(std::string_view path, std::string_view text) const;
  void SetInt(std::string_view path, int64_t n) const;
  void SetInt64(std::string_view path, int64_t n) const { SetInt(path, n); }
  void SetDouble(std::string_view path, double d) const;
  void SetFloat(std::string_view path, float f) const;
  // The node at the path becomes a deep copy of other's node (its kind and
  // content; texts shared); an empty other writes nothing.
  void SetKeyRecord(std::string_view path, const SuperValue& other) const;

  // Element i by the kind of the value: no value as an empty text, bool as a
  // node of its own, a 32-bit float as a TypeFloat, a double as a
  // TypeDouble, any integer as a TypeInt, a utils::Time as a TypeDateTime, a
  // SuperValue's node by reference (an absent or empty handle stores
  // nothing), text and byte lists as a TypeString, anything else as an
  // empty text. -1 (or any position out of range) appends.
  template <class T>
  SuperValue SetIndexValue(int64_t i, const T& value) const;
  template <class T>
  SuperValue ArrayAppendValue(const T& value) const {
    return SetIndexValue(-1, value);
  }
  // Appends a new empty object (a node of its own) and returns a handle on it.
  SuperValue AppendObject() const;
  // Appends the one JSON value read from data by reference; the reader's
  // error leaves this node unchanged.
  utils::Error AppendObjectFromByte(std::string_view data) const;

  // Removal: the first member with the key (an object only); element i (an
  // array and i in range; later ones move up).
  void RemoveKey(std::string_view key) const;
  void RemoveIndex(int64_t i) const;
  // Removes the first member named by each name of a list separated by ","
  // or ";" (empty names skipped); returns the number of names, removed or
  // not.
  int64_t RemoveFields(std::string_view names) const;
  // Empties the node keeping its kind; a number or date-time keeps its value.
  void Reset() const;

  // ---- Iteration, copying, merging, comparison (supervalue_iter.cpp,
  // supervalue_set.h) ----
  // Entries: an object's members (key as held, handle on the value) or an
  // array's elements (empty key; an empty handle for a missing element);
  // other kinds have none. Walks take the entries by position and read the
  // count again at every step, so a callback may change the node walked.
  // Callbacks get the key as a string_view valid for the call.

  // fn(key, value) -> bool for each entry until it returns false; the number
  // of calls that returned true.
  template <class F>
  int64_t Range(F&& fn) const;
  // As Range for the entries whose key is in the field list (FieldListHas;
  // the empty key of an element always is); the number of calls made, the
  // one that returned false included; 0 for an empty list.
  template <class F>
  int64_t RangeFields(std::string_view names, F&& fn) const;
  // As RangeFields with fn(key, text form of the value).
  template <class F>
  int64_t RangeFieldsStrV(std::string_view names, F&& fn) const;
  // Every listed entry found has an empty text form (true when none is found).
  bool IfAllFieldsIsEmpty(std::string_view names) const;
  // A listed entry found has an empty text form, or fewer entries are found
  // than the list has ";"-separated parts (empty parts counted: "a;b;" has
  // three, so it is always true for an object without an empty key).
  bool IfOneOfFieldsIsEmpty(std::string_view names) const;
  // Collects the entries that filter keeps (all without one), sorts them with
  // less when given (not stable), then calls visit in order until it returns
  // false.
  void SortAndRange(const SKVFilter& filter, const SKVLess& less, const SKVFilter& visit) const;

  // Each entry of other is set on this node under its key (the first member
  // with the key replaced, else appended): CopyFrom a deep copy, CopyFromRef
  // the node itself. An array's elements all have the empty key. Returns the
  // number of entries of other.
  int64_t CopyFrom(const SuperValue& other) const;
  int64_t CopyFromRef(const SuperValue& other) const;
  // fields: "target=source;target2;..."; each source member of other found by
  // name is set, shared, under its target (trimmed; the source is the text
  // after "=" as it stands, the target when empty or without "="). Returns
  // the number set.
  int64_t CopyFromByFields(const SuperValue& other, std::string_view fields) const;
  // A deep copy, the root of a new tree with its own slab.
  SuperValue Clone() const;
  // Merges other into this node when both are objects or both arrays: array
  // elements not yet held (by value) are appended as copies; missing members
  // are added as copies; a member on both sides is merged one level deeper
  // when both are objects, else replaced by a copy of the other's.
  void Merge(const SuperValue& other) const;
  // As Merge, fn(path, this member, other member) deciding for each member on
  // both sides: MergeKeep, MergeReplace, or MergeCombine (merge an object or
  // array member one level deeper; two other values become the array
  // [this, other]). The path joins the keys from the top with "/". No fn:
  // MergeCombine everywhere.
  void MergeWith(const SuperValue& other, const MergeFn& fn) const;
  // Writes a plain value into this node: no value nothing; a map from text
  // to std::any or ValueVariant, member by member through the value tree's
  // generic setter; a list of them, element i at position i; an unsigned
  // 8- or 64-bit integer by SetInt of the node; text makes it a TypeString;
  // after following one pointer, a map with text keys or a reflected record
  // member by member, named by key or field name: bool, integers (enums
  // too), float, double and text directly, whatever the field's
  // visibility, other kinds (a SuperValue by reference) through the generic
  // setter from public fields only. Anything else (a signed number, a float,
  // a bool, another list) changes nothing.
  template <class T>
  void From(const T& value) const;
  // The first entry whose node at the dotted path compares equal to value
  // (comparison rule of plain::EqualsPlain); none when no entry does.
  template <class T>
  std::optional<SuperValue> FindByChild(std::string_view path, const T& value) const;

 private:
  jexsvalue::JexValue* Member(std::string_view key) const { return val_ ? val_->ValueByName(key) : nullptr; }
  jexsvalue::JexValue* Element(int64_t i) const { return val_ ? val_->ValueByIndex(i) : nullptr; }
  SuperValue Force(std::string_view path, jexsvalue::ValueType t) const;
  template <class T>
  void FromDescribed(const T& value) const;
  template <class M>
  void FromEntry(std::string_view name, const M& m, bool visible) const;
  template <class T>
  void SetIndexGeneric(int64_t i, const T& value) const;
  // Entry i (false past the end); key and out are overwritten.
  bool EntryAt(int64_t i, std::string& key, SuperValue& out) const;
  template <class K, class V, class... Rest>
  void SetPairs(const K& k, const V& v, const Rest&... rest) const;
  // Values the handle does not convert itself go to the value tree's
  // generic setter.
  template <class T>
  void SetKeyGeneric(std::string_view key, const T& value) const;
  template <class F>
  bool OnNode(std::string_view path, F&& fn) const {
    jexsvalue::JexValue* v = innerFindByPath(path);
    if (!v) return false;
    fn(v);
    return true;
  }

  jexsvalue::JexRef val_;
};

struct SKV {
  std::string Key;
  SuperValue Val;
};

// ---- Making values ----
// An empty object, the root of a new tree with its own slab.
SuperValue NewSVObject();
// A handle on the node itself; nothing is copied.
SuperValue NewSVFromVal(jexsvalue::JexValue* v);
SuperValue NewSVFromVal(jexsvalue::JexRef v);
// One JSON value (of any kind) read from the bytes; the reader's error and
// no handle when they are not exactly one JSON value.
std::pair<std::optional<SuperValue>, utils::Error> NewSVFromBuf(std::string_view data);
// The same from a whole file, a regular file of at most
// utils::kConfigFileMaxBytes (utils::ReadRegularFile: a FIFO or a device is
// refused without waiting); a leading UTF-8 byte order mark is skipped.
// The file system's error comes back unchanged.
std::pair<std::optional<SuperValue>, utils::Error> NewSVFromFile(const std::string& path);
// NewSVFromBuf, or an empty object when that fails.
SuperValue NewSVObjectFromBufIfErrThenNew(std::string_view data);

// Writes v's JSON text into the file at path (created or truncated): a UTF-8
// byte order mark first with writeBOM, indented or compact, non-ASCII as
// \uXXXX with escapeAll, date-times as "/Date(ms)/". The open or write error
// is returned; a partly written file remains.
utils::Error Value2File(jexsvalue::JexValue* v, const std::string& path, bool writeBOM, bool escapeAll,
                        bool indented);

}  // namespace wrapper

#include "supervalue_set.h"

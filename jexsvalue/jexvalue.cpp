/*
 * Keeps value nodes and their payloads alive by reference counts and frees them when the last
 * count goes. A node stands alone on the heap or belongs to a ValueCache slab; a reference from
 * outside counts on both node and slab, a link inside the slab on the node only. ValRef marks in
 * its low bit which kind it is, so that Drop undoes what Make or Adopt did. Nodes that reach zero
 * are queued and worked off by the outermost ReapScope of the thread. The member, element and byte
 * containers and the resetting of nodes build on this.
 */
#include "jexvalue.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "error.h"
#include "valuecache.h"

namespace jexsvalue {

// NewValue picks a record by t - TypeNull, so the order here must follow the enum from TypeNull to
// TypeInf.
constinit JexValue gSharedRecords[5] = {
    {TypeNull, true}, {TypeTrue, true}, {TypeFalse, true}, {TypeNaN, true}, {TypeInf, true}};

namespace {

constexpr uint32_t kInitialRoom = 8;

// Doubles the room, starting at 8. The limit of 2^31 keeps the doubled uint32_t from wrapping to
// 0. If realloc fails, p and cap are unchanged and the list remains valid. Elements are moved as
// raw bytes, so T must not hold pointers into itself.
template <class T>
T* GrowArray(T* p, uint32_t& cap) {
  if (cap >= (uint32_t{1} << 31)) throw utils::Panic("value list too long");
  uint32_t n = cap ? cap * 2 : kInitialRoom;
  void* q = std::realloc(p, size_t{n} * sizeof(T));
  if (!q) throw std::bad_alloc();
  cap = n;
  return static_cast<T*>(q);
}

template <class T>
T* AllocArray(uint32_t n) {
  if (n == 0) return nullptr;
  void* q = std::malloc(size_t{n} * sizeof(T));
  if (!q) throw std::bad_alloc();
  return static_cast<T*>(q);
}

}  // namespace

// ---- counting ----

namespace {

// The nodes that died on this thread and the slabs to finish, worked off in
// a loop rather than by recursion (deep trees are safe) and in last-in
// first-out order, so that a slab is finished only after everything its
// voiding let go is done.
constexpr uintptr_t kFinishItem = 1;
thread_local ReapScope* tReap = nullptr;

}  // namespace

ReapScope::ReapScope() {
  if (tReap) return;
  tReap = this;
  owner_ = true;
}

ReapScope::~ReapScope() {
  if (!owner_) return;
  // Killing a node can push further items, so tReap stays set until the list is empty; clearing it
  // earlier would turn the loop back into recursion.
  for (uintptr_t x; Pop(x);) {
    if (x & kFinishItem)
      FinishSlab(reinterpret_cast<ValueCache*>(x & ~kFinishItem));
    else
      JexValue::Kill(reinterpret_cast<JexValue*>(x));
  }
  tReap = nullptr;
}

void ReapScope::Kill(JexValue* v) { tReap->Push(reinterpret_cast<uintptr_t>(v)); }

void ReapScope::Finish(ValueCache* c) { tReap->Push(reinterpret_cast<uintptr_t>(c) | kFinishItem); }

void RetainValue(JexValue* v) {
  if (v->flags_ & JexValue::kImmortal) return;
  v->refs_.fetch_add(1, std::memory_order_relaxed);
  if (v->slab_) v->slab_->Retain();
}

namespace {

// Drops one count of a node in no slab; the last one ends it.
void ReleaseStandalone(JexValue* v, std::atomic<uint32_t>& refs) {
  if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    ReapScope scope;
    scope.Kill(v);
  }
}

}  // namespace

void ReleaseValue(JexValue* v) {
  if (v->flags_ & JexValue::kImmortal) return;
  ValueCache* s = v->slab_;
  if (!s) return ReleaseStandalone(v, v->refs_);
  // A slab being voided is out of reach: its nodes need no counting.
  if (s->voiding_.load(std::memory_order_relaxed)) return;
  // The last reference into the slab: the whole slab goes at once.
  if (s->refs_.load(std::memory_order_acquire) == 1) {
    s->refs_.store(0, std::memory_order_relaxed);
    s->BeginVoid();
    return;
  }
  if (v->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // The reference into the slab stays with the dying node until it is
    // handed back.
    ReapScope scope;
    scope.Kill(v);
    return;
  }
  // This comes last because v belongs to the slab and must not be touched once the slab may be
  // gone.
  s->Release();
}

void DropInternal(JexValue* v) {
  if (v->flags_ & JexValue::kImmortal) return;
  ValueCache* s = v->slab_;
  if (!s) return ReleaseStandalone(v, v->refs_);
  if (s->voiding_.load(std::memory_order_relaxed)) return;
  if (v->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    s->Retain();  // kept until the node is handed back
    ReapScope scope;
    scope.Kill(v);
  }
}

JexValue* JexValue::MakeStandalone(ValueType t) {
  std::allocator<JexValue> a;
  JexValue* v = std::construct_at(a.allocate(1));
  v->DataType_ = t;
  v->refs_.store(1, std::memory_order_relaxed);
  return v;
}

void JexValue::Kill(JexValue* v) {
  jexsvalue::ValueCache* s = v->slab_;
  v->ReleasePayload();  // the references it held die on the same loop
  if (!s) {
    std::allocator<JexValue> a;
    std::destroy_at(v);
    a.deallocate(v, 1);
    return;
  }
  v->DataType_ = TypeNull;
  v->flags_ = 0;
  s->PushFree(v);
  s->Release();
}

// Example with no other references to the slab: root and child are both held from outside, so the
// slab counts 2. Linking child under root raises only child's count, to 2. Dropping the outside
// reference to child leaves child at 1 and the slab at 1; dropping root then finds the slab at 1
// and voids it whole.
ValRef ValRef::Make(const JexValue* holder, JexValue* v) {
  ValRef r;
  r.bits_ = reinterpret_cast<uintptr_t>(v);
  if (!v || v->IsShared()) return r;
  if (CountsRef(holder, v)) {
    RetainValue(v);
    r.bits_ |= 1;
    if (holder->Slab()) holder->Slab()->MarkForeign();
  } else {
    v->refs_.fetch_add(1, std::memory_order_relaxed);
  }
  return r;
}

ValRef ValRef::Adopt(const JexValue* holder, JexRef&& ref) {
  ValRef r;
  JexValue* v = ref.release();
  r.bits_ = reinterpret_cast<uintptr_t>(v);
  if (!v || v->IsShared()) return r;
  if (CountsRef(holder, v)) {
    r.bits_ |= 1;
    if (holder->Slab()) holder->Slab()->MarkForeign();
  } else {
    // Now held from inside its slab: the slab no longer counts it. The
    // holder keeps the slab alive, so this never reaches zero.
    v->slab_->refs_.fetch_sub(1, std::memory_order_relaxed);
  }
  return r;
}

// Empties the link, so a later Drop on it does nothing. counted() must be read before bits_ is
// cleared, since the mark lives there.
JexRef ValRef::Take() {
  JexValue* v = get();
  const bool c = counted();
  bits_ = 0;
  if (v && !c && v->slab_ && !v->IsShared()) v->slab_->Retain();  // held from outside now
  return JexRef::Adopt(v);
}

void ValRef::Drop() {
  JexValue* v = get();
  const bool c = counted();
  bits_ = 0;
  if (!v) return;
  if (c)
    ReleaseValue(v);
  else
    DropInternal(v);
}

// ---- VObject ----

void VObject::Init(size_t cap) {
  kvs_ = AllocArray<strkv>(static_cast<uint32_t>(cap));
  n_ = 0;
  cap_ = static_cast<uint32_t>(cap);
  keysUnescaped_ = false;
}

void VObject::ClearKeep() {
  uint32_t n = n_;
  n_ = 0;
  keysUnescaped_ = false;
  for (uint32_t i = 0; i < n; i++) {
    kvs_[i].K.Release();
    kvs_[i].V.Drop();
  }
}

// Skips uncounted links without lowering their counts, which fits only when the nodes they lead to
// are given up together with this one.
void VObject::Abandon() {
  for (uint32_t i = 0; i < n_; i++) {
    kvs_[i].K.Release();
    if (kvs_[i].V.counted()) ReleaseValue(kvs_[i].V.get());
  }
  n_ = 0;
  keysUnescaped_ = false;
}

void VObject::FreeAll() {
  ClearKeep();
  std::free(kvs_);
  kvs_ = nullptr;
  cap_ = 0;
}

strkv& VObject::getKv() {
  if (n_ == cap_) kvs_ = GrowArray(kvs_, cap_);
  strkv& kv = kvs_[n_++];
  // Fresh room from realloc holds arbitrary bytes. Without zeroing, K.Set would first release the
  // key, and a stray heap tag would make it free a wild pointer. The returned reference is good
  // only until a later call grows the array.
  std::memset(static_cast<void*>(&kv), 0, sizeof kv);
  return kv;
}

int64_t VObject::Scan(std::string_view k) const {
  const size_t n = k.size();
  if (n == 0) {
    for (uint32_t i = 0; i < n_; i++)
      if (kvs_[i].K.empty()) return i;
    return -1;
  }
  // Keys often share a prefix ("field_1", "field_2"): the last byte rejects
  // most of them before the full compare.
  const char last = k[n - 1];
  for (uint32_t i = 0; i < n_; i++) {
    const JStr& key = kvs_[i].K;
    if (key.size() != n) continue;
    const char* d = key.data();
    if (d[n - 1] == last && std::memcmp(d, k.data(), n) == 0) return i;
  }
  return -1;
}

namespace {
bool HasBackslash(std::string_view k) {
  for (char c : k)
    if (c == '\\') return true;
  return false;
}
}  // namespace

void VObject::UnEscapestrs() {
  if (keysUnescaped_) return;
  for (uint32_t i = 0; i < n_; i++) {
    JStr& key = kvs_[i].K;
    if (std::memchr(key.data(), '\\', key.size())) key.Set(JexCommonLib::ParserEscapeStr(key.view()));
  }
  keysUnescaped_ = true;
}

// A lookup may rewrite the stored keys: when the raw compare settles nothing, they are unescaped
// once and scanned again. A raw hit for a k with a backslash is not enough, since the stored text
// may still be in escaped form and mean another key.
int64_t VObject::indexByName(std::string_view k) {
  if (keysUnescaped_) return Scan(k);
  // Stored keys are compared as they stand only for a key without a backslash.
  const int64_t hit = Scan(k);
  const bool plain = !HasBackslash(k);
  if (hit >= 0 && plain) return hit;
  bool escaped = false;
  for (uint32_t i = 0; i < n_ && !escaped; i++)
    escaped = std::memchr(kvs_[i].K.data(), '\\', kvs_[i].K.size()) != nullptr;
  UnEscapestrs();
  // Unescaping changed no key: a plain key was already compared.
  if (!escaped && plain) return -1;
  return Scan(k);
}

JexValue* VObject::ValueByName(std::string_view k) {
  int64_t i = indexByName(k);
  return i < 0 ? nullptr : kvs_[i].V.get();
}

// i must be below n_; there is no check. With 3 members and i = 1, one entry moves down and the
// order is kept. The entry is taken out before its value is dropped, so the object is whole again
// by then.
void VObject::RemoveAt(size_t i) {
  strkv gone = kvs_[i];
  std::memmove(static_cast<void*>(kvs_ + i), kvs_ + i + 1, (n_ - i - 1) * sizeof(strkv));
  n_--;
  gone.K.Release();
  gone.V.Drop();
}

void VObject::Remove(std::string_view k) {
  int64_t i = indexByName(k);
  if (i >= 0) RemoveAt(static_cast<size_t>(i));
}

JexRef VObject::ExtractValue(std::string_view k) {
  int64_t i = indexByName(k);
  if (i < 0) return {};
  // Take leaves the link empty, so RemoveAt frees the key but drops no reference.
  JexRef r = kvs_[i].V.Take();
  RemoveAt(static_cast<size_t>(i));
  return r;
}

// ---- ElemList ----

void ElemList::Init(size_t cap) {
  data_ = AllocArray<ValRef>(static_cast<uint32_t>(cap));
  n_ = 0;
  cap_ = static_cast<uint32_t>(cap);
}

void ElemList::ClearKeep() {
  uint32_t n = n_;
  n_ = 0;
  for (uint32_t i = 0; i < n; i++) data_[i].Drop();
}

void ElemList::Abandon() {
  for (uint32_t i = 0; i < n_; i++)
    if (data_[i].counted()) ReleaseValue(data_[i].get());
  n_ = 0;
}

void ElemList::FreeAll() {
  ClearKeep();
  std::free(data_);
  data_ = nullptr;
  cap_ = 0;
}

void ElemList::Grow() { data_ = GrowArray(data_, cap_); }

// The list takes over the count r stands for and adds none.
void ElemList::Append(ValRef r) {
  if (n_ == cap_) Grow();
  data_[n_++] = r;
}

void ElemList::Insert(size_t i, ValRef r) {
  if (i > n_) throw utils::Panic::Format("element position %d beyond the list of %d", i, n_);
  if (n_ == cap_) Grow();
  std::memmove(static_cast<void*>(data_ + i + 1), data_ + i, (n_ - i) * sizeof(ValRef));
  data_[i] = r;
  n_++;
}

void ElemList::RemoveAt(size_t i) {
  if (i >= n_) throw utils::Panic::Format("element position %d beyond the list of %d", i, n_);
  ValRef gone = data_[i];
  std::memmove(static_cast<void*>(data_ + i), data_ + i + 1, (n_ - i - 1) * sizeof(ValRef));
  n_--;
  gone.Drop();
}

// ---- BinBuf ----

void BinBuf::Replace(size_t keep, std::string_view b) {
  if (keep > n_) throw utils::Panic::Format("keeping %d bytes of %d", keep, n_);
  const size_t n = keep + b.size();
  if (n == 0) return Release();
  // cap_ is 0 for a view, so borrowed bytes take the copying branch. b may point into this buffer:
  // memmove allows the overlap, and the other branch copies before it frees. With cap_ 10, keep 4
  // and 3 new bytes, n is 7 and the buffer stays.
  if (cap_ >= n) {
    std::memmove(p_ + keep, b.data(), b.size());
  } else {
    auto* q = static_cast<uint8_t*>(std::malloc(n));
    if (!q) throw std::bad_alloc();
    if (keep) std::memcpy(q, p_, keep);
    if (!b.empty()) std::memcpy(q + keep, b.data(), b.size());
    Release();
    p_ = q;
    cap_ = n;
  }
  n_ = n;
}

// cap_ stays 0, which marks the bytes as borrowed: Release will not free them, and they must
// outlive their use here.
void BinBuf::SetView(std::string_view b) {
  Release();
  p_ = reinterpret_cast<uint8_t*>(const_cast<char*>(b.data()));
  n_ = b.size();
}

void BinBuf::SetFirst(uint8_t c) {
  if (n_ == 0) throw utils::Panic("no first byte to set");
  if (cap_ == 0) Replace(n_, {});
  p_[0] = c;
}

void BinBuf::Release() {
  if (cap_) std::free(p_);
  p_ = nullptr;
  n_ = 0;
  cap_ = 0;
}

// ---- JexValue model ----

void JexValue::ReleasePayload() {
  // DataType_ says which payload is live, so it must still be the old type here; ResetSlow and
  // Kill change it afterwards.
  switch (DataType_) {
    case TypeObject: p_.obj.FreeAll(); break;
    case TypeArray: p_.arr.FreeAll(); break;
    case TypeString:
    case TypeRawString: p_.str.Release(); break;
    case TypeBinary:
    case TypeExt: p_.bin.Release(); break;
    default: break;
  }
  p_ = Payload{};
}

void JexValue::EmptyKeepRoom() {
  switch (DataType_) {
    case TypeObject: p_.obj.ClearKeep(); break;
    case TypeArray: p_.arr.ClearKeep(); break;
    case TypeString:
    case TypeRawString: p_.str.Release(); break;
    case TypeBinary:
    case TypeExt: p_.bin.Release(); break;
    default: break;
  }
}

void JexValue::AbandonLinks() {
  switch (DataType_) {
    case TypeObject: p_.obj.Abandon(); break;
    case TypeArray: p_.arr.Abandon(); break;
    case TypeString:
    case TypeRawString: p_.str.Release(); break;
    case TypeBinary:
    case TypeExt: p_.bin.Release(); break;
    default: break;
  }
}

void JexValue::ResetSlow(ValueType t) {
  if (flags_ & kImmortal) return;
  if (t == TypeObject) {
    if (DataType_ == TypeObject && p_.obj.kvs_) {
      p_.obj.ClearKeep();
    } else {
      ReleasePayload();
      // Set before Init: if that throws, the node is left as an object with no members and no
      // room, which is valid.
      DataType_ = TypeObject;
      p_.obj.Init(kInitialRoom);
    }
  } else if (t == TypeArray) {
    if (DataType_ == TypeArray && p_.arr.data_) {
      p_.arr.ClearKeep();
    } else {
      ReleasePayload();
      DataType_ = TypeArray;
      p_.arr.Init(kInitialRoom);
    }
  } else {
    ReleasePayload();
  }
  DataType_ = t;
  ExtType = 0;
  simpleV.bits = 0;
}

void JexValue::Clear() {
  if (flags_ & kImmortal) return;
  if (flags_ & kOwnsCache) {
    if (slab_->RewindToRoot(this)) return;
    // Old nodes may still be held and view the arena: it grows no further
    // until the slab is rewound.
    slab_->arenaOpen_ = false;
  }
  EmptyKeepRoom();
  SettleNew(this);
}

int64_t JexValue::Count() const {
  if (DataType_ == TypeObject) return p_.obj.n_;
  if (DataType_ == TypeArray) return p_.arr.n_;
  return 0;
}

JexRef NewValue(ValueType t) {
  if (t >= TypeNull && t <= TypeInf) return JexRef(&gSharedRecords[t - TypeNull]);
  JexValue* v = JexValue::MakeStandalone(TypeNull);
  // Adopted before Reset, so that the node is freed if Reset fails to get memory.
  JexRef r = JexRef::Adopt(v);
  v->Reset(t);
  return r;
}

JexRef NewObject(bool useCache) {
  if (!useCache) return NewValue(TypeObject);
  CacheRef c = getCache();
  return c->getValue(TypeObject);
}

JexRef NewArray(bool useCache) {
  if (!useCache) return NewValue(TypeArray);
  CacheRef c = getCache();
  return c->getValue(TypeArray);
}

JexRef getValue(ValueCache* c, ValueType t) {
  if (c) return c->getValue(t);
  // Unlike NewValue, this branch makes a fresh node even for TypeNull or TypeTrue instead of
  // handing out a shared record.
  return JexRef::Adopt(JexValue::MakeStandalone(t));
}

void FreeValue(JexValue* v) {
  if (!v || !(v->flags_ & JexValue::kOwnsCache)) return;
  // Clear has to run while kOwnsCache is still set, as it tests the flag before it tries to rewind
  // the slab. The caller's reference is not released here.
  v->Clear();
  v->flags_ &= static_cast<uint8_t>(~JexValue::kOwnsCache);
}

}  // namespace jexsvalue

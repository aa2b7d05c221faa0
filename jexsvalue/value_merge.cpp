// Whole-tree operations of JexValue: deep copies, comparison and merging.
#include <bit>
#include <cstring>
#include <vector>

#include "jexvalue.h"
#include "jsonescape.h"
#include "jsonwriter.h"
#include "strutil.h"
#include "valuecache.h"

namespace jexsvalue {

namespace {

void CheckDepth(int depth) {
  if (depth > kMaxNestingDepth) throw utils::Panic("value tree nested too deeply");
}

bool HasBackslash(std::string_view s) { return std::memchr(s.data(), '\\', s.size()) != nullptr; }

// A key of src in unescaped form (src's keys themselves are left as they are).
std::string PlainKey(const VObject& src, std::string_view k) {
  if (!src.keysUnescaped() && HasBackslash(k)) return JexCommonLib::ParserEscapeStr(k);
  return std::string(k);
}

bool IsNumber(ValueType t) { return t == TypeInt || t == TypeFloat || t == TypeDouble; }
bool IsText(ValueType t) { return t == TypeString || t == TypeRawString; }

}  // namespace

// ---- copies ----

void JexValue::copyContent(JexValue* n, JexValue* v, jexsvalue::ValueCache* elems,
                           jexsvalue::ValueCache* members, int depth) {
  switch (v->DataType_) {
    case TypeInt:
    case TypeFloat:
    case TypeDouble:
    case TypeDateTime: n->simpleV.bits = v->simpleV.bits; break;
    case TypeString:
    case TypeRawString:
      // Own text, not the slab's arena: copies into a long-lived tree must
      // not grow what the slab keeps.
      n->p_.str.Set(v->p_.str.view());
      break;
    case TypeBinary:
    case TypeExt: n->p_.bin.Set(v->p_.bin.view()); break;
    case TypeArray: {
      CheckDepth(depth + 1);
      const size_t cnt = v->p_.arr.Count();
      for (size_t i = 0; i < cnt; i++)
        n->p_.arr.Append(ValRef::Adopt(n, clone(v->p_.arr.At(i).get(), elems, depth + 1)));
      break;
    }
    case TypeObject: {
      CheckDepth(depth + 1);
      n->p_.obj.keysUnescaped_ = v->p_.obj.keysUnescaped_;
      const size_t cnt = v->p_.obj.Count();
      for (size_t i = 0; i < cnt; i++) {
        JexRef val = clone(v->p_.obj.At(i).V.get(), members, depth + 1);
        strkv& kv = n->p_.obj.getKv();
        kv.K.Set(v->p_.obj.At(i).K.view());
        kv.V = ValRef::Adopt(n, std::move(val));
      }
      break;
    }
    default: break;
  }
}

JexRef JexValue::clone(JexValue* v, jexsvalue::ValueCache* c, int depth) {
  if (!v) return {};
  const ValueType t = v->DataType_;
  if (t == TypeTrue || t == TypeFalse || t == TypeNaN || t == TypeInf)
    return JexRef(&gSharedRecords[t - TypeNull]);
  JexRef r = getValue(c, t);
  r->ExtType = v->ExtType;
  copyContent(r.get(), v, c, c, depth);
  return r;
}

JexRef JexValue::Clone(bool useCache) {
  if (!useCache) return clone(this, nullptr, 0);
  CacheRef c = getCache();
  return clone(this, c.get(), 0);
}

void JexValue::CopyFrom(JexValue* src, jexsvalue::ValueCache* c) {
  if (!src || src == this || IsShared()) return;
  // src may hang below this node: keep it alive while this node is emptied.
  JexRef keep = src->Counted() ? JexRef(src) : JexRef();
  Reset(src->DataType_);
  ExtType = src->ExtType;
  copyContent(this, src, ValueCache(), c ? c : ValueCache(), 0);
  SettleNew(this);
}

void JexValue::AddFrom(JexValue* src, jexsvalue::ValueCache* c) {
  if (!src || IsShared() || src->DataType_ != DataType_) return;
  if (DataType_ != TypeObject && DataType_ != TypeArray) return;
  // Appending a node to itself: copy from a snapshot, the lists grow meanwhile.
  JexRef snap;
  if (src == this) {
    snap = clone(src, nullptr, 0);
    src = snap.get();
  }
  // Keys of one list stay in one form: when the two differ, both go plain.
  if (DataType_ == TypeObject && p_.obj.keysUnescaped() != src->p_.obj.keysUnescaped()) {
    p_.obj.UnEscapestrs();
    src->p_.obj.UnEscapestrs();
  }
  copyContent(this, src, ValueCache(), c ? c : ValueCache(), 0);
  SettleNew(this);
}

// ---- comparison ----

namespace {

bool EqualAt(JexValue* a, JexValue* b, int depth) {
  if (!a || !b) return a == b;
  if (a == b) return true;
  const ValueType ta = a->Type(), tb = b->Type();
  if (ta != tb) {
    if (IsText(ta) && IsText(tb)) return utils::EqualFold(a->String(), b->String());
    if (IsNumber(ta) && IsNumber(tb)) return a->Double() == b->Double();
    return false;
  }
  switch (ta) {
    case TypeObject: {
      VObject& oa = a->obj();
      VObject& ob = b->obj();
      if (oa.Count() != ob.Count()) return false;
      CheckDepth(depth + 1);
      oa.UnEscapestrs();
      ob.UnEscapestrs();
      for (size_t i = 0; i < oa.Count(); i++) {
        if (oa.At(i).K.view() != ob.At(i).K.view()) return false;
        if (!EqualAt(oa.At(i).V.get(), ob.At(i).V.get(), depth + 1)) return false;
      }
      return true;
    }
    case TypeArray: {
      ElemList& ea = a->arr();
      ElemList& eb = b->arr();
      if (ea.Count() != eb.Count()) return false;
      CheckDepth(depth + 1);
      for (size_t i = 0; i < ea.Count(); i++)
        if (!EqualAt(ea.At(i).get(), eb.At(i).get(), depth + 1)) return false;
      return true;
    }
    case TypeString:
    case TypeRawString: return a->str().view() == b->str().view();
    case TypeFloat:
      return std::bit_cast<uint32_t>(a->simpleV.f) == std::bit_cast<uint32_t>(b->simpleV.f);
    case TypeInt:
    case TypeDouble:
    case TypeDateTime: return a->simpleV.bits == b->simpleV.bits;
    case TypeBinary:
    case TypeExt: return a->bin().view() == b->bin().view();
    default: return true;
  }
}

}  // namespace

bool Equal(JexValue* a, JexValue* b) { return EqualAt(a, b, 0); }

bool JexValue::Equal(JexValue* other) { return EqualAt(this, other, 0); }

// ---- merging ----

namespace {

// The value of d's member at i becomes v.
void ReplaceMember(JexValue* d, size_t i, JexRef v) {
  ValRef& slot = d->obj().At(i).V;
  ValRef old = slot;
  slot = ValRef::Adopt(d, std::move(v));
  old.Drop();
}

void MergeObject(std::string& path, JexValue* d, JexValue* s, const MergeFunc& fn, int depth) {
  CheckDepth(depth);
  if (s->Type() != TypeObject) return;  // an array source has no members
  // The members of s, held: s may lie in d's tree and be emptied on the way
  // (a replaced member is reset in place).
  struct Member {
    std::string key;
    JexRef value;
  };
  std::vector<Member> from;
  from.reserve(s->obj().Count());
  for (size_t i = 0; i < s->obj().Count(); i++)
    from.push_back({PlainKey(s->obj(), s->obj().At(i).K.view()), s->obj().At(i).V.ToRef()});
  const size_t base = path.size();
  for (const Member& m : from) {
    const std::string& key = m.key;
    JexValue* nv = m.value.get();
    const int64_t at = d->Type() == TypeObject ? d->obj().indexByName(key) : -1;
    if (at < 0) {
      JexRef made = nv ? nv->Clone(false) : JexRef();
      d->SetKeyValue(key, made.get());
      continue;
    }
    JexRef ov = d->obj().At(static_cast<size_t>(at)).V.ToRef();
    path.resize(base);
    if (base) path += '/';
    path += key;
    MergeOp op = MergeCombine;
    if (fn) {
      op = fn(path, ov.get(), nv);
      // The callback may have changed the tree; the member must still stand.
      if (d->Type() != TypeObject || static_cast<size_t>(at) >= d->obj().Count() ||
          d->obj().At(static_cast<size_t>(at)).V.get() != ov.get())
        continue;
    }
    if (op == MergeCombine) {
      if (ov && (ov->Type() == TypeObject || ov->Type() == TypeArray)) {
        if (nv) MergeObject(path, ov.get(), nv, fn, depth + 1);
        path.resize(base);
        continue;
      }
      JexRef a = ov ? ov->Clone(false) : JexRef();
      JexRef b = nv ? nv->Clone(false) : JexRef();
      if (ov && !ov->IsShared()) {
        ov->Reset(TypeArray);
        ov->SetIndexValue(0, a.get());
        ov->SetIndexValue(1, b.get());
      } else {
        JexRef pair = NewValue(TypeArray);
        pair->SetIndexValue(0, a.get());
        pair->SetIndexValue(1, b.get());
        ReplaceMember(d, static_cast<size_t>(at), std::move(pair));
      }
    } else if (op == MergeReplace) {
      // The old node is emptied in place, so every holder of it sees null;
      // the copy is taken first, as the new value may lie inside it.
      JexRef copy = nv ? nv->Clone(false) : JexRef();
      if (ov) ov->Reset(TypeNull);
      if (copy) ReplaceMember(d, static_cast<size_t>(at), std::move(copy));
    }
    path.resize(base);
  }
}

}  // namespace

void JexValue::MergeWith(JexValue* src, const MergeFunc& fn) {
  if (!src || IsShared() || DataType_ != src->DataType_) return;
  if (DataType_ == TypeArray) {
    const size_t held = p_.arr.Count();
    std::vector<JexRef> add;
    for (size_t i = 0; i < src->p_.arr.Count(); i++) {
      JexValue* e = src->p_.arr.At(i).get();
      bool found = false;
      for (size_t j = 0; j < held && !found; j++) found = jexsvalue::Equal(p_.arr.At(j).get(), e);
      if (!found) add.push_back(clone(e, nullptr, 1));
    }
    for (JexRef& r : add) p_.arr.Append(ValRef::Adopt(this, std::move(r)));
    SettleNew(this);
    return;
  }
  if (DataType_ != TypeObject) return;
  std::string path;
  path.reserve(16);
  MergeObject(path, this, src, fn, 0);
  SettleNew(this);
}

}  // namespace jexsvalue

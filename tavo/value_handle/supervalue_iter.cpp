// SuperValue: walks, field lists, copies, merging and the time read of the
// comparison rule.
#include <algorithm>
#include <vector>

#include "strutil.h"
#include "supervalue.h"
#include "time_routines.h"

namespace wrapper {

using namespace jexsvalue;

// Walks the members of an object or the elements of an array through handles, and builds field
// checks, sorted visits, copies and merges on that walk. EntryAt yields one entry per position;
// Range and RangeFields call it until it returns false, and RangeFields lets through the keys that
// FieldListHas accepts in a ';'-separated list. The copying methods write to this handle's node
// and still count entries when the handle is empty. The last part registers handle types for
// std::any writes and supplies the time used in comparisons.
bool FieldListHas(std::string_view names, std::string_view key) {
  const bool closed = !names.empty() && names.back() == ';';
  for (size_t from = 0;; from++) {
    const size_t at = names.find(key, from);
    if (at == std::string_view::npos) return false;
    const size_t end = at + key.size();
    // A hit counts only if ';' follows it, or if it ends a list that has no closing ';'.
    if (end < names.size() ? names[end] == ';' : !closed) return true;
    // The loop's from++ then resumes one past the failed hit. For key "id" in "idx;id", the hit at
    // 0 is followed by 'x', so the search goes on from 1 and accepts the one at 4.
    from = at;
  }
}

bool SuperValue::EntryAt(int64_t i, std::string& key, SuperValue& out) const {
  if (!val_ || i < 0) return false;
  if (VObject* o = val_->fobject()) {
    // The count is read again on each call, so a callback that adds or removes entries changes
    // what the running walk sees.
    if (i >= static_cast<int64_t>(o->Count())) return false;
    const strkv& kv = o->At(static_cast<size_t>(i));
    key.assign(kv.Key());
    out = SuperValue(kv.Value());
    return true;
  }
  if (ElemList* a = val_->farr()) {
    if (i >= static_cast<int64_t>(a->Count())) return false;
    // Elements have no name; clearing drops the text left in the caller's reused buffer.
    key.clear();
    out = SuperValue(a->At(static_cast<size_t>(i)).get());
    return true;
  }
  return false;
}

bool SuperValue::IfAllFieldsIsEmpty(std::string_view names) const {
  int64_t empty = 0;
  const int64_t visited = RangeFieldsStrV(names, [&](std::string_view, const std::string& text) {
    if (!text.empty()) return false;
    empty++;
    return true;
  });
  // RangeFields counts the entry that stops it, so a non-empty text leaves visited one above
  // empty. With a="" and b="x", "a;b" gives 2 against 1. No matching field gives 0 and 0, hence
  // true.
  return visited == empty;
}

bool SuperValue::IfOneOfFieldsIsEmpty(std::string_view names) const {
  const int64_t parts = static_cast<int64_t>(std::count(names.begin(), names.end(), ';')) + 1;
  bool metEmpty = false;
  const int64_t visited = RangeFieldsStrV(names, [&](std::string_view, const std::string& text) {
    metEmpty = text.empty();
    return !metEmpty;
  });
  // A listed field that is absent counts as empty: "a;b" has 2 parts, and if only a non-empty a
  // exists, visited is 1 and the result is true.
  return metEmpty || visited < parts;
}

void SuperValue::SortAndRange(const SKVFilter& filter, const SKVLess& less, const SKVFilter& visit) const {
  std::vector<SKV> kept;
  Range([&](std::string_view key, const SuperValue& v) {
    // The key is copied because Range reuses its buffer. Collecting everything first also means
    // visit runs after the walk has ended and may change the container.
    if (!filter || filter(key, v)) kept.push_back(SKV{std::string(key), v});
    return true;
  });
  // A merge sort never reads outside the range, even for a less that is
  // not a strict ordering.
  if (less) {
    std::stable_sort(kept.begin(), kept.end(),
                     [&](const SKV& a, const SKV& b) { return less(a.Key, a.Val, b.Key, b.Val); });
  }
  if (!visit) return;
  for (const SKV& r : kept)
    if (!visit(r.Key, r.Val)) break;
}

// ---- Copies ----

int64_t SuperValue::CopyFrom(const SuperValue& other) const {
  return other.Range([&](std::string_view key, const SuperValue& v) {
    // Null values are skipped but still counted, since Range counts each callback that returns
    // true.
    if (JexValue* n = v.Val()) {
      // Containers get a slab of their own; a scalar is one node.
      const bool container = n->Type() == TypeObject || n->Type() == TypeArray;
      JexRef copy = n->Clone(container);
      if (val_) val_->SetKeyValue(key, copy.get());
    }
    return true;
  });
}

int64_t SuperValue::CopyFromRef(const SuperValue& other) const {
  return other.Range([&](std::string_view key, const SuperValue& v) {
    // Unlike CopyFrom, this hands over the source's own node and makes no clone.
    if (val_) val_->SetKeyValue(key, v.Val());
    return true;
  });
}

int64_t SuperValue::CopyFromByFields(const SuperValue& other, std::string_view fields) const {
  int64_t n = 0;
  size_t start = 0;
  // The bound includes size() so that a last part without ';' is handled; start then becomes
  // size() + 1 and ends the loop. "a=b;c" writes b's value to a, then c's value to c.
  while (start <= fields.size()) {
    size_t end = fields.find(';', start);
    if (end == std::string_view::npos) end = fields.size();
    const std::string_view part = fields.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    const size_t eq = part.find('=');
    const std::string target = utils::Trim(part.substr(0, eq));
    if (target.empty()) continue;
    std::string_view source = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    // Both "c" and "c=" read the source under the target's name. The view points into target,
    // which lives until the end of this pass.
    if (source.empty()) source = target;
    std::optional<SuperValue> found = other.ValueByName(source);
    if (!found) continue;
    if (val_) val_->SetKeyValue(target, found->Val());
    n++;
  }
  return n;
}

SuperValue SuperValue::Clone() const {
  if (!val_) return SuperValue();
  return SuperValue(val_->Clone(true));
}

// ---- Merging ----

void SuperValue::Merge(const SuperValue& other) const {
  if (!val_ || !other.val_) return;
  val_->MergeWith(other.val_.get(), [](std::string_view, JexValue* mine, JexValue* theirs) {
    // Only two objects are combined; every other pair, two arrays included, is answered with
    // MergeReplace.
    const bool objects = mine && theirs && mine->Type() == TypeObject && theirs->Type() == TypeObject;
    return objects ? MergeCombine : MergeReplace;
  });
}

void SuperValue::MergeWith(const SuperValue& other, const MergeFn& fn) const {
  if (!val_ || !other.val_) return;
  // An empty fn is passed on as nullptr, because wrapping it in the lambda would hide that it is
  // empty and end in a call to it.
  if (!fn) {
    val_->MergeWith(other.val_.get(), nullptr);
    return;
  }
  val_->MergeWith(other.val_.get(), [&](std::string_view path, JexValue* mine, JexValue* theirs) {
    return fn(path, SuperValue(mine), SuperValue(theirs));
  });
}

// ---- Record conversion ----

void plain::RegisterHandleTypes() {
  // The static's initializer runs once, even with several threads, so AsGeneric can call this
  // before every std::any write.
  static const bool once = [] {
    using jexsvalue::HostStore;
    using jexsvalue::HostTarget;
    jexsvalue::RegisterHostAnyStore(typeid(SuperValue), [](const HostTarget& t, const std::any& a) {
      if (JexValue* v = std::any_cast<SuperValue>(&a)->Val()) HostStore::Record(t, v);
    });
    jexsvalue::RegisterHostAnyStore(typeid(std::optional<SuperValue>), [](const HostTarget& t, const std::any& a) {
      const auto& sv = *std::any_cast<std::optional<SuperValue>>(&a);
      if (sv && sv->Val()) HostStore::Record(t, sv->Val());
    });
    jexsvalue::RegisterHostAnyStore(typeid(ValueVariant), [](const HostTarget& t, const std::any& a) {
      std::visit(
          [&](const auto& x) {
            if constexpr (!std::is_same_v<std::remove_cvref_t<decltype(x)>, std::monostate>)
              jexsvalue::host_detail::Store(t, x);
          },
          *std::any_cast<ValueVariant>(&a));
    });
    return true;
  }();
  (void)once;
}

// ---- Comparison ----

utils::Time plain::NodeTime(JexValue* node) {
  // Integers fall to the default and give the zero time, whereas DateTimeRule reads them as Unix
  // seconds. The node must not be null; EqualsPlain checks that first.
  switch (node->Type()) {
    case TypeString:
    case TypeRawString: return utils::TryStrToTime(node->String(), utils::Location::UTC(), utils::ZeroTime);
    case TypeDateTime: return TDateTime(node->simpleV.d).ToTime();
    default: return utils::ZeroTime;
  }
}

}  // namespace wrapper

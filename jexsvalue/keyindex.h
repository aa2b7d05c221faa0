// KeyIndex: finds members of one object by key while a binary reader fills
// it, so that a document of many members is not searched member by member for
// every key (a linear lookup per member would make reading quadratic in the
// input). Small objects are scanned; from kLinear members on, a hash set of
// member positions is kept. The first member with a key is the one found.
// The keys are compared as stored: the reader's keys are plain text. Members
// appended behind the index's back are taken in by the next Find; members
// must not be removed or reordered while the index is in use.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>
#include <unordered_set>

#include "jexvalue.h"

namespace jexsvalue {

class KeyIndex {
 public:
  static constexpr size_t kLinear = 16;

  explicit KeyIndex(const VObject& o) : o_(o), set_(0, Hash{&o}, Eq{&o}) {}

  // Position of the first member with key k, or -1.
  int64_t Find(std::string_view k) {
    if (!hashed_) {
      const size_t n = o_.Count();
      if (n <= kLinear) {
        for (size_t i = 0; i < n; i++)
          if (o_.At(i).Key() == k) return static_cast<int64_t>(i);
        return -1;
      }
      hashed_ = true;
    }
    CatchUp();
    auto it = set_.find(k);
    return it == set_.end() ? -1 : static_cast<int64_t>(*it);
  }

  // Call after a member was appended to the object.
  void Appended() {
    if (hashed_) CatchUp();
  }

 private:
  void CatchUp() {
    for (const size_t n = o_.Count(); indexed_ < n; indexed_++) set_.insert(static_cast<uint32_t>(indexed_));
  }

  struct Hash {
    using is_transparent = void;
    const VObject* o;
    size_t operator()(std::string_view k) const { return std::hash<std::string_view>()(k); }
    size_t operator()(uint32_t i) const { return (*this)(o->At(i).Key()); }
  };
  struct Eq {
    using is_transparent = void;
    const VObject* o;
    bool operator()(uint32_t a, uint32_t b) const { return o->At(a).Key() == o->At(b).Key(); }
    bool operator()(std::string_view k, uint32_t i) const { return k == o->At(i).Key(); }
    bool operator()(uint32_t i, std::string_view k) const { return k == o->At(i).Key(); }
  };

  const VObject& o_;
  std::unordered_set<uint32_t, Hash, Eq> set_;
  size_t indexed_ = 0;  // members in set_, from the first on
  bool hashed_ = false;
};

}  // namespace jexsvalue

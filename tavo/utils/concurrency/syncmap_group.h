// GSyncMapGroup: the registry map of the system. One concurrent map from
// keys to values; records are shared by reference (hold them as
// shared_ptr) and created once per key by LoadOrStoreFunc2, then updated in
// place by their users. Every operation may run on any thread; callbacks
// run with no lock held and may use the map again (Remove inside Range).
// Walks and lists are no snapshot and come in no particular order.
#pragma once

#include <algorithm>
#include <any>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jsonbuilder.h"
#include "key.h"
#include "ordering.h"
#include "syncmap.h"
#include "valconv.h"

namespace utils {

namespace syncmap_group_detail {

// The text of a value that is a text; nullptr for any other value.
inline const std::string* TextOf(const std::string& v) { return &v; }
inline const std::string* TextOf(const Key& v) {
  return v.kind() == Key::Kind::String ? &v.AsString() : nullptr;
}
inline const std::string* TextOf(const std::any& v) { return std::any_cast<std::string>(&v); }
template <class T>
const std::string* TextOf(const T&) {
  return nullptr;
}

}  // namespace syncmap_group_detail

template <class V, class K = Key>
class GSyncMapGroup {
 public:
  using Filter = std::function<bool(const K&, const V&)>;
  using Less = std::function<bool(const V&, const V&)>;

  // The stored value (also an empty one); def when the key is absent.
  V Get(const K& key, V def) const {
    auto v = storeMap_.Load(key);
    return v ? std::move(*v) : std::move(def);
  }
  void Set(const K& key, V value) { storeMap_.Store(key, std::move(value)); }
  void Store(const K& key, V value) { storeMap_.Store(key, std::move(value)); }
  bool Contain(const K& key) const { return storeMap_.Contains(key); }

  // (stored value, true) when present; else stores value: (value, false).
  std::pair<V, bool> LoadOrStore(const K& key, V value) {
    return storeMap_.LoadOrStore(key, std::move(value));
  }

  // Create-or-get. Every caller of one key receives the one stored value;
  // loaded is false only for the caller whose creator result was stored.
  // Under a race several creators may run; each result not kept goes to
  // discard (may be nullptr). Creators should only build the record.
  template <class Creator, class Discard = std::nullptr_t>
  std::pair<V, bool> LoadOrStoreFunc2(const K& key, Creator&& creator,
                                      Discard&& discard = nullptr) {
    return storeMap_.LoadOrStoreFunc(key, std::forward<Creator>(creator),
                                     std::forward<Discard>(discard));
  }
  template <class Creator, class Discard = std::nullptr_t>
  V LoadOrStoreFunc(const K& key, Creator&& creator, Discard&& discard = nullptr) {
    return LoadOrStoreFunc2(key, std::forward<Creator>(creator), std::forward<Discard>(discard))
        .first;
  }

  void Remove(const K& key) { storeMap_.Erase(key); }
  // True when the key was present.
  bool RemoveEx(const K& key) { return storeMap_.Erase(key); }

  int32_t AsInt32(const K& key, int32_t def) const {
    auto v = storeMap_.Load(key);
    return v ? GetInt32Value(*v, def) : def;
  }
  std::string AsString(const K& key, std::string def) const {
    auto v = storeMap_.Load(key);
    return v ? GetStrValue(*v, def) : def;
  }

  int Count() const { return SyncMapLength(storeMap_); }

  // Deletes every key met in one walk.
  void Clear() {
    storeMap_.Range([this](const K& k, const V&) {
      storeMap_.Erase(k);
      return true;
    });
  }

  // Visits entries until visit(key, value) returns false.
  template <class Visit>
  void Range(Visit&& visit) const {
    storeMap_.Range(std::forward<Visit>(visit));
  }

  std::vector<V> List() const { return ListEx(nullptr, nullptr); }
  std::vector<V> ListSorted(const Less& less) const { return ListEx(nullptr, less); }
  // The values that filter keeps (all without one), sorted by less when
  // given.
  std::vector<V> ListEx(const Filter& filter, const Less& less) const {
    std::vector<V> out;
    out.reserve(storeMap_.Len());
    storeMap_.Range([&](const K& k, const V& v) {
      if (!filter || filter(k, v)) out.push_back(v);
      return true;
    });
    // stable_sort stays in bounds even when less is no strict weak order.
    if (less) std::stable_sort(out.begin(), out.end(), less);
    return out;
  }
  // The first value of ListEx; nothing when that list is empty.
  std::optional<V> PickFirst(const Filter& filter, const Less& less) const {
    auto l = ListEx(filter, less);
    if (l.empty()) return std::nullopt;
    return std::move(l.front());
  }

  // The values that match search (TrySearchVal; all for an empty search),
  // ordered by CompareLess.
  std::vector<V> FilterAndSort(const std::any& search) const {
    std::vector<V> out;
    out.reserve(storeMap_.Len());
    storeMap_.Range([&](const K&, const V& v) {
      if (!search.has_value() || TrySearchVal(v, search)) out.push_back(v);
      return true;
    });
    std::stable_sort(out.begin(), out.end(),
                     [](const V& a, const V& b) { return CompareLess(a, b); });
    return out;
  }
  // Visits the FilterAndSort list in order until visit(index, value)
  // returns false.
  template <class Visit>
  void FilterAndSortRange(const std::any& search, Visit&& visit) const {
    auto list = FilterAndSort(search);
    for (size_t i = 0; i < list.size(); i++) {
      if (!visit(static_cast<int>(i), list[i])) return;
    }
  }

  // The values of ListEx that are texts, joined by sep.
  std::string ValAsString(std::string_view sep, const Filter& filter, const Less& less) const {
    BytesBuilder sb;
    bool first = true;
    for (const V& v : ListEx(filter, less)) {
      const std::string* t = syncmap_group_detail::TextOf(v);
      if (!t) continue;
      if (!first) sb.AppendStr(sep);
      first = false;
      sb.AppendStr(*t);
    }
    return sb.Take();
  }
  // ValAsString in text order: ascending for order 0, else descending.
  // Values that are not texts sort as the empty text and are left out.
  std::string ValAsString2(std::string_view sep, const Filter& filter, int order) const {
    auto text = [](const V& v) -> std::string_view {
      const std::string* t = syncmap_group_detail::TextOf(v);
      return t ? std::string_view(*t) : std::string_view();
    };
    Less less;
    if (order == 0) {
      less = [text](const V& a, const V& b) { return text(a) < text(b); };
    } else {
      less = [text](const V& a, const V& b) { return text(a) > text(b); };
    }
    return ValAsString(sep, filter, less);
  }

  // The underlying concurrent map.
  const SyncMap<K, V>& Map() const { return storeMap_; }

 private:
  SyncMap<K, V> storeMap_;
};

}  // namespace utils

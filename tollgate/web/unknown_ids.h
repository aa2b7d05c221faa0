// Ids that a cache was asked for and the database has no row of, each with
// the time of its last load, so that the cache loads such an id again only
// after its reload age and a flood of made-up ids (from logins or casters)
// costs database reads but no memory. At most capacity ids are kept: when
// full, the id loaded longest ago is dropped. Ids longer than any key the
// tables hold are not kept at all (a request may carry megabytes).
//
// Thread rule: any thread; one mutex guards the set.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "timeutil.h"

namespace tollgate {

class UnknownIds {
 public:
  explicit UnknownIds(size_t capacity) : capacity_(capacity) {}

  // The time of the id's last load, when kept.
  std::optional<utils::Time> LoadedAt(const std::string& id) {
    std::lock_guard lk(mu_);
    auto it = ids_.find(id);
    if (it == ids_.end()) return std::nullopt;
    return it->second;
  }
  void Remember(const std::string& id, utils::Time at) {
    if (id.size() > kLongestKeptId || capacity_ == 0) return;
    std::lock_guard lk(mu_);
    if (ids_.size() >= capacity_ && !ids_.contains(id)) {
      auto oldest = ids_.begin();
      for (auto it = ids_.begin(); it != ids_.end(); ++it) {
        if (it->second.Before(oldest->second)) oldest = it;
      }
      ids_.erase(oldest);
    }
    ids_[id] = at;
  }
  void Forget(const std::string& id) {
    std::lock_guard lk(mu_);
    ids_.erase(id);
  }
  size_t Size() {
    std::lock_guard lk(mu_);
    return ids_.size();
  }

 private:
  static constexpr size_t kLongestKeptId = 256;
  const size_t capacity_;
  std::mutex mu_;
  std::unordered_map<std::string, utils::Time> ids_;
};

}  // namespace tollgate

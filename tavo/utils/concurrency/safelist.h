// SafeList: a list of values in insertion order under a read-write lock.
// Values compare with == (shared pointers, and so writers, by identity).
// ForEach and Range walk a snapshot taken when the walk starts and hold no
// lock while the callback runs.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <vector>

namespace utils {

template <class T>
class SafeList {
 public:
  SafeList() { list_.reserve(kRoom); }

  void Add(T v) {
    std::unique_lock lk(mu_);
    list_.push_back(std::move(v));
  }
  // Appends v when no equal value is present; true when it appended.
  bool AddIfNoExists(T v) {
    std::unique_lock lk(mu_);
    for (const auto& x : list_)
      if (x == v) return false;
    list_.push_back(std::move(v));
    return true;
  }
  // Removes the first value equal to v, keeping the order of the rest.
  bool Remove(const T& v) {
    std::unique_lock lk(mu_);
    for (auto it = list_.begin(); it != list_.end(); ++it) {
      if (*it == v) {
        list_.erase(it);
        return true;
      }
    }
    return false;
  }
  bool Exists(const T& v) const {
    std::shared_lock lk(mu_);
    for (const auto& x : list_)
      if (x == v) return true;
    return false;
  }
  size_t Count() const {
    std::shared_lock lk(mu_);
    return list_.size();
  }
  void Clear() {
    std::unique_lock lk(mu_);
    list_ = std::vector<T>();
    list_.reserve(kRoom);
  }
  void ForEach(const std::function<void(const T&)>& fn) const {
    for (const auto& v : Snapshot()) fn(v);
  }
  // As ForEach, stopping after the first call that returns false.
  void Range(const std::function<bool(const T&)>& fn) const {
    for (const auto& v : Snapshot())
      if (!fn(v)) return;
  }
  std::vector<T> Snapshot() const {
    std::shared_lock lk(mu_);
    return list_;
  }

 private:
  static constexpr size_t kRoom = 1024;
  mutable std::shared_mutex mu_;
  std::vector<T> list_;
};

}  // namespace utils

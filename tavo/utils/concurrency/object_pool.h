// A bounded pool of reusable objects: Get hands out a pooled object or a new
// one, Put keeps at most `capacity` idle objects. Safe for many threads.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace utils {

template <class T>
class ObjectPool {
 public:
  explicit ObjectPool(size_t capacity, std::function<std::unique_ptr<T>()> make = nullptr)
      : capacity_(capacity), make_(std::move(make)) {}

  std::unique_ptr<T> Get() {
    {
      std::lock_guard lk(mu_);
      if (!idle_.empty()) {
        auto p = std::move(idle_.back());
        idle_.pop_back();
        return p;
      }
    }
    return make_ ? make_() : std::make_unique<T>();
  }

  // The caller resets the object before handing it back.
  void Put(std::unique_ptr<T> p) {
    if (!p) return;
    std::lock_guard lk(mu_);
    if (idle_.size() < capacity_) idle_.push_back(std::move(p));
  }

  size_t IdleCount() const {
    std::lock_guard lk(mu_);
    return idle_.size();
  }

 private:
  const size_t capacity_;
  std::function<std::unique_ptr<T>()> make_;
  mutable std::mutex mu_;
  std::vector<std::unique_ptr<T>> idle_;
};

}  // namespace utils

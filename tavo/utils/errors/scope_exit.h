// ScopeExit: runs a function when the scope is left, on every way out (a
// return, an exception, a failed ASSERT of a test).
#pragma once

#include <utility>

namespace utils {

template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F f) : f_(std::move(f)) {}
  ~ScopeExit() { f_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F f_;
};

}  // namespace utils

// Waits for a condition that another thread makes true, polling it until a
// deadline; for state that offers nothing to wait on.
#pragma once

#include <chrono>
#include <thread>

namespace testsupport {

// The limit for waits on slow work (a program starting, a failure dump with
// its symbolized stack trace): the end-to-end tests' head room, as a
// sanitizer build on a loaded machine takes several times longer.
inline constexpr std::chrono::seconds kSlowWorkLimit{60};

// True as soon as pred() holds; false when it still does not after limit.
template <class P>
bool Eventually(P pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace testsupport

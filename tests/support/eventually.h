// Waits for a condition that another thread makes true, polling it until a
// deadline; for state that offers nothing to wait on.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <thread>

#include <unistd.h>

namespace testsupport {

// The limit for waits on slow work (a program starting, a failure dump with
// its symbolized stack trace): the end-to-end tests' head room, as a
// sanitizer build on a loaded machine takes several times longer.
inline constexpr std::chrono::seconds kSlowWorkLimit{60};

// Whether this is a sanitizer build (several times slower than a plain one).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

// How many times slower than a plain build on a quiet machine this one runs
// the program and the tests: 3 under a sanitizer, times the machine's load
// per processor when the test process starts (rounded, at least 1; up to
// 20 in all); TAVO_TEST_SLOWNESS (a whole number, 1 to 20) sets it. Tests
// that pace their peers against a limit of the program scale the pace and
// their own limits by it, so that what they check holds at any speed.
inline int Slowness() {
  static const int factor = [] {
    if (const char* env = std::getenv("TAVO_TEST_SLOWNESS")) {
      const int n = std::atoi(env);
      if (n >= 1 && n <= 20) return n;
    }
    int build = kSanitized ? 3 : 1;
    double load = 0;
    const long cpus = sysconf(_SC_NPROCESSORS_ONLN);
    if (cpus > 0 && getloadavg(&load, 1) == 1) build *= std::max(1, static_cast<int>(load / cpus + 0.5));
    return std::min(build, 20);
  }();
  return factor;
}

// A wait's limit, given for a plain build on a quiet machine, as it holds
// on this one: times Slowness(). Every wait of this directory's helpers
// (Eventually, the harness's, the peers' and the relay's) scales its limit
// so; a test scales its own time bounds with it.
inline std::chrono::milliseconds Scaled(std::chrono::milliseconds limit) { return limit * Slowness(); }

// True as soon as pred() holds; false when it still does not after
// Scaled(limit).
// Between tries the thread sleeps, from 100us growing to 20ms: a wait of
// minutes costs next to no processor time, a short one stays short.
template <class P>
bool Eventually(P pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + Scaled(limit);
  std::chrono::microseconds pause{100};
  while (!pred()) {
    const auto now = Clock::now();
    if (now > end) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, end - now + std::chrono::microseconds(1)));
    pause = std::min<std::chrono::microseconds>(pause * 2, std::chrono::milliseconds(20));
  }
  return true;
}

// True when pred() never holds within limit, which is not scaled: for a
// check that something has not happened yet while a fixed bound of the
// program (a drain bound, say) would make it happen later, on any machine.
template <class P>
bool NotWithin(P pred, std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + limit;
  for (;;) {
    if (pred()) return false;
    const auto now = Clock::now();
    if (now > end) return true;
    std::this_thread::sleep_for(std::min<Clock::duration>(std::chrono::milliseconds(20), end - now));
  }
}

}  // namespace testsupport

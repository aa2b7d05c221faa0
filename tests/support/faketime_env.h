// Starts the program under test on a faked wall clock: while a FakeTimeEnv
// lives, child processes get libfaketime preloaded with the given start
// ("YYYY-MM-DD hh:mm:ss", local time; the clock runs on from there), steady
// clocks untouched. An ASan build of the program would refuse the preload
// ("ASan runtime does not come first"), so the link-order check is turned
// off for the child. Everything is restored when it ends.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace testsupport {

inline constexpr const char* kFaketimeLib = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1";

class FakeTimeEnv {
 public:
  explicit FakeTimeEnv(const std::string& start) {
    for (const char* v : kVars) {
      const char* old = std::getenv(v);
      saved_[Index(v)] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    const auto& asan = saved_[Index("ASAN_OPTIONS")];
    setenv("ASAN_OPTIONS", ((asan ? *asan + ":" : std::string()) + "verify_asan_link_order=0").c_str(), 1);
    setenv("LD_PRELOAD", kFaketimeLib, 1);
    setenv("FAKETIME", ("@" + start).c_str(), 1);
    setenv("FAKETIME_DONT_FAKE_MONOTONIC", "1", 1);
  }
  ~FakeTimeEnv() {
    for (const char* v : kVars) {
      const auto& old = saved_[Index(v)];
      if (old) {
        setenv(v, old->c_str(), 1);
      } else {
        unsetenv(v);
      }
    }
  }
  FakeTimeEnv(const FakeTimeEnv&) = delete;
  FakeTimeEnv& operator=(const FakeTimeEnv&) = delete;

 private:
  static constexpr const char* kVars[] = {"ASAN_OPTIONS", "LD_PRELOAD", "FAKETIME", "FAKETIME_DONT_FAKE_MONOTONIC"};
  static int Index(const std::string& v) {
    for (int i = 0; i < 4; i++)
      if (v == kVars[i]) return i;
    return 0;
  }
  std::optional<std::string> saved_[4];
};

}  // namespace testsupport

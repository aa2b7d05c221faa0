#include "heap_trim.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using namespace utils;

namespace {

// Trims come when the free bytes grew by the threshold from the lowest
// sample since the last trim, not at a high level that stays.
TEST(HeapTrim, TrimsAfterEachBurst) {
  struct Case {
    std::vector<size_t> samples;
    std::vector<bool> trims;
  } cases[] = {
      {{0, 5, 9}, {false, false, false}},
      {{0, 10, 10, 15}, {false, true, false, false}},
      {{50, 10, 19, 20}, {false, false, false, true}},
      {{0, 30, 30, 5, 14, 40}, {false, true, false, false, false, true}},
      {{100}, {false}},
  };
  for (const auto& c : cases) {
    size_t i = 0;
    int trimmed = 0;
    HeapTrim t(10, [&] { return c.samples[i]; }, [&] { trimmed++; });
    for (i = 0; i < c.samples.size(); i++) {
      const int before = trimmed;
      EXPECT_EQ(t.Check(), c.trims[i]) << "sample " << i;
      EXPECT_EQ(trimmed - before, c.trims[i] ? 1 : 0);
    }
  }
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
long RssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

// A burst of small blocks freed by another thread stays resident (a block
// kept past them holds the arena's top); the check gives it back.
TEST(HeapTrim, GivesABurstBack) {
  HeapTrim t;
  EXPECT_FALSE(t.Check());
  std::unique_ptr<char[]> keep;
  std::thread([&] {
    std::vector<std::unique_ptr<char[]>> burst;
    for (int i = 0; i < 200 * 1024; i++) {
      burst.emplace_back(new char[1000]);
      burst.back()[0] = 1;
      for (int k = 0; k < 1000; k += 256) burst.back()[k] = 1;
    }
    keep.reset(new char[1000]);
  }).join();
  const long held = RssKiB();
  EXPECT_TRUE(t.Check());
  const long after = RssKiB();
  EXPECT_LT(after, held - 100 * 1024) << held << " KiB before the trim";
}
#endif

}  // namespace

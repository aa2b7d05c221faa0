/*
 * Each call takes its number from one atomic increment.
 */
#include "objectdna.h"

#include <atomic>

namespace utils {

namespace {
std::atomic<uint64_t> objectDNA{0};
}

// fetch_add returns the old value: first 0, so 1.
uint64_t NewObjectDNA64() { return objectDNA.fetch_add(1, std::memory_order_relaxed) + 1; }

}  // namespace utils

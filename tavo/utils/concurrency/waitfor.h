// Waiting with a deadline and the number of the calling thread.
#pragma once

#include <chrono>
#include <cstdint>

#include "thread.h"
#include "timeutil.h"

namespace utils {

// True when wg's count is (or drops to) zero within timeout. A wait group
// already at zero gives true at once, whatever the timeout.
bool WaitFor(WaitGroup& wg, Duration timeout);

// The number of the calling thread (its kernel thread id), the same for the
// whole life of the thread; 0 when it cannot be read.
uint64_t GetCurrentGoRoutineID();

}  // namespace utils

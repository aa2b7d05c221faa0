/*
 * Adds a Duration front to WaitGroup's timed wait, and reads the kernel thread id once per thread
 * and keeps it.
 */
#include "waitfor.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace utils {

bool WaitFor(WaitGroup& wg, Duration timeout) {
  if (timeout < Duration(0)) timeout = Duration(0);
  return wg.WaitFor(timeout.ToChrono());
}

uint64_t GetCurrentGoRoutineID() {
  thread_local const uint64_t id = [] {
    long t = syscall(SYS_gettid);
    return t > 0 ? static_cast<uint64_t>(t) : uint64_t{0};
  }();
  return id;
}

}  // namespace utils

/*
 * Waits on a wait group with a time limit and identifies the calling thread by its kernel thread
 * id.
 */
#include "waitfor.h"

#include <sys/syscall.h>
#include <unistd.h>

namespace utils {

bool WaitFor(WaitGroup& wg, std::chrono::nanoseconds timeout) {
  if (timeout < std::chrono::nanoseconds::zero()) timeout = std::chrono::nanoseconds::zero();
  return wg.WaitFor(timeout);
}

uint64_t GetCurrentGoRoutineID() {
  // Asked of the kernel once per thread, then cached.
  thread_local const uint64_t id = [] {
    long t = syscall(SYS_gettid);
    return t > 0 ? static_cast<uint64_t>(t) : uint64_t{0};
  }();
  return id;
}

}  // namespace utils

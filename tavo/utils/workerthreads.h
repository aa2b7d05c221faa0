// Short-lived tasks on reused threads. A task started here runs as GoFunc2
// runs it (guarded by PanicHandler when CatchWorkerPanics is on at the call),
// but on a thread that an earlier task left parked when one is waiting, so
// starting a task costs a wake-up rather than a thread creation. A parked
// thread that gets no task within the park time exits.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace utils {

// Starts fn as a task named name (first 15 bytes). Throws std::system_error
// when no thread can be had.
void GoFuncOnParkedThread(std::string name, std::function<void()> fn);

// Threads waiting for a task now.
size_t ParkedThreadCount();
// How long a thread waits for its next task (10 s by default).
void SetThreadParkTime(std::chrono::nanoseconds d);

}  // namespace utils

// DefaultTimeWheel: the process-wide timing wheel (100 ms tick), made on
// first use and never stopped. Its due tasks are posted to DefaultWorkers
// with the task's id as the group, so runs of one id never overlap and
// follow each other in order. Its loop takes commands from the next whole
// second after it was made, so the first callers may wait up to a second.
#pragma once

#include <functional>

#include "key.h"
#include "speed_monitor.h"
#include "timeutil.h"
#include "timewheel.h"

namespace utils {

// The wheel, or nullptr before first use.
TimeWheel* DefaultTimeWheel();
// Makes sure the wheel exists; true when this call made it. Concurrent
// callers wait until it exists.
bool checkDefaultTimeWheel();
// The execution callback of DefaultTimeWheel: DoTask on DefaultWorkers
// under the task's id.
void Func_ExecTask_GroupSync(const TWTaskPtr& task);

// A repeating task first due one tick plus after from now; true also when
// the wheel refused it (interval shorter than the tick).
bool AddTaskAfterInterval(const Key& id, Duration after, Duration interval,
                          std::function<bool()> cb);
// A repeating task on the grid of whole multiples of interval; true also
// when refused (interval under 1 s).
bool AddTaskFxiedInterval(const Key& id, Duration interval, std::function<bool()> cb);
// Runs fn once, delay from now (a delay of 0 or less: at the next tick).
void AfterExecute(const Key& id, Duration delay, std::function<void()> fn);

// The process-wide monitor centre (never destroyed): it schedules on
// DefaultTimeWheel and takes its times from the system clock.
MonitorCenter& DefaultMonitorCenter();

}  // namespace utils

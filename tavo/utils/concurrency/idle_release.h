// Pools of free nodes (task nodes, list nodes) keep what a flood freed for
// the next posts. Their nodes lie spread over the pages the flood used, one
// small node holding a whole page the allocator could otherwise give back.
// Each pool registers here what frees its shared idle nodes; the heap trim
// calls them all before it gives free memory back (TrimHeap). A pool refills
// as posts come again.
//
// Thread rule: both functions may be called from any thread; a release runs
// under the registry's lock and takes only its own pool's lock.
#pragma once

#include <cstddef>
#include <functional>

namespace utils {

// Frees a pool's shared idle nodes; returns the bytes freed.
using IdleRelease = std::function<size_t()>;

// Adds a pool's release (for the life of the process).
void AddIdleRelease(IdleRelease release);
// Calls every release; returns the bytes they freed.
size_t ReleaseIdleNodes();

}  // namespace utils

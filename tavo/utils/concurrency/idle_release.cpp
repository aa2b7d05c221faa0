/*
 * Keeps the pools' release functions in one mutex-guarded list; registering appends to it, and a
 * release pass runs them in that order, summing their bytes.
 */
#include "idle_release.h"

#include <mutex>
#include <utility>
#include <vector>

namespace utils {
namespace {

struct Releases {
  std::mutex mu;
  std::vector<IdleRelease> fns;
};

Releases& TheReleases() {
  static auto* r = new Releases;  // pools register from their static set-up, until exit
  return *r;
}

}  // namespace

void AddIdleRelease(IdleRelease release) {
  auto& r = TheReleases();
  std::lock_guard lk(r.mu);
  r.fns.push_back(std::move(release));
}

size_t ReleaseIdleNodes() {
  auto& r = TheReleases();
  // Held across the callbacks: one that called AddIdleRelease or ReleaseIdleNodes would lock this
  // non-recursive mutex twice.
  std::lock_guard lk(r.mu);
  size_t bytes = 0;
  for (auto& fn : r.fns) bytes += fn();
  return bytes;
}

}  // namespace utils

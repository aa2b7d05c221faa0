// A local date-time text ("YYYY-MM-DD hh:mm:ss") as a wall-clock instant,
// for tests that run works at chosen moments.
#pragma once

#include <chrono>

#include "clock.h"
#include "time_routines.h"

namespace testsupport {

inline utils::Clock::WallTime At(const char* local) {
  const utils::Time t = utils::TryStrToTime(local, utils::Location::Local(), utils::ZeroTime);
  return std::chrono::system_clock::time_point(std::chrono::seconds(t.Unix()));
}

}  // namespace testsupport

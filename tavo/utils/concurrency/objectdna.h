// The process-wide object numbering: one atomic counter whose first number
// is 1. Numbers are unique in the process but not consecutive per kind.
#pragma once

#include <cstdint>

namespace utils {

uint64_t NewObjectDNA64();

}  // namespace utils

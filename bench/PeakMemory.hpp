#pragma once

// Peak resident memory of one stretch of a benchmark, in MiB above the
// level where it started.

#include "Platform/System/Host.hpp"

#include <malloc.h>

#include <fstream>

namespace benchmemory {

inline double mebibytes(unsigned long long bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

/// Hands freed memory back, resets the process's peak to its current level
/// and returns that level.
inline double start() {
  malloc_trim(0);
  std::ofstream("/proc/self/clear_refs") << "5";
  return mebibytes(platform::system::residentMemoryBytes().value_or(0));
}

/// The peak since `start()`, above the level `start()` returned.
inline double peakAbove(double base) {
  return mebibytes(platform::system::peakResidentMemoryBytes().value_or(0)) - base;
}

}  // namespace benchmemory

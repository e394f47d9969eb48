/*
 * Gives compute-unit settings a printable name and picks the default number of prediction threads
 * from the CPUs this process may run on.
 */
#include "Platform/ML/ModelConfiguration.hpp"

#include <sched.h>

#include <algorithm>

namespace platform::ml {

std::string name(ComputeUnits units) {
  switch (units) {
    case ComputeUnits::cpuOnly: return "cpuOnly";
    case ComputeUnits::cpuAndGPU: return "cpuAndGPU";
    case ComputeUnits::all: return "all";
    case ComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
  }
  // A value outside the enumerators prints its number, e.g. "unknown(7)".
  return "unknown(" + std::to_string(static_cast<int>(units)) + ")";
}

int defaultPredictionThreads() {
  static const int threads = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    const int allowed = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
    // Computed once, on the first call: 16 allowed CPUs give 8, and a failed affinity query gives
    // 1.
    return std::clamp(allowed, 1, 8);
  }();
  return threads;
}

}  // namespace platform::ml

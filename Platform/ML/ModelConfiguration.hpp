#pragma once

#include <map>
#include <optional>
#include <string>

#include "Platform/ML/MultiArray.hpp"

namespace platform::ml {

/// Which processors a model may run on. On Linux every model runs on the
/// CPU; the choice is kept and logged so that callers behave as designed.
/// Values outside the four named ones can occur (raw numbers).
enum class ComputeUnits : int {
  cpuOnly = 0,
  cpuAndGPU = 1,
  all = 2,
  cpuAndNeuralEngine = 3,
};

/// "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine", or "unknown(<raw>)".
std::string name(ComputeUnits units);

/// The processors this process may run on, at most 8 (at least 1).
int defaultPredictionThreads();

/// How a model is loaded.
struct ModelConfiguration {
  ComputeUnits computeUnits = ComputeUnits::all;
  /// Allow reduced-precision accumulation on a GPU; kept, no effect on the CPU.
  bool allowLowPrecisionAccumulationOnGPU = false;
  /// For a model holding several functions: the one to load (absent: the
  /// default function).
  std::optional<std::string> functionName;
  /// Threads one prediction's matrix products may use while it is the only
  /// prediction running in the process; predictions running side by side
  /// (parallel workers) use one each. Values below 1 count as 1. By default
  /// the processors this process may run on, at most 8: a model's runtime
  /// uses the machine it is given (the sidecar's 15 s recogniser window
  /// took 1.5 s on one thread, about 0.5 s on four), and its idle threads
  /// sleep.
  int predictionThreads = defaultPredictionThreads();
  bool operator==(const ModelConfiguration&) const = default;
};

/// Options of one prediction. An output backing is a caller-owned array that
/// receives that output in place (through its strides); the prediction's
/// output then refers to the same array.
struct PredictionOptions {
  std::map<std::string, MultiArray> outputBackings;
};

}  // namespace platform::ml

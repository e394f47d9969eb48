#pragma once

#include "Platform/App/ProcessFacts.hpp"

namespace parlowen {

/// One word for how pressed the machine is, first rule that holds: "hot"
/// (thermal state serious or critical), "warm" (fair), "busy" (load ratio
/// 1.15 or more), "loaded" (0.75 or more), else "clear".
const char* systemPressureLabel(platform::app::ThermalState thermal, double loadRatio);

/// How often the idle machine is sampled, and the cost above which sampling
/// switches itself off.
inline constexpr double systemHealthSamplingInterval = 30.0;
inline constexpr double systemHealthSampleCostLimitMs = 20.0;

}  // namespace parlowen

#pragma once

#include "Platform/ML/ModelConfiguration.hpp"

#include <array>
#include <optional>
#include <string_view>

namespace sonavek {

/// Named compute-unit choices for a voice, with their command-line names.
enum class TtsComputeUnitPreset { default_, allAne, cpuAndGpu, cpuOnly, aneTailGpu };

/// The five presets in their declared order.
const std::array<TtsComputeUnitPreset, 5>& allTtsComputeUnitPresets();
/// "default", "allAne", "cpuAndGpu", "cpuOnly", "aneTailGpu".
std::string_view rawValue(TtsComputeUnitPreset preset);
/// Exactly one of the five raw values (case-sensitive), else absent.
std::optional<TtsComputeUnitPreset> ttsComputeUnitPresetFromRawValue(std::string_view raw);
/// The canonical command-line name ("default", "all-ane", "cpu-and-gpu",
/// "cpu-only", "ane-tail-gpu").
std::string_view cliValue(TtsComputeUnitPreset preset);
/// The preset whose command-line names hold `text` lower-cased (no trimming):
/// "GPU" gives `cpuAndGpu`, "cpu_only" and " cpu" give absent.
std::optional<TtsComputeUnitPreset> ttsComputeUnitPresetFromCliValue(std::string_view text);
/// The one compute-unit choice for every model of a voice, or absent when the
/// preset leaves it to the engine (`default_`) or splits the models
/// (`aneTailGpu`).
std::optional<platform::ml::ComputeUnits> uniformUnits(TtsComputeUnitPreset preset);

}  // namespace sonavek

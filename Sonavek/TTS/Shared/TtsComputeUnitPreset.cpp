/*
 * Maps each compute-unit preset to its raw name, its accepted command-line names and, where one
 * choice covers every model, a compute-unit value. Every lookup walks one static table in declared
 * order. Adding a preset therefore means one row here, one enumerator and one entry in the
 * five-element array.
 */
#include "Sonavek/TTS/Shared/TtsComputeUnitPreset.hpp"

#include <string>
#include <vector>

namespace sonavek {

namespace {

// One preset's names and units. units is absent for presets that do not give a single choice for
// every model.
struct PresetRow {
  TtsComputeUnitPreset preset;
  std::string_view raw;
  std::vector<std::string_view> cliNames;  // the first is the canonical one
  std::optional<platform::ml::ComputeUnits> units;
};

const std::vector<PresetRow>& presetRows() {
  using platform::ml::ComputeUnits;
  static const std::vector<PresetRow> rows = {
      {TtsComputeUnitPreset::default_, "default", {"default"}, std::nullopt},
      {TtsComputeUnitPreset::allAne, "allAne", {"all-ane", "ane", "neural-engine"}, ComputeUnits::cpuAndNeuralEngine},
      {TtsComputeUnitPreset::cpuAndGpu, "cpuAndGpu", {"cpu-and-gpu", "cpuandgpu", "gpu"}, ComputeUnits::cpuAndGPU},
      {TtsComputeUnitPreset::cpuOnly, "cpuOnly", {"cpu-only", "cpu", "cpuonly"}, ComputeUnits::cpuOnly},
      {TtsComputeUnitPreset::aneTailGpu, "aneTailGpu", {"ane-tail-gpu", "anetailgpu", "m5"}, std::nullopt},
  };
  return rows;
}

const PresetRow& rowOf(TtsComputeUnitPreset preset) {
  for (const auto& r : presetRows())
    if (r.preset == preset) return r;
  // Only reached for a value outside the five enumerators, in which case the default row is
  // returned.
  return presetRows().front();
}

}  // namespace

const std::array<TtsComputeUnitPreset, 5>& allTtsComputeUnitPresets() {
  static const std::array<TtsComputeUnitPreset, 5> all = {
      TtsComputeUnitPreset::default_, TtsComputeUnitPreset::allAne, TtsComputeUnitPreset::cpuAndGpu,
      TtsComputeUnitPreset::cpuOnly, TtsComputeUnitPreset::aneTailGpu};
  return all;
}

std::string_view rawValue(TtsComputeUnitPreset preset) { return rowOf(preset).raw; }

std::optional<TtsComputeUnitPreset> ttsComputeUnitPresetFromRawValue(std::string_view raw) {
  for (const auto& r : presetRows())
    if (r.raw == raw) return r.preset;
  return std::nullopt;
}

std::string_view cliValue(TtsComputeUnitPreset preset) { return rowOf(preset).cliNames.front(); }

std::optional<TtsComputeUnitPreset> ttsComputeUnitPresetFromCliValue(std::string_view text) {
  // ASCII lower-casing: every accepted name is ASCII, so a text holding any
  // other character matches nothing either way.
  std::string lowered(text);
  // Only A–Z change, so "CPU-Only" becomes "cpu-only" and matches, while "cpu_only" still matches
  // nothing.
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // Names are compared across all rows in table order. Each name appears in exactly one row.
  for (const auto& r : presetRows())
    for (auto name : r.cliNames)
      if (name == lowered) return r.preset;
  return std::nullopt;
}

std::optional<platform::ml::ComputeUnits> uniformUnits(TtsComputeUnitPreset preset) { return rowOf(preset).units; }

}  // namespace sonavek

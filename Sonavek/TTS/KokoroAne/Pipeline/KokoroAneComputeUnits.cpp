/*
 * Defines the named per-stage compute-unit sets and maps shared presets to them. Every set comes
 * from `split`, which gives the noise and tail stages one choice of units and the other five
 * stages another, so a preset is fully described by two choices. `units(stage)` reads back one
 * stage's field. `fromPreset` builds its values with `split` again instead of returning the static
 * constants, and both paths give equal sets.
 */
#include "Sonavek/TTS/KokoroAne/Pipeline/KokoroAneComputeUnits.hpp"

namespace sonavek {

namespace {
using Units = platform::ml::ComputeUnits;
// Five stages take `a`; noise and tail take `b`.
constexpr KokoroAneComputeUnits split(Units a, Units b) { return {a, a, a, a, b, a, b}; }
}  // namespace

// Positional braces follow the field order albert, postAlbert, alignment, prosody, noise, vocoder,
// tail, which is why the fifth and seventh slots of `split` take `b`.
const KokoroAneComputeUnits KokoroAneComputeUnits::cpuAndGpu = split(Units::cpuAndGPU, Units::cpuAndGPU);
const KokoroAneComputeUnits KokoroAneComputeUnits::allAne =
    split(Units::cpuAndNeuralEngine, Units::cpuAndNeuralEngine);
const KokoroAneComputeUnits KokoroAneComputeUnits::cpuOnly = split(Units::cpuOnly, Units::cpuOnly);
const KokoroAneComputeUnits KokoroAneComputeUnits::aneTailGpu = split(Units::cpuAndNeuralEngine, Units::cpuAndGPU);
// The same two choices as `aneTailGpu`: CPU and Neural Engine for five stages, CPU and GPU for
// noise and tail.
const KokoroAneComputeUnits KokoroAneComputeUnits::default_ = split(Units::cpuAndNeuralEngine, Units::cpuAndGPU);

KokoroAneComputeUnits KokoroAneComputeUnits::fromPreset(TtsComputeUnitPreset preset) {
  switch (preset) {
    case TtsComputeUnitPreset::default_: return split(Units::cpuAndNeuralEngine, Units::cpuAndGPU);
    case TtsComputeUnitPreset::allAne: return split(Units::cpuAndNeuralEngine, Units::cpuAndNeuralEngine);
    case TtsComputeUnitPreset::cpuAndGpu: return split(Units::cpuAndGPU, Units::cpuAndGPU);
    case TtsComputeUnitPreset::cpuOnly: return split(Units::cpuOnly, Units::cpuOnly);
    case TtsComputeUnitPreset::aneTailGpu: return split(Units::cpuAndNeuralEngine, Units::cpuAndGPU);
  }
  // Reached only for a preset value outside the enum cases; it gives the default split.
  return split(Units::cpuAndNeuralEngine, Units::cpuAndGPU);
}

KokoroAneComputeUnits::Units KokoroAneComputeUnits::units(KokoroAneStage stage) const {
  switch (stage) {
    case KokoroAneStage::albert: return albert;
    case KokoroAneStage::postAlbert: return postAlbert;
    case KokoroAneStage::alignment: return alignment;
    case KokoroAneStage::prosody: return prosody;
    case KokoroAneStage::noise: return noise;
    case KokoroAneStage::vocoder: return vocoder;
    case KokoroAneStage::tail: return tail;
  }
  // Reached only for a stage value outside the enum; it falls back to the tail field.
  return tail;
}

}  // namespace sonavek

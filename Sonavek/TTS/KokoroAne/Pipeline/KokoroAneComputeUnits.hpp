#pragma once

#include "Platform/ML/ModelConfiguration.hpp"
#include "Sonavek/TTS/KokoroAne/Pipeline/KokoroAneStage.hpp"
#include "Sonavek/TTS/Shared/TtsComputeUnitPreset.hpp"

namespace sonavek {

/// The compute units of each Kokoro stage model.
struct KokoroAneComputeUnits {
  using Units = platform::ml::ComputeUnits;
  Units albert, postAlbert, alignment, prosody, noise, vocoder, tail;

  /// Every stage on CPU and GPU.
  static const KokoroAneComputeUnits cpuAndGpu;
  /// Every stage on CPU and Neural Engine.
  static const KokoroAneComputeUnits allAne;
  static const KokoroAneComputeUnits cpuOnly;
  /// Noise and tail on CPU and GPU, the other five on CPU and Neural Engine.
  static const KokoroAneComputeUnits aneTailGpu;
  /// The same as `aneTailGpu`.
  static const KokoroAneComputeUnits default_;

  /// Per-stage units of a shared preset (`default_` and `aneTailGpu` both give
  /// `default_`).
  static KokoroAneComputeUnits fromPreset(TtsComputeUnitPreset preset);
  /// The units of one stage.
  Units units(KokoroAneStage stage) const;
  bool operator==(const KokoroAneComputeUnits&) const = default;
};

}  // namespace sonavek

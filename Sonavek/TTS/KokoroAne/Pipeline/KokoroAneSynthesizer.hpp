#pragma once

#include "Sonavek/TTS/KokoroAne/Pipeline/KokoroAneStage.hpp"

#include <cstdint>
#include <stop_token>
#include <vector>

namespace sonavek {

class KokoroAneModelStore;

/// Turns one sequence of phoneme token ids and one voice style into 24 kHz
/// mono audio through the seven stage models of a loaded store. Stateless:
/// each call builds its own arrays; many calls may run at once on one store.
struct KokoroAneSynthesizer {
  /// `inputIds`: boundary ids included (at most 512, unchecked); `styleS` and
  /// `styleTimbre`: 128 values each (a voice-pack row's halves). Checks
  /// `stop` before the chain and after each stage but the last, ending with
  /// `platform::CancellationError`. Throws `KokoroAneError` (`invalidVoicePack`
  /// for a style of the wrong length, `modelNotLoaded` for a missing stage,
  /// `predictionFailed`, `unexpectedOutputShape`, `acousticFramesExceedCap`).
  static KokoroAneSynthesisResult synthesize(const std::vector<int32_t>& inputIds, const std::vector<float>& styleS,
                                             const std::vector<float>& styleTimbre, float speed,
                                             const KokoroAneModelStore& store, std::stop_token stop = {});

  /// Predicted durations as frame counts: each value rounded half away from
  /// zero, at least 1. Throws `predictionFailed("postAlbert", ...)` for a
  /// value that is not finite or does not fit in 32 bits, and
  /// `acousticFramesExceedCap` when the sum passes 2000.
  static std::vector<int32_t> frameCounts(const std::vector<float>& durations, int64_t& totalFrames);
};

}  // namespace sonavek

#pragma once

#include "Sonavek/Diarizer/Core/DiarizerConfig.hpp"

#include <span>
#include <vector>

namespace sonavek {

/// The online diarizer's checks of an audio buffer and of an embedding.
struct AudioValidation {
  /// Duration at an assumed 16 kHz; issues in order: shorter than 1 s, no
  /// samples, RMS below 0.01. Valid exactly when none was found.
  static AudioValidationResult validateAudio(std::span<const float> samples);
  /// False when empty or holding a non-finite value; else whether the L2
  /// norm is above 0.1.
  static bool validateEmbedding(const std::vector<float>& embedding);

 private:
  static float calculateRMSEnergy(std::span<const float> samples);
};

}  // namespace sonavek

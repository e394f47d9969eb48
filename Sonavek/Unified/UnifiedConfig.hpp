#pragma once

#include <cstdint>
#include <string>

namespace sonavek {

/// The window geometry (in encoder frames) and model constants of a
/// Parakeet Unified recogniser. Stores its values unchanged: no defaults,
/// no validation; the variant catalogue builds the presets.
struct UnifiedConfig {
  int64_t leftFrames;
  int64_t chunkFrames;
  int64_t rightFrames;
  int64_t sampleRate;
  int64_t frameSamples;
  int64_t melFeatures;
  int64_t decoderLayers;
  int64_t decoderHidden;
  int64_t blankIdx;
  int64_t maxSymbolsPerFrame;

  /// (left + chunk + right) × frameSamples.
  int64_t windowSamples() const { return (leftFrames + chunkFrames + rightFrames) * frameSamples; }
  int64_t chunkSamples() const { return chunkFrames * frameSamples; }
  int64_t rightSamples() const { return rightFrames * frameSamples; }
  /// (chunk + right) × frameSamples × 1000 / sampleRate, truncated.
  int64_t latencyMs() const { return (chunkFrames + rightFrames) * frameSamples * 1000 / sampleRate; }
  /// "<left>_<chunk>_<right>", e.g. "70_13_13".
  std::string contextSuffix() const {
    return std::to_string(leftFrames) + "_" + std::to_string(chunkFrames) + "_" + std::to_string(rightFrames);
  }
};

}  // namespace sonavek

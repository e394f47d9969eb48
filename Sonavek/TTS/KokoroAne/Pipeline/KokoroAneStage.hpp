#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <vector>

namespace sonavek {

/// The seven models of the Kokoro chain, in chain order.
enum class KokoroAneStage { albert, postAlbert, alignment, prosody, noise, vocoder, tail };

const std::array<KokoroAneStage, 7>& allKokoroAneStages();
/// The case name ("albert", "postAlbert", ...).
std::string_view rawValue(KokoroAneStage stage);
std::optional<KokoroAneStage> kokoroAneStageFromRawValue(std::string_view raw);
/// The compiled model's folder inside the variant's model folder
/// ("KokoroAlbert.mlmodelc", ..., "KokoroNoise_v2.mlmodelc", ...).
std::string_view bundleName(KokoroAneStage stage);

/// Milliseconds each stage's prediction took.
struct KokoroAneStageTimings {
  double albert = 0, postAlbert = 0, alignment = 0, prosody = 0, noise = 0, vocoder = 0, tail = 0;
  /// The sum, added in field order.
  double totalMs() const { return albert + postAlbert + alignment + prosody + noise + vocoder + tail; }
  double& operator[](KokoroAneStage stage);
  bool operator==(const KokoroAneStageTimings&) const = default;
};

/// Audio of one chain run (or of several chunks, summed).
struct KokoroAneSynthesisResult {
  std::vector<float> samples;
  int sampleRate = 24000;
  /// Token ids fed to the chain, boundary ids included.
  int encoderTokens = 0;
  /// Sum of the predicted phoneme durations.
  int acousticFrames = 0;
  KokoroAneStageTimings timings;
  double durationSeconds() const {
    return static_cast<double>(samples.size()) / static_cast<double>(sampleRate);
  }
};

}  // namespace sonavek

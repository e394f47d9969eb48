#pragma once

#include <array>
#include <string_view>

namespace sonavek {

/// Fixed numbers of the Parakeet TDT models.
struct ASRConstants {
  static constexpr int sampleRate = 16000;
  static constexpr double maxDurationSeconds = 15.0;
  static constexpr int maxModelSamples = 240000;
  static constexpr double minimumAudioDurationSeconds = 0.3;
  static constexpr int melHopSize = 160;
  static constexpr int encoderSubsampling = 8;
  static constexpr int samplesPerEncoderFrame = 1280;
  static constexpr double secondsPerEncoderFrame = 0.08;
  static constexpr int encoderHiddenSize = 1024;
  static constexpr int decoderHiddenSize = 640;
  static constexpr int standardOverlapFrames = 25;
  static constexpr float minConfidence = 0.1f;
  static constexpr float maxConfidence = 1.0f;
  static constexpr double highWERThreshold = 0.15;
  /// Vocabulary ids of the Parakeet punctuation tokens, in this order.
  static constexpr std::array<int, 3> punctuationTokens{7883, 7952, 7948};
  /// Marks a vocabulary piece that starts a new word (U+2581).
  static constexpr std::string_view sentencePieceWordBoundary = "\u2581";

  /// Encoder frames covering `samples`: ceil(samples / 1280).
  static int calculateEncoderFrames(long long samples);
  /// The fewest samples accepted at `sampleRate` (0.3 s, truncated).
  static int minimumRequiredSamples(int sampleRate);

  static bool isPunctuationToken(long long tokenId) {
    for (int t : punctuationTokens) {
      if (t == tokenId) return true;
    }
    return false;
  }
};

}  // namespace sonavek

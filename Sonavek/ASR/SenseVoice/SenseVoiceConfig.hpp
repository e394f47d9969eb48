#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace sonavek {

/// The fixed shapes and prompt defaults of the SenseVoice model set.
struct SenseVoiceConfig {
  /// Width of one feature frame of the preprocessor.
  static constexpr int featureDim = 560;
  /// The frame counts the encoder input is shaped for, in this order.
  static constexpr std::array<int, 5> buckets{128, 256, 512, 1024, 1800};
  /// Encoder output frames of the prompts, ahead of the audio's frames.
  static constexpr int numQueryTokens = 4;
  static constexpr int blankId = 0;
  /// The language prompt given by default (automatic).
  static constexpr int32_t defaultLanguage = 0;
  /// The text-normalisation prompt given by default.
  static constexpr int32_t defaultTextNorm = 15;
  static constexpr int sampleRate = 16000;
  /// Samples in [-1, 1] are scaled by this before the preprocessor.
  static constexpr float waveformScale = 32768.0f;
  /// The most feature frames one call uses.
  static constexpr int maxFrames = 1800;

  /// The first bucket of at least `frames`; 1800 beyond every bucket.
  static int pickBucket(int frames);
};

/// The precision of the SenseVoice encoder.
enum class SenseVoiceEncoderPrecision { fp16, int8, fp32 };

/// "fp16", "int8", "fp32".
std::string_view rawValue(SenseVoiceEncoderPrecision precision);
/// The precision of exactly one of the raw values; none for anything else.
std::optional<SenseVoiceEncoderPrecision> senseVoiceEncoderPrecision(std::string_view raw);

}  // namespace sonavek

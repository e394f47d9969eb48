#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace sonavek {

/// The fixed shapes and thresholds of the Mandarin Paraformer model set.
struct ParaformerConfig {
  /// Width of one feature frame of the preprocessor.
  static constexpr int featureDim = 560;
  /// Width of one encoder row and of one acoustic embedding.
  static constexpr int encoderDim = 512;
  /// Encoder rows the decoder takes; also the most frames one call uses.
  static constexpr int decoderEncFrames = 512;
  /// Token slots of the decoder.
  static constexpr int decoderMaxTokens = 128;
  static constexpr int blankId = 0;
  static constexpr int sosId = 1;
  static constexpr int eosId = 2;
  /// The weight at which integrate-and-fire emits a token.
  static constexpr float cifThreshold = 1.0f;
  /// Added after the last frame to flush a last partial token.
  static constexpr float cifTailThreshold = 0.45f;
  static constexpr int sampleRate = 16000;
  /// Samples in [-1, 1] are scaled by this before the preprocessor.
  static constexpr float waveformScale = 32768.0f;
  /// The frame counts the encoder input is shaped for, in this order.
  static constexpr std::array<int, 5> encoderBuckets{128, 256, 512, 1024, 1800};

  /// The first bucket of at least `frames`; 1800 beyond every bucket (the
  /// caller caps the frames).
  static int pickEncoderBucket(int frames);
};

/// The weight precision of the Paraformer encoder and decoder.
enum class ParaformerPrecision { fp16, int8 };

/// "fp16", "int8".
std::string_view rawValue(ParaformerPrecision precision);
/// The precision of exactly "fp16" or "int8"; none for anything else.
std::optional<ParaformerPrecision> paraformerPrecision(std::string_view raw);

}  // namespace sonavek

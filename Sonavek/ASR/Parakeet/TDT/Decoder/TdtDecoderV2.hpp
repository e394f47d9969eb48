#pragma once

#include "Sonavek/ASR/Parakeet/TDT/Decoder/TdtDecoderV3.hpp"

namespace sonavek {

/// Decoding for the model versions whose blank token is 1024 (`v2`,
/// `tdtCtc110m`): the v3 decoder on a configuration with that blank id,
/// without language, vocabulary and frame limits.
struct TdtDecoderV2 {
  static constexpr int blankId = 1024;

  ASRConfig config;

  /// Keeps `config` when its blank id is already 1024, else rebuilds it with
  /// only the blank id changed.
  explicit TdtDecoderV2(const ASRConfig& config);

  TdtHypothesis decodeWithTimings(const platform::ml::MultiArray& encoderOutput,
                                  int encoderSequenceLength, int actualAudioFrames,
                                  const platform::ml::Model& decoderModel,
                                  const platform::ml::Model& jointModel,
                                  TdtDecoderState& decoderState, int contextFrameAdjustment,
                                  bool isLastChunk, int globalFrameOffset,
                                  std::stop_token stop = {}) const;
};

}  // namespace sonavek

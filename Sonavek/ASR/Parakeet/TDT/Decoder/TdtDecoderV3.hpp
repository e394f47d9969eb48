#pragma once

#include "Sonavek/ASR/Parakeet/ASRConfig.hpp"
#include "Sonavek/ASR/Parakeet/ParakeetVocabulary.hpp"
#include "Sonavek/ASR/Parakeet/TDT/Decoder/TdtDecoderState.hpp"
#include "Sonavek/ASR/Parakeet/TDT/Decoder/TdtHypothesis.hpp"
#include "Sonavek/ASR/Parakeet/TDT/Decoder/TdtModelInference.hpp"
#include "Sonavek/ASR/Parakeet/TDT/Decoder/TokenLanguageFilter.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"

#include "Platform/ML/Model.hpp"
#include "Platform/ML/MultiArray.hpp"

#include <optional>
#include <stop_token>
#include <unordered_set>
#include <vector>

namespace sonavek {

/// Greedy Token-and-Duration Transducer decoding of one audio window.
///
/// At each examined encoder frame the joint network names a token and a
/// duration class. A blank moves on by its duration (at least one frame)
/// without touching the decoder model; a real token is recorded, fed to the
/// decoder model and moves on by its duration, possibly zero frames, so that
/// several tokens can come from one frame (at most `maxSymbolsPerStep`).
struct TdtDecoderV3 {
  /// Category "TDT"; decoding writes nothing to it.
  AppLogger logger{"TDT"};
  ASRConfig config;
  TdtModelInference modelInference;

  explicit TdtDecoderV3(ASRConfig config) : config(std::move(config)) {}

  /// Decodes `encoderOutput` (the encoder's "encoder" array) and returns the
  /// tokens with global frame timestamps (`globalFrameOffset` added),
  /// durations and confidences. `decoderState` is read at the start and
  /// written back at the end; its LSTM arrays are updated in place by every
  /// decoder prediction. Throws the models' errors, `ASRError.processingFailed`,
  /// and `platform::CancellationError` once `stop` is requested (tested once
  /// per iteration).
  TdtHypothesis decodeWithTimings(const platform::ml::MultiArray& encoderOutput,
                                  int encoderSequenceLength, int actualAudioFrames,
                                  const platform::ml::Model& decoderModel,
                                  const platform::ml::Model& jointModel,
                                  TdtDecoderState& decoderState, int contextFrameAdjustment,
                                  bool isLastChunk, int globalFrameOffset,
                                  std::optional<Language> language = std::nullopt,
                                  const Vocabulary* vocabulary = nullptr,
                                  std::optional<int> emitTokensAfterGlobalFrame = std::nullopt,
                                  std::optional<int> initialTimeIndexOverride = std::nullopt,
                                  std::stop_token stop = {}) const;

  /// Frame where decoding starts when no override is given after a call
  /// that carried a zero time jump with no context adjustment.
  static constexpr int carriedZeroJumpStartFrame = 25;

  /// Ids of the v3 vocabulary that a non-English Latin-script language
  /// never takes when a Latin candidate exists (44 ids).
  static const std::unordered_set<int>& englishBlocklistIds();

  /// Replaces an off-script label by the best fitting top-K candidate.
  static void tokenLanguageFilter(int& label, float& score,
                                  const std::optional<std::vector<int>>& topKIds,
                                  const std::optional<std::vector<float>>& topKLogits,
                                  std::optional<Language> language, const Vocabulary* vocabulary,
                                  int blankId);

  /// Replaces a blocklisted label by the best acceptable Latin candidate.
  static void applyEnglishBlocklist(int& label, float& score, const std::vector<int>& topKIds,
                                    const std::vector<float>& topKLogits,
                                    const Vocabulary& vocabulary, int blankId);
};

}  // namespace sonavek

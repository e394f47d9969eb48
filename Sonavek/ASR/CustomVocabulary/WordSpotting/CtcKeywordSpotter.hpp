#pragma once

#include "Sonavek/ASR/CustomVocabulary/CustomVocabularyContext.hpp"
#include "Sonavek/ASR/CustomVocabulary/WordSpotting/CtcModels.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"

#include <cstdint>
#include <optional>
#include <vector>

namespace platform::ml {
class MultiArray;
class FeatureProvider;
}  // namespace platform::ml

namespace sonavek {

/// Finds the terms of a custom vocabulary in audio: computes the per-frame
/// CTC log-probabilities of 16 kHz mono samples with a `CtcModels` set, then
/// searches them for every term's token ids.
///
/// The models always see 240000 samples (15 s): shorter audio is padded with
/// zeros and the frames past it cut off; longer audio is cut into chunks
/// overlapping by 2 s whose frames are joined, the overlapping frames
/// averaged in the probability domain.
///
/// A value without mutable state: its operations may run on any thread.
class CtcKeywordSpotter {
 public:
  using Frames = std::vector<std::vector<float>>;

  struct KeywordDetection {
    CustomVocabularyTerm term;
    /// Path log-probability per non-wildcard token.
    float score = 0;
    /// Frames of the whole matrix searched.
    int totalFrames = 0;
    int startFrame = 0;
    /// One past the last frame that emitted a token of the term.
    int endFrame = 0;
    /// `startFrame` × frame duration, seconds.
    double startTime = 0;
    /// `endFrame` × frame duration, seconds.
    double endTime = 0;
  };

  struct SpotKeywordsResult {
    /// Grouped by term in vocabulary order.
    std::vector<KeywordDetection> detections;
    /// The matrix searched.
    Frames logProbs;
    /// Seconds per frame.
    double frameDuration = 0;
    int totalFrames = 0;
  };

  /// The result of a constrained search; frames of the whole matrix, end exclusive.
  struct ConstrainedMatch {
    float score = 0;
    int startFrame = 0;
    int endFrame = 0;
    bool operator==(const ConstrainedMatch&) const = default;
  };

  CtcKeywordSpotter(CtcModels models, int blankId);

  AppLogger logger{"CtcKeywordSpotter"};
  CtcModels models;
  /// Index of the CTC blank within a frame.
  int blankId = 0;
  int sampleRate = 16000;
  /// The fixed input length of the mel model.
  int maxModelSamples = 240000;
  /// Overlap of neighbouring chunks.
  int chunkOverlapSamples = 32000;
  /// Gates diagnostic lines; nothing sets it.
  bool debugMode = false;
  /// Logits are divided by it before the log-softmax.
  float temperature = 1.0f;
  /// Subtracted from the blank's log-probability after the log-softmax.
  float blankBias = 0.0f;

  /// Log-probabilities of the samples (no samples: an empty matrix, frame
  /// duration 0, no model call), then every term spotted in them. Without a
  /// minimum score every term's threshold is -15; with one, the score less 1
  /// for every token beyond the third. Throws the model passes' errors.
  SpotKeywordsResult spotKeywordsWithLogProbs(const std::vector<float>& audioSamples,
                                              const CustomVocabularyContext& customVocabulary,
                                              std::optional<float> minScore = std::nullopt) const;
  /// Every term spotted in a matrix the caller has. An empty matrix gives
  /// frame duration 0 whatever was given.
  SpotKeywordsResult spotKeywordsFromLogProbs(const Frames& logProbs, double frameDuration,
                                              const CustomVocabularyContext& customVocabulary,
                                              std::optional<float> minScore = std::nullopt) const;
  /// The best placement of `keywordTokens` inside frames [start, end)
  /// (clamped to the matrix). An empty window, or one shorter than the
  /// tokens, gives minus infinity at the clamped start; of equal best rows
  /// the earliest wins.
  ConstrainedMatch ctcWordSpotConstrained(const Frames& logProbs, const std::vector<int>& keywordTokens,
                                          int searchStartFrame, int searchEndFrame) const;

  /// Each frame's log-softmax of `rawLogits / temperature`, the blank then
  /// lowered by `blankBias` when `blankId` lies in the frame. Throws
  /// `ASRError::processingFailed` for a temperature of 0 or one that is not
  /// finite.
  static Frames applyLogSoftmax(const Frames& rawLogits, int blankId, float temperature, float blankBias);

 private:
  struct CtcLogProbResult {
    Frames logProbs;
    double frameDuration = 0;
    int totalFrames = 0;
    int64_t audioSamplesUsed = 0;
  };

  CtcLogProbResult computeWithStagedModels(const float* samples, size_t count) const;
  CtcLogProbResult computeLogProbsChunked(const std::vector<float>& audioSamples) const;
  platform::ml::MultiArray prepareAudioArray(const float* samples, size_t count, int& written) const;
  Frames makeLogProbs(const platform::ml::MultiArray& output, float temperature, float blankBias) const;
  Frames trimLogProbs(Frames frames, int64_t audioSampleCount) const;
  SpotKeywordsResult spotAll(Frames logProbs, double frameDuration, const CustomVocabularyContext& customVocabulary,
                             std::optional<float> minScore) const;
};

}  // namespace sonavek

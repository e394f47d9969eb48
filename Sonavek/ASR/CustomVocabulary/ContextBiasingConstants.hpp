#pragma once

#include <cstdint>

namespace sonavek {

/// Thresholds and defaults of context biasing: scoring vocabulary terms
/// against the audio with a CTC model and rewriting a transcript towards
/// them. Scores are natural-log probabilities per token; similarities are
/// fractions from 0 to 1.
///
/// Five defaults can be overridden by the process environment; each of them
/// reads its variable afresh every time it is asked.
struct ContextBiasingConstants {
  /// A keyword token id that matches any frame.
  static constexpr int wildcardTokenId = -1;
  static constexpr int defaultBlankId = 1024;
  /// The spotter's minimum normalised score when a call gives none.
  static constexpr float defaultMinSpotterScore = -15.0f;
  static constexpr float defaultMinVocabCtcScore = -12.0f;
  /// Temperature of the spotter's log-softmax.
  static constexpr float ctcTemperature = 1.0f;
  /// Added to the blank logit before the spotter's log-softmax.
  static constexpr float blankBias = 0.0f;
  static constexpr float minSimilarityFloor = 0.5f;
  static constexpr float defaultMinSimilarity = 0.52f;
  static constexpr float defaultMinCombinedConfidence = 0.54f;
  /// Below this word-to-term length ratio a short word needs `shortWordSimilarity`.
  static constexpr float lengthRatioThreshold = 0.75f;
  static constexpr float shortWordSimilarity = 0.8f;
  /// Minimum similarity of a multi-word span that contains a stopword.
  static constexpr float stopwordSpanSimilarity = 0.85f;
  /// Default context-biasing weight (a per-token bonus in log-probability units).
  static constexpr float defaultCbw = 3.0f;
  static constexpr float defaultAlpha = 0.5f;
  /// Seconds added on both sides of a matched span's time window.
  static constexpr double defaultMarginSeconds = 0.1;
  /// A vocabulary with more terms than this is large.
  static constexpr int largeVocabThreshold = 10;
  /// A vocabulary with more terms than this is extra large.
  static constexpr int extraLargeVocabThreshold = 100;
  /// Token count up to which the spotter's minimum score is not relaxed.
  static constexpr int baselineTokenCountForThreshold = 3;
  /// The spotter's minimum score is lowered by this for each further token.
  static constexpr float thresholdRelaxationPerToken = 1.0f;
  /// Reference token count of the adaptive context-biasing weight.
  static constexpr int defaultReferenceTokenCount = 3;
  static constexpr bool defaultUseAdaptiveThresholds = true;
  /// Longest word, in characters, to which the length-ratio rule applies.
  static constexpr int shortWordMaxLength = 4;
  /// Whether the rescorer searches a vocabulary tree (and runs its word-centric pass).
  static constexpr bool useBkTree = false;
  /// Largest edit distance of one vocabulary-tree search.
  static constexpr int bkTreeMaxDistance = 3;

  /// Taper pivot of the adaptive weight: `SONAV_CBW_TAPER_PIVOT`, else 1
  /// (which switches the short-term taper off: it needs at least 2).
  static int64_t defaultShortTermCbwTaperPivot();
  /// Taper exponent of the adaptive weight: `SONAV_CBW_TAPER_EXP`, else 2.0.
  static float defaultShortTermCbwTaperExponent();
  /// Minimum similarity of the spotter-anchored rescue for one-word spans:
  /// `SONAV_SPOTTER_MIN_SIM`, else 0.0.
  static float defaultSpotterRescueMinSimilarity();
  /// The same for spans of two or more words: `SONAV_SPOTTER_MIN_SIM_MULTI`, else 0.0.
  static float defaultSpotterRescueMultiWordMinSimilarity();
  /// Whether the spotter-anchored rescue runs: `SONAV_SPOTTER_RESCUE`, else true.
  static bool defaultSpotterRescueEnabled();

  /// Minimum similarity and weight for a vocabulary of `vocabSize` terms.
  struct VocabSizeConfig {
    float minSimilarity = 0;
    float cbw = 0;
    bool operator==(const VocabSizeConfig&) const = default;
  };
  static VocabSizeConfig rescorerConfig(int64_t vocabSize);
};

}  // namespace sonavek

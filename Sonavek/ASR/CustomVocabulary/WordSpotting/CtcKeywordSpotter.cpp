/*
 * Finds custom-vocabulary terms in a matrix of per-frame CTC log-probabilities, which is either
 * computed from audio or supplied by the caller. Audio longer than the model's fixed input goes
 * through the chunked pass; anything else goes through a single staged pass. Both entry points end
 * in spotAll, which runs the dynamic-programming word spot once per term and turns frame indices
 * into times. ctcWordSpotConstrained scores one token sequence inside a frame window and maps the
 * window-relative frames back to the whole matrix.
 */
#include "Sonavek/ASR/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"

#include "Sonavek/ASR/CustomVocabulary/ContextBiasingConstants.hpp"
#include "Sonavek/ASR/CustomVocabulary/WordSpotting/CtcDPAlgorithm.hpp"

#include "Platform/Text/Text.hpp"

#include <algorithm>
#include <limits>

namespace sonavek {

CtcKeywordSpotter::CtcKeywordSpotter(CtcModels modelSet, int blank) : models(std::move(modelSet)), blankId(blank) {}

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsWithLogProbs(
    const std::vector<float>& audioSamples, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
  // With no samples no model runs, and the default result has an empty matrix and a frame duration
  // of 0.
  if (audioSamples.empty()) return {};
  // Only audio strictly longer than maxModelSamples is chunked; exactly 240000 samples still take
  // the single pass.
  CtcLogProbResult pass = static_cast<int64_t>(audioSamples.size()) > maxModelSamples
                              ? computeLogProbsChunked(audioSamples)
                              : computeWithStagedModels(audioSamples.data(), audioSamples.size());
  return spotAll(std::move(pass.logProbs), pass.frameDuration, customVocabulary, minScore);
}

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotKeywordsFromLogProbs(
    const Frames& logProbs, double frameDuration, const CustomVocabularyContext& customVocabulary,
    std::optional<float> minScore) const {
  // spotAll takes the matrix by value, so the caller's matrix is copied here, while the audio path
  // moves its freshly computed one.
  return spotAll(logProbs, frameDuration, customVocabulary, minScore);
}

CtcKeywordSpotter::SpotKeywordsResult CtcKeywordSpotter::spotAll(Frames logProbs, double frameDuration,
                                                                 const CustomVocabularyContext& customVocabulary,
                                                                 std::optional<float> minScore) const {
  SpotKeywordsResult result;
  // An empty matrix returns before the frame duration is stored, so the given duration is dropped.
  if (logProbs.empty()) return result;
  const int totalFrames = static_cast<int>(logProbs.size());
  for (const auto& term : customVocabulary.terms) {
    // Terms with fewer graphemes than minTermLength are skipped; a negative minimum is treated as
    // 0, so nothing is skipped.
    if (platform::text::graphemeCount(term.text()) < static_cast<size_t>(std::max(0, customVocabulary.minTermLength))) {
      continue;
    }
    // CTC-specific token ids win when present; otherwise the term's general ids are searched.
    const auto& tokens = term.ctcTokenIds() ? term.ctcTokenIds() : term.tokenIds();
    if (!tokens || tokens->empty()) continue;
    const int count = static_cast<int>(tokens->size());
    // Terms up to the baseline token count use minScore unchanged. Each token beyond it lowers the
    // threshold by the relaxation constant, because a longer term has a harder path to score well
    // on.
    const float threshold =
        minScore ? *minScore - static_cast<float>(std::max(0, count - ContextBiasingConstants::baselineTokenCountForThreshold)) *
                                   ContextBiasingConstants::thresholdRelaxationPerToken
                 : ContextBiasingConstants::defaultMinSpotterScore;
    // Every match at or above the threshold is kept, so one term may yield several detections,
    // appended together in vocabulary order.
    for (const auto& d : CtcDPAlgorithm::ctcWordSpotMultiple(logProbs, *tokens, threshold, true, blankId)) {
      result.detections.push_back({term, d.score, totalFrames, d.startFrame, d.endFrame,
                                   static_cast<double>(d.startFrame) * frameDuration,
                                   static_cast<double>(d.endFrame) * frameDuration});
    }
  }
  // The matrix is moved only after the loop, because every term's search reads it.
  result.logProbs = std::move(logProbs);
  result.frameDuration = frameDuration;
  result.totalFrames = totalFrames;
  return result;
}

CtcKeywordSpotter::ConstrainedMatch CtcKeywordSpotter::ctcWordSpotConstrained(const Frames& logProbs,
                                                                              const std::vector<int>& keywordTokens,
                                                                              int searchStartFrame,
                                                                              int searchEndFrame) const {
  const int frames = static_cast<int>(logProbs.size());
  const int n = static_cast<int>(keywordTokens.size());
  // The window is clamped to the matrix; for example, [-5, 500) on 300 frames becomes [0, 300).
  const int s = std::max(0, searchStartFrame);
  const int e = std::min(searchEndFrame, frames);
  const float minusInfinity = -std::numeric_limits<float>::infinity();
  if (n == 0 || e <= s) return {minusInfinity, s, s};
  // A path must spend at least one frame per token, so 3 tokens cannot fit in 2 frames.
  if (e - s < n) return {minusInfinity, s, s};
  // The window is copied so the DP works in window-relative rows; s is added back when the frames
  // are returned.
  const Frames window(logProbs.begin() + s, logProbs.begin() + e);
  const auto tables = CtcDPAlgorithm::fillDPTable(window, keywordTokens, blankId);
  const size_t column = static_cast<size_t>(n);
  float best = CtcDPAlgorithm::floorValue;
  size_t bestRow = 0;
  // Row r means r frames consumed, and rows below n cannot have emitted all n tokens. The strict
  // comparison keeps the earliest row on ties.
  for (size_t r = column; r <= window.size(); ++r) {
    if (tables.dp(r, column) > best) {
      best = tables.dp(r, column);
      bestRow = r;
    }
  }
  const int c = CtcDPAlgorithm::nonWildcardCount(keywordTokens);
  // The score is averaged per non-wildcard token; for example, -6 over 3 such tokens gives -2.
  // With only wildcards the raw path score is kept.
  const float score = c >= 1 ? best / static_cast<float>(c) : best;
  return {score, s + tables.backtrack(bestRow, column), s + tables.lastMatch(bestRow, column)};
}

}  // namespace sonavek

#pragma once

#include "Sonavek/ASR/CTC/ARPALanguageModel.hpp"

#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace platform::ml {
class MultiArray;
}

namespace sonavek {

/// Token id → text piece; "▁" (U+2581) in a piece starts a word.
using CtcVocabulary = std::unordered_map<int, std::string>;
/// Per-frame natural-log probabilities of every CTC output (index = token id).
using CtcFrames = std::vector<std::vector<float>>;

/// log(e^a + e^b), exact when either side is negative infinity.
float logAddExp(float a, float b);

/// The pieces of `ids` joined, "▁" turned into a space, blanks (not line
/// breaks) trimmed at both ends. Ids without a piece contribute nothing.
std::string decodeCtcTokenIds(const std::vector<int>& ids, const CtcVocabulary& vocabulary);

/// The best token of every frame (the first on a tie), repeats collapsed and
/// blanks dropped. An empty frame is skipped without ending a repeat.
std::string ctcGreedyDecode(const CtcFrames& logProbs, const CtcVocabulary& vocabulary, int blankId);
/// The same over an array of shape [batch, T, V], of which the first batch
/// entry is read (through its strides; float16, float32, float64 or int32).
/// An array of fewer than three dimensions, with no batch entry, or whose
/// strides reach outside its storage decodes to the empty text.
std::string ctcGreedyDecode(const platform::ml::MultiArray& logProbs, const CtcVocabulary& vocabulary, int blankId);

/// One hypothesis of the prefix beam search.
struct CtcBeam {
  /// The collapsed output so far: no blanks, no CTC repeats.
  std::vector<int> prefix;
  /// ln P of the alignments of `prefix` whose latest frame is blank.
  float pBlank = 0;
  /// ln P of those whose latest frame emitted the last token of `prefix`.
  float pNonBlank = 0;
  /// Word bonuses and weighted language-model scores of the completed words.
  float lmScore = 0;
  /// Pieces of the word being built since the last word start.
  std::vector<std::string> wordPieces;
  /// The last completed word: the language model's history.
  std::optional<std::string> prevWord;

  float totalAcoustic() const { return logAddExp(pBlank, pNonBlank); }
  float total() const { return totalAcoustic() + lmScore; }
  std::optional<int> lastToken() const {
    if (prefix.empty()) return std::nullopt;
    return prefix.back();
  }
};

/// Prefix beam search over the frames, keeping `beamWidth` prefixes and
/// trying the `tokenCandidates` likeliest non-blank tokens of each frame.
/// With a language model, each word (completed when the next word-start
/// piece arrives, or at the end) adds `wordBonus` + `lmWeight` × its score
/// after the previous word. The frames' width is that of the first frame; an
/// entry a shorter frame lacks counts as impossible. A width or candidate
/// count of 0 (or below) gives the empty text.
std::string ctcBeamSearch(const CtcFrames& logProbs, const CtcVocabulary& vocabulary, const ARPALanguageModel* lm,
                          int beamWidth, float lmWeight, float wordBonus, int blankId, int tokenCandidates);
/// The same over an array of shape [batch, T, V] (first batch entry, read
/// through its strides and element type).
std::string ctcBeamSearch(const platform::ml::MultiArray& logProbs, const CtcVocabulary& vocabulary,
                          const ARPALanguageModel* lm, int beamWidth, float lmWeight, float wordBonus, int blankId,
                          int tokenCandidates);

}  // namespace sonavek

/*
 * Provides the rescorer's shared pieces: recognising token pieces that start a word, the default
 * configuration and its token-count-dependent weight, construction, and grouping timed token
 * pieces into timed words. buildWordTimings relies on isWordBoundary and stripWordBoundaryPrefix
 * to decide where a word begins and what text it holds. create loads a tokenizer before
 * constructing, and withVocabularyTree returns a copy carrying a tree built from the vocabulary's
 * terms.
 */
#include "Sonavek/ASR/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

#include "Sonavek/ASR/CustomVocabulary/ContextBiasingConstants.hpp"

#include "Platform/Core/NumberText.hpp"
#include "Platform/Text/Text.hpp"

#include <algorithm>
#include <climits>
#include <cmath>

namespace sonavek {

namespace {

// U+2581 is three bytes in UTF-8, so stripping removes kBoundaryMark.size() bytes, not one.
const std::string kBoundaryMark = "\u2581";

std::string trimBlanksAndTabs(const std::string& s) {
  const auto first = s.find_first_not_of(" \t");
  // A text of only blanks and tabs trims to empty, which close() then drops.
  if (first == std::string::npos) return {};
  const auto last = s.find_last_not_of(" \t");
  return s.substr(first, last - first + 1);
}

}  // namespace

bool isWordBoundary(const std::string& piece) {
  // rfind(mark, 0) == 0 is a prefix test. An empty piece is never a boundary.
  return piece.rfind(kBoundaryMark, 0) == 0 || (!piece.empty() && piece[0] == ' ');
}

std::string stripWordBoundaryPrefix(const std::string& piece) {
  if (piece.rfind(kBoundaryMark, 0) == 0) return piece.substr(kBoundaryMark.size());
  if (!piece.empty() && piece[0] == ' ') return piece.substr(1);
  return piece;
}

const VocabularyRescorer::Config& VocabularyRescorer::Config::defaultConfig() {
  // A function-local static: built once, safely under concurrent first use.
  static const Config config{ContextBiasingConstants::defaultUseAdaptiveThresholds,
                             ContextBiasingConstants::defaultReferenceTokenCount,
                             ContextBiasingConstants::defaultShortTermCbwTaperPivot(),
                             ContextBiasingConstants::defaultShortTermCbwTaperExponent(),
                             ContextBiasingConstants::defaultSpotterRescueMinSimilarity(),
                             ContextBiasingConstants::defaultSpotterRescueMultiWordMinSimilarity(),
                             ContextBiasingConstants::defaultSpotterRescueEnabled()};
  return config;
}

float VocabularyRescorer::Config::adaptiveCbw(float baseCbw, int tokenCount) const {
  if (!useAdaptiveThresholds) return baseCbw;
  // Taper example: pivot 4, exponent 2, tokenCount 2 gives fraction 0.5, so the result is base ×
  // 0.25. A count of 0 is treated as 1. A pivot below 2 disables the taper.
  if (shortTermCbwTaperPivot >= 2 && tokenCount < shortTermCbwTaperPivot) {
    const float fraction = static_cast<float>(std::max(tokenCount, 1)) / static_cast<float>(shortTermCbwTaperPivot);
    return baseCbw * std::pow(fraction, shortTermCbwTaperExponent);
  }
  // Growth example: reference 4 and count 8 give log2(2) = 1, so the result is base × 1.3. Counts
  // between the pivot and the reference keep the base.
  if (tokenCount > referenceTokenCount) {
    return baseCbw *
           (1.0f + 0.3f * std::log2(static_cast<float>(tokenCount) / static_cast<float>(referenceTokenCount)));
  }
  return baseCbw;
}

// useBKTree and bkTreeMaxDistance come from the constants, not from Config. bkTree stays empty
// until withVocabularyTree.
VocabularyRescorer::VocabularyRescorer(CtcKeywordSpotter spotterValue, CustomVocabularyContext vocabularyValue,
                                       std::shared_ptr<const CtcTokenizer> tokenizer, Config configValue)
    : spotter(std::move(spotterValue)),
      vocabulary(std::move(vocabularyValue)),
      ctcTokenizer(std::move(tokenizer)),
      useBKTree(ContextBiasingConstants::useBkTree),
      bkTreeMaxDistance(ContextBiasingConstants::bkTreeMaxDistance),
      config(configValue) {}

VocabularyRescorer VocabularyRescorer::create(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                                              Config config,
                                              const std::optional<std::filesystem::path>& ctcModelDirectory) {
  auto tokenizer = ctcModelDirectory ? CtcTokenizer::load(*ctcModelDirectory) : CtcTokenizer::load();
  return VocabularyRescorer(std::move(spotter), std::move(vocabulary), std::move(tokenizer), config);
}

VocabularyRescorer VocabularyRescorer::withVocabularyTree() const {
  // The copy shares the tokenizer pointer, and the original keeps no tree.
  VocabularyRescorer copy = *this;
  copy.bkTree = std::make_shared<const BKTree>(vocabulary.terms);
  return copy;
}

std::vector<VocabularyRescorer::WordTiming> VocabularyRescorer::buildWordTimings(
    const std::vector<TokenTiming>& tokenTimings) {
  std::vector<WordTiming> words;
  std::string current;
  double start = 0, end = 0;
  // Emits the trimmed text with the current start and end, then clears the text; the times are
  // overwritten when the next word opens.
  const auto close = [&] {
    const std::string text = trimBlanksAndTabs(current);
    if (!text.empty()) words.push_back({text, start, end});
    current.clear();
  };
  for (const auto& token : tokenTimings) {
    if (token.token.empty() || token.token == "<blank>" || token.token == "<pad>") continue;
    const bool starts = isWordBoundary(token.token);
    // A continuation piece extends the open word and its end time.
    if (!starts && !current.empty()) {
      current += token.token;
      end = token.endTime;
      continue;
    }
    // A boundary piece, or any piece with no word open, starts a new word. For example, "▁new"
    // (0–0.2), "s" (0.2–0.3), "▁today" give "news" (0–0.3) and "today".
    close();
    current = starts ? stripWordBoundaryPrefix(token.token) : token.token;
    start = token.startTime;
    end = token.endTime;
  }
  // Flushes the last word, which no following boundary closed.
  close();
  return words;
}

}  // namespace sonavek

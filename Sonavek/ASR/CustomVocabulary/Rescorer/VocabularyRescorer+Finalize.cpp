// The spotter-anchored rescue and the final assembly of replacements.
#include "Sonavek/ASR/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

#include "Platform/Core/NumberText.hpp"
#include "Platform/Text/Text.hpp"

#include <algorithm>
#include <cmath>

namespace sonavek {

namespace {

std::string rescueTwoDecimals(double v) { return platform::numtext::format("%.2f", v); }


}  // namespace

// Returns the indices of the words whose timing overlaps [start, end], where a word overlaps when
// it ends at or after `start` and begins at or before `end`. Only the leading run of consecutive
// indices is kept, so a gap ends the result. When nothing overlaps, the word whose midpoint lies
// nearest the interval's midpoint is returned alone. Example: words [0,1], [1.2,2], [2.5,3] with
// start 0.9 and end 1.5 give {0, 1}, because the third word starts after 1.5.
std::vector<int> VocabularyRescorer::wordIndices(const std::vector<WordTiming>& wordTimings, double start,
                                                 double end) {
  // Written as `!(start < end)` so that a NaN bound also yields an empty result, as does an empty
  // or reversed interval.
  if (wordTimings.empty() || !(start < end)) return {};
  std::vector<int> collected;
  size_t search = 0;
  while (true) {
    size_t i = search;
    while (i < wordTimings.size() && wordTimings[i].endTime < start) ++i;
    // The scan stops at the first word that starts after `end`, so this relies on `wordTimings`
    // being in time order.
    if (i >= wordTimings.size() || wordTimings[i].startTime > end) break;
    collected.push_back(static_cast<int>(i));
    search = i + 1;
  }
  if (!collected.empty()) {
    std::vector<int> run{collected.front()};
    for (size_t k = 1; k < collected.size() && collected[k] == run.back() + 1; ++k) run.push_back(collected[k]);
    return run;
  }
  // Fallback for an interval that falls in a pause between words: the nearest word by midpoint
  // distance is used.
  const double middle = (start + end) / 2;
  int best = 0;
  double bestDistance = std::abs((wordTimings[0].startTime + wordTimings[0].endTime) / 2 - middle);
  for (size_t i = 1; i < wordTimings.size(); ++i) {
    const double d = std::abs((wordTimings[i].startTime + wordTimings[i].endTime) / 2 - middle);
    // Strict comparison, so on a tie the earliest word wins.
    if (d < bestDistance) {
      bestDistance = d;
      best = static_cast<int>(i);
    }
  }
  return {best};
}

// Runs the keyword spotter over the whole utterance and maps each detection onto transcript words.
// A detection becomes a pending replacement only when those words are not already some vocabulary
// form, are not all stopwords, are close enough in spelling, and lose the constrained CTC
// comparison. It only appends to `pendingReplacements`; `finalizeReplacements` resolves overlaps
// with the term-centric candidates later.
void VocabularyRescorer::collectSpotterAnchoredCandidates(const std::vector<WordTiming>& wordTimings,
                                                          const CtcKeywordSpotter::Frames& logProbs,
                                                          double frameDuration, float cbw, double marginSeconds,
                                                          const std::set<std::string>& vocabularyNormalizedSet,
                                                          std::vector<PendingReplacement>& pendingReplacements) const {
  auto detections = spotter.spotKeywordsFromLogProbs(logProbs, frameDuration, vocabulary, -10.0f).detections;
  if (detections.empty()) return;
  // Higher spotter scores come first, so the strongest detection of a term on a given span claims
  // its key in `tried`. The sort is stable, so equal scores keep the spotter's order.
  std::stable_sort(detections.begin(), detections.end(),
                   [](const auto& a, const auto& b) { return a.score > b.score; });
  std::set<std::string> tried;
  for (const auto& detection : detections) {
    const auto& term = detection.term;
    // Same minimum-length rule as the term-centric pass, counted in graphemes; a negative
    // `minTermLength` acts as zero.
    if (platform::text::graphemeCount(term.text()) < static_cast<size_t>(std::max(0, vocabulary.minTermLength))) {
      continue;
    }
    const auto positions = wordIndices(wordTimings, detection.startTime, detection.endTime);
    // Detections that map onto more than four words are dropped.
    if (positions.empty() || positions.size() > 4) continue;
    // The key is term, first word index and word count, for example "kubectl:3:2". A later
    // detection of the same term over the same words is skipped.
    const std::string key =
        term.textLowercased() + ":" + std::to_string(positions.front()) + ":" + std::to_string(positions.size());
    if (!tried.insert(key).second) continue;

    std::string phrase;
    for (const int p : positions) phrase += (phrase.empty() ? "" : " ") + wordTimings[static_cast<size_t>(p)].word;
    const std::string normalizedPhrase = normalizeForSimilarity(phrase);
    const auto forms = buildNormalizedForms(term);
    // Words that already read as any vocabulary term or alias are left alone, so the rescue never
    // rewrites a correct term or swaps one term for another.
    if (vocabularyNormalizedSet.count(normalizedPhrase) ||
        std::any_of(forms.begin(), forms.end(), [&](const auto& f) { return f.normalized == normalizedPhrase; }) ||
        normalizedPhrase == normalizeForSimilarity(term.text())) {
      continue;
    }
    // CTC-vocabulary ids are preferred, with plain token ids as the fallback; terms with neither
    // are skipped.
    const auto& tokens = term.ctcTokenIds() ? term.ctcTokenIds() : term.tokenIds();
    if (!tokens || tokens->empty()) continue;
    bool allStopwords = true;
    for (const int p : positions) {
      if (!stopwords().count(normalizeForSimilarity(wordTimings[static_cast<size_t>(p)].word))) allStopwords = false;
    }
    if (allStopwords) continue;

    float best = 0;
    for (const auto& f : forms) best = std::max(best, stringSimilarity(normalizedPhrase, f.normalized));
    const int span = static_cast<int>(positions.size());
    // The floor comes from the config, one for single words and one for longer spans. A term's own
    // `minSimilarity` can raise it but never lower it: config 0.7 with term 0.6 gives 0.7.
    const float threshold = std::max(span == 1 ? config.spotterRescueMinSimilarity
                                               : config.spotterRescueMultiWordMinSimilarity,
                                     term.minSimilarity().value_or(0.0f));
    if (best < threshold) {
      if (debugMode) {
        logger.debug("  [SPOTTER-RESCUE] Skipping '" + term.text() + "' over '" + phrase + "': similarity " +
                     rescueTwoDecimals(best) + " < floor " + rescueTwoDecimals(threshold) +
                     " (span=" + std::to_string(span) + ")");
      }
      continue;
    }
    // The time span comes from the word timings, not from the detection, so the CTC window is
    // placed around the words being replaced.
    CTCMatchCandidate candidate{phrase,
                                term.text(),
                                *tokens,
                                best,
                                span,
                                positions,
                                wordTimings[static_cast<size_t>(positions.front())].startTime,
                                wordTimings[static_cast<size_t>(positions.back())].endTime};
    auto result = evaluateCTCMatch(candidate, logProbs, frameDuration, cbw, marginSeconds);
    if (!result.shouldReplace) continue;
    if (debugMode) {
      logger.debug("  [SPOTTER-RESCUE] '" + phrase + "' \u2192 '" + term.text() + "' spotter=" +
                   rescueTwoDecimals(detection.score) + ", sim=" + rescueTwoDecimals(best));
    }
    pendingReplacements.push_back({std::move(candidate), std::move(result), best});
  }
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::finalizeReplacements(
    std::vector<PendingReplacement> pending, std::vector<WordTiming>& modifiedWords, std::set<int>& replacedIndices,
    std::vector<RescoringResult>& replacements) const {
  // Similarities within one 0.05 step compare equal (halves away from zero).
  const auto bucket = [](float similarity) { return std::lround(similarity / 0.05f); };
  // Ordering: higher similarity bucket first, then shorter span, then higher raw similarity. The
  // sort is stable, so any remaining tie keeps the order in which candidates were appended, with
  // the term-centric ones before the spotter ones.
  std::stable_sort(pending.begin(), pending.end(), [&](const PendingReplacement& a, const PendingReplacement& b) {
    const long ba = bucket(a.similarity), bb = bucket(b.similarity);
    if (ba != bb) return ba > bb;
    if (a.candidate.spanLength != b.candidate.spanLength) return a.candidate.spanLength < b.candidate.spanLength;
    return a.similarity > b.similarity;
  });
  for (const auto& p : pending) {
    const auto& span = p.candidate.spanIndices;
    if (span.empty()) continue;
    // Greedy and all-or-nothing: once a word is replaced, any later candidate touching it is
    // dropped entirely.
    const bool taken = std::any_of(span.begin(), span.end(), [&](int i) { return replacedIndices.count(i) > 0; });
    const bool outside = std::any_of(span.begin(), span.end(), [&](int i) {
      return i < 0 || static_cast<size_t>(i) >= modifiedWords.size();
    });
    if (taken || outside) continue;
    // The replacement goes onto the span's first word and the other words are cleared rather than
    // erased. This keeps indices and timings aligned with the input.
    modifiedWords[static_cast<size_t>(span.front())].word = p.result.replacement;
    for (size_t k = 1; k < span.size(); ++k) modifiedWords[static_cast<size_t>(span[k])].word.clear();
    replacedIndices.insert(span.begin(), span.end());
    replacements.push_back({p.candidate.originalPhrase, p.result.originalScore, p.result.replacement,
                            p.result.boostedVocabScore, true, p.result.reason});
  }
  // Joined with single spaces and empty words skipped, so words cleared above disappear from the
  // text.
  std::string text;
  for (const auto& w : modifiedWords) {
    if (!w.word.empty()) text += (text.empty() ? "" : " ") + w.word;
  }
  if (debugMode) {
    logger.debug("Final: " + text);
    logger.debug("Replacements: " + std::to_string(replacements.size()));
    logger.debug("===========================================");
  }
  // The flag is true whenever `replacements` is non-empty, including entries the caller passed in.
  return {text, replacements, !replacements.empty()};
}

}  // namespace sonavek

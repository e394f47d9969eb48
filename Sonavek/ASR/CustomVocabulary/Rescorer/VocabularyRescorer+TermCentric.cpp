// The rescoring entry and the term-centric pass.
#include "Sonavek/ASR/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

#include "Sonavek/ASR/CustomVocabulary/ContextBiasingConstants.hpp"

#include "Platform/Core/NumberText.hpp"
#include "Platform/Text/Text.hpp"

#include <algorithm>
#include <limits>

namespace sonavek {

namespace {

/// A span of two or more words needs at least this.
constexpr float kMultiWordFloor = 0.55f;

// Joins the raw words with single spaces; the caller must keep `from + count` within `words`.
std::string joinedWords(const std::vector<VocabularyRescorer::WordTiming>& words, size_t from, size_t count) {
  std::string out;
  for (size_t k = from; k < from + count; ++k) out += (k == from ? "" : " ") + words[k].word;
  return out;
}

}  // namespace

// Builds word timings from the token timings, then runs the word-centric pass when `useBKTree` is
// set and the term-centric pass otherwise.
VocabularyRescorer::RescoreOutput VocabularyRescorer::ctcTokenRescore(const std::string& transcript,
                                                                      const std::vector<TokenTiming>& tokenTimings,
                                                                      const CtcKeywordSpotter::Frames& logProbs,
                                                                      double frameDuration, float cbw,
                                                                      double marginSeconds, float minSimilarity) const {
  const auto words = buildWordTimings(tokenTimings);
  if (useBKTree) {
    return rescoreWithConstrainedCTCWordCentric(transcript, words, logProbs, frameDuration, cbw, marginSeconds,
                                                minSimilarity);
  }
  return rescoreWithConstrainedCTCTermCentric(transcript, words, logProbs, frameDuration, cbw, marginSeconds,
                                              minSimilarity);
}

// For each term, slides windows over the transcript and sends spans whose spelling is close enough
// to the term's forms through the constrained CTC comparison. It runs a multi-word phase and then
// a single-word phase that may merge a word with up to two following words. Accepted candidates,
// plus any from the spotter rescue, go to `finalizeReplacements`, which resolves overlaps. With no
// words or no frames the transcript is returned unchanged.
VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreWithConstrainedCTCTermCentric(
    const std::string& transcript, const std::vector<WordTiming>& wordTimings,
    const CtcKeywordSpotter::Frames& logProbs, double frameDuration, float cbw, double marginSeconds,
    float minSimilarity) const {
  if (wordTimings.empty() || logProbs.empty()) return {transcript, {}, false};
  const size_t wordCount = wordTimings.size();
  if (debugMode) {
    logger.debug("=== VocabularyRescorer (Constrained CTC - Term-Centric) ===");
    logger.debug("Words: " + std::to_string(wordCount) + ", Frames: " + std::to_string(logProbs.size()));
    logger.debug("Frame duration: " + platform::numtext::format("%.4f", frameDuration) + "s");
    logger.debug("CBW: " + platform::numtext::shortest(cbw) + ", Margin: " + platform::numtext::shortest(marginSeconds) +
                 "s, MinSimilarity: " + platform::numtext::shortest(minSimilarity));
  }
  // `finalizeReplacements` edits this copy, while `wordTimings` stays intact for timing lookups.
  std::vector<WordTiming> modifiedWords = wordTimings;
  std::set<int> replacedIndices;
  std::vector<RescoringResult> replacements;
  std::vector<PendingReplacement> pending;
  const auto vocabularyNormalizedSet = buildVocabularyNormalizedSet();
  std::vector<std::string> normalizedWords;
  normalizedWords.reserve(wordCount);
  // Each word is normalized once and reused for every term.
  for (const auto& w : wordTimings) normalizedWords.push_back(normalizeForSimilarity(w.word));

  // Builds a candidate covering words start through start + span - 1, timed from the first word's
  // start to the last word's end. Only candidates that pass the CTC comparison are kept.
  const auto evaluate = [&](std::string phrase, const CustomVocabularyTerm& term, const std::vector<int>& tokens,
                            float similarity, size_t start, size_t span) {
    std::vector<int> indices;
    for (size_t k = start; k < start + span; ++k) indices.push_back(static_cast<int>(k));
    CTCMatchCandidate candidate{std::move(phrase), term.text(), tokens, similarity, static_cast<int>(span),
                                std::move(indices), wordTimings[start].startTime,
                                wordTimings[start + span - 1].endTime};
    auto result = evaluateCTCMatch(candidate, logProbs, frameDuration, cbw, marginSeconds);
    if (result.shouldReplace) pending.push_back({std::move(candidate), std::move(result), similarity});
  };

  for (const auto& term : vocabulary.terms) {
    const size_t characters = platform::text::graphemeCount(term.text());
    if (characters < static_cast<size_t>(std::max(0, vocabulary.minTermLength))) {
      if (debugMode) {
        logger.debug("  Skipping '" + term.text() + "': too short (" + std::to_string(characters) + " < " +
                     std::to_string(vocabulary.minTermLength) + " chars)");
      }
      continue;
    }
    const auto& tokenList = term.ctcTokenIds() ? term.ctcTokenIds() : term.tokenIds();
    if (!tokenList || tokenList->empty()) continue;
    const std::vector<int>& tokens = *tokenList;
    const auto forms = buildNormalizedForms(term);
    if (forms.empty()) continue;
    const std::string termNormalized = normalizeForSimilarity(term.text());
    std::set<std::string> formSet;
    std::vector<std::string> multiForms, singleForms;
    int smallestMulti = std::numeric_limits<int>::max(), largestMulti = 0;
    for (const auto& f : forms) {
      formSet.insert(f.normalized);
      if (f.wordCount >= 2) {
        multiForms.push_back(f.normalized);
        smallestMulti = std::min(smallestMulti, f.wordCount);
        largestMulti = std::max(largestMulti, f.wordCount);
      } else if (f.wordCount == 1) {
        singleForms.push_back(f.normalized);
      }
    }
    // The term's own threshold replaces the pass-wide one and may lower or raise it. Spans of two
    // or more words need at least `kMultiWordFloor`: a threshold of 0.5 becomes 0.55, while 0.7
    // stays 0.7.
    const float threshold = term.minSimilarity().value_or(minSimilarity);
    const float spanThreshold = threshold <= kMultiWordFloor ? kMultiWordFloor : threshold;

    // Multi-word phase. When every multi-word form has five or more words
    // there is no window to try, and the term is left out altogether.
    if (!multiForms.empty()) {
      // Window lengths run from the shortest multi-word form up to one more than the longest,
      // capped at four. Forms of 2 and 3 words try lengths 2 to 4.
      const size_t lowest = static_cast<size_t>(std::max(2, smallestMulti));
      const size_t highest = static_cast<size_t>(std::min(4, largestMulti + 1));
      if (lowest > highest) continue;
      for (size_t length = lowest; length <= highest && length <= wordCount; ++length) {
        for (size_t s = 0; s + length <= wordCount; ++s) {
          const std::string phrase = joinedWords(wordTimings, s, length);
          const std::string normalized = normalizeForSimilarity(phrase);
          if (normalized.empty()) continue;
          float best = 0;
          for (const auto& f : multiForms) best = std::max(best, stringSimilarity(normalized, f));
          // A span that already reads as the term itself needs no replacement.
          if (normalized == termNormalized) continue;
          // A span equal to another term's form is protected, but one of this term's own aliases
          // may still be rewritten to its text.
          if (vocabularyNormalizedSet.count(normalized) && !formSet.count(normalized)) {
            if (debugMode) {
              logger.debug("  [MULTI] Skipping '" + term.text() + "': phrase '" + phrase +
                           "' matches another vocab term");
            }
            continue;
          }
          if (best < spanThreshold) continue;
          evaluate(phrase, term, tokens, best, s, length);
        }
      }
    }

    // Single-word phase.
    if (singleForms.empty()) continue;
    const auto bestAgainstSingles = [&](const std::string& text) {
      float best = 0;
      for (const auto& f : singleForms) best = std::max(best, stringSimilarity(text, f));
      return best;
    };
    for (size_t a = 0; a < wordCount; ++a) {
      const std::string& word = normalizedWords[a];
      if (word.empty() || word == termNormalized) continue;
      if (vocabularyNormalizedSet.count(word) && !formSet.count(word)) {
        if (debugMode) {
          logger.debug("  Skipping '" + term.text() + "': word '" + wordTimings[a].word +
                       "' matches another vocab term");
        }
        continue;
      }
      float best = bestAgainstSingles(word);
      size_t span = 1;
      const std::string* next = a + 1 < wordCount ? &normalizedWords[a + 1] : nullptr;
      const std::string* afterNext = a + 2 < wordCount ? &normalizedWords[a + 2] : nullptr;
      // Merging with the next word applies only to terms of four or more graphemes, and only when
      // the next word does not match a form well (0.9 or more) on its own. The pieces are
      // concatenated without a space: "kube" + "ctl" against "kubectl" scores 1.0.
      if (next && !next->empty() && characters >= 4 && bestAgainstSingles(*next) < 0.9f) {
        for (const auto& f : singleForms) {
          const float s = stringSimilarity(word + *next, f);
          if (s > best) {
            best = s;
            span = 2;
          }
        }
      }
      // The three-word merge needs a term of eight or more graphemes. It must strictly beat the
      // best so far, which may already be a two-word merge.
      if (next && !next->empty() && afterNext && !afterNext->empty() && characters >= 8 &&
          bestAgainstSingles(*next) < 0.9f && bestAgainstSingles(*afterNext) < 0.9f) {
        for (const auto& f : singleForms) {
          const float s = stringSimilarity(word + *next + *afterNext, f);
          if (s > best) {
            best = s;
            span = 3;
          }
        }
      }
      // Single words use the term threshold, raised by the length-ratio rule and subject to the
      // stopword skip. Merged spans start from the span threshold, which stopwords inside the span
      // may raise.
      float needed = span == 1 ? threshold : spanThreshold;
      if (span == 1) {
        needed = checkLengthRatioRules(word, term.text(), best, needed);
        if (checkStopwordRules(word, 1, {word}, term.text(), needed).shouldSkip) continue;
      } else {
        needed = checkStopwordRules(word, static_cast<int>(span),
                                    std::vector<std::string>(normalizedWords.begin() + static_cast<std::ptrdiff_t>(a),
                                                             normalizedWords.begin() + static_cast<std::ptrdiff_t>(a + span)),
                                    term.text(), needed)
                     .adjustedMinSimilarity;
      }
      if (best < needed) continue;
      // The phrase passed on is the raw, unnormalized text of the span.
      evaluate(span == 1 ? wordTimings[a].word : joinedWords(wordTimings, a, span), term, tokens, best, a, span);
    }
  }

  // The spotter rescue runs only when enabled and the vocabulary has at most ten terms. Its
  // candidates join the same pending list and compete in the same ordering.
  if (config.spotterRescueEnabled && vocabulary.terms.size() <= 10) {
    collectSpotterAnchoredCandidates(wordTimings, logProbs, frameDuration, cbw, marginSeconds, vocabularyNormalizedSet,
                                     pending);
  }
  return finalizeReplacements(std::move(pending), modifiedWords, replacedIndices, replacements);
}

}  // namespace sonavek

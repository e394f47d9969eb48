// Candidate matching and the word-centric pass.
#include "Sonavek/ASR/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

#include "Sonavek/ASR/CustomVocabulary/ContextBiasingConstants.hpp"

#include "Platform/Core/NumberText.hpp"
#include "Platform/Text/Text.hpp"

#include <algorithm>
#include <cmath>

namespace sonavek {

namespace {

// Lengths in this pass are what platform::text::graphemeCount returns for the string, not its
// UTF-8 byte count.
size_t characterCount(const std::string& s) { return platform::text::graphemeCount(s); }

/// sqrt(shorter / longer) of two texts' lengths.
float lengthPenalty(const std::string& a, const std::string& b) {
  // Both texts are lower-cased before counting. For example, a 4-character query against a
  // 9-character term gives sqrt(4/9) ≈ 0.667. Two empty texts give 1, which avoids dividing by
  // zero.
  const float la = static_cast<float>(characterCount(platform::text::lowercased(a)));
  const float lb = static_cast<float>(characterCount(platform::text::lowercased(b)));
  const float longer = std::max(la, lb);
  return longer == 0 ? 1.0f : std::sqrt(std::min(la, lb) / longer);
}

// Counts runs of non-blank characters split only by ' ', so "a  b" gives 2 and "" gives 0. Tabs do
// not split. It tells one-word terms from multi-word ones in their normalised text.
int blankSeparatedCount(const std::string& s) {
  int n = 0;
  bool inWord = false;
  for (const char c : s) {
    if (c == ' ') {
      inWord = false;
    } else if (!inWord) {
      inWord = true;
      ++n;
    }
  }
  return n;
}

}  // namespace

// Each query carries a span: w alone (1), w glued to the next word (2), w glued to the next two
// (3), and w joined by blanks to one to three following words (2 to 4). The same term may
// therefore appear several times with different spans.
std::vector<VocabularyRescorer::CandidateMatch> VocabularyRescorer::findCandidateTermsForWord(
    const std::string& w, const std::vector<std::string>& adjacent, float minSimilarity,
    std::optional<float> searchFloor) const {
  std::vector<CandidateMatch> out;
  if (w.empty()) return out;
  // A term's own minSimilarity, when set, replaces the caller's for that term.
  const auto passes = [&](const CustomVocabularyTerm& term, float similarity) {
    return similarity >= term.minSimilarity().value_or(minSimilarity);
  };
  // Glued queries catch a term split into pieces, e.g. "face" + "book" gives "facebook". The
  // string stays empty when there is no adjacent word and is then never searched.
  const std::string glued2 = adjacent.size() >= 1 ? w + adjacent[0] : std::string();
  const std::string glued3 = adjacent.size() >= 2 ? glued2 + adjacent[1] : std::string();
  // The three-word glue is tried only when at least 6 characters long, so "a" + "b" + "c" is never
  // searched.
  const bool tryGlued3 = adjacent.size() >= 2 && characterCount(glued3) >= 6;
  // joined(s) puts s − 1 following words after w with blanks. With w = "new" and adjacent {"york",
  // "city"}, joined(2) is "new york" and joined(3) is "new york city".
  const auto joined = [&](size_t words) {
    std::string s = w;
    for (size_t k = 0; k + 1 < words; ++k) s += " " + adjacent[k];
    return s;
  };
  const size_t longestJoined = 1 + std::min<size_t>(adjacent.size(), 3);

  if (useBKTree && bkTree) {
    // The radius comes from the loosest threshold any term may use. Without this, a term with a
    // lower own minSimilarity could fall outside the tree search before passes() ever sees it.
    const float floor = searchFloor ? std::min(minSimilarity, *searchFloor) : minSimilarity;
    const float radiusPerCharacter = 1.0f - floor;
    // The allowed edit distance is (1 − floor) × length, truncated, then capped. Length is at
    // least 3. With floor 0.7 and "facebook" (8) this is 2.4, so 2. A 2-character query counts as
    // 3, giving 0.9, so 0.
    const auto radius = [&](const std::string& q, int cap) {
      const float length = static_cast<float>(std::max<size_t>(characterCount(q), 3));
      return std::min(static_cast<int>(radiusPerCharacter * length), cap);
    };
    // The length penalty is applied only to glued queries. Joined multi-word queries get a cap one
    // edit larger.
    const auto search = [&](const std::string& query, int cap, bool penalty, int span) {
      for (const auto& r : bkTree->search(query, radius(query, cap))) {
        float similarity = stringSimilarity(query, r.normalizedText);
        if (penalty) similarity *= lengthPenalty(query, r.normalizedText);
        if (passes(r.term, similarity)) out.push_back({r.term, similarity, span});
      }
    };
    search(w, bkTreeMaxDistance, false, 1);
    if (!adjacent.empty()) search(glued2, bkTreeMaxDistance, true, 2);
    if (tryGlued3) search(glued3, bkTreeMaxDistance, true, 3);
    if (!adjacent.empty()) {
      for (size_t s = 2; s <= longestJoined; ++s) search(joined(s), bkTreeMaxDistance + 1, false, static_cast<int>(s));
    }
  } else {
    // In the scan, one-word terms are compared only with w and the glued queries. Multi-word terms
    // are compared only with the joined queries. The tree path searches every query against all
    // terms.
    for (const auto& term : vocabulary.terms) {
      const std::string t = normalizeForSimilarity(term.text());
      if (t.empty()) continue;
      if (blankSeparatedCount(t) <= 1) {
        if (const float s = stringSimilarity(w, t); passes(term, s)) out.push_back({term, s, 1});
        if (!adjacent.empty()) {
          if (const float s = stringSimilarity(glued2, t) * lengthPenalty(glued2, t); passes(term, s)) {
            out.push_back({term, s, 2});
          }
        }
        if (tryGlued3) {
          if (const float s = stringSimilarity(glued3, t) * lengthPenalty(glued3, t); passes(term, s)) {
            out.push_back({term, s, 3});
          }
        }
      } else {
        for (size_t s = 2; s <= longestJoined; ++s) {
          if (const float x = stringSimilarity(joined(s), t); passes(term, x)) {
            out.push_back({term, x, static_cast<int>(s)});
          }
        }
      }
    }
  }
  // The result is ordered by highest similarity, then by longer span. The sort is stable, so exact
  // ties keep the order in which they were found.
  std::stable_sort(out.begin(), out.end(), [](const CandidateMatch& a, const CandidateMatch& b) {
    if (a.similarity != b.similarity) return a.similarity > b.similarity;
    return a.spanLength > b.spanLength;
  });
  return out;
}

VocabularyRescorer::RescoreOutput VocabularyRescorer::rescoreWithConstrainedCTCWordCentric(
    const std::string& transcript, const std::vector<WordTiming>& wordTimings,
    const CtcKeywordSpotter::Frames& logProbs, double frameDuration, float cbw, double marginSeconds,
    float minSimilarity) const {
  // With nothing to align, the transcript comes back unchanged and not marked modified.
  if (wordTimings.empty() || logProbs.empty()) return {transcript, {}, false};
  const size_t wordCount = wordTimings.size();
  if (debugMode) {
    logger.debug("=== VocabularyRescorer (Constrained CTC - Word-Centric) ===");
    logger.debug("Words: " + std::to_string(wordCount) + ", Frames: " + std::to_string(logProbs.size()) +
                 ", Vocab: " + std::to_string(vocabulary.terms.size()));
    logger.debug("Frame duration: " + platform::numtext::format("%.4f", frameDuration) + "s");
    logger.debug("CBW: " + platform::numtext::shortest(cbw) + ", Margin: " + platform::numtext::shortest(marginSeconds) +
                 "s, MinSimilarity: " + platform::numtext::shortest(minSimilarity));
    logger.debug(std::string("Mode: ") + (useBKTree ? "BK-tree O(W \u00d7 log V)" : "Linear scan O(W \u00d7 V)"));
  }
  // finalizeReplacements fills these four containers, and they start empty.
  std::vector<WordTiming> modifiedWords = wordTimings;
  std::set<int> replacedIndices;
  std::vector<RescoringResult> replacements;
  std::vector<PendingReplacement> pending;
  const auto vocabularyNormalizedSet = buildVocabularyNormalizedSet();
  // For example, a global 0.7 and one term at 0.6 give a floor of 0.6 for the tree radius.
  float searchFloor = minSimilarity;
  for (const auto& term : vocabulary.terms) searchFloor = std::min(searchFloor, term.minSimilarity().value_or(minSimilarity));
  std::vector<std::string> normalized;
  // Positions match wordTimings. A word that normalises to empty is never a start, and it ends the
  // adjacent list.
  for (const auto& w : wordTimings) normalized.push_back(normalizeForSimilarity(w.word));

  for (size_t i = 0; i < wordCount; ++i) {
    if (normalized[i].empty()) continue;
    std::vector<std::string> adjacent;
    // Up to three following words are taken, stopping at the first empty one. Spans therefore
    // never cross such a word, and span − 1 never exceeds adjacent.size().
    for (size_t k = i + 1; k < wordCount && k <= i + 3 && !normalized[k].empty(); ++k) adjacent.push_back(normalized[k]);
    const auto candidates = findCandidateTermsForWord(normalized[i], adjacent, minSimilarity, searchFloor);
    if (candidates.empty()) continue;
    if (debugMode) {
      std::string listed;
      for (size_t k = 0; k < candidates.size() && k < 5; ++k) {
        listed += (k ? ", " : "") + candidates[k].term.text() + "(sim=" +
                  platform::numtext::format("%.2f", candidates[k].similarity) +
                  ", span=" + std::to_string(candidates[k].spanLength) + ")";
      }
      logger.debug("  '" + wordTimings[i].word + "' -> " + std::to_string(candidates.size()) + " candidates: " + listed);
    }
    for (const auto& c : candidates) {
      const auto& term = c.term;
      // Terms shorter than minTermLength characters are skipped; a negative setting counts as 0.
      if (characterCount(term.text()) < static_cast<size_t>(std::max(0, vocabulary.minTermLength))) continue;
      // CTC token ids are preferred over plain token ids. A term with neither cannot be scored, so
      // it is skipped.
      const auto& tokenList = term.ctcTokenIds() ? term.ctcTokenIds() : term.tokenIds();
      if (!tokenList || tokenList->empty()) continue;
      const size_t span = static_cast<size_t>(c.spanLength);
      if (i + span > wordCount) continue;
      // The raw phrase is what would be replaced. The normalised phrase and spanWords feed the
      // text rules, and indices are the word positions the replacement covers.
      std::string phrase = wordTimings[i].word, normalizedPhrase = normalized[i];
      std::vector<std::string> spanWords{normalized[i]};
      std::vector<int> indices{static_cast<int>(i)};
      for (size_t k = i + 1; k < i + span; ++k) {
        phrase += " " + wordTimings[k].word;
        normalizedPhrase += " " + normalized[k];
        spanWords.push_back(normalized[k]);
        indices.push_back(static_cast<int>(k));
      }
      // The words already say the term, so there is nothing to change.
      if (normalizeForSimilarity(term.text()) == normalizedPhrase) continue;
      // If the words exactly spell some vocabulary form that is not one of this term's forms, they
      // are another term, correctly heard. They are left alone, e.g. "John" is not turned into
      // "Jon" when both are terms.
      if (vocabularyNormalizedSet.count(normalizedPhrase)) {
        const auto forms = buildNormalizedForms(term);
        if (std::none_of(forms.begin(), forms.end(), [&](const auto& f) { return f.normalized == normalizedPhrase; })) {
          if (debugMode) {
            logger.debug("  Skipping '" + term.text() + "': phrase '" + phrase + "' matches another vocab term");
          }
          continue;
        }
      }
      float threshold = term.minSimilarity().value_or(minSimilarity);
      // Multi-word spans need at least 0.55, even if the configured threshold is lower.
      if (span >= 2 && threshold <= 0.55f) threshold = 0.55f;
      // For a single word, the length-ratio rule may raise the bar, and a stopword is skipped
      // outright. For a span, the stopword rule only adjusts the threshold.
      if (span == 1) {
        threshold = checkLengthRatioRules(normalized[i], term.text(), c.similarity, threshold);
        if (checkStopwordRules(normalized[i], 1, spanWords, term.text(), threshold).shouldSkip) continue;
      } else {
        threshold = checkStopwordRules(normalized[i], static_cast<int>(span), spanWords, term.text(), threshold)
                        .adjustedMinSimilarity;
      }
      if (threshold > c.similarity) continue;
      CTCMatchCandidate candidate{phrase, term.text(), *tokenList, c.similarity, static_cast<int>(span), indices,
                                  wordTimings[i].startTime, wordTimings[i + span - 1].endTime};
      // Accepted candidates may overlap here. finalizeReplacements applies them best first and
      // drops any that touch an already replaced word.
      auto result = evaluateCTCMatch(candidate, logProbs, frameDuration, cbw, marginSeconds);
      if (result.shouldReplace) pending.push_back({std::move(candidate), std::move(result), c.similarity});
    }
  }
  return finalizeReplacements(std::move(pending), modifiedWords, replacedIndices, replacements);
}

}  // namespace sonavek

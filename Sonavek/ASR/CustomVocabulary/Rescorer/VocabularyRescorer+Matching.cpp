// Match evaluation and the text rules and utilities every rescoring pass shares.
#include "Sonavek/ASR/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"

#include "Sonavek/ASR/CustomVocabulary/ContextBiasingConstants.hpp"
#include "Sonavek/ASR/CustomVocabulary/StringUtils.hpp"

#include "Platform/Core/NumberText.hpp"
#include "Platform/Text/Text.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>

namespace sonavek {

namespace text = platform::text;

namespace {

// Two-decimal formatting, used for debug lines and for the reason text.
std::string twoDecimals(double v) { return platform::numtext::format("%.2f", v); }

// Splits only on the space character; runs of spaces yield no empty pieces. Example: "a  b" gives
// {"a", "b"}. Tabs are not treated as separators.
std::vector<std::string> splitAtBlanks(const std::string& s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    const size_t j = s.find(' ', i);
    const size_t end = j == std::string::npos ? s.size() : j;
    if (end > i) out.push_back(s.substr(i, end - i));
    i = end + 1;
  }
  return out;
}

/// A frame number as an int, when the quotient is finite and fits.
std::optional<int64_t> frameNumber(double seconds, double frameDuration) {
  // Truncation goes toward zero, so a negative time gives a negative frame: -0.05 / 0.04 gives -1.
  // The range check keeps the later casts to int in range.
  const double q = std::trunc(seconds / frameDuration);
  if (!std::isfinite(q) || q < static_cast<double>(INT_MIN) || q > static_cast<double>(INT_MAX)) return std::nullopt;
  return static_cast<int64_t>(q);
}

// A character counts as upper case only if it has a distinct lower-case form, so digits and
// punctuation are neither upper nor lower case.
bool isUppercaseCharacter(const std::string& c) {
  return text::uppercased(c) == c && text::lowercased(c) != c;
}
bool isLowercaseCharacter(const std::string& c) {
  return text::lowercased(c) == c && text::uppercased(c) != c;
}

}  // namespace

// Converts a time span into a half-open frame range [start, end), widened by the margin on both
// sides and clamped to 0 and `frameCount`. Example: 1.0 to 1.5 s, 0.04 s frames, 0.1 s margin
// gives m = 2 (2.5 truncated), s = 25, e = 37, so the range is [23, 39). Returns {0, 0} for a
// non-positive, NaN or infinite frame duration, and for times whose frame number is not finite or
// falls outside the int range.
std::pair<int, int> VocabularyRescorer::frameWindow(double startTime, double endTime, double frameDuration,
                                                    double marginSeconds, int frameCount) {
  if (!(frameDuration > 0) || !std::isfinite(frameDuration)) return {0, 0};
  const auto m = frameNumber(marginSeconds, frameDuration);
  const auto s = frameNumber(startTime, frameDuration);
  const auto e = frameNumber(endTime, frameDuration);
  if (!m || !s || !e) return {0, 0};
  const int64_t start = std::max<int64_t>(0, *s - *m);
  const int64_t end = std::min<int64_t>(*e + *m, frameCount);
  // An empty window sits at `start`, which can exceed `frameCount` when the span lies past the
  // last frame.
  if (end <= start) return {static_cast<int>(std::min<int64_t>(start, INT_MAX)), static_cast<int>(std::min<int64_t>(start, INT_MAX))};
  return {static_cast<int>(start), static_cast<int>(end)};
}

// Scores the vocabulary term and the transcribed phrase in the same frame window with constrained
// word spotting. It replaces only when the phrase scores strictly below the term's score plus the
// boosting weight, so a tie keeps the original. It also derives the capitalized replacement text
// and a reason string.
VocabularyRescorer::CTCMatchResult VocabularyRescorer::evaluateCTCMatch(const CTCMatchCandidate& candidate,
                                                                        const CtcKeywordSpotter::Frames& logProbs,
                                                                        double frameDuration, float cbw,
                                                                        double marginSeconds) const {
  const float minusInfinity = -std::numeric_limits<float>::infinity();
  const auto [windowStart, windowEnd] = frameWindow(candidate.spanStartTime, candidate.spanEndTime, frameDuration,
                                                    marginSeconds, static_cast<int>(logProbs.size()));
  const auto score = [&](const std::vector<int>& tokens) {
    return spotter.ctcWordSpotConstrained(logProbs, tokens, windowStart, windowEnd).score;
  };
  std::vector<int> termTokens = candidate.vocabTokens;
  // Computed before the tokenizer check, so the no-tokenizer result still reports the term's
  // score.
  float termScore = score(termTokens);
  if (!ctcTokenizer) {
    if (debugMode) logger.debug("  [WARN] No tokenizer - skipping CTC comparison for '" + candidate.originalPhrase + "'");
    return {false, minusInfinity, termScore, candidate.vocabTerm, "No tokenizer available"};
  }
  bool boundary = true;
  // Also tries the term encoded without the word-boundary piece and keeps whichever encoding
  // scores higher. The alternative is skipped when it is empty or identical; `boundary` only feeds
  // the debug log.
  if (auto bare = ctcTokenizer->encodeWithoutBoundary(candidate.vocabTerm); !bare.empty() && bare != termTokens) {
    const float bareScore = score(bare);
    if (bareScore > termScore) {
      termTokens = std::move(bare);
      termScore = bareScore;
      boundary = false;
    }
  }
  const auto phraseTokens = ctcTokenizer->encode(candidate.originalPhrase);
  if (phraseTokens.empty()) {
    if (debugMode) logger.debug("  [WARN] Empty tokens for '" + candidate.originalPhrase + "' - skipping");
    return {false, minusInfinity, termScore, candidate.vocabTerm, "Empty tokens for original phrase"};
  }
  const float phraseScore = score(phraseTokens);
  const int tokenCount = static_cast<int>(termTokens.size());
  // The adaptive weight depends on the token count of whichever encoding won above.
  const float weight = config.adaptiveCbw(cbw, tokenCount);
  const float boosted = termScore + weight;
  const bool replace = phraseScore < boosted;

  const auto pieces = splitAtBlanks(candidate.originalPhrase);
  // Capitalization follows only the first word of the original phrase.
  const std::string replacement =
      preserveCapitalization(pieces.empty() ? candidate.originalPhrase : pieces.front(), candidate.vocabTerm);
  // The reason string is built for every outcome, including results that do not replace.
  const std::string reason = std::string(candidate.spanLength < 2 ? "CTC-vs-CTC" : "CTC-vs-CTC (multi-word)") +
                             ": '" + candidate.vocabTerm + "'=" + twoDecimals(boosted) + " > '" +
                             candidate.originalPhrase + "'=" + twoDecimals(phraseScore);
  if (debugMode) {
    logger.debug("  " + std::string(candidate.spanLength >= 2 ? "[MULTI] " : "") + "'" + candidate.originalPhrase +
                 "' vs '" + candidate.vocabTerm + "' (sim=" + twoDecimals(candidate.similarity) +
                 ", span=" + std::to_string(candidate.spanLength) + ")");
    logger.debug("    TDT span: [" + twoDecimals(candidate.spanStartTime) + "-" + twoDecimals(candidate.spanEndTime) +
                 "s]");
    logger.debug("    CTC('" + candidate.originalPhrase + "'): " + twoDecimals(phraseScore));
    const std::string weightText = config.useAdaptiveThresholds
                                       ? "adaptive=" + twoDecimals(weight) + " (base=" + platform::numtext::shortest(cbw) +
                                             ", tokens=" + std::to_string(tokenCount) + ")"
                                       : twoDecimals(cbw);
    logger.debug("    CTC('" + candidate.vocabTerm + "' [" + (boundary ? "boundary" : "no-boundary") +
                 "]): " + twoDecimals(termScore) + " + cbw=" + weightText + " = " + twoDecimals(boosted));
    logger.debug(std::string("    -> ") + (boosted > phraseScore ? "REPLACE" : "KEEP") + " (vocab " +
                 (boosted > phraseScore ? ">" : "<=") + " original)");
  }
  return {replace, phraseScore, boosted, replacement, reason};
}

// Built once on first use and matched against normalized, lower-case words. It is a superset of
// `multiWordStopwords`: it adds common verbs, adverbs and adjectives that only block single-word
// replacements.
const std::set<std::string>& VocabularyRescorer::stopwords() {
  static const std::set<std::string> words = {
      "a", "an", "the", "some", "any", "no", "every", "each", "all", "and", "or", "but", "so", "if", "then", "than",
      "as", "in", "on", "at", "to", "for", "of", "with", "by", "from", "up", "down", "out", "about", "into", "over",
      "after", "before", "between", "under", "is", "are", "was", "were", "be", "been", "being", "am", "have", "has",
      "had", "do", "does", "did", "will", "would", "can", "could", "go", "goes", "went", "come", "comes", "came",
      "get", "got", "take", "took", "make", "made", "say", "said", "see", "saw", "know", "knew", "think", "thought",
      "i", "you", "he", "she", "it", "we", "they", "me", "him", "her", "us", "them", "my", "your", "his", "its",
      "our", "their", "this", "that", "these", "those", "who", "what", "which", "where", "when", "how", "why",
      "just", "also", "only", "even", "still", "now", "here", "there", "very", "well", "back", "way", "own", "new",
      "old", "good", "great", "first", "last"};
  return words;
}

// The smaller list that raises the threshold for multi-word spans; it omits the verbs and adverbs
// that only block single words.
const std::set<std::string>& VocabularyRescorer::multiWordStopwords() {
  static const std::set<std::string> words = {
      "a", "an", "the", "some", "any", "no", "every", "each", "all", "and", "or", "but", "so", "if", "then", "than",
      "as", "in", "on", "at", "to", "for", "of", "with", "by", "from", "up", "down", "out", "about", "into", "over",
      "after", "before", "between", "under", "is", "are", "was", "were", "be", "been", "being", "am", "have", "has",
      "had", "do", "does", "did", "will", "would", "can", "could", "i", "you", "he", "she", "it", "we", "they", "me",
      "him", "her", "us", "them", "my", "your", "his", "its", "our", "their", "this", "that", "these", "those", "who",
      "what", "which", "where", "when", "how", "why"};
  return words;
}

// A single-word span that is a stopword is skipped outright. A multi-word span is never skipped;
// if any of its words is in the smaller list, its threshold is raised to at least
// `stopwordSpanSimilarity`. The first matching word decides, and a span length below 1 leaves the
// threshold unchanged.
VocabularyRescorer::StopwordDecision VocabularyRescorer::checkStopwordRules(const std::string& normalizedWord,
                                                                            int spanLength,
                                                                            const std::vector<std::string>& spanWords,
                                                                            const std::string& vocabTerm,
                                                                            float currentSimilarity) const {
  if (spanLength == 1) {
    if (stopwords().count(normalizedWord)) {
      if (debugMode) {
        logger.debug("    [STOPWORD] '" + normalizedWord + "' is a stopword, skipping replacement with '" + vocabTerm +
                     "'");
      }
      return {true, currentSimilarity};
    }
    return {false, currentSimilarity};
  }
  if (spanLength >= 2) {
    for (const auto& w : spanWords) {
      if (!multiWordStopwords().count(w)) continue;
      const float raised = std::max(currentSimilarity, ContextBiasingConstants::stopwordSpanSimilarity);
      if (debugMode) {
        std::string joined;
        for (const auto& x : spanWords) joined += (joined.empty() ? "" : " ") + x;
        logger.debug("    [STOPWORD] span '" + joined + "' contains stopword, raising threshold to " +
                     twoDecimals(raised));
      }
      return {false, raised};
    }
  }
  return {false, currentSimilarity};
}

// When the word is much shorter than the term (ratio below `lengthRatioThreshold`) and itself
// short, the threshold rises to at least `shortWordSimilarity`; otherwise `minSimilarity` is
// returned as given. `currentSimilarity` only decides whether the debug line is logged. An empty
// term gives an infinite or NaN ratio, which fails the comparison.
float VocabularyRescorer::checkLengthRatioRules(const std::string& normalizedWord, const std::string& vocabTerm,
                                                float currentSimilarity, float minSimilarity) const {
  const size_t wordLength = text::graphemeCount(normalizedWord);
  const size_t termLength = text::graphemeCount(vocabTerm);
  const float ratio = static_cast<float>(wordLength) / static_cast<float>(termLength);
  if (ratio < ContextBiasingConstants::lengthRatioThreshold &&
      wordLength <= static_cast<size_t>(ContextBiasingConstants::shortWordMaxLength)) {
    const float raised = std::max(minSimilarity, ContextBiasingConstants::shortWordSimilarity);
    if (debugMode && currentSimilarity >= minSimilarity) {
      logger.debug("    [LENGTH] '" + normalizedWord + "' too short (ratio=" + twoDecimals(ratio) +
                   "), raising threshold to " + twoDecimals(raised));
    }
    return raised;
  }
  return minSimilarity;
}

// Lower-cases the input and keeps letters, marks, numbers, apostrophes and hyphens. Each run of
// spaces, tabs or newlines between kept characters becomes one space, and every other character is
// dropped without separating. Examples: "Hello,  World!" gives "hello world", and "e.g." gives
// "eg".
std::string VocabularyRescorer::normalizeForSimilarity(const std::string& input) {
  const std::u32string scalars = text::decode(text::lowercased(input));
  std::u32string out;
  bool afterSeparator = true;
  for (const char32_t c : scalars) {
    const auto major = text::majorCategory(c);
    if (major == text::MajorCategory::letter || major == text::MajorCategory::mark ||
        major == text::MajorCategory::number || c == U'\'' || c == U'-') {
      out.push_back(c);
      afterSeparator = false;
    } else if (c == U'\t' || c == U'\n' || c == U' ') {
      // `afterSeparator` starts true, so leading blanks add nothing; only a trailing space can
      // remain, and the loop below removes it.
      if (!afterSeparator && !out.empty()) out.push_back(U' ');
      afterSeparator = true;
    }
  }
  while (!out.empty() && out.back() == U' ') out.pop_back();
  return text::encode(out);
}

// Computed as 1 minus the edit distance divided by the longer length in graphemes. Example:
// "kubectl" against "kubectel" has distance 1 and length 8, giving 0.875. Two empty strings give
// 1.
float VocabularyRescorer::stringSimilarity(const std::string& a, const std::string& b) {
  const std::string la = text::lowercased(a), lb = text::lowercased(b);
  const size_t longer = std::max(text::graphemeCount(la), text::graphemeCount(lb));
  if (longer == 0) return 1.0f;
  const int distance = StringUtils::levenshteinDistance(la, lb);
  return 1.0f - static_cast<float>(distance) / static_cast<float>(longer);
}

// Only ever upper-cases the first grapheme of the replacement, and only when the original starts
// upper case and the replacement starts lower case. Example: ("Cooper", "kubernetes") gives
// "Kubernetes"; ("cooper", "Kubernetes") is returned unchanged.
std::string VocabularyRescorer::preserveCapitalization(const std::string& original, const std::string& replacement) {
  if (original.empty() || replacement.empty()) return replacement;
  const std::string first = text::graphemePrefix(original, 1);
  const std::string head = text::graphemePrefix(replacement, 1);
  if (!isUppercaseCharacter(first) || !isLowercaseCharacter(head)) return replacement;
  return text::uppercased(head) + replacement.substr(head.size());
}

// Normalized texts and aliases of all terms, with empty results dropped. The passes use it to keep
// one term from overwriting words that already spell another.
std::set<std::string> VocabularyRescorer::buildVocabularyNormalizedSet() const {
  std::set<std::string> out;
  for (const auto& term : vocabulary.terms) {
    if (auto n = normalizeForSimilarity(term.text()); !n.empty()) out.insert(std::move(n));
    if (!term.aliases()) continue;
    for (const auto& alias : *term.aliases()) {
      if (auto n = normalizeForSimilarity(alias); !n.empty()) out.insert(std::move(n));
    }
  }
  return out;
}

// Collects the term's text, the aliases of every term with the same lower-case text and the term's
// own aliases. These are normalized and de-duplicated with first occurrence kept, so the term
// itself being met again in the loop is harmless. `wordCount` counts the blank-separated pieces of
// the normalized form: "Visual Studio Code" gives 3.
std::vector<VocabularyRescorer::NormalizedForm> VocabularyRescorer::buildNormalizedForms(
    const CustomVocabularyTerm& term) const {
  std::vector<std::string> texts{term.text()};
  for (const auto& other : vocabulary.terms) {
    if (other.textLowercased() == term.textLowercased() && other.aliases()) {
      texts.insert(texts.end(), other.aliases()->begin(), other.aliases()->end());
    }
  }
  if (term.aliases()) texts.insert(texts.end(), term.aliases()->begin(), term.aliases()->end());
  std::vector<NormalizedForm> forms;
  for (const auto& t : texts) {
    const std::string n = normalizeForSimilarity(t);
    if (n.empty()) continue;
    if (std::any_of(forms.begin(), forms.end(), [&](const NormalizedForm& f) { return f.normalized == n; })) continue;
    forms.push_back({n, static_cast<int>(splitAtBlanks(n).size())});
  }
  return forms;
}

}  // namespace sonavek

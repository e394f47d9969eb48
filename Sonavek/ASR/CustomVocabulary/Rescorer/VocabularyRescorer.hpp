#pragma once

#include "Sonavek/ASR/CustomVocabulary/BKTree.hpp"
#include "Sonavek/ASR/CustomVocabulary/CustomVocabularyContext.hpp"
#include "Sonavek/ASR/CustomVocabulary/Tokenization/CtcTokenizer.hpp"
#include "Sonavek/ASR/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"
#include "Sonavek/ASR/Parakeet/ASRResult.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace sonavek {

/// Rewrites a finished transcript towards the terms of a custom vocabulary:
/// a stretch of words that looks like a term is replaced when the term's CTC
/// tokens, with a context-biasing weight, explain the audio of that stretch
/// better than the words heard.
///
/// A value whose fields are fixed when it is made; any number of callers may
/// use one rescorer at once. Diagnostic lines are written at debug level,
/// only while `debugMode` is set.
class VocabularyRescorer {
 public:
  struct Config {
    /// Whether the context-biasing weight adapts to a term's token count.
    bool useAdaptiveThresholds;
    /// Token count above which the weight grows.
    int referenceTokenCount;
    /// Token count below which the weight is tapered; below 2 no taper.
    int64_t shortTermCbwTaperPivot;
    float shortTermCbwTaperExponent;
    /// Lowest similarity the spotter-anchored rescue takes for one word.
    float spotterRescueMinSimilarity;
    /// The same for spans of two or more words.
    float spotterRescueMultiWordMinSimilarity;
    bool spotterRescueEnabled;

    /// Built once per process on first use from the constants and the five
    /// environment variables as they are then; kept afterwards.
    static const Config& defaultConfig();

    /// The weight of a term of `tokenCount` tokens: `baseCbw` tapered below
    /// the pivot, grown by 0.3 of itself per doubling beyond the reference.
    float adaptiveCbw(float baseCbw, int tokenCount) const;
  };

  /// One word of the transcript.
  struct WordTiming {
    std::string word;
    double startTime = 0;
    double endTime = 0;
    bool operator==(const WordTiming&) const = default;
  };

  /// One replacement a pass made.
  struct RescoringResult {
    std::string originalWord;
    float originalScore = 0;
    std::optional<std::string> replacementWord;
    std::optional<float> replacementScore;
    bool shouldReplace = false;
    std::string reason;
  };

  struct RescoreOutput {
    std::string text;
    std::vector<RescoringResult> replacements;
    bool wasModified = false;
  };

  /// A stretch of transcript words to compare with a term.
  struct CTCMatchCandidate {
    std::string originalPhrase;
    std::string vocabTerm;
    std::vector<int> vocabTokens;
    float similarity = 0;
    int spanLength = 0;
    std::vector<int> spanIndices;
    double spanStartTime = 0;
    double spanEndTime = 0;
  };

  struct CTCMatchResult {
    bool shouldReplace = false;
    /// The transcript words' constrained score; minus infinity when not scored.
    float originalScore = 0;
    /// The term's constrained score plus its weight.
    float boostedVocabScore = 0;
    std::string replacement;
    std::string reason;
  };

  struct NormalizedForm {
    std::string normalized;
    int wordCount = 0;
    bool operator==(const NormalizedForm&) const = default;
    bool operator<(const NormalizedForm& o) const {
      return normalized != o.normalized ? normalized < o.normalized : wordCount < o.wordCount;
    }
  };

  /// An accepted candidate waiting for finalisation.
  struct PendingReplacement {
    CTCMatchCandidate candidate;
    CTCMatchResult result;
    /// The similarity it was accepted under: the sort key of finalisation.
    float similarity = 0;
  };

  struct StopwordDecision {
    bool shouldSkip = false;
    float adjustedMinSimilarity = 0;
    bool operator==(const StopwordDecision&) const = default;
  };

  AppLogger logger{"VocabularyRescorer"};
  CtcKeywordSpotter spotter;
  CustomVocabularyContext vocabulary;
  std::shared_ptr<const CtcTokenizer> ctcTokenizer;
  bool debugMode = false;
  bool useBKTree = false;
  std::shared_ptr<const BKTree> bkTree;
  int bkTreeMaxDistance = 3;
  Config config;

  VocabularyRescorer(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary,
                     std::shared_ptr<const CtcTokenizer> ctcTokenizer, Config config);

  /// A rescorer with the tokenizer of `ctcModelDirectory` (default: the 110M
  /// CTC set's cache folder); no tree, `useBKTree` off, `debugMode` off.
  /// Throws the tokenizer's errors.
  static VocabularyRescorer create(CtcKeywordSpotter spotter, CustomVocabularyContext vocabulary, Config config,
                                   const std::optional<std::filesystem::path>& ctcModelDirectory = std::nullopt);

  /// The same rescorer holding the vocabulary tree of its terms, for use
  /// with `useBKTree` (which this does not switch on).
  VocabularyRescorer withVocabularyTree() const;

  /// Groups token pieces into words: a piece that begins with "▁" or a
  /// blank starts a word; "<blank>", "<pad>" and empty pieces are skipped.
  static std::vector<WordTiming> buildWordTimings(const std::vector<TokenTiming>& tokenTimings);

  // --- Rescoring -------------------------------------------------------------

  /// Rescores a transcript: word timings from the token timings, then the
  /// word-centric pass when `useBKTree` is set, else the term-centric pass.
  /// No words or no frames give the transcript back unchanged.
  RescoreOutput ctcTokenRescore(const std::string& transcript, const std::vector<TokenTiming>& tokenTimings,
                                const CtcKeywordSpotter::Frames& logProbs, double frameDuration, float cbw,
                                double marginSeconds, float minSimilarity) const;
  /// One candidate term of a transcript word: the term, the similarity and
  /// how many words (1 to 4, from the word on) it was matched against.
  struct CandidateMatch {
    CustomVocabularyTerm term;
    float similarity = 0;
    int spanLength = 1;
  };

  /// The terms the word, alone or with the words after it, may be a
  /// misrecognition of, best first (longer spans first on equal similarity):
  /// the vocabulary tree when `useBKTree` is set and a tree is held, else a
  /// scan of every term.
  std::vector<CandidateMatch> findCandidateTermsForWord(const std::string& normalizedWord,
                                                       const std::vector<std::string>& adjacentNormalized,
                                                       float minSimilarity, std::optional<float> searchFloor) const;
  /// Word by word: the candidates of each word (and the words after it),
  /// filtered by the text rules, then compared by CTC.
  RescoreOutput rescoreWithConstrainedCTCWordCentric(const std::string& transcript,
                                                     const std::vector<WordTiming>& wordTimings,
                                                     const CtcKeywordSpotter::Frames& logProbs, double frameDuration,
                                                     float cbw, double marginSeconds, float minSimilarity) const;
  /// Term by term: runs of words like a multi-word form, single words (or
  /// two or three written together) like a one-word form; then, for at most
  /// 10 terms, the spotter-anchored rescue.
  RescoreOutput rescoreWithConstrainedCTCTermCentric(const std::string& transcript,
                                                     const std::vector<WordTiming>& wordTimings,
                                                     const CtcKeywordSpotter::Frames& logProbs, double frameDuration,
                                                     float cbw, double marginSeconds, float minSimilarity) const;

  // --- Match evaluation and text rules -------------------------------------

  /// Scores the term's tokens (or its tokens without the boundary piece, when
  /// those score higher) and the phrase's own tokens in the frames of the
  /// stretch widened by the margin; the term wins when its score plus the
  /// adaptive weight is strictly higher. A frame duration that is not
  /// positive and finite, or times whose frames do not fit an int, give an
  /// empty window: nothing can win there.
  CTCMatchResult evaluateCTCMatch(const CTCMatchCandidate& candidate, const CtcKeywordSpotter::Frames& logProbs,
                                  double frameDuration, float cbw, double marginSeconds) const;
  /// A single stopword is never replaced; a span holding a stopword needs at
  /// least 0.85.
  StopwordDecision checkStopwordRules(const std::string& normalizedWord, int spanLength,
                                      const std::vector<std::string>& spanWords, const std::string& vocabTerm,
                                      float currentSimilarity) const;
  /// A short word (at most 4 characters, under 3/4 of the term's length)
  /// needs at least 0.8.
  float checkLengthRatioRules(const std::string& normalizedWord, const std::string& vocabTerm,
                              float currentSimilarity, float minSimilarity) const;

  /// Lower case; letters, marks, digits, apostrophes and hyphens kept;
  /// runs of blanks, tabs and line feeds one blank; anything else dropped.
  static std::string normalizeForSimilarity(const std::string& text);
  /// 1 − edit distance / longer length over the lower-cased characters.
  static float stringSimilarity(const std::string& a, const std::string& b);
  /// The replacement with its first letter upper-cased when the original's is.
  static std::string preserveCapitalization(const std::string& original, const std::string& replacement);
  /// Normalised texts and aliases of every term.
  std::set<std::string> buildVocabularyNormalizedSet() const;
  /// The term's text, the aliases of every term with its lower-cased text,
  /// its own aliases: normalised, empty and repeated forms dropped.
  std::vector<NormalizedForm> buildNormalizedForms(const CustomVocabularyTerm& term) const;

  /// The frames [start, end) of a stretch widened by the margin, clipped to
  /// `frameCount`; empty (start == end) when the duration or times are unusable.
  static std::pair<int, int> frameWindow(double startTime, double endTime, double frameDuration,
                                         double marginSeconds, int frameCount);

  // --- Spotter-anchored rescue and finalising --------------------------------

  /// The positions of the words a time span covers: the leading run of
  /// consecutive overlapping words, or else the one word whose midpoint is
  /// nearest to the span's (the earlier on a tie). None for no words or an
  /// empty span.
  static std::vector<int> wordIndices(const std::vector<WordTiming>& wordTimings, double start, double end);
  /// Spots the vocabulary (minimum score -10) and offers each detected term
  /// for the one to four words under it, strongest detection first, when
  /// the words resemble the term enough and the CTC comparison favours it.
  void collectSpotterAnchoredCandidates(const std::vector<WordTiming>& wordTimings,
                                        const CtcKeywordSpotter::Frames& logProbs, double frameDuration, float cbw,
                                        double marginSeconds, const std::set<std::string>& vocabularyNormalizedSet,
                                        std::vector<PendingReplacement>& pendingReplacements) const;
  /// Applies the pending replacements best first (similarity in steps of
  /// 0.05, then shorter span, then similarity), skipping any that touches a
  /// replaced word, and rebuilds the text from the words left.
  RescoreOutput finalizeReplacements(std::vector<PendingReplacement> pendingReplacements,
                                     std::vector<WordTiming>& modifiedWords, std::set<int>& replacedIndices,
                                     std::vector<RescoringResult>& replacements) const;

  static const std::set<std::string>& stopwords();
  static const std::set<std::string>& multiWordStopwords();
};

/// Whether a token piece starts a word: it begins with "▁" (U+2581) or a blank.
bool isWordBoundary(const std::string& piece);
/// The piece without its first character when it starts a word.
std::string stripWordBoundaryPrefix(const std::string& piece);

}  // namespace sonavek

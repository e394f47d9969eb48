#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace parlowen {

/// Whether a Hindi or Hinglish draft deserves the Hindi polish pass (or an
/// audio risk probe first), and whether a polished candidate may replace it.
/// The acceptance tests guard against invented English phrases, loops,
/// dropped content, filler-only changes and disproportionate lengths.
struct HindiPolishPolicy {
  HindiPolishPolicy() = delete;

  /// Routes whose Hindi polish already ran before the paste.
  static const std::set<std::string>& prePasteHandledRoutes();

  static bool shouldSkipBackgroundPolishForPrePasteRoute(std::string_view route);
  static bool shouldCheckDraft(std::string_view draft, bool qualityHindiRisk, bool audioRiskAll);
  static bool hasHindiSignal(std::string_view text);
  static bool hasSubstantiveHindiSignal(std::string_view text);
  static bool shouldProbeAudioRisk(std::string_view draft, std::string_view route,
                                   std::optional<double> audioSeconds, bool audioRiskDetector,
                                   double maxAudioSeconds);

  static bool shouldUse(std::string_view draft, std::string_view final);
  static bool shouldUseServerSafeUpdate(std::string_view draft, std::string_view final);
  static bool shouldUseAudioRiskUpdate(std::string_view draft, std::string_view final);
  static bool shouldUseShortAudioRiskFallback(std::string_view draft, std::string_view final,
                                              bool hasProtectedTerms);

  static bool shouldReturnStreamResult(bool payloadExists, bool safeUpdate, bool fallbackFullEnabled);
  static bool shouldCompareFullFallbackForSafeStream(bool enabled, std::int64_t draftWordCount,
                                                     bool hasProtectedTerms,
                                                     const std::vector<std::string>& riskReasons);

  // Building blocks of the tests above, readable for the callers' diagnostics.
  static std::int64_t wordCount(std::string_view text);
  static std::vector<std::string> normalizedTokens(std::string_view text);
  static std::vector<std::string> englishContentTokens(std::string_view text);
  static bool isFastServerRoute(std::string_view route);
  static bool hasRunawayRepetition(std::string_view text);
  static bool isHindiStyleOnlyChange(std::string_view draft, std::string_view final);
  static bool hasSuspiciousNewEnglishPhrase(std::string_view draft, std::string_view final);
  static bool hasTooManyNewEnglishTokens(std::string_view draft, std::string_view final);
  static bool passesLengthEnvelope(std::string_view draft, std::string_view final);
  static bool hasStrongSubstantiveHindiSignal(std::string_view text);
  static double contentRetentionRatio(std::string_view from, std::string_view to);
};

}  // namespace parlowen

#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace parlowen {

/// The six kinds of background pass after a paste. The raw value is the case name.
enum class BackgroundPolishAction { fallbackRescue, processSecondPass, termPolish, structure, finalizer, hindiPolish };

/// The raw value ("fallbackRescue", ...).
std::string_view rawValue(BackgroundPolishAction action);
/// Exactly one of the six raw values (letter case counts); anything else gives no action.
std::optional<BackgroundPolishAction> backgroundPolishAction(std::string_view rawValue);

/// The order in which the background passes are considered, and which show themselves.
struct BackgroundPolishPolicy {
  BackgroundPolishPolicy() = delete;

  static constexpr std::array<BackgroundPolishAction, 6> defaultOrder = {
      BackgroundPolishAction::hindiPolish, BackgroundPolishAction::fallbackRescue,
      BackgroundPolishAction::structure,   BackgroundPolishAction::termPolish,
      BackgroundPolishAction::processSecondPass, BackgroundPolishAction::finalizer};

  /// The whole order with no action; otherwise the actions behind it.
  static std::vector<BackgroundPolishAction> actions(std::optional<BackgroundPolishAction> after);
  /// False for `processSecondPass` and `structure`.
  static bool showsVisibleHUD(BackgroundPolishAction action);
};

/// When a refined text is offered for copying instead of being pasted.
struct BackgroundPolishToastPolicy {
  BackgroundPolishToastPolicy() = delete;
  static bool shouldShowCopyFallback(bool draftWasPasted, bool replacementSucceeded) {
    return !draftWasPasted && !replacementSucceeded;
  }
};

/// When the fallback rescue pass runs.
struct FallbackRescuePolicy {
  FallbackRescuePolicy() = delete;
  static constexpr double minimumSpeechRMS = 0.014;

  /// Exactly "fast_server_process_fallback_skipped" or
  /// "fast_server_native_process_fallback_skipped" (no trimming).
  static bool isProcessFallbackSkippedRoute(std::string_view route);
  static bool shouldRun(std::string_view route, std::string_view fallbackReason, bool audioProbablySilent);
  static bool shouldRunForEmptyResult(bool hasUsableText, bool audioProbablySilent,
                                      std::optional<double> audioDurationSeconds, std::optional<double> audioRMSMax,
                                      double minimumDurationSeconds);
};

/// When the text of the server's second pass may replace the draft.
struct ProcessSecondPassPolicy {
  ProcessSecondPassPolicy() = delete;

  static bool shouldUse(std::string_view draft, std::string_view final, bool requireHindiSignal);
  /// Devanagari, or one of the Hinglish signal words as a whole word, any letter case.
  static bool hasMeaningfulHinglishSignal(std::string_view text);
};

}  // namespace parlowen

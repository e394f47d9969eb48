/*
 * Small rules around the background passes that follow a paste: converting actions to and from
 * their raw names, choosing the passes left after a given one in a fixed order, deciding which
 * show the HUD, and deciding whether fallback rescue runs and whether a second-pass text may
 * replace the draft. No state is held; each answer depends only on its arguments and the constant
 * tables.
 */
#include "ParlowenHotkeyCore/BackgroundPolishPolicy.hpp"

#include "ParlowenHotkeyCore/RuleText.hpp"
#include "Platform/Text/Text.hpp"

#include <algorithm>

namespace parlowen {

namespace text = platform::text;

std::string_view rawValue(BackgroundPolishAction action) {
  switch (action) {
    case BackgroundPolishAction::fallbackRescue:
      return "fallbackRescue";
    case BackgroundPolishAction::processSecondPass:
      return "processSecondPass";
    case BackgroundPolishAction::termPolish:
      return "termPolish";
    case BackgroundPolishAction::structure:
      return "structure";
    case BackgroundPolishAction::finalizer:
      return "finalizer";
    case BackgroundPolishAction::hindiPolish:
      return "hindiPolish";
  }
  // Reached only for a value outside the six enumerators, which yields an empty view.
  return {};
}

std::optional<BackgroundPolishAction> backgroundPolishAction(std::string_view raw) {
  for (const auto action : {BackgroundPolishAction::fallbackRescue, BackgroundPolishAction::processSecondPass,
                            BackgroundPolishAction::termPolish, BackgroundPolishAction::structure,
                            BackgroundPolishAction::finalizer, BackgroundPolishAction::hindiPolish}) {
    // All six raw values are non-empty, so an empty raw text never matches and gives no action.
    if (rawValue(action) == raw) return action;
  }
  return std::nullopt;
}

std::vector<BackgroundPolishAction> BackgroundPolishPolicy::actions(std::optional<BackgroundPolishAction> after) {
  if (!after) return {defaultOrder.begin(), defaultOrder.end()};
  const auto it = std::find(defaultOrder.begin(), defaultOrder.end(), *after);
  // defaultOrder holds all six actions, so a valid action always finds its place and does not take
  // this branch.
  if (it == defaultOrder.end()) return {defaultOrder.begin(), defaultOrder.end()};
  // E.g. after structure come termPolish, processSecondPass and finalizer; after finalizer, the
  // last, the list is empty.
  return {it + 1, defaultOrder.end()};
}

bool BackgroundPolishPolicy::showsVisibleHUD(BackgroundPolishAction action) {
  return action != BackgroundPolishAction::processSecondPass && action != BackgroundPolishAction::structure;
}

bool FallbackRescuePolicy::isProcessFallbackSkippedRoute(std::string_view route) {
  return route == "fast_server_process_fallback_skipped" || route == "fast_server_native_process_fallback_skipped";
}

bool FallbackRescuePolicy::shouldRun(std::string_view route, std::string_view fallbackReason,
                                     bool audioProbablySilent) {
  return isProcessFallbackSkippedRoute(route) && !text::trimmed(fallbackReason).empty() && !audioProbablySilent;
}

bool FallbackRescuePolicy::shouldRunForEmptyResult(bool hasUsableText, bool audioProbablySilent,
                                                   std::optional<double> audioDurationSeconds,
                                                   std::optional<double> audioRMSMax, double minimumDurationSeconds) {
  if (hasUsableText) return false;
  if (audioProbablySilent) return false;
  // A measured peak below the speech level stops the pass before duration is looked at; an unknown
  // peak does not stop it.
  if (audioRMSMax && *audioRMSMax < minimumSpeechRMS) return false;
  // With no known duration the pass runs, since nothing shows the clip is too short.
  if (!audioDurationSeconds) return true;
  return *audioDurationSeconds >= minimumDurationSeconds;
}

namespace {

// The Hinglish signal words, searched in this order.
constexpr std::array<std::string_view, 28> hinglishSignalWords = {
    "aap",  "aapko", "agar",  "aisa", "aur",  "bhai",  "chahiye", "dekh",  "haan", "hai",
    "hain", "hamara", "hoga", "karna", "karne", "karke", "kuch",   "kya",   "matlab", "nahi",
    "nahin", "saath", "sakta", "sakte", "theek", "toh",  "yaar",   "yeh"};

}  // namespace

bool ProcessSecondPassPolicy::hasMeaningfulHinglishSignal(std::string_view input) {
  return RuleText::hasDevanagariOrWord(input, hinglishSignalWords);
}

bool ProcessSecondPassPolicy::shouldUse(std::string_view draft, std::string_view final, bool requireHindiSignal) {
  const std::string d = text::trimmed(draft);
  const std::string f = text::trimmed(final);
  // An empty final is rejected before any other test, and the Hindi signal is required even when
  // the draft is empty.
  if (f.empty()) return false;
  if (text::canonicallyEqual(f, d)) return false;
  if (requireHindiSignal && !hasMeaningfulHinglishSignal(f)) return false;
  if (d.empty()) return true;
  const std::size_t dw = text::words(d).size();
  const std::size_t fw = text::words(f).size();
  // E.g. a 10-word draft against a 4-word final: 4 < 10/2 = 5, so it is rejected; drafts under 6
  // words skip this test.
  if (dw >= 6 && fw < dw / 2) return false;
  // Integer division: a 60-grapheme draft needs at least 30 in the final, while a 30-grapheme
  // draft still needs 20, the floor.
  return text::graphemeCount(f) >= std::max<std::size_t>(20, text::graphemeCount(d) / 2);
}

}  // namespace parlowen

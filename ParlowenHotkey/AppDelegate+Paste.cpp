// Paste with verification: the text goes through the pasteboard and a
// synthetic Command-V into the target application's focused field, which is
// then read back until the text shows or a window sized by its length ends.
// The user's pasteboard is put back afterwards unless somebody wrote it.
// Every wait goes through the platform clock.
#include "ParlowenHotkey/AppDelegate.hpp"

#include "ParlowenHotkeyCore/PasteFocusHeuristics.hpp"
#include "ParlowenHotkeyCore/PasteboardRestorePolicy.hpp"
#include "ParlowenHotkeyCore/RuleText.hpp"
#include "Platform/Text/Text.hpp"

#include <algorithm>

namespace parlowen {

namespace {

// Poll step while waiting for the target to come to the front; a settle delay of 0.3 s allows
// about 30 polls.
constexpr auto settlePollInterval = std::chrono::milliseconds(10);
// Each probe sleeps this long before reading the field back, so the shortest window of 0.24 s gets
// about three probes before the deadline ends the loop.
constexpr auto verificationProbeInterval = std::chrono::milliseconds(80);
// Used between the first focus read and each of the two retries, so a missing focus costs at most
// about 100 ms of sleeping.
constexpr auto focusRetryDelay = std::chrono::milliseconds(50);
// Length of the window written to `shell.ignoreSyntheticInputUntil` on the wall clock just before
// the Command-V is posted.
constexpr double syntheticInputWindowSeconds = 0.35;

// Fractional seconds between two monotonic readings; negative if `to` comes before `from`.
double secondsSince(platform::SteadyClock::time_point from, platform::SteadyClock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

/// The verification window for a text of `characters` user-perceived characters.
double verificationWindowSeconds(std::size_t characters) {
  // Tiers by grapheme count: 239 characters gets 0.24 s, 240 gets 0.8 s, 1199 gets 1.2 s and 1200
  // or more gets 1.8 s.
  if (characters < 240) return 0.24;
  if (characters < 500) return 0.8;
  if (characters < 1200) return 1.2;
  return 1.8;
}

/// Non-overlapping occurrences of `needle` in `haystack`; an empty needle
/// occurs nowhere (as the platform's substring search answers).
std::size_t occurrences(std::string_view haystack, std::string_view needle) {
  // Besides the rule above, this keeps the loop from finding the empty needle at the same position
  // forever, since the search would never advance.
  if (needle.empty()) return 0;
  std::size_t count = 0;
  // Each search resumes after the whole match, so "aa" occurs twice in "aaaa", not three times.
  for (std::size_t at = haystack.find(needle); at != std::string_view::npos;
       at = haystack.find(needle, at + needle.size())) {
    ++count;
  }
  return count;
}

/// The text ends exactly at the insertion point `selection` of `value`
/// (UTF-16 positions).
bool endsAtInsertionPoint(const std::string& value, const std::string& text, platform::app::TextRange16 selection) {
  // Both sides are converted because the selection is measured in UTF-16 units, not UTF-8 bytes.
  const std::u16string value16 = platform::text::toUtf16(value);
  const std::u16string text16 = platform::text::toUtf16(text);
  const std::size_t length = text16.size();
  if (selection.location < 0) return false;
  const auto point = static_cast<std::size_t>(selection.location);
  // The caret must have room for the whole text before it and lie inside the value. For value
  // "hello world" (11 units), text "world" (5) and caret 11, the comparison starts at 6 and
  // matches.
  if (point < length || value16.size() < point) return false;
  return value16.compare(point - length, length, text16) == 0;
}

}  // namespace

// ---- Accessibility readers -------------------------------------------------------

std::optional<platform::app::AccessibilityElement> AppDelegate::focusedTextElement() {
  // A failed query and an element that tests false both count as no focused element.
  auto answer = services_.accessibility->focusedElement();
  if (!answer.ok() || !*answer.value) return std::nullopt;
  return std::move(answer.value);
}

AppDelegate::FocusedElementWithSource AppDelegate::focusedTextElementWithSource(
    const std::optional<platform::app::AccessibilityElement>& cachedFallback) {
  // The second member tags where the element came from: "system_focused" here,
  // "system_focused_retry_1" or "_2" after a retry.
  if (auto element = focusedTextElement()) return {std::move(element), "system_focused"};
  for (int retry = 1; retry <= 2; ++retry) {
    services_.clock().sleep(focusRetryDelay);
    if (auto element = focusedTextElement()) return {std::move(element), "system_focused_retry_" + std::to_string(retry)};
  }
  // The cached element is used only if it still answers both a string value and a selected range.
  if (cachedFallback && *cachedFallback && axStringValue(*cachedFallback) && axSelectedRange(*cachedFallback)) {
    return {cachedFallback, "cached_start_focus"};
  }
  // With no element the source is left empty.
  return {std::nullopt, ""};
}

std::optional<std::string> AppDelegate::axStringValue(const platform::app::AccessibilityElement& element) {
  return axStringAttribute(element, platform::app::axattribute::value);
}

std::optional<std::string> AppDelegate::axStringAttribute(const platform::app::AccessibilityElement& element,
                                                          const std::string& attribute) {
  // Every failed query becomes nullopt; callers cannot tell an error from a missing attribute.
  auto answer = services_.accessibility->stringAttribute(element, attribute);
  if (!answer.ok()) return std::nullopt;
  return std::move(answer.value);
}

std::optional<platform::app::TextRange16> AppDelegate::axSelectedRange(const platform::app::AccessibilityElement& element) {
  auto answer = services_.accessibility->selectedRange(element);
  if (!answer.ok()) return std::nullopt;
  return answer.value;
}

// With no focused element the answer is `noTarget` and nothing else is queried. Otherwise the
// role, whether a selection range reads, and whether the value is settable go to the heuristics. A
// failed settable query counts as not settable.
PasteTargetConfidence AppDelegate::focusedPasteTargetConfidence() {
  const auto element = focusedTextElement();
  if (!element) return PasteTargetConfidence::noTarget;
  const auto role = axStringAttribute(*element, platform::app::axattribute::role);
  const bool rangeAvailable = axSelectedRange(*element).has_value();
  const auto settable = services_.accessibility->isAttributeSettable(*element, platform::app::axattribute::value);
  return PasteFocusHeuristics::confidence(role, rangeAvailable, settable.ok() && *settable.value);
}

// ---- Pasteboard ------------------------------------------------------------------

std::vector<platform::app::PasteboardItem> AppDelegate::snapshotPasteboard(
    const platform::app::Pasteboard& pasteboard) const {
  // Each item is rebuilt representation by representation, type by type, so the snapshot holds its
  // own items apart from the pasteboard's.
  std::vector<platform::app::PasteboardItem> snapshot;
  for (const auto& item : pasteboard.items()) {
    platform::app::PasteboardItem copy;
    for (const auto& [type, data] : item.representations) copy.setData(type, data);
    snapshot.push_back(std::move(copy));
  }
  return snapshot;
}

// ---- Verification ----------------------------------------------------------------

std::string AppDelegate::normalizedPasteVerificationText(std::string_view text) {
  // Lowercases before the rule normalisation, so a target that changes case or other things the
  // normalisation covers still matches.
  return RuleText::normalized(platform::text::lowercased(text));
}

PasteVerificationStatus AppDelegate::verifyPasteLanded(const std::string& text, int32_t targetPID,
                                                       const std::string& targetBundleID) {
  // With no earlier value, any occurrence of the text in the field verifies.
  return verifyPasteLandedSince(text, targetPID, targetBundleID, std::nullopt);
}

PasteVerificationStatus AppDelegate::verifyPasteLandedSince(const std::string& text, int32_t targetPID,
                                                            const std::string& targetBundleID,
                                                            const std::optional<std::string>& valueBefore) {
  // A different front application, or a different bundle when one is given, means `failed`. An
  // unreadable element or value means only `unverified`.
  const auto front = services_.workspace->frontmostApplication();
  if (!front || front->pid != targetPID) return PasteVerificationStatus::failed;
  if (!targetBundleID.empty() && front->bundleIdentifier != targetBundleID) return PasteVerificationStatus::failed;
  const auto element = focusedTextElement();
  if (!element) return PasteVerificationStatus::unverified;
  const auto value = axStringValue(*element);
  if (!value) return PasteVerificationStatus::unverified;

  // Text that was in the field before the keystroke proves nothing: with a
  // value read before, the field must have changed and hold the text more
  // often than it did.
  const bool changed = !valueBefore || *value != *valueBefore;
  // Without a value from before, one occurrence is enough. With one, the field must differ and
  // hold more copies than it did: "ok" then "ok ok" for text "ok" goes from 1 to 2 and verifies.
  const auto found = [&](const std::string& haystack, const std::string& needle, const std::string& before) {
    const std::size_t now = occurrences(haystack, needle);
    if (!valueBefore) return now > 0;
    return changed && now > occurrences(before, needle);
  };
  // The exact text is tried first. After that, all three strings are normalised alike for a second
  // try.
  if (found(*value, text, valueBefore.value_or(""))) return PasteVerificationStatus::verified;
  const std::string normalizedText = normalizedPasteVerificationText(text);
  if (found(normalizedPasteVerificationText(*value), normalizedText,
            valueBefore ? normalizedPasteVerificationText(*valueBefore) : std::string())) {
    return PasteVerificationStatus::verified;
  }
  // The last test asks whether the text ends right at the caret. It needs a readable selection,
  // and a field that changed whenever a value from before exists.
  const auto selection = axSelectedRange(*element);
  if (!selection || !changed) return PasteVerificationStatus::failed;
  return endsAtInsertionPoint(*value, text, *selection) ? PasteVerificationStatus::verified
                                                         : PasteVerificationStatus::failed;
}

// ---- The paste -------------------------------------------------------------------

PasteAttemptResult AppDelegate::pasteWithResult(const std::string& text, std::optional<int32_t> targetPID,
                                                const std::string& targetBundleID, const std::string& runID) {
  // Every early return hands back this default result. No pasteboard change and no keystroke has
  // happened yet.
  const PasteAttemptResult earlyExit{};
  auto& workspace = *services_.workspace;
  platform::Clock& clock = services_.clock();

  // Accessibility trust is required both to read the field back and to post the keystroke.
  if (!services_.accessibility->isProcessTrusted(true)) return earlyExit;
  if (!targetPID) return earlyExit;
  const int32_t pid = *targetPID;
  // The pid must name a running application whose bundle matches, when a bundle is given.
  const auto target = workspace.runningApplication(pid);
  if (!target) return earlyExit;
  if (!targetBundleID.empty() && target->bundleIdentifier != targetBundleID) return earlyExit;

  // Start of the whole attempt, reported as `paste_wall_seconds`.
  const auto pasteStartedAt = clock.monotonicNow();
  workspace.activateIgnoringOtherApps(pid);

  // The delay is an upper bound: the wait ends as soon as the target is in front.
  const double settleDelay = PasteFocusHeuristics::activationSettleDelay(targetBundleID);
  // If the target is already in front at the first check, the loop breaks at once and
  // `settleSeconds` stays 0.
  const auto settleStartedAt = clock.monotonicNow();
  double settleSeconds = 0;
  while (settleSeconds < settleDelay) {
    const auto front = workspace.frontmostApplication();
    if (front && front->pid == pid) break;
    clock.sleep(settlePollInterval);
    settleSeconds = secondsSince(settleStartedAt, clock.monotonicNow());
  }

  // The loop can also end on timeout, so the front application is checked again before anything is
  // touched.
  const auto front = workspace.frontmostApplication();
  if (!front || front->pid != pid) return earlyExit;
  if (!targetBundleID.empty() && front->bundleIdentifier != targetBundleID) return earlyExit;

  if (PasteFocusHeuristics::needsManualAccessibility(targetBundleID)) enableManualAccessibility(pid, runID);

  // Confidence is read before the pasteboard changes, so a `blocked` target leaves the user's
  // pasteboard untouched.
  const PasteTargetConfidence confidence = focusedPasteTargetConfidence();
  if (confidence == PasteTargetConfidence::blocked) return earlyExit;

  // Borrow the pasteboard. A restore still pending from an earlier paste
  // that finds the pasteboard as that paste left it holds the user's own
  // contents: those are what this paste gives back too.
  auto pasteboard = services_.pasteboard;
  std::vector<platform::app::PasteboardItem> snapshot;
  // A matching change count means the pasteboard still holds the earlier paste's text. A fresh
  // snapshot would capture that text instead of the user's contents.
  if (pipeline.pendingPasteboardRestore && pipeline.pendingPasteboardRestore->changeCount == pasteboard->changeCount()) {
    snapshot = pipeline.pendingPasteboardRestore->snapshot;
  } else {
    snapshot = snapshotPasteboard(*pasteboard);
  }
  // The change count is read after the write, so it identifies exactly this paste's contents.
  pasteboard->clearContents();
  pasteboard->setString(text, platform::app::pasteboardtype::string);
  const int64_t changeCount = pasteboard->changeCount();
  // Replaces any earlier pending restore; from now on, only this paste's delayed block clears it.
  pipeline.pendingPasteboardRestore = Pipeline::PasteboardRestore{changeCount, snapshot};

  // What the field held just before the keystroke, so that text already in
  // it cannot verify a paste that never landed.
  std::optional<std::string> valueBefore;
  // Stays nullopt when no element or value can be read; verification then accepts any occurrence.
  if (const auto element = focusedTextElement()) valueBefore = axStringValue(*element);

  // The wall clock is used here, while the verification deadline below uses the monotonic clock.
  shell.ignoreSyntheticInputUntil =
      clock.now() + std::chrono::duration_cast<platform::WallClock::duration>(
                        std::chrono::duration<double>(syntheticInputWindowSeconds));
  // A keystroke the desktop refused never reached the target: nothing can
  // have landed, and callers must not treat the text as possibly pasted.
  const bool posted = services_.keys->postKeyStroke(platform::app::keycode::v, platform::app::modifier::command);

  // The window is sized by graphemes, so a text of 300 user-perceived characters waits 0.8 s.
  const auto verifyStartedAt = clock.monotonicNow();
  const std::size_t characters = platform::text::graphemeCount(text);
  double window = verificationWindowSeconds(characters);
  // A per-bundle minimum can only lengthen the window, never shorten it.
  if (const auto minimum = PasteFocusHeuristics::minimumVerificationTimeout(targetBundleID)) {
    window = std::max(window, *minimum);
  }
  const auto deadline =
      verifyStartedAt + std::chrono::duration_cast<platform::SteadyClock::duration>(std::chrono::duration<double>(window));
  // If the keystroke was refused, the loop never runs and the status stays `failed`.
  PasteVerificationStatus status = PasteVerificationStatus::failed;
  // The loop sleeps before each probe, so at least one probe runs. The loop ends on `verified` or
  // at the deadline, and keeps the last status, which may be `unverified`.
  while (posted) {
    clock.sleep(verificationProbeInterval);
    status = verifyPasteLandedSince(text, pid, targetBundleID, valueBefore);
    if (status == PasteVerificationStatus::verified || clock.monotonicNow() >= deadline) break;
  }
  const double verifySeconds = secondsSince(verifyStartedAt, clock.monotonicNow());

  // A refused keystroke always recommends the copy fallback; otherwise the heuristics decide from
  // confidence, status and bundle.
  const bool copyFallback =
      !posted || PasteFocusHeuristics::shouldOfferCopyFallback(confidence, status, targetBundleID);
  // A correction capture is scheduled only for a verified paste that has a run to attach to.
  if (status == PasteVerificationStatus::verified && !runID.empty()) {
    scheduleCorrectionCapture(runID, text, focusedTextElement());
  }
  // The delay before giving the user's pasteboard back depends on the verification outcome and on
  // the copy offer.
  const double restoreDelay = PasteboardRestorePolicy::delay(status, copyFallback);
  appendNativeEvent("paste_attempt_result",
                    {{"run_id", runID},
                     {"target_pid", int64_t{pid}},
                     {"target_bundle_id", targetBundleID},
                     {"target_confidence", std::string(name(confidence))},
                     {"verification", std::string(name(status))},
                     {"text_chars", static_cast<int64_t>(characters)},
                     {"copy_fallback_recommended", copyFallback},
                     {"clipboard_restore_delay_seconds", restoreDelay},
                     {"settle_seconds", roundedToThousandths(settleSeconds)},
                     {"verify_seconds", roundedToThousandths(verifySeconds)},
                     {"paste_wall_seconds", roundedToThousandths(secondsSince(pasteStartedAt, clock.monotonicNow()))}});

  // Nothing cancels the restore: whoever wrote the pasteboard since wins.
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  // The block holds the pasteboard and the snapshot itself, so the restore runs even when the
  // delegate is gone. It clears the pending record only if that record is still this paste's.
  services_.mainLoop->postAfter(platform::app::Seconds(restoreDelay), [weak, pasteboard, changeCount, snapshot] {
    if (const auto self = weak.lock()) {
      auto& pending = self->pipeline.pendingPasteboardRestore;
      if (pending && pending->changeCount == changeCount) pending.reset();
    }
    // Someone wrote the pasteboard after this paste, so their contents stay.
    if (pasteboard->changeCount() != changeCount) return;
    pasteboard->clearContents();
    // An empty snapshot leaves the pasteboard cleared, as the user had nothing on it.
    if (!snapshot.empty()) pasteboard->writeItems(snapshot);
  });

  // `posted` lets callers tell "nothing could have landed" apart from a landed paste that did not
  // verify.
  return PasteAttemptResult{posted, status, copyFallback};
}

}  // namespace parlowen

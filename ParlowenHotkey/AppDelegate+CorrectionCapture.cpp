// Watching the field of a paste for the user's own fixes: correction capture
// after a verified paste, edit learning at the next recording, and the
// per-application accessibility switch some targets need before a paste.
#include "ParlowenHotkey/AppDelegate.hpp"

#include "ParlowenHotkeyCore/CorrectionCapturePolicy.hpp"
#include "Platform/Text/Text.hpp"

#include <nlohmann/json.hpp>

namespace pa = platform::app;

namespace parlowen {

namespace {

/// The field's current text, when it can be read as one.
std::optional<std::string> captureFieldValue(pa::Accessibility& accessibility, const pa::AccessibilityElement& element) {
  auto answer = accessibility.stringAttribute(element, pa::axattribute::value);
  // Any non-ok answer reads as no text, so callers treat an unreadable field like an absent one.
  if (!answer.ok()) return std::nullopt;
  return std::move(answer.value);
}

/// Edits that grew the field beyond this many times the pasted length are
/// not edits of the dictation any more.
constexpr std::size_t learnEditMaxGrowth = 3;
// This is the time limit, in seconds, handed to the /learn-edit post.
constexpr double learnEditTimeoutSeconds = 4;

}  // namespace

void AppDelegate::scheduleCorrectionCapture(const std::string& runID, const std::string& pastedText,
                                            const std::optional<pa::AccessibilityElement>& element) {
  // Capture needs the policy switched on by the environment and a present, non-empty element.
  if (!CorrectionCapturePolicy::isEnabled(services_.environment->variables()) || !element || !*element) return;
  // The baseline is keyed by run, so a later paste in the same run replaces it and earlier
  // snapshots then stand down.
  history.correctionCaptureBaseline[runID] = pastedText;
  const std::weak_ptr<AppDelegate> weak = weak_from_this();
  const auto& delays = CorrectionCapturePolicy::snapshotDelaysSeconds;
  for (std::size_t i = 0; i < delays.size(); ++i) {
    // Only the last delay's snapshot is final; it decides whether an event is written.
    const bool isFinal = i + 1 == delays.size();
    services_.mainLoop->postAfter(pa::Seconds(delays[i]), [weak, runID, pastedText, field = *element, isFinal] {
      if (const auto self = weak.lock()) self->correctionCaptureSnapshot(runID, pastedText, field, isFinal);
    });
  }
}

void AppDelegate::correctionCaptureSnapshot(const std::string& runID, const std::string& pastedText,
                                            const pa::AccessibilityElement& element, bool isFinal) {
  const auto baseline = history.correctionCaptureBaseline.find(runID);
  // A newer paste of the same run has taken the capture over.
  if (baseline == history.correctionCaptureBaseline.end() || baseline->second != pastedText) return;
  if (const auto current = captureFieldValue(*services_.accessibility, element);
      current && CorrectionCapturePolicy::isPlausibleEditedVersion(pastedText, *current)) {
    // Only plausible edits are kept, and a later plausible one replaces an earlier one; an
    // implausible reading leaves the last good snapshot in place.
    history.correctionCaptureSnapshots[runID] = *current;
  }
  if (!isFinal) return;
  // The final snapshot removes both the baseline and any stored snapshot for the run, so neither
  // map keeps entries for finished runs.
  history.correctionCaptureBaseline.erase(runID);
  std::optional<std::string> snapshot;
  if (const auto stored = history.correctionCaptureSnapshots.find(runID);
      stored != history.correctionCaptureSnapshots.end()) {
    snapshot = std::move(stored->second);
    history.correctionCaptureSnapshots.erase(stored);
  }
  // shouldEmit also receives the case where no plausible snapshot was ever stored.
  if (!CorrectionCapturePolicy::shouldEmit(pastedText, snapshot)) return;
  appendNativeEvent("correction_capture", {{"run_id", runID},
                                           {"pasted_text", CorrectionCapturePolicy::bounded(pastedText)},
                                           {"edited_text", CorrectionCapturePolicy::bounded(snapshot.value_or(""))}});
}

void AppDelegate::enableManualAccessibility(int32_t pid, const std::string& runID) {
  // A PID is remembered only after success; a failed attempt is tried again, and logged again, on
  // the next call.
  if (history.manualAccessibilityEnabledPIDs.contains(pid)) return;
  auto& accessibility = *services_.accessibility;
  const pa::AccessibilityElement application = accessibility.applicationElement(pid);
  const int code = accessibility.setBooleanAttribute(application, pa::axattribute::manualAccessibility, true);
  if (code == pa::axerror::success) history.manualAccessibilityEnabledPIDs.insert(pid);
  appendNativeEvent("manual_accessibility_enable",
                    {{"run_id", runID},
                     {"target_pid", static_cast<int64_t>(pid)},
                     {"result", code == pa::axerror::success ? std::string("success") : "error_" + std::to_string(code)}});
}

void AppDelegate::captureEditForLearningIfNeeded() {
  // Only the exact value "0" switches learning off.
  if (services_.environment->value("PARLOWEN_EDIT_LEARNING") == "0") return;
  if (!pipeline.learnPastedText || !pipeline.learnPastedElement) return;
  // The pending paste is taken and cleared before any check, so an unreadable field still consumes
  // it and it is never learnt twice.
  const std::string pasted = std::move(*pipeline.learnPastedText);
  const pa::AccessibilityElement element = std::move(*pipeline.learnPastedElement);
  pipeline.learnPastedText.reset();
  pipeline.learnPastedElement.reset();
  if (!element) return;

  const auto current = captureFieldValue(*services_.accessibility, element);
  if (!current) return;
  const std::string pastedTrimmed = platform::text::trimmed(pasted);
  const std::string currentTrimmed = platform::text::trimmed(*current);
  // Whitespace around the text is ignored, so a change only in leading or trailing spaces teaches
  // nothing.
  if (pastedTrimmed.empty() || currentTrimmed.empty() || pastedTrimmed == currentTrimmed) return;
  if (platform::text::graphemeCount(currentTrimmed) > learnEditMaxGrowth * platform::text::graphemeCount(pastedTrimmed)) {
    return;
  }
  // The untrimmed texts are what is posted; trimming only served the checks above.
  postLearnEdit(pasted, *current);
}

void AppDelegate::postLearnEdit(const std::string& pasted, const std::string& edited) {
  const std::weak_ptr<AppDelegate> weak = weak_from_this();
  // The network post runs off the main loop at utility priority; the event is appended from that
  // queue.
  services_.queues->async(pa::QualityOfService::utility, [weak, pasted, edited] {
    const auto self = weak.lock();
    if (!self) return;
    const platform::Json body = {{"pasted", pasted}, {"edited", edited}};
    // The JSON client refuses a listener of another user: the edit never
    // leaves for it, and the event reads 0.
    const auto result = self->postKestrowJSONOnce("/learn-edit", body, learnEditTimeoutSeconds);
    int64_t learned = 0;
    if (result.reply) {
      if (const auto it = result.reply->find("learned");
          it != result.reply->end() && (it->is_number_integer() || it->is_number_unsigned())) {
        learned = it->is_number_unsigned() ? static_cast<int64_t>(it->get<uint64_t>()) : it->get<int64_t>();
      }
    }
    self->appendNativeEvent("learn_edit", {{"learned", learned}});
  });
}

}  // namespace parlowen

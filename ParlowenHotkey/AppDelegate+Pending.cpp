// Inert bodies of the operations whose parts have not landed yet (see the
// convention written beside `AppDelegate`). Each answers what "nothing
// happened" means; its own part moves it out of here with its real body.
#include "ParlowenHotkey/AppDelegate.hpp"

namespace parlowen {

// Meeting recording.
void AppDelegate::toggleMeetingRecording() {}
void AppDelegate::stopMeetingRecordingAndTranscribe() {}
// Recovery of a failed dictation.
void AppDelegate::recoverLastFailedDictation() {}
// Finishing a dictation.
void AppDelegate::finish(const ActiveRun&, platform::WallClock::time_point, const PassResult&) {}
// Safe replacement of a pasted draft.
bool AppDelegate::sendCommandZ(std::optional<int32_t>, const std::string&) { return false; }
SafeReplaceAttempt AppDelegate::replaceDraftIfUnchanged(const std::string&, const std::string&, std::optional<int32_t>,
                                                        const std::string&,
                                                        const std::optional<platform::app::AccessibilityElement>&,
                                                        const std::string&, const std::string&) {
  return SafeReplaceAttempt{false, "accessibility_unavailable", "", "", {}, {}, {}, {}, {}};
}
SafeReplaceAttempt AppDelegate::optimisticStructureReplaceIfAllowed(const std::string&, const std::string&,
                                                                    const SafeReplaceAttempt& replacement,
                                                                    const ActiveRun&, platform::WallClock::time_point) {
  return replacement;
}
void AppDelegate::showBackgroundCopyFallbackIfNeeded(const std::string&, bool, bool) {}

}  // namespace parlowen

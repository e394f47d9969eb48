// The HUD preview launch mode: one HUD state shown for a few seconds, then
// the application quits. Nothing is written to the history or the event log.
#include "ParlowenHotkey/AppDelegate.hpp"

#include "ParlowenHotkey/PWHUDSignalView.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>

namespace parlowen {

// Reads state, duration and text from the environment. The state is lowercased, so REC and rec
// match, and any unrecognised state falls through to the recording preview.
void AppDelegate::runHUDPreview() {
  const auto& env = *services_.environment;
  std::string state = env.value("PARLOWEN_HUD_PREVIEW_STATE").value_or("rec");
  std::transform(state.begin(), state.end(), state.begin(), [](unsigned char c) { return std::tolower(c); });
  const double seconds = envDouble("PARLOWEN_HUD_PREVIEW_SECONDS", 8, 2);
  const std::string text = env.value("PARLOWEN_HUD_PREVIEW_TEXT").value_or("Cursor not focused");
  // Seeded like a polish run, from 0.05–0.95.
  shell.hudRecipeSeed = random->uniform(0.05, 0.95);

  if (state == "work" || state == "english") {
    shell.hudColorShift = 0.52;
    shell.hudMotionSpeed = 0.32;
    shell.hudMotionVariant = 0;
    showHUD("", "", "WORK", PWTheme::cyan);
  } else if (state == "hindi" || state == "hinglish") {
    shell.hudColorShift = 0.74;
    shell.hudMotionSpeed = 0.3;
    shell.hudMotionVariant = 8;
    showHUD("", "", "WORK", PWTheme::violet);
  } else if (state == "copy" || state == "toast") {
    shell.hudColorShift = 0.52;
    // The text serves as both title and copy text, so the Copy button is armed.
    showHUD(text, "", "COPY", PWTheme::mint, std::nullopt, std::nullopt, text);
  } else if (state == "undo") {
    shell.hudColorShift = 0.52;
    // Only an undo text is given, so the button becomes the Undo action.
    showHUD("Structured", "", "UNDO", PWTheme::mint, std::nullopt, std::nullopt, std::nullopt,
            std::string("Original text"), std::nullopt, "");
  } else {
    shell.hudColorShift = 0.52;
    shell.hudMotionVariant = 0;
    showHUD("", "", "REC", PWTheme::cyan, 0.54);
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    shell.hudPreviewTimer = services_.mainLoop->scheduleRepeating(
        platform::app::Seconds(globals_.hudDefaultMotionFrameInterval), [weak](platform::app::Timer&) {
          const auto self = weak.lock();
          if (!self) return;
          const double p = self->shell.hudSignalView ? self->shell.hudSignalView->phase : 0;
          // The level follows the signal's phase between 0.44 and 0.74: a sine of −1 gives 0.44, a
          // sine of 1 gives 0.74.
          const double level = 0.44 + 0.15 * (std::sin(p) + 1);
          self->showHUD("", "", "REC", PWTheme::cyan, level);
        });
  }

  std::weak_ptr<AppDelegate> weak = weak_from_this();
  // When the duration ends, the repeating preview timer is stopped before quitting. In the other
  // states it is empty and nothing is stopped.
  services_.mainLoop->postAfter(platform::app::Seconds(seconds), [weak] {
    const auto self = weak.lock();
    if (!self) return;
    if (self->shell.hudPreviewTimer) self->shell.hudPreviewTimer->invalidate();
    self->shell.hudPreviewTimer.reset();
    self->quit();
  });
}

}  // namespace parlowen

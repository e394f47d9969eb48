// Choosing the background pass after a paste: the walk over the six kinds,
// each kind's gate and start, and the paste-done sound.
#include "ParlowenHotkey/AppDelegate.hpp"

#include "ParlowenHotkeyCore/HindiPolishPolicy.hpp"
#include "ParlowenHotkeyCore/TermPolishPolicy.hpp"
#include "Platform/Text/Text.hpp"

namespace pa = platform::app;

namespace parlowen {

bool AppDelegate::startBackgroundPolishIfNeeded(const ActiveRun& run, const DictationPayload& draftPayload,
                                                Date audioSavedAt, Date pasteEndedAt, bool draftWasPasted,
                                                std::optional<BackgroundPolishAction> after,
                                                bool draftPasteKeystrokePosted) {
  // force starts false, and only the Hindi gate can set it.
  BackgroundPolishInputs inputs{run, draftPayload, audioSavedAt, pasteEndedAt, draftWasPasted,
                                draftPasteKeystrokePosted, false};
  // Kinds are tried in the order the policy returns for after. The first kind that starts ends the
  // walk, so at most one kind starts per call.
  for (const auto action : BackgroundPolishPolicy::actions(after)) {
    if (startBackgroundPolishKindIfNeeded(action, inputs)) return true;
  }
  return false;
}

// Any failed gate returns false so the walk can try the next kind. When every gate passes, it
// marks the delegate finalizing, shows progress and submits the job. inputs arrives by value so
// the Hindi gate can set force on its own copy.
bool AppDelegate::startBackgroundPolishKindIfNeeded(BackgroundPolishAction action, BackgroundPolishInputs inputs) {
  // A kind whose pass has no job yet cannot start; the walk goes on.
  const auto job = localServices.backgroundPolishJobs.find(action);
  if (job == localServices.backgroundPolishJobs.end() || !job->second) return false;
  const auto& payload = inputs.draftPayload;
  const std::string trimmed = platform::text::trimmed(payload.text);
  switch (action) {
    case BackgroundPolishAction::fallbackRescue:
      if (!runtimeFlag("PARLOWEN_HOTKEY_FALLBACK_RESCUE", true) || !shouldRunFallbackRescue(payload, std::nullopt)) {
        return false;
      }
      break;
    case BackgroundPolishAction::processSecondPass:
      if (!runtimeFlag("PARLOWEN_HOTKEY_PROCESS_SECOND_PASS", true) || !shouldRunProcessSecondPass(payload)) {
        return false;
      }
      break;
    case BackgroundPolishAction::termPolish:
      if (!runtimeFlag("PARLOWEN_HOTKEY_TERM_POLISH", true) || trimmed.empty() ||
          likelyNeedsHinglishFinalizer(trimmed)) {
        return false;
      }
      // Either the built-in term rules or the learned terms must call for the pass.
      if (!TermPolishPolicy::shouldRun(trimmed) && !shouldRunLearnedTermPolish(trimmed)) return false;
      break;
    case BackgroundPolishAction::structure: {
      const bool lightPolish = runtimeFlag("PARLOWEN_HOTKEY_LIGHT_POLISH", true);
      // The structure flag defaults to the light-polish flag, so turning light polish off also
      // turns structure off unless the structure variable is set.
      if (!runtimeFlag("PARLOWEN_HOTKEY_STRUCTURE", lightPolish) || !shouldRunStructure(payload)) return false;
      break;
    }
    case BackgroundPolishAction::finalizer:
      if (!runtimeFlag("PARLOWEN_HOTKEY_FINALIZER", true) || !shouldRunFinalizer(payload)) return false;
      break;
    case BackgroundPolishAction::hindiPolish: {
      const auto skip = [&](const char* reason) {
        // Each Hindi skip is logged with its reason before returning false; the other kinds skip
        // without logging.
        logHindiPolishDecision(inputs.run, payload, "skip", reason);
        return false;
      };
      if (HindiPolishPolicy::shouldSkipBackgroundPolishForPrePasteRoute(payload.route)) {
        return skip("pre_paste_hindi_router_handled");
      }
      if (!runtimeFlag("PARLOWEN_HOTKEY_HINDI_POLISH", true)) return skip("flag_disabled");
      if (wordCount(trimmed) < 3) return skip("too_short_text");
      // Draft-level risk forces the pass. Failing that, audio risk runs it unforced as a probe,
      // and with neither the pass is skipped.
      if (shouldForceHindiPolish(payload)) {
        inputs.force = true;
      } else if (shouldProbeHindiAudioRisk(payload, inputs.run)) {
        inputs.force = false;
      } else {
        return skip("no_draft_or_audio_risk");
      }
      break;
    }
  }

  // From this point the kind is committed, and the finalizing flag is set before the job is
  // queued.
  localServices.isFinalizing = true;
  const bool speculativeHindi = action == BackgroundPolishAction::hindiPolish && !inputs.force;
  // A speculative Hindi probe leaves the glyph alone, so no processing state appears for a pass
  // that may change nothing.
  if (!speculativeHindi) applyMenuBarSymbol(shell.statusItem, MenuBarState::processing);
  const auto quietStart = [&](const char* reason) {
    appendNativeEvent("background_polish_started", EventFields{{"run_id", inputs.run.runID},
                                                               {"action", std::string(rawValue(action))},
                                                               {"visible", false},
                                                               {"reason", std::string(reason)}});
  };
  // Rescue, structure and forced Hindi show the HUD. Speculative Hindi and the second pass only
  // log a hidden start, and term polish and the finalizer start with neither.
  switch (action) {
    case BackgroundPolishAction::fallbackRescue:
    case BackgroundPolishAction::structure:
      showBackgroundPolishHUD(action, inputs.run);
      break;
    case BackgroundPolishAction::hindiPolish:
      if (speculativeHindi) {
        quietStart("speculative_audio_risk_probe");
      } else {
        showBackgroundPolishHUD(action, inputs.run);
      }
      break;
    case BackgroundPolishAction::processSecondPass:
      quietStart("speculative_hindi_risk_probe");
      break;
    case BackgroundPolishAction::termPolish:
    case BackgroundPolishAction::finalizer:
      break;
  }

  submitBackgroundPolishJob(action, std::move(inputs));
  return true;
}

bool AppDelegate::submitBackgroundPolishJob(BackgroundPolishAction action, BackgroundPolishInputs inputs) {
  const auto job = localServices.backgroundPolishJobs.find(action);
  if (job == localServices.backgroundPolishJobs.end() || !job->second) return false;
  // The job works on its own copies of the inputs and keeps the delegate
  // alive while it works; its completion comes back to the main queue. Work
  // still queued holds the delegate weakly: the queues belong to the
  // delegate's services, so a strong hold there was a cycle that leaked both
  // whenever the queued work never ran.
  std::weak_ptr<AppDelegate> weak = shared_from_this();
  // The work runs at utility quality of service on a copy of the job function and the moved
  // inputs. If the delegate is already gone, nothing runs.
  services_.queues->async(pa::QualityOfService::utility, [weak, work = job->second, inputs = std::move(inputs)] {
    const auto self = weak.lock();
    if (!self) return;
    auto completion = work(*self, inputs);
    // A job that returns no completion has nothing to apply on the main loop.
    if (!completion) return;
    self->services().mainLoop->post([weak, completion = std::move(completion)] {
      // The completion checks the delegate again, so if it was destroyed between the work and the
      // main-loop turn, the result is dropped.
      if (const auto delegate = weak.lock()) completion(*delegate);
    });
  });
  return true;
}

void AppDelegate::logHindiPolishDecision(const ActiveRun& run, const DictationPayload& draftPayload,
                                         const std::string& decision, const std::string& reason) {
  // A duration that cannot be read is logged as null rather than zero.
  const auto seconds = audioDurationSeconds(run.audioURL);
  const auto risk = draftPayload.quality.find("hindi_risk");
  // Only a Boolean true counts; a missing key or a value of another kind logs false.
  const bool qualityHindiRisk = risk != draftPayload.quality.end() && risk->second.asBool() && *risk->second.asBool();
  appendNativeEvent("background_hindi_polish_decision",
                    EventFields{{"run_id", run.runID},
                                {"decision", decision},
                                {"reason", reason},
                                {"route", draftPayload.route},
                                {"draft_words", wordCount(draftPayload.text)},
                                {"audio_seconds", seconds ? EventFieldValue(*seconds) : EventFieldValue(nullptr)},
                                {"quality_hindi_risk", qualityHindiRisk},
                                {"audio_risk_detector", envFlag("PARLOWEN_HOTKEY_HINDI_POLISH_AUDIO_RISK_DETECTOR", true)},
                                {"audio_risk_max_seconds", hindiPolishAudioRiskMaxSeconds()}});
}

void AppDelegate::playPasteDoneSound() {
  // The sound plays unless the variable turns it off.
  if (!envFlag("PARLOWEN_HOTKEY_SUCCESS_SOUND", true)) return;
  auto& sound = localServices.pasteDoneSound;
  if (!sound) {
    // The first name the sound service can load is cached, so the search runs only until a sound
    // is found.
    for (const char* name : {"Tink", "Pop", "Glass"}) {
      if ((sound = services_.sounds->named(name))) break;
    }
    if (!sound) {
      // If no sound is found, nothing is cached, so every later call searches again and beeps.
      services_.sounds->beep();
      return;
    }
    // The volume is set only once, when a sound is first loaded.
    sound->setVolume(0.32f);
  }
  sound->stop();
  // Stopping and rewinding first makes a quick second paste start the sound again from its
  // beginning, even while it is still playing.
  sound->rewind();
  sound->play();
}

}  // namespace parlowen

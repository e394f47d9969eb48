// The Hindi polish pass: a Hindi or Hinglish version of the pasted draft,
// from the Hindi stream the server followed during recording or from the
// runtime's tool over the whole file, accepted by the route that produced
// it. When nothing Hindi comes out, the next kinds of pass get their turn.
#include "ParlowenHotkey/AppDelegate.hpp"

#include "ParlowenHotkey/KestrowCommands.hpp"
#include "ParlowenHotkey/KestrowRoutes.hpp"
#include "ParlowenHotkeyCore/HindiPolishPolicy.hpp"
#include "Platform/Core/Error.hpp"
#include "Platform/Core/Files.hpp"
#include "Platform/Text/Text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <system_error>

namespace parlowen {

namespace fs = std::filesystem;

namespace {

// True only when the key is present, its value reads as a boolean, and that boolean is true. A
// missing key, a value that is not a boolean, or false all give false.
bool qualityFlagIsTrue(const LooseObject& quality, const char* key) {
  const auto it = quality.find(key);
  return it != quality.end() && it->second.asBool() && *it->second.asBool();
}

}  // namespace

// The draft sits beside the audio under a new extension, so run.wav becomes run.hindi-draft.txt.
// hindiPolish writes it before the tool runs, and finishHindiAction deletes it.
fs::path AppDelegate::hindiPolishDraftFile(const fs::path& audioURL) {
  fs::path file = audioURL;
  return file.replace_extension("hindi-draft.txt");
}

// This one value is sent as the server's release tail and as its wait time-out. It also sets most
// of the HTTP deadline in hindiStreamPolish.
double AppDelegate::hindiStreamFinishTimeoutSeconds() const {
  return passSettingSeconds("PARLOWEN_HOTKEY_HINDI_STREAM_FINISH_TIMEOUT", 5.5, 0.5);
}

// A NaN or negative setting is treated as 0, so the deadline sum in hindiStreamPolish never
// shrinks below finish + 1.
double AppDelegate::hindiStreamWitnessTimeoutSeconds() const {
  const double value = passSettingNumber("PARLOWEN_HOTKEY_HINDI_STREAM_WITNESS_TIMEOUT", 0);
  return std::isnan(value) || value < 0 ? 0 : value;
}

PassResult AppDelegate::hindiStreamPolish(const ActiveRun& run, const DictationPayload& draftPayload) {
  PassResult result;
  result.startedAt = services_.clock().now();
  const double finish = hindiStreamFinishTimeoutSeconds();
  const double witness = hindiStreamWitnessTimeoutSeconds();
  // The client deadline is finish + witness + 1, so the server's own waits end before the client
  // gives up. With 5.5 and 0 that is 6.5 seconds; a timed-out first try is retried by
  // postKestrowJSON at 13.
  const auto reply = postKestrowJSON(kestrowroutes::hindiStreamFinish,
                                     platform::Json{{"run_id", run.runID},
                                                    {"draft_text", draftPayload.text},
                                                    {"max_release_tail_seconds", finish},
                                                    {"wait_timeout_seconds", finish},
                                                    {"audio_path", run.audioURL.string()},
                                                    {"witness_timeout_seconds", witness}},
                                     finish + witness + 1);
  // The end time covers both tries when postKestrowJSON retried.
  result.endedAt = services_.clock().now();
  // A reply that is not a loose object is handled like no reply at all, so the transport error
  // text is used.
  const auto object = reply.reply ? looseObjectFromJSON(*reply.reply) : std::nullopt;
  if (object) {
    auto payload = payloadFromJSON(*object);
    // Whitespace-only text counts as no text. The pass then has an error and no payload, even
    // though the server answered.
    if (payload && !platform::text::trimmed(payload->text).empty()) {
      result.payload = std::move(payload);
    } else {
      result.error = globals_.appName + " Hindi stream polish produced no text.";
    }
    return result;
  }
  // The error text from postKestrowJSON is preferred; the generic message is only used when none
  // came back.
  result.error = reply.error.value_or(globals_.appName + " Hindi stream polish failed.");
  return result;
}

// The stream stage runs only when the run captured chunks and the runtime flag is on. It may end
// the pass by itself. Otherwise the draft is written out, the tool runs over the whole file, and
// its result may be weighed against a kept stream result. force reaches the tool only while its
// env flag allows it.
PassResult AppDelegate::hindiPolish(const ActiveRun& run, const DictationPayload& draftPayload, bool force) {
  const std::string& draft = draftPayload.text;
  // The stream stage: its result is final, or the full polish follows with
  // or without the stream result kept to compare against.
  std::optional<PassResult> candidate;
  if (run.streamChunkDirectory && runtimeFlag("PARLOWEN_HOTKEY_HINDI_STREAM_POLISH", true)) {
    PassResult stream = hindiStreamPolish(run, draftPayload);
    const bool fallbackFull = envFlag("PARLOWEN_HOTKEY_HINDI_STREAM_FALLBACK_FULL", true);
    const auto fallbackEvent = [&](const std::string& route, bool safeUpdate, const std::string& error) {
      appendNativeEvent("background_hindi_stream_fallback_full", EventFields{{"run_id", run.runID},
                                                                             {"stream_route", route},
                                                                             {"stream_safe_update", safeUpdate},
                                                                             {"stream_error", error}});
    };
    // With full fallback on, a stream pass with no payload or an unsafe update is logged and
    // dropped. The full run then goes ahead with no candidate.
    if (fallbackFull && (!stream.payload || !stream.payload->safeUpdate)) {
      fallbackEvent(stream.payload ? stream.payload->route : "", stream.payload && stream.payload->safeUpdate,
                    stream.error.value_or(""));
    } else {
      // This branch is reached when fallback is off, or when the stream gave a safe update.
      std::vector<std::string> reasons;
      if (stream.payload) {
        const auto it = stream.payload->quality.find("risk_reasons");
        // A missing risk_reasons key hands nullptr to qualityStringArray.
        reasons = qualityStringArray(it == stream.payload->quality.end() ? nullptr : &it->second);
      }
      // The policy weighs the fallback flag, the draft's word count, whether the draft has
      // protected work terms, and the risk reasons. If it declines, the stream result is final and
      // no tool runs.
      if (!HindiPolishPolicy::shouldCompareFullFallbackForSafeStream(fallbackFull, wordCount(draft),
                                                                     !protectedWorkTerms(draft).empty(), reasons)) {
        return stream;
      }
      appendNativeEventJSON("background_hindi_stream_safe_full_compare",
                            platform::Json{{"run_id", run.runID},
                                           {"stream_route", stream.payload->route},
                                           {"stream_safe_update", stream.payload->safeUpdate},
                                           {"draft_words", wordCount(draft)},
                                           {"risk_reasons", reasons}});
      // The same fallback event is logged here with safe update true and an empty error. The full
      // run is therefore marked in the log on both paths.
      fallbackEvent(stream.payload->route, true, "");
      candidate = std::move(stream);
    }
  }

  // Logs why the stream result stayed and returns a copy of it. It dereferences candidate, so
  // every caller checks candidate first.
  const auto keptStream = [&](const std::string& reason, EventFields extra) {
    extra["run_id"] = run.runID;
    extra["reason"] = reason;
    appendNativeEvent("background_hindi_stream_safe_full_compare_kept_stream", extra);
    return *candidate;
  };

  PassResult result;
  // The tool reads the draft from this file next to the audio.
  const fs::path draftFile = hindiPolishDraftFile(run.audioURL);
  try {
    // If the write fails, the pass ends with zero duration and an error. It does not fall back to
    // a kept stream candidate.
    platform::files::writeAtomically(draftFile, draft);
  } catch (const std::exception& e) {
    result.startedAt = result.endedAt = services_.clock().now();
    result.error = "Could not save Hindi polish draft: " + platform::describeException(e);
    return result;
  }
  // A forced polish is passed to the tool only if the env flag also allows it (on by default).
  const bool forceFlag = force && envFlag("PARLOWEN_HOTKEY_HINDI_POLISH_FORCE_ORISERVE", true);
  const auto overrides = kestrow::hindiPolishOverrides(globals_.localServices.kestrowBaseURL(),
                                                       envFlag("PARLOWEN_HINDI_POLISH_USE_SERVER", true));
  // The tool's time limit comes from the child-process limit and the audio's measured duration.
  // That duration is empty when the file cannot be read.
  const double limit = kestrow::toolTimeLimitSeconds(childProcessTimeLimitSeconds(), audioDurationSeconds(run.audioURL));
  result.startedAt = services_.clock().now();
  const ProcessResult child =
      runKestrowTool(kestrow::hindiPolishAudioArguments(run.audioURL, draftFile, forceFlag), overrides, limit);
  result.endedAt = services_.clock().now();

  // stderr is the preferred error text, with stdout used only when stderr is empty.
  const std::string childError = child.stderrText.empty() ? child.stdoutText : child.stderrText;
  if (child.status != 0) {
    if (candidate) return keptStream("full_process_failed", EventFields{{"error", childError}});
    result.error = childError;
    return result;
  }
  // Both the tool's exit status and its output must be good. Otherwise a candidate is kept, or the
  // pass fails.
  auto full = parsePayload(child.stdoutText);
  if (!full || platform::text::trimmed(full->text).empty()) {
    if (candidate) return keptStream("full_empty_or_parse_failed", {});
    result.error = globals_.appName + " Hindi polish produced no text.";
    return result;
  }
  // Without a candidate, the full result is returned unchecked. finishHindiPolish applies
  // shouldUseHindiPolish to it later.
  if (!candidate) {
    result.payload = std::move(full);
    return result;
  }
  // Compared with the kept stream result: the full result wins only by the
  // acceptance rule or the short-audio rule, and then spans both stages.
  result.startedAt = candidate->startedAt;
  // From here on, the result's start time is the stream stage's, so the timing spans both stages.
  if (shouldUseHindiPolish(draft, *full)) {
    result.payload = std::move(full);
    return result;
  }
  // The two flags mark the result. The short_audio_risk_fallback_selected flag makes
  // shouldUseHindiPolish re-check this same rule in finishHindiPolish, not the rules chosen by
  // processor.
  if (HindiPolishPolicy::shouldUseShortAudioRiskFallback(draft, full->text, !protectedWorkTerms(draft).empty())) {
    full->quality["short_audio_risk_fallback_selected"] = LooseValue(true);
    full->quality["hindi_risk"] = LooseValue(true);
    result.payload = std::move(full);
    return result;
  }
  // Both rules refused the full result, so the stream result stands. The full run's route and
  // processor are logged.
  return keptStream("full_policy_rejected", EventFields{{"full_route", full->route}, {"full_processor", full->processor}});
}

// Exactly one rule is picked, first match wins: the short-audio flag, then a safe hindi-stream
// update, then a hindi-polish processor or a hindi_polish_changed route, else the general rule.
// For example, hindi-stream with safeUpdate false falls to shouldUse. Any accepted text is still
// refused if it drops a protected work term from the draft.
bool AppDelegate::shouldUseHindiPolish(const std::string& draft, const DictationPayload& finalPayload) {
  const std::string& final = finalPayload.text;
  bool accepted = false;
  if (qualityFlagIsTrue(finalPayload.quality, "short_audio_risk_fallback_selected")) {
    accepted = HindiPolishPolicy::shouldUseShortAudioRiskFallback(draft, final, !protectedWorkTerms(draft).empty());
  } else if (finalPayload.processor == "hindi-stream" && finalPayload.safeUpdate) {
    accepted = HindiPolishPolicy::shouldUseServerSafeUpdate(draft, final);
  } else if (finalPayload.processor == "hindi-polish" || finalPayload.route == "hindi_polish_changed") {
    accepted = HindiPolishPolicy::shouldUseAudioRiskUpdate(draft, final);
  } else {
    accepted = HindiPolishPolicy::shouldUse(draft, final);
  }
  return accepted && droppedProtectedWorkTerms(draft, final).empty();
}

void AppDelegate::finishHindiPolish(const BackgroundPolishInputs& job, const PassResult& result) {
  const ActiveRun& run = job.run;
  const DictationPayload& draft = job.draftPayload;
  const auto& payload = result.payload;
  const bool risky = payload && isHindiRiskPayload(*payload);
  const bool noSpeech = payload && isNoSpeechPayload(*payload);
  // Replacing needs all three checks: a risky payload, not a no-speech payload, and acceptance by
  // shouldUseHindiPolish.
  if (risky && !noSpeech && shouldUseHindiPolish(draft.text, *payload)) {
    shell.hudDualLanguageRoute = true;
    const SafeReplaceAttempt attempt = replaceDraftIfUnchanged(draft.text, payload->text, run.targetPID,
                                                               run.targetBundleID, run.focusedElement, run.runID,
                                                               "hindiPolish");
    // The attempt decides the row: hindi_polish_replaced, or hindi_polish_saved with error type
    // safe_replace_ plus the attempt's reason.
    appendHotkeyHistory(run, payload, attempt.replaced ? "hindi_polish_replaced" : "hindi_polish_saved",
                        attempt.replaced ? "" : "safe_replace_" + attempt.reason, job.audioSavedAt, result.startedAt,
                        result.endedAt, job.pasteEndedAt, services_.clock().now(), std::nullopt, false,
                        attempt.replaced);
    // The Hindi text becomes the latest transcript even when it was not replaced, so copy-latest
    // hands it out.
    pipeline.latestTranscript = payload->text;
    refreshVisibleHistoryWindow();
    // The Hindi pass owns the outcome here, so its audio is cleaned up along with the draft file.
    finishHindiAction(run, true);
    if (attempt.replaced) {
      hideHUD();
    } else {
      showBackgroundCopyFallbackIfNeeded(payload->text, job.draftWasPasted, false);
    }
    return;
  }
  // A skipped row is written only on an error or a risky payload that was refused. The error type
  // is hindi_polish_error first, then blank_or_no_speech, and otherwise empty for a plain policy
  // refusal. With no payload, the draft payload is recorded instead.
  if (result.error || risky) {
    const std::string errorType = result.error ? "hindi_polish_error" : noSpeech ? "blank_or_no_speech" : "";
    appendHotkeyHistory(run, payload ? payload : std::optional<DictationPayload>(draft), "hindi_polish_skipped",
                        errorType, job.audioSavedAt, result.startedAt, result.endedAt, std::nullopt, std::nullopt,
                        std::nullopt, !result.error && noSpeech, std::nullopt);
    refreshVisibleHistoryWindow();
  }
  // Not Hindi after all: the other kinds get their turn, and the audio stays
  // for whichever of them starts.
  finishHindiAction(run, false);
  const bool started = startBackgroundPolishIfNeeded(run, draft, job.audioSavedAt, job.pasteEndedAt,
                                                     job.draftWasPasted, BackgroundPolishAction::hindiPolish,
                                                     job.draftPasteKeystrokePosted);
  // When no other pass starts, nothing else will clean the audio, so it is removed here.
  if (!started) {
    hideWorkingHUDUnlessCopyOffer();
    cleanupAudioIfNeeded(run.audioURL);
  }
}

// Resets the finalizing state and the menu bar symbol. It removes the draft file, and a missing
// file is fine because the error is ignored.
void AppDelegate::finishHindiAction(const ActiveRun& run, bool cleanupAudio) {
  localServices.isFinalizing = false;
  applyMenuBarSymbol(shell.statusItem, MenuBarState::idle);
  std::error_code ignored;
  fs::remove(hindiPolishDraftFile(run.audioURL), ignored);
  if (cleanupAudio) cleanupAudioIfNeeded(run.audioURL);
}

void AppDelegate::appendNativeEventJSON(const std::string& event, const platform::Json& fields) {
  eventLog_->appendNativeEvent(event, fields);
}

}  // namespace parlowen

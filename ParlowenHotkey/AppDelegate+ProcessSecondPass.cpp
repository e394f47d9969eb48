// The process second pass: the local server's Hindi risk probe decides
// whether a clip pasted as English is at risk; only then the server
// re-recognises the whole file with a second backend, and a very short risky
// clip may get a forced Hinglish rescue. An accepted text replaces the draft.
#include "ParlowenHotkey/AppDelegate.hpp"

#include "ParlowenHotkey/KestrowRoutes.hpp"

#include "ParlowenHotkeyCore/BackgroundPolishPolicy.hpp"
#include "ParlowenHotkeyCore/Settings.hpp"
#include "Platform/Text/Text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace parlowen {

// A missing or unparsable environment value falls back to the default.
double AppDelegate::passSettingNumber(const std::string& name, double defaultValue) const {
  const auto text = services_.environment->value(name);
  if (!text) return defaultValue;
  return Settings::parseDouble(*text).value_or(defaultValue);
}

// As for the number, a missing or non-integer value gives the default.
int64_t AppDelegate::passSettingCount(const std::string& name, int64_t defaultValue) const {
  const auto text = services_.environment->value(name);
  if (!text) return defaultValue;
  return Settings::parseInteger(*text).value_or(defaultValue);
}

// NaN gives the minimum, and smaller values are raised to it: "0.2" with a minimum of 1.0 gives
// 1.0.
double AppDelegate::passSettingSeconds(const std::string& name, double defaultValue, double minimum) const {
  const double value = passSettingNumber(name, defaultValue);
  return std::isnan(value) ? minimum : std::max(value, minimum);
}

// A result with no payload and no error means the pass ran and declined. An error means a server
// call failed or produced no text.
PassResult AppDelegate::processSecondPass(const ActiveRun& run, const DictationPayload& draftPayload) {
  PassResult result;
  result.startedAt = services_.clock().now();
  // Read from the environment on every run, default 0.6, and sent as the low-confidence threshold.
  const double threshold = passSettingNumber("PARLOWEN_HOTKEY_PROCESS_SECOND_PASS_RISK_THRESHOLD", 0.6);
  // The risk probe gets a fixed 2-second timeout.
  const auto risk = postKestrowJSON(kestrowroutes::hindiRisk,
                                    platform::Json{{"audio_path", run.audioURL.string()},
                                                   {"draft_text", draftPayload.text},
                                                   {"low_confidence_threshold", threshold}},
                                    2.0);
  // A failed probe ends the pass with its error and no payload.
  if (risk.error) {
    result.endedAt = services_.clock().now();
    result.error = risk.error;
    return result;
  }
  // Only a `risk` field that is a true boolean goes on; a missing reply, missing field,
  // non-boolean or false ends the pass quietly.
  const auto riskPayload = risk.reply ? looseObjectFromJSON(*risk.reply) : std::nullopt;
  const auto flag = riskPayload ? riskPayload->find("risk") : LooseObject::const_iterator{};
  if (!riskPayload || flag == riskPayload->end() || !flag->second.asBool() || !*flag->second.asBool()) {
    result.endedAt = services_.clock().now();
    return result;
  }

  // An unset or empty backend setting means "accurate_en".
  std::string backend = services_.environment->value("PARLOWEN_HOTKEY_PROCESS_SECOND_PASS_BACKEND").value_or("");
  if (backend.empty()) backend = "accurate_en";
  // Default 5.5 s, never below 1 s.
  const double timeout = passSettingSeconds("PARLOWEN_HOTKEY_PROCESS_SECOND_PASS_TIMEOUT", 5.5, 1.0);
  const auto second = postKestrowJSON(
      kestrowroutes::processSecondPass, platform::Json{{"audio_path", run.audioURL.string()}, {"backend", backend}}, timeout);
  // The end time is taken after the second call; the rescue path moves it later.
  result.endedAt = services_.clock().now();
  if (second.error) {
    result.error = second.error;
    return result;
  }
  const auto object = second.reply ? looseObjectFromJSON(*second.reply) : std::nullopt;
  std::optional<DictationPayload> payload;
  if (object) payload = payloadFromJSON(*object);
  // A reply that parses to no payload, or only to whitespace, is reported as an error.
  if (!payload || platform::text::trimmed(payload->text).empty()) {
    result.error = globals_.appName + " process second pass produced no text.";
    return result;
  }
  // A rejected candidate returns with neither payload nor error.
  if (!shouldUseProcessSecondPassCandidate(draftPayload, *payload, *riskPayload, run)) return result;
  // A useful rescue wins over the second pass's own text.
  if (auto rescue = shortHinglishRescueIfUseful(run, draftPayload, *payload, *riskPayload)) {
    result.payload = std::move(rescue);
    result.endedAt = services_.clock().now();
    return result;
  }
  result.payload = std::move(payload);
  return result;
}

bool AppDelegate::shouldUseProcessSecondPassCandidate(const DictationPayload& draftPayload,
                                                      const DictationPayload& finalPayload,
                                                      const LooseObject& riskPayload, const ActiveRun& run) {
  const std::string& draft = draftPayload.text;
  const std::string& final = finalPayload.text;
  // The candidate must pass the general policy and keep every protected work term from the draft.
  if (!ProcessSecondPassPolicy::shouldUse(draft, final, true)) return false;
  if (!droppedProtectedWorkTerms(draft, final).empty()) return false;
  const std::string language = riskLanguage(&riskPayload);
  // A risk language of Hindi or Urdu, or a matching reason, is enough by itself.
  if (language == "hi" || language == "ur") return true;
  for (const auto& reason : riskReasons(&riskPayload)) {
    if (reason == "language:hi" || reason == "language:ur") return true;
  }
  // Otherwise only short clips qualify. With the defaults, a 4-word draft over 5 s of audio
  // passes; 6 words, or a duration that cannot be read, does not.
  if (wordCount(draft) > passSettingCount("PARLOWEN_HOTKEY_PROCESS_SECOND_PASS_SHORT_DRAFT_WORDS", 5)) return false;
  const auto seconds = audioDurationSeconds(run.audioURL);
  return seconds && *seconds <= passSettingNumber("PARLOWEN_HOTKEY_PROCESS_SECOND_PASS_SHORT_AUDIO_SECONDS", 6.0);
}

std::optional<DictationPayload> AppDelegate::shortHinglishRescueIfUseful(const ActiveRun& run,
                                                                         const DictationPayload& draftPayload,
                                                                         const DictationPayload& processPayload,
                                                                         const LooseObject& riskPayload) {
  // On by default.
  if (!envFlag("PARLOWEN_HOTKEY_SHORT_HINGLISH_RESCUE", true)) return std::nullopt;
  if (wordCount(draftPayload.text) > passSettingCount("PARLOWEN_HOTKEY_SHORT_HINGLISH_RESCUE_DRAFT_WORDS", 5)) {
    return std::nullopt;
  }
  const auto seconds = audioDurationSeconds(run.audioURL);
  if (!seconds || *seconds > passSettingNumber("PARLOWEN_HOTKEY_SHORT_HINGLISH_RESCUE_AUDIO_SECONDS", 6.0)) {
    return std::nullopt;
  }
  // The risk flag is checked again here on the object passed in.
  const auto flag = riskPayload.find("risk");
  if (flag == riskPayload.end() || !flag->second.asBool() || !*flag->second.asBool()) return std::nullopt;
  // If the second pass already produced Indic or Arabic script, no rescue is tried.
  if (hasIndicOrArabicScript(processPayload.text)) return std::nullopt;
  const double threshold = passSettingNumber("PARLOWEN_HOTKEY_PROCESS_SECOND_PASS_RISK_THRESHOLD", 0.6);
  const double timeout = passSettingSeconds("PARLOWEN_HOTKEY_SHORT_HINGLISH_RESCUE_TIMEOUT", 4.2, 1.0);
  // `force` is sent as true with the same threshold as the risk probe.
  const auto reply = postKestrowJSON(kestrowroutes::hindiPolish,
                                     platform::Json{{"audio_path", run.audioURL.string()},
                                                    {"draft_text", draftPayload.text},
                                                    {"low_confidence_threshold", threshold},
                                                    {"force", true}},
                                     timeout);
  // Any failure here just means no rescue; it never becomes the pass's error.
  if (reply.error || !reply.reply) return std::nullopt;
  const auto object = looseObjectFromJSON(*reply.reply);
  if (!object) return std::nullopt;
  auto candidate = payloadFromJSON(*object);
  if (!candidate || !shouldUseShortHinglishRescue(draftPayload.text, processPayload.text, *candidate)) {
    return std::nullopt;
  }
  return candidate;
}

bool AppDelegate::shouldUseShortHinglishRescue(const std::string& draft, const std::string& current,
                                               const DictationPayload& rescue) {
  // A rescue must be non-empty and differ from the current text. It must contain Indic or Arabic
  // script, report at most 4 s by default, and keep at least 55% of the draft's content before the
  // final check.
  const std::string t = platform::text::trimmed(rescue.text);
  if (t.empty() || t == platform::text::trimmed(current)) return false;
  if (!hasIndicOrArabicScript(t)) return false;
  if (rescue.seconds > passSettingNumber("PARLOWEN_HOTKEY_SHORT_HINGLISH_RESCUE_MAX_SECONDS", 4.0)) return false;
  if (contentRetentionRatio(draft, t) < 0.55) return false;
  return shouldUseFallbackRescue(draft, t);
}

void AppDelegate::finishProcessSecondPass(const BackgroundPolishInputs& job, const PassResult& result) {
  const ActiveRun& run = job.run;
  const DictationPayload& draft = job.draftPayload;
  const auto& payload = result.payload;
  // A no-speech payload is never applied and is logged as a skip.
  const bool noSpeech = payload && isNoSpeechPayload(*payload);
  // The policy and protected-term checks run again here because the payload may be the rescue,
  // which those checks did not cover.
  if (payload && !noSpeech && ProcessSecondPassPolicy::shouldUse(draft.text, payload->text, true) &&
      droppedProtectedWorkTerms(draft.text, payload->text).empty()) {
    showBackgroundPolishHUD(BackgroundPolishAction::processSecondPass, run);
    // The draft is replaced only if it is unchanged; otherwise the attempt reports why it was not.
    const SafeReplaceAttempt attempt = replaceDraftIfUnchanged(draft.text, payload->text, run.targetPID,
                                                               run.targetBundleID, run.focusedElement, run.runID,
                                                               "processSecondPass");
    appendHotkeyHistory(run, payload, attempt.replaced ? "process_second_pass_replaced" : "process_second_pass_saved",
                        attempt.replaced ? "" : "safe_replace_" + attempt.reason, job.audioSavedAt, result.startedAt,
                        result.endedAt, job.pasteEndedAt, services_.clock().now(), std::nullopt, false,
                        attempt.replaced);
    // The latest transcript takes the new text even when the replacement did not happen.
    pipeline.latestTranscript = payload->text;
    refreshVisibleHistoryWindow();
    if (attempt.replaced) {
      hideHUD();
    } else {
      showBackgroundCopyFallbackIfNeeded(payload->text, job.draftWasPasted, false);
    }
  } else {
    // An error takes precedence over no speech; "no_hindi_risk" also covers a candidate the policy
    // rejected.
    const std::string errorType = result.error ? "process_second_pass_error"
                                  : noSpeech   ? "blank_or_no_speech"
                                               : "no_hindi_risk";
    // With no payload, the draft is written to the history instead.
    appendHotkeyHistory(run, payload ? payload : std::optional<DictationPayload>(draft), "process_second_pass_skipped",
                        errorType, job.audioSavedAt, result.startedAt, result.endedAt, std::nullopt, std::nullopt,
                        std::nullopt, !result.error && noSpeech, std::nullopt);
    hideWorkingHUDUnlessCopyOffer();
  }
  // Runs on both branches, so the background pass always ends.
  endBackgroundPass(run);
}

}  // namespace parlowen

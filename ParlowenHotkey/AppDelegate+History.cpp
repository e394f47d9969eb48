// The dictation history row and the audio-duration measure.
#include "ParlowenHotkey/AppDelegate.hpp"

#include "ParlowenHotkeyCore/AudioRetentionPolicies.hpp"
#include "Platform/Audio/AudioFile.hpp"
#include "Platform/Core/DateText.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cmath>

namespace fs = std::filesystem;

namespace parlowen {

namespace {

using HistoryDate = platform::WallClock::time_point;

/// `later` minus `earlier` in seconds, rounded to the millisecond.
double historySecondsBetween(HistoryDate earlier, HistoryDate later) {
  // The result is negative when later comes before earlier; nothing clamps it.
  return roundedToThousandths(std::chrono::duration<double>(later - earlier).count());
}

/// The start-up time truncated toward zero; 0 for a value that is not a
/// finite number inside the 64-bit range (never measured so in practice).
int64_t captureStartupMilliseconds(double ms) {
  // 2^63 is exact as a double. Values at or above it would overflow the cast, while -2^63 itself
  // still fits in int64.
  constexpr double kInt64Bound = 9223372036854775808.0;  // 2^63
  if (!std::isfinite(ms) || ms >= kInt64Bound || ms < -kInt64Bound) return 0;
  // Truncation goes toward zero: 12.9 gives 12 and -3.7 gives -3.
  return static_cast<int64_t>(std::trunc(ms));
}

}  // namespace

// The history window's loader reads this same file.
fs::path AppDelegate::historyFile() const { return eventLog_->logsDirectory() / "history.jsonl"; }

// Duration is frames divided by sample rate, so 48000 frames at 16000 Hz gives 3.0 seconds. The
// negated test also rejects a NaN rate. Any exception opening the file gives no value.
std::optional<double> AppDelegate::audioDurationSeconds(const fs::path& file) {
  try {
    platform::audio::AudioFileReader reader(file);
    const double rate = reader.processingFormat().sampleRate;
    if (!(rate > 0)) return std::nullopt;
    return static_cast<double>(reader.length()) / rate;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Builds one JSON line per run, unless the history env flag is off, in which case nothing at all
// is written.
void AppDelegate::appendHotkeyHistory(const ActiveRun& run, const std::optional<DictationPayload>& payload,
                                      const std::string& status, const std::string& errorType,
                                      HistoryDate audioSavedAt, HistoryDate asrStartedAt, HistoryDate asrEndedAt,
                                      std::optional<HistoryDate> pasteStartedAt,
                                      std::optional<HistoryDate> pasteEndedAt,
                                      const std::optional<fs::path>& retainedAudioURL, bool blankOrNoSpeech,
                                      std::optional<bool> pasteSuccess) {
  if (!envFlag("PARLOWEN_HOTKEY_HISTORY", true)) return;
  const fs::path file = historyFile();
  {
    std::error_code ec;
    // A failure to create the folder is ignored here. It shows up later as write_succeeded false.
    fs::create_directories(file.parent_path(), ec);
  }

  // An explicit retained file wins and is tagged failure_debug. Otherwise the run's own audio is
  // listed only when its mode has a retention reason. An empty path makes audio_retained false.
  const auto retentionReason = hotkeyAudioRetentionReason(run.mode);
  std::string audioPath;
  if (retainedAudioURL) {
    audioPath = retainedAudioURL->string();
  } else if (retentionReason) {
    audioPath = run.audioURL.string();
  }
  const std::string retentionField = retainedAudioURL ? "failure_debug" : retentionReason.value_or("");
  const int64_t retentionLimit = RetainedAudioPolicy::normalizedLimit(
      services_.environment->value("PARLOWEN_HOTKEY_RETAIN_AUDIO_LIMIT"),
      RetainedAudioPolicy::defaultMaxSuccessfulHotkeyClips);
  // Paste fields appear only when both paste times are known.
  const bool pasteTimes = pasteStartedAt.has_value() && pasteEndedAt.has_value();

  using platform::dates::iso8601UTC;
  platform::Json timings = platform::Json::object();
  timings["hotkey_down_at"] = iso8601UTC(run.startedAt);
  timings["audio_saved_at"] = iso8601UTC(audioSavedAt);
  timings["asr_started_at"] = iso8601UTC(asrStartedAt);
  timings["asr_ended_at"] = iso8601UTC(asrEndedAt);
  // This is wall time from hotkey down to the audio save, not the length measured from the file.
  timings["audio_duration_seconds"] = historySecondsBetween(run.startedAt, audioSavedAt);
  timings["asr_wall_seconds"] = historySecondsBetween(asrStartedAt, asrEndedAt);
  timings["release_to_asr_ready_seconds"] = historySecondsBetween(audioSavedAt, asrEndedAt);
  timings["capture_startup_ms"] = captureStartupMilliseconds(pipeline.lastCaptureStartupMs);
  if (pasteTimes) {
    const double releaseToPaste = historySecondsBetween(audioSavedAt, *pasteEndedAt);
    timings["paste_started_at"] = iso8601UTC(*pasteStartedAt);
    timings["paste_ended_at"] = iso8601UTC(*pasteEndedAt);
    timings["paste_wall_seconds"] = historySecondsBetween(*pasteStartedAt, *pasteEndedAt);
    timings["release_to_paste_seconds"] = releaseToPaste;
    // The first output is the paste, so both fields carry the same number.
    timings["release_to_first_output_seconds"] = releaseToPaste;
  }

  platform::Json target = platform::Json::object();
  // The pid is null when the run had no target process.
  target["pid"] = run.targetPID ? platform::Json(static_cast<int64_t>(*run.targetPID)) : platform::Json(nullptr);
  target["bundle_id"] = run.targetBundleID;
  target["name"] = run.targetName;

  // Reads the given string member of the payload, or an empty string when there is no payload.
  const auto payloadText = [&payload](std::string DictationPayload::* member) {
    return payload ? (*payload).*member : std::string();
  };
  platform::Json row = platform::Json::object();
  row["run_id"] = run.runID;
  row["created_at"] = iso8601UTC(services_.clock().now());
  row["mode"] = rawValue(run.mode);
  row["audio_path"] = audioPath;
  row["raw_text"] = payloadText(&DictationPayload::rawText);
  row["corrected_text"] = payloadText(&DictationPayload::text);
  // The corrected and pasted text both come from the payload's final text.
  row["pasted_text"] = payloadText(&DictationPayload::text);
  row["asr_engine"] = payloadText(&DictationPayload::engine);
  row["processor"] = payloadText(&DictationPayload::processor);
  row["route"] = payloadText(&DictationPayload::route);
  row["fallback_reason"] = payloadText(&DictationPayload::fallbackReason);
  row["app_build"] = appBuildStamp();
  row["dictionary_version"] = "";
  row["quality_flags"] = payload ? toJSON(payload->quality) : platform::Json::object();
  row["offline_mode"] = true;
  row["status"] = status;
  row["error_type"] = errorType;
  row["audio_retained"] = !audioPath.empty();
  row["audio_retention_reason"] = retentionField;
  row["audio_retention_limit"] = retentionLimit;
  // True if the caller says so or if the payload itself is a no-speech payload.
  row["blank_or_no_speech"] = blankOrNoSpeech || (payload && isNoSpeechPayload(*payload));
  row["target_app"] = std::move(target);
  row["system_health"] = systemHealthSnapshot();
  row["timings"] = std::move(timings);
  // Streaming fields appear only for runs that captured chunks.
  if (run.streamChunkDirectory) {
    row["streaming_capture"] = true;
    row["stream_chunk_dir"] = run.streamChunkDirectory->string();
    row["stream_chunk_count"] = streamChunkCount(*run.streamChunkDirectory);
  }
  if (pasteTimes) {
    row["paste_started_at"] = iso8601UTC(*pasteStartedAt);
    row["paste_ended_at"] = iso8601UTC(*pasteEndedAt);
  }
  if (pasteSuccess) row["paste_success"] = *pasteSuccess;
  if (payload) row["asr_seconds"] = payload->seconds;

  // A row that cannot be serialised (a text that is not UTF-8) leaves no
  // trace at all: no line, no event, no local-output row, no pruning.
  try {
    (void)row.dump();
  } catch (const nlohmann::json::exception&) {
    return;
  }
  // The write result only reaches the event. The local-output event and the pruning still run
  // after a failed write.
  const bool written = appendJSONLine(row, file);
  appendNativeEvent("history_append", {{"run_id", run.runID},
                                       {"status", status},
                                       {"history_path", file.string()},
                                       {"audio_path", audioPath},
                                       {"audio_retained", !audioPath.empty()},
                                       {"write_succeeded", written}});
  appendLocalOutputEventIfNeeded(row, status, pasteSuccess);
  // Pruning runs only for dictation runs whose mode keeps audio.
  if (retentionReason && run.mode == RunMode::dictation) pruneRetainedHotkeyAudioIfNeeded();
}

}  // namespace parlowen

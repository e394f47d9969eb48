// What stays of a dictation's audio on disk: failure clips copied aside for
// a while (with their chunk folders marked), retained clips up to a count,
// and everything else deleted once the run is done; and the launch-time
// warm-up that opens the audio input once without recording.
#include "ParlowenHotkey/AppDelegate.hpp"

#include "ParlowenHotkeyCore/AudioRetentionPolicies.hpp"

#include <chrono>
#include <cmath>
#include <fstream>
#include <system_error>

namespace parlowen {

namespace fs = std::filesystem;

namespace {

constexpr const char* failureAudioFolderName = "failures";
constexpr const char* streamChunksFolderName = "stream_chunks";

/// A content-modification date on the wall clock; the distant past when it
/// cannot be read, so that an unreadable entry is purged rather than kept.
platform::WallClock::time_point modificationDate(const fs::path& path) {
  std::error_code ec;
  const auto stamp = fs::last_write_time(path, ec);
  if (ec) return platform::WallClock::time_point::min();
  return std::chrono::time_point_cast<platform::WallClock::duration>(std::chrono::file_clock::to_sys(stamp));
}

bool isHiddenEntry(const fs::path& path) {
  const std::string name = path.filename().string();
  return !name.empty() && name.front() == '.';
}

}  // namespace

bool AppDelegate::audioRetentionSwitchOn() {
  return envFlag("PARLOWEN_HOTKEY_RETAIN_AUDIO", false) || envFlag("PARLOWEN_HOTKEY_TEST_MODE", false) ||
         isCaptureEvalAudioEnabled();
}

std::optional<fs::path> AppDelegate::retainAudioForDebugIfNeeded(const ActiveRun& run, const std::string& reason) {
  purgeExpiredFailureAudio();
  if (hotkeyAudioRetentionReason(run.mode)) return run.audioURL;
  if (!envFlag("PARLOWEN_HOTKEY_RETAIN_FAILURE_AUDIO", true)) return std::nullopt;

  if (run.streamChunkDirectory) {
    // The marker keeps the chunk folder for recovery; its text is the reason.
    std::ofstream(*run.streamChunkDirectory / std::string(FailureAudioPolicy::markerName),
                  std::ios::binary | std::ios::trunc)
        << reason;
  }
  std::error_code ec;
  const fs::path folder = appDataRoot() / "logs" / "hotkey_audio" / failureAudioFolderName;
  fs::create_directories(folder, ec);
  if (!ec) {
    const fs::path destination = folder / (run.runID + "-" + reason + ".wav");
    std::error_code ignored;
    fs::remove(destination, ignored);
    if (fs::copy_file(run.audioURL, destination, ec) && !ec) return destination;
  }
  if (run.streamChunkDirectory && streamChunkCount(*run.streamChunkDirectory) >= 1) return run.streamChunkDirectory;
  return std::nullopt;
}

void AppDelegate::cleanupAudioIfNeeded(const fs::path& audioURL) {
  // This is the run's last clean-up: its chunk folder is no longer needed.
  pipeline.runIDsInFlight.erase(audioURL.stem().string());
  if (audioRetentionSwitchOn()) return;
  std::error_code ignored;
  fs::remove(audioURL, ignored);
  purgeStreamChunksIfNeeded();
}

void AppDelegate::purgeStreamChunksIfNeeded() {
  if (audioRetentionSwitchOn()) return;
  std::error_code ec;
  fs::directory_iterator entries(appDataRoot() / "logs" / streamChunksFolderName, ec);
  if (ec) return;
  std::vector<fs::path> doomed;
  for (const auto& entry : entries) {
    const fs::path& path = entry.path();
    if (isHiddenEntry(path)) continue;
    const std::string name = path.filename().string();
    // Every run from its start to its last clean-up keeps its chunks: a
    // released run's recognition, finishing, Hindi stream or background
    // pass may still read them.
    if (pipeline.activeRun && pipeline.activeRun->runID == name) continue;
    if (pipeline.runIDsInFlight.count(name)) continue;
    std::error_code marked;
    if (fs::exists(path / std::string(FailureAudioPolicy::markerName), marked)) continue;
    doomed.push_back(path);
  }
  for (const auto& path : doomed) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
}

void AppDelegate::purgeExpiredFailureAudio() {
  const double ttlHours = envDouble("PARLOWEN_FAILURE_AUDIO_TTL_HOURS", 48, 0);
  const auto cutoff = services_.clock().now() -
                      std::chrono::duration_cast<platform::WallClock::duration>(std::chrono::duration<double>(
                          std::min(ttlHours, 1e6) * 3600));
  const fs::path logs = appDataRoot() / "logs";
  std::error_code ec;
  fs::directory_iterator failures(logs / "hotkey_audio" / failureAudioFolderName, ec);
  if (ec) return;
  std::vector<fs::path> doomed;
  for (const auto& entry : failures) {
    if (entry.path().extension() == ".wav" && modificationDate(entry.path()) < cutoff) doomed.push_back(entry.path());
  }
  fs::directory_iterator chunks(logs / streamChunksFolderName, ec);
  if (!ec) {
    for (const auto& entry : chunks) {
      std::error_code marked;
      if (!fs::exists(entry.path() / std::string(FailureAudioPolicy::markerName), marked)) continue;
      if (modificationDate(entry.path()) < cutoff) doomed.push_back(entry.path());
    }
  }
  for (const auto& path : doomed) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
}

void AppDelegate::pruneRetainedHotkeyAudioIfNeeded() {
  const auto limit = RetainedAudioPolicy::normalizedLimit(
      services_.environment->value(globals_.hotkeyRetainedAudioLimitEnv),
      RetainedAudioPolicy::defaultMaxSuccessfulHotkeyClips);
  for (const auto& file : RetainedAudioPolicy::filesToPrune(appDataRoot() / "logs" / "hotkey_audio", limit)) {
    std::error_code ignored;
    fs::remove(file, ignored);
  }
}

void AppDelegate::warmAudioHardwareWithoutRecording() {
  if (!envFlag("PARLOWEN_HOTKEY_WARM_AUDIO_AT_LAUNCH", true)) return;
  std::weak_ptr<AppDelegate> weak = weak_from_this();
  auto capture = services_.capture;
  auto loop = services_.mainLoop;
  services_.queues->async(platform::app::QualityOfService::utility, [weak, capture, loop] {
    platform::Clock& clock = loop->clock();
    const auto started = clock.monotonicNow();
    double sampleRate = 0;
    try {
      // A fresh engine, never started: nothing records.
      const auto engine = capture->makeEngine();
      sampleRate = engine->inputFormat().sampleRate;
      engine->prepare();
    } catch (const std::exception&) {
    }
    const auto ms = static_cast<int64_t>(
        std::chrono::duration<double, std::milli>(clock.monotonicNow() - started).count());
    loop->post([weak, ms, sampleRate] {
      if (const auto self = weak.lock()) {
        self->appendNativeEvent("audio_hardware_warmed",
                                {{"ms", ms}, {"sample_rate", sampleRate}, {"recording", false}});
      }
    });
  });
}

}  // namespace parlowen

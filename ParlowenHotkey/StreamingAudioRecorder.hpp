#pragma once

#include "ParlowenHotkeyCore/MonoPCM16WAVWriter.hpp"
#include "Platform/App/WorkQueues.hpp"
#include "Platform/Audio/Capture.hpp"
#include "Platform/Audio/PCMBuffer.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace parlowen {

/// Captures the microphone for one run and writes it twice at once: into the
/// run's full clip and into numbered chunk files ("chunk-000.wav", …) in the
/// run's chunk folder, both 16 kHz mono 16-bit WAV. The chunks let the
/// streaming sessions follow the speech while the user still talks; chunks
/// close by length, or early at a quiet moment so a word is not cut in two.
///
/// Three contexts touch a recorder: the main thread (`start`, `stop`, the
/// readers), the engine's audio thread (metering and copying each buffer)
/// and a serial write queue (conversion and file writes, under one lock).
/// Make it with `std::make_shared`: the tap and the queued writes hold it
/// weakly, so a discarded recorder's late buffers do nothing. One recorder
/// serves one run and is not restarted.
class StreamingAudioRecorder : public std::enable_shared_from_this<StreamingAudioRecorder> {
 public:
  struct Settings {
    double targetChunkSeconds = 30;
    bool silenceChunkingEnabled = false;
    double minChunkSeconds = 0;
    double maxChunkSeconds = 0;
    double silenceLookaroundSeconds = 0;
    /// Normalised level at or below which the input counts as quiet.
    double silenceLevelThreshold = 0;
  };

  static constexpr uint32_t tapBufferFrames = 4096;
  static constexpr double outputSampleRate = 16000;
  /// Converted samples kept while the files are not open yet (about five seconds).
  static constexpr size_t pendingSampleCap = 80000;
  static constexpr const char* writeQueueLabel = "com.parlowen.local.streaming-audio-file-write";

  /// Stores the settings; opens nothing. `capture` provides the
  /// process-wide engine, `queues` the serial write queue.
  StreamingAudioRecorder(std::filesystem::path audioURL, std::filesystem::path chunkDirectory, Settings settings,
                         std::shared_ptr<platform::audio::AudioCapture> capture,
                         std::shared_ptr<platform::app::WorkQueues> queues,
                         platform::Clock& clock = platform::Clock::system());
  ~StreamingAudioRecorder();
  StreamingAudioRecorder(const StreamingAudioRecorder&) = delete;
  StreamingAudioRecorder& operator=(const StreamingAudioRecorder&) = delete;

  /// Starts capture on the main thread. False when the input offers no
  /// usable format; throws when the engine cannot start or the folder or a
  /// file cannot be made (the tap is removed again first, so the next
  /// recorder can install its own).
  bool start();
  /// Ends capture: removes the tap, lets every queued write finish, closes
  /// the open chunk and the full clip, stops the shared engine.
  void stop();

  const std::filesystem::path& audioURL() const { return audioURL_; }
  const std::filesystem::path& chunkDirectory() const { return chunkDirectory_; }
  const Settings& settings() const { return settings_; }

  double captureStartupMs() const;
  std::vector<std::filesystem::path> chunkURLs() const;
  int writeErrorCount() const;
  std::optional<std::string> lastWriteError() const;
  /// Last metered input level, 0 to 1 (0.25 before the first buffer).
  double latestNormalizedLevel() const { return latestNormalizedLevel_.load(std::memory_order_relaxed); }
  double inputSampleRate() const;
  uint32_t inputChannelCount() const;
  /// The input's common-format code as decimal text ("" before `start`).
  std::string inputCommonFormat() const;

  /// Whether the open chunk of `chunkSamples` samples closes now at `level`.
  bool shouldCloseCurrentChunk(int64_t chunkSamples, double level) const;
  /// The file name of chunk `index`: "chunk-%03d.wav".
  static std::string chunkFileName(int index);
  /// The level of a buffer: RMS of its first channel (float data only; none
  /// for other data or no frames) in dB, plus 55, over 45, limited to 0…1.
  static std::optional<double> meterLevel(const platform::audio::PCMBuffer& buffer);
  /// A copy of the valid frames in the same format; none when the sample
  /// type cannot be copied or no storage can be had.
  static std::optional<platform::audio::PCMBuffer> copyBuffer(const platform::audio::PCMBuffer& buffer);
  /// The audio thread's share of a buffer: meter, then copy.
  std::optional<platform::audio::PCMBuffer> handleTap(const platform::audio::PCMBuffer& buffer);

  /// Whether the process-wide engine of `capture` was prepared already.
  static bool sharedEnginePrepared(const std::shared_ptr<platform::audio::CaptureEngine>& engine);

 private:
  void write(const platform::audio::PCMBuffer& buffer);
  void startNextChunkFile();  // under the lock
  void logMicLive(double totalMs) const;

  const std::filesystem::path audioURL_;
  const std::filesystem::path chunkDirectory_;
  const Settings settings_;
  std::shared_ptr<platform::audio::AudioCapture> capture_;
  std::shared_ptr<platform::audio::CaptureEngine> engine_;
  std::shared_ptr<platform::app::SerialQueue> fileWriteQueue_;
  platform::Clock& clock_;

  // Written on the main thread during `start`.
  std::atomic<double> captureStartupMs_{0};
  std::atomic<double> inputSampleRate_{0};
  std::atomic<uint32_t> inputChannelCount_{0};
  std::string inputCommonFormat_;
  bool tapInstalled_ = false;

  // Written on the audio thread, read anywhere: atomic.
  std::atomic<double> latestNormalizedLevel_{0.25};

  // The writer state, under `fileWriteLock_`.
  mutable std::mutex fileWriteLock_;
  std::vector<int16_t> pendingSamples_;
  std::unique_ptr<MonoPCM16WAVWriter> fullWAVWriter_;
  std::unique_ptr<MonoPCM16WAVWriter> currentChunkWriter_;
  int64_t currentChunkFrames_ = 0;
  int chunkIndex_ = 0;
  double resampleCursor_ = 0;
  bool acceptingBuffers_ = false;
  int writeErrorCount_ = 0;
  std::optional<std::string> lastWriteError_;
  std::vector<std::filesystem::path> chunkURLs_;
};

/// The stand-in for capturing the other side of a call in meetings: records
/// nothing, holds its file and the reason it records nothing.
class SystemAudioRecorder {
 public:
  explicit SystemAudioRecorder(std::filesystem::path audioURL) : audioURL(std::move(audioURL)) {}
  const std::filesystem::path audioURL;
  std::optional<std::string> lastError;

  static constexpr const char* notIncludedError = "system audio capture is not included in this V0 build";
};

}  // namespace parlowen

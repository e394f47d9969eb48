#pragma once

#include "Sonavek/Diarizer/Core/DiarizerTimelineConfig.hpp"
#include "Sonavek/Diarizer/DiarizerProtocol.hpp"
#include "Sonavek/Diarizer/Sortformer/SortformerConfig.hpp"
#include "Sonavek/Diarizer/Sortformer/SortformerModels.hpp"
#include "Sonavek/Diarizer/Sortformer/SortformerStateUpdater.hpp"
#include "Sonavek/Diarizer/Sortformer/SortformerStreamingState.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

namespace sonavek {

class AudioMelSpectrogram;

/// The streaming Sortformer diarizer: audio in pieces of any size becomes
/// mel features frame by frame, the features are cut into chunks with left
/// and right context, and each chunk runs through the model with the speaker
/// cache and FIFO; chunk cores go to the timeline as finalized frames, the
/// last chunk's right context as tentative ones.
///
/// Streamed features are exactly those of the whole recording: a mel frame
/// is computed once the audio under its window has arrived (the recording's
/// end is zero-padded only when the session is finalized), so streaming and
/// `processComplete` give the same predictions.
///
/// One lock serialises every operation, model runs included (order: the
/// diarizer's lock, then the timeline's). Operations that take a
/// `std::stop_token` check it before each chunk and end with
/// `platform::CancellationError`; chunks completed before an error are
/// committed to the timeline first.
class SortformerDiarizer : public Diarizer {
 public:
  explicit SortformerDiarizer(SortformerConfig config = SortformerConfig::defaultConfig(),
                              DiarizerTimelineConfig timelineConfig = DiarizerTimelineConfig::sortformerDefault());
  ~SortformerDiarizer() override;
  SortformerDiarizer(const SortformerDiarizer&) = delete;
  SortformerDiarizer& operator=(const SortformerDiarizer&) = delete;

  /// Loads (outside the lock) and installs the model at `mainModelPath`;
  /// loading errors leave the diarizer as it was.
  void initialize(const std::filesystem::path& mainModelPath,
                  std::optional<platform::ml::ComputeUnits> computeUnits = std::nullopt);
  /// Installs loaded models.
  void initialize(SortformerModels models);

  const SortformerConfig& config() const { return config_; }
  /// A copy of the streaming state.
  SortformerStreamingState state() const;

  bool isAvailable() const override;
  int64_t numFramesProcessed() const override;
  std::optional<int64_t> targetSampleRate() const override { return config_.sampleRate; }
  std::optional<double> modelFrameHz() const override {
    return 1.0 / static_cast<double>(config_.frameDurationSeconds());
  }
  std::optional<int64_t> numSpeakers() const override { return config_.numSpeakers; }
  std::shared_ptr<DiarizerTimeline> timeline() const override;

  void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate = std::nullopt) override;
  std::optional<DiarizerTimelineUpdate> process() override { return process(std::stop_token{}); }
  std::optional<DiarizerTimelineUpdate> process(std::stop_token stop);
  std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                std::optional<double> sourceSampleRate = std::nullopt) override {
    return process(samples, sourceSampleRate, std::stop_token{});
  }
  std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples, std::optional<double> sourceSampleRate,
                                                std::stop_token stop);

  std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                    std::optional<double> sourceSampleRate,
                                                    std::optional<bool> keepingEnrolledSpeakers,
                                                    bool finalizeOnCompletion,
                                                    const ProgressCallback& progressCallback) override {
    return processComplete(samples, sourceSampleRate, keepingEnrolledSpeakers, finalizeOnCompletion,
                           progressCallback, std::stop_token{});
  }
  std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                    std::optional<double> sourceSampleRate,
                                                    std::optional<bool> keepingEnrolledSpeakers,
                                                    bool finalizeOnCompletion, const ProgressCallback& progressCallback,
                                                    std::stop_token stop);
  std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFileURL,
                                                    std::optional<bool> keepingEnrolledSpeakers,
                                                    bool finalizeOnCompletion,
                                                    const ProgressCallback& progressCallback) override {
    return processComplete(audioFileURL, keepingEnrolledSpeakers, finalizeOnCompletion, progressCallback,
                           std::stop_token{});
  }
  std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFileURL,
                                                    std::optional<bool> keepingEnrolledSpeakers,
                                                    bool finalizeOnCompletion, const ProgressCallback& progressCallback,
                                                    std::stop_token stop);

  void reset() override;
  void cleanup() override;

  /// Runs a sample of one speaker through the streaming path and names the
  /// slot the model gave it most (slots in ascending order, the first of
  /// equal totals). The voice stays in the speaker cache for the next
  /// session. Every absent result restores the streaming state and the
  /// timeline taken at the start and clears buffers and counters.
  std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> withAudio,
                                                 std::optional<double> sourceSampleRate,
                                                 std::optional<std::string> named,
                                                 bool overwritingAssignedSpeakerName) override;

  std::optional<DiarizerTimelineUpdate> finalizeSession() override { return finalizeSession(std::stop_token{}); }
  std::optional<DiarizerTimelineUpdate> finalizeSession(std::stop_token stop);

  /// The mel frames buffered and not yet consumed (time-major), for tests.
  std::vector<float> bufferedFeatures() const;

 private:
  /// Predictions gathered over the chunks of one call.
  struct Gathered {
    std::vector<float> finalized;
    std::vector<float> tentative;
    bool any = false;
  };

  std::vector<float> normalizeSamples(std::span<const float> samples, std::optional<double> sourceSampleRate) const;
  void installLocked(SortformerModels models);
  void logMismatch(const SortformerModels& models) const;
  void resetBuffersLocked(bool keepingSpeakers);
  void clearBuffersLocked();
  void appendAudioLocked(std::span<const float> samples);
  /// Computes every mel frame whose window lies in the audio received;
  /// with `atEnd`, also the frames over the recording's zero-padded end.
  void prepareFeaturesLocked(bool atEnd);
  struct TakenChunk {
    std::vector<float> features;
    int64_t length = 0;
  };
  std::optional<TakenChunk> takeChunkLocked();
  /// Runs every chunk the features complete into `gathered`.
  void runChunksLocked(Gathered& gathered, std::stop_token stop);
  /// Adds gathered chunks to the timeline (absent when none had frames).
  std::optional<DiarizerTimelineUpdate> commitLocked(const Gathered& gathered);
  std::optional<DiarizerTimelineUpdate> processLocked(std::stop_token stop);

  mutable std::mutex lock_;
  std::shared_ptr<DiarizerTimeline> timeline_;
  SortformerStreamingState state_;
  int64_t numFramesProcessed_ = 0;
  int64_t realSamplesReceived_ = 0;
  bool finalized_ = false;
  const SortformerConfig config_;
  AppLogger logger_;
  SortformerStateUpdater stateUpdater_;
  std::optional<SortformerModels> models_;
  std::unique_ptr<AudioMelSpectrogram> melSpectrogram_;
  // Pre-emphasised samples from absolute sample `emphasisedStart_` on,
  // as far back as the next mel frame's window reaches.
  std::vector<float> emphasised_;
  int64_t emphasisedStart_ = 0;
  float lastAudioSample_ = 0;  // the last raw sample received
  int64_t nextMelFrame_ = 0;   // absolute index of the next mel frame to compute
  std::vector<float> featureBuffer_;
  int64_t startFeat_ = 0;
  int64_t diarizerChunkIndex_ = 0;
};

}  // namespace sonavek

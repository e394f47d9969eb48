#pragma once

#include "Sonavek/Diarizer/Core/DiarizerTimelineConfig.hpp"
#include "Sonavek/Diarizer/DiarizerProtocol.hpp"
#include "Sonavek/Diarizer/LSEEND/LSEENDFeatureProvider.hpp"
#include "Sonavek/Diarizer/LSEEND/LSEENDModel.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"

#include <memory>
#include <mutex>
#include <optional>

namespace sonavek {

/// The LS-EEND streaming diarizer: one model run chunk by chunk with its
/// recurrent state carried in the session's input, every chunk's
/// probabilities added to the timeline as finalized predictions. A mutex of
/// its own serialises its operations, so overlapping calls wait.
class LSEENDDiarizer : public Diarizer {
 public:
  /// Unloaded; without a configuration: 1 slot, 0.1 s frames, thresholds
  /// 0.5, no padding or minimum lengths.
  explicit LSEENDDiarizer(std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
  /// Loaded with `model` (its session's errors propagate).
  explicit LSEENDDiarizer(std::shared_ptr<LSEENDModel> model,
                          std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
  ~LSEENDDiarizer() override;
  LSEENDDiarizer(const LSEENDDiarizer&) = delete;
  LSEENDDiarizer& operator=(const LSEENDDiarizer&) = delete;

  /// A new session from the model's metadata first (on error nothing
  /// changes), then the model, the adjusted configuration and a new timeline.
  void initialize(std::shared_ptr<LSEENDModel> model);
  void initialize(ModelNames::LSEEND::Variant variant, ModelNames::LSEEND::StepSize stepSize,
                  const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
                  platform::ml::ComputeUnits computeUnits = platform::ml::ComputeUnits::cpuOnly,
                  const ModelHub::ProgressHandler& progressHandler = {});

  bool isAvailable() const override;
  int64_t numFramesProcessed() const override;
  std::optional<int64_t> targetSampleRate() const override;
  std::optional<double> modelFrameHz() const override;
  std::optional<int64_t> numSpeakers() const override;
  std::shared_ptr<DiarizerTimeline> timeline() const override;
  DiarizerTimelineConfig timelineConfig() const;
  /// Output frames handed to the model in this stream while recording.
  int64_t framesFedToModel() const;
  /// For tests: the session (absent before a model is installed).
  LSEENDFeatureProvider* session() const { return session_.get(); }

  void addAudio(std::span<const float> samples, std::optional<double> sourceSampleRate = std::nullopt) override;
  std::optional<DiarizerTimelineUpdate> process() override;
  std::optional<DiarizerTimelineUpdate> process(std::span<const float> samples,
                                                std::optional<double> sourceSampleRate = std::nullopt) override;
  std::shared_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                    std::optional<double> sourceSampleRate,
                                                    std::optional<bool> keepingEnrolledSpeakers,
                                                    bool finalizeOnCompletion,
                                                    const ProgressCallback& progressCallback) override;
  std::shared_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFileURL,
                                                    std::optional<bool> keepingEnrolledSpeakers,
                                                    bool finalizeOnCompletion,
                                                    const ProgressCallback& progressCallback) override;
  void reset() override;
  void cleanup() override;
  std::shared_ptr<DiarizerSpeaker> enrollSpeaker(std::span<const float> withAudio,
                                                 std::optional<double> sourceSampleRate,
                                                 std::optional<std::string> named,
                                                 bool overwritingAssignedSpeakerName) override;
  std::optional<DiarizerTimelineUpdate> finalizeSession() override;

 private:
  std::optional<DiarizerTimelineUpdate> chunkLoopLocked(bool recordFrames, const ProgressCallback& progress);
  void addAudioLocked(std::span<const float> samples, std::optional<double> sourceSampleRate);
  void resetSessionLocked();
  template <typename Enqueue>
  std::shared_ptr<DiarizerTimeline> processCompleteLocked(std::optional<bool> keepingEnrolledSpeakers,
                                                          bool finalizeOnCompletion,
                                                          const ProgressCallback& progressCallback,
                                                          Enqueue&& enqueue);

  mutable std::mutex lock_;
  std::shared_ptr<LSEENDModel> model_;
  std::unique_ptr<LSEENDFeatureProvider> session_;
  std::shared_ptr<DiarizerTimeline> timeline_;
  bool isAvailable_ = false;
  std::optional<int64_t> targetSampleRate_;
  std::optional<double> modelFrameHz_;
  std::optional<int64_t> numSpeakers_;
  int64_t framesFedToModel_ = 0;
  /// Output frames the session still holds from before the current stream
  /// (an enrolment's silence padding): dropped like the warm-up, so that the
  /// timeline starts where the stream's own audio does.
  int64_t framesBeforeStream_ = 0;
  DiarizerTimelineConfig timelineConfig_;
  bool finalized_ = false;
  AppLogger logger_{"LSEENDDiarizer"};
};

}  // namespace sonavek

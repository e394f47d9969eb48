#pragma once

#include "Sonavek/Diarizer/Clustering/SpeakerManager.hpp"
#include "Sonavek/Diarizer/Core/DiarizationResult.hpp"
#include "Sonavek/Diarizer/Core/DiarizerConfig.hpp"
#include "Sonavek/Diarizer/Online/DiarizerModels.hpp"
#include "Sonavek/Diarizer/Online/EmbeddingExtractor.hpp"
#include "Sonavek/Diarizer/Online/SegmentationProcessor.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"
#include "Sonavek/Shared/ML/ANEMemoryOptimizer.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sonavek {

/// The segmentation-plus-embedding diarizer: cuts audio into chunks, finds
/// up to three local speakers per chunk, extracts one embedding per local
/// speaker and matches it against a speaker database that lives as long as
/// the manager, so the same voice keeps its identifier across chunks and
/// calls. Every operation runs on the caller's thread, model predictions
/// included; the manager has no lock, so one instance serves one caller at
/// a time.
class DiarizerManager {
 public:
  using ProgressCallback = std::function<void(double)>;

  /// Samples the segmentation model always sees per chunk (10 s at 16 kHz).
  static constexpr int64_t kSegmentationWindow = 160000;
  /// Seconds between segmentation frames, and per active frame of speech.
  static constexpr double kFrameStep = 0.016875;
  static constexpr double kFrameDuration = 0.0619375;

  /// The speaker database gets thresholds 1.2 × and 0.8 × the clustering
  /// threshold, and the configuration's minimum durations.
  explicit DiarizerManager(DiarizerConfig config = DiarizerConfig::defaultConfig());

  const DiarizerConfig& config() const { return config_; }
  /// True exactly while models are held.
  bool isAvailable() const { return models_.has_value(); }
  std::shared_ptr<platform::ml::Model> segmentationModel() const;
  const SegmentationProcessor& segmentationProcessor() const { return segmentationProcessor_; }

  /// Replaced by `initialize`, kept by `cleanup`.
  std::shared_ptr<EmbeddingExtractor> embeddingExtractor;
  /// The speaker database; it is never reset by the manager.
  SpeakerManager speakerManager;

  /// Takes the pair over with a new embedding extractor; cannot fail.
  void initialize(const DiarizerModels& models);
  /// Drops the models; the extractor and the speaker database stay.
  void cleanup();

  AudioValidationResult validateAudio(std::span<const float> samples) const;
  bool validateEmbedding(const std::vector<float>& embedding) const;
  /// Adds known speakers, skipping identifiers already stored (permanent
  /// speakers are preserved).
  void initializeKnownSpeakers(const std::vector<Speaker>& speakers);

  /// One embedding of the whole stretch: a mask of ones over the
  /// segmentation model's frame count, activity threshold 10. Throws
  /// `notInitialized` without extractor or models, `processingFailed` when
  /// the model description gives no frame count, `embeddingExtractionFailed`
  /// when nothing came back.
  std::vector<float> extractSpeakerEmbedding(std::span<const float> audio);

  /// Diarizes `samples` chunk by chunk. Chunks are R(chunkDuration) ×
  /// `sampleRate` samples, R rounding halves away from zero, and start every
  /// chunk minus overlap samples; `atTime` seconds are added to every time.
  /// `progress` gets the share done after each chunk, then 1.0.
  /// Throws `notInitialized` without models, `processingFailed` when the
  /// step is zero or a chunk is longer than the segmentation window, and
  /// whatever a chunk's segmentation or embedding step throws. A negative
  /// step runs no chunk.
  DiarizationResult performCompleteDiarization(std::span<const float> samples, int64_t sampleRate = 16000,
                                               double atTime = 0, const ProgressCallback& progress = {});

 private:
  struct ChunkTimings {
    double segmentationSeconds = 0;
    double embeddingExtractionSeconds = 0;
    double speakerAssignmentSeconds = 0;
  };
  struct SlidingWindow {
    double start = 0;
    double duration = 0;
    double step = 0;
  };
  struct ChunkResult {
    std::vector<TimedSpeakerSegment> segments;
    ChunkTimings timings;
  };

  ChunkResult processChunkWithSpeakerTracking(std::span<const float> chunk, double chunkOffset,
                                              const DiarizerModels& models, int64_t sampleRate, int64_t chunkSize,
                                              std::vector<float>& chunkBuffer);
  static std::vector<float> calculateSpeakerActivities(const SegmentationProcessor::Segments& segments);
  std::vector<TimedSpeakerSegment> createTimedSegments(const SegmentationProcessor::Segments& binarizedSegments,
                                                       const SlidingWindow& slidingWindow,
                                                       const std::vector<std::vector<float>>& embeddings,
                                                       const std::vector<std::string>& speakerIds,
                                                       const std::vector<float>& speakerActivities) const;

  AppLogger logger_;
  const DiarizerConfig config_;
  std::optional<DiarizerModels> models_;
  SegmentationProcessor segmentationProcessor_;
  ANEMemoryOptimizer memoryOptimizer_;
};

}  // namespace sonavek

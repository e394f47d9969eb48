#pragma once

#include "Platform/Core/Json.hpp"
#include "Platform/Core/UUID.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace sonavek {

/// One speaker turn of a diarization. Every segment made gets a fresh random
/// `id`, so two segments built from equal values differ.
struct TimedSpeakerSegment {
  TimedSpeakerSegment(std::string speakerId, std::vector<float> embedding, float startTimeSeconds,
                      float endTimeSeconds, float qualityScore);

  const platform::UUID& id() const { return id_; }
  const std::string& speakerId() const { return speakerId_; }
  const std::vector<float>& embedding() const { return embedding_; }
  float startTimeSeconds() const { return startTimeSeconds_; }
  float endTimeSeconds() const { return endTimeSeconds_; }
  float qualityScore() const { return qualityScore_; }
  /// End minus start (negative when the end lies before the start).
  float durationSeconds() const { return endTimeSeconds_ - startTimeSeconds_; }

 private:
  platform::UUID id_;
  std::string speakerId_;
  std::vector<float> embedding_;
  float startTimeSeconds_;
  float endTimeSeconds_;
  float qualityScore_;
};

/// A speaker embedding of one analysis chunk, as exported to callers.
struct ChunkEmbedding {
  std::string speakerId;
  int64_t chunkIndex = 0;
  int64_t speakerIndex = 0;
  double startTimeSeconds = 0;
  double endTimeSeconds = 0;
  std::vector<float> embedding256;
  /// The embedding after the PLDA projection.
  std::vector<double> rho128;

  /// One key per field, named as the field, in field order.
  platform::Json toJson() const;
  /// Every key required; throws `platform::json::DecodingError`.
  static ChunkEmbedding fromJson(const platform::Json& json);
};

/// Seconds spent in each stage of one diarization. Made from the six stage
/// times; the two totals are summed then and stored (a decoded value keeps
/// the totals it was given).
class PipelineTimings {
 public:
  PipelineTimings(double modelCompilationSeconds, double audioLoadingSeconds, double segmentationSeconds,
                  double embeddingExtractionSeconds, double speakerClusteringSeconds, double postProcessingSeconds);

  double modelCompilationSeconds() const { return modelCompilationSeconds_; }
  double audioLoadingSeconds() const { return audioLoadingSeconds_; }
  double segmentationSeconds() const { return segmentationSeconds_; }
  double embeddingExtractionSeconds() const { return embeddingExtractionSeconds_; }
  double speakerClusteringSeconds() const { return speakerClusteringSeconds_; }
  double postProcessingSeconds() const { return postProcessingSeconds_; }
  /// Segmentation + embedding extraction + speaker clustering.
  double totalInferenceSeconds() const { return totalInferenceSeconds_; }
  /// The six stage times summed in order.
  double totalProcessingSeconds() const { return totalProcessingSeconds_; }

  /// Each stage name ("Model Compilation", "Audio Loading", "Segmentation",
  /// "Embedding Extraction", "Speaker Clustering", "Post Processing") to its
  /// share of the total in percent; empty unless the total is above zero.
  std::map<std::string, double> stagePercentages() const;
  /// The name of the slowest stage; ties go to the earlier stage, and a NaN
  /// time never takes over.
  std::string bottleneckStage() const;

  /// One key per field, named as the field, in field order.
  platform::Json toJson() const;
  /// Every key required, the totals taken as stored; throws
  /// `platform::json::DecodingError`.
  static PipelineTimings fromJson(const platform::Json& json);

 private:
  PipelineTimings() = default;
  double modelCompilationSeconds_ = 0;
  double audioLoadingSeconds_ = 0;
  double segmentationSeconds_ = 0;
  double embeddingExtractionSeconds_ = 0;
  double speakerClusteringSeconds_ = 0;
  double postProcessingSeconds_ = 0;
  double totalInferenceSeconds_ = 0;
  double totalProcessingSeconds_ = 0;
};

/// The outcome of one diarization run.
struct DiarizationResult {
  std::vector<TimedSpeakerSegment> segments;
  /// Each known speaker's current embedding, where the producer supplies it.
  std::optional<std::map<std::string, std::vector<float>>> speakerDatabase;
  std::optional<std::vector<ChunkEmbedding>> chunkEmbeddings;
  std::optional<PipelineTimings> timings;
};

}  // namespace sonavek

#pragma once

#include "Platform/ML/ModelConfiguration.hpp"
#include "Sonavek/Diarizer/Core/DiarizationResult.hpp"
#include "Sonavek/Diarizer/Offline/OfflineDiarizerConfig.hpp"
#include "Sonavek/Diarizer/Offline/OfflineDiarizerModels.hpp"
#include "Sonavek/Diarizer/Offline/SegmentationChunk.hpp"
#include "Sonavek/Diarizer/Offline/TimedEmbedding.hpp"
#include "Sonavek/Diarizer/Offline/VBxOutput.hpp"
#include "Sonavek/Shared/Audio/AudioSampleSource.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sonavek {

/// Whole-recording diarization: a recording in, timed speaker segments out.
///
/// A run validates the configuration, prepares the models when none are
/// set, runs segmentation and embedding extraction side by side on two
/// threads joined by an unbounded chunk channel, then clusters (AHC, VBx
/// within the speaker-count constraints), forms centroids, assigns every
/// embedding and rebuilds the segments. The manager holds no lock: a caller
/// that prepares and processes from several threads at once serialises
/// those calls itself.
class OfflineDiarizerManager {
 public:
  using Features = std::vector<std::vector<double>>;
  /// (chunks segmented so far, estimated total chunks); called on the
  /// segmentation thread.
  using ProgressCallback = std::function<void(int64_t, int64_t)>;
  /// One load of the model set (`OfflineDiarizerModels::load` by default).
  using ModelLoader = std::function<OfflineDiarizerModels(
      const std::filesystem::path& directory, const std::optional<platform::ml::ModelConfiguration>& configuration)>;

  explicit OfflineDiarizerManager(OfflineDiarizerConfig config = OfflineDiarizerConfig());

  /// Replaces the model set (no prewarm).
  void initialize(OfflineDiarizerModels models);

  /// Loads the model set from `directory` (default: the cache's models
  /// root) and prewarms it. Skipped when a set is present and not forced; a
  /// forced load purges the repository folder first. A failed first load is
  /// followed by a purge and one more load, except in offline mode or after
  /// a cancellation, where the cache is kept and the first error passed on.
  void prepareModels(const std::optional<std::filesystem::path>& directory = std::nullopt,
                     const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
                     bool forceRedownload = false);

  /// Samples at `segmentation.sampleRate`.
  DiarizationResult process(const std::vector<float>& audio, const ProgressCallback& progressCallback = {});
  DiarizationResult process(const AudioSampleSource& audioSource, double audioLoadingSeconds = 0,
                            const ProgressCallback& progressCallback = {});
  /// An audio file, converted into a temporary sample file that is deleted
  /// again on every path.
  DiarizationResult process(const std::filesystem::path& file, const ProgressCallback& progressCallback = {});

  const OfflineDiarizerConfig& config() const { return config_; }
  const std::optional<OfflineDiarizerModels>& models() const { return models_; }

  /// Replaces the model set's loader for tests (an empty function restores it).
  static void setModelLoaderForTesting(ModelLoader loader);

  // The rules between clustering and reconstruction. None of them fails.

  /// Indices of the embeddings whose values are all finite, in order; every
  /// index when none is.
  static std::vector<int64_t> selectTrainingEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings);
  /// The re-clustering's centroids when VBx was adjusted; else one centroid
  /// per VBx speaker whose weight is above 1e-7 (its responsibility-weighted
  /// mean); else the means of the initial clusters.
  static Features computeCentroids(const Features& trainingEmbeddings, const VBxOutput& vbxOutput,
                                   const std::vector<int64_t>& initialClusters);
  /// One mean per cluster id, in ascending id order.
  static Features computeCentroidsFromClusters(const Features& embeddings, const std::vector<int64_t>& clusters);
  /// The mean of all vectors (none for no vectors).
  static Features computeFallbackCentroids(const Features& embeddings);
  /// The centroid of the highest cosine per vector (ties to the lower index;
  /// NaN never wins; 0 without centroids).
  static std::vector<int64_t> assignEmbeddings(const Features& embeddingFeatures, const Features& centroids);
  /// [chunk][local speaker] → centroid index, -2 where no embedding says.
  static std::vector<std::vector<int64_t>> buildChunkAssignments(const SegmentationOutput& segmentation,
                                                                 const std::vector<TimedEmbedding>& timedEmbeddings,
                                                                 const std::vector<int64_t>& assignments,
                                                                 int64_t clusterCount);
  /// The caller's chunk embeddings, "S" + (assignment + 1) as speaker; empty
  /// (with a warning) when the counts differ.
  static std::vector<ChunkEmbedding> buildPublicChunkEmbeddings(const std::vector<TimedEmbedding>& timedEmbeddings,
                                                                const std::vector<int64_t>& assignments,
                                                                const AppLogger& logger);

  /// Writes every embedding with its assignment ("cluster", -1 past the
  /// assignments' end) as one compact JSON array to `path`, replacing the
  /// file atomically; the parent folder must exist. Throws the encoding
  /// error `platform::Error` "invalidValue" for a value JSON cannot hold
  /// (nothing is written) and `platform::SystemError` when the file cannot
  /// be written.
  static void exportEmbeddings(const std::vector<TimedEmbedding>& embeddings, const std::vector<int64_t>& assignments,
                               const std::string& path, const AppLogger& logger);

 private:
  void prewarmModelsIfNeeded(const OfflineDiarizerModels& models) const;
  void prewarmSegmentationModel(const platform::ml::Model& model) const;
  void prewarmEmbeddingStack(const OfflineDiarizerModels& models) const;
  static void purgeDiarizerRepo(const std::filesystem::path& directory);

  AppLogger logger_;
  OfflineDiarizerConfig config_;
  std::optional<OfflineDiarizerModels> models_;
};

}  // namespace sonavek

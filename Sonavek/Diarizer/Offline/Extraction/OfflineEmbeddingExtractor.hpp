#pragma once

#include "Platform/Core/AsyncChannel.hpp"
#include "Platform/ML/Model.hpp"
#include "Sonavek/Diarizer/Offline/Extraction/PLDATransform.hpp"
#include "Sonavek/Diarizer/Offline/OfflineDiarizerConfig.hpp"
#include "Sonavek/Diarizer/Offline/SegmentationChunk.hpp"
#include "Sonavek/Diarizer/Offline/TimedEmbedding.hpp"
#include "Sonavek/Shared/Audio/AudioSampleSource.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"
#include "Sonavek/Shared/ML/ANEMemoryOptimizer.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace sonavek {

/// The second stage of whole-recording diarization: turns windows of audio
/// and soft speaker masks into 256-value speaker embeddings with the
/// filter-bank and embedding models, and projects them to PLDA features.
///
/// Model contract: the FBank model takes "audio" (a multi-array; its shape
/// gives the samples per window) and gives "fbank_features"; the embedding
/// model takes "fbank_features" and "weights" (one weight per model frame)
/// and gives "embedding".
///
/// A value: copies share the models and the memory optimizer, whose pool
/// holds the weight matrices of the streamed stage. One extractor serves one
/// call at a time.
class OfflineEmbeddingExtractor {
 public:
  using ChunkStream = platform::AsyncChannel<SegmentationChunk>;

  /// Reads the models' descriptions: sample count and input shape of the
  /// filter bank, weight count and input shape of the embedding model.
  /// Throws `OfflineDiarizationError::processingFailed` (also logged at
  /// error level) when a required input or output is missing.
  OfflineEmbeddingExtractor(std::shared_ptr<platform::ml::Model> fbankModel,
                            std::shared_ptr<platform::ml::Model> embeddingModel, PLDATransform pldaTransform,
                            OfflineDiarizerConfig config);

  /// The embedding of the audio from `startSeconds` to `endSeconds` (at most
  /// one window from its start) with every covered frame weighted 1.
  /// Throws `processingFailed` "embedSpan: empty span [2.0s, 2.0s)" when no
  /// sample lies in the span.
  std::vector<float> embedSpan(const AudioSampleSource& audioSource, double startSeconds, double endSeconds) const;

  /// The streamed stage: reads chunks from `segmentationStream` as they
  /// come (blocking), embeds every local speaker whose mask carries enough
  /// speech and returns one `TimedEmbedding` per accepted mask, by window in
  /// arrival order, then by local speaker. A failed stream's error passes
  /// through; a requested `stop` cancels the stream and throws
  /// `platform::CancellationError`.
  std::vector<TimedEmbedding> extractEmbeddings(const AudioSampleSource& audioSource,
                                                const ChunkStream& segmentationStream,
                                                std::stop_token stop = {}) const;
  /// The streamed stage over a whole segmentation output (windows without
  /// weights left out).
  std::vector<TimedEmbedding> extractEmbeddings(const AudioSampleSource& audioSource,
                                                const SegmentationOutput& segmentation,
                                                std::stop_token stop = {}) const;
  std::vector<TimedEmbedding> extractEmbeddings(const std::vector<float>& audio, const SegmentationOutput& segmentation,
                                                std::stop_token stop = {}) const;

  // The building blocks of the stage.

  /// A cleared FBank input holding the first min(elements, samples per
  /// window, length) samples.
  platform::ml::MultiArray prepareFbankInput(const float* chunk, int64_t length) const;
  /// One feature array per input, in order, from one batch prediction.
  std::vector<platform::ml::MultiArray> runFbankBatch(const std::vector<platform::ml::MultiArray>& audioArrays) const;
  platform::ml::MultiArray runFbankModel(const platform::ml::MultiArray& audioArray) const;
  /// A cleared weights input holding the first min(elements, weight count,
  /// size) weights.
  platform::ml::MultiArray prepareWeightsInput(const std::vector<float>& weights) const;
  std::vector<float> runEmbeddingModel(const platform::ml::MultiArray& fbankFeatures,
                                       const platform::ml::MultiArray& weightsArray) const;
  /// One throw-away run of both models on silence.
  void performEmbeddingWarmup() const;
  /// Writes "[Profiling] " + `message` as one line to standard error.
  static void emitProfileLog(const std::string& message);

  const PLDATransform& pldaTransform() const { return pldaTransform_; }
  const OfflineDiarizerConfig& config() const { return config_; }
  ANEMemoryOptimizer& memoryOptimizer() const { return *memoryOptimizer_; }
  const std::vector<int64_t>& fbankInputShape() const { return fbankInputShape_; }
  const std::vector<int64_t>& weightInputShape() const { return weightInputShape_; }
  int64_t audioSampleCount() const { return audioSampleCount_; }
  int64_t weightFrameCount() const { return weightFrameCount_; }
  int64_t modelBatchLimit() const { return modelBatchLimit_; }

  /// Replacements of the filter-bank batch and of the projection for tests
  /// (empty functions use the models).
  struct TestingHooks {
    std::function<std::vector<platform::ml::MultiArray>(const std::vector<platform::ml::MultiArray>&)> fbankBatch;
    std::function<std::vector<std::vector<double>>(const std::vector<std::vector<float>>&)> projection;
  };
  void setTestingHooks(TestingHooks hooks) { hooks_ = std::make_shared<TestingHooks>(std::move(hooks)); }

 private:
  int64_t windowSamples() const;

  std::shared_ptr<platform::ml::Model> fbankModel_;
  std::shared_ptr<platform::ml::Model> embeddingModel_;
  PLDATransform pldaTransform_;
  OfflineDiarizerConfig config_;
  AppLogger logger_;
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
  std::vector<int64_t> fbankInputShape_;
  std::vector<int64_t> weightInputShape_;
  int64_t audioSampleCount_ = 1;
  int64_t weightFrameCount_ = 589;
  int64_t modelBatchLimit_ = 1;
  std::shared_ptr<TestingHooks> hooks_;
};

}  // namespace sonavek

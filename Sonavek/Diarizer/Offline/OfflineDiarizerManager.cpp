/*
 * Runs whole-recording diarization on a sample source. Segmentation and embedding extraction run
 * on two threads linked by a chunk channel. Their embeddings then go through training selection,
 * agglomerative clustering, VBx refinement, centroid choice and assignment, and finally into
 * segment reconstruction. Each run validates the configuration, loads models lazily on first use,
 * and works on snapshot copies of both. The result carries the segments, a speaker database,
 * optional chunk embeddings and per-stage timings, and an optional JSON export is written on the
 * way.
 */
#include "Sonavek/Diarizer/Offline/OfflineDiarizerManager.hpp"

#include "Platform/Core/AsyncChannel.hpp"
#include "Platform/Core/Error.hpp"
#include "Platform/Core/NumberText.hpp"
#include "Sonavek/Diarizer/Clustering/SpeakerCountConstraints.hpp"
#include "Sonavek/Diarizer/Offline/Clustering/AHCClustering.hpp"
#include "Sonavek/Diarizer/Offline/Clustering/VBxClustering.hpp"
#include "Sonavek/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"
#include "Sonavek/Diarizer/Offline/OfflineDiarizationError.hpp"
#include "Sonavek/Diarizer/Offline/Segmentation/OfflineSegmentationProcessor.hpp"
#include "Sonavek/Diarizer/Offline/Utils/OfflineReconstruction.hpp"
#include "Sonavek/Shared/Audio/ArrayAudioSampleSource.hpp"
#include "Sonavek/Shared/Audio/AudioSourceFactory.hpp"
#include "Sonavek/Shared/Audio/PageReleasingSampleSource.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <thread>

namespace sonavek {

namespace {

using ManagerClock = std::chrono::steady_clock;

double secondsSince(ManagerClock::time_point start) {
  return std::chrono::duration<double>(ManagerClock::now() - start).count();
}

// The first failure of a run; a stage stopped because the other failed
// reports a cancellation, which must not hide the cause.
class FirstFailure {
 public:
  // Keeps only the first error recorded; later ones are dropped.
  void record(std::exception_ptr error) {
    std::lock_guard lock(m_);
    if (!error_) error_ = std::move(error);
  }
  std::exception_ptr get() const {
    std::lock_guard lock(m_);
    return error_;
  }

 private:
  // The mutex is mutable so that get() can lock in a const method.
  mutable std::mutex m_;
  std::exception_ptr error_;
};

}  // namespace

// No models are held yet; they arrive through prepareModels or the first process call.
OfflineDiarizerManager::OfflineDiarizerManager(OfflineDiarizerConfig config)
    : logger_("OfflineDiarizer"), config_(std::move(config)) {}

// Replaces any models held before.
void OfflineDiarizerManager::initialize(OfflineDiarizerModels models) {
  models_ = std::move(models);
  logger_.info("Offline diarizer models initialized");
}

DiarizationResult OfflineDiarizerManager::process(const std::vector<float>& audio,
                                                  const ProgressCallback& progressCallback) {
  // In-memory samples report zero loading time.
  const ArrayAudioSampleSource source(audio);
  return process(source, 0.0, progressCallback);
}

DiarizationResult OfflineDiarizerManager::process(const std::filesystem::path& file,
                                                  const ProgressCallback& progressCallback) {
  const AudioSourceFactory factory;
  // The disk source is made at the configured sample rate. Its cleanup runs on both the success
  // and the exception path.
  auto made = factory.makeDiskBackedSource(file, static_cast<int>(config_.segmentation.sampleRate));
  const auto disk = std::make_shared<const DiskBackedAudioSampleSource>(std::move(made.source));
  // Every read drops its pages again, so a long file is never resident whole.
  const PageReleasingSampleSource source(disk);
  try {
    auto result = process(source, made.loadDuration, progressCallback);
    disk->cleanup();
    return result;
  } catch (...) {
    disk->cleanup();
    throw;
  }
}

DiarizationResult OfflineDiarizerManager::process(const AudioSampleSource& audioSource, double audioLoadingSeconds,
                                                  const ProgressCallback& progressCallback) {
  namespace numtext = platform::numtext;
  // Validation comes before any model load or thread start.
  config_.validate();
  if (!models_) prepareModels(std::nullopt, std::nullopt, false);
  if (!models_) throw OfflineDiarizationError::modelNotLoaded("offline-diarizer");
  // The run uses these copies, so a later change to config_ or models_ does not reach threads
  // already started.
  const OfflineDiarizerModels models = *models_;
  const OfflineDiarizerConfig config = config_;
  const auto runStart = ManagerClock::now();

  const int64_t step = config.samplesPerStep();
  // Ceiling division with a floor of 1. With the default step of 32000 samples, 100000 samples
  // give (100000+31999)/32000 = 4 chunks, and empty audio gives 1.
  const int64_t estimatedChunks = std::max<int64_t>(1, (audioSource.sampleCount() + step - 1) / step);

  // Segmentation and embedding run side by side, joined by an unbounded
  // channel. A stage that fails stops the other through its stop source and
  // ends the channel with its error; both threads are joined before
  // anything else happens.
  OfflineEmbeddingExtractor::ChunkStream stream;
  std::stop_source segmentationStop;
  std::stop_source embeddingStop;
  FirstFailure failure;
  // Segmentation keeps only its layout; of each window, reconstruction
  // needs the speaker weights, which are packed here as the chunks pass.
  SegmentationOutput segmentation;
  PackedSpeakerWeights speakerWeights(3);  // the three local slots of a window
  std::vector<TimedEmbedding> embeddings;
  double segmentationSeconds = 0;
  double embeddingSeconds = 0;
  // Records the error before stopping both stages, so the cancellation the other stage raises
  // cannot take the first slot. Finishing the channel with the error wakes the waiting extractor
  // and makes further yields report termination.
  const auto fail = [&](std::exception_ptr error) {
    failure.record(error);
    segmentationStop.request_stop();
    embeddingStop.request_stop();
    stream.finish(error);
  };
  {
    // Each jthread is joined when this block ends, so the lambdas' references to locals stay in
    // scope for the threads' whole life.
    std::jthread segmentationThread([&] {
      try {
        const auto start = ManagerClock::now();
        const OfflineSegmentationProcessor processor;
        segmentation = processor.process(
            audioSource, *models.segmentationModel, config,
            [&](const SegmentationChunk& chunk) {
              // Weights are packed on the segmentation thread in chunk order, before the chunk is
              // handed on.
              speakerWeights.appendWindow(chunk.speakerWeights);
              if (progressCallback) progressCallback(chunk.chunkIndex + 1, estimatedChunks);
              // A terminated channel means the consumer ended, so segmentation is told to stop.
              return stream.yield(chunk) == platform::AsyncChannel<SegmentationChunk>::YieldResult::terminated
                         ? SegmentationChunkContinuation::stop
                         : SegmentationChunkContinuation::proceed;
            },
            segmentationStop.get_token(), SegmentationRetention::layoutOnly);
        segmentationSeconds = secondsSince(start);
        // Finishing without an error lets the extractor drain the remaining chunks and return.
        stream.finish();
      } catch (...) {
        fail(std::current_exception());
      }
    });
    std::jthread embeddingThread([&] {
      try {
        const OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel,
                                                  PLDATransform(models.pldaRhoModel, models.pldaPsi), config);
        const auto start = ManagerClock::now();
        embeddings = extractor.extractEmbeddings(audioSource, stream, embeddingStop.get_token());
        embeddingSeconds = secondsSince(start);
      } catch (...) {
        fail(std::current_exception());
      }
    });
  }
  // Runs after both threads are joined and rethrows the first recorded failure.
  if (const auto error = failure.get()) std::rethrow_exception(error);

  logger_.debug("Segmentation completed in " + numtext::shortest(segmentationSeconds) + "s (async)");
  logger_.debug("Embedding extraction produced " + std::to_string(embeddings.size()) + " vectors in " +
                numtext::shortest(embeddingSeconds) + "s (async)");

  const PLDATransform plda(models.pldaRhoModel, models.pldaPsi);
  // No embeddings means nothing to cluster, so the run throws noSpeechDetected.
  if (embeddings.empty()) throw OfflineDiarizationError::noSpeechDetected();
  Features features;
  std::vector<std::vector<double>> rho;
  features.reserve(embeddings.size());
  rho.reserve(embeddings.size());
  for (const auto& e : embeddings) {
    // The float values are widened to double for clustering.
    features.emplace_back(e.embedding256.begin(), e.embedding256.end());
    rho.push_back(e.rho128);
  }

  // Clustering.
  const auto clusteringStart = ManagerClock::now();
  const auto training = selectTrainingEmbeddings(embeddings);
  // The selection keeps order, so when it keeps every embedding the lists
  // are used as they are instead of copied.
  const bool trainingIsAll = training.size() == embeddings.size();
  Features trainingSubset;
  std::vector<std::vector<double>> trainingRhoSubset;
  if (!trainingIsAll) {
    for (int64_t i : training) {
      trainingSubset.push_back(features[static_cast<size_t>(i)]);
      trainingRhoSubset.push_back(rho[static_cast<size_t>(i)]);
    }
  }
  const Features& trainingFeatures = trainingIsAll ? features : trainingSubset;
  const std::vector<std::vector<double>>& trainingRho = trainingIsAll ? rho : trainingRhoSubset;
  logger_.debug("Clustering will use " + std::to_string(training.size()) + "/" + std::to_string(embeddings.size()) +
                " embeddings (NaN filtered)");
  const std::vector<int64_t> initialClusters =
      trainingFeatures.size() == 1 ? std::vector<int64_t>{0}
                                   : AHCClustering().cluster(trainingFeatures, config.clustering.threshold);
  std::optional<SpeakerCountConstraints> constraints;
  // Constraints exist only when at least one count is given; they are resolved against the number
  // of training embeddings.
  if (config.clustering.numSpeakers || config.clustering.minSpeakers || config.clustering.maxSpeakers) {
    constraints = SpeakerCountConstraints::resolve(static_cast<int64_t>(trainingFeatures.size()),
                                                   config.clustering.numSpeakers, config.clustering.minSpeakers,
                                                   config.clustering.maxSpeakers);
  }
  const VBxClustering vbx(config, plda.phiParameters());
  const VBxOutput vbxOutput = vbx.refineWithConstraints(trainingRho, trainingFeatures, initialClusters, constraints);
  Features centroids = computeCentroids(trainingFeatures, vbxOutput, initialClusters);
  // If no centroid came back, one overall mean is used so assignment still labels every embedding.
  if (centroids.empty()) centroids = computeFallbackCentroids(features);
  // All embeddings are assigned, including the non-finite ones kept out of training.
  const auto assignments = assignEmbeddings(features, centroids);
  const auto chunkAssignments =
      buildChunkAssignments(segmentation, embeddings, assignments, static_cast<int64_t>(centroids.size()));
  const double clusteringSeconds = secondsSince(clusteringStart);
  // The histogram is built only for the debug log.
  std::map<int64_t, int64_t> histogram;
  for (int64_t a : assignments) histogram[a] += 1;
  std::string histogramText;
  for (const auto& [index, count] : histogram) {
    if (!histogramText.empty()) histogramText += ", ";
    histogramText += std::to_string(index) + ": " + std::to_string(count);
  }
  logger_.debug("Clustering completed in " + numtext::shortest(clusteringSeconds) + "s with " +
                std::to_string(centroids.size()) + " centroids (assignment histogram: [" + histogramText + "])");

  // Reconstruction.
  ZeroVoteReembedder::SpanEmbedder spanEmbedder;
  // The span embedder is set only when re-embedding is enabled. A standard exception becomes
  // nullopt, so reconstruction goes on without that span. It refers to audioSource, which outlives
  // buildSegments within this call.
  if (config.zeroVoteReembed.enabled) {
    auto extractor = std::make_shared<OfflineEmbeddingExtractor>(models.fbankModel, models.embeddingModel, plda, config);
    spanEmbedder = [extractor, &audioSource](double start, double end) -> std::optional<std::vector<float>> {
      try {
        return extractor->embedSpan(audioSource, start, end);
      } catch (const std::exception&) {
        return std::nullopt;
      }
    };
  }
  const OfflineReconstruction reconstruction(config);
  auto segments = reconstruction.buildSegments(segmentation, speakerWeights, chunkAssignments, centroids, spanEmbedder);
  auto speakerDatabase = reconstruction.buildSpeakerDatabase(segments);
  // The export throws on a non-finite value or a failed write, and that fails the whole run after
  // reconstruction.
  if (const auto& path = config.export_.embeddingsPath) exportEmbeddings(embeddings, assignments, *path, logger_);
  std::optional<std::vector<ChunkEmbedding>> chunkEmbeddings;
  if (config.exposeChunkEmbeddings) chunkEmbeddings = buildPublicChunkEmbeddings(embeddings, assignments, logger_);

  // Segmentation and embedding overlap in wall time, so subtracting both can go below zero.
  // Example: a 10 s run with 4 s, 5 s and 1.5 s clamps to 0.
  const double postProcessing =
      std::max(0.0, secondsSince(runStart) - segmentationSeconds - embeddingSeconds - clusteringSeconds);
  DiarizationResult result;
  result.segments = std::move(segments);
  result.speakerDatabase = std::move(speakerDatabase);
  result.chunkEmbeddings = std::move(chunkEmbeddings);
  result.timings = PipelineTimings(models.compilationDuration, audioLoadingSeconds, segmentationSeconds,
                                   embeddingSeconds, clusteringSeconds, postProcessing);
  return result;
}

}  // namespace sonavek

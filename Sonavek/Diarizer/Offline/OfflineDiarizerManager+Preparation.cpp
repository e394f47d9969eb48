// Loading and prewarming the manager's model set.
#include "Platform/Core/Error.hpp"
#include "Platform/Core/NumberText.hpp"
#include "Sonavek/Diarizer/Offline/Extraction/OfflineEmbeddingExtractor.hpp"
#include "Sonavek/Diarizer/Offline/OfflineDiarizationError.hpp"
#include "Sonavek/Diarizer/Offline/OfflineDiarizerManager.hpp"
#include "Sonavek/Shared/Catalogue/Repo.hpp"
#include "Sonavek/Shared/Download/ModelHub.hpp"
#include "Sonavek/Shared/Download/RetryPolicy.hpp"
#include "Sonavek/Shared/ML/ANEMemoryOptimizer.hpp"
#include "Sonavek/Shared/ML/MLModelConfigurationUtils.hpp"

#include <chrono>
#include <map>
#include <mutex>

namespace sonavek {

namespace {

// A single process-wide lock guards the loader override. Function-local statics are initialised on
// first use.
std::mutex& managerLoaderLock() {
  static std::mutex m;
  return m;
}

OfflineDiarizerManager::ModelLoader& managerLoaderOverride() {
  static OfflineDiarizerManager::ModelLoader loader;
  return loader;
}

// Copies the override under the lock and calls it outside, so a slow load never holds the lock. An
// empty override falls back to OfflineDiarizerModels::load.
OfflineDiarizerModels loadManagerModels(const std::filesystem::path& directory,
                                        const std::optional<platform::ml::ModelConfiguration>& configuration) {
  OfflineDiarizerManager::ModelLoader loader;
  {
    std::lock_guard lock(managerLoaderLock());
    loader = managerLoaderOverride();
  }
  if (loader) return loader(directory, configuration);
  return OfflineDiarizerModels::load(directory, configuration);
}

double preparationSeconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

// Replaces the override for every manager in the process; an empty loader restores the default
// load.
void OfflineDiarizerManager::setModelLoaderForTesting(ModelLoader loader) {
  std::lock_guard lock(managerLoaderLock());
  managerLoaderOverride() = std::move(loader);
}

// Removes the diarizer repo folder under the directory. Checking symlink_status means a dangling
// link still counts as present and gets removed. A failed removal throws a SystemError built from
// the error code.
void OfflineDiarizerManager::purgeDiarizerRepo(const std::filesystem::path& directory) {
  const auto repo = directory / folderName(Repo::diarizer);
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(repo, ec))) return;
  std::filesystem::remove_all(repo, ec);
  if (ec) throw platform::SystemError::fromErrno(ec.value(), repo.string(), false);
}

// Already-loaded models are kept unless a reload is forced, and a forced reload purges first, with
// failures only logged. If the first load fails, offline mode or a cancellation rethrows at once.
// Otherwise the cache is purged and loaded once more, and that second failure is rethrown. Both
// paths initialise before prewarming.
void OfflineDiarizerManager::prepareModels(const std::optional<std::filesystem::path>& directory,
                                           const std::optional<platform::ml::ModelConfiguration>& configuration,
                                           bool forceRedownload) {
  if (!forceRedownload && models_) {
    logger_.debug("Offline diarizer models already prepared; skipping load");
    return;
  }
  // The normalised folder is used for both purge and load, and appears in the logs.
  const std::filesystem::path folder =
      (directory ? *directory : MLModelConfigurationUtils::defaultModelsDirectory()).lexically_normal();
  if (forceRedownload) {
    try {
      purgeDiarizerRepo(folder);
    } catch (const std::exception& e) {
      logger_.warning("Failed to purge diarizer cache during forced reload: " + platform::messageOf(e));
    }
  }
  try {
    auto loaded = loadManagerModels(folder, configuration);
    // initialize takes its argument by value, so `loaded` is copied and stays available for
    // prewarming.
    initialize(loaded);
    prewarmModelsIfNeeded(loaded);
    logger_.info("Offline diarizer models loaded from " + folder.string());
    return;
  } catch (const std::exception& e) {
    logger_.error("Initial offline diarizer model load failed: " + platform::messageOf(e));
    // Deleting the cache and loading again cannot help while downloads are
    // blocked or the caller gave up: keep what is cached.
    if (ModelHub::offlineMode() || RetryPolicy::isCancellation(e)) throw;
  }
  logger_.info("Attempting fallback download and compilation");
  try {
    purgeDiarizerRepo(folder);
  } catch (const std::exception& e) {
    logger_.warning("Failed to remove cached diarizer repo before fallback: " + platform::messageOf(e));
  }
  try {
    auto loaded = loadManagerModels(folder, configuration);
    initialize(loaded);
    prewarmModelsIfNeeded(loaded);
    logger_.info("Fallback download + compile completed in " +
                 platform::numtext::format("%.2f", loaded.compilationDuration) + "s at " + folder.string());
  } catch (const std::exception& e) {
    logger_.error("Fallback offline diarizer model load failed: " + platform::messageOf(e));
    throw;
  }
}

// Prewarms each stage on its own. A standard exception from either is logged at debug level and
// not rethrown, so the other stage still runs. The timer restarts between stages.
void OfflineDiarizerManager::prewarmModelsIfNeeded(const OfflineDiarizerModels& models) const {
  namespace numtext = platform::numtext;
  auto start = std::chrono::steady_clock::now();
  try {
    if (!models.segmentationModel) throw OfflineDiarizationError::modelNotLoaded("Segmentation");
    prewarmSegmentationModel(*models.segmentationModel);
    logger_.debug("Segmentation model prewarmed in " + numtext::format("%.3f", preparationSeconds(start)) + "s");
  } catch (const std::exception& e) {
    logger_.debug("Segmentation prewarm skipped: " + platform::messageOf(e));
  }
  start = std::chrono::steady_clock::now();
  try {
    prewarmEmbeddingStack(models);
    logger_.debug("Embedding stack prewarmed in " + numtext::format("%.3f", preparationSeconds(start)) + "s");
  } catch (const std::exception& e) {
    logger_.debug("Embedding prewarm skipped: " + platform::messageOf(e));
  }
}

// Runs one prediction on a float32 array of shape [1,1,samplesPerWindow] under the "audio" key and
// discards the output.
void OfflineDiarizerManager::prewarmSegmentationModel(const platform::ml::Model& model) const {
  ANEMemoryOptimizer optimizer;
  auto silence = optimizer.createAlignedArray({1, 1, config_.samplesPerWindow()}, platform::ml::ArrayDataType::float32);
  const ZeroCopyDiarizerFeatureProvider provider(std::map<std::string, platform::ml::FeatureValue>{{"audio", silence}});
  (void)model.prediction(provider);
}

// Builds a segmentation of one chunk, one frame and one local speaker at full weight. It then runs
// the whole extractor over a window of zero samples. frameDuration is at least 1 ms, and a
// negative window length gives empty audio.
void OfflineDiarizerManager::prewarmEmbeddingStack(const OfflineDiarizerModels& models) const {
  const OfflineEmbeddingExtractor extractor(models.fbankModel, models.embeddingModel,
                                            PLDATransform(models.pldaRhoModel, models.pldaPsi), config_);
  SegmentationOutput window;
  window.logProbs = {{{0.0f}}};
  window.speakerWeights = {{{1.0f}}};
  window.numChunks = 1;
  window.numFrames = 1;
  window.numSpeakers = 1;
  window.chunkOffsets = {0.0};
  window.frameDuration = std::max(config_.segmentation.windowDurationSeconds, 0.001);
  (void)extractor.extractEmbeddings(
      std::vector<float>(static_cast<size_t>(std::max<int64_t>(config_.samplesPerWindow(), 0)), 0.0f), window);
}

}  // namespace sonavek

/*
 * Loads the diarizer's segmentation and embedding models, either through a model hub into a cache
 * folder or directly from two local paths. download resolves the folder and configuration
 * defaults, then asks the hub, or a test loader set under a lock, for every required model. On a
 * first failure it purges the cache folder and tries once more, unless offline mode is on or the
 * failure was a cancellation. The two models are then picked by file name, and a missing one fails
 * the load. The other entry points funnel into download, except the two-path load, which reads the
 * files directly.
 */
#include "Sonavek/Diarizer/Online/DiarizerModels.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Error.hpp"
#include "Sonavek/Diarizer/Core/DiarizerError.hpp"
#include "Sonavek/Shared/Download/FileDownloader.hpp"
#include "Sonavek/Shared/Download/ModelCache.hpp"
#include "Sonavek/Shared/Download/RetryPolicy.hpp"
#include "Sonavek/Shared/Logging/SystemInfo.hpp"
#include "Sonavek/Shared/Catalogue/ModelNames.hpp"
#include "Sonavek/Shared/Catalogue/Repo.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"
#include "Sonavek/Shared/ML/MLModelConfigurationUtils.hpp"

#include <chrono>
#include <mutex>

namespace sonavek {

namespace {
// Created on first use and shared by every load.
const AppLogger& diarizerModelsLogger() {
  static const AppLogger logger("DiarizerModels");
  return logger;
}
std::mutex& hubLoaderLock() {
  static std::mutex m;
  return m;
}

DiarizerModels::HubLoader& hubLoaderOverride() {
  static DiarizerModels::HubLoader loader;
  return loader;
}

// The override is copied under the lock and called outside it. A slow loader therefore does not
// hold the lock, and a concurrent replacement cannot change it mid-call.
ModelHub::LoadedModels loadOnceFromHub(Repo repo, const std::vector<std::string>& modelNames,
                                       const std::filesystem::path& cacheRoot, platform::ml::ComputeUnits computeUnits,
                                       const DiarizerModels::ProgressHandler& progressHandler) {
  DiarizerModels::HubLoader loader;
  {
    std::lock_guard lock(hubLoaderLock());
    loader = hubLoaderOverride();
  }
  if (loader) return loader(repo, modelNames, cacheRoot, computeUnits, progressHandler);
  return ModelHub::loadModelsOnce(repo, modelNames, cacheRoot, computeUnits, std::nullopt, progressHandler, {});
}

// The folder without its last component; a trailing separator does not
// count as one ("/m/set/" gives "/m").
std::filesystem::path withoutLastComponent(const std::filesystem::path& folder) {
  std::filesystem::path p = folder;
  while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p.parent_path();
}

// The repository's name with every "-coreml" taken out.
std::string purgedFolderName() {
  std::string n = name(Repo::diarizer);
  const std::string suffix = "-coreml";
  // The search resumes at the erase point, so back-to-back occurrences are removed too.
  for (size_t at = n.find(suffix); at != std::string::npos; at = n.find(suffix, at)) n.erase(at, suffix.size());
  return n;
}

}  // namespace

const std::set<std::string>& DiarizerModels::requiredModelNames() { return ModelNames::Diarizer::requiredModels(); }

std::filesystem::path DiarizerModels::defaultModelsDirectory() {
  return MLModelConfigurationUtils::defaultModelsDirectory(Repo::diarizer);
}

platform::ml::ModelConfiguration DiarizerModels::defaultConfiguration() {
  platform::ml::ModelConfiguration configuration;
  // Any value of CI, even an empty one, selects CPU and Neural Engine; otherwise all compute units
  // are allowed.
  configuration.computeUnits = platform::env::get("CI").has_value() ? platform::ml::ComputeUnits::cpuAndNeuralEngine
                                                                    : platform::ml::ComputeUnits::all;
  configuration.allowLowPrecisionAccumulationOnGPU = true;
  return configuration;
}

// An empty loader makes loadOnceFromHub fall back to the hub's own loading.
void DiarizerModels::setHubLoaderForTesting(HubLoader loader) {
  std::lock_guard lock(hubLoaderLock());
  hubLoaderOverride() = std::move(loader);
}

DiarizerModels DiarizerModels::download(const std::optional<std::filesystem::path>& folder,
                                        std::optional<platform::ml::ModelConfiguration> configuration,
                                        const ProgressHandler& progressHandler) {
  const AppLogger& logger = diarizerModelsLogger();
  logger.info("Checking for diarizer models...");
  const auto t0 = std::chrono::steady_clock::now();
  const std::filesystem::path directory = folder ? *folder : defaultModelsDirectory();
  const platform::ml::ModelConfiguration used = configuration ? *configuration : defaultConfiguration();
  const std::vector<std::string> names(requiredModelNames().begin(), requiredModelNames().end());
  // The hub gets the parent of `directory` as its cache root; the purge path below is built under
  // that same root.
  const std::filesystem::path base = withoutLastComponent(directory);
  SystemInfo::logOnce(FileDownloader::logger());

  const auto attempt = [&] {
    return loadOnceFromHub(Repo::diarizer, names, base, used.computeUnits, progressHandler);
  };
  ModelHub::LoadedModels loaded;
  bool retry = false;
  // Only the first attempt is caught; a failure of the retry propagates unchanged.
  try {
    loaded = attempt();
  } catch (const std::exception& e) {
    const std::string description = platform::messageOf(e);
    // In offline mode the original error is rethrown and nothing is purged.
    if (ModelHub::offlineMode()) {
      logger.warning("Offline mode: load failed and re-download blocked. " + description);
      throw;
    }
    // A cancellation is rethrown with the cache left in place.
    if (RetryPolicy::isCancellation(e)) {
      logger.info("Load cancelled; preserving model cache. " + description);
      throw;
    }
    logger.warning("First load failed: " + description);
    logger.info("Deleting cache and re-downloading\u2026");
    // The purged folder is the repository name with "-coreml" removed, under the hub's cache root.
    ModelCache::purgeCorruptedCache(base / purgedFolderName());
    retry = true;
  }
  // Runs outside the catch block, so the retry's own exception reaches the caller as is.
  if (retry) loaded = attempt();

  // A name absent from the hub's result yields null instead of throwing here.
  const auto take = [&](const std::string& file) -> std::shared_ptr<platform::ml::Model> {
    const auto it = loaded.find(file);
    return it == loaded.end() ? nullptr : it->second;
  };
  DiarizerModels models;
  models.segmentationModel = take("pyannote_segmentation.mlmodelc");
  models.embeddingModel = take("wespeaker_v2.mlmodelc");
  // Either model missing fails the whole load.
  if (!models.segmentationModel || !models.embeddingModel) throw DiarizerError::modelDownloadFailed();
  // The duration covers the whole load, including any purge and retry.
  models.compilationDuration = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return models;
}

DiarizerModels DiarizerModels::downloadIfNeeded(const std::optional<std::filesystem::path>& folder,
                                                std::optional<platform::ml::ModelConfiguration> configuration,
                                                const ProgressHandler& progressHandler) {
  // Same as download with the same arguments.
  return download(folder, std::move(configuration), progressHandler);
}

DiarizerModels DiarizerModels::load(const std::optional<std::filesystem::path>& folder,
                                    std::optional<platform::ml::ModelConfiguration> configuration,
                                    const ProgressHandler& progressHandler) {
  // Resolves the default folder itself; download would pick the same default when given none.
  return download(folder ? *folder : defaultModelsDirectory(), std::move(configuration), progressHandler);
}

DiarizerModels DiarizerModels::load(const std::filesystem::path& localSegmentationModel,
                                    const std::filesystem::path& localEmbeddingModel,
                                    std::optional<platform::ml::ModelConfiguration> configuration) {
  diarizerModelsLogger().info("Loading predownloaded models");
  const platform::ml::ModelConfiguration used = configuration ? *configuration : defaultConfiguration();
  const auto t0 = std::chrono::steady_clock::now();
  DiarizerModels models;
  // Load errors propagate from here, and the recorded duration covers only these two loads.
  models.segmentationModel = platform::ml::Model::load(localSegmentationModel, used);
  models.embeddingModel = platform::ml::Model::load(localEmbeddingModel, used);
  models.compilationDuration = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return models;
}

}  // namespace sonavek

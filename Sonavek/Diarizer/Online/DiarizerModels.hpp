#pragma once

#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelConfiguration.hpp"
#include "Sonavek/Shared/Download/ModelHub.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace sonavek {

/// The online diarizer's loaded model pair: the segmentation model (up to
/// three local speakers per frame of a 10 s window) and the speaker-embedding
/// model, with the seconds their preparation took.
struct DiarizerModels {
  using ProgressHandler = ModelHub::ProgressHandler;
  /// One attempt of the hub's cache load: the models of `modelNames` of
  /// `repo`, sought (and downloaded) under `cacheRoot`, keyed by file name.
  using HubLoader = std::function<ModelHub::LoadedModels(
      Repo repo, const std::vector<std::string>& modelNames, const std::filesystem::path& cacheRoot,
      platform::ml::ComputeUnits computeUnits, const ProgressHandler& progressHandler)>;

  std::shared_ptr<platform::ml::Model> segmentationModel;
  std::shared_ptr<platform::ml::Model> embeddingModel;
  double compilationDuration = 0;

  /// "pyannote_segmentation.mlmodelc" and "wespeaker_v2.mlmodelc".
  static const std::set<std::string>& requiredModelNames();
  /// The diarizer repository's folder in the model cache.
  static std::filesystem::path defaultModelsDirectory();
  /// CPU and Neural Engine when `CI` is set (even empty), else all units;
  /// low-precision accumulation allowed.
  static platform::ml::ModelConfiguration defaultConfiguration();
  /// Makes sure the pair is in the model cache (downloading what is missing)
  /// and loads it. `folder` stands for the repository's folder: the models
  /// are sought in its parent's sub-folder named after the repository's
  /// cache folder. A failed first attempt is rethrown in offline mode and on
  /// cancellation; otherwise that cache folder is purged and one second
  /// attempt made, whose failure passes unchanged. A pair missing from what
  /// the hub returned is `DiarizerError::modelDownloadFailed`. The
  /// compilation duration covers the whole operation. Only the
  /// configuration's compute units reach the hub.
  static DiarizerModels download(const std::optional<std::filesystem::path>& folder = std::nullopt,
                                 std::optional<platform::ml::ModelConfiguration> configuration = std::nullopt,
                                 const ProgressHandler& progressHandler = {});
  /// The same operation as `download`.
  static DiarizerModels downloadIfNeeded(const std::optional<std::filesystem::path>& folder = std::nullopt,
                                         std::optional<platform::ml::ModelConfiguration> configuration = std::nullopt,
                                         const ProgressHandler& progressHandler = {});
  /// `download` from `folder`, or from `defaultModelsDirectory()`.
  static DiarizerModels load(const std::optional<std::filesystem::path>& folder,
                             std::optional<platform::ml::ModelConfiguration> configuration = std::nullopt,
                             const ProgressHandler& progressHandler = {});
  /// Loads the pair from two compiled model folders, segmentation first;
  /// nothing is downloaded or compiled. Loading errors pass unchanged.
  static DiarizerModels load(const std::filesystem::path& localSegmentationModel,
                             const std::filesystem::path& localEmbeddingModel,
                             std::optional<platform::ml::ModelConfiguration> configuration = std::nullopt);

  /// Replaces the hub's single-attempt load for tests (an empty function
  /// restores it).
  static void setHubLoaderForTesting(HubLoader loader);
};

}  // namespace sonavek

#pragma once

#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelConfiguration.hpp"
#include "Sonavek/Shared/Download/ModelHub.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sonavek {

/// The models whole-recording diarization runs on: powerset segmentation,
/// filter-bank features, speaker embedding and the PLDA projection, with the
/// PLDA psi vector (VBx's phi parameters). Copies share the loaded models.
struct OfflineDiarizerModels {
  using ProgressHandler = ModelHub::ProgressHandler;
  /// One attempt of the hub's cache load (`ModelHub::loadModelsOnce`).
  using HubLoader = std::function<ModelHub::LoadedModels(
      Repo repo, const std::vector<std::string>& modelNames, const std::filesystem::path& directory,
      platform::ml::ComputeUnits computeUnits, const std::optional<std::string>& variant,
      const ProgressHandler& progressHandler)>;

  std::shared_ptr<platform::ml::Model> segmentationModel;
  std::shared_ptr<platform::ml::Model> fbankModel;
  std::shared_ptr<platform::ml::Model> embeddingModel;
  std::shared_ptr<platform::ml::Model> pldaRhoModel;
  std::vector<double> pldaPsi;
  /// Seconds `load` took until every model and the psi vector were ready.
  double compilationDuration = 0;

  /// The models root of the cache, without a repository folder.
  static std::filesystem::path defaultModelsDirectory();

  /// Makes sure the diarizer repository's offline set is in `directory`
  /// (default: `defaultModelsDirectory()`), downloading what is missing, and
  /// loads it: segmentation, embedding and PLDA projection on the
  /// configuration's compute units (all units without one), then the filter
  /// bank on the CPU alone. A group whose load fails is rethrown in offline
  /// mode and on cancellation; otherwise the repository folder is purged and
  /// the group loaded once more, its second failure passing unchanged.
  /// A model the hub did not return is `OfflineDiarizationError::
  /// modelNotLoaded` with its name. The psi vector comes from the first
  /// "plda-parameters.json" found in the directory, the repository folder,
  /// the folder of the repository's full name, or that of its folder name
  /// plus "-offline" (`processingFailed` when none holds one or it does not
  /// decode).
  static OfflineDiarizerModels load(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                    std::optional<platform::ml::ModelConfiguration> configuration = std::nullopt,
                                    const ProgressHandler& progressHandler = {});

  /// Replaces the hub's single-attempt load for tests (an empty function
  /// restores it).
  static void setHubLoaderForTesting(HubLoader loader);
};

}  // namespace sonavek

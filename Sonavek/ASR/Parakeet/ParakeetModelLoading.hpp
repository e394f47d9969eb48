#pragma once

#include "Sonavek/Shared/Download/ModelHub.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

/// The hub loads of the Parakeet model sets go through here, so that tests
/// can watch and shape them (which files, on which compute units, with which
/// variant) without a hub.
namespace sonavek::ParakeetModelLoading {

using Loader = std::function<ModelHub::LoadedModels(
    Repo repo, const std::vector<std::string>& modelNames, const std::filesystem::path& cacheRoot,
    platform::ml::ComputeUnits computeUnits, const std::optional<std::string>& variant,
    const ModelHub::ProgressHandler& progressHandler)>;

/// `ModelHub::loadModels`: fetch what is missing, load, one purge and retry.
ModelHub::LoadedModels loadModels(Repo repo, const std::vector<std::string>& modelNames,
                                  const std::filesystem::path& cacheRoot,
                                  platform::ml::ComputeUnits computeUnits,
                                  const std::optional<std::string>& variant,
                                  const ModelHub::ProgressHandler& progressHandler);
/// `ModelHub::loadModelsOnce`: the same without the recovery.
ModelHub::LoadedModels loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames,
                                      const std::filesystem::path& cacheRoot,
                                      platform::ml::ComputeUnits computeUnits,
                                      const std::optional<std::string>& variant,
                                      const ModelHub::ProgressHandler& progressHandler);

/// The cache root of a model folder: the folder's parent, a trailing
/// separator not counting as a last component ("/m/set/" gives "/m").
std::filesystem::path cacheRootOf(const std::filesystem::path& folder);

/// Replaces both loads (empty functions restore the hub's).
void setLoadersForTesting(Loader withRecovery, Loader once);

}  // namespace sonavek::ParakeetModelLoading

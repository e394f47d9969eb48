/*
 * Sends the Parakeet hub loads through optional replacement loaders held in file-level state. Each
 * call copies the current override under a mutex and runs it outside the lock, falling back to
 * `ModelHub` when the copy is empty. `setLoadersForTesting` swaps both overrides under the same
 * mutex.
 */
#include "Sonavek/ASR/Parakeet/ParakeetModelLoading.hpp"

#include <mutex>

namespace sonavek::ParakeetModelLoading {

namespace {
std::mutex m;
Loader recoveringOverride;
Loader onceOverride;

// Returning a copy keeps a loader running even if it is replaced mid-load; the lock guards only
// the copy.
Loader current(const Loader& which) {
  std::lock_guard lock(m);
  return which;
}
}  // namespace

ModelHub::LoadedModels loadModels(Repo repo, const std::vector<std::string>& modelNames,
                                  const std::filesystem::path& cacheRoot,
                                  platform::ml::ComputeUnits computeUnits,
                                  const std::optional<std::string>& variant,
                                  const ModelHub::ProgressHandler& progressHandler) {
  if (auto loader = current(recoveringOverride)) {
    return loader(repo, modelNames, cacheRoot, computeUnits, variant, progressHandler);
  }
  return ModelHub::loadModels(repo, modelNames, cacheRoot, computeUnits, variant, progressHandler);
}

ModelHub::LoadedModels loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames,
                                      const std::filesystem::path& cacheRoot,
                                      platform::ml::ComputeUnits computeUnits,
                                      const std::optional<std::string>& variant,
                                      const ModelHub::ProgressHandler& progressHandler) {
  if (auto loader = current(onceOverride)) {
    return loader(repo, modelNames, cacheRoot, computeUnits, variant, progressHandler);
  }
  // The hub's single-attempt loader takes one more argument, passed here empty.
  return ModelHub::loadModelsOnce(repo, modelNames, cacheRoot, computeUnits, variant,
                                  progressHandler, {});
}

std::filesystem::path cacheRootOf(const std::filesystem::path& folder) {
  std::filesystem::path p = folder;
  while (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  // For /m/set/, the loop's parent_path gives /m/set, which has a filename, and this gives /m; a
  // bare name such as "set" gives an empty path.
  return p.parent_path();
}

void setLoadersForTesting(Loader withRecovery, Loader once) {
  std::lock_guard lock(m);
  recoveringOverride = std::move(withRecovery);
  onceOverride = std::move(once);
}

}  // namespace sonavek::ParakeetModelLoading

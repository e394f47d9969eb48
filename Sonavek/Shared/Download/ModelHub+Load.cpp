// The one way to turn a model set into loaded models: make sure its files
// are present, validate and load the compiled models, and after a failed
// first attempt purge the model folder and try exactly once more.
#include "Sonavek/Shared/Download/ModelHub.hpp"

#include "Platform/Core/Error.hpp"
#include "Platform/Core/NumberText.hpp"
#include "Sonavek/Shared/Download/DownloadError.hpp"
#include "Sonavek/Shared/Download/FileDownloader.hpp"
#include "Sonavek/Shared/Download/ModelCache.hpp"
#include "Sonavek/Shared/Download/RetryPolicy.hpp"
#include "Sonavek/Shared/Catalogue/ModelNames.hpp"
#include "Sonavek/Shared/Logging/SystemInfo.hpp"

#include <chrono>
#include <cstdio>

namespace sonavek {

namespace fs = std::filesystem;

namespace {

const AppLogger& hubLoadLogger() { return FileDownloader::logger(); }

std::string quotedNames(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + names[i] + "\"";
  }
  return out + "]";
}

}  // namespace

ModelHub::LoadedModels ModelHub::loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames,
                                                const fs::path& directory, platform::ml::ComputeUnits computeUnits,
                                                const std::optional<std::string>& variant,
                                                const ProgressHandler& progressHandler, std::stop_token stop) {
  SystemInfo::logOnce(hubLoadLogger());
  {
    std::error_code ec;
    fs::create_directories(directory, ec);
    if (ec) throw platform::SystemError::fromErrno(ec.value(), directory.string(), false);
  }
  const std::string folder = folderName(repo);
  const fs::path modelFolder = directory / folder;
  std::set<std::string> required;
  for (const auto& name : ModelNames::getRequiredModelNames(repo, variant)) required.insert(name);
  std::set<std::string> extra;
  for (const auto& name : modelNames) {
    if (!required.count(name)) extra.insert(name);
  }
  std::set<std::string> all = required;
  all.insert(extra.begin(), extra.end());

  const std::vector<std::string> missing = ModelCache::missingModels(modelFolder, all);
  if (missing.empty()) {
    hubLoadLogger().info("Found " + folder + " locally, no download needed");
    if (progressHandler) progressHandler(DownloadProgress{0.5, DownloadPhase::downloading(0, 0)});
  } else if (offlineMode()) {
    hubLoadLogger().error("Offline mode: required models missing at " + modelFolder.string() + ": " + quotedNames(missing));
    throw DownloadError::modelMissing(folder, missing);
  } else {
    hubLoadLogger().info("Models not found in cache at " + modelFolder.string());
    download(repo, directory, variant, extra, progressHandler, std::nullopt, stop);
  }

  platform::ml::ModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  configuration.allowLowPrecisionAccumulationOnGPU = true;

  LoadedModels result;
  const size_t n = modelNames.size();
  for (size_t i = 0; i < n; ++i) {
    const std::string& name = modelNames[i];
    const fs::path modelPath = modelFolder / name;
    ModelCache::validateCompiledModelLayout(modelPath, name);
    if (progressHandler) {
      progressHandler(DownloadProgress{0.5 + 0.5 * static_cast<double>(i) / static_cast<double>(n),
                                       DownloadPhase::compiling(name)});
    }
    const auto start = std::chrono::steady_clock::now();
    auto model = platform::ml::Model::load(modelPath, configuration);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    result[name] = std::move(model);
    hubLoadLogger().info("Compiled model " + name + " in " + platform::numtext::format("%.2f", ms) + " ms :: " +
                     SystemInfo::summary());
  }
  if (progressHandler) progressHandler(DownloadProgress{1.0, DownloadPhase::compiling("")});
  return result;
}

ModelHub::LoadedModels ModelHub::loadModels(Repo repo, const std::vector<std::string>& modelNames,
                                            const fs::path& directory, platform::ml::ComputeUnits computeUnits,
                                            const std::optional<std::string>& variant,
                                            const ProgressHandler& progressHandler, std::stop_token stop) {
  SystemInfo::logOnce(hubLoadLogger());
  std::exception_ptr first;
  try {
    return loadModelsOnce(repo, modelNames, directory, computeUnits, variant, progressHandler, stop);
  } catch (...) {
    first = std::current_exception();
  }
  const std::string description = detail::messageOfUnderlying(first);
  if (offlineMode()) {
    hubLoadLogger().warning("Offline mode: load failed and re-download blocked. " + description);
    std::rethrow_exception(first);
  }
  if (RetryPolicy::isCancellation(first)) {
    hubLoadLogger().info("Load cancelled; preserving model cache. " + description);
    std::rethrow_exception(first);
  }
  hubLoadLogger().warning("First load failed: " + description);
  hubLoadLogger().info("Deleting cache and re-downloading\u2026");
  first = nullptr;
  ModelCache::purgeCorruptedCache(directory / folderName(repo));
  return loadModelsOnce(repo, modelNames, directory, computeUnits, variant, progressHandler, stop);
}

}  // namespace sonavek

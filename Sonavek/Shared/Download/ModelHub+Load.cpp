// The one way to turn a model set into loaded models: make sure its files
// are present, validate and load the compiled models, and after a failed
// first attempt fetch the whole set again beside the old one, swap it in,
// and try exactly once more.
#include "Sonavek/Shared/Download/ModelHub.hpp"

#include "Platform/Core/Error.hpp"
#include "Platform/Core/NumberText.hpp"
#include "Platform/Core/Environment.hpp"
#include "Sonavek/Shared/Download/DownloadError.hpp"
#include "Sonavek/Shared/Download/FileDownloader.hpp"
#include "Sonavek/Shared/Download/ModelCache.hpp"
#include "Sonavek/Shared/Download/RetryPolicy.hpp"
#include "Sonavek/Shared/Catalogue/ModelNames.hpp"
#include "Sonavek/Shared/Logging/SystemInfo.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>

namespace sonavek {

namespace fs = std::filesystem;

namespace {

// Uses the downloader's logger, so load and download lines share one category.
const AppLogger& hubLoadLogger() { return FileDownloader::logger(); }

// ["a", "b"] becomes the text ["a", "b"] with each name quoted; an empty list gives "[]".
std::string quotedNames(const std::vector<std::string>& names) {
  std::string out = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += "\"" + names[i] + "\"";
  }
  return out + "]";
}

}  // namespace

// A single attempt with no recovery; whether the failure came at load time is discarded.
ModelHub::LoadedModels ModelHub::loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames,
                                                const fs::path& directory, platform::ml::ComputeUnits computeUnits,
                                                const std::optional<std::string>& variant,
                                                const ProgressHandler& progressHandler, std::stop_token stop) {
  bool loading = false;
  return attemptLoad(repo, modelNames, directory, computeUnits, variant, progressHandler, stop, loading);
}

// Sets `loading` only once every file is present, so callers can tell a failed fetch from a broken
// set.
ModelHub::LoadedModels ModelHub::attemptLoad(Repo repo, const std::vector<std::string>& modelNames,
                                             const fs::path& directory, platform::ml::ComputeUnits computeUnits,
                                             const std::optional<std::string>& variant,
                                             const ProgressHandler& progressHandler, std::stop_token stop,
                                             bool& loading) {
  SystemInfo::logOnce(hubLoadLogger());
  {
    std::error_code ec;
    // An existing directory is not an error; any other failure throws with its errno.
    fs::create_directories(directory, ec);
    if (ec) throw platform::SystemError::fromErrno(ec.value(), directory.string(), false);
  }
  const std::string folder = folderName(repo);
  const fs::path modelFolder = directory / folder;
  std::set<std::string> required;
  for (const auto& name : ModelNames::getRequiredModelNames(repo, variant)) required.insert(name);
  // Example: required {a, b} and modelNames [b, c] give extra {c} and all {a, b, c}. Only the
  // extras are handed to the download.
  std::set<std::string> extra;
  for (const auto& name : modelNames) {
    if (!required.count(name)) extra.insert(name);
  }
  std::set<std::string> all = required;
  all.insert(extra.begin(), extra.end());

  // Presence covers the required names too, so any gap triggers a full download even when only
  // listed names would be loaded.
  const std::vector<std::string> missing = ModelCache::missingModels(modelFolder, all);
  if (missing.empty()) {
    hubLoadLogger().info("Found " + folder + " locally, no download needed");
    // Half the progress range is treated as done when nothing needs fetching.
    if (progressHandler) progressHandler(DownloadProgress{0.5, DownloadPhase::downloading(0, 0)});
  } else if (offlineMode()) {
    hubLoadLogger().error("Offline mode: required models missing at " + modelFolder.string() + ": " + quotedNames(missing));
    throw DownloadError::modelMissing(folder, missing);
  } else {
    hubLoadLogger().info("Models not found in cache at " + modelFolder.string());
    download(repo, directory, variant, extra, progressHandler, std::nullopt, stop);
  }

  // Set before any validation, so a validation or load error is classed as a failure of the cached
  // set.
  loading = true;  // every file is present: what fails now is the set itself
  platform::ml::ModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  configuration.allowLowPrecisionAccumulationOnGPU = true;

  LoadedModels result;
  const size_t n = modelNames.size();
  // Only modelNames are loaded. With n = 4, model i = 2 reports 0.5 + 0.5 * 2 / 4 = 0.75; 1.0 is
  // reported only after the loop, also when n is 0.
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
    // A name listed twice is loaded twice, and the later model replaces the earlier one.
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
  bool loading = false;
  try {
    // Any exception is captured. recoverFailedLoad then either throws or replaces the set, and the
    // retry below runs without recovery, so its error propagates unchanged.
    return attemptLoad(repo, modelNames, directory, computeUnits, variant, progressHandler, stop, loading);
  } catch (...) {
    first = std::current_exception();
  }
  recoverFailedLoad(first, loading, repo, directory, variant, modelNames, progressHandler, stop);
  return loadModelsOnce(repo, modelNames, directory, computeUnits, variant, progressHandler, stop);
}

void ModelHub::loadWithRecovery(Repo repo, const fs::path& directory, const std::optional<std::string>& variant,
                                const std::vector<std::string>& modelNames, const std::function<void()>& load,
                                const ProgressHandler& progressHandler, std::stop_token stop) {
  // Any failure of the caller's load counts as a load-time failure. The second call below is not
  // guarded.
  try {
    load();
    return;
  } catch (...) {
    // The files were all there: what failed is the cached set itself.
    recoverFailedLoad(std::current_exception(), true, repo, directory, variant, modelNames, progressHandler, stop);
  }
  load();
}

void ModelHub::recoverFailedLoad(std::exception_ptr first, bool firstWhileLoading, Repo repo, const fs::path& directory,
                                 const std::optional<std::string>& variant, const std::vector<std::string>& modelNames,
                                 const ProgressHandler& progressHandler, std::stop_token stop) {
  // Computed once so that every branch logs the first failure's underlying message.
  const std::string description = detail::messageOfUnderlying(first);
  if (offlineMode()) {
    hubLoadLogger().warning("Offline mode: load failed and re-download blocked. " + description);
    // Offline, the original error is rethrown and the cache is left untouched.
    std::rethrow_exception(first);
  }
  if (RetryPolicy::isCancellation(first)) {
    hubLoadLogger().info("Load cancelled; preserving model cache. " + description);
    // Cancellation never deletes or replaces the cache.
    std::rethrow_exception(first);
  }
  hubLoadLogger().warning("First load failed: " + description);
  hubLoadLogger().info("Deleting cache and re-downloading\u2026");
  // The set is fetched again into a folder of its own and swapped in only
  // once complete: a machine that cannot reach the hub keeps what it had,
  // vocabulary included, instead of being left with nothing.
  try {
    replaceWithFreshDownload(repo, directory, variant, modelNames, progressHandler, stop);
  } catch (...) {
    const std::exception_ptr second = std::current_exception();
    // A set that was there but broken: both causes matter to whoever reads
    // the error. A set that could not be fetched the first time failed
    // for the same reason twice.
    if (firstWhileLoading && !RetryPolicy::isCancellation(second)) throw ModelRecoveryError(first, second);
    throw;
  }
}

// Downloads into a unique staging folder, moves the old set aside, renames the new set into place,
// and then purges the old one. A failure before the swap leaves the old set where it was.
void ModelHub::replaceWithFreshDownload(Repo repo, const fs::path& directory, const std::optional<std::string>& variant,
                                        const std::vector<std::string>& modelNames,
                                        const ProgressHandler& progressHandler, std::stop_token stop) {
  const std::string folder = folderName(repo);
  std::set<std::string> required;
  for (const auto& name : ModelNames::getRequiredModelNames(repo, variant)) required.insert(name);
  std::set<std::string> extra;
  for (const auto& name : modelNames) {
    if (!required.count(name)) extra.insert(name);
  }
  // The folder name may have parts ("nemotron-streaming/560ms"); the
  // staging and set-aside folders sit flat beside the others.
  std::string flat = folder;
  // "nemotron-streaming/560ms" becomes "nemotron-streaming-560ms", and the uuid keeps each run's
  // folders distinct.
  std::replace(flat.begin(), flat.end(), '/', '-');
  const fs::path staging = directory / (".redownload-" + flat + "-" + platform::uuidString());
  // Removes the staging folder on every exit, whether the download failed or the swap succeeded;
  // removal errors are ignored.
  struct StagingGuard {
    fs::path path;
    ~StagingGuard() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } guard{staging};
  // The rename below expects the set at staging / folder.
  download(repo, staging, variant, extra, progressHandler, std::nullopt, stop);

  const fs::path modelFolder = directory / folder;
  const fs::path replaced = directory / (".replaced-" + flat + "-" + platform::uuidString());
  std::error_code ec;
  fs::rename(modelFolder, replaced, ec);
  // A missing old set is fine; there is then nothing to put back.
  if (ec && ec != std::errc::no_such_file_or_directory)
    throw platform::SystemError::fromErrno(ec.value(), modelFolder.string(), false);
  fs::rename(staging / folder, modelFolder, ec);
  if (ec) {
    // The code is kept because the restoring rename overwrites ec, and a failed restore is not
    // reported.
    const int err = ec.value();
    fs::rename(replaced, modelFolder, ec);  // put the old set back
    throw platform::SystemError::fromErrno(err, modelFolder.string(), false);
  }
  // Purging never throws, so a set-aside folder that cannot be deleted does not fail the load.
  ModelCache::purgeCorruptedCache(replaced);
}

}  // namespace sonavek

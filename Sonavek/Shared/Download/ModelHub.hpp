#pragma once

#include "Platform/ML/Model.hpp"
#include "Platform/Net/HttpClient.hpp"
#include "Sonavek/Shared/Download/DownloadProgress.hpp"
#include "Sonavek/Shared/Download/HubSession.hpp"
#include "Sonavek/Shared/Catalogue/Repo.hpp"

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <vector>

namespace sonavek {

/// How every engine of the package gets its model files: the download of a
/// model set (the files a repository needs for a variant) into its folder of
/// the model cache, the download of one folder of a repository, and the load
/// of a model set with one purge-and-retry after a failed first attempt.
///
/// A model set lives in the cache root joined with `folderName(repo)`; files
/// are stored there by their path inside the repository, without the
/// repository's sub-path. A listed path that is absolute, has a ".."
/// component or would land outside that folder is refused
/// (`DownloadError::invalidArtifact`) before anything is written.
///
/// The progress handler may be called from any thread.
struct ModelHub {
  using ProgressHandler = std::function<void(const DownloadProgress&)>;
  using LoadedModels = std::map<std::string, std::shared_ptr<platform::ml::Model>>;

  /// Turns download facts into progress values.
  struct ProgressReporter {
    ProgressHandler handler;
    /// The share of the whole 0-to-1 progress the download phase fills.
    double downloadPhaseWeight = 1.0;

    void report(double fraction, DownloadPhase phase) const;
    /// The byte callback for file `fileIndex` of `totalFiles`, or none
    /// without a handler. Its second argument is ignored.
    std::function<void(int64_t, int64_t)> liveBytesCallback(int64_t baseBytes, int64_t totalBytes, int fileIndex,
                                                            int totalFiles) const;
  };

  /// The process-wide offline switch (the hub client's): while on, every
  /// operation that would use the network fails at once with
  /// `DownloadError::networkDisabled`.
  static bool offlineMode();
  static void setOfflineMode(bool on);

  /// The shared hub session.
  static HubSession& session();

  /// One GET with the access token on the shared session; no status check,
  /// no retry.
  static platform::net::HttpResponse fetchWithAuth(const platform::net::Url& url, std::stop_token stop = {});

  /// The body of `url` with the data fetch's checks and retries.
  static std::vector<uint8_t> fetchFile(const platform::net::Url& url, const std::string& description,
                                        int maxAttempts, double minBackoff, std::stop_token stop = {});

  /// Downloads the model set of `repo` (its required names for `variant` and
  /// `additionalModelNames`) into `cacheRoot`/`folderName(repo)`. On return
  /// every one of those names exists there. When it fails, the folders it
  /// made are removed again unless they hold something (a partial file to
  /// resume from); folders that were there before are left as they are.
  static void download(Repo repo, const std::filesystem::path& cacheRoot,
                       const std::optional<std::string>& variant = std::nullopt,
                       const std::set<std::string>& additionalModelNames = {},
                       const ProgressHandler& progressHandler = {},
                       const std::optional<HubSessionConfiguration>& configuration = std::nullopt,
                       std::stop_token stop = {});

  /// Downloads every file under `subdirectory` of the repository into
  /// `destination` (keeping the repository path), skipping the entries for
  /// which `shouldSkip` returns true.
  static void downloadSubdirectory(Repo repo, const std::string& subdirectory,
                                   const std::filesystem::path& destination,
                                   const ProgressHandler& progressHandler = {},
                                   const std::function<bool(const std::string&)>& shouldSkip = {},
                                   std::stop_token stop = {});

  /// Deletes the model folder of `repo`; never fails.
  static void clearCache(Repo repo, const std::filesystem::path& cacheRoot);
  /// Deletes "Sonavek/Models" in the application-support folder and the
  /// synthesis cache root (`TtsCacheDirectory::rootPath()`); never fails.
  static void clearAllCaches();

  /// Makes sure the set's files are present (downloading what is missing),
  /// then validates and loads each of `modelNames` (compiled ".mlmodelc"
  /// folders) with one configuration. When that fails for any reason but
  /// cancellation or offline mode, the whole set is downloaded again into a
  /// fresh folder, which replaces the model folder only once complete, and
  /// the load is tried once more. When that download fails, the model folder
  /// stays as it was and the error is the download's, or, when the files
  /// were present but failed to load, a `ModelRecoveryError` holding both.
  static LoadedModels loadModels(Repo repo, const std::vector<std::string>& modelNames,
                                 const std::filesystem::path& directory, platform::ml::ComputeUnits computeUnits,
                                 const std::optional<std::string>& variant = std::nullopt,
                                 const ProgressHandler& progressHandler = {}, std::stop_token stop = {});

  /// For engines that read a model folder of their own: runs `load` (which
  /// reads the set of `repo` under `directory`, its files all present) and,
  /// when it fails, recovers as `loadModels` does: in offline mode, or on a
  /// cancellation, the error is thrown and the cache stays whole; otherwise
  /// the whole set is downloaded again into a fresh folder that replaces the
  /// model folder only once complete, and `load` runs once more. A failed
  /// download leaves the model folder as it was and throws a
  /// `ModelRecoveryError` holding both errors (a cancellation as itself).
  /// `modelNames` are the files the set must hold beyond the variant's
  /// required ones.
  static void loadWithRecovery(Repo repo, const std::filesystem::path& directory,
                               const std::optional<std::string>& variant, const std::vector<std::string>& modelNames,
                               const std::function<void()>& load, const ProgressHandler& progressHandler = {},
                               std::stop_token stop = {});

  /// One attempt of `loadModels`, without its purge and retry; for callers
  /// that run their own recovery.
  static LoadedModels loadModelsOnce(Repo repo, const std::vector<std::string>& modelNames,
                                     const std::filesystem::path& directory, platform::ml::ComputeUnits computeUnits,
                                     const std::optional<std::string>& variant,
                                     const ProgressHandler& progressHandler, std::stop_token stop);

 private:
  /// `download` into its model folder, which exists.
  static void downloadInto(Repo repo, const std::filesystem::path& modelFolder,
                           const std::optional<std::string>& variant, const std::set<std::string>& additionalModelNames,
                           const ProgressHandler& progressHandler,
                           const std::optional<HubSessionConfiguration>& configuration, std::stop_token stop);
  /// `loadModelsOnce`; `loading` tells whether it got past the download.
  static LoadedModels attemptLoad(Repo repo, const std::vector<std::string>& modelNames,
                                  const std::filesystem::path& directory, platform::ml::ComputeUnits computeUnits,
                                  const std::optional<std::string>& variant, const ProgressHandler& progressHandler,
                                  std::stop_token stop, bool& loading);
  /// After a failed first attempt (`first`): the logs, the offline and
  /// cancellation exits, and the fresh download swapped in; returns when a
  /// second attempt may run. `firstWhileLoading`: the files were present.
  static void recoverFailedLoad(std::exception_ptr first, bool firstWhileLoading, Repo repo,
                                const std::filesystem::path& directory, const std::optional<std::string>& variant,
                                const std::vector<std::string>& modelNames, const ProgressHandler& progressHandler,
                                std::stop_token stop);
  /// Downloads the set into a fresh folder beside the model folder and
  /// swaps it in; the model folder is untouched when this throws.
  static void replaceWithFreshDownload(Repo repo, const std::filesystem::path& directory,
                                       const std::optional<std::string>& variant,
                                       const std::vector<std::string>& modelNames,
                                       const ProgressHandler& progressHandler, std::stop_token stop);
};

}  // namespace sonavek

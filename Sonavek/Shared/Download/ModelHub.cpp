/*
 * Downloads model sets and single repository folders from the hub into local folders, reporting
 * progress, and refuses any listed path that would land outside the target folder. `download`
 * records which folders on the way to the model folder it has to create, then hands over to
 * `downloadInto`. That lists the repository tree through HFTreeLister, filtered by the required
 * model names, and checks every destination with `safeDestination`. It then fetches each file
 * through FileDownloader::ensure and finally verifies the required names with ModelCache. If
 * anything throws, the empty folders it created are removed again. `downloadSubdirectory` follows
 * the same list, check and fetch path for one folder, but without folder cleanup or a final check.
 */
#include "Sonavek/Shared/Download/ModelHub.hpp"
#include "Sonavek/TTS/Shared/TtsCacheDirectory.hpp"

#include "Platform/Core/Environment.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"
#include "Sonavek/Shared/Download/DownloadError.hpp"
#include "Sonavek/Shared/Download/FileDownloader.hpp"
#include "Sonavek/Shared/Download/HFClient.hpp"
#include "Sonavek/Shared/Download/HFTreeLister.hpp"
#include "Sonavek/Shared/Download/ModelCache.hpp"
#include "Sonavek/Shared/Catalogue/ModelNames.hpp"

#include <algorithm>
#include <iterator>
#include <limits>

namespace sonavek {

namespace fs = std::filesystem;
namespace net = platform::net;

namespace {

// Hub messages go to the same logger as the per-file download messages.
const AppLogger& hubLogger() { return FileDownloader::logger(); }

// rfind starting at index 0 can only match at the very start, so this is a prefix test that never
// scans the rest of the string.
bool startsWith(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }
bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// "a/b/c.json" gives "c.json"; a path without any slash comes back whole.
std::string lastComponent(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A negative size from the listing counts as zero bytes, so it can neither lower a total nor move
// progress backwards.
int64_t counted(int64_t size) { return size < 0 ? 0 : size; }

// Clamps at the int64 maximum instead of overflowing when b is positive: max - 1 plus 5 gives max.
int64_t saturatingSum(int64_t a, int64_t b) {
  if (b > 0 && a > std::numeric_limits<int64_t>::max() - b) return std::numeric_limits<int64_t>::max();
  return a + b;
}

/// The share of a download done after `filesDone` of `files`: by bytes, or
/// by file count when the listing gave no sizes.
double finishedFraction(int64_t finishedBytes, int64_t totalBytes, int filesDone, int files) {
  // When any size is known, progress is by bytes: 300 of 1200 bytes gives 0.25. The result is
  // clamped to 1 in case the files outgrow their listed sizes.
  if (totalBytes >= 1) return std::min(1.0, static_cast<double>(finishedBytes) / static_cast<double>(totalBytes));
  // Progress by count: 3 of 4 files gives 0.75. Both callers reach this only from inside their
  // file loop, where files is at least 1.
  return std::min(1.0, static_cast<double>(filesDone) / static_cast<double>(files));
}

/// Where a listed file goes inside `root`. The listing comes from a server:
/// a path that is absolute, climbs with "..", or would otherwise end up
/// outside `root` is refused, so that nothing is ever written or replaced
/// outside the model folder.
fs::path safeDestination(const fs::path& root, const std::string& localPath, const std::string& listedPath) {
  // The error is built only when a check actually fails.
  const auto refuse = [&] {
    return DownloadError::invalidArtifact(listedPath, "listed path is absolute or leaves the model folder");
  };
  const fs::path rel(localPath);
  // Besides empty and absolute paths, this refuses paths with only a root name or root directory,
  // which are not absolute on every platform.
  if (localPath.empty() || rel.is_absolute() || rel.has_root_directory() || rel.has_root_name()) throw refuse();
  // Any ".." component is refused outright, even one that would cancel out, as in "a/../b".
  for (const auto& part : rel) {
    if (part == "..") throw refuse();
  }
  const fs::path base = root.lexically_normal();
  const fs::path joined = (root / rel).lexically_normal();
  const fs::path inside = joined.lexically_relative(base);
  // Relative to the normalized root, a path that is empty, "." (the root itself) or starts with
  // ".." names no file inside the root.
  if (inside.empty() || inside == "." || *inside.begin() == "..") throw refuse();
  // Returns the join without normalizing it; the checks above keep it under root.
  return root / rel;
}

/// Removes the folders of `made` (deepest first, the model folder leading)
/// that are empty, and the empty folders inside the model folder, all made
/// by the same failed download when it made the model folder itself. Stops
/// at the first folder that is not empty.
void removeEmptyFoldersMade(const std::vector<fs::path>& made) {
  // An empty list means the model folder already existed, so neither it nor its contents are
  // touched.
  if (made.empty()) return;
  std::error_code ec;
  std::vector<fs::path> inside;
  // Every call here takes an error_code and cannot throw, which matters because this runs while
  // another exception is on its way out; iteration stops at the first error.
  for (fs::recursive_directory_iterator it(made.front(), ec), end; !ec && it != end; it.increment(ec)) {
    // symlink_status keeps a symlink that points to a directory out of the list, so only real
    // folders are removed.
    if (it->symlink_status(ec).type() == fs::file_type::directory) inside.push_back(it->path());
  }
  // Deeper paths first: a folder is emptied of its sub-folders before it is tried.
  std::sort(inside.begin(), inside.end(), [](const fs::path& a, const fs::path& b) {
    // Sorted by component count, so "m/a/b" (3 components) comes before "m/a" (2).
    return std::distance(a.begin(), a.end()) > std::distance(b.begin(), b.end());
  });
  for (const auto& p : inside) fs::remove(p, ec);  // fails, harmlessly, on a folder that holds anything
  for (const auto& p : made) {
    // made runs from the model folder up through its new parents; once one cannot be removed, none
    // of its parents can be empty either.
    if (!fs::remove(p, ec) || ec) return;
  }
}

}  // namespace

// ---- progress ---------------------------------------------------------------

void ModelHub::ProgressReporter::report(double fraction, DownloadPhase phase) const {
  // Without a handler the progress value is dropped.
  if (handler) handler(DownloadProgress{fraction, std::move(phase)});
}

std::function<void(int64_t, int64_t)> ModelHub::ProgressReporter::liveBytesCallback(int64_t baseBytes,
                                                                                     int64_t totalBytes, int fileIndex,
                                                                                     int totalFiles) const {
  // With no listener, an empty function is returned.
  if (!handler) return {};
  // Copies the handler and weight into the callback so it keeps working after the reporter is
  // gone.
  return [handler = handler, weight = downloadPhaseWeight, baseBytes, totalBytes, fileIndex, totalFiles](
             int64_t bytes, int64_t) {
    // Without any known total, bytes give no fraction; the per-file reports carry progress
    // instead.
    if (totalBytes < 1) return;
    double f = 1.0;
    // baseBytes covers the files already finished: 400 done plus 100 bytes of this file out of
    // 1000 gives 0.5, and weight 0.5 turns that into 0.25.
    if (totalFiles >= 1) {
      f = std::min(1.0, static_cast<double>(saturatingSum(baseBytes, bytes)) / static_cast<double>(totalBytes));
    }
    // fileIndex is zero-based here, while the per-file reports use the one-based file number.
    handler(DownloadProgress{weight * f, DownloadPhase::downloading(fileIndex, totalFiles)});
  };
}

// ---- switches and single fetches --------------------------------------------

bool ModelHub::offlineMode() { return HFClient::offlineMode(); }
void ModelHub::setOfflineMode(bool on) { HFClient::setOfflineMode(on); }
// The hub client's process-wide session.
HubSession& ModelHub::session() { return HFClient::session(); }

net::HttpResponse ModelHub::fetchWithAuth(const net::Url& url, std::stop_token stop) {
  // Offline mode is checked before a request is built, so no network call is made.
  if (offlineMode()) throw DownloadError::networkDisabled("fetchWithAuth(" + url.string() + ")");
  return session().data(HFClient::makeRequest(url), stop);
}

std::vector<uint8_t> ModelHub::fetchFile(const net::Url& url, const std::string& description, int maxAttempts,
                                         double minBackoff, std::stop_token stop) {
  if (offlineMode()) throw DownloadError::networkDisabled("fetchFile(" + description + ")");
  return FileDownloader::fetchData(url, description, maxAttempts, minBackoff, std::nullopt, stop);
}

// ---- model-set download ------------------------------------------------------

void ModelHub::download(Repo repo, const fs::path& cacheRoot, const std::optional<std::string>& variant,
                        const std::set<std::string>& additionalModelNames, const ProgressHandler& progressHandler,
                        const std::optional<HubSessionConfiguration>& configuration, std::stop_token stop) {
  const std::string folder = folderName(repo);
  if (offlineMode()) throw DownloadError::networkDisabled("download(" + folder + ")");
  hubLogger().info("Downloading " + folder + " from HuggingFace...");

  const fs::path modelFolder = cacheRoot / folder;
  // A failed download takes back the folders it made that are still empty;
  // resume data (".partial" files) and folders that were there stay.
  std::vector<fs::path> made;
  {
    std::error_code ec;
    // Walks up from the model folder and records each folder that does not exist yet. With "/c"
    // present and the model folder "/c/m", made is {"/c/m"}.
    for (fs::path p = modelFolder; p.has_relative_path(); p = p.parent_path()) {
      // A dangling symlink, or an error reading the status, also ends the walk, so such paths are
      // never recorded for removal.
      if (fs::symlink_status(p, ec).type() != fs::file_type::not_found) break;
      made.push_back(p);
    }
    // The error_code form sends a failure through the cleanup of folders that were only partly
    // created.
    fs::create_directories(modelFolder, ec);
    if (ec) {
      removeEmptyFoldersMade(made);
      throw platform::SystemError::fromErrno(ec.value(), modelFolder.string(), false);
    }
  }
  try {
    downloadInto(repo, modelFolder, variant, additionalModelNames, progressHandler, configuration, stop);
  } catch (...) {
    removeEmptyFoldersMade(made);
    throw;
  }
}

void ModelHub::downloadInto(Repo repo, const fs::path& modelFolder, const std::optional<std::string>& variant,
                            const std::set<std::string>& additionalModelNames, const ProgressHandler& progressHandler,
                            const std::optional<HubSessionConfiguration>& configuration, std::stop_token stop) {
  const std::string folder = folderName(repo);
  std::optional<HubSession> own;
  // With a configuration, the listing runs on its own session for this call only; otherwise it
  // uses the shared session.
  if (configuration) own.emplace(*configuration);
  const HubSession& listingSession = own ? *own : session();
  // Weight 0.5: progress reported from this download never goes above 0.5.
  const ProgressReporter reporter{progressHandler, 0.5};
  reporter.report(0.0, DownloadPhase::listing());

  const std::optional<std::string> sub = subPath(repo);
  std::set<std::string> required;
  for (const auto& name : ModelNames::getRequiredModelNames(repo, variant)) required.insert(name);
  // The set merges required and additional names, so a name given twice is fetched once.
  required.insert(additionalModelNames.begin(), additionalModelNames.end());
  std::vector<std::string> prefixes;
  // Each name becomes a folder prefix. With sub "models", "Enc.mlmodelc" becomes
  // "models/Enc.mlmodelc/".
  for (const auto& n : required) prefixes.push_back(sub ? *sub + "/" + n + "/" : n + "/");
  const auto startsWithPrefix = [&](const std::string& s) {
    return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return startsWith(s, p); });
  };
  const auto leadsToPrefix = [&](const std::string& dir) {
    // True for folders above a prefix, such as "models" for "models/Enc.mlmodelc/", so the lister
    // descends toward the required folders.
    return std::any_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return startsWith(p, dir + "/"); });
  };

  const HFTreeLister::Include include = [&](const std::string& path, bool isDirectory) {
    if (sub) {
      // With a sub-path, any folder under it is entered, along with folders on the way to a
      // required name.
      if (isDirectory) return path == *sub || startsWith(path, *sub + "/") || startsWithPrefix(path) || leadsToPrefix(path);
      if (!startsWith(path, *sub + "/")) return false;
      // Inside the sub-path, ".json", ".model" and ".bin" files are always taken, plus anything
      // under a required name. With no names required, everything under the sub-path is taken.
      return endsWith(path, ".json") || endsWith(path, ".model") || prefixes.empty() || startsWithPrefix(path) ||
             endsWith(path, ".bin");
    }
    if (isDirectory) return prefixes.empty() || startsWithPrefix(path) || leadsToPrefix(path);
    // With no names required, everything is taken. Otherwise the required folders are taken, plus
    // ".json" and ".txt" files in any folder the filter lets the lister enter.
    return prefixes.empty() || startsWithPrefix(path) || endsWith(path, ".json") || endsWith(path, ".txt");
  };
  // The same fetch serves both the main listing and any root listing.
  const auto fetch = HFTreeLister::fetch(listingSession, stop);
  const std::string remote = remotePath(repo);
  std::vector<RemoteFile> files = HFTreeLister::listTree(remote, sub.value_or(""), include, fetch);

  if (sub) {
    // Names such as a vocabulary may live at the repository root only.
    std::set<std::string> found;
    // Files are matched by last component, so "vocab.json" counts as found wherever it was listed.
    for (const auto& f : files) found.insert(lastComponent(f.path));
    std::set<std::string> wanted;
    for (const auto& n : required) {
      // Compiled model folders are expected in the sub-path and never looked up at the root; only
      // plain files that are still missing are.
      if (!endsWith(n, ".mlmodelc") && !endsWith(n, ".mlpackage") && !found.count(lastComponent(n))) wanted.insert(n);
    }
    if (!wanted.empty()) {
      const HFTreeLister::Include rootFiles = [&](const std::string& path, bool isDirectory) {
        return !isDirectory && wanted.count(lastComponent(path)) > 0;
      };
      // Root files do not start with the sub-path, so they keep their full path and land at the
      // top of the model folder.
      auto more = HFTreeLister::listTree(remote, "", rootFiles, fetch);
      files.insert(files.end(), more.begin(), more.end());
    }
  }

  // Every destination is checked before the first byte is written.
  std::vector<fs::path> destinations;
  destinations.reserve(files.size());
  for (const auto& f : files) {
    // The sub-path is stripped: with sub "models", "models/a/b.bin" is stored as "a/b.bin".
    const std::string local = (sub && startsWith(f.path, *sub + "/")) ? f.path.substr(sub->size() + 1) : f.path;
    // The first unsafe path throws before any file is fetched.
    destinations.push_back(safeDestination(modelFolder, local, f.path));
  }

  hubLogger().info("Found " + std::to_string(files.size()) + " files to download");
  int64_t totalBytes = 0;
  for (const auto& f : files) totalBytes = saturatingSum(totalBytes, counted(f.size));
  int64_t finishedBytes = 0;
  const int n = static_cast<int>(files.size());
  for (int i = 0; i < n; ++i) {
    const RemoteFile& file = files[static_cast<size_t>(i)];
    const auto outcome = FileDownloader::ensure(file, remote, destinations[static_cast<size_t>(i)], modelFolder, configuration,
                                                reporter.liveBytesCallback(finishedBytes, totalBytes, i, n), stop);
    // Added even for a file that was already present, so the next report includes its bytes.
    finishedBytes = saturatingSum(finishedBytes, counted(file.size));
    // A file that was already there gets no log line and no per-file report of its own.
    if (outcome != FileDownloader::Outcome::downloaded) continue;
    const int number = i + 1;
    // Logs every tenth downloaded file and the last one.
    if (number % 10 == 0 || number == n) {
      hubLogger().info("Downloaded " + std::to_string(number) + "/" + std::to_string(n) + " files");
    }
    // With no sizes known, 3 of 4 files gives 0.5 × 0.75 = 0.375.
    reporter.report(0.5 * finishedFraction(finishedBytes, totalBytes, number, n), DownloadPhase::downloading(number, n));
  }

  // Final check that every required name, including names looked up at the root, is in the folder.
  ModelCache::verifyModelsPresent(modelFolder, required);
  hubLogger().info("Downloaded all required models for " + folder);
}

// ---- sub-folder download -----------------------------------------------------

void ModelHub::downloadSubdirectory(Repo repo, const std::string& subdirectory, const fs::path& destination,
                                    const ProgressHandler& progressHandler,
                                    const std::function<bool(const std::string&)>& shouldSkip, std::stop_token stop) {
  const std::string folder = folderName(repo);
  if (offlineMode()) throw DownloadError::networkDisabled("download(" + folder + "/" + subdirectory + ")");
  // Weight 1.0: this download fills the whole 0-to-1 range.
  const ProgressReporter reporter{progressHandler, 1.0};
  reporter.report(0.0, DownloadPhase::listing());

  const std::string remote = remotePath(repo);
  // In a repository whose model files lie in a sub-path, a `subdirectory`
  // given relative to that sub-path is listed below it, and its local paths
  // are relative to it too. A `subdirectory` that already names the sub-path
  // is a path of the whole repository and keeps its paths as they are.
  std::optional<std::string> sub = subPath(repo);
  // With sub "models", "voices" is listed as "models/voices" and stored without "models/".
  // "models/voices" is listed as given and nothing is stripped.
  if (sub && (subdirectory == *sub || startsWith(subdirectory, *sub + "/"))) sub.reset();
  const std::string listed = sub ? *sub + "/" + subdirectory : subdirectory;
  // The filter sees files and folders alike; with no shouldSkip, every entry is taken.
  const auto files = HFTreeLister::listTree(
      remote, listed, [&](const std::string& path, bool) { return !shouldSkip || !shouldSkip(path); },
      HFTreeLister::fetch(session(), stop));

  std::vector<fs::path> destinations;
  destinations.reserve(files.size());
  for (const auto& f : files) {
    const std::string local = (sub && startsWith(f.path, *sub + "/")) ? f.path.substr(sub->size() + 1) : f.path;
    destinations.push_back(safeDestination(destination, local, f.path));
  }

  const int n = static_cast<int>(files.size());
  hubLogger().info("Found " + std::to_string(n) + " files in " + subdirectory);
  int64_t totalBytes = 0;
  for (const auto& f : files) totalBytes = saturatingSum(totalBytes, counted(f.size));
  // An empty listing is reported as complete at once.
  reporter.report(n == 0 ? 1.0 : 0.0, DownloadPhase::downloading(0, n));

  int64_t finishedBytes = 0;
  for (int i = 0; i < n; ++i) {
    const RemoteFile& file = files[static_cast<size_t>(i)];
    // Byte-level updates are made only for files with a known positive size.
    const auto onBytes = (progressHandler && file.size > 0)
                             ? reporter.liveBytesCallback(finishedBytes, totalBytes, i, n)
                             : std::function<void(int64_t, int64_t)>();
    // No model folder and no session configuration are passed, unlike downloadInto.
    const auto outcome = FileDownloader::ensure(file, remote, destinations[static_cast<size_t>(i)], std::nullopt,
                                                std::nullopt, onBytes, stop);
    finishedBytes = saturatingSum(finishedBytes, counted(file.size));
    const int number = i + 1;
    // A report follows every file, including files that were already present.
    reporter.report(finishedFraction(finishedBytes, totalBytes, number, n), DownloadPhase::downloading(number, n));
    // Logs every fifth file and the last, but not when that file was already present.
    if (outcome != FileDownloader::Outcome::alreadyPresent && (number % 5 == 0 || number == n)) {
      hubLogger().info("Downloaded " + std::to_string(number) + "/" + std::to_string(n) + " " + subdirectory +
                       " files");
    }
  }
  hubLogger().info("Downloaded " + subdirectory + " from " + folder);
}

// ---- clearing ---------------------------------------------------------------

void ModelHub::clearCache(Repo repo, const fs::path& cacheRoot) {
  std::error_code ec;
  // The error is ignored, so a missing folder is not a failure.
  fs::remove_all(cacheRoot / folderName(repo), ec);
}

void ModelHub::clearAllCaches() {
  std::error_code ec;
  fs::remove_all(platform::paths::applicationSupport() / "Sonavek" / "Models", ec);
  // Runs even if the first removal failed, since ec only records the error.
  fs::remove_all(TtsCacheDirectory::rootPath(), ec);
  hubLogger().info("All model caches cleared");
}

}  // namespace sonavek

/*
 * Checks and repairs the on-disk model cache with free functions over std::filesystem. Each uses
 * the error_code overloads, so a filesystem failure becomes either a plain false or a
 * platform::SystemError built here. missingModels is the presence test that verifyModelsPresent
 * reduces to a single error. createDirectoryRobustly walks a path one component at a time and
 * replaces a blocking file only after liesInside places it under the cache root.
 * validateCompiledModelLayout inspects one compiled model folder, and purgeCorruptedCache deletes
 * one without throwing; the function-local logger is their only shared state.
 */
#include "Sonavek/Shared/Download/ModelCache.hpp"

#include "Platform/Core/Error.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"
#include "Sonavek/Shared/Download/DownloadError.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace fs = std::filesystem;

namespace sonavek::ModelCache {

namespace {

/// The file that marks a compiled model folder as complete.
constexpr std::string_view compiledModelMarker = "coremldata.bin";

const AppLogger& cacheLogger() {
  static const AppLogger log("DownloadUtils");
  return log;
}

// Any error while querying, such as a denied permission, reads as absent instead of throwing.
bool entryExists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

platform::SystemError writeError(const std::error_code& ec, const fs::path& path) {
  return platform::SystemError::fromErrno(ec.value(), path.string(), /*reading=*/false);
}

platform::SystemError fileError(int code, const std::string& description, const fs::path& path) {
  return platform::SystemError(std::string(platform::domain::file), code, description, path.string());
}

void createAll(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw writeError(ec, folder);
}

/// Whether the entry `entry` lies strictly inside `root`, judged on the real
/// folders (symbolic links resolved) so that a link cannot lead the deletion
/// out of the cache.
bool liesInside(const fs::path& entry, const fs::path& root) {
  std::error_code ec;
  // The parent must exist and is fully resolved, but the entry itself is not, so a link named by
  // the entry is judged by where it sits. The root only needs weak resolution because it may not
  // exist yet.
  const fs::path parent = fs::canonical(entry.parent_path(), ec);
  if (ec) return false;
  const fs::path realRoot = fs::weakly_canonical(root, ec);
  if (ec) return false;
  const fs::path rel = parent.lexically_relative(realRoot);
  // An empty relation means a different root. Entry /c/m with root /c gives parent /c and relation
  // ".", which counts as inside; root /c itself gives "..".
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

std::vector<std::string> missingModels(const fs::path& modelFolder, const ModelNameSet& models) {
  std::vector<std::string> missing;
  for (const std::string& name : models) {
    if (!entryExists(modelFolder / name)) missing.push_back(name);
  }
  // Sorting makes the result, and the name that verifyModelsPresent reports, independent of the
  // set's iteration order.
  std::sort(missing.begin(), missing.end());
  return missing;
}

void verifyModelsPresent(const fs::path& modelFolder, const ModelNameSet& models) {
  const auto missing = missingModels(modelFolder, models);
  if (!missing.empty()) throw DownloadError::modelNotFound(missing.front());
}

void createDirectoryRobustly(const fs::path& folder, const fs::path& cacheRoot) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return;

  // Normalising drops "." and ".." before the walk and the root comparison; symbolic links are not
  // resolved here.
  const fs::path target = fs::absolute(folder).lexically_normal();
  const fs::path root = fs::absolute(cacheRoot).lexically_normal();
  fs::path current = target.root_path();
  // Example: target /c/m/x where /c/m is a file inside root /c. /c is a folder, /c/m is replaced
  // by a folder, and /c/m/x is missing, so createAll finishes.
  for (const fs::path& component : target.relative_path()) {
    if (component.empty()) continue;
    current /= component;
    const fs::file_status status = fs::status(current, ec);
    // The first missing component means nothing deeper can be blocked, so the rest is made in one
    // call. A component that cannot be inspected also ends up here, and createAll then reports the
    // failure.
    if (!fs::exists(status)) {
      createAll(target);
      return;
    }
    if (fs::is_directory(status)) continue;

    if (!liesInside(current, root)) {
      // Not ours to delete: fail as plain creation does.
      fs::create_directories(target, ec);
      // Creation ought to fail here; if it somehow did not, the blocked path still throws.
      if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
      throw writeError(ec, current);
    }
    cacheLogger().warning("Removing file blocking directory creation: " + current.string());
    fs::remove(current, ec);
    if (ec) throw writeError(ec, current);
    // The new folder is empty, so the next component is missing and the following iteration ends
    // the walk.
    fs::create_directory(current, ec);
    if (ec) throw writeError(ec, current);
  }
}

void validateCompiledModelLayout(const fs::path& modelFolder, std::string_view name) {
  std::error_code ec;
  const fs::file_status status = fs::status(modelFolder, ec);
  if (!fs::exists(status)) {
    throw fileError(platform::filecode::noSuchFile, "Model file not found: " + std::string(name), modelFolder);
  }
  if (!fs::is_directory(status)) {
    throw fileError(platform::filecode::readCorruptFile, "Model path is not a directory: " + std::string(name),
                    modelFolder);
  }
  const fs::path marker = modelFolder / compiledModelMarker;
  if (!entryExists(marker)) {
    cacheLogger().error("Missing coremldata.bin in " + std::string(name));
    throw fileError(platform::filecode::readCorruptFile, "Missing coremldata.bin in model: " + std::string(name),
                    marker);
  }
}

void purgeCorruptedCache(const fs::path& modelFolder) {
  std::error_code ec;
  // symlink_status also sees a dangling link, and remove_all then deletes the link and not what it
  // points to.
  const fs::file_status status = fs::symlink_status(modelFolder, ec);
  if (!fs::exists(status)) return;  // nothing to delete
  fs::remove_all(modelFolder, ec);
  if (!ec) {
    cacheLogger().info("Successfully deleted corrupted cache at " + modelFolder.string());
    return;
  }
  // The folder vanished during deletion, which is as good as deleted.
  if (ec == std::errc::no_such_file_or_directory) return;
  cacheLogger().warning("Failed to delete cache: \u201C" + modelFolder.filename().string() +
                   "\u201D couldn\u2019t be removed: " + std::strerror(ec.value()) + ".");
  cacheLogger().info("Will attempt to overwrite during re-download");
}

}  // namespace sonavek::ModelCache

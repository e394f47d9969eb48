#pragma once

#include "Sonavek/Shared/Catalogue/ModelNames.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

/// Synchronous checks and repairs of the on-disk model cache, where each
/// model set lives in its own folder (cache root + `folderName(repo)`).
/// Logs under the category "DownloadUtils".
namespace sonavek::ModelCache {

/// The names for which nothing (file or folder, of any size) exists in
/// `modelFolder`, in ascending order.
std::vector<std::string> missingModels(const std::filesystem::path& modelFolder, const ModelNameSet& models);

/// Throws `DownloadError::modelNotFound` naming the first (smallest) missing name.
void verifyModelsPresent(const std::filesystem::path& modelFolder, const ModelNameSet& models);

/// Creates `folder` with its missing parents even when a plain file blocks one
/// of its path components: such a file is deleted (with a warning) and
/// replaced by a folder, but only when it lies inside `cacheRoot`; a blocking
/// file anywhere else fails with the file error, as plain creation would.
/// Throws `platform::SystemError` of the file domain.
void createDirectoryRobustly(const std::filesystem::path& folder, const std::filesystem::path& cacheRoot);

/// Checks that `modelFolder` is a compiled model folder holding
/// "coremldata.bin". Throws `platform::SystemError` of the file domain: code 4
/// when nothing is there, 259 when it is not a folder or lacks the marker
/// (then also logging an error line).
void validateCompiledModelLayout(const std::filesystem::path& modelFolder, std::string_view name);

/// Deletes a model folder and everything in it so that it can be downloaded
/// again. Never throws: a folder that does not exist is silently fine, any
/// other failure is logged.
void purgeCorruptedCache(const std::filesystem::path& modelFolder);

}  // namespace sonavek::ModelCache

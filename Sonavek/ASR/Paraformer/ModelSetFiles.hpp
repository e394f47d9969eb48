#pragma once

#include "Sonavek/Shared/Catalogue/Repo.hpp"
#include "Sonavek/Shared/Download/DownloadProgress.hpp"

#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelConfiguration.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace sonavek {

class AppLogger;

/// The file handling the Paraformer and SenseVoice model stores share.
namespace ModelSetFiles {

/// "Sonavek/Models" in the application data folder.
std::filesystem::path modelsRootDirectory();

/// A configuration on `units`, everything else at its default.
platform::ml::ModelConfiguration configuration(platform::ml::ComputeUnits units);

/// Whether `directory` holds every one of `files`, checked in the given order
/// (the first missing one ends the check).
bool filesExist(const std::filesystem::path& directory, const std::vector<std::string>& files);

/// What a store tells `download` about its set.
struct ModelSet {
  Repo repo;
  /// "Paraformer", "SenseVoice": the name in the log lines.
  std::string displayName;
  /// The hub variant to fetch; none fetches the whole repository.
  std::optional<std::string> variant;
  /// Whether the set's folder is complete for the precision asked.
  std::function<bool(const std::filesystem::path&)> isComplete;
};

/// Makes sure the set is on disk under the models root and returns its
/// folder. Without `force` a complete folder is returned at once ("<name>
/// models already present at: <folder>"); with it the folder is deleted
/// first (a failed deletion is ignored). Hub errors pass through. Logs to
/// `logger`.
std::filesystem::path download(const ModelSet& set, const AppLogger& logger, bool force,
                               const std::function<void(const DownloadProgress&)>& progressHandler);

/// `<name>.mlmodelc` of the folder loaded with `configuration`; else
/// `<name>.mlpackage` compiled into a temporary folder, loaded from there and
/// the compiled copy removed once loaded. Neither: `ASRError.processingFailed`
/// with `notFoundPrefix` followed by the name. Compile and load errors pass
/// through unchanged.
std::shared_ptr<platform::ml::Model> loadModel(const std::string& name, const std::filesystem::path& folder,
                                               const platform::ml::ModelConfiguration& configuration,
                                               const std::string& notFoundPrefix);

/// "vocab.json" of the folder: an array of strings (index → piece), or an
/// object of strings whose decimal keys (optional sign, 64-bit range) are
/// the ids; other keys are skipped. A read error passes through; any other
/// shape is `ASRError.processingFailed` "Failed to parse vocab.json
/// (expected array or dict)".
std::map<int64_t, std::string> loadVocabulary(const std::filesystem::path& folder);

}  // namespace ModelSetFiles

}  // namespace sonavek

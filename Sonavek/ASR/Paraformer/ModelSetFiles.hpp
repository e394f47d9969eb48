#pragma once

#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelConfiguration.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

namespace sonavek {

class AppLogger;

/// The file handling the Paraformer and SenseVoice model stores share.
namespace ModelSetFiles {

/// "Sonavek/Models" in the application data folder.
std::filesystem::path modelsRootDirectory();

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

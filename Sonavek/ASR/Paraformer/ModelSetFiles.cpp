/*
 * Shared file handling for the model stores: locating the models root, checking and downloading a
 * set's folder, loading one model from a compiled or package form, and reading the vocabulary.
 * `download` decides from the caller's `isComplete` test whether to fetch the set. `loadModel` and
 * `loadVocabulary` then read from the folder it returns. Every failure either passes through from
 * the platform, hub or file layer or becomes `ASRError::processingFailed`.
 */
#include "Sonavek/ASR/Paraformer/ModelSetFiles.hpp"

#include "Sonavek/ASR/Parakeet/ASRError.hpp"
#include "Sonavek/Shared/Download/ModelHub.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"
#include "Sonavek/Shared/ML/MLModelConfigurationUtils.hpp"

#include "Platform/Core/Files.hpp"
#include "Platform/Core/Json.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdlib>

namespace sonavek {

namespace fs = std::filesystem;

namespace {

/// A decimal vocabulary key: an optional sign, then digits only, within 64 bits.
std::optional<int64_t> decimalVocabularyKey(const std::string& key) {
  // The digit scan runs before `strtoll` so that leading spaces, hex forms or trailing text can
  // never be accepted. For example, "-5" gives -5, "007" gives 7, and "1a" and "+" give none.
  size_t i = 0;
  if (i < key.size() && (key[i] == '+' || key[i] == '-')) ++i;
  if (i == key.size()) return std::nullopt;
  for (size_t j = i; j < key.size(); ++j) {
    if (key[j] < '0' || key[j] > '9') return std::nullopt;
  }
  // `errno` is cleared first because `strtoll` only sets it on failure. A key such as
  // "99999999999999999999" passes the digit scan but sets ERANGE here and is rejected.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(key.c_str(), &end, 10);
  if (errno == ERANGE || end != key.c_str() + key.size()) return std::nullopt;
  return static_cast<int64_t>(value);
}

}  // namespace

fs::path ModelSetFiles::modelsRootDirectory() { return MLModelConfigurationUtils::defaultModelsDirectory(); }

platform::ml::ModelConfiguration ModelSetFiles::configuration(platform::ml::ComputeUnits units) {
  platform::ml::ModelConfiguration out;
  out.computeUnits = units;
  return out;
}

// Filesystem errors are not reported separately. `exists` returns false with `ec` set, so an
// unreadable entry counts as missing. An empty list is always true.
bool ModelSetFiles::filesExist(const fs::path& directory, const std::vector<std::string>& files) {
  std::error_code ec;
  for (const std::string& file : files) {
    if (!fs::exists(directory / file, ec)) return false;
  }
  return true;
}

fs::path ModelSetFiles::download(const ModelSet& set, const AppLogger& logger, bool force,
                                 const std::function<void(const DownloadProgress&)>& progressHandler) {
  const fs::path root = modelsRootDirectory();
  const fs::path folder = root / folderName(set.repo);
  // With `force` the check for a complete folder is skipped, so the hub always fetches after the
  // deletion.
  if (force) {
    std::error_code ignored;
    fs::remove_all(folder, ignored);
  } else if (set.isComplete(folder)) {
    logger.info(set.displayName + " models already present at: " + folder.string());
    return folder;
  }
  logger.info("Downloading " + set.displayName + " models from HuggingFace...");
  // The hub is given the root, not the set's folder. The returned path is `root /
  // folderName(set.repo)` and is not checked again after fetching.
  ModelHub::download(set.repo, root, set.variant, {}, progressHandler);
  logger.info("Successfully downloaded " + set.displayName + " models");
  return folder;
}

std::shared_ptr<platform::ml::Model> ModelSetFiles::loadModel(const std::string& name, const fs::path& folder,
                                                              const platform::ml::ModelConfiguration& configuration,
                                                              const std::string& notFoundPrefix) {
  std::error_code ec;
  const fs::path compiled = folder / (name + ".mlmodelc");
  // A `.mlmodelc` is preferred whenever both forms exist. An error from `exists` counts as absent.
  if (fs::exists(compiled, ec)) return platform::ml::Model::load(compiled, configuration);
  const fs::path package = folder / (name + ".mlpackage");
  if (!fs::exists(package, ec)) throw ASRError::processingFailed(notFoundPrefix + name);
  // The compiled copy lives in a temporary folder of its own; once the model
  // is loaded it is not needed, and keeping it would fill the temporary
  // folder with one copy per load.
  const fs::path fresh = platform::ml::compileModel(package);
  // The guard's destructor runs on return and also when `Model::load` throws, so the temporary
  // folder (`fresh`'s parent) is removed in both cases.
  struct RemoveCompiledCopy {
    fs::path folder;
    ~RemoveCompiledCopy() {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
  } removeCopy{fresh.parent_path()};
  return platform::ml::Model::load(fresh, configuration);
}

std::map<int64_t, std::string> ModelSetFiles::loadVocabulary(const fs::path& folder) {
  const std::string data = platform::files::readRegularText(folder / "vocab.json", platform::json::Limits{}.maxBytes);
  // Parsing without exceptions returns a discarded value on invalid JSON. That value is neither an
  // array nor an object, so it ends at the throw below.
  const auto parsed = nlohmann::json::parse(data, nullptr, false);
  std::map<int64_t, std::string> vocabulary;
  // An empty array passes `all_of` and yields an empty map. An array holding any non-string falls
  // through to the object test and then to the throw.
  if (parsed.is_array() && std::all_of(parsed.begin(), parsed.end(), [](const auto& v) { return v.is_string(); })) {
    int64_t id = 0;
    for (const auto& piece : parsed) vocabulary[id++] = piece.template get<std::string>();
    return vocabulary;
  }
  // Values must all be strings, but keys are filtered one by one. Non-decimal keys are skipped
  // without error. Two keys with the same number, such as "1" and "01", keep whichever comes later
  // in the object's iteration order.
  if (parsed.is_object() && std::all_of(parsed.begin(), parsed.end(), [](const auto& v) { return v.is_string(); })) {
    for (const auto& [key, piece] : parsed.items()) {
      if (const auto id = decimalVocabularyKey(key)) vocabulary[*id] = piece.template get<std::string>();
    }
    return vocabulary;
  }
  throw ASRError::processingFailed("Failed to parse vocab.json (expected array or dict)");
}

}  // namespace sonavek

// Getting a Parakeet model set onto disk, checking it, and the entry points
// that end in a loaded set.
#include "Sonavek/ASR/Parakeet/AsrModels.hpp"

#include "Sonavek/ASR/Parakeet/ParakeetModelLoading.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"
#include "Sonavek/Shared/ML/MLModelConfigurationUtils.hpp"
#include "Sonavek/Shared/Catalogue/ModelNames.hpp"
#include "Sonavek/Shared/Download/ModelRegistry.hpp"

#include "Platform/Core/Error.hpp"
#include "Platform/Core/Files.hpp"

#include <algorithm>
#include <cctype>

namespace sonavek {

namespace fs = std::filesystem;
using platform::ml::ComputeUnits;
using platform::ml::ModelConfiguration;

namespace {

// One file that download fetches and the compute units it is fetched with.
struct Spec {
  std::string fileName;
  ComputeUnits computeUnits;
};

// Lists the files download fetches, in order. The fused tdtCtc110m has three files, all on the
// default units. The split versions add the encoder and put the preprocessor on the CPU, as load
// does for the split front end.
std::vector<Spec> downloadList(AsrModelVersion version, ParakeetEncoderPrecision precision) {
  const ComputeUnits ane = AsrModels::defaultConfiguration().computeUnits;
  if (version == AsrModelVersion::tdtCtc110m) {
    return {{AsrModels::preprocessorFile(version), ane},
            {AsrModels::decoderFile(version), ane},
            {AsrModels::jointFile(version), ane}};
  }
  // encoderFile is empty only for tdtCtc110m, which returned above, so the dereference holds for
  // the enum's other values.
  return {{AsrModels::preprocessorFile(version), ComputeUnits::cpuOnly},
          {*AsrModels::encoderFile(version, precision), ane},
          {AsrModels::decoderFile(version), ane},
          {AsrModels::jointFile(version), ane}};
}

// The file names that modelsExist checks; only v3's set depends on precision. A value outside the
// enum gives an empty set, which leaves only the vocabulary to check.
ModelNameSet requiredSet(AsrModelVersion version, ParakeetEncoderPrecision precision) {
  switch (version) {
    case AsrModelVersion::v2: return ModelNames::ASR::requiredModels();
    case AsrModelVersion::v3: return ModelNames::ASR::requiredModelsV3(precision);
    case AsrModelVersion::tdtCtc110m: return ModelNames::ASR::requiredModelsFused();
    case AsrModelVersion::tdtJa: return ModelNames::TDTJa::requiredModels();
  }
  return {};
}

// Lowercases byte by byte through unsigned char, because std::tolower on a negative char is
// undefined.
std::string lowercased(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace

// The default folder is derived from the version's repository by the shared configuration
// utilities.
fs::path AsrModels::defaultCacheDirectory(AsrModelVersion version) {
  return MLModelConfigurationUtils::defaultModelsDirectory(repo(version));
}

// Resolves the target folder. With force it wipes the repository folder; without force it returns
// early when modelsExist is true. It then fetches each file through the hub, one call per file,
// and tops up the vocabulary.
fs::path AsrModels::download(const std::optional<fs::path>& directory, bool force,
                             AsrModelVersion version, ParakeetEncoderPrecision precision,
                             const ProgressHandler& progressHandler) {
  const fs::path target = directory ? *directory : defaultCacheDirectory(version);
  logger().info("Downloading ASR models to: " + target.string());
  // Files go under cacheRoot joined with the repository's folder name, not under target itself, so
  // the same repository folder is used whatever the target's own name is.
  const fs::path cacheRoot = ParakeetModelLoading::cacheRootOf(target);
  const Repo repository = repo(version);
  if (force) {
    // The files live in the repository's folder beside the target (the target
    // itself when it carries that name): that is the folder to start afresh.
    const fs::path modelFolder = cacheRoot / folderName(repository);
    std::error_code ec;
    // symlink_status makes a dangling link count as present, so it is removed too. An error from
    // the existence test is ignored; only a failed removal throws.
    if (fs::exists(fs::symlink_status(modelFolder, ec))) {
      fs::remove_all(modelFolder, ec);
      if (ec) throw platform::SystemError::fromErrno(ec.value(), modelFolder.string(), false);
    }
  } else if (modelsExist(target, version, precision)) {
    logger().info("ASR models already present at: " + target.string());
    return target;
  }
  const auto variant = hubVariant(version, precision);
  // The returned models are dropped here; downloadAndLoad loads them again through load.
  for (const auto& spec : downloadList(version, precision)) {
    ParakeetModelLoading::loadModels(repository, {spec.fileName}, cacheRoot, spec.computeUnits,
                                     variant, progressHandler);
  }
  // Runs after the model files because their fetch may not bring the vocabulary.
  ensureVocabularyDownloaded(version, precision, target);
  logger().info("Successfully downloaded ASR models");
  return target;
}

// Precision is unused, because the vocabulary file depends only on the version.
void AsrModels::ensureVocabularyDownloaded(AsrModelVersion version, ParakeetEncoderPrecision,
                                           const fs::path& targetDirectory) {
  const std::string file = vocabularyFile(version);
  const Repo repository = repo(version);
  const fs::path path =
      ParakeetModelLoading::cacheRootOf(targetDirectory) / folderName(repository) / file;
  std::error_code ec;
  // Any existing file at the path is accepted. An error from exists counts as absent and leads to
  // a fetch.
  if (fs::exists(path, ec)) return;
  logger().info("Vocabulary " + file + " missing after model download; fetching directly");
  const auto url = ModelRegistry::resolveModel(remotePath(repository), file);
  const auto data = ModelHub::fetchFile(url, file, 4, 1.0);
  fs::create_directories(path.parent_path(), ec);
  if (ec) throw platform::SystemError::fromErrno(ec.value(), path.parent_path().string(), false);
  // The exists check above accepts any file at this path, so a later call would not fetch this
  // file again.
  platform::files::writeAtomically(path, data.data(), data.size());
  // Logged size is in whole kilobytes, so 3000 bytes logs as 2 KB.
  logger().info("Downloaded vocabulary " + file + " (" + std::to_string(data.size() / 1024) + " KB)");
}

// Calls download without force, so a complete cached set is reused, then loads from the folder
// download returns.
AsrModels AsrModels::downloadAndLoad(const std::optional<fs::path>& directory,
                                     const std::optional<ModelConfiguration>& configuration,
                                     AsrModelVersion version, ParakeetEncoderPrecision precision,
                                     std::optional<ComputeUnits> encoderComputeUnits,
                                     const ProgressHandler& progressHandler) {
  const fs::path folder = download(directory, false, version, precision, progressHandler);
  return load(folder, configuration, version, precision, encoderComputeUnits, progressHandler);
}

// Precision is fixed at int8 for every version.
AsrModels AsrModels::loadFromCache(const std::optional<ModelConfiguration>& configuration,
                                   AsrModelVersion version,
                                   std::optional<ComputeUnits> encoderComputeUnits,
                                   const ProgressHandler& progressHandler) {
  return load(defaultCacheDirectory(version), configuration, version,
              ParakeetEncoderPrecision::int8, encoderComputeUnits, progressHandler);
}

// Loads v3 int8 from the given folder, or from v3's default folder when none is given. Errors from
// load are passed on unchanged.
AsrModels AsrModels::loadWithAutoRecovery(const std::optional<fs::path>& directory,
                                          const std::optional<ModelConfiguration>& configuration,
                                          std::optional<ComputeUnits> encoderComputeUnits,
                                          const ProgressHandler& progressHandler) {
  const fs::path folder = directory ? *directory : defaultCacheDirectory(AsrModelVersion::v3);
  return load(folder, configuration, AsrModelVersion::v3, ParakeetEncoderPrecision::int8,
              encoderComputeUnits, progressHandler);
}

bool AsrModels::modelsExist(const fs::path& directory, AsrModelVersion version,
                            ParakeetEncoderPrecision precision) {
  // Looks in the same repository folder under the cache root that load and download use.
  const fs::path modelFolder =
      ParakeetModelLoading::cacheRootOf(directory) / folderName(repo(version));
  std::error_code ec;
  for (const auto& name : requiredSet(version, precision)) {
    // An error from exists counts as absent, and the first missing file returns false.
    if (!fs::exists(modelFolder / name, ec)) return false;
  }
  // The vocabulary is required too, so a set without it is reported as missing and download
  // fetches every file again.
  return fs::exists(modelFolder / vocabularyFile(version), ec);
}

bool AsrModels::modelsExist(const fs::path& directory) {
  // Works out the version by a case-insensitive substring search for each repository folder name
  // in the whole path string.
  const std::string path = lowercased(directory.string());
  AsrModelVersion chosen = AsrModelVersion::v3;
  // The first match in this order wins; if nothing matches, v3 is used.
  for (AsrModelVersion v : {AsrModelVersion::tdtCtc110m, AsrModelVersion::v2, AsrModelVersion::v3,
                            AsrModelVersion::tdtJa}) {
    if (path.find(lowercased(folderName(repo(v)))) != std::string::npos) {
      chosen = v;
      break;
    }
  }
  // Precision is always int8, so a folder holding v3 int4 files is checked against the int8 file
  // set.
  return modelsExist(directory, chosen, ParakeetEncoderPrecision::int8);
}

// Checks that the files exist, then loads each one with a CPU-only configuration. The first load
// failure logs its label and returns false.
bool AsrModels::isModelValid(AsrModelVersion version, ParakeetEncoderPrecision precision) {
  const fs::path folder = defaultCacheDirectory(version);
  if (!modelsExist(folder, version, precision)) {
    logger().info("Model validation failed: model files not found");
    return false;
  }
  ModelConfiguration configuration;
  configuration.computeUnits = ComputeUnits::cpuOnly;
  std::vector<std::pair<std::string, std::string>> checks{{"Preprocessor", preprocessorFile(version)}};
  // tdtCtc110m has no encoder file, so only three loads run for it.
  if (auto encoder = encoderFile(version, precision)) checks.emplace_back("Encoder", *encoder);
  checks.emplace_back("Decoder", decoderFile(version));
  checks.emplace_back("Joint", jointFile(version));
  for (const auto& [label, file] : checks) {
    try {
      // The loaded model is discarded; all that matters is whether loading throws.
      platform::ml::Model::load(folder / file, configuration);
    } catch (const std::exception& e) {
      logger().error("Model validation failed: " + label + " - " + platform::messageOf(e));
      return false;
    }
  }
  return true;
}

}  // namespace sonavek

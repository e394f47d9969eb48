/*
 * Maps each model version to its repository, file names and hub variant, builds the model
 * configurations, and loads a complete set. load fetches each file through ParakeetModelLoading,
 * one call per file, under the cache root derived from the given folder. It builds the front end
 * first, then the decoder and joint, then, for tdtCtc110m, an optional CTC head, and finally the
 * vocabulary. A missing required part throws AsrModelsError; the CTC head is best effort.
 */
#include "Sonavek/ASR/Parakeet/AsrModels.hpp"

#include "Sonavek/ASR/Parakeet/ParakeetModelLoading.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"
#include "Sonavek/Shared/Catalogue/ModelNames.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Error.hpp"
#include "Platform/Core/Files.hpp"

namespace sonavek {

namespace fs = std::filesystem;
using platform::ml::ComputeUnits;
using platform::ml::ModelConfiguration;

namespace {

// A file and the compute units that load fetches it with.
struct ModelSpec {
  std::string fileName;
  ComputeUnits computeUnits;
};

}  // namespace

// A function-local static, so it is built once on first use, even with concurrent callers, as
// C++11 guarantees.
const AppLogger& AsrModels::logger() {
  static const AppLogger log("AsrModels");
  return log;
}

// Only v3 has encoder variants, so only v3 passes the precision's raw value to the hub.
std::optional<std::string> AsrModels::hubVariant(AsrModelVersion version,
                                                 ParakeetEncoderPrecision precision) {
  if (version != AsrModelVersion::v3) return std::nullopt;
  return std::string(rawValue(precision));
}

Repo AsrModels::repo(AsrModelVersion version) {
  switch (version) {
    case AsrModelVersion::v2: return Repo::parakeetV2;
    case AsrModelVersion::v3: return Repo::parakeetV3;
    case AsrModelVersion::tdtCtc110m: return Repo::parakeetTdtCtc110m;
    case AsrModelVersion::tdtJa: return Repo::parakeetJa;
  }
  // Values outside the enum fall back to v3, as the other version maps do.
  return Repo::parakeetV3;
}

std::string AsrModels::preprocessorFile(AsrModelVersion version) {
  return std::string(version == AsrModelVersion::tdtJa ? ModelNames::TDTJa::preprocessorFile
                                                       : ModelNames::ASR::preprocessorFile);
}

// tdtCtc110m has no separate encoder file. Callers that dereference the result must exclude it
// first.
std::optional<std::string> AsrModels::encoderFile(AsrModelVersion version,
                                                  ParakeetEncoderPrecision precision) {
  switch (version) {
    case AsrModelVersion::v2: return std::string(ModelNames::ASR::encoderFile);
    case AsrModelVersion::v3: return std::string(encoderFileName(precision));
    case AsrModelVersion::tdtCtc110m: return std::nullopt;
    case AsrModelVersion::tdtJa: return std::string(ModelNames::TDTJa::encoderFile);
  }
  return std::nullopt;
}

std::string AsrModels::decoderFile(AsrModelVersion version) {
  return std::string(version == AsrModelVersion::tdtJa ? ModelNames::TDTJa::decoderFile
                                                       : ModelNames::ASR::decoderFile);
}

// v2 and tdtCtc110m share the default joint file; v3 and tdtJa each have their own.
std::string AsrModels::jointFile(AsrModelVersion version) {
  switch (version) {
    case AsrModelVersion::v3: return std::string(ModelNames::ASR::jointV3File);
    case AsrModelVersion::tdtJa: return std::string(ModelNames::TDTJa::jointFile);
    default: return std::string(ModelNames::ASR::jointFile);
  }
}

std::string AsrModels::vocabularyFile(AsrModelVersion version) {
  return std::string(version == AsrModelVersion::tdtJa ? ModelNames::TDTJa::vocabularyFile
                                                       : ModelNames::ASR::vocabularyFile);
}

// Built on the first call and shared afterwards. It is always the v2 set, whatever version is in
// use.
const std::set<std::string>& AsrModels::requiredModelNames() {
  static const std::set<std::string> names = ModelNames::ASR::requiredModels();
  return names;
}

platform::ml::PredictionOptions AsrModels::optimizedPredictionOptions() {
  platform::ml::PredictionOptions options;
  options.outputBackings = {};
  return options;
}

ModelConfiguration AsrModels::defaultConfiguration() {
  ModelConfiguration c;
  c.allowLowPrecisionAccumulationOnGPU = true;
  c.computeUnits = ComputeUnits::cpuAndNeuralEngine;
  return c;
}

// Only the presence of CI is tested, so even an empty value selects CPU only.
ModelConfiguration AsrModels::optimizedConfiguration(bool enableFP16) {
  ModelConfiguration c;
  c.computeUnits = platform::env::get("CI").has_value() ? ComputeUnits::cpuOnly
                                                        : ComputeUnits::cpuAndNeuralEngine;
  c.allowLowPrecisionAccumulationOnGPU = enableFP16;
  return c;
}

AsrModels AsrModels::load(const fs::path& directory,
                          const std::optional<ModelConfiguration>& configuration,
                          AsrModelVersion version, ParakeetEncoderPrecision precision,
                          std::optional<ComputeUnits> encoderComputeUnits,
                          const ProgressHandler& progressHandler) {
  logger().info("Loading ASR models from: " + directory.string());
  // A configuration given by the caller replaces the default whole. Its compute units apply to
  // every file except the split preprocessor and, when given, the encoder.
  const ModelConfiguration effective = configuration ? *configuration : defaultConfiguration();
  const fs::path cacheRoot = ParakeetModelLoading::cacheRootOf(directory);
  const Repo repository = repo(version);
  const auto variant = hubVariant(version, precision);
  // When split is true, the preprocessor and encoder are separate files; only tdtCtc110m is fused.
  const bool split = version != AsrModelVersion::tdtCtc110m;

  // One hub call per file, so each file can get its own compute units.
  const auto loadOne = [&](const std::string& file, ComputeUnits units) {
    return ParakeetModelLoading::loadModels(repository, {file}, cacheRoot, units, variant,
                                            progressHandler);
  };

  // Front end: the split preprocessor always runs on the CPU.
  std::vector<ModelSpec> frontEnd;
  if (split) {
    frontEnd.push_back({preprocessorFile(version), ComputeUnits::cpuOnly});
    // encoderComputeUnits overrides only the encoder. For example, with cpuOnly given and
    // cpuAndNeuralEngine as the effective units, the encoder runs on the CPU while the decoder and
    // joint use the Neural Engine.
    frontEnd.push_back({*encoderFile(version, precision),
                        encoderComputeUnits.value_or(effective.computeUnits)});
  } else {
    frontEnd.push_back({preprocessorFile(version), effective.computeUnits});
  }
  std::map<std::string, std::shared_ptr<platform::ml::Model>> kept;
  for (const auto& spec : frontEnd) {
    auto loaded = loadOne(spec.fileName, spec.computeUnits);
    const auto it = loaded.find(spec.fileName);
    // A missing front-end file is skipped here and reported below, so the error names the part
    // that failed.
    if (it == loaded.end()) continue;
    kept[spec.fileName] = it->second;
    logger().info("Loaded " + spec.fileName +
                  " with compute units: " + platform::ml::name(spec.computeUnits));
  }

  AsrModels models;
  models.version = version;
  models.configuration = effective;
  // Both lookups use the same file names the specs were keyed by.
  const auto preprocessor = kept.find(preprocessorFile(version));
  if (preprocessor == kept.end()) throw AsrModelsError::loadingFailed("Failed to load preprocessor model");
  models.preprocessor = preprocessor->second;
  if (split) {
    const auto encoder = kept.find(*encoderFile(version, precision));
    if (encoder == kept.end()) {
      throw AsrModelsError::loadingFailed("Failed to load encoder model (required for split frontend)");
    }
    models.encoder = encoder->second;
  }

  {
    const std::string file = decoderFile(version);
    auto loaded = loadOne(file, effective.computeUnits);
    const auto it = loaded.find(file);
    if (it == loaded.end()) throw AsrModelsError::loadingFailed("Failed to load decoder model");
    models.decoder = it->second;
  }
  {
    const std::string file = jointFile(version);
    auto loaded = loadOne(file, effective.computeUnits);
    const auto it = loaded.find(file);
    if (it == loaded.end()) {
      std::string message = "Failed to load joint model " + file;
      // The hint is added only for v3, whose joint file name differs from v2's.
      if (version == AsrModelVersion::v3) {
        message += " (required for v3; delete the models directory to force a fresh download)";
      }
      throw AsrModelsError::loadingFailed(message);
    }
    models.joint = it->second;
    logger().info("Loaded " + file);
  }

  // The CTC head is best effort: if it fails, ctcHead stays null and load still succeeds.
  if (version == AsrModelVersion::tdtCtc110m) {
    const std::string file(ModelNames::ASR::ctcHeadFile);
    const fs::path local = cacheRoot / folderName(repository) / file;
    std::error_code ec;
    // A local copy is tried first. It is loaded directly, with only the compute units copied from
    // the effective configuration.
    if (fs::exists(local, ec)) {
      try {
        ModelConfiguration headConfiguration;
        headConfiguration.computeUnits = effective.computeUnits;
        models.ctcHead = platform::ml::Model::load(local, headConfiguration);
      } catch (const std::exception&) {
        // A throw counts as absent, so the repository fallback below still runs.
        models.ctcHead = nullptr;
      }
      if (models.ctcHead) {
        logger().info("[Beta] Loaded CTC head model from local directory");
      } else {
        logger().warning("CTC head model found but failed to load: " + local.string());
      }
    }
    if (!models.ctcHead) {
      try {
        // The head comes from a different repository, Repo::parakeetCtc110m, with no variant.
        // Errors are logged as warnings and not passed on.
        auto loaded = ParakeetModelLoading::loadModels(Repo::parakeetCtc110m, {file}, cacheRoot,
                                                       effective.computeUnits, std::nullopt,
                                                       progressHandler);
        const auto it = loaded.find(file);
        if (it != loaded.end()) {
          models.ctcHead = it->second;
          logger().info("[Beta] Loaded CTC head model from HF repo");
        }
      } catch (const std::exception& e) {
        logger().warning("CTC head model not available: " + platform::messageOf(e));
      }
    }
  }

  // The vocabulary loads last, so a missing file throws modelNotFound only after every model has
  // already been loaded.
  models.vocabulary = loadVocabulary(directory, version);
  logger().info("Successfully loaded all ASR models with optimized compute units");
  return models;
}

// Reads the file up to maxFileBytes and parses it. An empty parse result is treated as a format
// error.
Vocabulary AsrModels::loadVocabulary(const fs::path& directory, AsrModelVersion version) {
  const std::string file = vocabularyFile(version);
  const fs::path path =
      ParakeetModelLoading::cacheRootOf(directory) / folderName(repo(version)) / file;
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    logger().warning("Vocabulary file not found at " + path.string() +
                     ". Please ensure the vocab file is downloaded with the models.");
    throw AsrModelsError::modelNotFound(file, path);
  }
  try {
    const std::string text = platform::files::readRegularText(path, ParakeetVocabulary::maxFileBytes);
    auto vocabulary = ParakeetVocabulary::parse(text);
    if (!vocabulary) throw AsrModelsError::loadingFailed("Vocabulary file has unexpected format");
    logger().info("Loaded vocabulary with " + std::to_string(vocabulary->size()) +
                  " tokens from " + path.string());
    return std::move(*vocabulary);
  } catch (const AsrModelsError&) {
    throw;
  } catch (const std::exception& e) {
    logger().error("Failed to load or parse vocabulary file at " + path.string() + ": " +
                   platform::messageOf(e));
    // A file over the cap is not damaged, only too large: say so.
    const auto* system = dynamic_cast<const platform::SystemError*>(&e);
    // Only a platform SystemError with readTooLarge gets the size message; any other failure gets
    // the generic one.
    if (system && system->code() == platform::filecode::readTooLarge) {
      throw AsrModelsError::loadingFailed("Vocabulary parsing failed: " + path.string() + " is larger than " +
                                          std::to_string(ParakeetVocabulary::maxFileBytes) + " bytes");
    }
    throw AsrModelsError::loadingFailed("Vocabulary parsing failed");
  }
}

}  // namespace sonavek

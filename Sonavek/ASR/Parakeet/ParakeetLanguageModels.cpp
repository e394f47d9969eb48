/*
 * Loads, checks and fetches a language-specific Parakeet set described by a
 * ParakeetLanguageModelSpec. `download` resolves the folder, optionally clears the repository's
 * folder under its cache root, stops early when `modelsExist` finds the set, and otherwise has the
 * hub fetch the chosen files. `load` picks the encoder file, loads the models through the same
 * path, checks each one came back and then reads the vocabulary from the caller's folder. Both go
 * through `loadWithRecovery`, which adds one purge and retry to the hub's single attempt except in
 * offline mode, on cancellation, or when the hub's folder is not the caller's.
 */
#include "Sonavek/ASR/Parakeet/ParakeetLanguageModels.hpp"

#include "Sonavek/ASR/Parakeet/AsrModels.hpp"
#include "Sonavek/ASR/Parakeet/AsrModelsError.hpp"
#include "Sonavek/ASR/Parakeet/ParakeetModelLoading.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"
#include "Sonavek/Shared/ML/MLModelConfigurationUtils.hpp"
#include "Sonavek/Shared/Logging/SystemInfo.hpp"
#include "Sonavek/Shared/Download/ModelCache.hpp"
#include "Sonavek/Shared/Download/RetryPolicy.hpp"

#include "Platform/Core/Error.hpp"
#include "Platform/Core/Files.hpp"

namespace sonavek::ParakeetLanguageModelLoading {

namespace fs = std::filesystem;
using platform::ml::ComputeUnits;
using platform::ml::ModelConfiguration;

namespace {

// Without precision variants, or when int8 is asked for, `encoderFile` is used; otherwise the fp32
// file is used, or `encoderFile` again when the spec names none.
std::string chosenEncoder(const ParakeetLanguageModelSpec& spec, bool useInt8Encoder) {
  if (!spec.hasEncoderPrecisionVariants || useInt8Encoder) return spec.encoderFile;
  return spec.fp32EncoderFile.value_or(spec.encoderFile);
}

/// One call of the hub's single-attempt loader, with this set's recovery:
/// outside offline mode and cancellation, purge the set's folder and try once more.
ModelHub::LoadedModels loadWithRecovery(const ParakeetLanguageModelSpec& spec,
                                        const AppLogger& logger, const fs::path& folder,
                                        const std::vector<std::string>& files,
                                        ComputeUnits computeUnits,
                                        const ProgressHandler& progressHandler) {
  // The hub is given the folder's parent and places the set under `folderName(spec.repo)` there;
  // for example, folder /m/set/ gives root /m.
  const fs::path root = ParakeetModelLoading::cacheRootOf(folder);
  // The same lambda serves the first try and the retry, so both ask for identical files, units and
  // handler, with no variant.
  const auto attempt = [&] {
    return ParakeetModelLoading::loadModelsOnce(spec.repo, files, root, computeUnits, std::nullopt,
                                                progressHandler);
  };
  try {
    return attempt();
  } catch (const std::exception& e) {
    const std::string description = platform::messageOf(e);
    // Offline, a purged folder could not be refilled, so the error goes out with the cache left as
    // it was.
    if (ModelHub::offlineMode()) {
      logger.warning("Offline mode: load failed and re-download blocked. " + description);
      throw;
    }
    if (RetryPolicy::isCancellation(e)) {
      logger.info("Load cancelled; preserving model cache. " + description);
      throw;
    }
    logger.warning("First load failed: " + description);
    // The hub read the repository's folder beside the given one. Only when
    // that is the caller's own folder is it ours to delete; a differently
    // named sibling may be another set that the caller never named.
    const fs::path loadedFrom = root / folderName(spec.repo);
    // Appending an empty component and normalising lets /m/set and /m/set/ compare equal; this is
    // a textual comparison, so symlinks are not resolved.
    if ((loadedFrom / "").lexically_normal() != (folder / "").lexically_normal()) throw;
    logger.info("Deleting cache and re-downloading\u2026");
    ModelCache::purgeCorruptedCache(loadedFrom);
  }
  // After the purge, control leaves the catch and tries once more; an exception from this second
  // attempt reaches the caller unchanged.
  return attempt();
}

}  // namespace

ModelConfiguration defaultConfiguration() { return AsrModels::defaultConfiguration(); }

fs::path defaultCacheDirectory(const ParakeetLanguageModelSpec& spec) {
  return MLModelConfigurationUtils::defaultModelsDirectory(spec.repo);
}

ParakeetLanguageModelSet load(const ParakeetLanguageModelSpec& spec, const fs::path& folder,
                              bool useInt8Encoder,
                              const std::optional<ModelConfiguration>& configuration,
                              const ProgressHandler& progressHandler) {
  const AppLogger logger(spec.logCategory);
  logger.info("Loading " + spec.displayName + " models from: " + folder.string());
  // A caller's configuration replaces the default whole; only its compute units reach the hub, and
  // the full value is stored on the set.
  const ModelConfiguration effective = configuration ? *configuration : defaultConfiguration();
  const std::string encoderFile = chosenEncoder(spec, useInt8Encoder);
  // Only the chosen encoder is requested, so the other precision is not loaded even when it is on
  // disk.
  std::vector<std::string> files{spec.preprocessorFile, encoderFile, spec.decoderFile};
  if (spec.jointFile) files.push_back(*spec.jointFile);
  SystemInfo::logOnce(logger);
  auto loaded = loadWithRecovery(spec, logger, folder, files, effective.computeUnits, progressHandler);

  // The hub's result is keyed by requested file name; a name it did not return yields null, which
  // the checks below turn into `loadingFailed`.
  const auto take = [&](const std::string& file) -> std::shared_ptr<platform::ml::Model> {
    const auto it = loaded.find(file);
    return it == loaded.end() ? nullptr : it->second;
  };
  ParakeetLanguageModelSet set;
  set.preprocessor = take(spec.preprocessorFile);
  set.encoder = take(encoderFile);
  set.decoder = take(spec.decoderFile);
  if (!set.preprocessor || !set.encoder || !set.decoder) {
    throw AsrModelsError::loadingFailed("Failed to load " + spec.displayName +
                                        " models (preprocessor, encoder, or decoder missing)");
  }
  if (spec.jointFile) {
    set.joint = take(*spec.jointFile);
    if (!set.joint) throw AsrModelsError::loadingFailed("Failed to load " + spec.displayName + " joint model");
  }
  const std::string label =
      spec.hasEncoderPrecisionVariants ? (useInt8Encoder ? "int8" : "fp32") : "default";
  logger.info("Loaded preprocessor, encoder (" + label + "), decoder" +
              (set.joint ? ", and joint" : ""));
  // The vocabulary comes from the caller's folder itself, while the models came from the root
  // joined with the repository's folder name.
  set.vocabulary = loadVocabulary(spec, folder);
  logger.info("Successfully loaded " + spec.displayName + " models with " +
              std::to_string(set.vocabulary.size()) + " tokens");
  set.configuration = effective;
  set.blankId = spec.blankTokenId;
  return set;
}

Vocabulary loadVocabulary(const ParakeetLanguageModelSpec& spec, const fs::path& folder) {
  const fs::path path = folder / spec.vocabularyFile;
  std::error_code ec;
  // `exists` with an error code returns false on a filesystem error, so that case is also reported
  // as `modelNotFound`.
  if (!fs::exists(path, ec)) throw AsrModelsError::modelNotFound(spec.vocabularyFile, path);
  std::optional<Vocabulary> vocabulary;
  try {
    vocabulary = ParakeetVocabulary::parse(platform::files::readRegularText(path, ParakeetVocabulary::maxFileBytes));
  } catch (const platform::Error&) {
    vocabulary.reset();
  }
  if (!vocabulary) {
    throw AsrModelsError::loadingFailed(
        "Failed to parse vocab.json - expected array or dictionary format");
  }
  AppLogger(spec.logCategory)
      .info("Loaded " + spec.displayName + " vocabulary with " + std::to_string(vocabulary->size()) +
            " tokens from " + path.string());
  return std::move(*vocabulary);
}

// Filesystem errors count as a missing file. With precision variants either encoder file is
// enough, so a folder holding only the fp32 encoder passes.
bool modelsExist(const ParakeetLanguageModelSpec& spec, const fs::path& folder) {
  std::error_code ec;
  const auto has = [&](const std::string& file) { return fs::exists(folder / file, ec); };
  if (!has(spec.preprocessorFile) || !has(spec.decoderFile) || !has(spec.vocabularyFile)) return false;
  if (spec.jointFile && !has(*spec.jointFile)) return false;
  if (spec.hasEncoderPrecisionVariants && spec.fp32EncoderFile) {
    return has(spec.encoderFile) || has(*spec.fp32EncoderFile);
  }
  return has(spec.encoderFile);
}

fs::path download(const ParakeetLanguageModelSpec& spec, const std::optional<fs::path>& given,
                  bool useInt8Encoder, bool downloadBothEncoders, bool force,
                  const ProgressHandler& progressHandler) {
  const AppLogger logger(spec.logCategory);
  // Without a given folder, the repository's default models directory is used.
  const fs::path folder = given ? *given : defaultCacheDirectory(spec);
  logger.info("Preparing " + spec.displayName + " models at: " + folder.string());
  std::error_code ec;
  if (force) {
    // The set is fetched into the repository's folder beside the given one
    // (the given one itself when it carries that name): that is the folder
    // to start afresh; a differently named folder is the caller's own.
    const fs::path used = ParakeetModelLoading::cacheRootOf(folder) / folderName(spec.repo);
    // `symlink_status` counts a dangling link as present, and `remove_all` removes a link itself
    // rather than what it points to.
    if (fs::exists(fs::symlink_status(used, ec))) {
      fs::remove_all(used, ec);
      // A failed removal is thrown with the folder's path, before anything is fetched.
      if (ec) throw platform::SystemError::fromErrno(ec.value(), used.string(), false);
    }
  } else if (modelsExist(spec, folder)) {
    logger.info(spec.displayName + " models already present at: " + folder.string());
    return folder;
  }
  const std::string encoderFile = chosenEncoder(spec, useInt8Encoder);
  std::vector<std::string> files{spec.preprocessorFile, spec.decoderFile, encoderFile};
  // With both encoders requested, the one not chosen is added; for example, choosing int8
  // (`encoderFile`) adds `fp32EncoderFile`, and choosing fp32 adds `encoderFile`.
  if (spec.hasEncoderPrecisionVariants && downloadBothEncoders && spec.fp32EncoderFile) {
    files.push_back(encoderFile == spec.encoderFile ? *spec.fp32EncoderFile : spec.encoderFile);
  }
  if (spec.jointFile) files.push_back(*spec.jointFile);
  SystemInfo::logOnce(logger);
  // The loaded models are discarded, so the call serves only to fetch files; CPU plus Neural
  // Engine is used whatever configuration a later load uses.
  loadWithRecovery(spec, logger, folder, files, ComputeUnits::cpuAndNeuralEngine, progressHandler);
  logger.info("Successfully downloaded " + spec.displayName + " models");
  return folder;
}

}  // namespace sonavek::ParakeetLanguageModelLoading

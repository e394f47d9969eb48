/*
 * Locates, downloads and loads the CTC mel-spectrogram and encoder models together with their
 * token vocabulary. load goes through ModelHub, using the folder's parent as the hub cache root.
 * loadDirect reads the compiled bundles straight from the folder and compiles a bundle when the
 * direct load fails. Both routes then read the vocabulary through loadVocabulary, which checks
 * that the number of entries leaves the blank id in the encoder's last output column. download
 * either reuses a complete folder or wipes it when forced, then fetches each model through the
 * hub. The free functions map a variant to its raw text, display name and hub repository.
 */
#include "Sonavek/ASR/CustomVocabulary/WordSpotting/CtcModels.hpp"

#include "Sonavek/ASR/Parakeet/AsrModelsError.hpp"
#include "Sonavek/ASR/Parakeet/ParakeetModelLoading.hpp"
#include "Sonavek/Shared/Catalogue/ModelNames.hpp"
#include "Sonavek/Shared/Download/ModelHub.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"
#include "Sonavek/Shared/ML/MLModelConfigurationUtils.hpp"

#include "Platform/Core/Error.hpp"
#include "Platform/Core/Files.hpp"
#include "Platform/Core/Json.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace sonavek {

namespace fs = std::filesystem;
using platform::ml::ComputeUnits;
using platform::ml::Model;
using platform::ml::ModelConfiguration;

namespace {

const AppLogger& ctcModelsLogger() {
  // A function-local static is built on first call, so each use shares one logger without
  // depending on the order in which namespace-scope objects are initialised.
  static const AppLogger logger("CtcModels");
  return logger;
}

const std::string kMelFile(ModelNames::CTC::melSpectrogramPath);
const std::string kEncoderFile(ModelNames::CTC::audioEncoderPath);
const std::string kVocabularyFile(ModelNames::CTC::vocabularyPath);

/// A decimal key: an optional sign, then digits only, within 64 bits.
std::optional<int64_t> decimalKey(const std::string& key) {
  size_t i = 0;
  // One leading sign is allowed, but a sign alone or an empty key is rejected; for example, "+12"
  // gives 12, while "-" and "" give nothing.
  if (i < key.size() && (key[i] == '+' || key[i] == '-')) ++i;
  if (i == key.size()) return std::nullopt;
  // Every character is checked to be a digit before strtoll runs, because strtoll would accept
  // leading whitespace and stop quietly at the first non-digit.
  for (size_t j = i; j < key.size(); ++j) {
    if (key[j] < '0' || key[j] > '9') return std::nullopt;
  }
  // errno is cleared first because strtoll sets it only on overflow; "9223372036854775808" sets
  // ERANGE and yields nothing.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(key.c_str(), &end, 10);
  if (errno == ERANGE || end != key.c_str() + key.size()) return std::nullopt;
  return static_cast<int64_t>(value);
}

/// Loads one compiled model of the folder; a bundle that does not load is
/// compiled as a package and the compiled copy (not kept) loaded instead.
std::shared_ptr<Model> loadBundle(const fs::path& directory, const std::string& file, const std::string& name,
                                  const ModelConfiguration& configuration) {
  const fs::path bundle = directory / file;
  std::error_code ec;
  // Testing symlink_status means a link counts as present even when its target is missing; the
  // load below then fails on it.
  if (!fs::exists(fs::symlink_status(bundle, ec))) throw AsrModelsError::modelNotFound(name, bundle);
  try {
    auto model = Model::load(bundle, configuration);
    ctcModelsLogger().info("Loaded " + name + " directly from: " + bundle.string());
    return model;
  } catch (const std::exception&) {
    ctcModelsLogger().info("Direct load failed, attempting compilation...");
  }
  const fs::path compiled = platform::ml::compileModel(bundle);
  // The guard deletes the compiled copy's parent folder when the function leaves, whether the load
  // returns or throws. The returned model is built before the guard's destructor runs.
  struct Remove {
    fs::path folder;
    ~Remove() {
      std::error_code ignored;
      fs::remove_all(folder, ignored);
    }
  } removeCompiled{compiled.parent_path()};
  return Model::load(compiled, configuration);
}

}  // namespace

// Any value other than ctc110m maps to "ctc06b".
std::string rawValue(CtcModelVariant variant) { return variant == CtcModelVariant::ctc110m ? "ctc110m" : "ctc06b"; }

std::optional<CtcModelVariant> ctcModelVariant(const std::string& raw) {
  // The comparison is exact text, so "CTC110M" matches no variant.
  for (const auto v : allCtcModelVariants()) {
    if (rawValue(v) == raw) return v;
  }
  return std::nullopt;
}

const std::vector<CtcModelVariant>& allCtcModelVariants() {
  // The list is static so the returned reference stays valid for the whole program.
  static const std::vector<CtcModelVariant> all{CtcModelVariant::ctc110m, CtcModelVariant::ctc06b};
  return all;
}

std::string displayName(CtcModelVariant variant) {
  return variant == CtcModelVariant::ctc110m ? "Parakeet CTC 110M (hybrid)" : "Parakeet CTC 0.6B (pure)";
}

Repo repo(CtcModelVariant variant) {
  return variant == CtcModelVariant::ctc110m ? Repo::parakeetCtc110m : Repo::parakeetCtc06b;
}

fs::path CtcModels::defaultCacheDirectory(CtcModelVariant variant) {
  return MLModelConfigurationUtils::defaultModelsDirectory(repo(variant));
}

ModelConfiguration CtcModels::defaultConfiguration() {
  return MLModelConfigurationUtils::defaultConfiguration(ComputeUnits::cpuAndNeuralEngine);
}

bool CtcModels::modelsExist(const fs::path& directory) {
  std::error_code ec;
  for (const auto& name : ModelNames::CTC::requiredModels()) {
    // The error_code overload makes an unreadable path count as absent instead of throwing.
    if (!fs::exists(directory / name, ec)) return false;
  }
  return fs::exists(directory / kVocabularyFile, ec);
}

fs::path CtcModels::download(const std::optional<fs::path>& directory, CtcModelVariant variant, bool force) {
  const fs::path target = directory ? *directory : defaultCacheDirectory(variant);
  ctcModelsLogger().info("Preparing CTC models (" + displayName(variant) + ") at: " + target.string());
  // The hub works from the cache root derived from the target folder, not from the target folder
  // itself.
  const fs::path hubDirectory = ParakeetModelLoading::cacheRootOf(target);
  std::error_code ec;
  if (force) {
    // A forced run removes whatever is at the target, including a bare link, and a removal error
    // becomes a SystemError naming the path.
    if (fs::exists(fs::symlink_status(target, ec))) {
      fs::remove_all(target, ec);
      if (ec) throw platform::SystemError::fromErrno(ec.value(), target.string(), false);
    }
  } else if (modelsExist(target)) {
    ctcModelsLogger().info("CTC models already present at: " + target.string());
    return target;
  }
  for (const auto& name : {kMelFile, kEncoderFile}) {
    // The models the hub returns here are dropped; load asks the hub for them again later.
    ModelHub::loadModels(repo(variant), {name}, hubDirectory, ComputeUnits::cpuAndNeuralEngine);
  }
  ctcModelsLogger().info("Successfully downloaded CTC models (" + displayName(variant) + ")");
  return target;
}

CtcModels CtcModels::load(const fs::path& directory, CtcModelVariant variant) {
  ctcModelsLogger().info("Loading CTC models (" + displayName(variant) + ") from: " + directory.string());
  const ModelConfiguration configuration = defaultConfiguration();
  const auto loaded = ModelHub::loadModels(repo(variant), {kMelFile, kEncoderFile},
                                           ParakeetModelLoading::cacheRootOf(directory), configuration.computeUnits);
  const auto mel = loaded.find(kMelFile);
  const auto encoder = loaded.find(kEncoderFile);
  // A missing key and a null model pointer both count as a failed load.
  if (mel == loaded.end() || !mel->second || encoder == loaded.end() || !encoder->second) {
    throw AsrModelsError::loadingFailed("Failed to load CTC MelSpectrogram or AudioEncoder models");
  }
  // The vocabulary is read against the encoder just loaded, so its width check applies.
  CtcModels models{mel->second, encoder->second, configuration, loadVocabulary(directory, encoder->second.get()),
                   variant};
  ctcModelsLogger().info("Successfully loaded CTC models (" + displayName(variant) + ") and vocabulary");
  return models;
}

CtcModels CtcModels::downloadAndLoad(const std::optional<fs::path>& directory, CtcModelVariant variant) {
  // The folder download returns, default or given, is the one load reads.
  return load(download(directory, variant, false), variant);
}

CtcModels CtcModels::loadDirect(const fs::path& directory, CtcModelVariant variant) {
  ctcModelsLogger().info("Loading CTC models directly from: " + directory.string());
  const ModelConfiguration configuration = defaultConfiguration();
  // The mel model loads first, so a missing or broken mel bundle throws before the encoder is
  // touched.
  auto mel = loadBundle(directory, kMelFile, std::string(ModelNames::CTC::melSpectrogram), configuration);
  auto encoder = loadBundle(directory, kEncoderFile, std::string(ModelNames::CTC::audioEncoder), configuration);
  ctcModelsLogger().info("CTC models loaded with computeUnits: " + platform::ml::name(configuration.computeUnits));
  auto vocabulary = loadVocabulary(directory, encoder.get());
  CtcModels models{std::move(mel), std::move(encoder), configuration, std::move(vocabulary), variant};
  ctcModelsLogger().info("Successfully loaded CTC models directly (" + std::to_string(models.vocabulary.size()) +
                         " vocab tokens)");
  return models;
}

std::optional<int64_t> CtcModels::headWidth(const Model& encoder) {
  const auto& description = encoder.modelDescription();
  // The raw-logit output [1, T, V] is preferred over the probability output [1, V, 1, T].
  // Non-positive dimensions, such as a flexible -1, are ignored. For example, [1, 100, 1025] gives
  // 1025, which needs 1024 entries.
  if (const auto* raw = description.output("ctc_head_raw_output"); raw && raw->shape.size() == 3 && raw->shape[2] > 0) {
    return raw->shape[2];
  }
  if (const auto* soft = description.output("ctc_head_output"); soft && soft->shape.size() == 4 && soft->shape[1] > 0) {
    return soft->shape[1];
  }
  return std::nullopt;
}

std::map<int64_t, std::string> CtcModels::loadVocabulary(const fs::path& directory, const Model* encoder) {
  const fs::path file = directory / kVocabularyFile;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(file, ec))) throw AsrModelsError::modelNotFound(kVocabularyFile, file);
  const platform::Json json = platform::json::parseFile(file.string());
  // The blank's id is the number of entries, so a vocabulary that does not
  // fit the model would score every frame against the wrong column: refuse
  // it here, naming the file, rather than at the first use.
  const auto refuse = [&](const std::string& why) {
    return AsrModelsError::loadingFailed("CTC vocabulary " + file.string() + " cannot serve the model: " + why);
  };
  // The first pass rejects a non-object top level, or any non-string value, before anything is
  // built.
  bool allStrings = json.is_object();
  if (allStrings) {
    for (const auto& [key, value] : json.items()) {
      if (!value.is_string()) {
        allStrings = false;
        break;
      }
    }
  }
  if (!allStrings) throw refuse("it is not a JSON object of strings");
  std::map<int64_t, std::string> vocabulary;
  for (const auto& [key, value] : json.items()) {
    // Keys that are not decimal are dropped silently, and keys naming the same id, such as "1" and
    // "+1", keep whichever is read last.
    if (const auto id = decimalKey(key)) vocabulary[*id] = value.get<std::string>();
  }
  // Only the kept decimal keys count toward the blank's id.
  const auto entries = static_cast<int64_t>(vocabulary.size());
  if (entries == 0) throw refuse("it has no entries");
  // Keys "0", "1", "5" give 3 entries, so the blank's id 3 is free. Keys "0", "1", "3" also give 3
  // entries, but id 3 is taken, so the file is refused.
  if (const auto taken = vocabulary.find(entries); taken != vocabulary.end()) {
    throw refuse("the blank's id " + std::to_string(entries) + " is also the id of the piece \"" + taken->second + "\"");
  }
  // With no encoder, or no width in its description, the width check is skipped.
  if (const auto width = encoder ? headWidth(*encoder) : std::nullopt; width && entries != *width - 1) {
    throw refuse("it has " + std::to_string(entries) + " entries but the encoder gives " + std::to_string(*width) +
                 " outputs per frame; the blank must be the last output (id " + std::to_string(*width - 1) + ")");
  }
  ctcModelsLogger().info("Loaded CTC vocabulary with " + std::to_string(vocabulary.size()) + " tokens from " +
                         file.string());
  return vocabulary;
}

}  // namespace sonavek

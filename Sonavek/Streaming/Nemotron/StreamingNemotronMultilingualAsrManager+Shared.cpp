/*
 * Finds, fetches, repairs and loads a multilingual variant folder so that many recognisers can
 * share one loaded set. `downloadVariant` maps a language code and chunk length to a subfolder and
 * downloads it unless a preload could already use it. Before reusing a cached folder, it sets
 * aside a tokenizer.json whose "<blank>" entry disagrees with the metadata's blank id and fetches
 * the file again. `preloadShared` reads metadata.json, loads the encoder and whichever decode
 * models exist, checks that a decode path is present and builds the tokenizer;
 * `downloadAndPreloadShared` runs the two in that order. `loadFromShared` copies a set into one
 * manager under its lock and rebuilds that stream's own state, options and buffers.
 */
#include "Sonavek/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"

#include "Sonavek/ASR/Parakeet/ASRError.hpp"
#include "Sonavek/Streaming/Nemotron/NemotronMultilingualTokenizer.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Files.hpp"
#include "Platform/Core/Json.hpp"
#include "Platform/Text/Text.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>

namespace sonavek {

namespace fs = std::filesystem;
using platform::ml::ArrayDataType;
using platform::ml::Model;
using platform::ml::ModelConfiguration;
using platform::ml::MultiArray;

namespace {

// Clamps rather than truncates, so 3000000000 becomes 2147483647 and -3000000000 becomes
// -2147483648.
int32_t nmsNarrow32(int64_t v) {
  return static_cast<int32_t>(
      std::clamp<int64_t>(v, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()));
}

/// A model loaded from its compiled folder, or compiled from its package
/// into a temporary folder that is removed once the model is loaded.
std::shared_ptr<Model> nmsLoadCompiledOrPackage(const fs::path& compiled, const fs::path& package,
                                                const ModelConfiguration& configuration) {
  // Errors from the existence check and the cleanup removals land in `ec` and are ignored, so an
  // unreadable compiled path counts as absent and the package is compiled instead.
  std::error_code ec;
  if (fs::exists(compiled, ec)) return Model::load(compiled, configuration);
  // The whole parent folder of the compiled output is removed afterwards, both after a successful
  // load and when loading throws.
  const fs::path temp = platform::ml::compileModel(package);
  std::shared_ptr<Model> model;
  try {
    model = Model::load(temp, configuration);
  } catch (...) {
    // The temporary folder is removed before the load's exception goes on to the caller.
    fs::remove_all(temp.parent_path(), ec);
    throw;
  }
  fs::remove_all(temp.parent_path(), ec);
  return model;
}

/// Digits with an optional sign, within 64 bits.
std::optional<int64_t> nmsDecimalInteger(const std::string& key) {
  // An empty key or a bare sign ("+" or "-") gives no value before strtoll is reached.
  if (key.empty()) return std::nullopt;
  size_t i = (key[0] == '+' || key[0] == '-') ? 1 : 0;
  if (i == key.size()) return std::nullopt;
  // Only ASCII digits may follow the sign, so " 12", "1e3" and "0x1F" give no value even though
  // strtoll would skip leading spaces.
  for (size_t j = i; j < key.size(); ++j) {
    if (key[j] < '0' || key[j] > '9') return std::nullopt;
  }
  // errno is cleared first because strtoll only sets it on failure; ERANGE marks a value beyond 64
  // bits, such as "9223372036854775808".
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(key.c_str(), &end, 10);
  if (errno == ERANGE || end != key.c_str() + key.size()) return std::nullopt;
  return static_cast<int64_t>(v);
}

/// Complete: what a preload needs is there (metadata.json, tokenizer.json,
/// the encoder and a decode path).
bool nmsVariantComplete(const fs::path& folder) {
  std::error_code ec;
  // A stem is present when either its compiled or its package form exists.
  const auto has = [&](const std::string& stem) {
    return fs::exists(folder / (stem + ".mlmodelc"), ec) || fs::exists(folder / (stem + ".mlpackage"), ec);
  };
  if (!fs::exists(folder / "metadata.json", ec) || !fs::exists(folder / "tokenizer.json", ec)) return false;
  if (!has("encoder")) return false;
  // One fused model is enough; otherwise both bare decoder and joint are needed, the same rule
  // `preloadShared` enforces after loading.
  const bool fused = has("decoder_joint_argmax") || has("decoder_joint_noencproj") || has("decoder_joint");
  return fused || (has("decoder") && has("joint"));
}

void nmsDownload(const std::string& subPath, const fs::path& parent, const ModelHub::ProgressHandler& progress) {
  ModelHub::downloadSubdirectory(Repo::nemotronMultilingual, subPath, parent, progress,
                                 [](const std::string& path) { return path.find(".mlpackage") != std::string::npos; });
}

}  // namespace

// Matches prefixes of the lower-cased code, so "EN-us", "pt_BR" and "de" give "latin", while "ja"
// or an empty code gives "multilingual".
std::string StreamingNemotronMultilingualAsrManager::languageDirectory(const std::string& languageCode) {
  const std::string lower = platform::text::lowercased(languageCode);
  for (const char* prefix : {"en", "es", "fr", "it", "pt", "de"}) {
    if (lower.rfind(prefix, 0) == 0) return "latin";
  }
  return "multilingual";
}

bool StreamingNemotronMultilingualAsrManager::tokenizerHasCorruptBlankEntry(const fs::path& tokenizerPath,
                                                                          const fs::path& metadataPath) {
  try {
    const auto config = NemotronMultilingualStreamingConfig::fromFile(metadataPath);
    const std::string text = platform::files::readRegularText(tokenizerPath, platform::json::Limits{}.maxBytes);
    // With exceptions disabled, malformed JSON yields a discarded value that is not an object, so
    // the answer is false.
    const nlohmann::json json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!json.is_object()) return false;
    // A single non-string value makes the file count as not corrupt; this pass also makes
    // `get_ref` in the next loop valid for every entry.
    for (const auto& [key, value] : json.items()) {
      if (!value.is_string()) return false;
    }
    for (const auto& [key, value] : json.items()) {
      if (value.get_ref<const std::string&>() != "<blank>") continue;
      // Keys that are not whole decimal integers are skipped; with a blank id of 1024, an entry
      // "0": "<blank>" returns true, while "1024": "<blank>" alone returns false.
      const auto id = nmsDecimalInteger(key);
      if (id && *id != config.blankIdx) return true;
    }
    return false;
  } catch (const std::exception&) {
    return false;
  }
}

fs::path StreamingNemotronMultilingualAsrManager::downloadVariant(const std::string& languageCode, int64_t chunkMs,
                                                                  const std::optional<fs::path>& root,
                                                                  const ModelHub::ProgressHandler& progressHandler) {
  const AppLogger logger("NemotronMultilingualStreaming");
  // For example, "fr-FR" with 160 gives "latin/160ms".
  const std::string subPath = languageDirectory(languageCode) + "/" + std::to_string(chunkMs) + "ms";
  // Without a root, the cache lives under the application-support folder in Sonavek/Models.
  const fs::path cacheRoot = root ? *root : platform::paths::applicationSupport() / "Sonavek" / "Models";
  const fs::path parent = cacheRoot / "nemotron-multilingual";
  const fs::path variant = parent / subPath;
  const fs::path tokenizer = variant / "tokenizer.json";
  const fs::path backup = variant / "tokenizer.json.corrupt";
  std::error_code ec;

  // A folder counts as cached only when a preload could use it: an
  // interrupted download is resumed (the hub keeps the files it has).
  if (nmsVariantComplete(variant)) {
    if (tokenizerHasCorruptBlankEntry(tokenizer, variant / "metadata.json")) {
      logger.warning("Cached tokenizer.json at " + tokenizer.string() +
                     " has a corrupt duplicate '<blank>' entry \xE2\x80\x94 re-downloading the fixed file");
      // An earlier backup is removed first so that the rename has a free target.
      fs::remove(backup, ec);
      // Without an error code, a failed rename throws before any download starts, leaving the bad
      // file in place.
      fs::rename(tokenizer, backup);  // its error reaches the caller
      try {
        nmsDownload(subPath, parent, progressHandler);
      } catch (const std::exception& e) {
        // The known-bad file stays aside (never again as tokenizer.json), so
        // the next call fetches tokenizer.json once more.
        logger.warning(std::string("Could not re-download tokenizer.json (") + e.what() +
                       "); the corrupt copy stays aside as tokenizer.json.corrupt");
        throw;
      }
      // The backup is deleted only after the download succeeded.
      fs::remove(backup, ec);
      logger.info("Repaired tokenizer.json for " + subPath);
    } else {
      logger.info("Using cached multilingual variant at " + variant.string());
    }
    return variant;
  }
  logger.info("Downloading multilingual variant " + subPath + " (.mlmodelc only)...");
  // The folder is returned after the download without checking its completeness again;
  // `preloadShared` reports anything still missing.
  nmsDownload(subPath, parent, progressHandler);
  // A backup left by a failed repair is stale once tokenizer.json is back.
  if (fs::exists(tokenizer, ec)) fs::remove(backup, ec);
  return variant;
}

SharedNemotronMultilingualModels StreamingNemotronMultilingualAsrManager::preloadShared(
    const fs::path& folder, const std::optional<ModelConfiguration>& configuration) {
  const AppLogger logger("NemotronMultilingualStreaming");
  // Without a configuration, the defaults match the constructor's: CPU and Neural Engine, with
  // low-precision accumulation allowed.
  ModelConfiguration base;
  if (configuration) {
    base = *configuration;
  } else {
    base.allowLowPrecisionAccumulationOnGPU = true;
    base.computeUnits = platform::ml::ComputeUnits::cpuAndNeuralEngine;
  }
  logger.info("Preloading shared Nemotron multilingual models from " + folder.string() + "...");
  const fs::path metadata = folder / "metadata.json";
  std::error_code ec;
  // A missing metadata.json throws before any model is loaded.
  if (!fs::exists(metadata, ec)) throw ASRError::processingFailed("metadata.json not found at " + metadata.string() + ".");
  SharedNemotronMultilingualModels set;
  set.config = NemotronMultilingualStreamingConfig::fromFile(metadata);
  // The geometry is checked before any model is loaded, so a bad configuration costs no model
  // loading.
  set.config.checkGeometry();
  logger.info("Loaded multilingual config: " + std::to_string(set.config.chunkMs) + "ms chunks, vocab=" +
              std::to_string(set.config.vocabSize) + ", " + std::to_string(set.config.numPrompts) + " prompts");

  if (!fs::exists(folder / "encoder.mlmodelc", ec) && !fs::exists(folder / "encoder.mlpackage", ec)) {
    throw ASRError::processingFailed("Neither encoder.mlmodelc nor encoder.mlpackage found in " + folder.string());
  }
  set.encoder = nmsLoadCompiledOrPackage(folder / "encoder.mlmodelc", folder / "encoder.mlpackage", base);
  // An encoder that declares states marks the set as stateful; its state is allocated per
  // consumer, not stored in the set.
  if (!set.encoder->modelDescription().states.empty()) {
    set.encoderIsStateful = true;
    logger.info("Encoder has MLState \xE2\x80\x94 per-stream state will be allocated on consumer init");
  }

  // Tries the compiled form first, then compiles the package into a temporary folder; when neither
  // exists it returns null rather than throwing.
  const auto optional = [&](const std::string& stem, const ModelConfiguration& cfg) -> std::shared_ptr<Model> {
    const fs::path compiled = folder / (stem + ".mlmodelc");
    const fs::path package = folder / (stem + ".mlpackage");
    if (fs::exists(compiled, ec)) {
      auto model = Model::load(compiled, cfg);
      logger.info("Loaded shared " + stem + ".mlmodelc");
      return model;
    }
    if (fs::exists(package, ec)) {
      auto model = nmsLoadCompiledOrPackage(compiled, package, cfg);
      logger.info("Compiled + loaded shared " + stem + ".mlpackage");
      return model;
    }
    return nullptr;
  };
  set.decoder = optional("decoder", base);
  set.joint = optional("joint", base);
  // Only the first fused model found is loaded, in the order argmax, no-encoder-projection, plain
  // decoder_joint.
  set.decoderJointArgmax = optional("decoder_joint_argmax", base);
  if (!set.decoderJointArgmax) set.decoderJointNoEncProj = optional("decoder_joint_noencproj", base);
  if (!set.decoderJointArgmax && !set.decoderJointNoEncProj) set.decoderJoint = optional("decoder_joint", base);
  // The batched joint alone may run on compute units chosen by the SONAVEK_JOINT_BATCHED_CU
  // environment variable.
  const ModelConfiguration batchedConfiguration = computeUnitOverride("SONAVEK_JOINT_BATCHED_CU", base, logger);
  set.jointNoEncProjBatched = optional("joint_noencproj_batched", batchedConfiguration);

  const bool fused = set.decoderJointArgmax || set.decoderJointNoEncProj || set.decoderJoint;
  const bool bothBare = set.decoder && set.joint;
  if (!fused && !bothBare) {
    throw ASRError::processingFailed("No decode path in " + folder.string() +
                                     ": provide a fused decoder_joint (B1/B3) or both bare decoder.mlmodelc + "
                                     "joint.mlmodelc.");
  }
  // The batched joint is rejected unless both bare models are loaded too.
  if (set.jointNoEncProjBatched && !bothBare) {
    throw ASRError::processingFailed(
        "Smart-spec asset joint_noencproj_batched present but bare decoder/joint missing \xE2\x80\x94 K=4 needs both. "
        "Either add them or remove the smart-spec asset.");
  }
  if (!set.jointNoEncProjBatched && fused && !set.decoder && !set.joint) {
    logger.info("Lean B1 ship: bare decoder/joint omitted; using fused decode path only.");
  }
  // The tokenizer receives the configuration's language-tag token ids.
  set.tokenizer =
      std::make_shared<const NemotronMultilingualTokenizer>(folder / "tokenizer.json", set.config.langTagTokenIds);
  logger.info("Shared models preload complete \xE2\x80\x94 ready for N consumers");
  // The set keeps the base configuration so that each consumer reports the configuration its
  // models were loaded with.
  set.mlConfiguration = base;
  return set;
}

SharedNemotronMultilingualModels StreamingNemotronMultilingualAsrManager::downloadAndPreloadShared(
    const std::string& languageCode, int64_t chunkMs, const std::optional<fs::path>& root,
    const std::optional<ModelConfiguration>& configuration, const ModelHub::ProgressHandler& progressHandler) {
  // If the download throws, nothing is loaded.
  const fs::path folder = downloadVariant(languageCode, chunkMs, root, progressHandler);
  return preloadShared(folder, configuration);
}

void StreamingNemotronMultilingualAsrManager::loadFromShared(const SharedNemotronMultilingualModels& shared) {
  // Checked before the lock and before any field changes, so a set that fails the check leaves the
  // manager untouched.
  shared.config.checkGeometry();
  std::lock_guard lock(actor_);
  mlConfiguration_ = shared.mlConfiguration;
  config_ = shared.config;
  // Decoding starts from the blank token of the adopted configuration.
  lastToken_ = nmsNarrow32(config_.blankIdx);
  // A language chosen before adopting the set is looked up in its table.
  currentPromptId_ = nmsNarrow32(config_.promptId(currentLanguageCode_));
  // Each manager gets its own mel extractors built from the set's feature settings.
  melExtractor_.emplace(config_.melFeatures);
  prefetchMelExtractor_.emplace(config_.melFeatures);
  encoder_ = shared.encoder;
  decoder_ = shared.decoder;
  joint_ = shared.joint;
  decoderJoint_ = shared.decoderJoint;
  decoderJointArgmax_ = shared.decoderJointArgmax;
  decoderJointNoEncProj_ = shared.decoderJointNoEncProj;
  jointNoEncProjBatched_ = shared.jointNoEncProjBatched;
  tokenizer_ = shared.tokenizer;
  if (jointNoEncProjBatched_) {
    // K comes from the second dimension of the batched joint's "encoder_proj" input; for example,
    // a shape of [1, 4, …] gives 4. Otherwise the previous value stays (8 by default).
    const auto* input = jointNoEncProjBatched_->modelDescription().input("encoder_proj");
    if (input && input->type == platform::ml::FeatureType::multiArray && input->shape.size() >= 2 &&
        input->shape[1] > 0) {
      jointNoEncProjBatchedK_ = input->shape[1];
    }
  }
  // A stateless encoder never uses a state: one left by an earlier
  // stateful load must not survive into this set.
  if (!encoder_ || encoder_->modelDescription().states.empty()) encoderState_.reset();
  // Runs after the models are assigned, because fresh caches or encoder state depend on the
  // adopted encoder.
  resetStates();
  // Seeded after the reset so that the prefix lands on the fresh decoder state.
  seedForcedPrefixAfterLoad();
  // Options are rebuilt from the adopted models so that any preallocated output backings match
  // their shapes.
  encoderPredictionOptions_ = makePredictionOptions(encoder_);
  decoderPredictionOptions_ = makePredictionOptions(decoder_);
  jointPredictionOptions_ = makePredictionOptions(joint_);
  decoderJointPredictionOptions_ = makePredictionOptions(decoderJoint_);
  decoderJointArgmaxPredictionOptions_ = makePredictionOptions(decoderJointArgmax_);
  decoderJointNoEncProjPredictionOptions_ = makePredictionOptions(decoderJointNoEncProj_);
  jointNoEncProjBatchedPredictionOptions_ = makePredictionOptions(jointNoEncProjBatched_);
  makeStepBuffers();
  logger_.info("Nemotron multilingual manager initialized from shared models (" + std::to_string(config_.chunkMs) +
               "ms chunks).");
}

}  // namespace sonavek

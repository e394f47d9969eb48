/*
 * Loads and holds everything PocketTTS needs for one language, precision and placement.
 * `loadIfNeeded` gets the language root from the resource downloader, then loads either the
 * stateful pipeline or the tensor pipeline, and then the constants. Every accessor copies its item
 * under `mutex_` and throws modelNotFound while the item is absent, so an accessor for the other
 * placement's models always throws. The lock is released around each download and model load, so
 * results are published piece by piece. Voice data is cached by name, and the Mimi encoder for
 * cloning is loaded separately on demand.
 */
#include "Sonavek/TTS/PocketTTS/PocketTtsModelStore.hpp"

#include "Platform/Core/NumberText.hpp"
#include "Platform/ML/Model.hpp"
#include "Sonavek/Shared/Catalogue/ModelNames.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsConstantsLoader.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsResourceDownloader.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsVoiceCloner.hpp"

#include <chrono>

namespace sonavek {

namespace {
namespace pocketstore {

namespace ml = platform::ml;
namespace names = ModelNames::PocketTTS;

// Any value other than fp16 is named "int8".
std::string precisionName(PocketTtsPrecision precision) {
  return precision == PocketTtsPrecision::fp16 ? "fp16" : "int8";
}

// The optional function name selects one function inside a multifunction model bundle; the tensor
// models leave it empty.
ml::ModelConfiguration configuration(ml::ComputeUnits units, std::optional<std::string> function = std::nullopt) {
  ml::ModelConfiguration c;
  c.computeUnits = units;
  c.functionName = std::move(function);
  return c;
}

// Elapsed seconds with two decimals; for example, 1.236 s becomes "1.24".
std::string seconds(std::chrono::steady_clock::time_point since) {
  return platform::numtext::format("%.2f", std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count());
}

// Returns a reference into the optional. Callers copy the result before the lock guarding it is
// released.
template <typename T>
const T& present(const std::optional<T>& value, const char* text) {
  if (!value) throw PocketTTSError::modelNotFound(text);
  return *value;
}

// The same check for a null model pointer, returned as-is.
const PocketTtsModelStore::ModelPtr& present(const PocketTtsModelStore::ModelPtr& model, const char* text) {
  if (!model) throw PocketTTSError::modelNotFound(text);
  return model;
}

}  // namespace pocketstore
}  // namespace

PocketTtsModelStore::PocketTtsModelStore(PocketTtsLanguage language, std::optional<std::filesystem::path> directory,
                                         PocketTtsPrecision precision, PocketTtsModelPlacement placement)
    : logger_("com.sonavek.tts", "PocketTtsModelStore"),
      directory_(std::move(directory)),
      language_(language),
      precision_(precision),
      placement_(placement) {}

// The flag is read and the lock released at once. Two first calls made together both run the
// download and the load, and each later assignment replaces the earlier one.
void PocketTtsModelStore::loadIfNeeded() {
  {
    std::lock_guard lock(mutex_);
    if (loaded_) return;
  }
  // Downloads whatever is missing and returns the language root. Any throw here leaves `loaded_`
  // false.
  const auto languageRoot = PocketTtsResourceDownloader::ensureModels(language_, directory_, precision_, placement_);
  {
    std::lock_guard lock(mutex_);
    // The root is published before any model loads, so `voiceData()` and `repoDir()` work even
    // when a model load below throws.
    languageRootDirectory_ = languageRoot;
  }
  logger_.info("Loading PocketTTS CoreML models (language=" + std::string(rawValue(language_)) +
               ", precision=" + pocketstore::precisionName(precision_) + ")...");
  // The multifunction models with state that the stateful placement needs
  // are always offered by this runtime.
  if (placement_ == PocketTtsModelPlacement::aneState) {
    loadStatePipeline(languageRoot);
  } else {
    loadTensorPipeline(languageRoot);
  }
  // The constants come from the language root and are loaded only after the placement's models
  // succeeded.
  auto constants = PocketTtsConstantsLoader::load(languageRoot);
  std::lock_guard lock(mutex_);
  constantsBundle_ = std::move(constants);
  logger_.info("PocketTTS constants loaded");
  // Only a load that got this far counts: after any failure the next call
  // loads again instead of reporting success over missing pieces.
  loaded_ = true;
}

// One bundle is loaded twice, once per function, as two separate models on CPU and Neural Engine.
// The Mimi decoder always runs on the CPU, and its tensor names are read from the loaded model.
void PocketTtsModelStore::loadStatePipeline(const std::filesystem::path& languageRoot) {
  const auto start = std::chrono::steady_clock::now();
  const auto bundle = languageRoot / std::string(pocketstore::names::pocketStateFile);
  PocketTtsStateModels models;
  models.prefill = platform::ml::Model::load(
      bundle, pocketstore::configuration(platform::ml::ComputeUnits::cpuAndNeuralEngine,
                                         std::string(pocketstore::names::StateFunction::prefill)));
  models.generate = platform::ml::Model::load(
      bundle, pocketstore::configuration(platform::ml::ComputeUnits::cpuAndNeuralEngine,
                                         std::string(pocketstore::names::StateFunction::generate)));
  {
    std::lock_guard lock(mutex_);
    stateModels_ = models;
  }
  logger_.info("Loaded pocket_state.mlmodelc (functions: prefill, generate; computeUnits=cpuAndNeuralEngine)");
  ModelPtr mimi = platform::ml::Model::load(languageRoot / std::string(pocketstore::names::mimiDecoderFile),
                                            pocketstore::configuration(platform::ml::ComputeUnits::cpuOnly));
  {
    std::lock_guard lock(mutex_);
    mimiDecoderModel_ = mimi;
  }
  // The decoder model is already published at this point. If discovery throws, the decoder stays
  // set while its keys stay absent.
  auto keys = PocketTtsMimiKeys::discover(*mimi);
  {
    std::lock_guard lock(mutex_);
    mimiDecoderKeys_ = std::move(keys);
  }
  logger_.info("Loaded mimi_decoder.mlmodelc (computeUnits=cpuOnly)");
  logger_.info("PocketTTS state-pipeline models loaded in " + pocketstore::seconds(start) + "s");
}

// Loads four models whose order is fixed: the indexes 0 to 3 below depend on it.
void PocketTtsModelStore::loadTensorPipeline(const std::filesystem::path& languageRoot) {
  using platform::ml::ComputeUnits;
  const bool ane = placement_ == PocketTtsModelPlacement::ane;
  const auto start = std::chrono::steady_clock::now();
  struct Entry {
    std::string bundle;
    ComputeUnits units;
  };
  // With ANE placement the cond prefill and flowlm step use their ANE bundles. Otherwise the
  // flowlm step bundle is chosen by precision. The flow decoder and Mimi decoder are the same in
  // both cases.
  const std::vector<Entry> entries = {
      {std::string(ane ? pocketstore::names::condPrefillAneFile : pocketstore::names::condPrefillFile), ComputeUnits::all},
      {std::string(ane ? pocketstore::names::flowlmStepAneFile : pocketstore::names::flowlmStepFileForPrecision(precision_)),
       ane ? ComputeUnits::cpuAndNeuralEngine : ComputeUnits::all},
      {std::string(pocketstore::names::flowDecoderFusedFile), ComputeUnits::all},
      {std::string(pocketstore::names::mimiDecoderFile), ComputeUnits::cpuOnly},
  };
  std::vector<ModelPtr> models;
  for (const auto& e : entries) {
    models.push_back(platform::ml::Model::load(languageRoot / e.bundle, pocketstore::configuration(e.units)));
    // Compute units are logged as the enum's integer value.
    logger_.info("Loaded " + e.bundle + " (computeUnits=" + std::to_string(static_cast<int>(e.units)) + ")");
  }
  {
    std::lock_guard lock(mutex_);
    // cond step and cond prefill share one model object.
    condStepModel_ = condPrefillModel_ = models[0];
    flowlmStepModel_ = models[1];
    flowDecoderModel_ = models[2];
    mimiDecoderModel_ = models[3];
  }
  // The layer count depends only on the language and sizes the key sets.
  const int layers = transformerLayers(language_);
  PocketTtsLayerKeys condKeys, flowKeys;
  // For ANE bundles the keys are generated from the layer count alone; otherwise they are read
  // from each model's tensor names, labelled for error messages.
  if (ane) {
    condKeys = PocketTtsLayerKeys::aneKeys(layers, PocketTtsLayerKeys::ModelKind::cond);
    flowKeys = PocketTtsLayerKeys::aneKeys(layers, PocketTtsLayerKeys::ModelKind::flowlm);
  } else {
    condKeys = PocketTtsLayerKeys::discover(*models[0], PocketTtsLayerKeys::ModelKind::cond, layers, "cond_prefill");
    {
      std::lock_guard lock(mutex_);
      condLayerKeys_ = condKeys;
    }
    flowKeys = PocketTtsLayerKeys::discover(*models[1], PocketTtsLayerKeys::ModelKind::flowlm, layers, "flowlm_step");
  }
  auto mimiKeys = PocketTtsMimiKeys::discover(*models[3]);
  std::lock_guard lock(mutex_);
  // The cond keys serve both the cond step and the cond prefill accessors.
  condLayerKeys_ = condKeys;
  flowlmLayerKeys_ = flowKeys;
  condPrefillLayerKeys_ = condKeys;
  mimiDecoderKeys_ = std::move(mimiKeys);
  logger_.info("All PocketTTS models loaded in " + pocketstore::seconds(start) + "s");
}

// Under the tensor pipeline these are never set, so this throws.
PocketTtsStateModels PocketTtsModelStore::stateModels() const {
  std::lock_guard lock(mutex_);
  return pocketstore::present(stateModels_, "PocketTTS state models not loaded");
}

PocketTtsModelStore::ModelPtr PocketTtsModelStore::condStep() const {
  std::lock_guard lock(mutex_);
  return pocketstore::present(condStepModel_, "PocketTTS cond_step model not loaded");
}

PocketTtsModelStore::ModelPtr PocketTtsModelStore::condPrefill() const {
  std::lock_guard lock(mutex_);
  return pocketstore::present(condPrefillModel_, "PocketTTS cond_prefill model not loaded");
}

// False before a load and under the stateful placement, where no cond prefill model is loaded.
bool PocketTtsModelStore::hasCondPrefill() const {
  std::lock_guard lock(mutex_);
  return condPrefillModel_ != nullptr;
}

// Unlike most accessors, this does not throw; it returns nullopt when no keys were stored.
std::optional<PocketTtsLayerKeys> PocketTtsModelStore::condPrefillStepLayerKeys() const {
  std::lock_guard lock(mutex_);
  return condPrefillLayerKeys_;
}

PocketTtsModelStore::ModelPtr PocketTtsModelStore::flowlmStep() const {
  std::lock_guard lock(mutex_);
  return pocketstore::present(flowlmStepModel_, "PocketTTS flowlm_step model not loaded");
}

PocketTtsModelStore::ModelPtr PocketTtsModelStore::flowDecoder() const {
  std::lock_guard lock(mutex_);
  return pocketstore::present(flowDecoderModel_, "PocketTTS flow_decoder model not loaded");
}

PocketTtsModelStore::ModelPtr PocketTtsModelStore::mimiDecoder() const {
  std::lock_guard lock(mutex_);
  return pocketstore::present(mimiDecoderModel_, "PocketTTS mimi_decoder model not loaded");
}

PocketTtsConstantsBundle PocketTtsModelStore::constants() const {
  std::lock_guard lock(mutex_);
  return pocketstore::present(constantsBundle_, "PocketTTS constants not loaded");
}

PocketTtsLayerKeys PocketTtsModelStore::condStepLayerKeys() const {
  std::lock_guard lock(mutex_);
  return pocketstore::present(condLayerKeys_, "PocketTTS cond_step layer keys not discovered");
}

PocketTtsLayerKeys PocketTtsModelStore::flowLMStepLayerKeys() const {
  std::lock_guard lock(mutex_);
  return pocketstore::present(flowlmLayerKeys_, "PocketTTS flowlm_step layer keys not discovered");
}

PocketTtsMimiKeys PocketTtsModelStore::mimiDecoderKeys() const {
  std::lock_guard lock(mutex_);
  return pocketstore::present(mimiDecoderKeys_, "PocketTTS mimi_decoder keys not discovered");
}

// This is set as soon as the models are on disk, even if a later model load failed.
std::filesystem::path PocketTtsModelStore::repoDir() const {
  std::lock_guard lock(mutex_);
  return pocketstore::present(languageRootDirectory_, "PocketTTS repository not loaded");
}

// The cache is keyed by the exact name passed in. A miss needs the language root, and it throws
// modelNotFound before any load has set that root.
PocketTtsVoiceData PocketTtsModelStore::voiceData(const std::string& voice) {
  std::filesystem::path root;
  {
    std::lock_guard lock(mutex_);
    auto it = voiceCache_.find(voice);
    if (it != voiceCache_.end()) return it->second;
    root = pocketstore::present(languageRootDirectory_, "PocketTTS repository not loaded");
  }
  // The fetch runs without the lock, so two concurrent misses for one name both fetch and the
  // later write wins. A failure caches nothing and is retried next time.
  auto data = PocketTtsResourceDownloader::ensureVoice(voice, language_, root);
  std::lock_guard lock(mutex_);
  voiceCache_[voice] = data;
  return data;
}

// The encoder does not depend on the language: its bundle is found from the configured directory
// alone, and it runs on CPU and GPU.
void PocketTtsModelStore::loadMimiEncoderIfNeeded() {
  {
    std::lock_guard lock(mutex_);
    if (mimiEncoderModel_) return;
  }
  const auto bundle = PocketTtsResourceDownloader::ensureMimiEncoder(directory_);
  logger_.info("Loading Mimi encoder for voice cloning...");
  const auto start = std::chrono::steady_clock::now();
  ModelPtr encoder = platform::ml::Model::load(bundle, pocketstore::configuration(platform::ml::ComputeUnits::cpuAndGPU));
  std::lock_guard lock(mutex_);
  mimiEncoderModel_ = encoder;
  logger_.info("Mimi encoder loaded in " + pocketstore::seconds(start) + "s");
}

PocketTtsModelStore::ModelPtr PocketTtsModelStore::mimiEncoder() const {
  std::lock_guard lock(mutex_);
  return pocketstore::present(mimiEncoderModel_, "Mimi encoder not loaded. Call loadMimiEncoderIfNeeded() first.");
}

// The bundle is looked for two directory levels above the language root. A filesystem error reads
// as false.
bool PocketTtsModelStore::isMimiEncoderAvailable() const {
  std::filesystem::path root;
  {
    std::lock_guard lock(mutex_);
    if (!languageRootDirectory_) return false;
    root = *languageRootDirectory_;
  }
  std::error_code ec;
  // With a non-throwing `exists`, a missing path and a permission error both give false.
  return std::filesystem::exists(root.parent_path().parent_path() / std::string(pocketstore::names::mimiEncoderFile), ec);
}

// The encoder pointer is copied out under the lock and keeps the model alive while the audio is
// encoded.
PocketTtsVoiceData PocketTtsModelStore::cloneVoice(const std::filesystem::path& audioFile) {
  const auto encoder = mimiEncoder();
  return PocketTtsVoiceCloner::cloneVoice(PocketTtsVoiceCloner::loadAudio(audioFile), *encoder);
}

PocketTtsVoiceData PocketTtsModelStore::cloneVoice(const std::vector<float>& samples) {
  const auto encoder = mimiEncoder();
  return PocketTtsVoiceCloner::cloneVoice(samples, *encoder);
}

}  // namespace sonavek

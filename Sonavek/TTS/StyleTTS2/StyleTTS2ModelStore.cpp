/*
 * Keeps the voice's compiled models behind one mutex and hands them out as shared pointers.
 * `loadIfNeeded` finds the repository folder, from a test provider or the downloader, records it,
 * then loads every stage in `stages()` order. Bucketed BERT and sampler models need that recorded
 * folder, so `loadIfNeeded` must have run before `bertModel` or `samplerModel` asks for a bucket.
 * The lock guards only reads and writes of the maps and the folder. Downloading and model loading
 * run with it released. `unload` empties the maps, and a later `loadIfNeeded` loads everything
 * again.
 */
#include "Sonavek/TTS/StyleTTS2/StyleTTS2ModelStore.hpp"

#include "Sonavek/Shared/Catalogue/ModelNames.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"
#include "Sonavek/TTS/StyleTTS2/StyleTTS2Constants.hpp"
#include "Sonavek/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "Sonavek/TTS/StyleTTS2/StyleTTS2ResourceDownloader.hpp"

#include <chrono>
#include <cstdio>

namespace sonavek {

namespace {

namespace st2names = ModelNames::StyleTTS2;

// Built once, on first use, as a function-local static.
const AppLogger& st2StoreLogger() {
  static const AppLogger logger("StyleTTS2ModelStore");
  return logger;
}

std::string st2Describe(const std::exception& e) {
  // Platform errors supply their own description; any other exception falls back to its message.
  if (const auto* error = dynamic_cast<const platform::Error*>(&e)) return error->description();
  return platform::messageOf(e);
}

}  // namespace

// The array order is the load order, and the text encoder comes first; `loadIfNeeded` treats a
// loaded text encoder as the sign that it has nothing left to do.
const std::array<StyleTTS2ModelStore::Stage, 8>& StyleTTS2ModelStore::stages() {
  static const std::array<Stage, 8> all = {Stage::textEncoder,       Stage::bert,
                                           Stage::refEncoder,        Stage::fusedDiffusionSampler,
                                           Stage::durationPredictor, Stage::fusedF0nHarSource,
                                           Stage::decoderPre,        Stage::decoderUpsample};
  return all;
}

std::string_view StyleTTS2ModelStore::fileName(Stage stage) {
  switch (stage) {
    case Stage::textEncoder: return st2names::textEncoderFile;
    case Stage::bert: return st2names::bertFile;
    case Stage::refEncoder: return st2names::refEncoderFile;
    case Stage::fusedDiffusionSampler: return st2names::fusedDiffusionSamplerFile;
    case Stage::durationPredictor: return st2names::durationPredictorFile;
    case Stage::fusedF0nHarSource: return st2names::fusedF0nHarSourceFile;
    case Stage::decoderPre: return st2names::decoderPreFile;
    case Stage::decoderUpsample: return st2names::decoderUpsampleFile;
  }
  return {};
}

StyleTTS2ModelStore::ComputeUnits StyleTTS2ModelStore::unitsFor(Stage stage, ComputeUnits computeUnits) {
  // A CPU-only request pins every stage to the CPU. Otherwise each stage gets its own fixed set of
  // units, whatever else the caller asked for.
  const bool cpuOnly = computeUnits == ComputeUnits::cpuOnly;
  switch (stage) {
    case Stage::bert:
    case Stage::fusedDiffusionSampler: return cpuOnly ? ComputeUnits::cpuOnly : ComputeUnits::all;
    case Stage::refEncoder: return cpuOnly ? ComputeUnits::cpuOnly : ComputeUnits::cpuAndGPU;
    case Stage::decoderPre: return cpuOnly ? ComputeUnits::cpuOnly : ComputeUnits::cpuAndNeuralEngine;
    case Stage::textEncoder:
    case Stage::durationPredictor:
    case Stage::fusedF0nHarSource:
    case Stage::decoderUpsample: return ComputeUnits::cpuOnly;
  }
  return ComputeUnits::cpuOnly;
}

StyleTTS2ModelStore::ComputeUnits StyleTTS2ModelStore::bucketUnits(ComputeUnits computeUnits) {
  return computeUnits == ComputeUnits::cpuOnly ? ComputeUnits::cpuOnly : ComputeUnits::all;
}

StyleTTS2ModelStore::StyleTTS2ModelStore(std::optional<Path> directory, ComputeUnits computeUnits)
    : directory_(std::move(directory)), computeUnits_(computeUnits) {}

StyleTTS2ModelStore::ModelPtr StyleTTS2ModelStore::loadFile(const Path& folder, const std::string& file,
                                                            ComputeUnits units) const {
  const Path url = folder / file;
  std::error_code ec;
  // Checking existence first reports a missing file as `modelFileNotFound` rather than as a load
  // failure. Because of the error-code overload, a failed check also counts as missing instead of
  // throwing.
  if (!std::filesystem::exists(url, ec)) throw StyleTTS2Error::modelFileNotFound(file);
  platform::ml::ModelConfiguration configuration;
  configuration.computeUnits = units;
  try {
    return platform::ml::Model::load(url, configuration);
  } catch (const std::exception& e) {
    throw StyleTTS2Error::corruptedModel(file, st2Describe(e));
  }
}

void StyleTTS2ModelStore::loadIfNeeded(std::stop_token stop) {
  ModelFolderProvider provider;
  {
    // The lock covers only the early-out check and copying the provider, so no slow work runs
    // while it is held.
    std::lock_guard lock(mutex_);
    if (models_.count(Stage::textEncoder)) return;
    provider = folderProvider_;
  }
  const Path repo = provider ? provider() : StyleTTS2ResourceDownloader::ensureDefaultModels(directory_, {}, stop);
  {
    std::lock_guard lock(mutex_);
    // The folder is recorded before any stage loads, so `repoDir` and bucket lookups see it even
    // if a stage then fails.
    repoDirectory_ = repo;
  }
  st2StoreLogger().info("Loading StyleTTS2 CoreML models from " + repo.string() + "\u2026");
  const auto start = std::chrono::steady_clock::now();
  for (const Stage stage : stages()) {
    const std::string file(fileName(stage));
    auto loaded = loadFile(repo, file, unitsFor(stage, computeUnits_));
    st2StoreLogger().info("Loaded " + file);
    // Each stage is published as soon as it loads, which is why a later failure leaves the earlier
    // stages in place.
    std::lock_guard lock(mutex_);
    models_[stage] = std::move(loaded);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  char elapsed[32];
  // Formats the time to two decimals; for example, 3.14159 seconds prints as "3.14".
  std::snprintf(elapsed, sizeof elapsed, "%.2f", seconds);
  st2StoreLogger().info(std::string("StyleTTS2 default models loaded in ") + elapsed + "s");
}

StyleTTS2ModelStore::ModelPtr StyleTTS2ModelStore::model(Stage stage) const {
  std::lock_guard lock(mutex_);
  const auto it = models_.find(stage);
  if (it == models_.end()) throw StyleTTS2Error::notInitialized();
  return it->second;
}

int StyleTTS2ModelStore::resolveBucket(int tokenCount) {
  // Takes the first configured size that fits. For example, 100 tokens resolve to 128, and 300
  // tokens match none and throw.
  for (int size : StyleTTS2Constants::bucketTokenSizes)
    if (size >= tokenCount) return size;
  throw StyleTTS2Error::noBucketAvailable(tokenCount);
}

StyleTTS2ModelStore::ModelPtr StyleTTS2ModelStore::bertModel(int tokenCount, std::stop_token stop) {
  return bucketModel(tokenCount, false, stop);
}

StyleTTS2ModelStore::ModelPtr StyleTTS2ModelStore::samplerModel(int tokenCount, std::stop_token stop) {
  return bucketModel(tokenCount, true, stop);
}

StyleTTS2ModelStore::ModelPtr StyleTTS2ModelStore::bucketModel(int tokenCount, bool sampler, std::stop_token stop) {
  // Counts at or below `defaultBertTokens` use the always-loaded default stage, never a bucket.
  if (tokenCount <= StyleTTS2Constants::defaultBertTokens)
    return model(sampler ? Stage::fusedDiffusionSampler : Stage::bert);
  const int bucket = resolveBucket(tokenCount);
  Path repo;
  {
    std::lock_guard lock(mutex_);
    const auto& map = sampler ? bucketSamplerModels_ : bucketBertModels_;
    // A cached bucket is returned without touching the disk.
    if (const auto it = map.find(bucket); it != map.end()) return it->second;
    // Only `loadIfNeeded` sets the folder, so asking for a bucket before it has run fails here.
    if (!repoDirectory_) throw StyleTTS2Error::notInitialized();
    repo = *repoDirectory_;
  }
  // Fetching the bucket's files and loading them both happen with the lock released.
  StyleTTS2ResourceDownloader::ensureBucket(bucket, repo, stop);
  std::string_view file;
  // Only the sizes 64, 128 and 256 have files; any other resolved size throws.
  switch (bucket) {
    case 64: file = sampler ? st2names::fusedDiffusionSamplerT64File : st2names::bertT64File; break;
    case 128: file = sampler ? st2names::fusedDiffusionSamplerT128File : st2names::bertT128File; break;
    case 256: file = sampler ? st2names::fusedDiffusionSamplerT256File : st2names::bertT256File; break;
    default: throw StyleTTS2Error::noBucketAvailable(tokenCount);
  }
  auto loaded = loadFile(repo, std::string(file), bucketUnits(computeUnits_));
  st2StoreLogger().info("Loaded " + std::string(file));
  std::lock_guard lock(mutex_);
  (sampler ? bucketSamplerModels_ : bucketBertModels_)[bucket] = loaded;
  return loaded;
}

StyleTTS2ModelStore::Path StyleTTS2ModelStore::repoDir() const {
  std::lock_guard lock(mutex_);
  if (!repoDirectory_) throw StyleTTS2Error::notInitialized();
  return *repoDirectory_;
}

void StyleTTS2ModelStore::setModelFolderProviderForTesting(ModelFolderProvider provider) {
  std::lock_guard lock(mutex_);
  folderProvider_ = std::move(provider);
}

void StyleTTS2ModelStore::unload() {
  // The folder and test provider are kept. After this, `model` throws `notInitialized` until
  // `loadIfNeeded` runs again.
  std::lock_guard lock(mutex_);
  models_.clear();
  bucketBertModels_.clear();
  bucketSamplerModels_.clear();
}

}  // namespace sonavek

/*
 * Loads and holds the Supertonic-3 models and configuration. loadIfNeeded has the downloader
 * ensure the files, reads tts.json into config_ when present, then loads the text encoder, the
 * duration predictor and the vocoder, plus one vector estimator for the dynamic kinds. With the
 * aneBucketed kind, vectorEstimator() loads one estimator per bucket on first request and caches
 * it. mutex_ guards the model slots, bucket cache, config and folder, and loadMutex_ serialises
 * loading. The model accessors throw notInitialized while their slot is empty, including after
 * unload.
 */
#include "Sonavek/TTS/Supertonic3/Supertonic3ModelStore.hpp"

#include "Platform/Core/Error.hpp"
#include "Platform/Core/Files.hpp"
#include "Platform/ML/Model.hpp"
#include "Sonavek/Shared/Catalogue/ModelNames.hpp"
#include "Sonavek/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Sonavek/TTS/Supertonic3/Supertonic3ResourceDownloader.hpp"

#include <chrono>
#include <cstdio>

namespace sonavek {

namespace ml = platform::ml;
namespace fs = std::filesystem;

namespace {
namespace st3store {

// Only computeUnits is set; every other field keeps its default.
ml::ModelConfiguration configuration(ml::ComputeUnits units) {
  ml::ModelConfiguration c;
  c.computeUnits = units;
  return c;
}

std::string readWhole(const fs::path& file) {
  return platform::files::readRegularText(file, std::size_t{1} << 20);
}

}  // namespace st3store
}  // namespace

Supertonic3ModelStore::Supertonic3ModelStore(std::optional<fs::path> directory, ml::ComputeUnits computeUnits,
                                             Supertonic3VectorEstimator vectorEstimator)
    : logger_("Supertonic3ModelStore"),
      directory_(std::move(directory)),
      computeUnits_(computeUnits),
      veOption_(vectorEstimator) {}

// A missing file is not an error and leaves config_ as it was; a decode failure only logs a
// warning, and config_ also keeps its value.
void Supertonic3ModelStore::readConfig(const fs::path& folder) {
  const fs::path file = folder / std::string(ModelNames::Supertonic3::configFile);
  std::error_code ec;
  if (!fs::exists(file, ec)) return;
  try {
    const auto decoded = Supertonic3Config::decode(st3store::readWhole(file));
    std::lock_guard lock(mutex_);
    config_ = decoded;
  } catch (const std::exception& e) {
    logger_.warning("Failed to decode tts.json (" + platform::messageOf(e) + "); using compile-time defaults");
  }
}

void Supertonic3ModelStore::loadIfNeeded() {
  // loadMutex_ spans download and loading, while mutex_ is taken only for the readiness check and
  // each store, so accessors do not wait on slow loads.
  std::lock_guard loading(loadMutex_);
  {
    std::lock_guard lock(mutex_);
    // A loaded text encoder is taken to mean the store is already loaded.
    if (textEncoderModel_) return;
  }
  const fs::path folder = Supertonic3ResourceDownloader::ensureModels(directory_, veOption_.downloadVariant());
  {
    std::lock_guard lock(mutex_);
    repoDirectory_ = folder;
  }
  readConfig(folder);
  logger_.info("Loading Supertonic-3 CoreML models from " + folder.string() + "\u2026");
  const auto start = std::chrono::steady_clock::now();
  const auto shared = st3store::configuration(computeUnits_);
  // Publishes each model under mutex_ as soon as it loads, through a pointer to the member slot.
  auto keep = [this](ModelPtr Supertonic3ModelStore::*slot, ModelPtr model) {
    std::lock_guard lock(mutex_);
    this->*slot = std::move(model);
  };
  keep(&Supertonic3ModelStore::textEncoderModel_,
       loadModel(folder, std::string(ModelNames::Supertonic3::textEncoderFile), shared));
  keep(&Supertonic3ModelStore::durationPredictorModel_,
       loadModel(folder, std::string(ModelNames::Supertonic3::durationPredictorFile), shared));
  keep(&Supertonic3ModelStore::vocoderModel_,
       loadModel(folder, std::string(ModelNames::Supertonic3::vocoderFile), shared));
  const bool cpuOnly = computeUnits_ == ml::ComputeUnits::cpuOnly;
  // The dynamic estimator runs on CPU and GPU unless only the CPU is allowed; the fp16 one follows
  // computeUnits_.
  switch (veOption_.kind) {
    case Supertonic3VectorEstimator::Kind::dynamic:
      keep(&Supertonic3ModelStore::vectorEstimatorModel_,
           loadModel(folder,
                     ModelNames::Supertonic3::vectorEstimatorFileFor(rawValue(veOption_.quantization), std::nullopt),
                     st3store::configuration(cpuOnly ? ml::ComputeUnits::cpuOnly : ml::ComputeUnits::cpuAndGPU)));
      break;
    case Supertonic3VectorEstimator::Kind::fp16Dynamic:
      keep(&Supertonic3ModelStore::vectorEstimatorModel_,
           loadModel(folder, std::string(ModelNames::Supertonic3::vectorEstimatorFile),
                     st3store::configuration(computeUnits_)));
      break;
    // Nothing is loaded yet; vectorEstimator() picks and loads a bucket's model per request.
    case Supertonic3VectorEstimator::Kind::aneBucketed:
      break;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  char elapsed[32];
  // Two decimals, as in "1.23s".
  std::snprintf(elapsed, sizeof elapsed, "%.2f", seconds);
  logger_.info(std::string("Supertonic-3 models loaded in ") + elapsed + "s");
}

Supertonic3ModelStore::ModelPtr Supertonic3ModelStore::loadModel(const fs::path& repoDir, const std::string& fileName,
                                                                 const ml::ModelConfiguration& config) const {
  const fs::path location = repoDir / fileName;
  std::error_code ec;
  // The existence check tells a missing file (modelFileNotFound) apart from one that fails to load
  // (corruptedModel with the loader's message).
  if (!fs::exists(location, ec)) throw Supertonic3Error::modelFileNotFound(fileName);
  ModelPtr model;
  try {
    model = ml::Model::load(location, config);
  } catch (const std::exception& e) {
    throw Supertonic3Error::corruptedModel(fileName, platform::messageOf(e));
  }
  logger_.info("Loaded " + fileName);
  return model;
}

Supertonic3ModelStore::ModelPtr Supertonic3ModelStore::textEncoder() const {
  std::lock_guard lock(mutex_);
  if (!textEncoderModel_) throw Supertonic3Error::notInitialized();
  return textEncoderModel_;
}

Supertonic3ModelStore::ModelPtr Supertonic3ModelStore::durationPredictor() const {
  std::lock_guard lock(mutex_);
  if (!durationPredictorModel_) throw Supertonic3Error::notInitialized();
  return durationPredictorModel_;
}

Supertonic3ModelStore::ModelPtr Supertonic3ModelStore::vocoder() const {
  std::lock_guard lock(mutex_);
  if (!vocoderModel_) throw Supertonic3Error::notInitialized();
  return vocoderModel_;
}

// Returns the model with the length to run it at: the requested latent length for the dynamic
// kinds, or the chosen bucket for aneBucketed.
Supertonic3ModelStore::Estimator Supertonic3ModelStore::vectorEstimator(int64_t latentLength) {
  std::lock_guard lock(mutex_);
  if (veOption_.kind != Supertonic3VectorEstimator::Kind::aneBucketed) {
    if (!vectorEstimatorModel_) throw Supertonic3Error::notInitialized();
    return {vectorEstimatorModel_, latentLength};
  }
  std::optional<int64_t> bucket;
  // Takes the first bucket, in aneBuckets order, that is at least latentLength.
  for (const int b : ModelNames::Supertonic3::aneBuckets) {
    if (b >= latentLength) {
      bucket = b;
      break;
    }
  }
  if (!bucket) {
    throw Supertonic3Error::inferenceFailed("vector_estimator", "latent length " + std::to_string(latentLength) +
                                                                    " exceeds largest ANE bucket 512; use a dynamic "
                                                                    "VectorEstimator");
  }
  // A cached bucket model is reused; a first load runs while mutex_ is held, so concurrent callers
  // wait for it.
  if (const auto it = bucketModels_.find(*bucket); it != bucketModels_.end()) return {it->second, *bucket};
  // repoDirectory_ is set only by loadIfNeeded.
  if (!repoDirectory_) throw Supertonic3Error::notInitialized();
  const bool cpuOnly = computeUnits_ == ml::ComputeUnits::cpuOnly;
  ModelPtr model = loadModel(
      *repoDirectory_,
      ModelNames::Supertonic3::vectorEstimatorFileFor(rawValue(veOption_.quantization), static_cast<int>(*bucket)),
      st3store::configuration(cpuOnly ? ml::ComputeUnits::cpuOnly : ml::ComputeUnits::cpuAndNeuralEngine));
  // Stays cached until unload clears bucketModels_.
  bucketModels_[*bucket] = model;
  return {model, *bucket};
}

fs::path Supertonic3ModelStore::repoDir() const {
  std::lock_guard lock(mutex_);
  if (!repoDirectory_) throw Supertonic3Error::notInitialized();
  return *repoDirectory_;
}

fs::path Supertonic3ModelStore::unicodeIndexerURL() const {
  return repoDir() / std::string(ModelNames::Supertonic3::unicodeIndexerFile);
}

// Drops only the models; repoDirectory_ and config_ keep their values.
void Supertonic3ModelStore::unload() {
  std::lock_guard lock(mutex_);
  textEncoderModel_.reset();
  durationPredictorModel_.reset();
  vectorEstimatorModel_.reset();
  bucketModels_.clear();
  vocoderModel_.reset();
}

// Returns a copy, so callers never hold a reference into the guarded config.
Supertonic3Config Supertonic3ModelStore::config() const {
  std::lock_guard lock(mutex_);
  return config_;
}

// Lists the cached buckets in bucketModels_ iteration order.
std::vector<int64_t> Supertonic3ModelStore::loadedBuckets() const {
  std::lock_guard lock(mutex_);
  std::vector<int64_t> out;
  for (const auto& [b, model] : bucketModels_) out.push_back(b);
  return out;
}

}  // namespace sonavek

/*
 * Holds the actor's model set, models, vocabulary and prediction options behind one mutex, copying
 * shared pointers out under the lock so that callers run models without holding it. installLocked
 * sets every model and the vocabulary from a set and expects the mutex to be held, so the
 * constructor and loadModels both take it first. Construction posts background work to the shared
 * executor, and reset and cleanup empty the shared array pool the same way, so each returns before
 * the pool is cleared. Worker clones share the model objects and skip the pool prewarm.
 */
#include "Sonavek/ASR/Parakeet/AsrManager.hpp"

#include "Sonavek/Shared/ML/MLArrayCache.hpp"

#include "Platform/Core/Executor.hpp"

namespace sonavek {

AsrManager::AsrManager(ASRConfig config, std::optional<AsrModels> models)
    : AsrManager(std::move(config), std::move(models), true) {}

AsrManager::AsrManager(ASRConfig config, std::optional<AsrModels> models, bool prewarmSharedPool)
    : config_(std::move(config)) {
  if (models) {
    // The lock covers installLocked's writes, even though nothing else can see the object yet.
    std::lock_guard lock(m_);
    installLocked(*models);
  }
  // Warm the shared pool for one window of audio, an audio length and a
  // two-layer decoder state; open a progress session for early readers.
  // The pool is made before the executor is first used, so that it outlives
  // the executor's drain at exit.
  MLArrayCache& cache = sharedMLArrayCache();
  if (prewarmSharedPool) {
    platform::Executor::shared().post([&cache] {
      cache.prewarm({{{1, 240000}, platform::ml::ArrayDataType::float32},
                     {{1}, platform::ml::ArrayDataType::int32},
                     {{2, 1, 640}, platform::ml::ArrayDataType::float32}});
    });
  }
  // The task holds its own reference to the emitter, so the emitter stays valid if the actor is
  // destroyed before the task runs.
  platform::Executor::shared().post([emitter = progressEmitter_] { emitter->ensureSession(); });
}

AsrManager::~AsrManager() = default;

void AsrManager::installLocked(const AsrModels& models) {
  // Every model pointer is replaced, including any set one by one before. The vocabulary is copied
  // into a new shared map, so snapshots already taken keep the old one.
  asrModels_ = models;
  preprocessorModel_ = models.preprocessor;
  encoderModel_ = models.encoder;
  decoderModel_ = models.decoder;
  jointModel_ = models.joint;
  vocabulary_ = std::make_shared<const Vocabulary>(models.vocabulary);
}

AsrManager::ModelPtr AsrManager::preprocessorModel() const {
  std::lock_guard lock(m_);
  return preprocessorModel_;
}
void AsrManager::setPreprocessorModel(ModelPtr model) {
  std::lock_guard lock(m_);
  preprocessorModel_ = std::move(model);
}
AsrManager::ModelPtr AsrManager::encoderModel() const {
  std::lock_guard lock(m_);
  return encoderModel_;
}
void AsrManager::setEncoderModel(ModelPtr model) {
  std::lock_guard lock(m_);
  encoderModel_ = std::move(model);
}
AsrManager::ModelPtr AsrManager::decoderModel() const {
  std::lock_guard lock(m_);
  return decoderModel_;
}
void AsrManager::setDecoderModel(ModelPtr model) {
  std::lock_guard lock(m_);
  decoderModel_ = std::move(model);
}
AsrManager::ModelPtr AsrManager::jointModel() const {
  std::lock_guard lock(m_);
  return jointModel_;
}
void AsrManager::setJointModel(ModelPtr model) {
  std::lock_guard lock(m_);
  jointModel_ = std::move(model);
}
std::optional<AsrModels> AsrManager::asrModels() const {
  std::lock_guard lock(m_);
  return asrModels_;
}
void AsrManager::setAsrModels(std::optional<AsrModels> models) {
  std::lock_guard lock(m_);
  asrModels_ = std::move(models);
}

int AsrManager::decoderLayerCount() const {
  std::lock_guard lock(m_);
  return asrModels_ && asrModels_->version == AsrModelVersion::tdtCtc110m ? 1 : 2;
}

std::optional<AsrModelVersion> AsrManager::modelVersion() const {
  std::lock_guard lock(m_);
  if (!asrModels_) return std::nullopt;
  return asrModels_->version;
}

Vocabulary AsrManager::vocabulary() const {
  std::lock_guard lock(m_);
  // Returns a copy of the map, not the shared snapshot.
  return *vocabulary_;
}
void AsrManager::setVocabulary(Vocabulary vocabulary) {
  // The new map is built before the lock is taken, so the copy does not block other callers.
  auto v = std::make_shared<const Vocabulary>(std::move(vocabulary));
  std::lock_guard lock(m_);
  vocabulary_ = std::move(v);
}
std::shared_ptr<const Vocabulary> AsrManager::vocabularySnapshot() const {
  std::lock_guard lock(m_);
  return vocabulary_;
}

platform::ml::PredictionOptions AsrManager::predictionOptions() {
  std::lock_guard lock(m_);
  // Options are created on first read and kept; a later setPredictionOptions replaces them.
  if (!predictionOptions_) predictionOptions_ = AsrModels::optimizedPredictionOptions();
  return *predictionOptions_;
}
void AsrManager::setPredictionOptions(platform::ml::PredictionOptions options) {
  std::lock_guard lock(m_);
  predictionOptions_ = std::move(options);
}

std::shared_ptr<AsrManager> AsrManager::makeWorkerClone() const {
  // The set is copied out under this actor's lock, and the clone is built from that copy after the
  // lock is released.
  std::optional<AsrModels> models = asrModels();
  if (!models) return nullptr;
  // The pool is shared and was warmed when this actor was made: clones are
  // made for every chunked request, and warming it again each time would
  // reallocate its arrays on the request's path.
  return std::shared_ptr<AsrManager>(new AsrManager(config_, std::move(models), false));
}

ProgressEmitter::Stream AsrManager::transcriptionProgressStream() { return progressEmitter_->ensureSession(); }

bool AsrManager::isAvailable() const {
  std::lock_guard lock(m_);
  if (!decoderModel_ || !jointModel_) return false;
  // Without a model set, or for tdtCtc110m, only the preprocessor is needed besides the decoder
  // and joint models; other versions also need the encoder.
  if (!asrModels_ || asrModels_->version == AsrModelVersion::tdtCtc110m) return preprocessorModel_ != nullptr;
  return preprocessorModel_ && encoderModel_;
}

void AsrManager::loadModels(const AsrModels& models) {
  // The log lines sit outside the locked block, so logging never holds the mutex.
  logger_.info("Loading AsrManager with provided models");
  {
    std::lock_guard lock(m_);
    installLocked(models);
  }
  logger_.info("AsrManager loaded successfully with provided models");
}

void AsrManager::reset() {
  MLArrayCache& cache = sharedMLArrayCache();
  platform::Executor::shared().post([&cache] { cache.clear(); });
}

void AsrManager::cleanup() {
  {
    std::lock_guard lock(m_);
    // The vocabulary and prediction options stay, so isAvailable turns false while
    // convertTokensToText keeps working.
    asrModels_.reset();
    preprocessorModel_.reset();
    encoderModel_.reset();
    decoderModel_.reset();
    jointModel_.reset();
  }
  MLArrayCache& cache = sharedMLArrayCache();
  platform::Executor::shared().post([&cache] { cache.clear(); });
  logger_.info("AsrManager resources cleaned up");
}

AsrManager::ProgressHandler AsrManager::progressReporter() const {
  std::weak_ptr<ProgressEmitter> weak = progressEmitter_;
  return [weak](double progress) {
    if (auto emitter = weak.lock()) emitter->report(progress);
  };
}

}  // namespace sonavek

/*
 * Offline transcription plus the streaming interface around it. Loading stores models under the
 * small state lock `m_`, while the recursive `decodeMutex_` keeps loading, transcription, reset
 * and clean-up from overlapping. `transcribe` calls `transcribeTokens`, which walks the layout's
 * window starts and runs `transcribeWindow` on each: zero-pad, encode, decode greedily from a
 * fresh state. The windows' tokens are then merged at the seams. The streaming calls only buffer
 * audio until `finish()`. Each model reader copies the shared pointers under `m_` and works on its
 * copies, so a concurrent load or clean-up never pulls a model out from under a running window.
 */
#include "Sonavek/Unified/UnifiedAsrManager.hpp"

#include "Sonavek/ASR/Parakeet/ASRError.hpp"
#include "Sonavek/Shared/Catalogue/ModelNames.hpp"
#include "Sonavek/Shared/Catalogue/Repo.hpp"
#include "Sonavek/Shared/ML/MLModelConfigurationUtils.hpp"
#include "Sonavek/Streaming/Tokenizer.hpp"
#include "Sonavek/Unified/UnifiedMelExtractor.hpp"
#include "Sonavek/Unified/UnifiedModelFiles.hpp"
#include "Sonavek/Unified/UnifiedRnntDecoder.hpp"

#include <algorithm>

namespace sonavek {

namespace fs = std::filesystem;

namespace {

/// Holds the samples only while the merge runs; the merge itself never
/// reads them.
class UnifiedArraySampleSource final : public AudioSampleSource {
 public:
  // Keeps a reference, so `samples` must outlive this source; in `transcribeTokens` the owning
  // merger is a local and dies before the samples do.
  explicit UnifiedArraySampleSource(const std::vector<float>& samples) : samples_(samples) {}
  int64_t sampleCount() const override { return static_cast<int64_t>(samples_.size()); }
  void copySamples(float* destination, int64_t offset, int64_t count) const override {
    detail::copyClamped(samples_.data(), sampleCount(), destination, offset, count);
  }

 private:
  const std::vector<float>& samples_;
};

platform::ml::ModelConfiguration unifiedDefaultConfiguration() {
  platform::ml::ModelConfiguration config;
  config.allowLowPrecisionAccumulationOnGPU = true;
  config.computeUnits = platform::ml::ComputeUnits::cpuAndNeuralEngine;
  return config;
}

}  // namespace

UnifiedAsrManager::UnifiedAsrManager(std::optional<platform::ml::ModelConfiguration> configuration,
                                     UnifiedConfig config, UnifiedEncoderPrecision encoderPrecision)
    : config_(config),
      encoderPrecision_(encoderPrecision),
      layout_{config},
      mlConfiguration_(configuration ? *configuration : unifiedDefaultConfiguration()) {}

UnifiedAsrManager::~UnifiedAsrManager() = default;

// ---- loading -------------------------------------------------------------------

void UnifiedAsrManager::loadModels(const std::optional<fs::path>& directory,
                                   const std::optional<platform::ml::ModelConfiguration>& configuration,
                                   const ModelHub::ProgressHandler& progressHandler) {
  // Held across the whole download and load; `loadModelsFrom` takes it again, which the recursive
  // mutex allows.
  std::lock_guard decoding(decodeMutex_);
  if (configuration) setMlConfiguration(*configuration);
  const fs::path base = directory ? *directory : MLModelConfigurationUtils::defaultModelsDirectory();
  const fs::path modelFolder = base / folderName(Repo::parakeetUnified);
  const std::string encoderFile(ModelNames::ParakeetUnified::offlineEncoderFile(encoderPrecision_));
  // The download variant follows the encoder precision, so an int8 and an fp16 recogniser fetch
  // different encoder builds into the same folder.
  const std::string variant(encoderPrecision_ == UnifiedEncoderPrecision::fp16 ? "offline-fp16" : "offline");
  if (UnifiedModelFiles::folderComplete(modelFolder, encoderFile)) {
    logger_.info("Using cached Parakeet Unified offline models at " + modelFolder.string());
  } else {
    logger_.info("Downloading Parakeet Unified offline models to " + base.string() + "...");
    ModelHub::download(Repo::parakeetUnified, base, variant, {}, progressHandler);
  }
  // A folder that is complete but broken is fetched again once.
  ModelHub::loadWithRecovery(Repo::parakeetUnified, base, variant, {}, [&] { loadModelsFrom(modelFolder); },
                             progressHandler);
}

void UnifiedAsrManager::loadModelsFrom(const fs::path& folder) {
  std::lock_guard decoding(decodeMutex_);
  logger_.info("Loading Parakeet Unified offline CoreML models from " + folder.string() + "...");
  const auto encoderConfig = UnifiedModelFiles::encoderConfiguration(encoderPrecision_, mlConfiguration());
  const auto cpuOnly = UnifiedModelFiles::cpuOnlyConfiguration();
  // Each model is stored as soon as it is loaded: a load that fails half way
  // leaves the earlier ones in place.
  const auto store = [&](std::shared_ptr<platform::ml::Model>& slot, std::string_view file,
                         const platform::ml::ModelConfiguration& config) {
    // The load runs without `m_`, so `appendAudio` and the getters are not blocked while a model
    // loads.
    auto model = platform::ml::Model::load(folder / file, config);
    std::lock_guard lock(m_);
    slot = model;
    return model;
  };
  store(encoder_, ModelNames::ParakeetUnified::offlineEncoderFile(encoderPrecision_), encoderConfig);
  const auto decoder = store(decoder_, ModelNames::ParakeetUnified::decoderFile, cpuOnly);
  const auto joint = store(jointDecision_, ModelNames::ParakeetUnified::jointDecisionFile, cpuOnly);
  auto tokenizer = std::make_shared<const Tokenizer>(folder / ModelNames::ParakeetUnified::vocab);
  {
    std::lock_guard lock(m_);
    tokenizer_ = tokenizer;
  }
  // Built from the models loaded just above, not from the fields, so it always pairs the decoder
  // and joint of this load.
  auto rnnt = std::make_shared<UnifiedRnntDecoder>(decoder, joint, config_);
  {
    std::lock_guard lock(m_);
    rnntDecoder_ = std::move(rnnt);
  }
  // The extractor's 15 s capacity matches the zero-padded buffer that `transcribeWindow`
  // allocates.
  auto melFrontEnd = std::make_shared<const UnifiedMelExtractor>(config_.melFeatures, 15 * config_.sampleRate);
  {
    std::lock_guard lock(m_);
    melFrontEnd_ = std::move(melFrontEnd);
  }
  logger_.info("Parakeet Unified offline models loaded (15 s window, 2 s overlap).");
}

// ---- transcription -------------------------------------------------------------

std::string UnifiedAsrManager::transcribe(const platform::audio::PCMBuffer& buffer) {
  return transcribe(audioConverter_.resampleBuffer(buffer));
}

std::string UnifiedAsrManager::transcribe(const std::vector<float>& samples) {
  std::lock_guard decoding(decodeMutex_);
  const auto merged = transcribeTokens(samples);
  std::shared_ptr<const Tokenizer> tokenizer;
  {
    std::lock_guard lock(m_);
    tokenizer = tokenizer_;
  }
  // Checked again because clean-up may have run between `transcribeTokens` and this point.
  if (!tokenizer) throw ASRError::notInitialized();
  std::vector<int64_t> ids;
  ids.reserve(merged.size());
  for (const auto& t : merged) ids.push_back(t.token);
  return tokenizer->decode(ids);
}

std::vector<ChunkToken> UnifiedAsrManager::transcribeTokens(const std::vector<float>& samples) {
  std::lock_guard decoding(decodeMutex_);
  std::shared_ptr<const Tokenizer> tokenizer;
  {
    std::lock_guard lock(m_);
    tokenizer = tokenizer_;
  }
  if (!tokenizer) throw ASRError::notInitialized();

  // The merger is set up once and reused for every seam; its overlap of 2 s matches the layout's
  // overlap at 16 kHz.
  ChunkProcessor merger;
  merger.sampleSource = std::make_shared<UnifiedArraySampleSource>(samples);
  merger.totalSamples = static_cast<int64_t>(samples.size());
  merger.overlapSeconds = 2.0;
  merger.melContextSamples = 1280;
  merger.noMelWarmupPrefixFrames = 0;
  ChunkProcessor::Vocabulary vocabulary;
  for (const auto& [id, piece] : tokenizer->vocabulary()) vocabulary.emplace(static_cast<int>(id), piece);
  // Both id sets come from the vocabulary alone, so they are computed once and shared by every
  // seam.
  const auto spliceSafe = ChunkProcessor::spliceSafeTokenIds(vocabulary);
  const auto caseVariants = ChunkProcessor::caseVariantCanonicalIds(vocabulary);

  const int64_t total = static_cast<int64_t>(samples.size());
  const int64_t window = layout_.windowSamples();
  std::vector<ChunkToken> merged;
  // With 16 kHz and 1280-sample frames and 500,000 samples, the windows are [0, 239,360),
  // [207,360, 446,720) and [414,720, 500,000). An empty recording has no starts and yields no
  // tokens.
  for (const int64_t start : layout_.chunkStarts(total)) {
    const auto tokens = transcribeWindow(samples, start, std::min(total, start + window));
    // The first window's tokens are taken as they are. Each later window is merged onto everything
    // merged so far.
    merged = merged.empty() ? tokens : merger.mergeChunks(merged, tokens, spliceSafe, caseVariants);
  }
  // A stable sort, so tokens on the same frame keep the order the merge gave them.
  std::stable_sort(merged.begin(), merged.end(),
                   [](const ChunkToken& a, const ChunkToken& b) { return a.timestamp < b.timestamp; });
  return merger.collapseSeamWordDuplicates(merged, vocabulary);
}

std::vector<ChunkToken> UnifiedAsrManager::transcribeWindow(const std::vector<float>& samples, int64_t chunkStart,
                                                            int64_t chunkEnd) {
  std::shared_ptr<platform::ml::Model> encoder;
  std::shared_ptr<UnifiedRnntDecoder> rnnt;
  std::shared_ptr<const UnifiedMelExtractor> melFrontEnd;
  {
    std::lock_guard lock(m_);
    encoder = encoder_;
    rnnt = rnntDecoder_;
    melFrontEnd = melFrontEnd_;
  }
  // Throws before any work, so a window never runs on a recogniser that is half loaded or cleaned
  // up.
  if (!melFrontEnd || !encoder || !rnnt) throw ASRError::notInitialized();
  const int64_t count = chunkEnd - chunkStart;
  // The encoder always sees a full 15 s buffer. A window shorter than that, such as the last one,
  // is padded with silence, and `count` tells the encoder how many samples are real.
  std::vector<float> window(static_cast<size_t>(15 * config_.sampleRate), 0.0f);
  std::copy(samples.begin() + chunkStart, samples.begin() + chunkEnd, window.begin());
  const auto encoded = UnifiedModelFiles::encode(*encoder, *melFrontEnd, window, count);
  // Every window is decoded from a fresh state: no context carries over.
  rnnt->reset();
  // Frames are made global by adding the window start in frames; for example, a start of 207,360
  // samples with 1280-sample frames adds 162.
  const auto emissions = rnnt->decode(encoded.encoded, 0, encoded.usableFrames, chunkStart / config_.frameSamples);
  std::vector<ChunkToken> tokens;
  tokens.reserve(emissions.size());
  for (const auto& e : emissions) {
    tokens.push_back({static_cast<int>(e.token), static_cast<int>(e.frame), e.prob, 0});
  }
  return tokens;
}

// ---- streaming interface -------------------------------------------------------

void UnifiedAsrManager::appendAudio(const platform::audio::PCMBuffer& buffer) {
  // Resampling happens before the lock is taken, and only `m_` is used, so appending never waits
  // for a transcription.
  const std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
  std::lock_guard lock(m_);
  bufferedSamples_.insert(bufferedSamples_.end(), samples.begin(), samples.end());
}

std::string UnifiedAsrManager::finish() {
  std::lock_guard decoding(decodeMutex_);
  std::vector<float> samples;
  {
    std::lock_guard lock(m_);
    // Works on a copy so that appends can go on while the copy is transcribed.
    samples = bufferedSamples_;
  }
  // If this throws, the buffer and the last transcript are left unchanged.
  std::string text = transcribe(samples);
  PartialTranscriptCallback callback;
  {
    std::lock_guard lock(m_);
    // Only what was transcribed goes; audio appended meanwhile stays.
    bufferedSamples_.erase(bufferedSamples_.begin(),
                           bufferedSamples_.begin() +
                               static_cast<std::ptrdiff_t>(std::min(samples.size(), bufferedSamples_.size())));
    lastTranscript_ = text;
    // The callback is copied under the lock and called after it is released, so it may call back
    // into the recogniser.
    callback = partialCallback_;
  }
  if (callback) callback(text);
  return text;
}

// Needs `m_` held. The buffer and the text are cleared before the decoder reset, so they are empty
// even when that reset throws.
void UnifiedAsrManager::resetLocked() {
  bufferedSamples_.clear();
  lastTranscript_.clear();
  if (rnntDecoder_) rnntDecoder_->reset();
}

void UnifiedAsrManager::reset() {
  std::lock_guard decoding(decodeMutex_);
  std::lock_guard lock(m_);
  resetLocked();
}

void UnifiedAsrManager::cleanup() noexcept {
  std::lock_guard decoding(decodeMutex_);
  {
    std::lock_guard lock(m_);
    try {
      resetLocked();
    } catch (...) {
      // Released below all the same.
    }
    // The models are released even when the reset above failed.
    encoder_.reset();
    decoder_.reset();
    jointDecision_.reset();
    rnntDecoder_.reset();
    melFrontEnd_.reset();
    tokenizer_.reset();
  }
  logger_.info("UnifiedAsrManager resources cleaned up");
}

void UnifiedAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
  std::lock_guard lock(m_);
  partialCallback_ = std::move(callback);
}

std::string UnifiedAsrManager::getPartialTranscript() {
  std::lock_guard lock(m_);
  return lastTranscript_;
}

platform::ml::ModelConfiguration UnifiedAsrManager::mlConfiguration() const {
  std::lock_guard lock(m_);
  return mlConfiguration_;
}

void UnifiedAsrManager::setMlConfiguration(const platform::ml::ModelConfiguration& configuration) {
  std::lock_guard lock(m_);
  mlConfiguration_ = configuration;
}

size_t UnifiedAsrManager::bufferedSampleCount() const {
  std::lock_guard lock(m_);
  return bufferedSamples_.size();
}

}  // namespace sonavek

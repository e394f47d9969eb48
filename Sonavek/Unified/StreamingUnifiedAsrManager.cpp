/*
 * Streams audio into the Parakeet Unified recognizer. loadModels or loadModelsFrom must run first:
 * processBufferedAudio and finish throw notInitialized until the models are set. Audio is
 * resampled and appended to a buffer whose first sample sits at global index samplesGlobalStart_.
 * runWindows asks the windower for window plans, encodes each window, decodes the newly available
 * frames with the RNNT decoder and appends text, token ids and timings. decodeMutex_ serializes
 * loading, decoding, reset and cleanup; m_ guards the shared fields and is held only for short
 * sections, so appendAudio and the getters can run while a window is being encoded.
 */
#include "Sonavek/Unified/StreamingUnifiedAsrManager.hpp"

#include "Sonavek/ASR/Parakeet/ASRError.hpp"
#include "Sonavek/Shared/Catalogue/ModelNames.hpp"
#include "Sonavek/Shared/Catalogue/Repo.hpp"
#include "Sonavek/Shared/ML/MLModelConfigurationUtils.hpp"
#include "Sonavek/Streaming/Tokenizer.hpp"
#include "Sonavek/Unified/UnifiedMelExtractor.hpp"
#include "Sonavek/Unified/UnifiedModelFiles.hpp"
#include "Sonavek/Unified/UnifiedRnntDecoder.hpp"

#include "Platform/Text/Text.hpp"

#include <algorithm>

namespace sonavek {

namespace fs = std::filesystem;

namespace {

// This configuration is used whenever the constructor receives no configuration.
platform::ml::ModelConfiguration streamingUnifiedDefaultConfiguration() {
  platform::ml::ModelConfiguration config;
  config.allowLowPrecisionAccumulationOnGPU = true;
  config.computeUnits = platform::ml::ComputeUnits::cpuAndNeuralEngine;
  return config;
}

/// Every word-boundary mark becomes one blank.
std::string unifiedPieceText(const std::string& piece) {
  // Walks the piece byte by byte and replaces each three-byte mark with one space, copying every
  // other byte unchanged; a piece made of the mark followed by "hello" gives " hello".
  static const std::string mark = "\xE2\x96\x81";
  std::string out;
  out.reserve(piece.size());
  for (size_t i = 0; i < piece.size();) {
    if (piece.compare(i, mark.size(), mark) == 0) {
      out += ' ';
      i += mark.size();
    } else {
      out += piece[i++];
    }
  }
  return out;
}

}  // namespace

StreamingUnifiedAsrManager::StreamingUnifiedAsrManager(std::optional<platform::ml::ModelConfiguration> configuration,
                                                       UnifiedConfig config, UnifiedEncoderPrecision encoderPrecision)
    : config_(config),
      encoderPrecision_(encoderPrecision),
      windower_{config},
      mlConfiguration_(configuration ? *configuration : streamingUnifiedDefaultConfiguration()) {}

StreamingUnifiedAsrManager::~StreamingUnifiedAsrManager() = default;

// For example, a latencyMs() of 160 gives "Parakeet Unified 0.6B (160ms)".
std::string StreamingUnifiedAsrManager::displayName() const {
  return "Parakeet Unified 0.6B (" + std::to_string(config_.latencyMs()) + "ms)";
}

// ---- loading -------------------------------------------------------------------

void StreamingUnifiedAsrManager::loadModels(const std::optional<fs::path>& directory,
                                            const std::optional<platform::ml::ModelConfiguration>& configuration,
                                            const ModelHub::ProgressHandler& progressHandler) {
  // Holding decodeMutex_ for the whole load means no window is decoded while the models are being
  // replaced.
  std::lock_guard decoding(decodeMutex_);
  if (configuration) {
    std::lock_guard lock(m_);
    mlConfiguration_ = *configuration;
  }
  const fs::path base = directory ? *directory : MLModelConfigurationUtils::defaultModelsDirectory();
  const fs::path modelFolder = base / folderName(Repo::parakeetUnified);
  const std::string encoderFile =
      ModelNames::ParakeetUnified::streamingEncoderFile(encoderPrecision_, config_.contextSuffix());
  // Only the fp16 encoder asks for the "fp16" download variant; every other precision uses the
  // default.
  const std::optional<std::string> variant =
      encoderPrecision_ == UnifiedEncoderPrecision::fp16 ? std::optional<std::string>("fp16") : std::nullopt;
  // The download happens only when the folder lacks any of the expected files, the
  // precision-specific encoder included.
  if (UnifiedModelFiles::folderComplete(modelFolder, encoderFile)) {
    logger_.info("Using cached Parakeet Unified models at " + modelFolder.string());
  } else {
    logger_.info("Downloading Parakeet Unified models to " + base.string() + "...");
    ModelHub::download(Repo::parakeetUnified, base, variant, {encoderFile}, progressHandler);
  }
  // A folder that is complete but broken is fetched again once.
  ModelHub::loadWithRecovery(Repo::parakeetUnified, base, variant, {encoderFile}, [&] { loadModelsFrom(modelFolder); },
                             progressHandler);
}

// Each model is loaded without m_ held, and the lock is taken only to store it, so getters and
// appendAudio are not blocked during a slow load.
void StreamingUnifiedAsrManager::loadModelsFrom(const fs::path& folder) {
  std::lock_guard decoding(decodeMutex_);
  logger_.info("Loading Parakeet Unified CoreML models from " + folder.string() + "...");
  const auto cpuOnly = UnifiedModelFiles::cpuOnlyConfiguration();
  // The encoder uses a precision-specific configuration derived from the current mlConfiguration;
  // the decoder and joint models run on the CPU only.
  const auto encoderConfig = UnifiedModelFiles::encoderConfiguration(encoderPrecision_, mlConfiguration());
  // Each model is stored as soon as it is loaded: a load that fails half way
  // leaves the earlier ones in place.
  const auto store = [&](std::shared_ptr<platform::ml::Model>& slot, const std::string& file,
                         const platform::ml::ModelConfiguration& config) {
    auto model = platform::ml::Model::load(folder / file, config);
    std::lock_guard lock(m_);
    slot = model;
    return model;
  };
  store(encoder_, ModelNames::ParakeetUnified::streamingEncoderFile(encoderPrecision_, config_.contextSuffix()),
        encoderConfig);
  const auto decoder = store(decoder_, std::string(ModelNames::ParakeetUnified::decoderFile), cpuOnly);
  const auto joint = store(jointDecision_, std::string(ModelNames::ParakeetUnified::jointDecisionFile), cpuOnly);
  auto tokenizer = std::make_shared<const Tokenizer>(folder / ModelNames::ParakeetUnified::vocab);
  {
    std::lock_guard lock(m_);
    tokenizer_ = tokenizer;
  }
  // The RNNT decoder is built from the decoder and joint models loaded just above, so it does not
  // read the member slots afterwards.
  auto rnnt = std::make_shared<UnifiedRnntDecoder>(decoder, joint, config_);
  {
    std::lock_guard lock(m_);
    rnntDecoder_ = std::move(rnnt);
  }
  auto melFrontEnd = std::make_shared<const UnifiedMelExtractor>(config_.melFeatures, config_.windowSamples());
  {
    std::lock_guard lock(m_);
    melFrontEnd_ = std::move(melFrontEnd);
  }
  logger_.info("Parakeet Unified models loaded (latency " + std::to_string(config_.latencyMs()) + "ms).");
}

// ---- audio and windows ---------------------------------------------------------

void StreamingUnifiedAsrManager::appendAudio(const platform::audio::PCMBuffer& buffer) {
  // Resampling happens before the lock is taken; only the append runs under m_.
  const std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
  std::lock_guard lock(m_);
  samples_.insert(samples_.end(), samples.begin(), samples.end());
}

// Runs non-final windows only, so audio that does not yet fill a window stays buffered. Unlike
// finish, this works without a tokenizer.
void StreamingUnifiedAsrManager::processBufferedAudio() {
  std::lock_guard decoding(decodeMutex_);
  {
    std::lock_guard lock(m_);
    if (!melFrontEnd_ || !encoder_ || !decoder_ || !jointDecision_) throw ASRError::notInitialized();
  }
  runWindows(false);
}

std::string StreamingUnifiedAsrManager::finish() {
  std::lock_guard decoding(decodeMutex_);
  {
    std::lock_guard lock(m_);
    if (!tokenizer_ || !melFrontEnd_ || !encoder_ || !decoder_ || !jointDecision_) throw ASRError::notInitialized();
  }
  // The final pass lets the windower plan the last, partial windows before the transcript is
  // returned.
  runWindows(true);
  std::lock_guard lock(m_);
  return platform::text::trimmedBlanks(transcriptCache_);
}

// The windower sees the total number of global samples so far. After each window the buffer is
// trimmed, and the loop ends when nextWindow returns no plan. m_ is released while the window is
// processed, so new audio can arrive in the meantime.
void StreamingUnifiedAsrManager::runWindows(bool isFinal) {
  for (;;) {
    std::optional<UnifiedStreamingWindower::Plan> plan;
    {
      std::lock_guard lock(m_);
      plan = windower_.nextWindow(samplesGlobalStart_ + static_cast<int64_t>(samples_.size()), isFinal);
    }
    if (!plan) return;
    processWindow(*plan);
    std::lock_guard lock(m_);
    trimSamplesLocked();
  }
}

void StreamingUnifiedAsrManager::processWindow(const UnifiedStreamingWindower::Plan& plan) {
  std::shared_ptr<platform::ml::Model> encoder;
  std::shared_ptr<UnifiedRnntDecoder> rnnt;
  std::shared_ptr<const UnifiedMelExtractor> melFrontEnd;
  std::vector<float> window;
  int64_t first = 0;
  {
    std::lock_guard lock(m_);
    if (!melFrontEnd_ || !encoder_) throw ASRError::notInitialized();
    // The shared pointers are copied under the lock so the models stay alive through the unlocked
    // inference, even if cleanup runs at the same time.
    encoder = encoder_;
    rnnt = rnntDecoder_;
    melFrontEnd = melFrontEnd_;
    // The plan uses global sample positions; for example, with samplesGlobalStart_ 32000, a plan
    // of 40000..56000 reads the local range 8000..24000.
    const int64_t localStart = plan.startSample - samplesGlobalStart_;
    const int64_t localEnd = plan.endSample - samplesGlobalStart_;
    if (localStart < 0 || static_cast<int64_t>(samples_.size()) < localEnd) {
      throw ASRError::processingFailed("Streaming window out of range (trimmed too aggressively)");
    }
    // The window always has windowSamples samples, and anything past the valid ones is zero.
    // validCount tells the encoder how many samples are real.
    window.assign(static_cast<size_t>(config_.windowSamples()), 0.0f);
    std::copy(samples_.begin() + localStart, samples_.begin() + localEnd, window.begin());
    // first counts the frames of this window that earlier windows already decoded; with
    // decodedFrames 100 and startFrame 80, first is 20.
    first = windower_.decodedFrames - plan.startFrame;
  }
  const int64_t validCount = plan.endSample - plan.startSample;
  const auto encoded = UnifiedModelFiles::encode(*encoder, *melFrontEnd, window, validCount);
  // Right-context frames are left out, so a later window, which sees more audio after them,
  // decodes them.
  const int64_t last = encoded.usableFrames - plan.rightContextFrames;
  // When there is nothing new to decode or no RNNT decoder, the mark moves only for a non-empty
  // range, and the window is still counted.
  if (first < 0 || first >= last || !rnnt) {
    std::lock_guard lock(m_);
    if (first >= 0 && first < last) windower_.decodedFrames = plan.startFrame + last;
    ++processedChunks_;
    return;
  }
  // The mark moves only once the frames are decoded: after a decoder error
  // the next window, whose left context holds them, decodes them.
  const auto emissions = rnnt->decode(encoded.encoded, first, last, plan.startFrame);

  PartialTranscriptCallback callback;
  std::string text;
  {
    std::lock_guard lock(m_);
    windower_.decodedFrames = plan.startFrame + last;
    for (const auto& e : emissions) accumulatedTokenIds_.push_back(e.token);
    if (tokenizer_ && !emissions.empty()) {
      // For example, with 1280 samples per frame at 16000 Hz, a frame lasts 0.08 s and frame 25
      // starts at 2.0 s.
      const double frameSeconds = static_cast<double>(config_.frameSamples) / static_cast<double>(config_.sampleRate);
      for (const auto& e : emissions) {
        const auto piece = tokenizer_->rawToken(e.token);
        // A token with no raw piece adds no text and no timing, but its id was already appended to
        // accumulatedTokenIds_.
        if (!piece) continue;
        const std::string pieceText = unifiedPieceText(*piece);
        transcriptCache_ += pieceText;
        const double start = frameSeconds * static_cast<double>(e.frame);
        if (!pendingTokenTimings_.empty() && start < pendingTokenTimings_.back().endTime) {
          // Two tokens on one frame: the first ends where the next starts.
          auto& previous = pendingTokenTimings_.back();
          previous.endTime = std::max(previous.startTime, start);
        }
        // Each token is first given one frame of duration; the next token may shorten it.
        pendingTokenTimings_.push_back({pieceText, static_cast<int>(e.token), start, start + frameSeconds, e.prob});
      }
    }
    ++processedChunks_;
    if (!emissions.empty() && partialCallback_) {
      callback = partialCallback_;
      text = platform::text::trimmedBlanks(transcriptCache_);
    }
  }
  // The callback runs after m_ is released, with text taken under the lock, so it sees a
  // consistent transcript and is not called while the lock is held.
  if (callback) callback(text);
}

void StreamingUnifiedAsrManager::trimSamplesLocked() {
  // Keeps the last windowSamples before consumedSamples; with consumedSamples 100000, a window of
  // 16000 and samplesGlobalStart_ 50000, the first 34000 samples are dropped. Nothing is dropped
  // when fewer samples are buffered than the drop would remove. Callers hold m_.
  const int64_t keepFrom = windower_.consumedSamples - config_.windowSamples();
  if (samplesGlobalStart_ < keepFrom) {
    const int64_t drop = keepFrom - samplesGlobalStart_;
    if (drop <= static_cast<int64_t>(samples_.size())) {
      samples_.erase(samples_.begin(), samples_.begin() + drop);
      samplesGlobalStart_ = keepFrom;
    }
  }
}

// ---- reset and clean-up --------------------------------------------------------

void StreamingUnifiedAsrManager::reset() {
  // Audio, windower state, transcript, token ids and timings are cleared, while the loaded models
  // stay; the RNNT decoder's own state is reset too.
  std::lock_guard decoding(decodeMutex_);
  std::lock_guard lock(m_);
  samples_.clear();
  samplesGlobalStart_ = 0;
  windower_.consumedSamples = 0;
  windower_.decodedFrames = 0;
  windower_.finalFlushEmitted = false;
  accumulatedTokenIds_.clear();
  transcriptCache_.clear();
  pendingTokenTimings_.clear();
  processedChunks_ = 0;
  if (rnntDecoder_) rnntDecoder_->reset();
}

void StreamingUnifiedAsrManager::cleanup() noexcept {
  std::lock_guard decoding(decodeMutex_);
  // A failure in reset is swallowed, so the models are released whatever happens and the method
  // stays noexcept.
  try {
    reset();
  } catch (...) {
    // Released below all the same.
  }
  {
    std::lock_guard lock(m_);
    encoder_.reset();
    decoder_.reset();
    jointDecision_.reset();
    rnntDecoder_.reset();
    tokenizer_.reset();
    melFrontEnd_.reset();
  }
  logger_.info("StreamingUnifiedAsrManager resources cleaned up");
}

// ---- results and observers -----------------------------------------------------

void StreamingUnifiedAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
  std::lock_guard lock(m_);
  partialCallback_ = std::move(callback);
}

std::string StreamingUnifiedAsrManager::getPartialTranscript() {
  std::lock_guard lock(m_);
  return platform::text::trimmedBlanks(transcriptCache_);
}

std::vector<TokenTiming> StreamingUnifiedAsrManager::consumeTokenTimings() {
  std::lock_guard lock(m_);
  // Each timing is returned once: the pending list is emptied on every call.
  std::vector<TokenTiming> out(pendingTokenTimings_.begin(), pendingTokenTimings_.end());
  pendingTokenTimings_.clear();  // keeps its capacity
  return out;
}

std::vector<WordTiming> StreamingUnifiedAsrManager::consumeWordTimings() {
  // This drains the same pending token list, so a call here leaves nothing for a following
  // consumeTokenTimings.
  return buildWordTimings(consumeTokenTimings());
}

platform::ml::ModelConfiguration StreamingUnifiedAsrManager::mlConfiguration() const {
  std::lock_guard lock(m_);
  return mlConfiguration_;
}

int64_t StreamingUnifiedAsrManager::processedChunks() const {
  std::lock_guard lock(m_);
  return processedChunks_;
}

UnifiedStreamingWindower StreamingUnifiedAsrManager::windower() const {
  std::lock_guard lock(m_);
  // Returns a copy, so the caller sees a snapshot that later windows do not change.
  return windower_;
}

int64_t StreamingUnifiedAsrManager::samplesGlobalStart() const {
  std::lock_guard lock(m_);
  return samplesGlobalStart_;
}

size_t StreamingUnifiedAsrManager::bufferedSampleCount() const {
  std::lock_guard lock(m_);
  return samples_.size();
}

std::vector<int64_t> StreamingUnifiedAsrManager::accumulatedTokenIds() const {
  std::lock_guard lock(m_);
  return accumulatedTokenIds_;
}

}  // namespace sonavek

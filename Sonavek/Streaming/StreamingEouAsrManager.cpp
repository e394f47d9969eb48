/*
 * Runs the end-of-utterance streaming recogniser. Loading finds or downloads the model folder,
 * checks the encoder's chunk shape and builds the RNN-T decoder. Decoding slices the queued 16 kHz
 * samples into windows, passes each window's log-mel and the carried caches through the encoder,
 * and turns the valid frames into tokens. Two locks split the work: decodeMutex_ serialises
 * loading, decoding, reset and clean-up, while m_ guards the state, so appendAudio and the getters
 * wait only for short copies. A chunk reads its inputs under m_, predicts unlocked, then adopts
 * everything in one locked block; callbacks fire after that block.
 */
#include "Sonavek/Streaming/StreamingEouAsrManager.hpp"

#include "Sonavek/ASR/Parakeet/ASRError.hpp"
#include "Sonavek/Shared/Catalogue/ModelNames.hpp"
#include "Sonavek/Shared/ML/MLModelConfigurationUtils.hpp"
#include "Sonavek/Streaming/EncoderCacheManager.hpp"
#include "Sonavek/Streaming/RnntDecoder.hpp"
#include "Sonavek/Streaming/Tokenizer.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Error.hpp"
#include "Platform/ML/FeatureProvider.hpp"

#include <nlohmann/json.hpp>

#include <cerrno>
#include <cmath>
#include <fstream>

namespace sonavek {

namespace fs = std::filesystem;
using platform::ml::ArrayDataType;
using platform::ml::DictionaryFeatureProvider;
using platform::ml::MultiArray;

namespace {

constexpr int kEouSampleRate = 16000;
constexpr int kEouMelBands = 128;
constexpr const char* kFusedModelFile = "decoder_joint_decision_fused.mlmodelc";

// Built once on first use; every cache reset passes it to createInitialCaches to get the channel,
// time and length caches.
const EncoderCacheManager::CacheConfig& eouCacheConfig() {
  static const EncoderCacheManager::CacheConfig config{{17, 1, 70, 512}, {17, 1, 512, 8}, {1}};
  return config;
}

/// Milliseconds per encoder frame, rounded half away from zero (40, 80, 80).
int64_t frameDurationMsOf(StreamingChunkSize size) {
  // Shift samples spread over the decoded frames. Example: ms160 gives 1280 × 1000 / (2 × 16000) =
  // 40, and ms320 gives 5120 × 1000 / (4 × 16000) = 80.
  const double ms = StreamingChunkSizes::shiftSamples(size) * 1000.0 /
                    (StreamingChunkSizes::validOutputLen(size) * static_cast<double>(kEouSampleRate));
  return static_cast<int64_t>(std::lround(ms));
}

/// A set made for another chunk size fails every chunk with the runtime's
/// shape error; refused at load instead, naming both sizes.
void checkEncoderChunk(const platform::ml::Model& encoder, StreamingChunkSize size, const fs::path& folder) {
  const auto* signal = encoder.modelDescription().input("audio_signal");
  // An encoder without a multi-array audio_signal input is not checked here.
  if (signal == nullptr || signal->type != platform::ml::FeatureType::multiArray) return;
  // Example: ms320 needs [1, 128, 64]; an encoder that takes only [1, 128, 17] fails here and goes
  // on to the search below.
  if (signal->acceptsShape({1, kEouMelBands, StreamingChunkSizes::melFrames(size)})) return;
  std::string made;
  // Tries each size's mel frames to name the size the set was made for; when several match, the
  // last match in loop order wins.
  for (const auto other : {StreamingChunkSize::ms160, StreamingChunkSize::ms320, StreamingChunkSize::ms1280}) {
    if (signal->acceptsShape({1, kEouMelBands, StreamingChunkSizes::melFrames(other)})) {
      made = StreamingChunkSizes::modelSubdirectory(other) + " chunks";
    }
  }
  if (made.empty()) made = "none of the chunk sizes";
  throw ASRError::processingFailed("the end-of-utterance model set in " + folder.string() + " is made for " + made +
                                   " (its encoder takes audio_signal " + signal->describeAcceptedShapes() +
                                   "), not for the " + StreamingChunkSizes::modelSubdirectory(size) +
                                   " chunks asked for ([1, " + std::to_string(kEouMelBands) + ", " +
                                   std::to_string(StreamingChunkSizes::melFrames(size)) + "])");
}

}  // namespace

StreamingEouAsrManager::StreamingEouAsrManager(platform::ml::ModelConfiguration configuration,
                                               StreamingChunkSize chunkSize, int eouDebounceMs, bool debugFeatures)
    : chunkSize_(chunkSize),
      debugFeatures_(debugFeatures),
      melProcessor_(kEouSampleRate, kEouMelBands, 512, 160, 400, 0.97f, 1, 5.9604645e-8f,
                    AudioMelSpectrogram::LogFloorMode::additive, false),
      eouDebounceMs_(eouDebounceMs),
      configuration_(configuration) {
  logger_.info("Initialized with chunk size: " + std::to_string(StreamingChunkSizes::durationMs(chunkSize)) +
               "ms, EOU debounce: " + std::to_string(eouDebounceMs) + "ms");
}

StreamingEouAsrManager::~StreamingEouAsrManager() = default;

std::string StreamingEouAsrManager::displayName() const {
  return "Parakeet EOU 120M (" + std::to_string(StreamingChunkSizes::durationMs(chunkSize_)) + "ms)";
}

// ---- loading -------------------------------------------------------------------

void StreamingEouAsrManager::loadModels() { loadModels(std::nullopt); }

void StreamingEouAsrManager::loadModels(const std::optional<fs::path>& directory,
                                        const std::optional<platform::ml::ModelConfiguration>& configuration,
                                        const ModelHub::ProgressHandler& progressHandler) {
  // Keeps chunks from running while models are swapped. loadModelsFrom takes this lock again,
  // which the recursive mutex allows.
  std::lock_guard decoding(decodeMutex_);
  if (configuration) setConfiguration(*configuration);
  const fs::path base = directory ? *directory : MLModelConfigurationUtils::defaultModelsDirectory() / "parakeet-eou-streaming";
  const Repo repo = StreamingChunkSizes::repo(chunkSize_);
  // The repository's cache folder name starts with "parakeet-eou-streaming"
  // too: the set lives at base/parakeet-eou-streaming/<size>, where the
  // download below puts it.
  const fs::path modelFolder = base / folderName(repo);
  // A file whose existence check reports an error counts as missing, so doubt leads to a download
  // rather than a skipped one.
  bool complete = true;
  for (const auto& name : ModelNames::ParakeetEOU::requiredModels()) {
    std::error_code ec;
    if (!fs::exists(modelFolder / name, ec)) complete = false;
  }
  if (complete) {
    logger_.info("Using cached Parakeet EOU models at " + modelFolder.string());
  } else {
    logger_.info("Downloading Parakeet EOU models to " + base.string() + "...");
    ModelHub::download(repo, base, std::nullopt, {}, progressHandler);
  }
  // Loading runs from modelFolder whether or not the download ran; the required files are not
  // checked again first.
  loadModelsFrom(modelFolder);
}

void StreamingEouAsrManager::loadModelsFrom(const fs::path& folder) {
  std::lock_guard decoding(decodeMutex_);
  logger_.info("Loading CoreML models from " + folder.string() + "...");
  // Read once, so every model of this load uses the same configuration even if setConfiguration
  // runs on another thread meanwhile.
  const platform::ml::ModelConfiguration config = configuration();
  // Each model replaces the earlier one as soon as it is loaded; the RNN-T
  // decoder is rebuilt only by a load that completes.
  const auto store = [&](std::shared_ptr<platform::ml::Model>& slot, std::string_view file) {
    // The load itself runs without m_, so getters and appendAudio are not held up by it; only the
    // pointer swap is locked.
    auto model = platform::ml::Model::load(folder / file, config);
    std::lock_guard lock(m_);
    slot = model;
    return model;
  };
  const auto encoder = store(streamingEncoder_, ModelNames::ParakeetEOU::encoderFile);
  // Checked right after the encoder is stored, so a wrong-size set is refused before the decoder,
  // joint and vocabulary are loaded.
  checkEncoderChunk(*encoder, chunkSize_, folder);
  const auto decoder = store(decoder_, ModelNames::ParakeetEOU::decoderFile);
  const auto joint = store(joint_, ModelNames::ParakeetEOU::jointFile);
  auto tokenizer = std::make_shared<const Tokenizer>(folder / ModelNames::ParakeetEOU::vocab);
  {
    std::lock_guard lock(m_);
    tokenizer_ = tokenizer;
  }

  std::shared_ptr<platform::ml::Model> fused;
  // An unset variable, or any value other than exactly "1", leaves fused empty.
  if (platform::env::get("SONAV_EOU_FUSED") == std::optional<std::string>("1")) {
    const fs::path fusedPath = folder / kFusedModelFile;
    std::error_code ec;
    // Only a missing file falls back to the separate models; an error while loading the fused file
    // is thrown like the other load errors.
    if (fs::exists(fusedPath, ec)) {
      fused = platform::ml::Model::load(fusedPath, config);
      logger_.info("SONAV_EOU_FUSED=1: using fused decoder+joint_decision (1 dispatch per RNNT step)");
    } else {
      logger_.warning(std::string("SONAV_EOU_FUSED=1 set but ") + kFusedModelFile + " not found in " +
                      folder.string() + "; using reference decoder+joint path");
    }
  }
  auto rnnt = std::make_shared<RnntDecoder>(decoder, joint, fused);
  {
    std::lock_guard lock(m_);
    rnntDecoder_ = std::move(rnnt);
    // Fresh models start from zero caches and an empty buffer, so no tensors or samples from the
    // earlier set reach the new encoder. Token lists and counters are left as they are.
    resetCachesLocked();
    audioBuffer_.clear();
  }
  logger_.info("Models loaded successfully.");
}

void StreamingEouAsrManager::resetCachesLocked() {
  // The pre-cache width follows the chunk size: [1, 128, 16] for ms160 and ms1280, [1, 128, 9] for
  // ms320.
  MultiArray preCache = EncoderCacheManager::createZeroArray(
      {1, kEouMelBands, StreamingChunkSizes::preCacheSize(chunkSize_)}, ArrayDataType::float32);
  auto caches = EncoderCacheManager::createInitialCaches(eouCacheConfig());
  // All tensors are built before any member is replaced, so a throw leaves the old caches whole;
  // resetLocked relies on this.
  preCache_ = std::move(preCache);
  cacheLastChannel_ = std::move(caches.channel);
  cacheLastTime_ = std::move(caches.time);
  cacheLastChannelLen_ = std::move(caches.len);
}

// ---- audio ---------------------------------------------------------------------

void StreamingEouAsrManager::appendAudio(const platform::audio::PCMBuffer& buffer) {
  // Resampled before the lock, so a slow conversion or a throw never holds m_ and nothing partial
  // is queued.
  const std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
  std::lock_guard lock(m_);
  audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
}

std::string StreamingEouAsrManager::process(const platform::audio::PCMBuffer& audioBuffer) {
  appendAudio(audioBuffer);
  // Queuing has already happened under m_ alone; only the chunk loop needs the decode lock.
  std::lock_guard decoding(decodeMutex_);
  runChunkLoop();
  // Text reaches the caller through the callbacks and getters.
  return "";
}

void StreamingEouAsrManager::processBufferedAudio() {
  std::lock_guard decoding(decodeMutex_);
  runChunkLoop();
}

void StreamingEouAsrManager::injectSilence(double seconds) {
  // Zero, negative, NaN and infinite durations return here before any lock is taken.
  if (!std::isfinite(seconds) || seconds <= 0) return;
  const double samples = seconds * kEouSampleRate;
  // Bounded so that a huge duration cannot overflow the count.
  if (samples >= 1e10) throw std::length_error("injectSilence: duration too long");
  std::lock_guard lock(m_);
  // The cast truncates: 0.5 s becomes 8000 zeros, while 0.00005 s gives 0.8 samples and adds
  // nothing.
  audioBuffer_.insert(audioBuffer_.end(), static_cast<size_t>(samples), 0.0f);
}

void StreamingEouAsrManager::runChunkLoop() {
  const size_t chunkSamples = static_cast<size_t>(StreamingChunkSizes::chunkSamples(chunkSize_));
  const size_t shift = static_cast<size_t>(StreamingChunkSizes::shiftSamples(chunkSize_));
  for (;;) {
    std::vector<float> chunk;
    {
      std::lock_guard lock(m_);
      // Stops once fewer than chunkSamples remain; the tail waits for more audio or for finish.
      if (audioBuffer_.size() < chunkSamples) return;
      // The chunk is copied, so the prediction runs on the copy while appendAudio keeps appending
      // to audioBuffer_.
      chunk.assign(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(chunkSamples));
    }
    // A successful call drops shift samples, which moves the window each turn; a throw leaves the
    // buffer as it was and propagates out of the loop. Example ms160: 3000 buffered samples decode
    // [0, 2560) and drop 1280, leaving 1720, below 2560, so the loop stops.
    processChunkAndDecode(chunk, shift);
  }
}

std::string StreamingEouAsrManager::finish() {
  std::lock_guard decoding(decodeMutex_);
  // Every whole chunk first, then what is left, padded with zeros, until
  // every queued sample has been decoded.
  runChunkLoop();
  const size_t chunkSamples = static_cast<size_t>(StreamingChunkSizes::chunkSamples(chunkSize_));
  const size_t shift = static_cast<size_t>(StreamingChunkSizes::shiftSamples(chunkSize_));
  for (;;) {
    std::vector<float> chunk;
    {
      std::lock_guard lock(m_);
      if (audioBuffer_.empty()) break;
      const size_t n = std::min(audioBuffer_.size(), chunkSamples);
      chunk.assign(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(n));
    }
    // Advancing by min(shift, real) always makes progress and ends with an empty buffer. Example
    // ms160 with 1720 left: it decodes 1720 real samples plus 840 zeros and drops 1280, then
    // decodes the last 440 padded and drops all 440.
    const size_t real = chunk.size();
    chunk.resize(chunkSamples, 0.0f);
    processChunkAndDecode(chunk, std::min(shift, real));
  }
  std::lock_guard lock(m_);
  if (!tokenizer_) return "";
  std::string text = tokenTextLocked();
  // Only the per-utterance lists are cleared; caches and decoder state carry on into whatever
  // audio follows.
  accumulatedTokenIds_.clear();
  accumulatedTokenTimestampsMs_.clear();
  accumulatedRawTokenStrings_.clear();
  accumulatedEouTimestampsMs_.clear();
  return text;
}

// ---- one chunk -----------------------------------------------------------------

void StreamingEouAsrManager::processChunkAndDecode(const std::vector<float>& chunk, size_t advance) {
  // Snapshot of models, vocabulary and the four cache tensors, taken under m_ so the encoder and
  // decoder run without it.
  std::shared_ptr<platform::ml::Model> encoder;
  std::shared_ptr<RnntDecoder> rnnt;
  std::shared_ptr<const Tokenizer> tokenizer;
  MultiArray preCache, channel, time, len;
  {
    std::lock_guard lock(m_);
    // Any missing piece, before loading or after cleanup, fails the chunk with nothing changed,
    // and the chunk stays buffered.
    if (!streamingEncoder_ || !preCache_ || !cacheLastChannel_ || !cacheLastTime_ || !cacheLastChannelLen_ ||
        !rnntDecoder_) {
      throw ASRError::notInitialized();
    }
    encoder = streamingEncoder_;
    rnnt = rnntDecoder_;
    tokenizer = tokenizer_;
    preCache = *preCache_;
    channel = *cacheLastChannel_;
    time = *cacheLastTime_;
    len = *cacheLastChannelLen_;
  }

  const auto mel = melProcessor_.computeFlat(chunk, 0.0f);
  // The frame count comes from the mel result, the shape checkEncoderChunk compared with melFrames
  // at load.
  MultiArray audioSignal({1, kEouMelBands, mel.numFrames}, ArrayDataType::float32);
  audioSignal.assign(mel.mel);
  MultiArray audioLength({1}, ArrayDataType::int32);
  audioLength.data<int32_t>()[0] = mel.melLength;

  // Input names must match the encoder's features. The caches are those adopted after the previous
  // chunk, or zeros after a load or reset.
  const auto output = encoder->prediction(DictionaryFeatureProvider::fromArrays({
      {"audio_signal", audioSignal},
      {"audio_length", audioLength},
      {"pre_cache", preCache},
      {"cache_last_channel", channel},
      {"cache_last_time", time},
      {"cache_last_channel_len", len},
  }));
  // An absent output leaves the matching stored cache unchanged, as the checks in the locked block
  // show; only encoded_output is required.
  const std::optional<MultiArray> newPreCache = output.multiArray("new_pre_cache");
  const auto newCaches = EncoderCacheManager::extractCachesFromOutput(
      output, "new_cache_last_channel", "new_cache_last_time", "new_cache_last_channel_len");
  const std::optional<MultiArray> encoded = output.multiArray("encoded_output");
  if (!encoded) throw ASRError::processingFailed("Missing encoder output");

  const int validOutputLen = StreamingChunkSizes::validOutputLen(chunkSize_);
  // The decoder adopts its new state only when the whole call succeeds.
  const DecodeResult result = rnnt->decodeWithEOU(*encoded, 0, 0, validOutputLen);

  // The chunk succeeded: adopt caches, tokens and counters, and advance.
  std::optional<std::string> partialText, eouText;
  TextCallback partialCallback, eouCallback;
  {
    std::lock_guard lock(m_);
    // Nothing before this block changed shared state, so a throw from the encoder or decoder above
    // leaves caches, lists and buffer as they were.
    if (newPreCache) preCache_ = *newPreCache;
    if (newCaches.channel) cacheLastChannel_ = *newCaches.channel;
    if (newCaches.time) cacheLastTime_ = *newCaches.time;
    if (newCaches.len) cacheLastChannelLen_ = *newCaches.len;
    if (debugFeatures_) debugFeatureBuffer_.insert(debugFeatureBuffer_.end(), mel.mel.begin(), mel.mel.end());

    accumulatedTokenIds_.insert(accumulatedTokenIds_.end(), result.tokenIds.begin(), result.tokenIds.end());
    // With a vocabulary each id adds one piece, and an unknown id is stored as <id:N>; without
    // one, no pieces are added.
    if (tokenizer && !result.tokenIds.empty()) {
      for (const int64_t id : result.tokenIds) {
        const auto piece = tokenizer->piece(id);
        accumulatedRawTokenStrings_.push_back(piece ? *piece : "<id:" + std::to_string(id) + ">");
      }
    }
    if (!result.tokenFrames.empty()) {
      // Frames count across the whole stream. Example ms160: chunk 3 with token frame 1 gives (3 ×
      // 2 + 1) × 40 = 280 ms.
      const auto times = computeTokenTimestampsMs(static_cast<int64_t>(processedChunks_) * validOutputLen,
                                                  result.tokenFrames, frameDurationMsOf(chunkSize_));
      accumulatedTokenTimestampsMs_.insert(accumulatedTokenTimestampsMs_.end(), times.begin(), times.end());
    }
    // The text comes from all accumulated ids, decoded under m_. The callback and its text are
    // copied out so the call happens after unlocking, and a setter running then does not affect
    // it.
    if (partialCallback_ && tokenizer && !result.tokenIds.empty()) {
      partialCallback = partialCallback_;
      partialText = tokenizer->decode(accumulatedTokenIds_);
    }
    // Adds shift samples for every chunk, including the padded chunks of finish.
    totalSamplesProcessed_ += StreamingChunkSizes::shiftSamples(chunkSize_);

    // End-of-utterance debounce: the run of chunks that report it without
    // tokens must last eouDebounceMs of audio.
    if (!result.eouDetected || !result.tokenIds.empty()) {
      eouFirstDetectedAt_.reset();
    } else if (!eouFirstDetectedAt_) {
      eouFirstDetectedAt_ = totalSamplesProcessed_;
      logger_.debug("EOU candidate at chunk " + std::to_string(processedChunks_) + ", starting debounce timer");
    }
    if (eouFirstDetectedAt_) {
      // Example ms160 with debounce 1280: each chunk adds 1280 samples, or 80 ms, so 1280 ms is
      // reached on the 17th consecutive EOU chunk; a debounce of 0 confirms on the first.
      const int64_t elapsedMs = (totalSamplesProcessed_ - *eouFirstDetectedAt_) * 1000 / kEouSampleRate;
      // eouDetected_ stays set until resetLocked, so later runs neither log, record a timestamp
      // nor call back again; finish does not clear it.
      if (elapsedMs >= eouDebounceMs_ && !eouDetected_) {
        eouDetected_ = true;
        logger_.info("EOU confirmed at chunk " + std::to_string(processedChunks_) + " after " +
                     std::to_string(elapsedMs) + "ms silence");
        // Marks the end of the confirming chunk, not the start of the silent run.
        accumulatedEouTimestampsMs_.push_back(totalSamplesProcessed_ * 1000 / kEouSampleRate);
        if (eouCallback_ && tokenizer) {
          eouCallback = eouCallback_;
          eouText = tokenizer->decode(accumulatedTokenIds_);
        }
      }
    }
    ++processedChunks_;
    if (!audioBuffer_.empty()) {
      // Drops advance samples, capped at the buffer size; runChunkLoop reads the buffer again
      // under m_ on its next turn.
      audioBuffer_.erase(audioBuffer_.begin(),
                         audioBuffer_.begin() + static_cast<std::ptrdiff_t>(std::min(advance, audioBuffer_.size())));
    }
  }
  // Runs after m_ is released, so a callback may call getters or appendAudio. Decode-lock
  // operations also work from here because decodeMutex_ is recursive.
  if (partialCallback) partialCallback(*partialText);
  if (eouCallback) eouCallback(*eouText);
}

std::vector<int64_t> StreamingEouAsrManager::computeTokenTimestampsMs(int64_t baseFrame,
                                                                      const std::vector<int64_t>& tokenFrames,
                                                                      int64_t frameDurationMs) {
  std::vector<int64_t> out;
  out.reserve(tokenFrames.size());
  // Example: baseFrame 6, frames {0, 1} and 40 ms per frame give {240, 280}.
  for (const int64_t f : tokenFrames) out.push_back((baseFrame + f) * frameDurationMs);
  return out;
}

// ---- reset and clean-up --------------------------------------------------------

void StreamingEouAsrManager::resetLocked() {
  audioBuffer_.clear();
  accumulatedTokenIds_.clear();
  accumulatedTokenTimestampsMs_.clear();
  accumulatedRawTokenStrings_.clear();
  accumulatedEouTimestampsMs_.clear();
  debugFeatureBuffer_.clear();
  processedChunks_ = 0;
  totalSamplesProcessed_ = 0;
  eouDetected_ = false;
  eouFirstDetectedAt_.reset();
  // Catching here keeps resetLocked from failing, which cleanup's noexcept requires.
  try {
    resetCachesLocked();
  } catch (...) {
    // The old tensors stay; the next chunk decodes on them.
  }
  // The decoder state is cleared even when building fresh caches failed.
  if (rnntDecoder_) rnntDecoder_->resetState();
}

void StreamingEouAsrManager::reset() {
  std::lock_guard decoding(decodeMutex_);
  // Locks are always taken decodeMutex_ first, then m_, as in cleanup and loading.
  std::lock_guard lock(m_);
  resetLocked();
}

void StreamingEouAsrManager::cleanup() noexcept {
  std::lock_guard decoding(decodeMutex_);
  {
    std::lock_guard lock(m_);
    resetLocked();
    // From here until a new load, every chunk throws notInitialized.
    streamingEncoder_.reset();
    decoder_.reset();
    joint_.reset();
    rnntDecoder_.reset();
    tokenizer_.reset();
    preCache_.reset();
    cacheLastChannel_.reset();
    cacheLastTime_.reset();
    cacheLastChannelLen_.reset();
  }
  logger_.info("StreamingEouAsrManager resources cleaned up");
}

// ---- callbacks and results -----------------------------------------------------

void StreamingEouAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
  setPartialCallback(std::move(callback));
}

void StreamingEouAsrManager::setPartialCallback(TextCallback callback) {
  std::lock_guard lock(m_);
  partialCallback_ = std::move(callback);
}

void StreamingEouAsrManager::setEouCallback(TextCallback callback) {
  std::lock_guard lock(m_);
  eouCallback_ = std::move(callback);
}

std::string StreamingEouAsrManager::tokenTextLocked() const {
  // Decodes the whole accumulated id list on each call; callers hold m_.
  return tokenizer_ ? tokenizer_->decode(accumulatedTokenIds_) : std::string();
}

std::string StreamingEouAsrManager::getPartialTranscript() {
  std::lock_guard lock(m_);
  return tokenTextLocked();
}

std::vector<int64_t> StreamingEouAsrManager::getTokenTimestampsMs() {
  std::lock_guard lock(m_);
  return accumulatedTokenTimestampsMs_;
}

std::vector<std::string> StreamingEouAsrManager::getRawTokenStrings() {
  std::lock_guard lock(m_);
  return accumulatedRawTokenStrings_;
}

std::vector<int64_t> StreamingEouAsrManager::getEouTimestampsMs() {
  std::lock_guard lock(m_);
  return accumulatedEouTimestampsMs_;
}

void StreamingEouAsrManager::saveDebugFeatures(const fs::path& url) const {
  std::vector<float> features;
  {
    std::lock_guard lock(m_);
    // Copied under m_ and written without it. The buffer fills only when debugFeatures was set at
    // construction; otherwise an empty array with count 0 is written.
    features = debugFeatureBuffer_;
  }
  nlohmann::json object = nlohmann::json::object();
  object["mel_features"] = features;
  object["count"] = features.size();
  const std::string text = object.dump(2);
  std::ofstream out(url, std::ios::binary | std::ios::trunc);
  if (!out) throw platform::SystemError::fromErrno(errno, url.string(), false);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  out.flush();
  // A failed write that leaves errno at 0 is reported as EIO.
  if (!out) throw platform::SystemError::fromErrno(errno ? errno : EIO, url.string(), false);
  logger_.info("Dumped " + std::to_string(features.size()) + " features to " + url.string());
}

// ---- settings and observers ----------------------------------------------------

bool StreamingEouAsrManager::eouDetected() const {
  std::lock_guard lock(m_);
  return eouDetected_;
}

int StreamingEouAsrManager::eouDebounceMs() const {
  std::lock_guard lock(m_);
  return eouDebounceMs_;
}

void StreamingEouAsrManager::setEouDebounceMs(int milliseconds) {
  std::lock_guard lock(m_);
  // Read at the next chunk's debounce check, so a run already under way is measured against the
  // new value.
  eouDebounceMs_ = milliseconds;
}

platform::ml::ModelConfiguration StreamingEouAsrManager::configuration() const {
  std::lock_guard lock(m_);
  return configuration_;
}

void StreamingEouAsrManager::setConfiguration(const platform::ml::ModelConfiguration& configuration) {
  std::lock_guard lock(m_);
  // Used by the next load; models already loaded keep the configuration they were loaded with.
  configuration_ = configuration;
}

size_t StreamingEouAsrManager::bufferedSampleCount() const {
  std::lock_guard lock(m_);
  return audioBuffer_.size();
}

int StreamingEouAsrManager::processedChunks() const {
  std::lock_guard lock(m_);
  return processedChunks_;
}

int64_t StreamingEouAsrManager::totalSamplesProcessed() const {
  std::lock_guard lock(m_);
  return totalSamplesProcessed_;
}

bool StreamingEouAsrManager::usesFusedDecoder() const {
  std::lock_guard lock(m_);
  // False when no decoder is loaded, such as before loading or after cleanup.
  return rnntDecoder_ && rnntDecoder_->usesFusedModel();
}

}  // namespace sonavek

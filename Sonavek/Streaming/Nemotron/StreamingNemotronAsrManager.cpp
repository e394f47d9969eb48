/*
 * Runs streaming speech recognition with an English Nemotron transducer. Audio is resampled,
 * buffered and cut into chunks of config_.chunkSamples() samples; each chunk becomes mel frames,
 * goes through an encoder that carries caches from chunk to chunk, and is decoded greedily frame
 * by frame with a decoder and a joint model, or with one fused model. loadModels finds or
 * downloads the model folder, and loadModelsFrom checks its geometry and probes the encoder before
 * use. decodeMutex_ serializes whole operations, while m_ guards the shared fields for short
 * spans, so model calls run without m_ held. Each chunk decodes on a copy of the stream state and
 * commits it, with its tokens and timings, only at the end.
 */
#include "Sonavek/Streaming/Nemotron/StreamingNemotronAsrManager.hpp"

#include "Sonavek/ASR/Parakeet/ASRError.hpp"
#include "Sonavek/Shared/Catalogue/ModelNames.hpp"
#include "Sonavek/Shared/Catalogue/Repo.hpp"
#include "Sonavek/Shared/ML/MLModelConfigurationUtils.hpp"
#include "Sonavek/Streaming/EncoderCacheManager.hpp"
#include "Sonavek/Streaming/Nemotron/NemotronMelExtractor.hpp"
#include "Sonavek/Streaming/Tokenizer.hpp"

#include "Platform/ML/FeatureProvider.hpp"

#include <algorithm>
#include <limits>

namespace sonavek {

namespace fs = std::filesystem;
using platform::ml::ArrayDataType;
using platform::ml::DictionaryFeatureProvider;
using platform::ml::MultiArray;

namespace {

namespace enNemoNames = ModelNames::NemotronStreaming;

// Each encoder output frame spans 80 ms of audio; token timings are frame indices times this.
constexpr double kEnNemoFrameSeconds = 0.08;

// Used when the caller passes no configuration: low-precision GPU accumulation allowed, and
// compute on CPU and neural engine.
platform::ml::ModelConfiguration enNemoDefaultConfiguration() {
  platform::ml::ModelConfiguration config;
  config.allowLowPrecisionAccumulationOnGPU = true;
  config.computeUnits = platform::ml::ComputeUnits::cpuAndNeuralEngine;
  return config;
}

/// The element at [0, i, t] of a 3-axis array, through its strides.
float enNemoAt(const MultiArray& a, int64_t i, int64_t t) {
  // Index 0 of axis 0 adds nothing to the offset, so only axes 1 and 2 contribute; strides let
  // this read non-contiguous arrays.
  const int64_t offset = i * a.strides()[1] + t * a.strides()[2];
  switch (a.dataType()) {
    case ArrayDataType::float32:
      return a.data<float>()[offset];
    default:
      // Other element types go through the slower per-index read and are converted to float.
      return static_cast<float>(a.value(std::vector<int64_t>{0, i, t}));
  }
}

/// Axis k of a shape, 1 for an axis the array lacks.
int64_t enNemoAxis(const MultiArray& a, size_t k) { return a.shape().size() > k ? a.shape()[k] : 1; }

// Builds a one-element int32 array, e.g. a token id with shape {1, 1} or a length with shape {1};
// only element 0 is written.
MultiArray enNemoInt32(int32_t value, std::vector<int64_t> shape) {
  MultiArray out(std::move(shape), ArrayDataType::int32);
  out.data<int32_t>()[0] = value;
  return out;
}

// Prefers the platform error's own message over what(), for logging.
std::string enNemoErrorText(const std::exception& e) {
  if (const auto* error = dynamic_cast<const platform::Error*>(&e)) return error->message();
  return e.what();
}

}  // namespace

// The requested chunk size picks both the repo to download and the fallback geometry when a folder
// has no metadata.json.
StreamingNemotronAsrManager::StreamingNemotronAsrManager(std::optional<platform::ml::ModelConfiguration> configuration,
                                                         std::optional<NemotronChunkSize> requestedChunkSize)
    : requestedChunkSize_(requestedChunkSize),
      mlConfiguration_(configuration ? *configuration : enNemoDefaultConfiguration()) {}

StreamingNemotronAsrManager::~StreamingNemotronAsrManager() = default;

// Reads config_.chunkMs under m_, so the name follows the last loaded configuration, e.g.
// "Nemotron 0.6B (2240ms)".
std::string StreamingNemotronAsrManager::displayName() const {
  std::lock_guard lock(m_);
  return "Nemotron 0.6B (" + std::to_string(config_.chunkMs) + "ms)";
}

// ---- loading -------------------------------------------------------------------

void StreamingNemotronAsrManager::loadModels(const std::optional<fs::path>& directory,
                                             const std::optional<platform::ml::ModelConfiguration>& configuration,
                                             const ModelHub::ProgressHandler& progressHandler) {
  // Held across the whole load so no chunk decodes against a half-replaced model set.
  std::lock_guard decoding(decodeMutex_);
  if (configuration) {
    std::lock_guard lock(m_);
    mlConfiguration_ = *configuration;
  }
  // With no chunk size requested, the 2240 ms repo is used.
  const Repo repo = NemotronChunkSizes::repo(requestedChunkSize_.value_or(NemotronChunkSize::ms2240));
  const fs::path base = directory ? *directory : MLModelConfigurationUtils::defaultModelsDirectory();
  const fs::path modelFolder = base / folderName(repo);
  // Every file the load reads must be there: an interrupted download that
  // left only the encoder is completed instead of failing every later load.
  static constexpr std::string_view required[] = {enNemoNames::encoderInt8File, enNemoNames::decoderFile, enNemoNames::jointFile,
                                                  enNemoNames::tokenizer};
  // Checks only that each file exists, not that it is readable; a broken but present file is left
  // to the recovery below.
  const bool complete = std::all_of(std::begin(required), std::end(required), [&](std::string_view file) {
    return fs::exists(modelFolder / std::string(file));
  });
  if (complete) {
    logger_.info("Using cached Nemotron models at " + modelFolder.string());
  } else {
    logger_.info("Downloading Nemotron models to " + base.string() + "...");
    ModelHub::download(repo, base, std::nullopt, {}, progressHandler);
  }
  // A folder that is complete but broken is fetched again once.
  ModelHub::loadWithRecovery(repo, base, std::nullopt, {}, [&] { loadModelsFrom(modelFolder); }, progressHandler);
}

// Drops every model, the tokenizer and the stream state; callers hold m_. config_ and
// mlConfiguration_ are kept.
void StreamingNemotronAsrManager::clearModelsLocked() {
  melExtractor_.reset();
  encoder_.reset();
  decoder_.reset();
  joint_.reset();
  decoderJoint_.reset();
  tokenizer_.reset();
  state_.reset();
}

// Configuration precedence: the folder's metadata.json, else geometry derived from the requested
// chunk size, else the current config_. If any step throws, the models cleared at the start stay
// cleared, so decoding calls fail with notInitialized until a load succeeds.
void StreamingNemotronAsrManager::loadModelsFrom(const fs::path& folder) {
  std::lock_guard decoding(decodeMutex_);
  logger_.info("Loading Nemotron CoreML models from " + folder.string() + "...");
  platform::ml::ModelConfiguration modelConfig;
  {
    std::lock_guard lock(m_);
    // A reload starts from nothing: no model of an earlier folder (the fused
    // one above all) may outlive it.
    clearModelsLocked();
    modelConfig = mlConfiguration_;
  }
  NemotronStreamingConfig config;
  // Finishes the sentence of checkEncoderChunk's error, e.g. "not for the 2240 ms chunks its
  // metadata.json declares".
  std::string configSource = "of its configuration";  // in the words of a load error
  const fs::path metadata = folder / std::string(enNemoNames::metadata);
  if (fs::exists(metadata)) {
    config = NemotronStreamingConfig::fromFile(metadata);
    configSource = "its metadata.json declares";
    logger_.info("Loaded config: " + std::to_string(config.chunkMs) + "ms chunks, " +
                 std::to_string(config.chunkMelFrames) + " mel frames");
  } else if (requestedChunkSize_) {
    // The folder's own chunk size, not the 2240 ms defaults.
    const int64_t ms = NemotronChunkSizes::rawValue(*requestedChunkSize_);
    // For 1120 ms: 112 mel frames of 10 ms each, and 121 in total with the 9 kept frames of the
    // previous chunk.
    config.chunkMs = ms;
    config.chunkMelFrames = ms / 10;
    config.totalMelFrames = config.chunkMelFrames + 9;
    configSource = "asked for";
    logger_.info("No metadata.json; using the defaults of " + std::to_string(ms) + "ms chunks, " +
                 std::to_string(config.chunkMelFrames) + " mel frames");
  } else {
    std::lock_guard lock(m_);
    config = config_;
  }
  // freshState casts blankIdx into the int32 token fed to the decoder, so a larger value would
  // wrap.
  if (config.blankIdx < std::numeric_limits<int32_t>::min() || config.blankIdx > std::numeric_limits<int32_t>::max()) {
    throw ASRError::processingFailed("metadata.json blank_idx " + std::to_string(config.blankIdx) +
                                     " does not fit in a 32-bit token id");
  }
  // A chunk of no mel frames gives chunkSamples() of 0, and runWholeChunks would then process
  // empty chunks forever; a negative or oversized pre-encode cache would make prependMelCache
  // write outside its row.
  if (config.totalMelFrames < config.preEncodeCache || config.preEncodeCache < 0 || config.melFeatures < 1 ||
      config.chunkMelFrames < 1) {
    throw ASRError::processingFailed("metadata.json total_mel_frames " + std::to_string(config.totalMelFrames) +
                                     " leaves no room after pre_encode_cache " + std::to_string(config.preEncodeCache));
  }
  {
    std::lock_guard lock(m_);
    // config_ is published before the models load, so resetStates and the encoder probe below use
    // the new geometry.
    config_ = config;
    melExtractor_ = std::make_shared<const NemotronMelExtractor>(config.melFeatures);
  }
  // Loads outside m_ and publishes under it, so observers are not blocked by a slow model load.
  const auto store = [&](std::shared_ptr<platform::ml::Model>& slot, std::string_view file) {
    auto model = platform::ml::Model::load(folder / std::string(file), modelConfig);
    std::lock_guard lock(m_);
    slot = std::move(model);
  };
  store(encoder_, enNemoNames::encoderInt8File);
  // Runs straight after the encoder loads, so a folder made for another chunk size fails before
  // the decoder and joint are loaded.
  checkEncoderChunk(folder, config, configSource);
  store(decoder_, enNemoNames::decoderFile);
  store(joint_, enNemoNames::jointFile);
  // The fused decoder_joint is optional; when present, decodeFrames uses it instead of the
  // separate decoder and joint.
  if (fs::exists(folder / std::string(enNemoNames::decoderJointFile))) {
    store(decoderJoint_, enNemoNames::decoderJointFile);
    logger_.info("Loaded fused decoder_joint (B1) \xE2\x80\x94 merged inner-loop path enabled");
  }
  auto tokenizer = std::make_shared<const Tokenizer>(folder / std::string(enNemoNames::tokenizer));
  {
    std::lock_guard lock(m_);
    tokenizer_ = std::move(tokenizer);
  }
  // The probe needs a stream state with the new cache shapes; it only reads copies, and the second
  // reset leaves the stream fresh.
  resetStates();
  if (!encoderProducesNonZeroOutput()) {
    throw ASRError::encoderInstantiationFailed(
        "Nemotron int8 encoder returned all-zero output on a load-time probe \xE2\x80\x94 the ANE program did not "
        "instantiate (see CoreML ANEProgramProcessRequestDirect status=0x12). This is the iPadOS cold-start failure "
        "in issue #739; re-download or update the encoder model.");
  }
  resetStates();
  logger_.info("Nemotron models loaded successfully (" + std::to_string(config.chunkMs) + "ms chunks).");
}

// Compares the encoder's declared "mel" input with [1, melFeatures, totalMelFrames]. An encoder
// with no such input, or one that is not a multi-array, is not checked.
void StreamingNemotronAsrManager::checkEncoderChunk(const fs::path& folder, const NemotronStreamingConfig& config,
                                                    const std::string& source) const {
  std::shared_ptr<platform::ml::Model> encoder;
  {
    std::lock_guard lock(m_);
    encoder = encoder_;
  }
  const auto* mel = encoder ? encoder->modelDescription().input("mel") : nullptr;
  if (mel == nullptr || mel->type != platform::ml::FeatureType::multiArray) return;
  if (mel->acceptsShape({1, config.melFeatures, config.totalMelFrames})) return;
  // The encoder's own chunk, when its shape is fixed: its frames less the
  // kept ones, 10 ms each.
  std::string made;
  // Only a fixed three-axis shape names a chunk: an input of [1, 128, 121] with a pre-encode cache
  // of 9 gives (121 − 9) × 10 = 1120 ms chunks.
  if (mel->shapeConstraint.kind == platform::ml::ShapeConstraint::Kind::unspecified && mel->shape.size() == 3 &&
      mel->shape[2] > config.preEncodeCache) {
    made = std::to_string((mel->shape[2] - config.preEncodeCache) * 10) + " ms chunks";
  } else {
    made = "other chunks";
  }
  throw ASRError::processingFailed("the Nemotron model set in " + folder.string() + " is made for " + made +
                                   " (its encoder takes mel " + mel->describeAcceptedShapes() + "), not for the " +
                                   std::to_string(config.chunkMs) + " ms chunks " + source + " ([1, " +
                                   std::to_string(config.melFeatures) + ", " + std::to_string(config.totalMelFrames) +
                                   "])");
}

// Builds the start-of-stream state from the configured cache and decoder shapes, e.g. h and c of
// [2, 1, 640]. melCache is left empty, so the first chunk's kept frames are zeros.
StreamingNemotronAsrManager::StreamState StreamingNemotronAsrManager::freshState(const NemotronStreamingConfig& config) {
  StreamState s;
  auto caches = EncoderCacheManager::createInitialCaches({config.cacheChannelShape, config.cacheTimeShape, {1}});
  s.cacheChannel = std::move(caches.channel);
  s.cacheTime = std::move(caches.time);
  s.cacheLen = std::move(caches.len);
  // The cache length starts at 1, not 0, on every fresh stream.
  s.cacheLen.data<int32_t>()[0] = 1;
  const std::vector<int64_t> stateShape{config.decoderLayers, 1, config.decoderHidden};
  s.hState = EncoderCacheManager::createZeroArray(stateShape, ArrayDataType::float32);
  s.cState = EncoderCacheManager::createZeroArray(stateShape, ArrayDataType::float32);
  // The blank token seeds the decoder as the start symbol for the first frame.
  s.lastToken = static_cast<int32_t>(config.blankIdx);
  return s;
}

void StreamingNemotronAsrManager::resetStates() {
  NemotronStreamingConfig config;
  {
    std::lock_guard lock(m_);
    config = config_;
  }
  auto fresh = freshState(config);
  std::lock_guard lock(m_);
  state_ = std::move(fresh);
}

// Runs one encoder call on a synthetic mel input and reports whether any output element is
// non-zero. It works on copies of the state and does not commit them, so state_ is unchanged.
bool StreamingNemotronAsrManager::encoderProducesNonZeroOutput() {
  std::shared_ptr<platform::ml::Model> encoder;
  NemotronStreamingConfig config;
  std::optional<StreamState> state;
  {
    std::lock_guard lock(m_);
    encoder = encoder_;
    config = config_;
    state = state_;
  }
  if (!encoder || !state) throw ASRError::notInitialized();
  MultiArray mel({1, config.melFeatures, config.totalMelFrames}, ArrayDataType::float32);
  float* values = mel.data<float>();
  // A repeating ramp, 0.10 to 0.26 over each 17 elements, so the input itself is never all zeros.
  for (int64_t k = 0; k < mel.count(); ++k) values[k] = static_cast<float>(k % 17) * 0.01f + 0.1f;
  const auto out = encoder->prediction(DictionaryFeatureProvider::fromArrays({
      {"mel", mel},
      {"mel_length", enNemoInt32(static_cast<int32_t>(config.totalMelFrames), {1})},
      {"cache_channel", state->cacheChannel},
      {"cache_time", state->cacheTime},
      {"cache_len", state->cacheLen},
  }));
  const auto encoded = out.multiArray("encoded");
  if (!encoded) throw ASRError::processingFailed("Encoder probe produced no `encoded` output");
  const auto floats = encoded->toFloats();
  // A single non-zero element is enough to pass.
  return std::any_of(floats.begin(), floats.end(), [](float v) { return v != 0.0f; });
}

// ---- audio and chunks ----------------------------------------------------------

void StreamingNemotronAsrManager::appendAudio(const platform::audio::PCMBuffer& buffer) {
  // Resampling runs before m_ is taken, so the lock is held only for the append.
  const std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
  std::lock_guard lock(m_);
  audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
}

void StreamingNemotronAsrManager::requireDecodingModels() const {
  std::lock_guard lock(m_);
  if (!melExtractor_ || !encoder_ || !decoder_ || !joint_) throw ASRError::notInitialized();
}

// Returns an empty string every time; text arrives through the partial callback,
// getPartialTranscript or finish.
std::string StreamingNemotronAsrManager::process(const platform::audio::PCMBuffer& buffer) {
  std::lock_guard decoding(decodeMutex_);
  requireDecodingModels();
  appendAudio(buffer);
  runWholeChunks();
  return "";
}

void StreamingNemotronAsrManager::processBufferedAudio() {
  std::lock_guard decoding(decodeMutex_);
  requireDecodingModels();
  runWholeChunks();
}

// Takes chunks from the front of the buffer while a whole chunk is buffered, e.g. 35840 samples
// for 224 mel frames. The copy is taken under m_, but the chunk is processed without it, so
// observers are not blocked.
void StreamingNemotronAsrManager::runWholeChunks() {
  for (;;) {
    std::vector<float> chunk;
    {
      std::lock_guard lock(m_);
      const auto n = static_cast<size_t>(config_.chunkSamples());
      if (audioBuffer_.size() < n) return;
      chunk.assign(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(n));
    }
    processChunk(chunk);
    std::lock_guard lock(m_);
    // Erased only after processChunk returns, so a chunk that throws stays buffered and nothing is
    // lost.
    audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + static_cast<std::ptrdiff_t>(chunk.size()));
  }
}

// Flushes all buffered audio and returns the text of every token since the last finish or reset.
// The encoder caches, decoder state and frame base carry on; only reset() starts a new stream.
std::string StreamingNemotronAsrManager::finish() {
  std::lock_guard decoding(decodeMutex_);
  {
    std::lock_guard lock(m_);
    if (!tokenizer_ || !melExtractor_ || !encoder_ || !decoder_ || !joint_) throw ASRError::notInitialized();
  }
  // Every whole chunk first, so nothing buffered is dropped; then the rest
  // padded with zeros to one chunk.
  runWholeChunks();
  std::vector<float> rest;
  {
    std::lock_guard lock(m_);
    if (!audioBuffer_.empty()) {
      rest = audioBuffer_;
      // Pads the tail with zeros to one chunk: 10000 samples left of a 35840-sample chunk get
      // 25840 zeros.
      rest.resize(static_cast<size_t>(config_.chunkSamples()), 0.0f);
    }
  }
  if (!rest.empty()) {
    processChunk(rest);
    std::lock_guard lock(m_);
    audioBuffer_.clear();
  }
  std::lock_guard lock(m_);
  std::string text = tokenizer_->decode(accumulatedTokenIds_);
  // The timings are moved aside for lastFinishTokenTimings and finishWithTokenTimings before the
  // accumulators are cleared.
  lastFinishTokenTimings_ = accumulatedTokenTimings_;
  accumulatedTokenIds_.clear();
  accumulatedTokenTimings_.clear();
  return text;
}

// Returns finish's text together with the timings it saved, read under m_ straight after.
StreamingNemotronAsrManager::FinishResult StreamingNemotronAsrManager::finishWithTokenTimings() {
  std::lock_guard decoding(decodeMutex_);
  std::string text = finish();
  std::lock_guard lock(m_);
  return {std::move(text), lastFinishTokenTimings_};
}

// Snapshots the models, configuration and stream state under m_, runs the mel extractor, encoder
// and decode loop without it, then commits the state, tokens and timings in one locked step. A
// throw anywhere before the commit leaves state_ and the accumulators as they were.
void StreamingNemotronAsrManager::processChunk(const std::vector<float>& samples) {
  std::shared_ptr<const NemotronMelExtractor> melExtractor;
  std::shared_ptr<platform::ml::Model> encoder;
  DecodeModels models;
  NemotronStreamingConfig config;
  StreamState state;
  {
    std::lock_guard lock(m_);
    if (!melExtractor_ || !encoder_ || !decoder_ || !joint_ || !state_) throw ASRError::notInitialized();
    melExtractor = melExtractor_;
    encoder = encoder_;
    models = {decoder_, joint_, decoderJoint_};
    config = config_;
    state = *state_;
  }
  const MultiArray mel = melExtractor->melSpectrogram(samples);
  // The encoder gets the previous chunk's kept mel frames followed by this chunk's frames, e.g. 9
  // + 224 = 233.
  const MultiArray encoderMel =
      prependMelCache(mel, state.melCache, config.melFeatures, config.totalMelFrames, config.preEncodeCache);
  const auto out = encoder->prediction(DictionaryFeatureProvider::fromArrays({
      {"mel", encoderMel},
      {"mel_length", enNemoInt32(static_cast<int32_t>(config.totalMelFrames), {1})},
      {"cache_channel", state.cacheChannel},
      {"cache_time", state.cacheTime},
      {"cache_len", state.cacheLen},
  }));
  // Everything below works on copies of the stream state: it is committed
  // only once the whole chunk has decoded.
  if (auto v = out.multiArray("cache_channel_out")) state.cacheChannel = std::move(*v);
  // An output the encoder does not return leaves the previous cache in place.
  if (auto v = out.multiArray("cache_time_out")) state.cacheTime = std::move(*v);
  if (auto v = out.multiArray("cache_len_out")) state.cacheLen = std::move(*v);
  const auto encoded = out.multiArray("encoded");
  if (!encoded) throw ASRError::processingFailed("Encoder failed to produce output");
  // Kept from this chunk's own mel, not the padded encoder input, to lead the next chunk.
  state.melCache = extractMelCache(mel, config.preEncodeCache);
  DecodeState decode{state.lastToken, state.hState, state.cState};
  const auto emissions = decodeFrames(models, *encoded, decode, config.blankIdx);
  const int64_t frames = enNemoAxis(*encoded, 2);
  state.lastToken = decode.token;
  state.hState = decode.h;
  state.cState = decode.c;

  PartialTranscriptCallback callback;
  std::string text;
  {
    std::lock_guard lock(m_);
    for (const auto& e : emissions) {
      accumulatedTokenIds_.push_back(e.token);
      std::optional<std::string> piece = tokenizer_ ? tokenizer_->rawToken(e.token) : std::nullopt;
      // Frame indices run across chunks: with a base of 28 and frame 3, the token spans 31 × 0.08
      // = 2.48 s to 2.56 s.
      const double start = static_cast<double>(absoluteFrameBase_ + e.frame) * kEnNemoFrameSeconds;
      accumulatedTokenTimings_.push_back(
          {piece.value_or(""), static_cast<int>(e.token), start, start + kEnNemoFrameSeconds, 1.0f});
    }
    // Advances by the encoder's frame count, even for chunks that emit no token.
    absoluteFrameBase_ += frames;
    state_ = std::move(state);
    ++processedChunks_;
    // The partial text is the decode of every accumulated token, sent only when this chunk added
    // tokens.
    if (!emissions.empty() && partialCallback_ && tokenizer_) {
      callback = partialCallback_;
      text = tokenizer_->decode(accumulatedTokenIds_);
    }
  }
  // Called after m_ is released, so the callback can use the getters that take m_.
  if (callback) callback(text);
}

// ---- the decode loop and array routines ------------------------------------------

std::vector<StreamingNemotronAsrManager::Emission> StreamingNemotronAsrManager::decodeFrames(
    const DecodeModels& models, const MultiArray& encoded, DecodeState& state, int64_t blankIdx) {
  // Greedy transducer decoding: for each encoder frame, keeps predicting until the joint picks
  // blank or maxSymbolsPerFrame tokens have been emitted, then moves to the next frame. An encoded
  // output with fewer than three axes gives no frames.
  std::vector<Emission> emissions;
  const int64_t frames = encoded.shape().size() >= 3 ? encoded.shape()[2] : 0;
  for (int64_t t = 0; t < frames; ++t) {
    const MultiArray step = extractEncoderStep(encoded, t);
    for (int symbols = 0; symbols < maxSymbolsPerFrame;) {
      const MultiArray token = enNemoInt32(state.token, {1, 1});
      const MultiArray tokenLength = enNemoInt32(1, {1});
      std::optional<MultiArray> logits, hOut, cOut;
      if (models.decoderJoint) {
        const auto out = models.decoderJoint->prediction(DictionaryFeatureProvider::fromArrays(
            {{"token", token}, {"token_length", tokenLength}, {"h_in", state.h}, {"c_in", state.c}, {"encoder", step}}));
        logits = out.multiArray("logits");
        hOut = out.multiArray("h_out");
        cOut = out.multiArray("c_out");
        // The fused model takes the same inputs as the two-model path and returns logits with the
        // new decoder state in one call.
        if (!logits || !hOut || !cOut) throw ASRError::processingFailed("Fused decoder_joint failed");
      } else {
        if (!models.decoder || !models.joint) throw ASRError::notInitialized();
        const auto dec = models.decoder->prediction(DictionaryFeatureProvider::fromArrays(
            {{"token", token}, {"token_length", tokenLength}, {"h_in", state.h}, {"c_in", state.c}}));
        const auto decoderOut = dec.multiArray("decoder_out");
        hOut = dec.multiArray("h_out");
        cOut = dec.multiArray("c_out");
        if (!decoderOut || !hOut || !cOut) throw ASRError::processingFailed("Decoder failed");
        const auto joint = models.joint->prediction(
            DictionaryFeatureProvider::fromArrays({{"encoder", step}, {"decoder", sliceDecoderOutput(*decoderOut)}}));
        logits = joint.multiArray("logits");
        if (!logits) throw ASRError::processingFailed("Joint failed");
      }
      const int64_t k = argmaxLogits(*logits);
      // On blank, h and c are not updated and the token stays, so the next frame reruns the
      // decoder from the same state.
      if (k == blankIdx) break;
      emissions.push_back({k, t});
      state.token = static_cast<int32_t>(k);
      // The decoder state advances only with an emitted token.
      state.h = std::move(*hOut);
      state.c = std::move(*cOut);
      ++symbols;
    }
  }
  return emissions;
}

// Index of the largest logit over every element, the first on a tie; -1 for an empty array.
// Non-float32 or non-contiguous logits are first converted to a float vector.
int64_t StreamingNemotronAsrManager::argmaxLogits(const MultiArray& logits) {
  const int64_t n = logits.count();
  if (n <= 0) return -1;
  std::vector<float> converted;
  const float* values = nullptr;
  if (logits.dataType() == ArrayDataType::float32 && logits.isContiguous()) {
    values = logits.data<float>();
  } else {
    converted = logits.toFloats();
    values = converted.data();
  }
  return std::max_element(values, values + n) - values;
}

// Builds the encoder input [1, melFeatures, totalMelFrames], zero-filled, as dense band-major rows
// of totalMelFrames. The cache fills the leading columns and this chunk's frames start at column
// preEncodeCache; bands or frames beyond the target are dropped.
MultiArray StreamingNemotronAsrManager::prependMelCache(const MultiArray& mel, const std::optional<MultiArray>& melCache,
                                                        int64_t melFeatures, int64_t totalMelFrames,
                                                        int64_t preEncodeCache) {
  MultiArray out({1, melFeatures, totalMelFrames}, ArrayDataType::float32);
  sonavek::reset(out, 0);
  float* dst = out.data<float>();
  if (melCache) {
    const int64_t n = std::min(enNemoAxis(*melCache, 2), totalMelFrames);
    const int64_t bands = std::min(enNemoAxis(*melCache, 1), melFeatures);
    for (int64_t b = 0; b < bands; ++b)
      for (int64_t t = 0; t < n; ++t) dst[b * totalMelFrames + t] = enNemoAt(*melCache, b, t);
  }
  const int64_t frames = enNemoAxis(mel, 2);
  // With 233 total and 9 kept, at most 224 chunk frames fit; a shorter mel leaves the trailing
  // columns zero.
  const int64_t m = std::max<int64_t>(0, std::min(totalMelFrames - preEncodeCache, frames));
  const int64_t bands = std::min(enNemoAxis(mel, 1), melFeatures);
  for (int64_t b = 0; b < bands; ++b)
    for (int64_t t = 0; t < m; ++t) dst[b * totalMelFrames + preEncodeCache + t] = enNemoAt(mel, b, t);
  return out;
}

// Keeps the last min(frames, preEncodeCache) frames of every band, e.g. frames 215..223 of a
// 224-frame mel.
MultiArray StreamingNemotronAsrManager::extractMelCache(const MultiArray& mel, int64_t preEncodeCache) {
  const int64_t bands = enNemoAxis(mel, 1);
  const int64_t frames = enNemoAxis(mel, 2);
  const int64_t n = std::max<int64_t>(0, std::min(frames, preEncodeCache));
  MultiArray out({1, bands, n}, ArrayDataType::float32);
  float* dst = out.data<float>();
  for (int64_t b = 0; b < bands; ++b)
    for (int64_t t = 0; t < n; ++t) dst[b * n + t] = enNemoAt(mel, b, frames - n + t);
  return out;
}

// Copies column timeIndex of a [1, d, T] array into a new [1, d, 1] array.
MultiArray StreamingNemotronAsrManager::extractEncoderStep(const MultiArray& encoded, int64_t timeIndex) {
  const int64_t d = enNemoAxis(encoded, 1);
  MultiArray out({1, d, 1}, ArrayDataType::float32);
  float* dst = out.data<float>();
  for (int64_t i = 0; i < d; ++i) dst[i] = enNemoAt(encoded, i, timeIndex);
  return out;
}

MultiArray StreamingNemotronAsrManager::sliceDecoderOutput(const MultiArray& decoderOut) {
  return extractEncoderStep(decoderOut, 0);
}

// ---- reset and clean-up --------------------------------------------------------

void StreamingNemotronAsrManager::reset() {
  // Clears audio, tokens, timings and counters; the models and the partial callback stay.
  std::lock_guard decoding(decodeMutex_);
  {
    std::lock_guard lock(m_);
    audioBuffer_.clear();
    accumulatedTokenIds_.clear();
    accumulatedTokenTimings_.clear();
    lastFinishTokenTimings_.clear();
    processedChunks_ = 0;
    absoluteFrameBase_ = 0;
  }
  // A failure to rebuild the state is logged, not thrown.
  try {
    resetStates();
  } catch (const std::exception& e) {
    logger_.error("Failed to reset states: " + enNemoErrorText(e));
  }
}

// Resets the stream, then drops the models; a later load is needed before decoding again.
void StreamingNemotronAsrManager::cleanup() noexcept {
  std::lock_guard decoding(decodeMutex_);
  reset();
  {
    std::lock_guard lock(m_);
    clearModelsLocked();
  }
  logger_.info("StreamingNemotronAsrManager resources cleaned up");
}

// ---- results and observers -----------------------------------------------------

void StreamingNemotronAsrManager::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
  std::lock_guard lock(m_);
  partialCallback_ = std::move(callback);
}

// Empty before a tokenizer has been loaded.
std::string StreamingNemotronAsrManager::getPartialTranscript() {
  std::lock_guard lock(m_);
  return tokenizer_ ? tokenizer_->decode(accumulatedTokenIds_) : std::string();
}

std::vector<TokenTiming> StreamingNemotronAsrManager::getTokenTimings() const {
  std::lock_guard lock(m_);
  return accumulatedTokenTimings_;
}

std::vector<TokenTiming> StreamingNemotronAsrManager::lastFinishTokenTimings() const {
  std::lock_guard lock(m_);
  return lastFinishTokenTimings_;
}

NemotronStreamingConfig StreamingNemotronAsrManager::config() const {
  std::lock_guard lock(m_);
  return config_;
}

platform::ml::ModelConfiguration StreamingNemotronAsrManager::mlConfiguration() const {
  std::lock_guard lock(m_);
  return mlConfiguration_;
}

int64_t StreamingNemotronAsrManager::processedChunks() const {
  std::lock_guard lock(m_);
  return processedChunks_;
}

int64_t StreamingNemotronAsrManager::absoluteFrameBase() const {
  std::lock_guard lock(m_);
  return absoluteFrameBase_;
}

size_t StreamingNemotronAsrManager::bufferedSampleCount() const {
  std::lock_guard lock(m_);
  return audioBuffer_.size();
}

std::vector<int64_t> StreamingNemotronAsrManager::accumulatedTokenIds() const {
  std::lock_guard lock(m_);
  return accumulatedTokenIds_;
}

bool StreamingNemotronAsrManager::hasFusedDecoder() const {
  std::lock_guard lock(m_);
  return decoderJoint_ != nullptr;
}

// None before a load, after cleanup, or before the first chunk has been processed.
std::optional<MultiArray> StreamingNemotronAsrManager::melCache() const {
  std::lock_guard lock(m_);
  return state_ ? state_->melCache : std::nullopt;
}

}  // namespace sonavek

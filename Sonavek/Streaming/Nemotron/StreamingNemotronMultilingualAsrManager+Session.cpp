/*
 * Runs a streaming session on loaded models. Audio is resampled and appended to audioBuffer_ under
 * actor_. runPendingChunks hands each whole chunk of config_.chunkSamples() samples to
 * processChunk, with a copy of the next chunk when one is already buffered. finish flushes the
 * remainder zero-padded, decodes the accumulated tokens, keeps a snapshot of the finish and clears
 * the accumulators. reset clears per-stream state and, when enabled, re-seeds the decoder with a
 * language-tag prefix; cleanup also drops every model, so the next loadModels starts empty.
 */
#include "Sonavek/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"

#include "Sonavek/ASR/Parakeet/ASRError.hpp"
#include "Sonavek/Streaming/EncoderCacheManager.hpp"
#include "Sonavek/Streaming/Nemotron/NemotronMultilingualTokenizer.hpp"

#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/Text/Text.hpp"

#include <algorithm>

namespace sonavek {

namespace {

using platform::ml::ArrayDataType;
using platform::ml::MultiArray;

/// The marks that end a sentence already.
bool nmlEndsWithTerminalMark(const std::string& text) {
  // A suffix match over a fixed list, compared as raw bytes, so multi-byte marks match as whole
  // byte sequences.
  static const std::vector<std::string> marks = {".", "!", "?", "\xE3\x80\x82", "\xEF\xBC\x81", "\xEF\xBC\x9F",
                                                 "\xE2\x80\xA6"};
  for (const auto& m : marks) {
    if (text.size() >= m.size() && text.compare(text.size() - m.size(), m.size(), m) == 0) return true;
  }
  return false;
}

}  // namespace

bool StreamingNemotronMultilingualAsrManager::hasDecodePath() const {
  // A decoder alone or a joint alone is not enough; one of the fused models, or both separate
  // ones, must be loaded.
  return decoderJoint_ || decoderJointNoEncProj_ || decoderJointArgmax_ || (decoder_ && joint_);
}

void StreamingNemotronMultilingualAsrManager::appendAudio(const platform::audio::PCMBuffer& buffer) {
  // Resampling runs before the lock so it does not hold actor_. The audio is only queued here; it
  // is processed by a later process or finish.
  std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
  std::lock_guard lock(actor_);
  audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
}

std::string StreamingNemotronMultilingualAsrManager::process(const platform::audio::PCMBuffer& buffer) {
  const std::vector<float> samples = audioConverter_.resampleBuffer(buffer);
  return process(std::span<const float>(samples));
}

// The caller must hold actor_. With c = 100 and 250 samples pending from offset 0: the first chunk
// is 0..100 with lookahead 100..200; the second is 100..200 with no lookahead; the 50 left wait
// for more audio.
void StreamingNemotronMultilingualAsrManager::runPendingChunks(int64_t c) {
  while (static_cast<int64_t>(audioBuffer_.size()) - audioBufferOffset_ >= c) {
    const auto pending = static_cast<int64_t>(audioBuffer_.size()) - audioBufferOffset_;
    // Copies: the step may call back into the recogniser (the callback),
    // which may append audio and move the buffer's storage.
    const std::vector<float> chunk(audioBuffer_.begin() + audioBufferOffset_,
                                   audioBuffer_.begin() + audioBufferOffset_ + c);
    std::optional<std::vector<float>> next;
    if (pending >= 2 * c) {
      next.emplace(audioBuffer_.begin() + audioBufferOffset_ + c, audioBuffer_.begin() + audioBufferOffset_ + 2 * c);
    }
    processChunk(chunk, next ? std::optional<std::span<const float>>(*next) : std::nullopt);
    audioBufferOffset_ += c;
    // The consumed prefix is erased only once it passes 16 chunks, so the buffer stays bounded
    // without an erase on every chunk.
    if (audioBufferOffset_ > 16 * c) {
      audioBuffer_.erase(audioBuffer_.begin(), audioBuffer_.begin() + audioBufferOffset_);
      audioBufferOffset_ = 0;
    }
  }
}

std::string StreamingNemotronMultilingualAsrManager::process(std::span<const float> samples) {
  std::lock_guard lock(actor_);
  // Throws before appending, so audio given to an unloaded manager is dropped.
  if (!hasDecodePath() || !melExtractor_ || !encoder_) throw ASRError::notInitialized();
  audioBuffer_.insert(audioBuffer_.end(), samples.begin(), samples.end());
  runPendingChunks(config_.chunkSamples());
  // Always empty; text comes from getPartialTranscript or finish.
  return "";
}

std::string StreamingNemotronMultilingualAsrManager::finish() {
  std::lock_guard lock(actor_);
  if (!tokenizer_ || !melExtractor_ || !hasDecodePath() || !encoder_) throw ASRError::notInitialized();
  const int64_t c = config_.chunkSamples();
  // Every whole chunk first (audio appended without processing can hold
  // several), then the remainder padded with zeros: nothing pending is lost.
  runPendingChunks(c);
  const int64_t r = static_cast<int64_t>(audioBuffer_.size()) - audioBufferOffset_;
  if (r >= 1) {
    // After runPendingChunks, r is below c: with c = 100 and r = 30, 70 zeros are appended to make
    // one whole chunk.
    if (r < c) audioBuffer_.insert(audioBuffer_.end(), static_cast<size_t>(c - r), 0.0f);
    const std::vector<float> chunk(audioBuffer_.begin() + audioBufferOffset_,
                                   audioBuffer_.begin() + audioBufferOffset_ + c);
    processChunk(chunk, std::nullopt);
  }
  audioBuffer_.clear();
  audioBufferOffset_ = 0;
  const NemotronMultilingualDecoded decoded = tokenizer_->decode(accumulatedTokenIds_);
  // The first detected language stays fixed for the session until reset clears it.
  if (!firstDetectedLanguage_) firstDetectedLanguage_ = decoded.detectedLanguage;
  // A snapshot kept for callers, since the accumulators are cleared next; processedChunks_ itself
  // is not cleared here.
  lastFinishTokenCount_ = static_cast<int64_t>(accumulatedTokenIds_.size());
  lastFinishDetectedLanguage_ = firstDetectedLanguage_;
  lastFinishProcessedChunks_ = processedChunks_;
  lastFinishTokenTimings_ = accumulatedTokenTimings_;
  accumulatedTokenIds_.clear();
  accumulatedTokenTimings_.clear();
  std::string text = decoded.text;
  if (appendTerminalPunctuation_) text = tidyTerminalPunctuation(text, lastFinishDetectedLanguage_);
  return text;
}

StreamingNemotronMultilingualAsrManager::FinishResult StreamingNemotronMultilingualAsrManager::finishWithTokenTimings() {
  std::lock_guard lock(actor_);
  std::string text = finish();
  // Returns the token timings that finish has just stored.
  return {std::move(text), lastFinishTokenTimings_};
}

std::string StreamingNemotronMultilingualAsrManager::getPartialTranscript() {
  std::lock_guard lock(actor_);
  if (!tokenizer_) return "";
  const NemotronMultilingualDecoded decoded = tokenizer_->decode(accumulatedTokenIds_);
  // Reading a partial transcript can also fix the session's first detected language.
  if (!firstDetectedLanguage_) firstDetectedLanguage_ = decoded.detectedLanguage;
  return decoded.text;
}

// Text that is only whitespace is returned untouched. Otherwise the trimmed text gets a capital
// first letter and, if it lacks a terminal mark, one is appended: "hello world" with "en" becomes
// "Hello world.". Languages starting with "zh" or "ja" get the ideographic full stop instead.
std::string StreamingNemotronMultilingualAsrManager::tidyTerminalPunctuation(const std::string& text,
                                                                           const std::optional<std::string>& language) {
  const std::string trimmed = platform::text::trimmed(text);
  if (trimmed.empty()) return text;
  std::string out = platform::text::capitalizedFirst(trimmed);
  if (!nmlEndsWithTerminalMark(trimmed)) {
    const bool ideographic = language && (language->rfind("zh", 0) == 0 || language->rfind("ja", 0) == 0);
    out += ideographic ? "\xE3\x80\x82" : ".";
  }
  return out;
}

// Models stay loaded; errors are logged, not thrown. firstDetectedLanguage_ is cleared before
// re-seeding, so the seed can set it to the forced code.
void StreamingNemotronMultilingualAsrManager::reset() {
  std::lock_guard lock(actor_);
  audioBuffer_.clear();
  accumulatedTokenIds_.clear();
  accumulatedTokenTimings_.clear();
  lastFinishTokenTimings_.clear();
  processedChunks_ = 0;
  absoluteFrameBase_ = 0;
  audioBufferOffset_ = 0;
  firstDetectedLanguage_.reset();
  try {
    resetStates();
  } catch (const std::exception& e) {
    logger_.error(std::string("Failed to reset states: ") + e.what());
  }
  if (useForcedPrefix_) {
    try {
      applyForcedPrefixIfNeeded();
    } catch (const std::exception& e) {
      logger_.error(std::string("Forced prefix seeding failed: ") + e.what());
    }
  }
}

void StreamingNemotronMultilingualAsrManager::resetStates() {
  std::lock_guard lock(actor_);
  // Caches are rebuilt from the config shapes, with the length cache set to 1. A stateful encoder
  // gets a fresh state, every prefetched value is dropped, and h and c become zeros of shape
  // {decoderLayers, 1, decoderHidden}.
  auto caches =
      EncoderCacheManager::createInitialCaches({config_.cacheChannelShape, config_.cacheTimeShape, {1}});
  cacheChannel_ = caches.channel;
  cacheTime_ = caches.time;
  cacheLen_ = caches.len;
  if (encoder_ && !encoder_->modelDescription().states.empty()) encoderState_ = encoder_->makeState();
  cacheLen_->setValue(0, 1);
  melCache_.reset();
  prefetchedMel_.reset();
  prefetchedEncoded_.reset();
  prefetchedEncoderProj_.reset();
  prefetchedCacheChannel_.reset();
  prefetchedCacheTime_.reset();
  prefetchedCacheLen_.reset();
  const std::vector<int64_t> stateShape{config_.decoderLayers, 1, config_.decoderHidden};
  hState_ = EncoderCacheManager::createZeroArray(stateShape, ArrayDataType::float32);
  cState_ = EncoderCacheManager::createZeroArray(stateShape, ArrayDataType::float32);
  lastToken_ = static_cast<int32_t>(std::clamp<int64_t>(config_.blankIdx, INT32_MIN, INT32_MAX));
}

void StreamingNemotronMultilingualAsrManager::seedForcedPrefixAfterLoad() {
  // A failed seed is logged, so the load or reset still succeeds.
  if (!useForcedPrefix_) return;
  try {
    applyForcedPrefixIfNeeded();
  } catch (const std::exception& e) {
    logger_.error(std::string("Forced prefix seeding failed: ") + e.what());
  }
}

void StreamingNemotronMultilingualAsrManager::applyForcedPrefixIfNeeded() {
  // Needs the separate decoder_; a setup with only fused decoders skips seeding without a log
  // line.
  if (!useForcedPrefix_ || !currentLanguageCode_ || !tokenizer_ || !decoder_ || !hState_ || !cState_) return;
  const std::string& code = *currentLanguageCode_;
  const std::optional<int64_t> tag = tokenizer_->langTagTokenId(code);
  if (!tag) {
    logger_.info("Forced prefix: no lang-tag token for " + code + "; skipping seed");
    return;
  }
  MultiArray token({1, 1}, ArrayDataType::int32);
  token.setValue(0, static_cast<double>(*tag));
  MultiArray tokenLength({1}, ArrayDataType::int32);
  tokenLength.setValue(0, 1);
  const auto input = platform::ml::DictionaryFeatureProvider::fromArrays(
      {{"token", token}, {"token_length", tokenLength}, {"h_in", *hState_}, {"c_in", *cState_}});
  // One decoder step on the tag token; its h_out and c_out become the starting state and the tag
  // becomes lastToken_.
  const auto output = decoder_->prediction(input, platform::ml::PredictionOptions{});
  const auto h = output.multiArray("h_out");
  const auto c = output.multiArray("c_out");
  if (!h || !c) {
    logger_.warning("Forced prefix: decoder did not return h_out/c_out; skipping");
    return;
  }
  hState_ = *h;
  cState_ = *c;
  lastToken_ = static_cast<int32_t>(std::clamp<int64_t>(*tag, INT32_MIN, INT32_MAX));
  if (!firstDetectedLanguage_) firstDetectedLanguage_ = code;
  logger_.info("Forced prefix: seeded decoder with lang-tag token id " + std::to_string(*tag) + " for " + code);
}

void StreamingNemotronMultilingualAsrManager::cleanup() {
  std::lock_guard lock(actor_);
  // reset runs first, while the models still exist for re-seeding.
  reset();
  // Everything a load fills goes, so that a later load can never pair a
  // model of this one with models of the next.
  clearModelsAndStates();
  logger_.info("StreamingNemotronMultilingualAsrManager resources cleaned up");
}

void StreamingNemotronMultilingualAsrManager::clearModelsAndStates() {
  melExtractor_.reset();
  prefetchMelExtractor_.reset();
  encoder_.reset();
  decoder_.reset();
  joint_.reset();
  decoderJoint_.reset();
  decoderJointArgmax_.reset();
  decoderJointNoEncProj_.reset();
  jointNoEncProjBatched_.reset();
  // Restores the default K; loadModels changes it only when the batched model's input shape
  // qualifies.
  jointNoEncProjBatchedK_ = 8;
  tokenizer_.reset();
  cacheChannel_.reset();
  cacheTime_.reset();
  cacheLen_.reset();
  encoderState_.reset();
  melCache_.reset();
  prefetchedMel_.reset();
  prefetchedEncoded_.reset();
  prefetchedEncoderProj_.reset();
  prefetchedCacheChannel_.reset();
  prefetchedCacheTime_.reset();
  prefetchedCacheLen_.reset();
  hState_.reset();
  cState_.reset();
  encoderPredictionOptions_.reset();
  decoderPredictionOptions_.reset();
  jointPredictionOptions_.reset();
  decoderJointPredictionOptions_.reset();
  decoderJointArgmaxPredictionOptions_.reset();
  decoderJointNoEncProjPredictionOptions_.reset();
  jointNoEncProjBatchedPredictionOptions_.reset();
  encoderStepBuf_.reset();
  encoderProjStepBuf_.reset();
  encProjReusable_.reset();
  encProjBatchReusable_.reset();
  tokenInputBuf_.reset();
  tokenLenBuf_.reset();
}

}  // namespace sonavek

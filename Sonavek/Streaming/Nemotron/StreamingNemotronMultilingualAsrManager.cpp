/*
 * Builds a manager and exposes its controls and observers, each running under the actor's
 * recursive lock so that it never interleaves with a chunk step. The constructor loads nothing: it
 * picks the model configuration and seeds the last token and prompt from a default streaming
 * configuration. The language and forced-prefix setters update the stored state and, when the
 * prefix is on, reseed the decoder, logging a failure instead of passing it on. Every getter
 * returns a copy taken under the lock.
 */
#include "Sonavek/Streaming/Nemotron/StreamingNemotronMultilingualAsrManager.hpp"

#include "Sonavek/Streaming/Nemotron/NemotronMultilingualTokenizer.hpp"

#include <limits>

namespace sonavek {

namespace {

// Clamps into 32 bits the same way as the shared file's narrowing helper.
int32_t nmlNarrow(int64_t v) {
  if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
  if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
  return static_cast<int32_t>(v);
}

// The same defaults `preloadShared` uses when no configuration is given.
platform::ml::ModelConfiguration nmlDefaultConfiguration() {
  platform::ml::ModelConfiguration c;
  c.computeUnits = platform::ml::ComputeUnits::cpuAndNeuralEngine;
  c.allowLowPrecisionAccumulationOnGPU = true;
  return c;
}

}  // namespace

StreamingNemotronMultilingualAsrManager::StreamingNemotronMultilingualAsrManager(
    std::optional<platform::ml::ModelConfiguration> configuration)
    : mlConfiguration_(configuration ? *configuration : nmlDefaultConfiguration()) {
  config_ = NemotronMultilingualStreamingConfig{};
  // Before any load, the decoder's last token is the default configuration's blank id.
  lastToken_ = nmlNarrow(config_.blankIdx);
  // The default prompt holds until a language is set or a load re-resolves the stored language.
  currentPromptId_ = nmlNarrow(config_.defaultPromptId);
}

StreamingNemotronMultilingualAsrManager::~StreamingNemotronMultilingualAsrManager() = default;

// MARK: Controls

void StreamingNemotronMultilingualAsrManager::setLanguage(const std::optional<std::string>& language) {
  std::lock_guard lock(actor_);
  // The prompt is looked up in the current configuration's table.
  currentPromptId_ = nmlNarrow(config_.promptId(language));
  // The code is stored so that a later load looks it up again in the new table.
  currentLanguageCode_ = language;
  logger_.info("Prompt id set to " + std::to_string(currentPromptId_) + " for language " + language.value_or("auto"));
  // With the prefix off, only the prompt changes.
  if (!useForcedPrefix_) return;
  try {
    applyForcedPrefixIfNeeded();
  } catch (const std::exception& e) {
    logger_.error(std::string("Forced prefix seeding failed: ") + e.what());
  }
}

void StreamingNemotronMultilingualAsrManager::setPromptId(int64_t promptId) {
  std::lock_guard lock(actor_);
  // The stored language is left unchanged, so the next load replaces this id with that language's
  // prompt.
  currentPromptId_ = nmlNarrow(promptId);
}

int64_t StreamingNemotronMultilingualAsrManager::promptId() const {
  std::lock_guard lock(actor_);
  return currentPromptId_;
}

std::optional<std::string> StreamingNemotronMultilingualAsrManager::detectedLanguage() const {
  std::lock_guard lock(actor_);
  return firstDetectedLanguage_;
}

void StreamingNemotronMultilingualAsrManager::setForcedPrefix(bool enabled) {
  std::lock_guard lock(actor_);
  useForcedPrefix_ = enabled;
  logger_.info(std::string("Forced prefix ") + (enabled ? "enabled" : "disabled"));
  // Disabling only clears the flag; the decoder state is left as it is.
  if (!enabled) return;
  try {
    applyForcedPrefixIfNeeded();
  } catch (const std::exception& e) {
    logger_.error(std::string("Forced prefix seeding failed: ") + e.what());
  }
}

bool StreamingNemotronMultilingualAsrManager::forcedPrefixEnabled() const {
  std::lock_guard lock(actor_);
  return useForcedPrefix_;
}

void StreamingNemotronMultilingualAsrManager::setPartialCallback(std::function<void(const std::string&)> callback) {
  std::lock_guard lock(actor_);
  partialCallback_ = std::move(callback);
}

bool StreamingNemotronMultilingualAsrManager::appendTerminalPunctuation() const {
  std::lock_guard lock(actor_);
  return appendTerminalPunctuation_;
}

void StreamingNemotronMultilingualAsrManager::setAppendTerminalPunctuation(bool on) {
  std::lock_guard lock(actor_);
  appendTerminalPunctuation_ = on;
}

// Each generated getter locks the actor and returns the field, or the expression, by value.
#define NML_GETTER(type, name, field)                              \
  type StreamingNemotronMultilingualAsrManager::name() const {     \
    std::lock_guard lock(actor_);                                  \
    return field;                                                  \
  }

NML_GETTER(uint64_t, prepNanos, prepNanos_)
NML_GETTER(uint64_t, encNanos, encNanos_)
NML_GETTER(uint64_t, decNanos, decNanos_)
NML_GETTER(int64_t, chunkCount, chunkCount_)
NML_GETTER(int64_t, vadSkipCount, vadSkipCount_)
NML_GETTER(int64_t, specWindowsTotal, specWindowsTotal_)
NML_GETTER(int64_t, specWindowsAllBlank, specWindowsAllBlank_)
NML_GETTER(int64_t, specWindowsHitNonBlank, specWindowsHitNonBlank_)
NML_GETTER(NemotronMultilingualStreamingConfig, config, config_)
NML_GETTER(platform::ml::ModelConfiguration, mlConfiguration, mlConfiguration_)
NML_GETTER(int64_t, jointNoEncProjBatchedK, jointNoEncProjBatchedK_)
NML_GETTER(bool, hasEncoderState, encoderState_ != nullptr)
NML_GETTER(std::shared_ptr<platform::ml::State>, encoderState, encoderState_)
NML_GETTER(std::vector<int64_t>, accumulatedTokenIds, accumulatedTokenIds_)
NML_GETTER(int64_t, absoluteFrameBase, absoluteFrameBase_)
NML_GETTER(int64_t, processedChunks, processedChunks_)
NML_GETTER(size_t, pendingSampleCount, audioBuffer_.size() - static_cast<size_t>(audioBufferOffset_))
NML_GETTER(size_t, bufferedSampleCount, audioBuffer_.size())
NML_GETTER(bool, hasTokenizer, tokenizer_ != nullptr)
NML_GETTER(std::string, lastDecodePath, lastDecodePath_)
NML_GETTER(bool, hasPrefetchedEncoderOutput, prefetchedEncoded_.has_value())
NML_GETTER(std::vector<TokenTiming>, getTokenTimings, accumulatedTokenTimings_)

#undef NML_GETTER

StreamingNemotronMultilingualAsrManager::ModelFields StreamingNemotronMultilingualAsrManager::models() const {
  std::lock_guard lock(actor_);
  // Copies of the shared pointers, so the caller keeps the models alive even after a cleanup.
  return {encoder_,           decoder_, joint_, decoderJoint_, decoderJointArgmax_, decoderJointNoEncProj_,
          jointNoEncProjBatched_};
}

std::vector<std::optional<platform::ml::PredictionOptions>> StreamingNemotronMultilingualAsrManager::predictionOptions()
    const {
  std::lock_guard lock(actor_);
  // The order matches the field order documented on the declaration.
  return {encoderPredictionOptions_,           decoderPredictionOptions_,
          jointPredictionOptions_,             decoderJointPredictionOptions_,
          decoderJointArgmaxPredictionOptions_, decoderJointNoEncProjPredictionOptions_,
          jointNoEncProjBatchedPredictionOptions_};
}

StreamingNemotronMultilingualAsrManager::StepBuffers StreamingNemotronMultilingualAsrManager::stepBuffers() const {
  std::lock_guard lock(actor_);
  return {encoderStepBuf_, encoderProjStepBuf_, tokenInputBuf_, tokenLenBuf_};
}

StreamingNemotronMultilingualAsrManager::StreamState StreamingNemotronMultilingualAsrManager::streamState() const {
  std::lock_guard lock(actor_);
  // Copies of the caches and decoder state, together with the last token.
  return {cacheChannel_, cacheTime_, cacheLen_, melCache_, hState_, cState_, lastToken_};
}

StreamingNemotronMultilingualAsrManager::DecodeStats StreamingNemotronMultilingualAsrManager::lastDecodeStats() const {
  std::lock_guard lock(actor_);
  return {lastFinishTokenCount_, lastFinishDetectedLanguage_, lastFinishProcessedChunks_};
}

}  // namespace sonavek

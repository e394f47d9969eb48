/*
 * ScriptedAsrManager replaces the model's window inference with a recorder: each call's arguments
 * and two boundary samples are copied into a WindowCall and appended to a shared WindowScript
 * under its mutex. The answer then comes from the script's respond function, or is an empty result
 * when respond is unset. Worker clones get the same WindowScript, so one list gathers the calls of
 * the manager and all its clones, and WindowCall::worker tells which instance served each window.
 * Disk-backed transcriptions log their path before running the base implementation. configWith and
 * hypothesisOf build settings and canned results for tests.
 */
#pragma once

// A transcription actor whose window inference is scripted by the test, so
// routing, chunk dispatch and merging can be checked without models.

#include "Sonavek/ASR/Parakeet/AsrManager.hpp"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace sonavek::testkit {

/// What one window inference was asked to do.
struct WindowCall {
  size_t paddedSize = 0;
  std::optional<int> originalLength;
  std::optional<int> actualAudioFrames;
  int contextFrameAdjustment = 0;
  bool isLastChunk = false;
  int globalFrameOffset = 0;
  std::optional<int> emitTokensAfterGlobalFrame;
  std::optional<int> initialTimeIndexOverride;
  // With lastValidSample, shows tests which slice of the caller's audio reached this window.
  float firstSample = 0;
  float lastValidSample = 0;  ///< the sample at originalLength − 1
  // Points at the instance that ran the call, so tests can tell the original from its clones.
  const AsrManager* worker = nullptr;
};

// Held through shared_ptr by a manager and all its clones, so it outlives any one of them.
struct WindowScript {
  // Guards calls and diskBackedFiles; clonesMade is atomic and is updated without it.
  std::mutex m;
  std::vector<WindowCall> calls;
  std::vector<std::string> diskBackedFiles;
  std::atomic<int> clonesMade{0};
  /// Answers one window; the default emits nothing.
  std::function<AsrManager::InferenceResult(const WindowCall&, std::stop_token)> respond;

  // Returns a copy taken under the lock, so a test can inspect it while workers may still be
  // appending.
  std::vector<WindowCall> recorded() {
    std::lock_guard lock(m);
    return calls;
  }
};

class ScriptedAsrManager : public AsrManager {
 public:
  ScriptedAsrManager(ASRConfig config, std::shared_ptr<WindowScript> script, Vocabulary vocabulary = {})
      : AsrManager(std::move(config)), script(std::move(script)) {
    setVocabulary(std::move(vocabulary));
  }

  bool isAvailable() const override { return true; }

  // Each clone shares this script and copies config and vocabulary, so its calls are recorded in
  // the same list.
  std::shared_ptr<AsrManager> makeWorkerClone() const override {
    ++script->clonesMade;
    return std::make_shared<ScriptedAsrManager>(config(), script, vocabulary());
  }

  InferenceResult executeMLInferenceWithTimings(const std::vector<float>& paddedAudio,
                                                std::optional<int> originalLength,
                                                std::optional<int> actualAudioFrames, TdtDecoderState&,
                                                int contextFrameAdjustment, bool isLastChunk, int globalFrameOffset,
                                                std::optional<Language>, std::optional<int> emit,
                                                std::optional<int> initial, std::stop_token stop) override {
    WindowCall call;
    call.paddedSize = paddedAudio.size();
    call.originalLength = originalLength;
    call.actualAudioFrames = actualAudioFrames;
    call.contextFrameAdjustment = contextFrameAdjustment;
    call.isLastChunk = isLastChunk;
    call.globalFrameOffset = globalFrameOffset;
    call.emitTokensAfterGlobalFrame = emit;
    call.initialTimeIndexOverride = initial;
    call.firstSample = paddedAudio.empty() ? 0 : paddedAudio.front();
    // Without originalLength the whole padded buffer counts as valid. A negative length cast to
    // size_t becomes huge and falls into the zero branch below.
    const size_t valid = originalLength ? static_cast<size_t>(*originalLength) : paddedAudio.size();
    // For example, originalLength 5 over 10 padded samples records paddedAudio[4]; a length of 0,
    // or one above the buffer size, records 0.
    call.lastValidSample = valid > 0 && valid <= paddedAudio.size() ? paddedAudio[valid - 1] : 0;
    call.worker = this;
    {
      // Several clones sharing the script may append at once, so the push happens under the mutex.
      std::lock_guard lock(script->m);
      script->calls.push_back(call);
    }
    // respond runs after the lock is released, so a responder that calls recorded() does not
    // deadlock on the non-recursive mutex.
    if (script->respond) return script->respond(call, stop);
    return {};
  }

  ASRResult transcribeDiskBacked(const std::filesystem::path& url, TdtDecoderState& state,
                                 std::optional<Language> language = std::nullopt,
                                 std::stop_token stop = {}) override {
    {
      std::lock_guard lock(script->m);
      // The path is recorded before delegating, so it appears even if the base transcription
      // throws.
      script->diskBackedFiles.push_back(url.string());
    }
    return AsrManager::transcribeDiskBacked(url, state, language, stop);
  }

  std::shared_ptr<WindowScript> script;
};

/// The default settings with another chunk concurrency and streaming setup.
inline ASRConfig configWith(int concurrency, int streamingThreshold = ASRConfig::defaultConfig().streamingThreshold,
                            bool streamingEnabled = ASRConfig::defaultConfig().streamingEnabled) {
  // Every field except concurrency and the streaming pair is copied from the defaults. Note the
  // constructor takes streamingEnabled before streamingThreshold, the reverse of this function's
  // parameters.
  const ASRConfig& d = ASRConfig::defaultConfig();
  return ASRConfig(d.sampleRate, d.tdtConfig, d.encoderHiddenSize, concurrency, streamingEnabled, streamingThreshold,
                   d.melChunkContext, d.dualDecodeArbitration);
}

/// A hypothesis of the given tokens at the given global frames, confidence
/// 0.9 each, duration 1 frame, with one encoder frame reported.
inline AsrManager::InferenceResult hypothesisOf(const std::vector<int>& ids, const std::vector<int>& frames) {
  AsrManager::InferenceResult r;
  // timestamps is taken as given and is not checked against the length of ids.
  r.hypothesis.ySequence = ids;
  r.hypothesis.timestamps = frames;
  r.hypothesis.tokenDurations.assign(ids.size(), 1);
  r.hypothesis.tokenConfidences.assign(ids.size(), 0.9f);
  // A non-empty hypothesis reports 188 encoder frames, an empty one reports 0.
  r.encoderSequenceLength = ids.empty() ? 0 : 188;
  return r;
}

}  // namespace sonavek::testkit

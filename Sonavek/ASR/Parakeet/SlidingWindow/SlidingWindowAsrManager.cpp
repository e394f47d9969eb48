/*
 * Runs streaming speech recognition over overlapping windows. streamAudio queues buffers; a task
 * posted by startStreaming resamples them into a buffer indexed by absolute sample, cuts left +
 * chunk + right windows, and flushes shorter tail windows when input ends. Each window decodes on
 * a copy of the carried decoder state, loses tokens that repeat what is already accumulated, may
 * be rescored against a custom vocabulary, and is published as a volatile or confirmed update.
 * Inference, rescoring and publishing run without m_. The update receiver has its own lock. finish
 * waits for the task and chooses the final text.
 */
#include "Sonavek/ASR/Parakeet/SlidingWindow/SlidingWindowAsrManager.hpp"

#include "Sonavek/ASR/Parakeet/ASRError.hpp"
#include "Sonavek/ASR/Parakeet/AsrManager.hpp"
#include "Sonavek/ASR/CustomVocabulary/CustomVocabularyContext.hpp"
#include "Sonavek/ASR/CustomVocabulary/WordSpotting/CtcKeywordSpotter.hpp"
#include "Sonavek/ASR/CustomVocabulary/WordSpotting/CtcModels.hpp"

#include "Platform/Audio/AudioFormat.hpp"
#include "Platform/Core/Error.hpp"
#include "Platform/Core/NumberText.hpp"
#include "Platform/Text/Text.hpp"

#include <algorithm>
#include <utility>

namespace sonavek {

namespace {

// 1280 samples at 16 kHz is 80 ms. applyGlobalFrameOffset divides a window's start sample by this
// to move frames into stream time.
constexpr int kSamplesPerEncoderFrame = 1280;
constexpr int kMaxOverlapTokens = 12;

// One blank joins two non-empty texts. ("a", "") gives "a", and ("", "") gives "".
std::string joinedNonEmpty(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return a + " " + b;
}

// The type test works by rethrowing. Callers here pass only std::current_exception() taken inside
// a catch, so the pointer is never null.
bool isCancellation(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const platform::CancellationError&) {
    return true;
  } catch (...) {
    return false;
  }
}

int64_t samplesOf(double seconds) { return static_cast<int64_t>(seconds * SlidingWindowAsrConfig::sampleRate); }

/// Outputs per frame of the CTC encoder's head as its description declares
/// them ([1, T, V] raw logits or [1, V, 1, T] probabilities); none when the
/// description does not say.
std::optional<int64_t> ctcHeadWidth(const CtcModels& models) {
  // Without an encoder no width is known, and configureVocabularyBoosting then skips its
  // vocabulary-size check.
  if (!models.encoder) return std::nullopt;
  return CtcModels::headWidth(*models.encoder);
}

}  // namespace

SlidingWindowAsrManager::SlidingWindowAsrManager(SlidingWindowAsrConfig config)
    : audioConverter_(platform::audio::AudioFormat::standard(16000, 1)), config_(std::move(config)) {
  logger_.info("Initialized SlidingWindowAsrManager with config: chunk=" + platform::numtext::shortest(config_.chunkSeconds) +
               "s left=" + platform::numtext::shortest(config_.leftContextSeconds) +
               "s right=" + platform::numtext::shortest(config_.rightContextSeconds) + "s");
}

SlidingWindowAsrManager::~SlidingWindowAsrManager() {
  // Closing the input first lets the task's read loop end, and the stop request cuts short any
  // window it is decoding. Both happen before the executor is drained, because the posted task
  // captures this.
  input_.finish();
  {
    std::lock_guard lock(m_);
    if (recognizerTask_) recognizerTask_->stop.request_stop();
  }
  executor_.drain();
}

// MARK: Loading

void SlidingWindowAsrManager::loadModels(const std::optional<std::filesystem::path>& directory,
                                         const AsrModels::ProgressHandler& progressHandler) {
  logger_.info("Loading ASR models...");
  // The model is fetched as version 3 with int8 encoder weights, and the same version and
  // precision are then used to load it.
  const std::filesystem::path folder = AsrModels::download(directory, false, AsrModelVersion::v3,
                                                           ParakeetEncoderPrecision::int8, progressHandler);
  const AsrModels models = AsrModels::load(folder, std::nullopt, AsrModelVersion::v3, ParakeetEncoderPrecision::int8,
                                           std::nullopt, progressHandler);
  loadModels(models);
}

void SlidingWindowAsrManager::loadModels(const AsrModels& models) {
  logger_.info("Loading SlidingWindowAsrManager with provided models");
  // Each load builds a new AsrManager from this configuration's asrConfig. It is stored under m_
  // but loaded outside it, so the lock is not held during the model load.
  auto manager = std::make_shared<AsrManager>(config_.asrConfig());
  {
    std::lock_guard lock(m_);
    asrManager_ = manager;
  }
  manager->loadModels(models);
  logger_.info("SlidingWindowAsrManager loaded successfully");
}

// MARK: Starting and the input path

void SlidingWindowAsrManager::startStreaming(AudioSource source) {
  // An invalid configuration throws here, before any stream state is touched.
  config_.validate();
  std::shared_ptr<AsrManager> manager;
  {
    std::lock_guard lock(m_);
    manager = asrManager_;
    if (!manager) throw ASRError::notInitialized();
    // The input queue has one reader: a task still reading it keeps it.
    if (recognizerTask_ &&
        recognizerTask_->done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      throw SlidingWindowAsrError::streamAlreadyExists(audioSource_);
    }
  }
  logger_.info("Starting sliding-window ASR engine for source: " + audioSourceName(source) + "...");
  // Built outside m_, since building it needs only the manager's layer count.
  TdtDecoderState fresh = TdtDecoderState::make(manager->decoderLayerCount());
  auto promise = std::make_shared<std::promise<void>>();
  RecognitionTask task{std::stop_source(), promise->get_future().share()};
  {
    std::lock_guard lock(m_);
    // These are per-stream resets. The sample buffer and its indices, the processed-chunk count
    // and both transcripts are cleared only by reset().
    audioSource_ = source;
    decoderState_ = std::move(fresh);
    segmentIndex_ = 0;
    lastProcessedFrame_ = 0;
    accumulatedTokens_.clear();
    windowTexts_.clear();
    lastWindowResult_.reset();
    failedWindowCount_ = 0;
    lastWindowError_.reset();
    startTime_ = std::chrono::system_clock::now();
    recognizerTask_ = task;
  }
  // The closure captures only the stop token. The promise stores the task's outcome, and finish
  // reads it through the shared future, rethrowing any exception the task ended with.
  executor_.post([this, promise, stop = task.stop.get_token()] {
    try {
      runRecognition(stop);
      promise->set_value();
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  logger_.info("Sliding-window ASR engine started successfully");
}

void SlidingWindowAsrManager::streamAudio(const platform::audio::PCMBuffer& buffer) { input_.yield(buffer); }

void SlidingWindowAsrManager::runRecognition(std::stop_token stop) {
  logger_.info("Recognition task started, waiting for audio...");
  // The loop ends on a stop request or when next() yields nothing after the input is finished. In
  // both cases the remaining audio is then flushed.
  while (!stop.stop_requested()) {
    std::optional<platform::audio::PCMBuffer> buffer = input_.next();
    if (!buffer) break;
    std::vector<float> samples;
    try {
      samples = audioConverter_.resampleBuffer(*buffer);
    } catch (...) {
      const auto error = std::current_exception();
      // A cancellation or a stop ends the task at once, without flushing the tail.
      if (isCancellation(error) || stop.stop_requested()) return;
      const auto wrapped = SlidingWindowAsrError::audioBufferProcessingFailed(error);
      logger_.error("Audio buffer processing error: " + wrapped.message());
      attemptErrorRecovery(std::make_exception_ptr(wrapped));
      // The failed buffer is skipped. Its samples never enter sampleBuffer_, so all later absolute
      // indices and timestamps come earlier by its length.
      continue;
    }
    appendSamplesAndProcess(samples, stop);
  }
  flushRemaining(stop);
  logger_.info("Recognition task completed");
}

// MARK: Window scheduling

void SlidingWindowAsrManager::trimBufferLocked(int64_t leftSamples) {
  // Everything before the next window's left context is dropped. Example: centre start 176000 and
  // left context 32000 give keep = 144000, so with bufferStartIndex_ at 0, 144000 samples are
  // erased.
  const int64_t keep = std::max<int64_t>(0, nextWindowCenterStart_ - leftSamples);
  const int64_t drop = keep - bufferStartIndex_;
  if (drop > 0 && static_cast<int64_t>(sampleBuffer_.size()) >= drop) {
    sampleBuffer_.erase(sampleBuffer_.begin(), sampleBuffer_.begin() + drop);
    bufferStartIndex_ += drop;
  }
}

// sampleBuffer_[i] holds the sample at absolute index bufferStartIndex_ + i. Windows are addressed
// in absolute indices and converted to offsets when sliced.
void SlidingWindowAsrManager::appendSamplesAndProcess(const std::vector<float>& samples, std::stop_token stop) {
  const int64_t chunk = samplesOf(config_.chunkSeconds);
  const int64_t left = samplesOf(config_.leftContextSeconds);
  const int64_t right = samplesOf(config_.rightContextSeconds);
  std::unique_lock lock(m_);
  sampleBuffer_.insert(sampleBuffer_.end(), samples.begin(), samples.end());
  while (true) {
    const int64_t end = bufferStartIndex_ + static_cast<int64_t>(sampleBuffer_.size());
    const int64_t windowEnd = nextWindowCenterStart_ + chunk + right;
    // A window is cut only once its whole right context has arrived. With the defaults (chunk
    // 176000, contexts 32000), the first window waits for 208000 samples and spans 0..208000,
    // because its left context is clamped at 0. The second waits for 384000 and spans
    // 144000..384000, which is 240000 samples.
    if (end < windowEnd) break;
    const int64_t windowStart = std::max<int64_t>(0, nextWindowCenterStart_ - left);
    const int64_t from = std::max<int64_t>(windowStart - bufferStartIndex_, 0);
    const int64_t to = windowEnd - bufferStartIndex_;
    // Stops rather than slicing out of range if earlier audio has already been trimmed away or the
    // range is empty.
    if (to <= from || to > static_cast<int64_t>(sampleBuffer_.size())) break;
    std::vector<float> window(sampleBuffer_.begin() + from, sampleBuffer_.begin() + to);
    // m_ is released for the length of the inference, so readers and other users of m_ are not
    // blocked. The position is advanced and the buffer trimmed only after the lock is taken back.
    lock.unlock();
    processWindow(std::move(window), windowStart, false, stop);
    lock.lock();
    nextWindowCenterStart_ += chunk;
    trimBufferLocked(left);
  }
}

// Tail windows have no right context, and each centre takes at most one chunk of what remains.
// Example: with 400000 samples received and the centre at 352000, n = min(48000, 176000) = 48000.
// The window spans 320000..400000 and is the last one.
void SlidingWindowAsrManager::flushRemaining(std::stop_token stop) {
  const int64_t chunk = samplesOf(config_.chunkSeconds);
  const int64_t left = samplesOf(config_.leftContextSeconds);
  std::unique_lock lock(m_);
  while (true) {
    const int64_t end = bufferStartIndex_ + static_cast<int64_t>(sampleBuffer_.size());
    // Testing chunk < 1 keeps the loop from spinning without advancing when the configuration was
    // never validated.
    if (nextWindowCenterStart_ >= end || chunk < 1) break;
    const int64_t n = std::min(end - nextWindowCenterStart_, chunk);
    const int64_t windowStart = std::max<int64_t>(0, nextWindowCenterStart_ - left);
    const int64_t from = std::max<int64_t>(windowStart - bufferStartIndex_, 0);
    const int64_t to = nextWindowCenterStart_ + n - bufferStartIndex_;
    if (to <= from || to > static_cast<int64_t>(sampleBuffer_.size())) break;
    std::vector<float> window(sampleBuffer_.begin() + from, sampleBuffer_.begin() + to);
    // True only for the window that reaches the received end; it is passed to the inference as the
    // last chunk.
    const bool isLast = nextWindowCenterStart_ + n >= end;
    lock.unlock();
    processWindow(std::move(window), windowStart, isLast, stop);
    lock.lock();
    nextWindowCenterStart_ += n;
    trimBufferLocked(left);
  }
}

// MARK: One window

std::vector<int> SlidingWindowAsrManager::applyGlobalFrameOffset(std::vector<int> timestamps, int64_t windowStartSample) {
  // Truncates to whole frames. A window starting at sample 144000 gives 144000 / 1280 = 112.5, so
  // every timestamp gains 112 frames.
  const int offset = static_cast<int>(windowStartSample / kSamplesPerEncoderFrame);
  if (timestamps.empty() || offset == 0) return timestamps;
  for (int& t : timestamps) t += offset;
  return timestamps;
}

void SlidingWindowAsrManager::processWindow(std::vector<float> window, int64_t windowStartSample, bool isLastChunk,
                                            std::stop_token stop) {
  const auto started = std::chrono::steady_clock::now();
  std::shared_ptr<AsrManager> manager;
  std::optional<TdtDecoderState> state;
  bool allowAlignment = false;
  {
    std::lock_guard lock(m_);
    // The decoder state is set only by startStreaming, by reset() with a loaded manager, or by
    // recovery. Without it the window is dropped with only a log line.
    if (!decoderState_) {
      logger_.error("Decoder state not initialized");
      return;
    }
    manager = asrManager_;
    if (!manager) return;
    // The window decodes on its own copy, so a failed window leaves the
    // carried state as it was.
    state.emplace(*decoderState_);
    state->hiddenState = decoderState_->hiddenState.copy();
    state->cellState = decoderState_->cellState.copy();
    if (decoderState_->predictorOutput) state->predictorOutput = decoderState_->predictorOutput->copy();
    // Alignment is allowed only while no tokens have been accumulated, which normally means only
    // the stream's first productive window.
    allowAlignment = accumulatedTokens_.empty();
  }
  const int64_t windowCount = static_cast<int64_t>(window.size());

  AsrManager::InferenceResult inference;
  try {
    auto [samples, reportedLength] = AsrManager::frameAlignedAudio(window, allowAlignment);
    // Inputs are zero-padded to the model's 240000 samples. reportedLength, taken before the
    // padding, is passed with them.
    if (static_cast<int64_t>(samples.size()) < SlidingWindowAsrConfig::maximumWindowSamples) {
      samples.resize(static_cast<size_t>(SlidingWindowAsrConfig::maximumWindowSamples), 0.0f);
    }
    inference = manager->executeMLInferenceWithTimings(samples, reportedLength, std::nullopt, *state, 0, isLastChunk,
                                                       0, std::nullopt, std::nullopt, std::nullopt, stop);
  } catch (...) {
    const auto error = std::current_exception();
    // A cancelled or stopped window is dropped without being counted as a failure.
    if (isCancellation(error) || stop.stop_requested()) return;
    const auto wrapped = SlidingWindowAsrError::modelProcessingFailed(error);
    int failures = 0;
    {
      std::lock_guard lock(m_);
      // The count and the last error are kept, so that finish can throw this error when no window
      // succeeded at all.
      failures = ++failedWindowCount_;
      lastWindowError_ = wrapped;
    }
    logger_.error("Model processing error (window failure #" + std::to_string(failures) + "): " + wrapped.message());
    // Recovery for this kind replaces the carried decoder state, so the next window decodes
    // without the earlier context.
    attemptErrorRecovery(std::make_exception_ptr(wrapped));
    return;
  }

  std::vector<int> tokens = std::move(inference.hypothesis.ySequence);
  std::vector<int> timestamps = std::move(inference.hypothesis.timestamps);
  std::vector<float> confidences = std::move(inference.hypothesis.tokenConfidences);

  std::unique_lock lock(m_);
  // When this window's opening tokens repeat the end of what has already been accumulated, they
  // are removed. The same count k is cut from the front of the timestamps and confidences so they
  // stay paired with the remaining tokens; each cut is capped at that vector's size.
  if (!accumulatedTokens_.empty() && !tokens.empty()) {
    const AsrManager::DuplicateRemoval removal =
        manager->removeDuplicateTokenSequence(accumulatedTokens_, tokens, kMaxOverlapTokens);
    const auto k = static_cast<size_t>(removal.removedCount);
    if (k >= 1) {
      tokens = removal.deduped;
      timestamps.erase(timestamps.begin(), timestamps.begin() + static_cast<std::ptrdiff_t>(std::min(k, timestamps.size())));
      confidences.erase(confidences.begin(),
                        confidences.begin() + static_cast<std::ptrdiff_t>(std::min(k, confidences.size())));
    }
  }
  // The window's decoder state is committed only now, after a successful decode.
  decoderState_ = std::move(*state);
  // The published timings use stream-wide frames. The window-local timestamps are kept for the CTC
  // rescoring below.
  const std::vector<int> globalTimestamps = applyGlobalFrameOffset(timestamps, windowStartSample);

  ASRResult result;
  result.processingTime = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  result.text = manager->convertTokensToText(tokens);
  result.confidence = manager->calculateConfidence(static_cast<int>(tokens.size()),
                                                   platform::text::trimmed(result.text).empty(), confidences);
  // The duration covers the whole window, contexts included, measured before padding: 240000
  // samples read as 15 s.
  result.duration = static_cast<double>(windowCount) / manager->config().sampleRate;
  result.tokenTimings = manager->createTokenTimings(tokens, globalTimestamps, confidences, {});

  accumulatedTokens_.insert(accumulatedTokens_.end(), tokens.begin(), tokens.end());
  const int largest = globalTimestamps.empty() ? 0 : *std::max_element(globalTimestamps.begin(), globalTimestamps.end());
  // Holds the largest stream-wide frame seen so far and never moves backward.
  lastProcessedFrame_ = std::max(lastProcessedFrame_, largest);
  segmentIndex_ += 1;
  processedChunks_ += 1;
  logger_.debug("Chunk " + std::to_string(processedChunks_) + ": '" + result.text +
                "', time: " + platform::numtext::fixed(result.processingTime, 3) + "s)");

  // Both conditions must hold. With the defaults, any full window is cut only after at least 13 s
  // have arrived, so only confidence decides. A stream shorter than 10 s yields only unconfirmed
  // windows.
  const bool shouldConfirm = static_cast<double>(result.confidence) >= config_.confirmationThreshold &&
                             receivedSecondsLocked() >= config_.minContextForConfirmation;
  // Rescoring runs only for confirmed windows, and only while vocabulary, rescorer and manager are
  // all present; cleanup clears the manager.
  if (shouldConfirm && customVocabulary_ && vocabularyRescorer_ && asrManager_) {
    // The CTC passes run without the lock; the steps after them work on the
    // state as it is then.
    lock.unlock();
    // Measured from the window's first sample, as the CTC frames of the
    // window audio are.
    const std::vector<TokenTiming> windowTimings = manager->createTokenTimings(tokens, timestamps, confidences, {});
    if (const auto output = applyVocabularyRescoring(result.text, windowTimings, window)) {
      std::vector<std::string> detected, applied;
      for (const auto& r : output->replacements) {
        if (!r.replacementWord) continue;
        detected.push_back(*r.replacementWord);
        if (r.shouldReplace) applied.push_back(*r.replacementWord);
      }
      result = result.withRescoring(
          output->text, detected.empty() ? std::nullopt : std::optional<std::vector<std::string>>(std::move(detected)),
          applied.empty() ? std::nullopt : std::optional<std::vector<std::string>>(std::move(applied)));
    }
    lock.lock();
  }
  // A window starts a word unless its first token is not a word boundary. A window with no timings
  // counts as starting one.
  const bool startsWord = result.tokenTimings && !result.tokenTimings->empty()
                              ? isWordBoundary(result.tokenTimings->front().token)
                              : true;
  windowTexts_.push_back({result.text, startsWord});
  // The window's text is recorded for the final join before the transcripts are updated and the
  // result is stored.
  updateTranscriptionStateLocked(result, shouldConfirm);
  lastWindowResult_ = result;
  SlidingWindowTranscriptionUpdate update{result.text,
                                          shouldConfirm,
                                          result.confidence,
                                          std::chrono::system_clock::now(),
                                          tokens,
                                          result.tokenTimings.value_or(std::vector<TokenTiming>{})};
  // publish takes only the receiver slot's lock, so the update is delivered without m_ held.
  lock.unlock();
  publish(update);
}

// MARK: Vocabulary boosting

void SlidingWindowAsrManager::configureVocabularyBoosting(const CustomVocabularyContext& vocabulary,
                                                          const CtcModels& ctcModels,
                                                          const std::optional<VocabularyRescorer::Config>& config) {
  // Example: 1024 vocabulary entries pass with a head 1025 wide, with the blank at id 1024. A head
  // 1024 wide throws.
  const auto entries = static_cast<int64_t>(ctcModels.vocabulary.size());
  // The blank is taken to follow the vocabulary's pieces; a model whose head
  // says otherwise would be rescored against the wrong column.
  if (const auto width = ctcHeadWidth(ctcModels); width && entries != *width - 1) {
    throw SlidingWindowAsrError::invalidConfiguration(
        "the CTC vocabulary has " + std::to_string(entries) + " entries but the encoder gives " +
        std::to_string(*width) + " outputs per frame; the blank must be the last output (id " +
        std::to_string(*width - 1) + ")");
  }
  auto vocab = std::make_shared<const CustomVocabularyContext>(vocabulary);
  // The spotter receives the entry count, which the check above makes equal to the blank's id.
  auto spotter = std::make_shared<const CtcKeywordSpotter>(ctcModels, static_cast<int>(entries));
  const auto termCount = static_cast<int64_t>(vocabulary.terms.size());
  {
    std::lock_guard lock(m_);
    customVocabulary_ = vocab;
    ctcSpotter_ = spotter;
    // The size-dependent settings are derived from the number of terms; the rescoring step reads
    // them for its weights.
    vocabSizeConfig_ = ContextBiasingConstants::rescorerConfig(termCount);
  }
  const VocabularyRescorer::Config settings = config.value_or(VocabularyRescorer::Config::defaultConfig());
  auto rescorer = std::make_shared<const VocabularyRescorer>(VocabularyRescorer::create(
      *spotter, vocabulary, settings, CtcModels::defaultCacheDirectory(ctcModels.variant)));
  {
    std::lock_guard lock(m_);
    // The rescorer is stored last and separately. Boosting counts as active only when both
    // vocabulary and rescorer are present, so it switches on only now.
    vocabularyRescorer_ = std::move(rescorer);
  }
  logger_.info("Vocabulary boosting configured with " + std::to_string(termCount) + " terms (isLargeVocab: " +
               (termCount > ContextBiasingConstants::largeVocabThreshold ? "true" : "false") + ")");
}

// The components are snapshotted under m_ and the CTC work runs without it. Missing components,
// empty timings, empty log probabilities, an unmodified text or any exception all yield nullopt,
// so a rescoring failure never fails the window.
std::optional<VocabularyRescorer::RescoreOutput> SlidingWindowAsrManager::applyVocabularyRescoring(
    const std::string& text, const std::vector<TokenTiming>& tokenTimings, const std::vector<float>& windowSamples) {
  std::shared_ptr<const CustomVocabularyContext> vocabulary;
  std::shared_ptr<const CtcKeywordSpotter> spotter;
  std::shared_ptr<const VocabularyRescorer> rescorer;
  std::optional<ContextBiasingConstants::VocabSizeConfig> sizeConfig;
  {
    std::lock_guard lock(m_);
    vocabulary = customVocabulary_;
    spotter = ctcSpotter_;
    rescorer = vocabularyRescorer_;
    sizeConfig = vocabSizeConfig_;
  }
  if (!spotter || !rescorer || !vocabulary || tokenTimings.empty()) return std::nullopt;
  try {
    const auto spotted = spotter->spotKeywordsWithLogProbs(windowSamples, *vocabulary, std::nullopt);
    if (spotted.logProbs.empty()) {
      logger_.debug("Vocabulary rescoring skipped: no log probs from CTC");
      return std::nullopt;
    }
    // Without size settings, the fallbacks are 4.5 and 0.5. The minimum similarity is the larger
    // of the vocabulary's own value and the size setting's value.
    const float cbw = sizeConfig ? sizeConfig->cbw : 4.5f;
    const float minSimilarity = std::max(vocabulary->minSimilarity, sizeConfig ? sizeConfig->minSimilarity : 0.5f);
    constexpr double kMarginSeconds = 0.5;
    const auto wordTimings = VocabularyRescorer::buildWordTimings(tokenTimings);
    // useBKTree chooses the word-centric search over the term-centric one. Both receive the same
    // 0.5 s margin.
    VocabularyRescorer::RescoreOutput output =
        rescorer->useBKTree
            ? rescorer->rescoreWithConstrainedCTCWordCentric(text, wordTimings, spotted.logProbs, spotted.frameDuration,
                                                             cbw, kMarginSeconds, minSimilarity)
            : rescorer->rescoreWithConstrainedCTCTermCentric(text, wordTimings, spotted.logProbs, spotted.frameDuration,
                                                             cbw, kMarginSeconds, minSimilarity);
    if (!output.wasModified) return std::nullopt;
    logger_.info("Vocabulary rescoring applied " + std::to_string(output.replacements.size()) +
                 " replacement(s) in streaming chunk");
    for (const auto& r : output.replacements) {
      if (!r.shouldReplace) continue;
      logger_.debug("  '" + r.originalWord + "' \xE2\x86\x92 '" + r.replacementWord.value_or("") + "'");
    }
    return output;
  } catch (...) {
    logger_.warning("Vocabulary rescoring failed: " + errorMessage(std::current_exception()));
    return std::nullopt;
  }
}

// Empty window texts are skipped without adding a blank. Example: "good morning" followed by a
// window ". how" that does not start a word gives "good morning. how".
std::string SlidingWindowAsrManager::joinedWindowTextsLocked() const {
  // One blank between windows, none before a window whose first piece
  // continues what came before (a full stop decoded at a window's start).
  std::string text;
  for (const auto& w : windowTexts_) {
    if (w.text.empty()) continue;
    if (!text.empty() && w.startsWord) text += ' ';
    text += w.text;
  }
  return text;
}

bool SlidingWindowAsrManager::isVocabularyBoostingActive() const {
  std::lock_guard lock(m_);
  return customVocabulary_ && vocabularyRescorer_;
}

// The absolute end of the received audio, in seconds: 208000 samples give 13.0 s.
double SlidingWindowAsrManager::receivedSecondsLocked() const {
  return static_cast<double>(bufferStartIndex_ + static_cast<int64_t>(sampleBuffer_.size())) /
         SlidingWindowAsrConfig::sampleRate;
}

// A confirmed window moves the previous volatile text into the confirmed transcript and becomes
// the new volatile text. Example: after confirmed windows A and then B, confirmed is "A" and
// volatile is "B". An unconfirmed window simply replaces the volatile text.
void SlidingWindowAsrManager::updateTranscriptionStateLocked(const ASRResult& result, bool shouldConfirm) {
  const double seconds = receivedSecondsLocked();
  if (shouldConfirm) {
    if (!volatileTranscript_.empty()) confirmedTranscript_ = joinedNonEmpty(confirmedTranscript_, volatileTranscript_);
    volatileTranscript_ = result.text;
    logger_.debug("CONFIRMED (" + platform::numtext::shortest(result.confidence) + ", " +
                  platform::numtext::shortest(seconds) + "s context): promoted to confirmed; new volatile '" +
                  result.text + "'");
  } else {
    volatileTranscript_ = result.text;
    // The reason is used only in the log line.
    const std::string reason = seconds >= config_.minContextForConfirmation
                                   ? std::string("low confidence")
                                   : "insufficient context (" + platform::numtext::shortest(seconds) + "s)";
    logger_.debug("VOLATILE (" + platform::numtext::shortest(result.confidence) + "): " + reason +
                  " - updated volatile '" + result.text + "'");
  }
}

// MARK: Updates

SlidingWindowAsrManager::Updates SlidingWindowAsrManager::transcriptionUpdates() {
  // Each call replaces the receiver, so only the most recently returned stream receives updates.
  // The id tells the streams apart.
  Updates stream;
  uint64_t id = 0;
  {
    std::lock_guard lock(receiverSlot_->m);
    id = ++receiverSlot_->receiverId;
    receiverSlot_->receiver = stream;
  }
  // Only the stream that is still the receiver clears it when it ends, so an
  // earlier stream ending does not silence the current one.
  stream.onTermination([weak = std::weak_ptr<ReceiverSlot>(receiverSlot_), id] {
    // The weak pointer keeps the handler from holding the slot alive. Once the slot is gone, the
    // handler does nothing.
    const auto slot = weak.lock();
    if (!slot) return;
    std::lock_guard lock(slot->m);
    if (slot->receiverId == id) slot->receiver.reset();
  });
  return stream;
}

void SlidingWindowAsrManager::publish(const SlidingWindowTranscriptionUpdate& update) {
  std::optional<Updates> receiver;
  {
    std::lock_guard lock(receiverSlot_->m);
    receiver = receiverSlot_->receiver;
  }
  // The update is yielded outside the slot's lock.
  if (receiver) receiver->yield(update);
}

// MARK: Finishing, reset, cancel

std::string SlidingWindowAsrManager::finish() {
  logger_.info("Finishing sliding-window ASR...");
  // Closing the input ends the task's loop, and the task then flushes the tail windows before
  // completing.
  input_.finish();
  std::optional<RecognitionTask> task;
  {
    std::lock_guard lock(m_);
    task = recognizerTask_;
  }
  if (task) {
    try {
      // get() rethrows the task's exception, which is logged and passed on. The future is shared,
      // so finish can be called more than once.
      task->done.get();
    } catch (...) {
      const auto error = std::current_exception();
      logger_.error("Recognition task failed: " + errorDescription(error));
      throw;
    }
  }
  std::unique_lock lock(m_);
  // Example: three failed windows and no successful one throw the last stored error instead of
  // returning an empty text.
  if (processedChunks_ == 0 && lastWindowError_) {
    logger_.error("All " + std::to_string(failedWindowCount_) +
                  " window(s) failed to process; throwing last error instead of returning an empty transcript");
    throw *lastWindowError_;
  }
  if (failedWindowCount_ > 0) {
    logger_.warning(std::to_string(failedWindowCount_) + " window(s) failed during streaming; transcript may be missing segments");
  }
  std::string text;
  // With boosting active, the joined window texts carry the rescored words. Otherwise all
  // accumulated tokens are decoded in one pass. Only if there are none, or no manager is present,
  // are the two transcripts joined.
  if (customVocabulary_ && vocabularyRescorer_) {
    text = joinedWindowTextsLocked();
  } else if (!accumulatedTokens_.empty() && asrManager_) {
    text = asrManager_->convertTokensToText(accumulatedTokens_);
  } else {
    text = joinedNonEmpty(confirmedTranscript_, volatileTranscript_);
  }
  lock.unlock();
  logger_.info("Final transcription: " + std::to_string(platform::text::graphemeCount(text)) + " characters");
  return text;
}

void SlidingWindowAsrManager::reset() {
  // Does not stop the task or touch the receiver. Without a loaded manager the decoder state is
  // left as it was, while every other field is cleared.
  std::shared_ptr<AsrManager> manager;
  {
    std::lock_guard lock(m_);
    manager = asrManager_;
  }
  std::optional<TdtDecoderState> fresh;
  if (manager) fresh.emplace(TdtDecoderState::make(manager->decoderLayerCount()));
  std::string sourceName;
  {
    std::lock_guard lock(m_);
    volatileTranscript_.clear();
    confirmedTranscript_.clear();
    processedChunks_ = 0;
    failedWindowCount_ = 0;
    lastWindowError_.reset();
    startTime_ = std::chrono::system_clock::now();
    sampleBuffer_.clear();
    bufferStartIndex_ = 0;
    nextWindowCenterStart_ = 0;
    if (fresh) decoderState_ = std::move(*fresh);
    segmentIndex_ = 0;
    lastProcessedFrame_ = 0;
    accumulatedTokens_.clear();
    windowTexts_.clear();
    lastWindowResult_.reset();
    sourceName = audioSourceName(audioSource_);
  }
  logger_.info("SlidingWindowAsrManager reset for source: " + sourceName);
}

void SlidingWindowAsrManager::cancel() {
  // Closes the input, asks the task to stop and ends the receiver's stream, all without waiting
  // for the task to complete.
  input_.finish();
  {
    std::lock_guard lock(m_);
    if (recognizerTask_) recognizerTask_->stop.request_stop();
  }
  std::optional<Updates> receiver;
  {
    std::lock_guard lock(receiverSlot_->m);
    receiver = receiverSlot_->receiver;
  }
  // Its termination handler clears the stored receiver.
  if (receiver) receiver->finish();
  logger_.info("SlidingWindowAsrManager cancelled");
}

void SlidingWindowAsrManager::cleanup() {
  cancel();
  std::shared_ptr<AsrManager> manager;
  {
    std::lock_guard lock(m_);
    // The manager is taken out under m_ and cleaned up outside it. From here on, startStreaming
    // throws notInitialized until models are loaded again.
    manager = std::move(asrManager_);
    asrManager_.reset();
  }
  if (manager) manager->cleanup();
  logger_.info("SlidingWindowAsrManager resources cleaned up");
}

// MARK: Error recovery

void SlidingWindowAsrManager::attemptErrorRecovery(std::exception_ptr error) {
  // Only modelProcessingFailed and exceptions of other types reset the decoder state; every other
  // kind is only logged. The callers here pass only the buffer-processing and model-processing
  // kinds.
  logger_.warning("Attempting error recovery for: " + errorDescription(error));
  try {
    std::rethrow_exception(error);
  } catch (const SlidingWindowAsrError& e) {
    switch (e.kind()) {
      case SlidingWindowAsrError::Kind::streamAlreadyExists:
        logger_.error("Stream already exists - cannot recover automatically");
        return;
      case SlidingWindowAsrError::Kind::audioBufferProcessingFailed:
        logger_.info("Recovering from audio buffer error");
        return;
      case SlidingWindowAsrError::Kind::audioConversionFailed:
        logger_.info("Recovering from audio conversion error");
        return;
      case SlidingWindowAsrError::Kind::modelProcessingFailed:
        logger_.info("Recovering from model processing error - resetting decoder state");
        resetDecoderForRecovery();
        return;
      case SlidingWindowAsrError::Kind::invalidConfiguration:
        logger_.error("Configuration error cannot be recovered automatically");
        return;
      case SlidingWindowAsrError::Kind::modelsNotLoaded:
        logger_.error("Models not loaded - cannot recover automatically");
        return;
      case SlidingWindowAsrError::Kind::bufferOverflow:
        logger_.info("Buffer overflow handled automatically");
        return;
    }
  } catch (...) {
    resetDecoderForRecovery();
  }
}

void SlidingWindowAsrManager::resetDecoderForRecovery() {
  std::shared_ptr<AsrManager> manager;
  {
    std::lock_guard lock(m_);
    manager = asrManager_;
  }
  if (!manager) return;
  // The layer count is read outside m_. The fresh state then replaces the carried one, so the next
  // window decodes without any earlier context.
  TdtDecoderState fresh = TdtDecoderState::make(manager->decoderLayerCount());
  {
    std::lock_guard lock(m_);
    decoderState_ = std::move(fresh);
  }
  logger_.info("Successfully reset decoder state during error recovery");
}

// MARK: Readers

std::string SlidingWindowAsrManager::volatileTranscript() const {
  // Each reader takes m_ and returns a copy, so a single value is consistent, but two calls may
  // see different windows.
  std::lock_guard lock(m_);
  return volatileTranscript_;
}

std::string SlidingWindowAsrManager::confirmedTranscript() const {
  std::lock_guard lock(m_);
  return confirmedTranscript_;
}

AudioSource SlidingWindowAsrManager::source() const {
  std::lock_guard lock(m_);
  return audioSource_;
}

int64_t SlidingWindowAsrManager::nextWindowCenterStart() const {
  std::lock_guard lock(m_);
  // The absolute sample index at which the next window's centre chunk begins.
  return nextWindowCenterStart_;
}

int64_t SlidingWindowAsrManager::bufferStartIndex() const {
  std::lock_guard lock(m_);
  return bufferStartIndex_;
}

size_t SlidingWindowAsrManager::bufferedSampleCount() const {
  std::lock_guard lock(m_);
  return sampleBuffer_.size();
}

int SlidingWindowAsrManager::processedChunks() const {
  std::lock_guard lock(m_);
  return processedChunks_;
}

int SlidingWindowAsrManager::failedWindowCount() const {
  std::lock_guard lock(m_);
  return failedWindowCount_;
}

std::optional<ASRResult> SlidingWindowAsrManager::lastWindowResult() const {
  std::lock_guard lock(m_);
  return lastWindowResult_;
}

}  // namespace sonavek

#pragma once

#include "Sonavek/ASR/Parakeet/ASRResult.hpp"
#include "Sonavek/ASR/Parakeet/AsrModels.hpp"
#include "Sonavek/ASR/Parakeet/SlidingWindow/SlidingWindowAsrConfig.hpp"
#include "Sonavek/ASR/Parakeet/SlidingWindow/SlidingWindowAsrError.hpp"
#include "Sonavek/ASR/Parakeet/SlidingWindow/SlidingWindowTranscriptionUpdate.hpp"
#include "Sonavek/ASR/Parakeet/TDT/Decoder/TdtDecoderState.hpp"
#include "Sonavek/ASR/CustomVocabulary/ContextBiasingConstants.hpp"
#include "Sonavek/ASR/CustomVocabulary/Rescorer/VocabularyRescorer.hpp"
#include "Sonavek/Shared/Audio/AudioConverter.hpp"
#include "Sonavek/Shared/Audio/AudioSource.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"

#include "Platform/Audio/PCMBuffer.hpp"
#include "Platform/Core/AsyncChannel.hpp"
#include "Platform/Core/Executor.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace sonavek {

class AsrManager;

/// Live transcription with the batch Parakeet TDT models: audio arrives in
/// buffers of any format, is converted to 16 kHz mono and collected; each
/// time a window of left context + centre + right context (2 + 11 + 2 s by
/// default) has arrived it is decoded with a decoder state carried from
/// window to window, the tokens that repeat the end of the stream are
/// removed, and the window's text becomes the volatile text or, when the
/// window is confident and enough audio was heard, pushes the earlier
/// volatile text into the confirmed transcript.
///
/// An actor: state is guarded by one mutex that is never held across a
/// window's inference, a model load or a stream's termination handler. The
/// recognition task runs on an executor this object owns; the destructor
/// ends the input, cancels the task and joins it.
class SlidingWindowAsrManager {
 public:
  using Updates = platform::AsyncChannel<SlidingWindowTranscriptionUpdate>;

  explicit SlidingWindowAsrManager(SlidingWindowAsrConfig config = SlidingWindowAsrConfig::defaultConfig());
  ~SlidingWindowAsrManager();
  SlidingWindowAsrManager(const SlidingWindowAsrManager&) = delete;
  SlidingWindowAsrManager& operator=(const SlidingWindowAsrManager&) = delete;

  /// Downloads (when needed) and loads the v3 set with the int8 encoder,
  /// then as `loadModels(models)`. Failures are passed on.
  void loadModels(const std::optional<std::filesystem::path>& directory,
                  const AsrModels::ProgressHandler& progressHandler = {});
  /// Creates the batch recogniser from a loaded set.
  void loadModels(const AsrModels& models);

  /// Checks the settings, prepares a fresh decoder state and starts the
  /// recognition task. Throws the settings' `invalidConfiguration`,
  /// `ASRError::notInitialized` without models, and `streamAlreadyExists`
  /// while an earlier recognition task still reads the input queue (the
  /// queue has one reader; that task ends once `finish()` or `cancel()`
  /// closed the input).
  void startStreaming(AudioSource source = AudioSource::microphone);
  /// Enqueues one buffer; never fails, never waits; safe from any thread.
  void streamAudio(const platform::audio::PCMBuffer& buffer);
  /// A new stream that receives every later update; it replaces the earlier
  /// stream as the one receiver.
  Updates transcriptionUpdates();
  /// Ends the input, waits until the remaining audio is processed and
  /// returns the final transcript.
  std::string finish();
  /// Clears texts, counters, buffer and tokens and makes a fresh decoder
  /// state; models, the input queue, the task and the receiver stay.
  void reset();
  /// Ends the input, cancels the recognition task (without waiting) and
  /// ends the update stream.
  void cancel();
  /// `cancel()`, then releases the batch recogniser.
  void cleanup();

  /// Switches on vocabulary boosting: every confirmed window is then rescored
  /// towards `vocabulary` with the CTC log-probabilities of its audio, and
  /// `finish()` joins the windows' texts instead of decoding all tokens
  /// again. The spotter's blank is the number of entries of the set's
  /// vocabulary; when the encoder's description gives its output width, an
  /// entry count that is not the last output is refused with
  /// `invalidConfiguration` before anything changes. The rescorer loads the
  /// CTC tokenizer from the set variant's default cache folder; its errors
  /// are passed on, the vocabulary, spotter and size thresholds then stay
  /// set and the earlier rescorer (none at first, so boosting stays off) is
  /// kept. Neither `reset()`, `cancel()` nor `cleanup()` clears boosting.
  void configureVocabularyBoosting(const CustomVocabularyContext& vocabulary, const CtcModels& ctcModels,
                                   const std::optional<VocabularyRescorer::Config>& config = std::nullopt);
  /// Rescores one window's text: `tokenTimings` are measured from the
  /// window's first sample, as the CTC pass over `windowSamples` is. None
  /// when boosting is off, there are no timings, the CTC pass gives no
  /// frames or fails (a warning), or nothing changed. Never throws.
  std::optional<VocabularyRescorer::RescoreOutput> applyVocabularyRescoring(
      const std::string& text, const std::vector<TokenTiming>& tokenTimings,
      const std::vector<float>& windowSamples);
  /// Whether both the vocabulary and the rescorer are set.
  bool isVocabularyBoostingActive() const;

  std::string volatileTranscript() const;
  std::string confirmedTranscript() const;
  AudioSource source() const;

  /// Stream positions (in samples), for observers and tests.
  int64_t nextWindowCenterStart() const;
  int64_t bufferStartIndex() const;
  size_t bufferedSampleCount() const;
  int processedChunks() const;
  int failedWindowCount() const;
  /// The result of the latest window (after rescoring), for observers and tests.
  std::optional<ASRResult> lastWindowResult() const;

  /// Adds windowStartSample / 1280 (truncated) to every timestamp.
  static std::vector<int> applyGlobalFrameOffset(std::vector<int> timestamps, int64_t windowStartSample);

  /// Hands an error to recovery: logs it, and resets the decoder state for
  /// model failures and errors of other types.
  void attemptErrorRecovery(std::exception_ptr error);

 private:
  struct RecognitionTask {
    std::stop_source stop;
    std::shared_future<void> done;
  };
  struct ReceiverSlot {
    std::mutex m;
    std::optional<Updates> receiver;
    uint64_t receiverId = 0;
  };

  void runRecognition(std::stop_token stop);
  void appendSamplesAndProcess(const std::vector<float>& samples, std::stop_token stop);
  void flushRemaining(std::stop_token stop);
  void processWindow(std::vector<float> window, int64_t windowStartSample, bool isLastChunk, std::stop_token stop);
  std::string joinedWindowTextsLocked() const;
  void updateTranscriptionStateLocked(const ASRResult& result, bool shouldConfirm);
  void trimBufferLocked(int64_t leftSamples);
  void resetDecoderForRecovery();
  double receivedSecondsLocked() const;
  void publish(const SlidingWindowTranscriptionUpdate& update);

  AppLogger logger_{"SlidingWindowASR"};
  AudioConverter audioConverter_;
  const SlidingWindowAsrConfig config_;
  platform::AsyncChannel<platform::audio::PCMBuffer> input_;
  std::shared_ptr<ReceiverSlot> receiverSlot_ = std::make_shared<ReceiverSlot>();

  mutable std::mutex m_;
  std::shared_ptr<AsrManager> asrManager_;
  std::optional<RecognitionTask> recognizerTask_;
  AudioSource audioSource_ = AudioSource::microphone;
  std::optional<TdtDecoderState> decoderState_;
  int segmentIndex_ = 0;
  int lastProcessedFrame_ = 0;
  std::vector<int> accumulatedTokens_;
  std::vector<float> sampleBuffer_;
  int64_t bufferStartIndex_ = 0;
  int64_t nextWindowCenterStart_ = 0;
  std::string volatileTranscript_;
  std::string confirmedTranscript_;
  std::optional<std::chrono::system_clock::time_point> startTime_;
  int processedChunks_ = 0;
  int failedWindowCount_ = 0;
  std::optional<SlidingWindowAsrError> lastWindowError_;
  /// Every window's text since the start or reset, in order (rescored or as
  /// decoded), and whether its first piece begins a word: with boosting the
  /// final text is their joining, so a window that was not confirmed keeps
  /// its words although the next window replaces the volatile text.
  struct WindowText {
    std::string text;
    bool startsWord = true;
  };
  std::vector<WindowText> windowTexts_;
  std::optional<ASRResult> lastWindowResult_;
  // Vocabulary boosting: absent until it is configured.
  std::shared_ptr<const CustomVocabularyContext> customVocabulary_;
  std::shared_ptr<const CtcKeywordSpotter> ctcSpotter_;
  std::shared_ptr<const VocabularyRescorer> vocabularyRescorer_;
  std::optional<ContextBiasingConstants::VocabSizeConfig> vocabSizeConfig_;

  // Last, so that it is joined before the state above goes away.
  platform::Executor executor_{1};
};

}  // namespace sonavek

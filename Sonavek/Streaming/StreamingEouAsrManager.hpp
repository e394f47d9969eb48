#pragma once

#include "Sonavek/Shared/Audio/AudioConverter.hpp"
#include "Sonavek/Shared/Audio/AudioMelSpectrogram.hpp"
#include "Sonavek/Shared/Download/ModelHub.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"
#include "Sonavek/Streaming/StreamingAsrManager.hpp"
#include "Sonavek/Streaming/StreamingChunkSize.hpp"

#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelConfiguration.hpp"
#include "Platform/ML/MultiArray.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sonavek {

class RnntDecoder;
class Tokenizer;

/// Live 16 kHz recognition with the cache-aware streaming Parakeet
/// end-of-utterance model. Audio is cut into overlapping chunks (chunk and
/// shift per `StreamingChunkSize`); each chunk's log-mel goes through the
/// streaming encoder with a mel pre-cache and three encoder caches carried
/// from the chunk before, and the greedy RNN-T decoder turns the valid
/// encoder frames into tokens. After every chunk that adds tokens the
/// partial callback gets the whole text so far; when the model keeps
/// predicting the end of utterance, without new tokens, for `eouDebounceMs`
/// of audio, the end-of-utterance callback gets the text, once until `reset()`.
///
/// An actor. Decoding operations (`process`, `processBufferedAudio`,
/// `finish`) and `loadModels…`, `reset` and `cleanup` run one after another;
/// the state lock is never held across a prediction, so `appendAudio` and the
/// getters never wait for a chunk being decoded. A chunk's caches, decoder
/// state, tokens and buffer advance are adopted together when it succeeds: a
/// chunk that failed stays buffered and is decoded again from the same state.
/// Callbacks run on the decoding thread, in chunk order, without the state
/// lock held; they may call the recogniser.
class StreamingEouAsrManager final : public StreamingAsrManager,
                                     public StreamingAsrTokenTimestampProvider,
                                     public StreamingAsrRawTokenProvider,
                                     public StreamingAsrEouProvider {
 public:
  using TextCallback = std::function<void(const std::string&)>;

  /// Creates the recogniser without models. Logs "Initialized with chunk
  /// size: <durationMs>ms, EOU debounce: <debounce>ms".
  StreamingEouAsrManager(platform::ml::ModelConfiguration configuration = {},
                         StreamingChunkSize chunkSize = StreamingChunkSize::ms160, int eouDebounceMs = 1280,
                         bool debugFeatures = false);
  ~StreamingEouAsrManager() override;
  StreamingEouAsrManager(const StreamingEouAsrManager&) = delete;
  StreamingEouAsrManager& operator=(const StreamingEouAsrManager&) = delete;

  /// "Parakeet EOU 120M (<durationMs>ms)".
  std::string displayName() const override;

  /// `loadModels(nullopt)`.
  void loadModels() override;
  /// Finds the chunk size's model folder under `directory` (default: the
  /// model cache's "parakeet-eou-streaming") — the folder is that base joined
  /// with the repository's cache folder name, "parakeet-eou-streaming/<size>",
  /// where the download puts it — downloads it when a required file is
  /// missing, and loads it. A given configuration replaces `configuration()`.
  void loadModels(const std::optional<std::filesystem::path>& directory,
                  const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
                  const ModelHub::ProgressHandler& progressHandler = {});
  /// Loads the models of a folder that holds them. The fused decoder is used
  /// only when SONAV_EOU_FUSED is exactly "1" and its file exists. An encoder
  /// whose "audio_signal" does not take this chunk size's mel frames (a set
  /// made for another size) is refused with `ASRError::processingFailed`
  /// naming both sizes.
  void loadModelsFrom(const std::filesystem::path& folder);

  /// Converts the buffer to 16 kHz mono and queues it; a conversion error is
  /// thrown with nothing queued. Never waits for decoding.
  void appendAudio(const platform::audio::PCMBuffer& buffer) override;
  /// `appendAudio`, then the chunk loop; always returns "".
  std::string process(const platform::audio::PCMBuffer& audioBuffer);
  /// Decodes every whole chunk buffered (decode the first chunkSamples, then
  /// drop the first shiftSamples); the rest waits.
  void processBufferedAudio() override;
  /// Queues seconds × 16000 zero samples (truncated); a negative or
  /// non-finite duration adds nothing. Decodes nothing.
  void injectSilence(double seconds);
  /// Decodes every whole chunk, then the remainder padded with zeros, and
  /// returns the text of the utterance, emptying the token lists (without a
  /// vocabulary: "", lists kept). Caches, decoder state, counters and
  /// `eouDetected()` stay until `reset()`.
  std::string finish() override;
  /// Empties buffers and lists, zeroes counters, caches and decoder state;
  /// models and callbacks stay. Never fails.
  void reset() override;
  /// `reset()`, then releases models, decoder, vocabulary and caches.
  void cleanup() noexcept override;

  void setPartialTranscriptCallback(PartialTranscriptCallback callback) override;
  void setPartialCallback(TextCallback callback);
  void setEouCallback(TextCallback callback);
  /// The text of the accumulated tokens; "" without a vocabulary.
  std::string getPartialTranscript() override;
  std::vector<int64_t> getTokenTimestampsMs() override;
  std::vector<std::string> getRawTokenStrings() override;
  std::vector<int64_t> getEouTimestampsMs() override;

  /// Writes the debug features as JSON {"mel_features": [...], "count": n}.
  void saveDebugFeatures(const std::filesystem::path& url) const;

  /// (baseFrame + f) × frameDurationMs for each f.
  static std::vector<int64_t> computeTokenTimestampsMs(int64_t baseFrame, const std::vector<int64_t>& tokenFrames,
                                                       int64_t frameDurationMs);

  StreamingChunkSize chunkSize() const { return chunkSize_; }
  bool eouDetected() const;
  bool debugFeatures() const { return debugFeatures_; }
  int eouDebounceMs() const;
  void setEouDebounceMs(int milliseconds);
  platform::ml::ModelConfiguration configuration() const;
  void setConfiguration(const platform::ml::ModelConfiguration& configuration);

  /// Observers for tests and tools.
  size_t bufferedSampleCount() const;
  int processedChunks() const;
  int64_t totalSamplesProcessed() const;
  bool usesFusedDecoder() const;

 private:
  struct ChunkOutcome;
  /// Decodes one chunk and, when it succeeds, adopts its results and drops
  /// `advance` samples from the front of the buffer (at most what is there).
  void processChunkAndDecode(const std::vector<float>& chunk, size_t advance);
  /// The chunk loop; the decode lock is held.
  void runChunkLoop();
  void resetCachesLocked();
  void resetLocked();
  std::string tokenTextLocked() const;

  AppLogger logger_{"StreamingEOU"};
  const StreamingChunkSize chunkSize_;
  const int hopLength_ = 160;
  const bool debugFeatures_;
  AudioConverter audioConverter_;

  // Serialises decoding, loading, reset and clean-up. Recursive so that a
  // callback may call the recogniser.
  std::recursive_mutex decodeMutex_;
  // Only used with the decode lock held.
  AudioMelSpectrogram melProcessor_;

  mutable std::mutex m_;
  int processedChunks_ = 0;
  std::shared_ptr<platform::ml::Model> streamingEncoder_;
  std::shared_ptr<platform::ml::Model> decoder_;
  std::shared_ptr<platform::ml::Model> joint_;
  std::shared_ptr<RnntDecoder> rnntDecoder_;
  std::shared_ptr<const Tokenizer> tokenizer_;
  std::vector<float> audioBuffer_;
  std::vector<int64_t> accumulatedTokenIds_;
  std::vector<int64_t> accumulatedTokenTimestampsMs_;
  std::vector<std::string> accumulatedRawTokenStrings_;
  std::vector<int64_t> accumulatedEouTimestampsMs_;
  bool eouDetected_ = false;
  TextCallback eouCallback_;
  TextCallback partialCallback_;
  int eouDebounceMs_;
  std::optional<int64_t> eouFirstDetectedAt_;
  int64_t totalSamplesProcessed_ = 0;
  platform::ml::ModelConfiguration configuration_;
  std::vector<float> debugFeatureBuffer_;
  std::optional<platform::ml::MultiArray> preCache_;
  std::optional<platform::ml::MultiArray> cacheLastChannel_;
  std::optional<platform::ml::MultiArray> cacheLastTime_;
  std::optional<platform::ml::MultiArray> cacheLastChannelLen_;
};

}  // namespace sonavek

#pragma once

#include "Sonavek/ASR/Parakeet/ASRResult.hpp"
#include "Sonavek/Shared/Audio/AudioConverter.hpp"
#include "Sonavek/Shared/Download/ModelHub.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"
#include "Sonavek/Streaming/Nemotron/NemotronChunkSize.hpp"
#include "Sonavek/Streaming/Nemotron/NemotronStreamingConfig.hpp"
#include "Sonavek/Streaming/StreamingAsrManager.hpp"

#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelConfiguration.hpp"
#include "Platform/ML/MultiArray.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sonavek {

class NemotronMelExtractor;
class Tokenizer;

/// Live recognition on the English Nemotron 0.6B cache-aware RNN-T model.
/// Audio arrives in any pieces and is cut into fixed chunks
/// (`config().chunkSamples()`); each chunk's log-mel, with the last mel
/// frames of the previous chunk in front, runs through the int8 encoder with
/// its carried caches, and the encoder frames through a greedy RNN-T decode
/// (the fused decoder+joint when the folder has one, else the separate
/// networks; at most 10 symbols a frame). Tokens are timed on the 80 ms
/// encoder-frame grid from the last `reset()`.
///
/// A chunk is committed whole or not at all: caches, mel cache, decoder
/// state and tokens change only once every prediction of the chunk has
/// succeeded, so a failed chunk stays at the front of the buffer and its
/// retry decodes it once.
///
/// An actor: decoding, loading, reset and clean-up run one after another;
/// `appendAudio` and the getters never wait for a chunk being decoded. The
/// partial callback runs after each chunk that emitted, with the whole
/// trimmed text of the open utterance, without the state lock held.
class StreamingNemotronAsrManager final : public StreamingAsrManager {
 public:
  /// Without a configuration: compute units CPU and Neural Engine, low
  /// precision accumulation allowed. Loads nothing.
  explicit StreamingNemotronAsrManager(std::optional<platform::ml::ModelConfiguration> configuration = std::nullopt,
                                       std::optional<NemotronChunkSize> requestedChunkSize = std::nullopt);
  ~StreamingNemotronAsrManager() override;
  StreamingNemotronAsrManager(const StreamingNemotronAsrManager&) = delete;
  StreamingNemotronAsrManager& operator=(const StreamingNemotronAsrManager&) = delete;

  /// Loads a model folder: "metadata.json" when present (else the defaults
  /// of the requested chunk size, or the current configuration), the encoder
  /// "encoder/encoder_int8.mlmodelc", "decoder.mlmodelc", "joint.mlmodelc",
  /// the optional "decoder_joint.mlmodelc" and "tokenizer.json"; then the
  /// state reset and a probe that the encoder computes something. Every
  /// model of an earlier load is dropped first. An encoder whose "mel" input
  /// does not take the configuration's frames (a set made for another chunk
  /// size) is refused with `ASRError::processingFailed` naming both sizes.
  void loadModelsFrom(const std::filesystem::path& folder);
  /// Finds the chunk size's folder under `directory` (default: the model
  /// cache); downloads it unless every file the load reads is there.
  void loadModels(const std::optional<std::filesystem::path>& directory,
                  const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
                  const ModelHub::ProgressHandler& progressHandler = {});

  // StreamingAsrManager
  /// "Nemotron 0.6B (<chunkMs>ms)".
  std::string displayName() const override;
  void loadModels() override { loadModels(std::nullopt); }
  /// Converts to 16 kHz mono and queues; needs no models.
  void appendAudio(const platform::audio::PCMBuffer& buffer) override;
  /// Decodes every whole chunk in the buffer.
  void processBufferedAudio() override;
  /// Decodes every whole chunk, then the rest padded with zeros to a chunk,
  /// and closes the utterance: returns its text, keeps its timings for
  /// `lastFinishTokenTimings()`. The stream state carries on.
  std::string finish() override;
  /// Starts a new stream at time 0; models, configuration and callback stay.
  /// A failed state reset is logged, not thrown.
  void reset() override;
  void cleanup() noexcept override;
  void setPartialTranscriptCallback(PartialTranscriptCallback callback) override;
  void setPartialCallback(PartialTranscriptCallback callback) { setPartialTranscriptCallback(std::move(callback)); }
  /// The open utterance's text; empty without a tokenizer.
  std::string getPartialTranscript() override;

  /// Converts and appends as `appendAudio`, then decodes every whole chunk.
  /// Always returns the empty text.
  std::string process(const platform::audio::PCMBuffer& buffer);
  struct FinishResult {
    std::string text;
    std::vector<TokenTiming> timings;
  };
  FinishResult finishWithTokenTimings();
  /// The open utterance's timings.
  std::vector<TokenTiming> getTokenTimings() const;
  std::vector<TokenTiming> lastFinishTokenTimings() const;

  NemotronStreamingConfig config() const;
  platform::ml::ModelConfiguration mlConfiguration() const;
  std::optional<NemotronChunkSize> requestedChunkSize() const { return requestedChunkSize_; }

  /// Observers for tests and tools.
  int64_t processedChunks() const;
  int64_t absoluteFrameBase() const;
  size_t bufferedSampleCount() const;
  std::vector<int64_t> accumulatedTokenIds() const;
  bool hasFusedDecoder() const;
  std::optional<platform::ml::MultiArray> melCache() const;

  // ---- the chunk pipeline's array routines and decode loop ------------------
  // They read their inputs through the strides of axes 1 and 2 (axis 0 of
  // size 1) and return new contiguous float32 arrays.

  /// The encoder's "mel" input [1, melFeatures, totalMelFrames]: the kept
  /// frames first, the chunk's first (totalMelFrames − preEncodeCache)
  /// frames from `preEncodeCache` on, zeros elsewhere.
  static platform::ml::MultiArray prependMelCache(const platform::ml::MultiArray& mel,
                                                  const std::optional<platform::ml::MultiArray>& melCache,
                                                  int64_t melFeatures, int64_t totalMelFrames, int64_t preEncodeCache);
  /// The last min(F, preEncodeCache) frames of a [1, B, F] mel.
  static platform::ml::MultiArray extractMelCache(const platform::ml::MultiArray& mel, int64_t preEncodeCache);
  /// Frame t of a [1, D, T] array as [1, D, 1].
  static platform::ml::MultiArray extractEncoderStep(const platform::ml::MultiArray& encoded, int64_t timeIndex);
  /// Step 0 of a [1, H, U] decoder output as [1, H, 1].
  static platform::ml::MultiArray sliceDecoderOutput(const platform::ml::MultiArray& decoderOut);
  /// Index of the largest element in memory order (the lowest on a tie).
  static int64_t argmaxLogits(const platform::ml::MultiArray& logits);

  struct DecodeModels {
    std::shared_ptr<platform::ml::Model> decoder;
    std::shared_ptr<platform::ml::Model> joint;
    std::shared_ptr<platform::ml::Model> decoderJoint;  ///< preferred when present
  };
  struct DecodeState {
    int32_t token;
    platform::ml::MultiArray h;
    platform::ml::MultiArray c;
  };
  struct Emission {
    int64_t token;
    int64_t frame;  ///< frame of the chunk
  };
  /// Greedy decode of every frame of `encoded` ([1, D, T]) from `state`,
  /// which it advances; at most `maxSymbolsPerFrame` symbols a frame.
  static std::vector<Emission> decodeFrames(const DecodeModels& models, const platform::ml::MultiArray& encoded,
                                            DecodeState& state, int64_t blankIdx);
  static constexpr int maxSymbolsPerFrame = 10;

 private:
  struct StreamState {
    platform::ml::MultiArray cacheChannel;
    platform::ml::MultiArray cacheTime;
    platform::ml::MultiArray cacheLen;
    std::optional<platform::ml::MultiArray> melCache;
    platform::ml::MultiArray hState;
    platform::ml::MultiArray cState;
    int32_t lastToken = 0;
  };

  void clearModelsLocked();
  static StreamState freshState(const NemotronStreamingConfig& config);
  void resetStates();
  bool encoderProducesNonZeroOutput();
  /// Throws when the loaded encoder's "mel" input does not take the frames
  /// of `config`; `source` says where its chunk size came from.
  void checkEncoderChunk(const std::filesystem::path& folder, const NemotronStreamingConfig& config,
                         const std::string& source) const;
  void requireDecodingModels() const;
  void runWholeChunks();
  void processChunk(const std::vector<float>& samples);

  AppLogger logger_{"NemotronStreaming"};
  AudioConverter audioConverter_;
  const std::optional<NemotronChunkSize> requestedChunkSize_;

  std::recursive_mutex decodeMutex_;
  mutable std::mutex m_;
  std::shared_ptr<const NemotronMelExtractor> melExtractor_;
  std::shared_ptr<platform::ml::Model> encoder_;
  std::shared_ptr<platform::ml::Model> decoder_;
  std::shared_ptr<platform::ml::Model> joint_;
  std::shared_ptr<platform::ml::Model> decoderJoint_;
  std::shared_ptr<const Tokenizer> tokenizer_;
  NemotronStreamingConfig config_;
  std::vector<float> audioBuffer_;
  std::vector<int64_t> accumulatedTokenIds_;
  std::vector<TokenTiming> accumulatedTokenTimings_;
  int64_t absoluteFrameBase_ = 0;
  std::vector<TokenTiming> lastFinishTokenTimings_;
  std::optional<StreamState> state_;
  PartialTranscriptCallback partialCallback_;
  int64_t processedChunks_ = 0;
  platform::ml::ModelConfiguration mlConfiguration_;
};

}  // namespace sonavek

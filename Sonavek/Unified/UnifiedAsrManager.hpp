#pragma once

#include "Sonavek/ASR/Parakeet/SlidingWindow/TDT/ChunkProcessor.hpp"
#include "Sonavek/Shared/Audio/AudioConverter.hpp"
#include "Sonavek/Shared/Download/ModelHub.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"
#include "Sonavek/Streaming/StreamingAsrManager.hpp"
#include "Sonavek/Unified/UnifiedBatchLayout.hpp"
#include "Sonavek/Unified/UnifiedConfig.hpp"
#include "Sonavek/Unified/UnifiedEncoderPrecision.hpp"

#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelConfiguration.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace sonavek {

class Tokenizer;
class UnifiedMelExtractor;
class UnifiedRnntDecoder;

/// Offline recognition on the Parakeet Unified 0.6B model: a recording is
/// cut into windows of just under 15 s overlapping by 2 s
/// (`UnifiedBatchLayout`), each window is encoded once and decoded greedily
/// from a fresh decoder state, and the windows' tokens are merged at the
/// seams with the long-audio merge. Plain text only.
///
/// Through the streaming interface it only collects audio; `finish()`
/// transcribes the whole collection and hands the text to the partial
/// callback once.
///
/// An actor: transcription, loading, reset and clean-up run one after
/// another; `appendAudio` and the getters never wait for a transcription.
/// The callback runs without the state lock held and may call the recogniser.
class UnifiedAsrManager final : public StreamingAsrManager {
 public:
  /// Without a configuration: compute units CPU and Neural Engine, low
  /// precision accumulation allowed. Loads nothing.
  UnifiedAsrManager(std::optional<platform::ml::ModelConfiguration> configuration, UnifiedConfig config,
                    UnifiedEncoderPrecision encoderPrecision);
  ~UnifiedAsrManager() override;
  UnifiedAsrManager(const UnifiedAsrManager&) = delete;
  UnifiedAsrManager& operator=(const UnifiedAsrManager&) = delete;

  /// Loads the encoder of the precision, decoder, joint and "vocab.json".
  void loadModelsFrom(const std::filesystem::path& folder);
  /// Finds the model folder under `directory` (default: the model cache),
  /// downloads what is missing (variant "offline" or "offline-fp16") unless
  /// every file the load reads is there, then loads it.
  void loadModels(const std::optional<std::filesystem::path>& directory,
                  const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
                  const ModelHub::ProgressHandler& progressHandler = {});

  /// 16 kHz mono samples → text.
  std::string transcribe(const std::vector<float>& samples);
  /// The merged tokens behind `transcribe`: token id, global encoder frame,
  /// the joint's probability, duration 0.
  std::vector<ChunkToken> transcribeTokens(const std::vector<float>& samples);
  /// Converts the buffer to 16 kHz mono first.
  std::string transcribe(const platform::audio::PCMBuffer& buffer);

  // StreamingAsrManager
  std::string displayName() const override { return "Parakeet Unified 0.6B (offline 15s batch)"; }
  void loadModels() override { loadModels(std::nullopt); }
  void appendAudio(const platform::audio::PCMBuffer& buffer) override;
  /// Does nothing: the audio waits for `finish()`.
  void processBufferedAudio() override {}
  /// Transcribes all buffered audio; on success empties the buffer, keeps
  /// the text as the partial transcript, calls the callback and returns it.
  std::string finish() override;
  /// Empties the buffer and the last text, resets the decoder (its error is
  /// thrown). Models and callback stay.
  void reset() override;
  void cleanup() noexcept override;
  void setPartialTranscriptCallback(PartialTranscriptCallback callback) override;
  /// The text of the last successful `finish()`.
  std::string getPartialTranscript() override;

  const UnifiedConfig& config() const { return config_; }
  UnifiedEncoderPrecision encoderPrecision() const { return encoderPrecision_; }
  const UnifiedBatchLayout& layout() const { return layout_; }
  platform::ml::ModelConfiguration mlConfiguration() const;
  void setMlConfiguration(const platform::ml::ModelConfiguration& configuration);
  size_t bufferedSampleCount() const;

 private:
  std::vector<ChunkToken> transcribeWindow(const std::vector<float>& samples, int64_t chunkStart, int64_t chunkEnd);
  void resetLocked();

  AppLogger logger_{"UnifiedOffline"};
  const UnifiedConfig config_;
  const UnifiedEncoderPrecision encoderPrecision_;
  const UnifiedBatchLayout layout_;
  AudioConverter audioConverter_;

  // Serialises transcription, loading, reset and clean-up; recursive so that
  // the callback may call the recogniser.
  std::recursive_mutex decodeMutex_;
  mutable std::mutex m_;
  std::shared_ptr<platform::ml::Model> encoder_;
  std::shared_ptr<platform::ml::Model> decoder_;
  std::shared_ptr<platform::ml::Model> jointDecision_;
  std::shared_ptr<UnifiedRnntDecoder> rnntDecoder_;
  std::shared_ptr<const Tokenizer> tokenizer_;
  std::shared_ptr<const UnifiedMelExtractor> melFrontEnd_;
  std::vector<float> bufferedSamples_;
  std::string lastTranscript_;
  PartialTranscriptCallback partialCallback_;
  platform::ml::ModelConfiguration mlConfiguration_;
};

}  // namespace sonavek

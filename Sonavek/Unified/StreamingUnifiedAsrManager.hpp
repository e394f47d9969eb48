#pragma once

#include "Sonavek/ASR/Parakeet/ASRResult.hpp"
#include "Sonavek/Shared/Audio/AudioConverter.hpp"
#include "Sonavek/Shared/Download/ModelHub.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"
#include "Sonavek/Streaming/StreamingAsrManager.hpp"
#include "Sonavek/Unified/UnifiedConfig.hpp"
#include "Sonavek/Unified/UnifiedEncoderPrecision.hpp"
#include "Sonavek/Unified/UnifiedStreamingWindower.hpp"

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

/// Live recognition on the Parakeet Unified 0.6B model. Audio arrives in any
/// pieces; the streaming encoder runs on overlapping windows of left
/// context, chunk and look-ahead (`UnifiedConfig`, planned by
/// `UnifiedStreamingWindower`), and of every window only the frames not yet
/// decoded and not held back as look-ahead go through the greedy decoder,
/// whose state carries over from window to window. Tokens are timed on the
/// 80 ms encoder-frame grid.
///
/// An actor: decoding, loading, reset and clean-up run one after another;
/// `appendAudio` and the getters never wait for a window being decoded. The
/// partial callback runs after each window that emitted, with the whole
/// trimmed text, without the state lock held; it may call the recogniser.
///
/// A window whose decoding fails leaves the decoded-frame mark where it was,
/// so the next window (whose left context holds those frames) decodes them.
class StreamingUnifiedAsrManager final : public StreamingAsrManager {
 public:
  /// Without a configuration: compute units CPU and Neural Engine, low
  /// precision accumulation allowed. Loads nothing.
  StreamingUnifiedAsrManager(std::optional<platform::ml::ModelConfiguration> configuration, UnifiedConfig config,
                             UnifiedEncoderPrecision encoderPrecision);
  ~StreamingUnifiedAsrManager() override;
  StreamingUnifiedAsrManager(const StreamingUnifiedAsrManager&) = delete;
  StreamingUnifiedAsrManager& operator=(const StreamingUnifiedAsrManager&) = delete;

  /// Loads the streaming encoder of the geometry and precision, decoder,
  /// joint and "vocab.json" from a folder.
  void loadModelsFrom(const std::filesystem::path& folder);
  /// Finds the model folder under `directory` (default: the model cache),
  /// downloads what is missing (variant "fp16", or none, plus the encoder
  /// file) unless every file the load reads is there, then loads it.
  void loadModels(const std::optional<std::filesystem::path>& directory,
                  const std::optional<platform::ml::ModelConfiguration>& configuration = std::nullopt,
                  const ModelHub::ProgressHandler& progressHandler = {});

  // StreamingAsrManager
  /// "Parakeet Unified 0.6B (<latencyMs>ms)".
  std::string displayName() const override;
  void loadModels() override { loadModels(std::nullopt); }
  /// Converts to 16 kHz mono and queues; needs no models.
  void appendAudio(const platform::audio::PCMBuffer& buffer) override;
  /// Decodes every window the buffered audio completes.
  void processBufferedAudio() override;
  /// Decodes what is left, the held-back look-ahead included, and returns
  /// the trimmed transcript. The stream stays closed until `reset()`.
  std::string finish() override;
  /// Starts a new stream at sample 0; models and callback stay. The
  /// decoder's reset error is thrown after everything else was cleared.
  void reset() override;
  void cleanup() noexcept override;
  void setPartialTranscriptCallback(PartialTranscriptCallback callback) override;
  /// The running transcript, trimmed of blanks (Unicode spaces and tabs).
  std::string getPartialTranscript() override;

  /// The timings not yet taken, emptying the list.
  std::vector<TokenTiming> consumeTokenTimings();
  /// The same list, taken and grouped into words.
  std::vector<WordTiming> consumeWordTimings();

  const UnifiedConfig& config() const { return config_; }
  UnifiedEncoderPrecision encoderPrecision() const { return encoderPrecision_; }
  platform::ml::ModelConfiguration mlConfiguration() const;

  /// Observers for tests and tools.
  int64_t processedChunks() const;
  UnifiedStreamingWindower windower() const;
  int64_t samplesGlobalStart() const;
  size_t bufferedSampleCount() const;
  std::vector<int64_t> accumulatedTokenIds() const;

 private:
  void runWindows(bool isFinal);
  void processWindow(const UnifiedStreamingWindower::Plan& plan);
  void trimSamplesLocked();

  AppLogger logger_{"UnifiedStreaming"};
  const UnifiedConfig config_;
  const UnifiedEncoderPrecision encoderPrecision_;
  AudioConverter audioConverter_;

  std::recursive_mutex decodeMutex_;
  mutable std::mutex m_;
  std::shared_ptr<platform::ml::Model> encoder_;
  std::shared_ptr<platform::ml::Model> decoder_;
  std::shared_ptr<platform::ml::Model> jointDecision_;
  std::shared_ptr<const UnifiedMelExtractor> melFrontEnd_;
  std::shared_ptr<const Tokenizer> tokenizer_;
  std::vector<float> samples_;
  int64_t samplesGlobalStart_ = 0;
  UnifiedStreamingWindower windower_;
  std::shared_ptr<UnifiedRnntDecoder> rnntDecoder_;
  std::vector<int64_t> accumulatedTokenIds_;
  std::string transcriptCache_;
  std::vector<TokenTiming> pendingTokenTimings_;
  PartialTranscriptCallback partialCallback_;
  int64_t processedChunks_ = 0;
  platform::ml::ModelConfiguration mlConfiguration_;
};

}  // namespace sonavek

#pragma once

#include "Sonavek/ASR/Parakeet/ASRConfig.hpp"
#include "Sonavek/ASR/Parakeet/ASRResult.hpp"
#include "Sonavek/ASR/Parakeet/AsrModelVersion.hpp"
#include "Sonavek/ASR/Parakeet/AsrModels.hpp"
#include "Sonavek/ASR/Parakeet/ParakeetVocabulary.hpp"
#include "Sonavek/ASR/Parakeet/ProgressEmitter.hpp"
#include "Sonavek/ASR/Parakeet/TDT/Decoder/TdtDecoderState.hpp"
#include "Sonavek/ASR/Parakeet/TDT/Decoder/TdtHypothesis.hpp"
#include "Sonavek/ASR/Parakeet/TDT/Decoder/TokenLanguageFilter.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"
#include "Sonavek/Shared/Audio/AudioConverter.hpp"

#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelConfiguration.hpp"
#include "Platform/ML/MultiArray.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

namespace platform::audio {
class PCMBuffer;
}

namespace sonavek {

class AudioSampleSource;

/// The batch recogniser of a Parakeet TDT model set.
///
/// Routing: a file longer than `config.streamingThreshold` samples (at the
/// recognition rate) is converted into a memory-mapped temporary file and
/// transcribed chunk by chunk; any other file or buffer is converted into
/// memory. In memory, up to one model window (240,000 samples) is decoded in
/// one pass, longer audio chunk by chunk on a pool of worker clones.
///
/// An actor: its state is guarded by one mutex that is never held across a
/// model prediction, a decode or a call into another object, so a clone pool
/// can use this actor as its worker 0 while the chunked call that built the
/// pool waits. Transcriptions are blocking calls; each takes a stop token and
/// throws `platform::CancellationError` once it is requested.
///
/// Several operations are virtual so that tests can replace the model work.
class AsrManager {
 public:
  using ModelPtr = std::shared_ptr<platform::ml::Model>;
  using ProgressHandler = std::function<void(double)>;

  /// One decoded window: the hypothesis and the encoder's valid frame count.
  struct InferenceResult {
    TdtHypothesis hypothesis;
    int encoderSequenceLength = 0;
  };

  struct DuplicateRemoval {
    std::vector<int> deduped;
    int removedCount = 0;
    bool operator==(const DuplicateRemoval&) const = default;
  };

  /// Creates the actor; with a model set it is installed at once (without the
  /// load log lines). Starts two background tasks: prewarming the shared
  /// model-array pool and opening a progress session. Never fails.
  explicit AsrManager(ASRConfig config = ASRConfig::defaultConfig(),
                      std::optional<AsrModels> models = std::nullopt);
  virtual ~AsrManager();
  AsrManager(const AsrManager&) = delete;
  AsrManager& operator=(const AsrManager&) = delete;

  // Models (shared with the model set they came from and with every clone).
  ModelPtr preprocessorModel() const;
  void setPreprocessorModel(ModelPtr model);
  ModelPtr encoderModel() const;
  void setEncoderModel(ModelPtr model);
  ModelPtr decoderModel() const;
  void setDecoderModel(ModelPtr model);
  ModelPtr jointModel() const;
  void setJointModel(ModelPtr model);
  std::optional<AsrModels> asrModels() const;
  void setAsrModels(std::optional<AsrModels> models);

  /// 1 for `tdtCtc110m`, otherwise 2 (also without a model set).
  int decoderLayerCount() const;
  std::optional<AsrModelVersion> modelVersion() const;
  int parallelChunkConcurrency() const { return config_.parallelChunkConcurrency; }
  bool melChunkContext() const { return config_.melChunkContext; }
  bool dualDecodeArbitration() const { return config_.dualDecodeArbitration; }

  /// The installed set's vocabulary; empty until one is installed.
  Vocabulary vocabulary() const;
  void setVocabulary(Vocabulary vocabulary);
  /// Made on first read with no output backings, then reused.
  platform::ml::PredictionOptions predictionOptions();
  void setPredictionOptions(platform::ml::PredictionOptions options);

  const ASRConfig& config() const { return config_; }

  /// A new actor with this one's settings and model set, sharing its model
  /// objects; absent when no set is installed. A clone does not warm the
  /// shared model-array pool again.
  virtual std::shared_ptr<AsrManager> makeWorkerClone() const;
  /// The open progress stream, or a new one (starting with 0.0).
  ProgressEmitter::Stream transcriptionProgressStream();
  virtual bool isAvailable() const;
  /// Installs a model set, replacing any earlier one. Does not fail.
  void loadModels(const AsrModels& models);

  // Model inputs.
  platform::ml::MultiArray createScalarArray(int64_t value, const platform::ml::Shape& shape,
                                             platform::ml::ArrayDataType dataType) const;
  /// "audio_signal" (a pooled [1, N] float array holding the samples) and
  /// "audio_length" (int32 [1]: `actualLength`, or N when absent).
  virtual platform::ml::DictionaryFeatureProvider preparePreprocessorInput(
      const std::vector<float>& samples, std::optional<int> actualLength);
  platform::ml::DictionaryFeatureProvider createFeatureProvider(
      const std::vector<std::pair<std::string, platform::ml::MultiArray>>& features) const;

  /// Empties the shared model-array pool in the background; returns at once.
  void reset();
  /// Drops the model set and models (configuration and vocabulary stay) and
  /// empties the shared model-array pool in the background.
  void cleanup();

  /// Runs the TDT decoder of the installed version on one window's encoder output.
  virtual TdtHypothesis tdtDecodeWithTimings(const platform::ml::MultiArray& encoderOutput,
                                             int encoderSequenceLength, int actualAudioFrames,
                                             const std::vector<float>& originalAudioSamples,
                                             TdtDecoderState& decoderState, int contextFrameAdjustment,
                                             bool isLastChunk, int globalFrameOffset,
                                             std::optional<Language> language,
                                             std::optional<int> emitTokensAfterGlobalFrame,
                                             std::optional<int> initialTimeIndexOverride,
                                             std::stop_token stop = {});

  // Entry points.
  ASRResult transcribe(const platform::audio::PCMBuffer& buffer, TdtDecoderState& decoderState,
                       std::optional<Language> language = std::nullopt, std::stop_token stop = {});
  ASRResult transcribe(const std::filesystem::path& url, TdtDecoderState& decoderState,
                       std::optional<Language> language = std::nullopt, std::stop_token stop = {});
  /// The disk-backed road; the decoder state is not used.
  virtual ASRResult transcribeDiskBacked(const std::filesystem::path& url, TdtDecoderState& decoderState,
                                         std::optional<Language> language = std::nullopt,
                                         std::stop_token stop = {});
  ASRResult transcribe(const std::vector<float>& samples, TdtDecoderState& decoderState,
                       std::optional<Language> language = std::nullopt, std::stop_token stop = {});

  /// The sample road's transcription: one padded window up to 240,000
  /// samples (updating the decoder state), the chunk processor above.
  ASRResult transcribeWithState(const std::vector<float>& samples, TdtDecoderState& decoderState,
                                std::optional<Language> language = std::nullopt, std::stop_token stop = {});

  /// Inference of one window of padded audio.
  virtual InferenceResult executeMLInferenceWithTimings(
      const std::vector<float>& paddedAudio, std::optional<int> originalLength,
      std::optional<int> actualAudioFrames, TdtDecoderState& decoderState, int contextFrameAdjustment,
      bool isLastChunk, int globalFrameOffset, std::optional<Language> language,
      std::optional<int> emitTokensAfterGlobalFrame, std::optional<int> initialTimeIndexOverride,
      std::stop_token stop = {});

  platform::ml::MultiArray extractFeatureValue(const platform::ml::FeatureProvider& provider,
                                               const std::string& key, const std::string& errorMessage) const;
  /// Arrays by key; throws `ASRError.processingFailed` ("Missing " + suffix)
  /// at the first missing key.
  std::map<std::string, platform::ml::MultiArray> extractFeatureValues(
      const platform::ml::FeatureProvider& provider,
      const std::vector<std::pair<std::string, std::string>>& keys) const;

  /// Samples padded with zeros to the next multiple of 1,280 when allowed and
  /// that multiple is at most 239,360; the samples and the aligned length.
  static std::pair<std::vector<float>, int> frameAlignedAudio(std::vector<float> samples, bool allowAlignment);
  /// Frames a window decodes: `actualAudioFrames`, else ceil(length / 1280)
  /// of `originalLength` (or `paddedLength`).
  static int framesToDecode(std::optional<int> actualAudioFrames, std::optional<int> originalLength,
                            size_t paddedLength);

  // Token processing.
  std::string normalizedTimingToken(const std::string& piece) const;
  std::string convertTokensToText(const std::vector<int>& tokenIds) const;
  std::vector<TokenTiming> createTokenTimings(const std::vector<int>& tokenIds, const std::vector<int>& timestamps,
                                              const std::vector<float>& confidences,
                                              const std::vector<int>& tokenDurations) const;
  float calculateConfidence(int tokenCount, bool isEmpty, const std::vector<float>& tokenConfidences) const;
  DuplicateRemoval removeDuplicateTokenSequence(const std::vector<int>& previous, const std::vector<int>& current,
                                                int maxOverlap) const;

  /// The emission delay in frames from `TDT_EMISSION_DELAY_FRAMES` (1 when
  /// unset or not an integer).
  static int emissionDelayFrames();

 protected:
  /// The callback the chunk processor reports through; holds the progress
  /// emitter weakly, so it does nothing once the actor is gone.
  ProgressHandler progressReporter() const;
  const AppLogger& logger() const { return logger_; }

 private:
  /// The creation above; `prewarmSharedPool` false for worker clones.
  AsrManager(ASRConfig config, std::optional<AsrModels> models, bool prewarmSharedPool);
  void installLocked(const AsrModels& models);
  std::shared_ptr<const Vocabulary> vocabularySnapshot() const;
  ASRResult runChunked(std::shared_ptr<const AudioSampleSource> source, int64_t totalSamples,
                       std::chrono::steady_clock::time_point startTime, std::optional<Language> language,
                       std::stop_token stop);

  AppLogger logger_{"ASR"};
  const ASRConfig config_;
  AudioConverter audioConverter_;
  std::shared_ptr<ProgressEmitter> progressEmitter_ = std::make_shared<ProgressEmitter>();

  mutable std::mutex m_;
  ModelPtr preprocessorModel_;
  ModelPtr encoderModel_;
  ModelPtr decoderModel_;
  ModelPtr jointModel_;
  std::optional<AsrModels> asrModels_;
  std::shared_ptr<const Vocabulary> vocabulary_ = std::make_shared<const Vocabulary>();
  std::optional<platform::ml::PredictionOptions> predictionOptions_;
};

}  // namespace sonavek

#pragma once

#include "Platform/Audio/PCMBuffer.hpp"
#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/Model.hpp"
#include "Platform/ML/MultiArray.hpp"
#include "Sonavek/Shared/Audio/AudioConverter.hpp"
#include "Sonavek/Shared/Download/DownloadProgress.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"
#include "Sonavek/Shared/ML/ANEMemoryOptimizer.hpp"
#include "Sonavek/VAD/VadError.hpp"
#include "Sonavek/VAD/VadTypes.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace sonavek {

/// The voice activity detector: a small recurrent model gives the speech
/// probability of every 4096-sample chunk (256 ms) of 16 kHz mono audio and
/// the state for the next chunk. Whole audio is run chunk by chunk with the
/// state carried along; single chunks take a state the caller keeps, which
/// is how streaming detection works. Segmentation turns a recording's
/// probabilities into padded speech segments; streaming detection turns one
/// chunk at a time into speech-start and speech-end events.
///
/// The detector keeps no per-stream state, so one detector may serve
/// several streams and threads at once; its model calls run one at a time
/// (they share three pooled input arrays).
class VadManager {
 public:
  using ProgressHandler = std::function<void(const DownloadProgress&)>;

  static constexpr int chunkSize = 4096;
  static constexpr int sampleRate = 16000;

  /// Loads the model from the model cache under the default base folder
  /// (the application-support folder's "Sonavek"), downloading it when
  /// missing. Load errors reach the caller unchanged;
  /// `VadError::modelLoadingFailed` when the loaded set lacks the model.
  explicit VadManager(VadConfig config = VadConfig::defaultConfig(), ProgressHandler progressHandler = {});
  /// The same with a base folder of the caller's ("<base>/Models/...").
  VadManager(VadConfig config, const std::filesystem::path& modelDirectory, ProgressHandler progressHandler = {});
  /// Takes a loaded model.
  VadManager(VadConfig config, std::shared_ptr<platform::ml::Model> vadModel);

  VadManager(const VadManager&) = delete;
  VadManager& operator=(const VadManager&) = delete;

  bool isAvailable() const { return vadModel_ != nullptr; }
  const VadConfig& config() const { return config_; }
  const VadConfig& currentConfig() const { return config_; }

  /// Whole audio: a file (decoded and converted to 16 kHz mono), a PCM
  /// buffer (converted), or 16 kHz mono samples. One result per chunk of
  /// 4096 samples (the last one holds the rest); empty audio gives none,
  /// with or without a model.
  std::vector<VadResult> process(const std::filesystem::path& file);
  std::vector<VadResult> process(const platform::audio::PCMBuffer& buffer);
  std::vector<VadResult> process(std::span<const float> samples);

  /// One chunk, cut or extended (with copies of its last sample; an empty
  /// chunk is 4096 zeros) to 4096 samples; its last 64 samples become the
  /// next context. Without a state, `VadState::initial()`.
  /// Throws `VadError::notInitialized` without a model and
  /// `VadError::modelProcessingFailed` when the model call fails.
  VadResult processChunk(std::span<const float> chunk, const std::optional<VadState>& inputState = std::nullopt);

  // Speech segmentation.

  /// Runs the detector over the samples, then segments the results.
  std::vector<VadSegment> segmentSpeech(std::span<const float> samples,
                                        const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig());
  /// Segments per-chunk results of audio `totalSamples` long; empty for no
  /// results or no samples.
  std::vector<VadSegment> segmentSpeech(const std::vector<VadResult>& results, int64_t totalSamples,
                                        const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig()) const;
  /// The samples of each segment, in order.
  std::vector<std::vector<float>> segmentSpeechAudio(
      std::span<const float> samples, const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig());

  /// The speech ranges [start, end) in samples of one probability per
  /// 4096-sample chunk, padded and clamped to the audio length.
  static std::vector<std::pair<int64_t, int64_t>> detectSpeechSampleRanges(const std::vector<float>& probabilities,
                                                                          int64_t audioLengthSamples, float threshold,
                                                                          const VadSegmentationConfig& config);

  // Streaming detection.

  static VadStreamState makeStreamState() { return VadStreamState::initial(); }
  /// Runs one chunk and reports at most one event. The stream advances by
  /// the chunk's own length (callers pass 4096-sample chunks; the model sees
  /// at most 4096). Event times are seconds rounded to `timeResolution`
  /// decimal places, present only with `returnSeconds`. A failure leaves the
  /// caller's state as it was.
  VadStreamResult processStreamingChunk(std::span<const float> chunk, const VadStreamState& state,
                                        const VadSegmentationConfig& config = VadSegmentationConfig::defaultConfig(),
                                        bool returnSeconds = false, int timeResolution = 1);
  /// The streaming rules for one chunk of `chunkLength` samples whose
  /// probability is known; `outputState` becomes the new model state.
  static VadStreamResult streamStep(const VadStreamState& state, float probability, int64_t chunkLength,
                                    VadState outputState, float speechThreshold, const VadSegmentationConfig& config,
                                    bool returnSeconds, int timeResolution);

  /// The model output named exactly like one of `names` (in list order),
  /// else the first feature (in name order) whose lower-case name contains
  /// a lower-cased name; only multi-arrays count.
  static std::optional<platform::ml::MultiArray> featureValue(const platform::ml::FeatureProvider& features,
                                                             const std::vector<std::string>& names);

  /// "<application support>/Sonavek".
  static std::filesystem::path getDefaultBaseDirectory();

 private:
  struct ModelOutput {
    float probability;
    std::vector<float> hiddenState;
    std::vector<float> cellState;
  };

  void loadUnifiedModel(const std::optional<std::filesystem::path>& baseDirectory,
                        const ProgressHandler& progressHandler);
  void loadTimed(const std::optional<std::filesystem::path>& baseDirectory, const ProgressHandler& progressHandler);
  ModelOutput processUnifiedModel(std::span<const float> chunk, const VadState& inputState,
                                  const platform::ml::Model& model);
  std::vector<VadResult> processAudioSamples(std::span<const float> samples);

  AppLogger logger_{"VadManager"};
  VadConfig config_;
  AudioConverter audioConverter_;
  ANEMemoryOptimizer memoryOptimizer_;
  std::shared_ptr<platform::ml::Model> vadModel_;
  /// The three pooled input arrays serve one model call at a time.
  std::mutex modelCallLock_;
};

}  // namespace sonavek

#pragma once

#include "Sonavek/Diarizer/Core/DiarizerTimeline.hpp"
#include "Sonavek/Diarizer/Core/DiarizerTimelineConfig.hpp"
#include "Sonavek/Diarizer/Sortformer/Offline/OfflineSortformerConfig.hpp"
#include "Sonavek/Diarizer/Sortformer/Offline/OfflineSortformerModels.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace sonavek {

class AudioMelSpectrogram;

/// Diarizes a whole recording in fixed 30.72 s windows of one log-mel
/// spectrogram, renumbering each window's speaker columns to the frames
/// gathered so far before averaging the shared frames, and returns one
/// finished timeline. One lock serialises model installation and runs.
class OfflineSortformerDiarizer {
 public:
  /// An absent timeline configuration becomes the default for the model's
  /// speakers and frame duration.
  explicit OfflineSortformerDiarizer(OfflineSortformerConfig config = OfflineSortformerConfig::offlineV2_1(),
                                     std::optional<DiarizerTimelineConfig> timelineConfig = std::nullopt);
  ~OfflineSortformerDiarizer();
  OfflineSortformerDiarizer(const OfflineSortformerDiarizer&) = delete;
  OfflineSortformerDiarizer& operator=(const OfflineSortformerDiarizer&) = delete;

  bool isAvailable() const;
  const OfflineSortformerConfig& config() const { return config_; }

  void initialize(const std::filesystem::path& modelPath, platform::ml::ComputeUnits computeUnits);
  void initializeFromHuggingFace(platform::ml::ComputeUnits computeUnits,
                                 const ModelHub::ProgressHandler& progressHandler = {});
  void initialize(OfflineSortformerModels models);

  /// Mono samples at `sourceSampleRate` (absent: already 16 kHz). Throws
  /// `SortformerError::notInitialized` without models; empty audio gives an
  /// empty timeline.
  std::unique_ptr<DiarizerTimeline> processComplete(std::span<const float> samples,
                                                    std::optional<double> sourceSampleRate = std::nullopt);
  /// Decodes and converts the file (outside the lock), then as above.
  std::unique_ptr<DiarizerTimeline> processComplete(const std::filesystem::path& audioFileURL);

 private:
  std::vector<float> normalizeSamples(std::span<const float> samples, std::optional<double> sourceSampleRate) const;

  AppLogger logger_{"OfflineSortformerDiarizer"};
  OfflineSortformerConfig config_;
  DiarizerTimelineConfig timelineConfig_;
  std::unique_ptr<AudioMelSpectrogram> melSpectrogram_;
  mutable std::mutex lock_;
  std::optional<OfflineSortformerModels> models_;
};

}  // namespace sonavek

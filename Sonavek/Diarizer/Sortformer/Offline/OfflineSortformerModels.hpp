#pragma once

#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelConfiguration.hpp"
#include "Platform/ML/MultiArray.hpp"
#include "Sonavek/Diarizer/Sortformer/Offline/OfflineSortformerConfig.hpp"
#include "Sonavek/Shared/Download/ModelHub.hpp"
#include "Sonavek/Shared/ML/ANEMemoryOptimizer.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

namespace sonavek {

/// The offline Sortformer model with its two input arrays ("mel" float32
/// [1, 128, 3072], feature-major, and "mel_length" int32 [1]), allocated
/// once and refilled for every window. One value runs one window at a time
/// (the diarizer's lock sees to it).
class OfflineSortformerModels {
 public:
  /// Allocates "mel" then "mel_length" (aligned, zero-filled); allocation
  /// errors propagate.
  OfflineSortformerModels(const OfflineSortformerConfig& config, std::shared_ptr<platform::ml::Model> main,
                          double compilationDuration);

  /// Loads a compiled folder (a path ending in ".mlmodelc") directly and
  /// compiles anything else first. Errors propagate unchanged.
  static OfflineSortformerModels load(const OfflineSortformerConfig& config, const std::filesystem::path& modelPath,
                                      platform::ml::ComputeUnits computeUnits);
  /// Loads the precision's offline bundle of the Sortformer repository
  /// through the model hub (fetching what is missing, one purge and retry),
  /// under `cacheDirectory` or the model cache root. Throws
  /// `SortformerError::modelLoadFailed` when the hub loaded no such model.
  static OfflineSortformerModels loadFromHuggingFace(const OfflineSortformerConfig& config,
                                                     const std::optional<std::filesystem::path>& cacheDirectory,
                                                     platform::ml::ComputeUnits computeUnits,
                                                     const ModelHub::ProgressHandler& progressHandler = {},
                                                     std::stop_token stop = {});

  /// Runs one window: the first min(3072, validMelFrames) frames of
  /// `melTimeMajor` (128 values a frame) transposed into "mel" with zeros
  /// after them, their count in "mel_length". Returns "speaker_preds"
  /// flattened; throws `SortformerError::inferenceFailed("Missing
  /// speaker_preds")` without it. Prediction errors propagate.
  std::vector<float> runOffline(std::span<const float> melTimeMajor, int64_t validMelFrames);

  const std::shared_ptr<platform::ml::Model>& mainModel() const { return mainModel_; }
  double compilationDuration() const { return compilationDuration_; }
  const OfflineSortformerConfig& config() const { return config_; }
  const platform::ml::MultiArray& melArray() const { return melArray_; }
  const platform::ml::MultiArray& melLengthArray() const { return melLengthArray_; }

 private:
  std::shared_ptr<platform::ml::Model> mainModel_;
  double compilationDuration_ = 0;
  OfflineSortformerConfig config_;
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
  platform::ml::MultiArray melArray_;
  platform::ml::MultiArray melLengthArray_;
};

}  // namespace sonavek

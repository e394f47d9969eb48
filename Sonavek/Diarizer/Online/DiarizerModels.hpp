#pragma once

#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelConfiguration.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

namespace sonavek {

/// The online diarizer's loaded model pair: the segmentation model (up to
/// three local speakers per frame of a 10 s window) and the speaker-embedding
/// model, with the seconds their preparation took.
struct DiarizerModels {
  std::shared_ptr<platform::ml::Model> segmentationModel;
  std::shared_ptr<platform::ml::Model> embeddingModel;
  double compilationDuration = 0;

  /// "pyannote_segmentation.mlmodelc" and "wespeaker_v2.mlmodelc".
  static const std::set<std::string>& requiredModelNames();
  /// The diarizer repository's folder in the model cache.
  static std::filesystem::path defaultModelsDirectory();
  /// CPU and Neural Engine when `CI` is set (even empty), else all units;
  /// low-precision accumulation allowed.
  static platform::ml::ModelConfiguration defaultConfiguration();
  /// Loads the pair from two compiled model folders, segmentation first;
  /// nothing is downloaded or compiled. Loading errors pass unchanged.
  static DiarizerModels load(const std::filesystem::path& localSegmentationModel,
                             const std::filesystem::path& localEmbeddingModel,
                             std::optional<platform::ml::ModelConfiguration> configuration = std::nullopt);
};

}  // namespace sonavek

/*
 * Loads the offline Sortformer model and runs it one window at a time. Both loaders time
 * themselves, either from a path (compiling first when needed) or through the model hub, and pass
 * the model and that duration to the constructor. The constructor allocates the "mel" and
 * "mel_length" input arrays once. runOffline transposes each window's time-major mel frames into
 * "mel", zero-fills the rest, writes the frame count and returns the flattened "speaker_preds"
 * output. Because those arrays are reused, calls on one value must not overlap.
 */
#include "Sonavek/Diarizer/Sortformer/Offline/OfflineSortformerModels.hpp"

#include "Platform/Core/NumberText.hpp"
#include "Sonavek/Diarizer/Sortformer/SortformerError.hpp"
#include "Sonavek/Shared/Catalogue/Repo.hpp"
#include "Sonavek/Shared/Logging/AppLogger.hpp"
#include "Sonavek/Shared/Logging/SystemInfo.hpp"
#include "Sonavek/Shared/ML/MLModelConfigurationUtils.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

namespace sonavek {

namespace {
namespace ml = platform::ml;

// Built on first use; function-local static initialisation is thread-safe in C++11 and later.
const AppLogger& offlineSortformerModelsLogger() {
  static const AppLogger logger("OfflineSortformerModels");
  return logger;
}

// Seconds elapsed on the monotonic clock, so wall-clock changes cannot skew the logged load
// durations.
double offlineSecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
}  // namespace

OfflineSortformerModels::OfflineSortformerModels(const OfflineSortformerConfig& config,
                                                 std::shared_ptr<platform::ml::Model> main,
                                                 double compilationDuration)
    : mainModel_(std::move(main)),
      compilationDuration_(compilationDuration),
      config_(config),
      memoryOptimizer_(std::make_shared<ANEMemoryOptimizer>()) {
  // Shape [1, melFeatures, windowMelFrames()] is feature-major, so runOffline writes each mel bin
  // as one contiguous row of T frames.
  melArray_ = memoryOptimizer_->createAlignedArray({1, config.melFeatures, config.windowMelFrames()},
                                                   ml::ArrayDataType::float32);
  melLengthArray_ = memoryOptimizer_->createAlignedArray({1}, ml::ArrayDataType::int32);
}

OfflineSortformerModels OfflineSortformerModels::load(const OfflineSortformerConfig& config,
                                                      const std::filesystem::path& modelPath,
                                                      platform::ml::ComputeUnits computeUnits) {
  const auto start = std::chrono::steady_clock::now();
  // Only the extension decides: any other path is compiled into a folder whose parent is removed
  // after the load, whether the load succeeds or fails.
  const bool compiled = modelPath.extension() == ".mlmodelc";
  const std::filesystem::path folder = compiled ? modelPath : ml::compileModel(modelPath);
  ml::ModelConfiguration configuration;
  configuration.computeUnits = computeUnits;
  std::shared_ptr<ml::Model> main;
  try {
    main = ml::Model::load(folder, configuration);
  } catch (...) {
    if (!compiled) {
      std::error_code ec;
      // Uses the error_code overload so that a failed removal cannot replace the load error being
      // rethrown.
      std::filesystem::remove_all(folder.parent_path(), ec);
    }
    throw;
  }
  // The loaded model keeps what it needs in memory: a compiled copy is a
  // temporary of this load.
  if (!compiled) {
    std::error_code ec;
    std::filesystem::remove_all(folder.parent_path(), ec);
  }
  // Includes compilation time when the model was compiled here; it is stored as
  // compilationDuration.
  const double elapsed = offlineSecondsSince(start);
  offlineSortformerModelsLogger().info("Loaded offline Sortformer model in " + platform::numtext::fixed(elapsed, 2) +
                                       "s (computeUnits=" + std::to_string(static_cast<int>(computeUnits)) + ")");
  return OfflineSortformerModels(config, std::move(main), elapsed);
}

OfflineSortformerModels OfflineSortformerModels::loadFromHuggingFace(
    const OfflineSortformerConfig& config, const std::optional<std::filesystem::path>& cacheDirectory,
    platform::ml::ComputeUnits computeUnits, const ModelHub::ProgressHandler& progressHandler, std::stop_token stop) {
  const AppLogger& log = offlineSortformerModelsLogger();
  const auto start = std::chrono::steady_clock::now();
  const std::filesystem::path directory =
      cacheDirectory ? *cacheDirectory : MLModelConfigurationUtils::defaultModelsDirectory();
  // The bundle name depends only on the configured precision.
  const std::string bundle = ModelNames::Sortformer::offlineBundle(config.precision);
  log.info("Downloading offline Sortformer model: " + bundle + "...");
  SystemInfo::logOnce(log);
  // The hub returns models keyed by name; only the entry under the bundle's name is used below.
  auto models = ModelHub::loadModels(Repo::sortformer, {bundle}, directory, computeUnits, bundle, progressHandler, stop);
  const auto found = models.find(bundle);
  // A missing key and a null model both count as a failed load.
  if (found == models.end() || !found->second)
    throw SortformerError::modelLoadFailed("Failed to load offline Sortformer model from HuggingFace");
  const double elapsed = offlineSecondsSince(start);
  log.info("Offline Sortformer model loaded from HuggingFace in " + platform::numtext::fixed(elapsed, 2) + "s");
  return OfflineSortformerModels(config, found->second, elapsed);
}

std::vector<float> OfflineSortformerModels::runOffline(std::span<const float> melTimeMajor, int64_t validMelFrames) {
  const int64_t T = config_.windowMelFrames(), F = config_.melFeatures;
  // Integer division, so a trailing partial frame of fewer than F values is ignored.
  const int64_t available = static_cast<int64_t>(melTimeMajor.size()) / F;
  // Example with T = 3072 and F = 128: 1000 frames supplied (128000 values) with validMelFrames
  // 2000 give n = 1000. A negative validMelFrames gives n = 0 and an all-zero window.
  const int64_t n = std::clamp<int64_t>(std::min(T, validMelFrames), 0, available);
  float* mel = melArray_.data<float>();
  // Feature-major: bin f of frame t at f × T + t; nothing of an earlier
  // window may stay behind the valid frames.
  for (int64_t f = 0; f < F; ++f) {
    float* row = mel + f * T;
    // Source index t·F + f (time-major) becomes f·T + t. For example, with F = 128, bin 5 of frame
    // 2 moves from 261 to 5·T + 2.
    for (int64_t t = 0; t < n; ++t) row[t] = melTimeMajor[size_t(t * F + f)];
    std::fill(row + n, row + T, 0.0f);
  }
  // n never exceeds T, so this count matches the non-zero columns written above.
  melLengthArray_.data<int32_t>()[0] = static_cast<int32_t>(n);
  const auto input = ml::DictionaryFeatureProvider::fromArrays({{"mel", melArray_}, {"mel_length", melLengthArray_}});
  const auto output = mainModel_->prediction(input);
  const auto preds = output.multiArray("speaker_preds");
  // An output present with another data type is rejected with the same error as a missing one.
  if (!preds || preds->dataType() != ml::ArrayDataType::float32)
    throw SortformerError::inferenceFailed("Missing speaker_preds");
  return preds->toFloats();
}

}  // namespace sonavek

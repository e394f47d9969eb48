#pragma once

#include "Platform/ML/Model.hpp"
#include "Platform/ML/ModelConfiguration.hpp"
#include "Platform/ML/MultiArray.hpp"
#include "Sonavek/Diarizer/Sortformer/SortformerConfig.hpp"
#include "Sonavek/Shared/Download/ModelHub.hpp"
#include "Sonavek/Shared/ML/ANEMemoryOptimizer.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

namespace sonavek {

/// The streaming Sortformer model (one network: a chunk of mel features and
/// the two memories in, speaker probabilities and the chunk's pre-encoder
/// embeddings out) with its six input arrays, allocated once and refilled in
/// place for every chunk. One value runs one chunk at a time (the diarizer's
/// lock sees to it).
///
/// Inputs: "chunk" float32 [1, chunkMelFrames, 128], "chunk_lengths",
/// "spkcache" float32 [1, spkcacheLen, 512], "spkcache_lengths", "fifo"
/// float32 [1, fifoLen, 512], "fifo_lengths" (int32 [1] each). Outputs are
/// read under their "_out" names first.
class SortformerModels {
 public:
  /// The chunk and memory sizes the model was exported with (output frames).
  struct EmbeddedConfig {
    int64_t chunkLen = 0;
    int64_t chunkLeftContext = 0;
    int64_t chunkRightContext = 0;
    int64_t fifoLen = 0;
    int64_t spkcacheLen = 0;
    bool operator==(const EmbeddedConfig&) const = default;
  };

  struct MainModelOutput {
    /// Probabilities of the cache frames, then the FIFO frames, then the
    /// chunk frames, numSpeakers a frame.
    std::vector<float> predictions;
    /// The chunk's pre-encoder embeddings, preEncoderDims a frame.
    std::vector<float> chunkEmbeddings;
    /// Valid output frames in `chunkEmbeddings`.
    int64_t chunkLength = 0;
  };

  /// Allocates the chunk, FIFO and cache arrays, then the three length
  /// arrays (zero-filled, aligned); allocation errors propagate.
  SortformerModels(const SortformerConfig& config, std::shared_ptr<platform::ml::Model> main,
                   double compilationDuration);

  /// Compiles the model package at `mainModelPath` and loads the result with
  /// `computeUnits` (else the recommended units). Errors propagate unchanged.
  static SortformerModels load(const SortformerConfig& config, const std::filesystem::path& mainModelPath,
                               std::optional<platform::ml::ComputeUnits> computeUnits = std::nullopt);
  /// Loads the configuration's bundle through the model hub (fetching what
  /// is missing, one purge and retry), from `cacheDirectory` or the model
  /// cache root. Throws `SortformerError::modelLoadFailed` for a
  /// configuration without a variant or a bundle the hub did not load.
  static SortformerModels loadFromHuggingFace(const SortformerConfig& config,
                                              const std::optional<std::filesystem::path>& cacheDirectory = std::nullopt,
                                              std::optional<platform::ml::ComputeUnits> computeUnits = std::nullopt,
                                              const ModelHub::ProgressHandler& progressHandler = {},
                                              std::stop_token stop = {});

  /// All units, except CPU only (with a warning) for the two large
  /// high-context variants in fp16 on a machine with less than 8 GiB.
  static platform::ml::ComputeUnits recommendedComputeUnits(const SortformerConfig& config);
  /// CPU and Neural Engine when `CI` is set (any value), else all units;
  /// low-precision accumulation allowed.
  static platform::ml::ModelConfiguration defaultConfiguration();
  /// Replaces the physical memory `recommendedComputeUnits` reads (absent:
  /// the machine's own again). For tests.
  static void setPhysicalMemoryForTesting(std::optional<uint64_t> bytes);

  /// The five sizes from the model's metadata; absent when any key is
  /// missing or not a decimal integer (optional sign; overflow is invalid).
  std::optional<EmbeddedConfig> embeddedConfig() const;

  /// Runs one chunk: copies the three sequences into their arrays with
  /// zero-filled tails, stores the lengths and reads the outputs. Throws
  /// `SortformerError::inferenceFailed` for missing outputs; prediction
  /// errors propagate.
  MainModelOutput runMainModel(std::span<const float> chunk, int64_t chunkLength, std::span<const float> spkcache,
                               int64_t spkcacheLength, std::span<const float> fifo, int64_t fifoLength,
                               const SortformerConfig& config);

  const std::shared_ptr<platform::ml::Model>& mainModel() const { return mainModel_; }
  double compilationDuration() const { return compilationDuration_; }
  const platform::ml::MultiArray& chunkArray() const { return chunkArray_; }
  const platform::ml::MultiArray& fifoArray() const { return fifoArray_; }
  const platform::ml::MultiArray& spkcacheArray() const { return spkcacheArray_; }
  const platform::ml::MultiArray& chunkLengthArray() const { return chunkLengthArray_; }
  const platform::ml::MultiArray& fifoLengthArray() const { return fifoLengthArray_; }
  const platform::ml::MultiArray& spkcacheLengthArray() const { return spkcacheLengthArray_; }

 private:
  std::shared_ptr<platform::ml::Model> mainModel_;
  double compilationDuration_ = 0;
  std::shared_ptr<ANEMemoryOptimizer> memoryOptimizer_;
  platform::ml::MultiArray chunkArray_;
  platform::ml::MultiArray chunkLengthArray_;
  platform::ml::MultiArray fifoArray_;
  platform::ml::MultiArray fifoLengthArray_;
  platform::ml::MultiArray spkcacheArray_;
  platform::ml::MultiArray spkcacheLengthArray_;
};

}  // namespace sonavek

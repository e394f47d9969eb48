#pragma once

#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/MultiArray.hpp"
#include "Sonavek/Shared/ML/ZeroCopyFeatureProvider.hpp"

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace sonavek {

/// The diarizers' front to aligned arrays: allocation with the diarization
/// error, a named pool of reusable buffers under a lock, copies of float
/// sequences into model inputs and windows over a buffer without copying.
/// May be shared between threads; the arrays it returns are not guarded.
class ANEMemoryOptimizer {
 public:
  static constexpr size_t aneAlignment = 64;
  static constexpr size_t aneTileSize = 16;

  ANEMemoryOptimizer() = default;

  /// An aligned, zero-filled array; throws `DiarizerError::memoryAllocationFailed`.
  platform::ml::MultiArray createAlignedArray(const std::vector<int64_t>& shape,
                                              platform::ml::ArrayDataType dataType);
  /// The pooled array of `key` when its shape and type match, else a new one
  /// stored under the key (the pool is unchanged when allocation fails).
  platform::ml::MultiArray getPooledBuffer(const std::string& key, const std::vector<int64_t>& shape,
                                           platform::ml::ArrayDataType dataType);
  /// Always a new array, stored under the key.
  platform::ml::MultiArray initializePooledBuffer(const std::string& key, const std::vector<int64_t>& shape,
                                                  platform::ml::ArrayDataType dataType);
  void clearBufferPool();

  /// Writes the first min(count − offset, source size) values of `source`
  /// into the destination's elements from `offset` on (elements in row-major
  /// order, through the strides); with `pad` the elements after them are set
  /// to 0. A destination that does not hold float32 is left unchanged; an
  /// offset past the end writes nothing.
  void optimizedCopy(std::span<const float> source, platform::ml::MultiArray& destination, size_t offset,
                     bool pad);

  /// A view of `shape` with optimal strides `offset` elements into `source`;
  /// throws `DiarizerError::invalidArrayBounds` when offset plus the view's
  /// element count exceeds the source's element count.
  platform::ml::MultiArray createZeroCopyView(const platform::ml::MultiArray& source, const std::vector<int64_t>& shape,
                                              int64_t offset);

  size_t pooledBufferCount() const;

 private:
  std::map<std::string, platform::ml::MultiArray> bufferPool_;
  mutable std::mutex bufferLock_;
};

/// Reads the first and last element and discards them.
void prefetchToNeuralEngine(const platform::ml::MultiArray& array);

/// A feature provider over a fixed dictionary; holds arrays without copying.
class ZeroCopyDiarizerFeatureProvider : public ZeroCopyFeatureProvider {
 public:
  using ZeroCopyFeatureProvider::ZeroCopyFeatureProvider;

  /// The additional features plus `source`'s `outputName` under `to` (the
  /// chained value wins); absent when the source lacks `outputName`.
  static std::optional<ZeroCopyDiarizerFeatureProvider> chain(
      const platform::ml::FeatureProvider& source, const std::string& outputName, const std::string& to,
      const std::map<std::string, platform::ml::FeatureValue>& additionalFeatures = {});
  /// One provider per (waveform, mask) pair with the features "waveform" and
  /// "mask", as many as the shorter list has.
  static platform::ml::ArrayBatchProvider batchProvider(const std::vector<platform::ml::MultiArray>& waveforms,
                                                        const std::vector<platform::ml::MultiArray>& masks);
};

}  // namespace sonavek

/*
 * Wraps ANEMemoryUtils for the diarizers: allocations report DiarizerError, and a key-to-array
 * pool under one mutex lets callers reuse buffers. Copies into float32 arrays follow the
 * destination's strides, and views are bounds-checked before they are returned. The
 * feature-provider helpers build fixed dictionaries of arrays for model calls.
 */
#include "Sonavek/Shared/ML/ANEMemoryOptimizer.hpp"

#include "Sonavek/Diarizer/Core/DiarizerError.hpp"
#include "Sonavek/Shared/ML/ANEMemoryUtils.hpp"

#include <algorithm>
#include <cstring>

namespace sonavek {

namespace ml = platform::ml;

ml::MultiArray ANEMemoryOptimizer::createAlignedArray(const std::vector<int64_t>& shape, ml::ArrayDataType dataType) {
  try {
    return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
  } catch (...) {
    // Any failure, including a shape the utilities reject, is reported as the same allocation
    // error.
    throw DiarizerError::memoryAllocationFailed();
  }
}

ml::MultiArray ANEMemoryOptimizer::getPooledBuffer(const std::string& key, const std::vector<int64_t>& shape,
                                                   ml::ArrayDataType dataType) {
  std::lock_guard lock(bufferLock_);
  auto it = bufferPool_.find(key);
  // A hit needs the same key, shape and data type; otherwise the entry is replaced after
  // allocation, so a failed allocation leaves the old entry in place.
  if (it != bufferPool_.end() && it->second.shape() == shape && it->second.dataType() == dataType) return it->second;
  ml::MultiArray a = createAlignedArray(shape, dataType);
  bufferPool_[key] = a;
  return a;
}

ml::MultiArray ANEMemoryOptimizer::initializePooledBuffer(const std::string& key, const std::vector<int64_t>& shape,
                                                          ml::ArrayDataType dataType) {
  std::lock_guard lock(bufferLock_);
  ml::MultiArray a = createAlignedArray(shape, dataType);
  bufferPool_[key] = a;
  return a;
}

void ANEMemoryOptimizer::clearBufferPool() {
  std::lock_guard lock(bufferLock_);
  bufferPool_.clear();
}

size_t ANEMemoryOptimizer::pooledBufferCount() const {
  std::lock_guard lock(bufferLock_);
  return bufferPool_.size();
}

void ANEMemoryOptimizer::optimizedCopy(std::span<const float> source, ml::MultiArray& destination, size_t offset,
                                       bool pad) {
  if (destination.dataType() != ml::ArrayDataType::float32) return;
  // Example: count 10, offset 7 and five source values give n = 3, filling elements 7 to 9; offset
  // 10 gives n = 0, so pad fills nothing; only an offset above 10 returns early.
  const size_t count = static_cast<size_t>(destination.count());
  if (offset > count) return;
  const size_t n = std::min(count - offset, source.size());
  float* base = destination.data<float>();
  if (destination.isContiguous()) {
    if (n) std::memcpy(base + offset, source.data(), n * sizeof(float));
    if (pad) std::fill(base + offset + n, base + count, 0.0f);
    return;
  }
  // Padded storage: element i lives at its strided offset, not at base + i.
  for (size_t i = 0; i < n; ++i) base[destination.offsetOf(static_cast<int64_t>(offset + i))] = source[i];
  if (pad)
    for (size_t i = offset + n; i < count; ++i) base[destination.offsetOf(static_cast<int64_t>(i))] = 0.0f;
}

ml::MultiArray ANEMemoryOptimizer::createZeroCopyView(const ml::MultiArray& source, const std::vector<int64_t>& shape,
                                                      int64_t offset) {
  const int64_t available = ml::elementCount(source.shape());
  int64_t needed = 1, end = 0;
  // The logical element count is the product of the extents: an empty shape counts one element and
  // a zero extent counts none; a negative extent or an overflowing product is rejected.
  for (auto d : shape)
    if (d < 0 || __builtin_mul_overflow(needed, d, &needed)) throw DiarizerError::invalidArrayBounds();
  if (offset < 0 || __builtin_add_overflow(offset, needed, &end) || available < end)
    throw DiarizerError::invalidArrayBounds();
  auto view = ml::MultiArray::view(source, offset, shape, ANEMemoryUtils::calculateOptimalStrides(shape));
  // The padded rows of a view of several dimensions may reach past the
  // source's storage even when its element count fits: never hand out a view
  // that reads or writes outside the memory it looks into.
  if (!view.fitsStorage()) throw DiarizerError::invalidArrayBounds();
  return view;
}

void prefetchToNeuralEngine(const ml::MultiArray& array) {
  const int64_t n = array.count();
  if (n <= 0) return;
  // volatile keeps the two reads from being removed even though their values are unused; an empty
  // array is not read.
  volatile double first = array.value(0);
  volatile double last = array.value(n - 1);
  (void)first;
  (void)last;
}

std::optional<ZeroCopyDiarizerFeatureProvider> ZeroCopyDiarizerFeatureProvider::chain(
    const ml::FeatureProvider& source, const std::string& outputName, const std::string& to,
    const std::map<std::string, ml::FeatureValue>& additionalFeatures) {
  auto v = source.featureValue(outputName);
  if (!v) return std::nullopt;
  // The map is copied first, and the chained value is then assigned under to, replacing any
  // additional feature with that name.
  auto features = additionalFeatures;
  features[to] = *v;
  return ZeroCopyDiarizerFeatureProvider(std::move(features));
}

ml::ArrayBatchProvider ZeroCopyDiarizerFeatureProvider::batchProvider(const std::vector<ml::MultiArray>& waveforms,
                                                                      const std::vector<ml::MultiArray>& masks) {
  std::vector<std::shared_ptr<const ml::FeatureProvider>> providers;
  // Waveforms or masks beyond the length of the shorter list are ignored.
  const size_t n = std::min(waveforms.size(), masks.size());
  for (size_t i = 0; i < n; ++i)
    providers.push_back(std::make_shared<ZeroCopyDiarizerFeatureProvider>(
        std::map<std::string, ml::FeatureValue>{{"waveform", ml::FeatureValue(waveforms[i])},
                                                {"mask", ml::FeatureValue(masks[i])}}));
  return ml::ArrayBatchProvider(std::move(providers));
}

}  // namespace sonavek

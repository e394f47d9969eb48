#include "Sonavek/Shared/ML/MLArrayCache.hpp"

#include "Sonavek/Shared/ML/ANEMemoryUtils.hpp"

#include <algorithm>

namespace sonavek {

namespace ml = platform::ml;

MLArrayCache::MLArrayCache(int maxCacheSize) : maxCacheSize_(maxCacheSize) {}

ml::MultiArray MLArrayCache::getArray(const std::vector<int64_t>& shape, ml::ArrayDataType dataType) {
  std::lock_guard lock(mutex_);
  auto it = cache_.find(CacheKey{shape, dataType});
  if (it != cache_.end() && !it->second.empty()) {
    ml::MultiArray a = std::move(it->second.back());
    it->second.pop_back();
    return a;
  }
  return ANEMemoryUtils::createAlignedArray(shape, dataType, true);
}

void MLArrayCache::returnArray(ml::MultiArray array) {
  if (array.isNull()) return;  // an empty handle has no storage to zero or lend out
  std::lock_guard lock(mutex_);
  const CacheKey key{array.shape(), array.dataType()};
  auto it = cache_.find(key);
  const size_t n = it == cache_.end() ? 0 : it->second.size();
  const size_t keys = std::max<size_t>(cache_.size(), 1);
  const size_t limit = static_cast<size_t>(std::max(maxCacheSize_, 0)) / keys;
  if (n >= limit) return;  // dropped: released with the last handle
  array.fill(0);
  cache_[key].push_back(std::move(array));
}

void MLArrayCache::prewarm(const std::vector<std::pair<std::vector<int64_t>, ml::ArrayDataType>>& shapes) {
  const size_t c = shapes.size();
  if (c == 0) return;
  const size_t limit = static_cast<size_t>(std::max(maxCacheSize_, 0));
  const size_t perPair = c == 1 ? 5 : std::min<size_t>(5, limit / c);
  for (const auto& [shape, type] : shapes) {
    try {
      // Allocated and zeroed outside the lock: callers taking arrays from
      // the pool meanwhile need not wait for it.
      std::vector<ml::MultiArray> list;
      for (size_t i = 0; i < perPair; ++i) list.push_back(ANEMemoryUtils::createAlignedArray(shape, type, true));
      std::lock_guard lock(mutex_);
      cache_[CacheKey{shape, type}].swap(list);  // the replaced arrays are released after the unlock
    } catch (...) {
      // Warming is best effort: what was allocated for this pair is
      // released, the key keeps its list, and the next pair is tried.
    }
  }
}

void MLArrayCache::clear() {
  std::lock_guard lock(mutex_);
  cache_.clear();
}

size_t MLArrayCache::pooledCount(const std::vector<int64_t>& shape, ml::ArrayDataType dataType) const {
  std::lock_guard lock(mutex_);
  auto it = cache_.find(CacheKey{shape, dataType});
  return it == cache_.end() ? 0 : it->second.size();
}

size_t MLArrayCache::keyCount() const {
  std::lock_guard lock(mutex_);
  return cache_.size();
}

MLArrayCache& sharedMLArrayCache() {
  static MLArrayCache cache(100);
  return cache;
}

}  // namespace sonavek

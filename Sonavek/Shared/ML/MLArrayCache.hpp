#pragma once

#include "Platform/ML/MultiArray.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

namespace sonavek {

/// A pool of model input arrays (aligned arrays of `ANEMemoryUtils`), keyed
/// by shape and element type, so that repeated predictions of one shape
/// reuse one allocation. Operations are serialised; an array handed out
/// belongs to the caller until it is given back with `returnArray`.
class MLArrayCache {
 public:
  struct CacheKey {
    std::vector<int64_t> shape;
    platform::ml::ArrayDataType dataType;
    bool operator==(const CacheKey&) const = default;
    bool operator<(const CacheKey& o) const {
      return dataType != o.dataType ? dataType < o.dataType : shape < o.shape;
    }
  };

  /// `maxCacheSize` bounds the arrays the pool holds (100 in the shared one).
  explicit MLArrayCache(int maxCacheSize = 100);

  /// The last pooled array of that key, or a new zero-filled aligned array;
  /// the allocation's error passes through.
  platform::ml::MultiArray getArray(const std::vector<int64_t>& shape, platform::ml::ArrayDataType dataType);
  /// Zeroes the array and pools it when its key holds fewer than
  /// maxCacheSize / (number of keys) arrays; otherwise drops it.
  void returnArray(platform::ml::MultiArray array);
  /// Pools min(5, maxCacheSize / count) new arrays per pair (5 for one pair),
  /// replacing each key's list; never throws.
  void prewarm(const std::vector<std::pair<std::vector<int64_t>, platform::ml::ArrayDataType>>& shapes);
  void clear();

  int maxCacheSize() const { return maxCacheSize_; }
  /// Arrays pooled under a key (0 when absent), and the number of keys.
  size_t pooledCount(const std::vector<int64_t>& shape, platform::ml::ArrayDataType dataType) const;
  size_t keyCount() const;

 private:
  mutable std::mutex mutex_;
  std::map<CacheKey, std::vector<platform::ml::MultiArray>> cache_;
  int maxCacheSize_;
};

/// The package-wide pool, made on first use.
MLArrayCache& sharedMLArrayCache();

}  // namespace sonavek

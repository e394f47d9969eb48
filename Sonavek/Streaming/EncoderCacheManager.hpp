#pragma once

#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/MultiArray.hpp"

#include <optional>
#include <string>
#include <vector>

namespace sonavek {

/// The three state tensors a cache-aware streaming encoder carries from one
/// chunk to the next (a last-channel cache, a last-time cache and a cache
/// length): zero-filled creation for the first chunk, and picking the
/// updated tensors out of a prediction. Stateless: callers keep the tensors.
struct EncoderCacheManager {
  struct CacheConfig {
    std::vector<int64_t> channelShape;
    std::vector<int64_t> timeShape;
    std::vector<int64_t> lenShape;
  };
  struct Caches {
    platform::ml::MultiArray channel;  ///< float32
    platform::ml::MultiArray time;     ///< float32
    platform::ml::MultiArray len;      ///< int32
  };
  struct ExtractedCaches {
    std::optional<platform::ml::MultiArray> channel;
    std::optional<platform::ml::MultiArray> time;
    std::optional<platform::ml::MultiArray> len;
  };

  /// A new array of the shape and element type with every element zero.
  /// Throws the array constructor's error (invalid shape, out of memory).
  static platform::ml::MultiArray createZeroArray(const std::vector<int64_t>& shape,
                                                  platform::ml::ArrayDataType dataType);
  /// The three caches, zero-filled: all three, or the error of the first
  /// that could not be made (nothing partial is returned).
  static Caches createInitialCaches(const CacheConfig& config);
  /// The prediction's own arrays under the three names (no copies); a name
  /// the result lacks, or whose value is not an array, gives an absent element.
  static ExtractedCaches extractCachesFromOutput(const platform::ml::FeatureProvider& output,
                                                 const std::string& channelKey, const std::string& timeKey,
                                                 const std::string& lenKey);
};

}  // namespace sonavek

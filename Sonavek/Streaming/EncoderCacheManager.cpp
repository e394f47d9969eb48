/*
 * Creates the zero-filled state tensors for a streaming encoder's first chunk and pulls the
 * updated tensors out of a prediction by name; createInitialCaches builds on createZeroArray,
 * while extractCachesFromOutput works on its own.
 */
#include "Sonavek/Streaming/EncoderCacheManager.hpp"

#include "Sonavek/Shared/ML/MLModelConfigurationUtils.hpp"

namespace sonavek {

using platform::ml::ArrayDataType;
using platform::ml::MultiArray;

MultiArray EncoderCacheManager::createZeroArray(const std::vector<int64_t>& shape, ArrayDataType dataType) {
  MultiArray array(platform::ml::Shape(shape.begin(), shape.end()), dataType);
  // reset writes zeros only into float32 and int32 arrays, the two types createInitialCaches asks
  // for; any other type leaves the array as the constructor made it.
  reset(array, 0);
  return array;
}

EncoderCacheManager::Caches EncoderCacheManager::createInitialCaches(const CacheConfig& config) {
  // Each array is owned by its handle: when a later one fails, the ones
  // already made are released as the exception unwinds.
  MultiArray channel = createZeroArray(config.channelShape, ArrayDataType::float32);
  MultiArray time = createZeroArray(config.timeShape, ArrayDataType::float32);
  MultiArray len = createZeroArray(config.lenShape, ArrayDataType::int32);
  return {std::move(channel), std::move(time), std::move(len)};
}

EncoderCacheManager::ExtractedCaches EncoderCacheManager::extractCachesFromOutput(
    const platform::ml::FeatureProvider& output, const std::string& channelKey, const std::string& timeKey,
    const std::string& lenKey) {
  const auto arrayOf = [&](const std::string& key) -> std::optional<MultiArray> {
    const auto value = output.featureValue(key);
    if (!value) return std::nullopt;
    return value->multiArrayValue();
  };
  ExtractedCaches out;
  // Each key is looked up separately, so a missing name leaves only its own element absent.
  out.channel = arrayOf(channelKey);
  out.time = arrayOf(timeKey);
  out.len = arrayOf(lenKey);
  return out;
}

}  // namespace sonavek

/*
 * Builds and reads the platform arrays used by the Paraformer models: scaled waveform input,
 * bucket-sized feature input, one-element int32 scalars, flat float reads and a shape check. Reads
 * and copies take a direct float path for contiguous float32 arrays and use element-wise `value`
 * otherwise.
 */
#include "Sonavek/ASR/Paraformer/UtteranceArrays.hpp"

#include <algorithm>

namespace sonavek {

using platform::ml::ArrayDataType;
using platform::ml::MultiArray;

MultiArray UtteranceArrays::scaledWaveform(const std::vector<float>& audio, float scale) {
  // The shape is [1, N], and empty audio gives [1, 0].
  MultiArray waveform({1, static_cast<int64_t>(audio.size())}, ArrayDataType::float32);
  float* out = waveform.data<float>();
  for (size_t i = 0; i < audio.size(); ++i) out[i] = audio[i] * scale;
  return waveform;
}

MultiArray UtteranceArrays::paddedFeatures(const MultiArray& features, int64_t frames, int64_t bucket,
                                           int64_t featureDim) {
  MultiArray speech({1, bucket, featureDim}, ArrayDataType::float32);
  // For example, 200 frames in bucket 256 copy 200 × 560 = 112000 floats. Frames beyond the bucket
  // are never copied.
  const int64_t n = std::min(frames, bucket) * featureDim;
  if (features.dataType() == ArrayDataType::float32 && features.isContiguous()) {
    std::copy_n(features.data<const float>(), n, speech.data<float>());
  } else {
    float* out = speech.data<float>();
    for (int64_t i = 0; i < n; ++i) out[i] = static_cast<float>(features.value(i));
  }
  return speech;
}

MultiArray UtteranceArrays::scalarInt32(int32_t value) {
  MultiArray array({1}, ArrayDataType::int32);
  array.data<int32_t>()[0] = value;
  return array;
}

// `start` and `count` are flat element offsets, not row indices.
std::vector<float> UtteranceArrays::values(const MultiArray& array, int64_t start, int64_t count) {
  if (array.dataType() == ArrayDataType::float32 && array.isContiguous()) {
    const float* in = array.data<const float>() + start;
    return std::vector<float>(in, in + count);
  }
  std::vector<float> out(static_cast<size_t>(count));
  for (int64_t i = 0; i < count; ++i) out[static_cast<size_t>(i)] = static_cast<float>(array.value(start + i));
  return out;
}

bool UtteranceArrays::hasRank(const MultiArray& array, size_t rank) {
  // The shape must have exactly `rank` axes, a first extent of at least 1, no negative extent, and
  // must fit the array's storage.
  if (array.shape().size() != rank || array.shape().front() < 1) return false;
  for (const int64_t extent : array.shape()) {
    if (extent < 0) return false;
  }
  return array.fitsStorage();
}

}  // namespace sonavek

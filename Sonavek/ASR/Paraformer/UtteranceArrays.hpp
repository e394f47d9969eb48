#pragma once

#include "Platform/ML/MultiArray.hpp"

#include <cstdint>
#include <vector>

namespace sonavek {

/// Input and output arrays of the single-pass utterance recognisers
/// (Paraformer and SenseVoice).
namespace UtteranceArrays {

/// A Float32 [1, n] array of the samples times `scale`.
platform::ml::MultiArray scaledWaveform(const std::vector<float>& audio, float scale);
/// A zero-filled Float32 [1, bucket, featureDim] array holding the first
/// `frames` × `featureDim` values of `features` at its start.
platform::ml::MultiArray paddedFeatures(const platform::ml::MultiArray& features, int64_t frames, int64_t bucket,
                                        int64_t featureDim);
/// A [1] Int32 array holding `value`.
platform::ml::MultiArray scalarInt32(int32_t value);
/// `count` values of `array` from row-major offset `start`: from contiguous
/// Float32 storage directly, else element by element. The caller checks the
/// shape first.
std::vector<float> values(const platform::ml::MultiArray& array, int64_t start, int64_t count);
/// Whether `array` has exactly `rank` dimensions, a first extent of at least
/// one, and holds every element it declares.
bool hasRank(const platform::ml::MultiArray& array, size_t rank);

}  // namespace UtteranceArrays

}  // namespace sonavek

#pragma once

#include "Platform/ML/MultiArray.hpp"

#include <cstdint>
#include <vector>

namespace sonavek::StyleTTS2MultiArray {

/// A dense float32 (int32) model array of `shape` holding `values` in
/// row-major order. Throws `StyleTTS2Error::invalidTensorShape` when the
/// product of the dimensions (1 for no dimensions) is not the number of
/// values, or a dimension is negative.
platform::ml::MultiArray makeFloat32(const std::vector<float>& values, const std::vector<int64_t>& shape);
platform::ml::MultiArray makeInt32(const std::vector<int32_t>& values, const std::vector<int64_t>& shape);

/// Every element as a float, in row-major order (half floats widened
/// exactly, doubles rounded, integers converted). Strided arrays are read
/// through their strides.
std::vector<float> extractFloats(const platform::ml::MultiArray& array);

/// The dimensions of `array`.
std::vector<int64_t> shape(const platform::ml::MultiArray& array);

}  // namespace sonavek::StyleTTS2MultiArray

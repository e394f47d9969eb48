#pragma once

#include "Platform/ML/MultiArray.hpp"

#include <cstdint>
#include <vector>

namespace sonavek {

/// Building and reading the chain's arrays. Contiguous arrays move by bulk
/// copy or the DSP layer's half-float conversion; anything strided, or of
/// another element type, element by element through the strides.
namespace KokoroAneArrays {
using platform::ml::MultiArray;
using platform::ml::Shape;

/// New arrays of `shape` filled in row-major order with `values` (exactly as
/// many as the shape holds; an empty shape holds one).
MultiArray int32Array(const Shape& shape, const std::vector<int32_t>& values);
MultiArray float16Array(const Shape& shape, const std::vector<float>& values);
MultiArray float32Array(const Shape& shape, const std::vector<float>& values);
/// New dense arrays of `shape` holding `source`'s elements in linear order
/// (`shape` holds as many elements as `source`).
MultiArray float16Array(const Shape& shape, const MultiArray& source);
MultiArray float32Array(const Shape& shape, const MultiArray& source);
/// The elements as floats in linear order (none for an empty array).
std::vector<float> readFloats(const MultiArray& array);
/// Dense in row-major order, ignoring the strides of extents 0 and 1.
bool isContiguous(const MultiArray& array);
}  // namespace KokoroAneArrays

}  // namespace sonavek

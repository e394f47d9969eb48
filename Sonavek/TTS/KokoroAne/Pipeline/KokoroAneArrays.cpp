/*
 * Builds the typed arrays fed to the Kokoro stage models and reads their outputs back as floats.
 * The vector builders copy no more values than the shape holds. The array builders go through
 * `convertedCopy`, which uses memcpy or the DSP half-float conversion only when both arrays are
 * contiguous, and otherwise copies element by element through `value`/`setValue`. `isContiguous`
 * decides that fast path both when building arrays and when reading them.
 */
#include "Sonavek/TTS/KokoroAne/Pipeline/KokoroAneArrays.hpp"

#include "Platform/DSP/Float16.hpp"

#include <algorithm>
#include <cstring>

namespace sonavek::KokoroAneArrays {

using platform::ml::ArrayDataType;

namespace {

// Element count of the shape as size_t, used to cap each copy so a longer vector never writes past
// the new array.
size_t countOf(const Shape& shape) { return static_cast<size_t>(platform::ml::elementCount(shape)); }

// The first `count` linear elements, one at a time through both arrays' strides.
void genericCopy(const MultiArray& source, MultiArray& target, int64_t count) {
  for (int64_t i = 0; i < count; ++i) target.setValue(i, source.value(i));
}

// Copies `min(out.count(), source.count())` elements. A longer source is cut short, and with a
// shorter source the remaining elements of `out` are not written.
MultiArray convertedCopy(const Shape& shape, const MultiArray& source, ArrayDataType type) {
  MultiArray out(shape, type);
  const int64_t n = std::min(out.count(), source.count());
  if (n <= 0) return out;
  // The bulk paths address raw memory in linear order, so they apply only when both layouts are
  // dense row-major.
  if (!isContiguous(source) || !isContiguous(out)) {
    genericCopy(source, out, n);
    return out;
  }
  const auto count = static_cast<size_t>(n);
  const ArrayDataType from = source.dataType();
  // Same element type: a byte copy of count × element size.
  if (from == type) {
    std::memcpy(out.dataPointer(), source.dataPointer(), count * platform::ml::elementSize(type));
  } else if (from == ArrayDataType::float32 && type == ArrayDataType::float16) {
    platform::dsp::convertFloatToHalf(source.data<float>(), out.data<uint16_t>(), count);
  } else if (from == ArrayDataType::float16 && type == ArrayDataType::float32) {
    platform::dsp::convertHalfToFloat(source.data<uint16_t>(), out.data<float>(), count);
  } else {
    // Any other pair of types, for example int32 to float16, converts one element at a time.
    genericCopy(source, out, n);
  }
  return out;
}

}  // namespace

bool isContiguous(const MultiArray& array) {
  const auto& shape = array.shape();
  const auto& strides = array.strides();
  if (shape.size() != strides.size()) return false;
  int64_t expected = 1;
  // Walks the dimensions from last to first with an expected stride that starts at 1 and is
  // multiplied by each extent. Extents 0 and 1 are skipped because their stride never moves to
  // another element. Example: shape {1, 3, 4} with strides {99, 4, 1} checks stride 1 (then
  // expects 4), checks stride 4 (then expects 12), skips the leading 1, and gives true.
  for (size_t k = shape.size(); k-- > 0;) {
    if (shape[k] <= 1) continue;
    if (strides[k] != expected) return false;
    expected *= shape[k];
  }
  return true;
}

MultiArray int32Array(const Shape& shape, const std::vector<int32_t>& values) {
  MultiArray out(shape, ArrayDataType::int32);
  // A freshly made array is dense, so memcpy fills it in row-major order. Fewer values than the
  // shape holds leave the tail unwritten.
  std::memcpy(out.dataPointer(), values.data(), std::min(values.size(), countOf(shape)) * sizeof(int32_t));
  return out;
}

MultiArray float16Array(const Shape& shape, const std::vector<float>& values) {
  MultiArray out(shape, ArrayDataType::float16);
  platform::dsp::convertFloatToHalf(values.data(), out.data<uint16_t>(), std::min(values.size(), countOf(shape)));
  return out;
}

MultiArray float32Array(const Shape& shape, const std::vector<float>& values) {
  MultiArray out(shape, ArrayDataType::float32);
  std::memcpy(out.dataPointer(), values.data(), std::min(values.size(), countOf(shape)) * sizeof(float));
  return out;
}

MultiArray float16Array(const Shape& shape, const MultiArray& source) {
  return convertedCopy(shape, source, ArrayDataType::float16);
}

MultiArray float32Array(const Shape& shape, const MultiArray& source) {
  return convertedCopy(shape, source, ArrayDataType::float32);
}

std::vector<float> readFloats(const MultiArray& array) {
  const int64_t n = array.count();
  // An empty or null array returns an empty vector before any data pointer is touched.
  if (n <= 0 || array.isNull()) return {};
  std::vector<float> out(static_cast<size_t>(n));
  if (isContiguous(array) && array.dataType() == ArrayDataType::float32) {
    std::memcpy(out.data(), array.dataPointer(), out.size() * sizeof(float));
  } else if (isContiguous(array) && array.dataType() == ArrayDataType::float16) {
    platform::dsp::convertHalfToFloat(array.data<uint16_t>(), out.data(), out.size());
  } else {
    // Strided arrays, and any type other than float32 or float16, are read one element at a time
    // through `value(i)` and narrowed to float.
    for (int64_t i = 0; i < n; ++i) out[static_cast<size_t>(i)] = static_cast<float>(array.value(i));
  }
  return out;
}

}  // namespace sonavek::KokoroAneArrays

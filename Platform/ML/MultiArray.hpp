#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::ml {

/// Element types of a multi-array. The raw values are the numeric codes
/// that error messages print for a type.
enum class ArrayDataType : int32_t {
  float16 = 0x10010,
  float32 = 0x10020,
  float64 = 0x10040,
  int32 = 0x20020,
};

/// "float16", "float32", "float64", "int32", or "unknown(<raw>)".
std::string name(ArrayDataType type);
/// The type of a name written by `name`; absent for any other text.
std::optional<ArrayDataType> arrayDataTypeNamed(const std::string& text);
/// Bytes per element: 2, 4, 8, 4.
size_t elementSize(ArrayDataType type);

using Shape = std::vector<int64_t>;
using Strides = std::vector<int64_t>;

/// Row-major strides of a dense array of `shape`.
Strides contiguousStrides(const Shape& shape);
/// Product of the extents (1 for no dimensions); INT64_MAX when it does not
/// fit in 64 bits.
int64_t elementCount(const Shape& shape);
/// The same, absent when an extent is negative or the product does not fit
/// in 64 bits (a shape read from a file may be absurd).
std::optional<int64_t> checkedElementCount(const Shape& shape);
/// "[a, b, c]".
std::string describeShape(const Shape& shape);

/// A multi-dimensional array over storage that may be shared.
///
/// A `MultiArray` is a handle: copies refer to the same storage, as views do.
/// Element (i0, …, in−1) lives at data + Σ ik × stride k elements. Storage is
/// either allocated here (64-byte aligned, zero-filled), taken over from the
/// caller with a deleter, or borrowed from another array (a view keeps the
/// storage it looks into alive). Arrays are not guarded: callers serialise
/// writes.
class MultiArray {
 public:
  /// An empty handle (no storage, no dimensions); `isNull()` is true.
  MultiArray() = default;
  /// A new zero-filled, 64-byte aligned dense array.
  MultiArray(Shape shape, ArrayDataType type);
  /// A new zero-filled, 64-byte aligned array with the given strides (in
  /// elements, each ≥ 0); storage covers the furthest element.
  MultiArray(Shape shape, ArrayDataType type, Strides strides);

  /// An array over memory the caller allocated. `deleter` (may be empty: no
  /// release action) runs once when the last handle goes. `storageBytes` is
  /// how many bytes from `data` the array may address.
  static MultiArray withStorage(void* data, size_t storageBytes, Shape shape, ArrayDataType type,
                                Strides strides, std::function<void(void*)> deleter);
  /// A view into `source`'s storage, starting `elementOffset` elements past
  /// its data pointer, with its own shape and strides. It keeps the storage
  /// alive; it does not check that it stays within it (see `fitsStorage`).
  static MultiArray view(const MultiArray& source, int64_t elementOffset, Shape shape, Strides strides);

  bool isNull() const { return data_ == nullptr && shape_.empty(); }
  const Shape& shape() const { return shape_; }
  const Strides& strides() const { return strides_; }
  ArrayDataType dataType() const { return type_; }
  /// Number of elements: the product of the extents.
  int64_t count() const { return elementCount(shape_); }
  /// Bytes addressable from `dataPointer()`.
  size_t storageBytes() const { return storageBytes_; }
  void* dataPointer() const { return data_; }
  template <typename T>
  T* data() const {
    return static_cast<T*>(data_);
  }
  /// True when the strides are the dense row-major ones.
  bool isContiguous() const { return strides_ == contiguousStrides(shape_); }
  /// True when every element lies within `storageBytes()`.
  bool fitsStorage() const;
  /// The same array: same storage pointer, shape, strides and type.
  bool isSameArray(const MultiArray& other) const {
    return data_ == other.data_ && shape_ == other.shape_ && strides_ == other.strides_ && type_ == other.type_;
  }

  /// Element offset (from the data pointer) of the element with row-major
  /// index `linearIndex`.
  int64_t offsetOf(int64_t linearIndex) const;
  int64_t offsetOf(const std::vector<int64_t>& index) const;
  /// Element by row-major index or by multi-index, as a double.
  double value(int64_t linearIndex) const;
  double value(const std::vector<int64_t>& index) const;
  void setValue(int64_t linearIndex, double v);
  void setValue(const std::vector<int64_t>& index, double v);
  /// Sets every element (not the padding) to `v`.
  void fill(double v);

  /// All elements in row-major order, through the strides.
  std::vector<float> toFloats() const;
  /// The same into `out`, which has room for `count()` floats.
  void toFloats(float* out) const;
  std::vector<int32_t> toInt32s() const;
  /// Writes `values` (row-major, `count()` of them) through the strides.
  void assign(const std::vector<float>& values);
  void assign(const float* values, size_t n);
  void assignInt32(const std::vector<int32_t>& values);
  /// A new dense array with the same shape, type and values.
  MultiArray copy() const;

 private:
  std::shared_ptr<void> owner_;
  void* data_ = nullptr;
  size_t storageBytes_ = 0;
  Shape shape_;
  Strides strides_;
  ArrayDataType type_ = ArrayDataType::float32;
};

/// Copies every element of `src` into `dst` through both arrays' strides,
/// converting between element types. Shapes must have the same element count.
void copyElements(const MultiArray& src, MultiArray& dst);

}  // namespace platform::ml

/*
 * Implements a strided multi-dimensional array over shared storage, together with helpers on
 * shapes. Shapes and strides count elements, not bytes, and an element's offset is the sum of
 * index times stride. `offsetOf` computes that offset for a single element, while `forEachOffset`
 * walks it incrementally for `fill`, the bulk conversions, `assign` and `copyElements`. Storage is
 * held through a shared_ptr whose deleter frees the block allocated here, runs the caller's
 * deleter, or does nothing. Views copy that shared_ptr, so the storage outlives every handle.
 * Single elements pass through `readAt`/`writeAt`, which convert between the stored type and
 * double.
 */
#include "Platform/ML/MultiArray.hpp"

#include "Platform/DSP/Float16.hpp"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

namespace platform::ml {

// The switch names each enumerator. Only a value cast from some other integer reaches the
// fallback, which prints its raw code, e.g. "unknown(5)".
std::string name(ArrayDataType type) {
  switch (type) {
    case ArrayDataType::float16: return "float16";
    case ArrayDataType::float32: return "float32";
    case ArrayDataType::float64: return "float64";
    case ArrayDataType::int32: return "int32";
  }
  return "unknown(" + std::to_string(static_cast<int32_t>(type)) + ")";
}

// Reverses `name` by trying each of the four types in turn. The match is exact and case-sensitive,
// so "Float32" or an "unknown(…)" text gives nullopt.
std::optional<ArrayDataType> arrayDataTypeNamed(const std::string& text) {
  for (auto t : {ArrayDataType::float16, ArrayDataType::float32, ArrayDataType::float64, ArrayDataType::int32})
    if (name(t) == text) return t;
  return std::nullopt;
}

// float32, int32 and any value outside the enum all take the default of 4.
size_t elementSize(ArrayDataType type) {
  switch (type) {
    case ArrayDataType::float16: return 2;
    case ArrayDataType::float64: return 8;
    default: return 4;
  }
}

// Each stride is the product of the extents to its right. For shape [2, 3, 4]: i=2 gives s=1 and
// acc=4, i=1 gives s=4 and acc=12, i=0 gives s=12. The result is [12, 4, 1]. An empty shape gives
// empty strides.
Strides contiguousStrides(const Shape& shape) {
  Strides s(shape.size());
  int64_t acc = 1;
  for (size_t i = shape.size(); i-- > 0;) {
    s[i] = acc;
    // Saturate rather than overflow: such a shape is refused where it is
    // allocated or checked against storage.
    if (__builtin_mul_overflow(acc, shape[i], &acc)) acc = INT64_MAX;
  }
  return s;
}

// An empty shape is a scalar with count 1, and any zero extent gives 0. Negative extents are not
// rejected here; `checkedElementCount` rejects them.
int64_t elementCount(const Shape& shape) {
  int64_t n = 1;
  for (auto d : shape)
    if (__builtin_mul_overflow(n, d, &n)) n = INT64_MAX;  // saturate, as above
  return n;
}

// Gives up at the first negative extent or overflow. For example, [2, -1] gives nullopt and [0, 5]
// gives 0. A negative extent after a zero one is still caught, because the sign test comes first.
std::optional<int64_t> checkedElementCount(const Shape& shape) {
  int64_t n = 1;
  for (auto d : shape)
    if (d < 0 || __builtin_mul_overflow(n, d, &n)) return std::nullopt;
  return n;
}

// For example, [2, 3] becomes "[2, 3]" and an empty shape becomes "[]".
std::string describeShape(const Shape& shape) {
  std::string s = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) s += ", ";
    s += std::to_string(shape[i]);
  }
  return s + "]";
}

namespace {

// Checks only that the rank matches and that extents are non-negative. Stride signs are left to
// the allocating constructor and to `spanBytes`.
void checkShape(const Shape& shape, const Strides& strides) {
  if (shape.size() != strides.size()) throw std::invalid_argument("multi-array strides do not match its shape");
  for (auto d : shape)
    if (d < 0) throw std::invalid_argument("multi-array extents must not be negative");
}

// Bytes from the data pointer to the end of the furthest element (0 when
// the array has no elements); absent when that cannot be counted in 64 bits
// or a stride is negative (it would address memory before the pointer).
std::optional<uint64_t> spanBytes(const Shape& shape, const Strides& strides, ArrayDataType type) {
  const auto count = checkedElementCount(shape);
  if (!count) return std::nullopt;
  // Returning before the loop means that `shape[i] - 1` is never -1 when it is multiplied by a
  // stride.
  if (*count == 0) return 0;
  // With non-negative strides, the furthest element is the one at the last index of every
  // dimension, so `last` sums (extent − 1) × stride. For shape [2, 3] with strides [3, 1] and
  // float32, last = 1×3 + 2×1 = 5, and the span is (5 + 1) × 4 = 24 bytes.
  int64_t last = 0, step = 0;
  for (size_t i = 0; i < shape.size(); ++i) {
    if (strides[i] < 0 || __builtin_mul_overflow(shape[i] - 1, strides[i], &step) ||
        __builtin_add_overflow(last, step, &last))
      return std::nullopt;
  }
  uint64_t bytes = 0;
  // The +1 counts the element at offset `last` itself.
  if (__builtin_mul_overflow(static_cast<uint64_t>(last) + 1, static_cast<uint64_t>(elementSize(type)), &bytes))
    return std::nullopt;
  return bytes;
}

}  // namespace

// Delegates with the dense row-major strides of `shape`.
MultiArray::MultiArray(Shape shape, ArrayDataType type) : MultiArray(shape, type, contiguousStrides(shape)) {}

MultiArray::MultiArray(Shape shape, ArrayDataType type, Strides strides) {
  checkShape(shape, strides);
  for (auto s : strides)
    if (s < 0) throw std::invalid_argument("allocated multi-arrays need non-negative strides");
  const auto span = spanBytes(shape, strides, type);
  // Keeping the span at most SIZE_MAX − 63 keeps the round-up on the next line from wrapping.
  if (!span || *span > SIZE_MAX - 63) throw std::length_error("multi-array too large to allocate: " + describeShape(shape));
  size_t bytes = static_cast<size_t>(*span);
  // Rounds up to a multiple of 64; for example, 24 becomes 64 and 130 becomes 192.
  bytes = (bytes + 63) / 64 * 64;
  // An array with no elements still gets a block, so its data pointer is non-null.
  if (bytes == 0) bytes = 64;
  // Zeroed by calloc, which takes large blocks from fresh pages that are
  // zero already instead of writing every byte again; over-allocated by the
  // alignment, as there is no aligned calloc.
  if (bytes > SIZE_MAX - 64) throw std::bad_alloc();
  // The extra 64 bytes cover the at most 63 bytes skipped when aligning, so p + bytes stays inside
  // the block.
  void* block = std::calloc(1, bytes + 64);
  if (block == nullptr) throw std::bad_alloc();
  // Rounds the block's address up to the next multiple of 64.
  void* p = reinterpret_cast<void*>((reinterpret_cast<uintptr_t>(block) + 63) / 64 * 64);
  // The shared_ptr holds the aligned pointer, but the deleter frees the original `block` captured
  // by the lambda.
  owner_ = std::shared_ptr<void>(p, [block](void*) { std::free(block); });
  data_ = p;
  // Records the rounded size, so the padding past the furthest element counts as addressable
  // storage.
  storageBytes_ = bytes;
  shape_ = std::move(shape);
  strides_ = std::move(strides);
  type_ = type;
}

// Does not check that `storageBytes` covers the elements, and it accepts negative strides;
// `fitsStorage` reports whether the array fits.
MultiArray MultiArray::withStorage(void* data, size_t storageBytes, Shape shape, ArrayDataType type,
                                   Strides strides, std::function<void(void*)> deleter) {
  checkShape(shape, strides);
  MultiArray a;
  // Without a deleter the shared_ptr gets a no-op deleter, so a handle still exists but the memory
  // stays the caller's to release.
  if (deleter) {
    a.owner_ = std::shared_ptr<void>(data, [d = std::move(deleter)](void* q) { d(q); });
  } else {
    a.owner_ = std::shared_ptr<void>(data, [](void*) {});
  }
  a.data_ = data;
  a.storageBytes_ = storageBytes;
  a.shape_ = std::move(shape);
  a.strides_ = std::move(strides);
  a.type_ = type;
  return a;
}

MultiArray MultiArray::view(const MultiArray& source, int64_t elementOffset, Shape shape, Strides strides) {
  checkShape(shape, strides);
  MultiArray a;
  // Sharing the source's owner keeps the storage alive for as long as any view lives.
  a.owner_ = source.owner_;
  // The offset is scaled by the source's element size, since the view keeps the source's type.
  const int64_t byteOffset = elementOffset * static_cast<int64_t>(elementSize(source.type_));
  a.data_ = static_cast<char*>(source.data_) + byteOffset;
  // What remains past the offset becomes the view's storage. A negative offset, or one past the
  // end, leaves 0 bytes, and then `fitsStorage` is false unless the view is empty.
  a.storageBytes_ = byteOffset >= 0 && static_cast<size_t>(byteOffset) <= source.storageBytes_
                        ? source.storageBytes_ - static_cast<size_t>(byteOffset)
                        : 0;
  a.shape_ = std::move(shape);
  a.strides_ = std::move(strides);
  a.type_ = source.type_;
  return a;
}

// False when `spanBytes` is absent, which happens on overflow, a negative extent or a negative
// stride.
bool MultiArray::fitsStorage() const {
  const auto span = spanBytes(shape_, strides_, type_);
  return span && *span <= storageBytes_;
}

// Peels off row-major digits from the last dimension. For shape [2, 3] with strides [3, 1] and
// index 4: 4 % 3 = 1 gives offset 1 and leaves 1, then 1 % 2 = 1 adds 1×3, for offset 4. With
// strides [1, 2] the same index gives 1×2 + 1×1 = 3. There is no bounds check here; `value` and
// `setValue` check the range first.
int64_t MultiArray::offsetOf(int64_t linearIndex) const {
  int64_t off = 0;
  for (size_t i = shape_.size(); i-- > 0;) {
    const int64_t d = shape_[i];
    // A zero extent means there are no elements. Returning here also avoids taking a modulo by
    // zero.
    if (d == 0) return 0;
    off += (linearIndex % d) * strides_[i];
    linearIndex /= d;
  }
  return off;
}

// Checks the rank and every component, throwing out_of_range before any offset is used.
int64_t MultiArray::offsetOf(const std::vector<int64_t>& index) const {
  if (index.size() != shape_.size()) throw std::out_of_range("multi-array index has the wrong rank");
  int64_t off = 0;
  for (size_t i = 0; i < index.size(); ++i) {
    if (index[i] < 0 || index[i] >= shape_[i]) throw std::out_of_range("multi-array index out of range");
    off += index[i] * strides_[i];
  }
  return off;
}

namespace {

// `off` counts elements, not bytes: indexing through the typed pointer scales it. float16 elements
// are raw 16-bit patterns decoded by `halfToFloat`.
double readAt(const void* base, ArrayDataType type, int64_t off) {
  switch (type) {
    case ArrayDataType::float16: return dsp::halfToFloat(static_cast<const uint16_t*>(base)[off]);
    case ArrayDataType::float32: return static_cast<const float*>(base)[off];
    case ArrayDataType::float64: return static_cast<const double*>(base)[off];
    case ArrayDataType::int32: return static_cast<const int32_t*>(base)[off];
  }
  return 0;
}

// Truncates toward zero, maps NaN to 0 and saturates. For example, 3.9 gives 3, -3.9 gives -3 and
// 1e10 gives INT32_MAX. Clamping before the cast keeps out-of-range doubles away from the
// conversion.
int32_t toInt32(double v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0) return INT32_MAX;
  if (v <= -2147483648.0) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// float16 is first narrowed to float and then encoded. A type outside the enum writes nothing.
void writeAt(void* base, ArrayDataType type, int64_t off, double v) {
  switch (type) {
    case ArrayDataType::float16: static_cast<uint16_t*>(base)[off] = dsp::floatToHalf(static_cast<float>(v)); break;
    case ArrayDataType::float32: static_cast<float*>(base)[off] = static_cast<float>(v); break;
    case ArrayDataType::float64: static_cast<double*>(base)[off] = v; break;
    case ArrayDataType::int32: static_cast<int32_t*>(base)[off] = toInt32(v); break;
  }
}

// Calls f(srcOffset) for every element in row-major order, walking the
// multi-index incrementally instead of dividing per element.
template <typename F>
void forEachOffset(const Shape& shape, const Strides& strides, F&& f) {
  const int64_t n = elementCount(shape);
  // A zero count returns here, which also keeps the row loop below from running with `inner` = 0.
  if (n == 0) return;
  const size_t rank = shape.size();
  // Rank 0 is a scalar with its single element at offset 0.
  if (rank == 0) {
    f(int64_t{0});
    return;
  }
  // Only the outer indices are tracked; the last dimension is covered by the inner loop, and
  // `idx[rank-1]` stays 0.
  std::vector<int64_t> idx(rank, 0);
  int64_t off = 0;
  const int64_t inner = shape[rank - 1];
  const int64_t innerStride = strides[rank - 1];
  // Each pass emits one row of `inner` elements and then advances the outer indices like an
  // odometer. For shape [2, 3] with strides [3, 1], the first row gives 0, 1, 2. Then idx[0]
  // becomes 1 and off becomes 3, and the second row gives 3, 4, 5. Then idx[0] reaches 2, which
  // carries and resets off to 0, and done = 6 ends the loop.
  for (int64_t done = 0; done < n; done += inner) {
    for (int64_t j = 0; j < inner; ++j) f(off + j * innerStride);
    for (size_t k = rank - 1; k-- > 0;) {
      ++idx[k];
      off += strides[k];
      if (idx[k] < shape[k]) break;
      // Subtracting idx × stride undoes the whole travel along dimension k before the carry moves
      // to k − 1.
      off -= idx[k] * strides[k];
      idx[k] = 0;
    }
  }
}

}  // namespace

// Checks the index against `count()` before `offsetOf`, which does no checking of its own.
double MultiArray::value(int64_t linearIndex) const {
  if (linearIndex < 0 || linearIndex >= count()) throw std::out_of_range("multi-array element index out of range");
  return readAt(data_, type_, offsetOf(linearIndex));
}

// The bounds of the multi-index are checked inside `offsetOf`.
double MultiArray::value(const std::vector<int64_t>& index) const { return readAt(data_, type_, offsetOf(index)); }

void MultiArray::setValue(int64_t linearIndex, double v) {
  if (linearIndex < 0 || linearIndex >= count()) throw std::out_of_range("multi-array element index out of range");
  writeAt(data_, type_, offsetOf(linearIndex), v);
}

void MultiArray::setValue(const std::vector<int64_t>& index, double v) { writeAt(data_, type_, offsetOf(index), v); }

// Visits elements only, so gaps between strided elements and the allocation's padding keep their
// bytes.
void MultiArray::fill(double v) {
  forEachOffset(shape_, strides_, [&](int64_t off) { writeAt(data_, type_, off, v); });
}

std::vector<float> MultiArray::toFloats() const {
  std::vector<float> out(static_cast<size_t>(count()));
  toFloats(out.data());
  return out;
}

// `out` must have room for `count()` floats. Elements land in row-major order whatever the strides
// are.
void MultiArray::toFloats(float* out) const {
  const int64_t n = count();
  if (n == 0) return;
  size_t i = 0;
  // Dense float32 is copied byte for byte.
  if (type_ == ArrayDataType::float32 && isContiguous()) {
    std::memcpy(out, data_, static_cast<size_t>(n) * sizeof(float));
  } else if (type_ == ArrayDataType::float16 && isContiguous()) {
    dsp::convertHalfToFloat(static_cast<const uint16_t*>(data_), out, static_cast<size_t>(n));
  } else if (type_ == ArrayDataType::float32) {
    const float* p = static_cast<const float*>(data_);
    forEachOffset(shape_, strides_, [&](int64_t off) { out[i++] = p[off]; });
  } else {
    // Other types go through double and are narrowed to float, so int32 values above 2^24 in
    // magnitude lose precision.
    forEachOffset(shape_, strides_, [&](int64_t off) { out[i++] = static_cast<float>(readAt(data_, type_, off)); });
  }
}

// Every type passes through double and `toInt32`, so float elements are truncated toward zero and
// saturated.
std::vector<int32_t> MultiArray::toInt32s() const {
  std::vector<int32_t> out;
  out.reserve(static_cast<size_t>(count()));
  forEachOffset(shape_, strides_, [&](int64_t off) { out.push_back(toInt32(readAt(data_, type_, off))); });
  return out;
}

void MultiArray::assign(const std::vector<float>& values) { assign(values.data(), values.size()); }

void MultiArray::assign(const float* values, size_t n) {
  // A wrong count throws before anything is written.
  if (n != static_cast<size_t>(count())) throw std::invalid_argument("multi-array assign: wrong number of values");
  size_t i = 0;
  if (type_ == ArrayDataType::float32 && isContiguous()) {
    // memmove lets `values` overlap this array's own storage. It is skipped for n = 0.
    if (n) std::memmove(data_, values, n * sizeof(float));
  } else if (type_ == ArrayDataType::float16 && isContiguous()) {
    dsp::convertFloatToHalf(values, static_cast<uint16_t*>(data_), n);
  } else if (type_ == ArrayDataType::float32) {
    float* p = static_cast<float*>(data_);
    // `i` advances in row-major order in step with the strided walk.
    forEachOffset(shape_, strides_, [&](int64_t off) { p[off] = values[i++]; });
  } else {
    forEachOffset(shape_, strides_, [&](int64_t off) { writeAt(data_, type_, off, values[i++]); });
  }
}

// Each int32 goes through double, which is exact. Float targets are then rounded by `writeAt`.
void MultiArray::assignInt32(const std::vector<int32_t>& values) {
  if (values.size() != static_cast<size_t>(count())) throw std::invalid_argument("multi-array assign: wrong number of values");
  size_t i = 0;
  forEachOffset(shape_, strides_, [&](int64_t off) { writeAt(data_, type_, off, values[i++]); });
}

// The destination is dense, so a dense source of the same type takes the memmove path of
// `copyElements`.
MultiArray MultiArray::copy() const {
  MultiArray out(shape_, type_);
  copyElements(*this, out);
  return out;
}

// Only the element counts must match, not the shapes: elements are paired in row-major order, so a
// [2, 3] array can fill a [3, 2] one.
void copyElements(const MultiArray& src, MultiArray& dst) {
  if (src.count() != dst.count()) throw std::invalid_argument("copyElements: element counts differ");
  if (src.count() == 0) return;  // empty arrays may have no storage to point at
  // Same type and both dense means one memmove of count × element size bytes, which also handles
  // overlapping storage.
  if (src.dataType() == dst.dataType() && src.isContiguous() && dst.isContiguous()) {
    std::memmove(dst.dataPointer(), src.dataPointer(), static_cast<size_t>(src.count()) * elementSize(src.dataType()));
    return;
  }
  // The source offsets are gathered first, so the destination walk can pair its i-th offset with
  // the i-th source offset. This costs one int64 per element.
  std::vector<int64_t> srcOffsets;
  srcOffsets.reserve(static_cast<size_t>(src.count()));
  forEachOffset(src.shape(), src.strides(), [&](int64_t off) { srcOffsets.push_back(off); });
  size_t i = 0;
  const void* s = src.dataPointer();
  void* d = dst.dataPointer();
  const auto st = src.dataType();
  const auto dt = dst.dataType();
  // A float32-to-float32 copy indexes both arrays directly, without converting through double.
  if (st == ArrayDataType::float32 && dt == ArrayDataType::float32) {
    forEachOffset(dst.shape(), dst.strides(), [&](int64_t off) {
      static_cast<float*>(d)[off] = static_cast<const float*>(s)[srcOffsets[i++]];
    });
  } else {
    forEachOffset(dst.shape(), dst.strides(), [&](int64_t off) { writeAt(d, dt, off, readAt(s, st, srcOffsets[i++])); });
  }
}

}  // namespace platform::ml

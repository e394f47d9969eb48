/*
 * Computes padded row-major strides, allocates aligned storage for MultiArrays, copies and views
 * arrays through their strides, and converts float32 to float16. Strides pad only the innermost
 * extent to a multiple of aneTileSize. Size calculations use checked arithmetic that saturates or
 * throws ANEMemoryError rather than wrapping. createAlignedArray owns the block it allocates until
 * withStorage takes it over with a free deleter.
 */
#include "Sonavek/Shared/ML/ANEMemoryUtils.hpp"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace sonavek::ANEMemoryUtils {

namespace ml = platform::ml;

// The error's name follows its case, and its message carries the case's integer value.
ANEMemoryError::ANEMemoryError(Case c)
    : platform::Error(c == Case::allocationFailed ? "allocationFailed"
                      : c == Case::invalidShape  ? "invalidShape"
                                                 : "unsupportedDataType",
                      "The operation couldn’t be completed. (Sonavek.ANEMemoryUtils.ANEMemoryError error " +
                          std::to_string(static_cast<int>(c)) + ".)"),
      case_(c) {}

// Example with a tile size of 16: shape [2, 3, 20] pads 20 to 32, giving strides [96, 32, 1] and
// 192 elements of storage; an empty shape gives no strides.
std::vector<int64_t> calculateOptimalStrides(const std::vector<int64_t>& shape) {
  std::vector<int64_t> strides(shape.size());
  if (shape.empty()) return strides;
  int64_t stride = 1;
  for (size_t i = shape.size(); i-- > 0;) {
    strides[i] = stride;
    int64_t extent = shape[i];
    // Only the innermost extent is rounded up; a zero extent stays zero, and one so large that
    // rounding would overflow is marked negative so the stride saturates.
    if (i == shape.size() - 1 && extent > 0)
      extent = extent > INT64_MAX - static_cast<int64_t>(aneTileSize) ? -1  // no such extent: saturate below
                                                                      : (extent + aneTileSize - 1) / aneTileSize * aneTileSize;
    // Saturate instead of overflowing: such a shape cannot be allocated,
    // and createAlignedArray reports that.
    if (extent < 0 || __builtin_mul_overflow(stride, extent, &stride)) stride = INT64_MAX;
  }
  return strides;
}

size_t getElementSize(ml::ArrayDataType dataType) {
  switch (dataType) {
    case ml::ArrayDataType::float16: return 2;
    case ml::ArrayDataType::float64: return 8;
    // Every type other than float16 and float64 is taken as four bytes.
    default: return 4;
  }
}

ml::MultiArray createAlignedArray(const std::vector<int64_t>& shape, ml::ArrayDataType dataType, bool zeroClear) {
  const auto strides = calculateOptimalStrides(shape);
  uint64_t elements = 0;
  if (!shape.empty()) {
    // The element total is stride 0 times extent 0, padding included; a negative extent, or a
    // product that overflows, is reported as an allocation failure.
    if (shape[0] < 0 || strides[0] < 0 ||
        __builtin_mul_overflow(static_cast<uint64_t>(strides[0]), static_cast<uint64_t>(shape[0]), &elements))
      throw ANEMemoryError(ANEMemoryError::Case::allocationFailed);
  }
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(elements, static_cast<uint64_t>(getElementSize(dataType)), &bytes) ||
      bytes > UINT64_MAX - aneAlignment)
    throw ANEMemoryError(ANEMemoryError::Case::allocationFailed);
  // Rounded up to whole alignment blocks; an empty shape or a zero extent still allocates one
  // block, so posix_memalign always gets a non-zero size.
  bytes = (bytes + aneAlignment - 1) / aneAlignment * aneAlignment;
  if (bytes == 0) bytes = aneAlignment;
  void* p = nullptr;
  if (posix_memalign(&p, aneAlignment, static_cast<size_t>(bytes)) != 0 || p == nullptr)
    throw ANEMemoryError(ANEMemoryError::Case::allocationFailed);
  if (zeroClear) std::memset(p, 0, static_cast<size_t>(bytes));
  try {
    return ml::MultiArray::withStorage(p, static_cast<size_t>(bytes), shape, dataType, strides,
                                       [](void* q) { std::free(q); });
  } catch (...) {
    // Until withStorage returns, this function owns the block and frees it here before the error
    // propagates.
    std::free(p);
    throw;
  }
}

void strideAwareCopy(const ml::MultiArray& source, ml::MultiArray& destination) {
  const auto& shape = source.shape();
  if (shape.empty()) return;
  const size_t es = getElementSize(source.dataType());
  const auto& ss = source.strides();
  const auto& ds = destination.strides();
  auto* src = static_cast<const char*>(source.dataPointer());
  auto* dst = static_cast<char*>(destination.dataPointer());
  // Equal strides mean identical layouts, so one copy of the whole span, padding included, is
  // enough.
  if (ss == ds) {
    std::memcpy(dst, src, static_cast<size_t>(ss[0] * shape[0]) * es);
    return;
  }
  const size_t rowBytes = static_cast<size_t>(shape.back()) * es;
  // A one-dimensional array is copied as one run of its extent, whatever its stride.
  if (shape.size() == 1) {
    std::memcpy(dst, src, rowBytes);
    return;
  }
  const size_t outer = shape.size() - 1;
  // A zero outer extent means there are no rows; without this check the loop below would still
  // copy one row.
  for (size_t i = 0; i < outer; ++i)
    if (shape[i] == 0) return;
  std::vector<int64_t> idx(outer, 0);
  while (true) {
    int64_t so = 0, dof = 0;
    for (size_t i = 0; i < outer; ++i) {
      so += idx[i] * ss[i];
      dof += idx[i] * ds[i];
    }
    std::memcpy(dst + dof * static_cast<int64_t>(es), src + so * static_cast<int64_t>(es), rowBytes);
    size_t k = outer;
    // Odometer over the outer indices: the last index advances first and carries into earlier
    // ones; when every index wraps, k ends at size_t(-1) and the copy stops.
    while (k-- > 0) {
      if (++idx[k] < shape[k]) break;
      idx[k] = 0;
    }
    if (k == static_cast<size_t>(-1)) break;
  }
}

ml::MultiArray createZeroCopyView(const ml::MultiArray& source, int64_t offset, const std::vector<int64_t>& shape,
                                  const std::optional<std::vector<int64_t>>& strides) {
  // Without caller strides, the view gets the same padded layout that createAlignedArray gives
  // that shape.
  const auto viewStrides = strides.value_or(calculateOptimalStrides(shape));
  const int64_t es = static_cast<int64_t>(getElementSize(source.dataType()));
  // Checked arithmetic: an offset or extent too large to count in bytes must
  // not wrap round into a view that seems to fit.
  int64_t needed = 0, available = 0, end = 0, availableBytes = 0, endBytes = 0;
  if (!shape.empty() && !viewStrides.empty() && __builtin_mul_overflow(viewStrides[0], shape[0], &needed))
    throw ANEMemoryError(ANEMemoryError::Case::invalidShape);
  if (!source.shape().empty() && __builtin_mul_overflow(source.strides()[0], source.shape()[0], &available))
    throw ANEMemoryError(ANEMemoryError::Case::invalidShape);
  // Example: a float32 source with extent 4 and stride 32 has 128 elements; a view with stride 32
  // and extent 3 at offset 40 needs 136, so it is rejected.
  if (offset < 0 || __builtin_add_overflow(offset, needed, &end) || __builtin_mul_overflow(end, es, &endBytes) ||
      __builtin_mul_overflow(available, es, &availableBytes) || availableBytes < endBytes)
    throw ANEMemoryError(ANEMemoryError::Case::invalidShape);
  auto view = ml::MultiArray::view(source, offset, shape, viewStrides);
  // Strides given by the caller may reach further than stride 0 × extent 0.
  if (!view.fitsStorage()) throw ANEMemoryError(ANEMemoryError::Case::invalidShape);
  return view;
}

ml::MultiArray convertToFloat16(const ml::MultiArray& input) {
  if (input.dataType() != ml::ArrayDataType::float32) throw ANEMemoryError(ANEMemoryError::Case::unsupportedDataType);
  auto out = createAlignedArray(input.shape(), ml::ArrayDataType::float16, false);
  // Element by element through both arrays' strides: the input may be dense
  // and the output padded (or the reverse), so a flat run would misplace rows.
  ml::copyElements(input, out);
  return out;
}

}  // namespace sonavek::ANEMemoryUtils

#pragma once

#include "Platform/Core/Error.hpp"
#include "Platform/ML/MultiArray.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

/// Arrays laid out for the neural accelerator: storage on a 64-byte boundary
/// and the innermost extent padded to a multiple of 16 elements. Stateless;
/// the arrays it returns are not guarded (their users serialise writes).
namespace sonavek::ANEMemoryUtils {

inline constexpr size_t aneAlignment = 64;  ///< bytes
inline constexpr size_t aneTileSize = 16;   ///< elements

class ANEMemoryError : public platform::Error {
 public:
  enum class Case { allocationFailed, invalidShape, unsupportedDataType };
  explicit ANEMemoryError(Case c);
  Case errorCase() const { return case_; }

 private:
  Case case_;
};

/// Innermost stride 1 over the innermost extent rounded up to a multiple of
/// 16; each outer stride is the next inner stride times the next inner
/// (rounded) extent. Empty shape: empty strides.
std::vector<int64_t> calculateOptimalStrides(const std::vector<int64_t>& shape);

/// A new array with the optimal strides over 64-byte aligned storage of
/// stride 0 × extent 0 elements (rounded up to 64 bytes, at least 64),
/// zero-filled when `zeroClear`. Throws `allocationFailed`.
platform::ml::MultiArray createAlignedArray(const std::vector<int64_t>& shape, platform::ml::ArrayDataType dataType,
                                            bool zeroClear);

/// Copies `source` into `destination` (same shape and type, innermost stride
/// 1): the whole storage at once when the strides are equal, else row by row.
void strideAwareCopy(const platform::ml::MultiArray& source, platform::ml::MultiArray& destination);

/// A view `offset` elements into `source`'s storage with `shape` and the
/// given (or optimal) strides; throws `invalidShape` when it would reach past
/// the source's extent (stride 0 × extent 0 elements).
platform::ml::MultiArray createZeroCopyView(const platform::ml::MultiArray& source, int64_t offset,
                                            const std::vector<int64_t>& shape,
                                            const std::optional<std::vector<int64_t>>& strides = std::nullopt);

/// A new aligned float16 array of the same shape holding the input's values
/// rounded to nearest even; read and written through both arrays' strides.
/// Throws `unsupportedDataType` unless the input holds float32.
platform::ml::MultiArray convertToFloat16(const platform::ml::MultiArray& input);

/// 2 for float16, 8 for float64, 4 for every other type.
size_t getElementSize(platform::ml::ArrayDataType dataType);

}  // namespace sonavek::ANEMemoryUtils

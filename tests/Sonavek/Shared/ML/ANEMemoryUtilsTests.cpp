/*
 * Checks the free functions of ANEMemoryUtils: strides that round the innermost extent up to a
 * multiple of 16, aligned and zeroed allocation with its byte size, copies between arrays of
 * different strides, zero-copy views bounded by the source's storage, float32-to-float16
 * conversion, and sizes that overflow 64 bits. errorOf turns a thrown ANEMemoryError into its case
 * so each expectation can compare cases.
 */
#include "Sonavek/Shared/ML/ANEMemoryUtils.hpp"

#include <gtest/gtest.h>

#include <cstring>

using namespace sonavek::ANEMemoryUtils;
using platform::ml::ArrayDataType;
using platform::ml::MultiArray;

namespace {
// If f does not throw, ADD_FAILURE records it and allocationFailed is returned, so expectations of
// that case still fail through ADD_FAILURE.
template <typename F>
ANEMemoryError::Case errorOf(F&& f) {
  try {
    f();
  } catch (const ANEMemoryError& e) {
    return e.errorCase();
  }
  ADD_FAILURE() << "no ANEMemoryError";
  return ANEMemoryError::Case::allocationFailed;
}
}  // namespace

TEST(ANEMemoryUtilsTest, OptimalStridesPadTheInnermostExtentToSixteen) {
  struct Case {
    std::vector<int64_t> shape, strides;
  };
  // Worked cases: {3,10} pads 10 to 16, giving {16,1}; {2,3,17} pads 17 to 32 and 3 × 32 = 96; 640
  // needs no padding; a single dimension has only stride 1; a zero extent gives outer stride 0; an
  // empty shape gives no strides.
  const Case cases[] = {
      {{1, 240000}, {240000, 1}}, {{2, 1, 640}, {640, 640, 1}}, {{3, 10}, {16, 1}},
      {{10}, {1}},                {{}, {}},                     {{2, 3, 17}, {96, 32, 1}},
      {{4, 0}, {0, 1}},
  };
  for (const auto& c : cases) EXPECT_EQ(calculateOptimalStrides(c.shape), c.strides);
}

TEST(ANEMemoryUtilsTest, AlignedArraysFollowTheSizeRule) {
  struct Case {
    std::vector<int64_t> shape;
    ArrayDataType type;
    std::vector<int64_t> strides;
    size_t bytes;
  };
  // Each expected size is a whole number of 64-byte blocks. For {2,100} float16, 100 pads to 112
  // and 2 × 112 × 2 = 448 = 7 × 64. A single float32 element still takes 64 bytes, and so does an
  // empty shape.
  const Case cases[] = {
      {{3, 10}, ArrayDataType::float32, {16, 1}, 192},
      {{1}, ArrayDataType::float32, {1}, 64},
      {{2, 100}, ArrayDataType::float16, {112, 1}, 448},
      {{2, 3}, ArrayDataType::float64, {16, 1}, 256},
      {{}, ArrayDataType::int32, {}, 64},
  };
  for (const auto& c : cases) {
    const MultiArray a = createAlignedArray(c.shape, c.type, true);
    EXPECT_EQ(a.strides(), c.strides);
    EXPECT_EQ(a.storageBytes(), c.bytes);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a.dataPointer()) % aneAlignment, 0u);
    const auto* bytes = static_cast<const unsigned char*>(a.dataPointer());
    for (size_t i = 0; i < c.bytes; ++i) ASSERT_EQ(bytes[i], 0) << i;
  }
  EXPECT_EQ(getElementSize(ArrayDataType::float16), 2u);
  EXPECT_EQ(getElementSize(ArrayDataType::float64), 8u);
  EXPECT_EQ(getElementSize(ArrayDataType::int32), 4u);
  // 2^80 elements overflow 64 bits, so allocation fails with allocationFailed even without
  // zeroing.
  EXPECT_EQ(errorOf([] { createAlignedArray({1LL << 40, 1LL << 40}, ArrayDataType::float32, false); }),
            ANEMemoryError::Case::allocationFailed);
}

TEST(ANEMemoryUtilsTest, StrideAwareCopyMovesRowsAndLeavesDestinationPaddingAlone) {
  MultiArray src({3, 10}, ArrayDataType::float32);  // strides (10, 1)
  for (int i = 0; i < 30; ++i) src.setValue(i, i + 1);
  // The destination's rows are 16 apart; elements 10..15 of each row are padding, marked -5 below.
  MultiArray dst = createAlignedArray({3, 10}, ArrayDataType::float32, true);  // strides (16, 1)
  for (int r = 0; r < 3; ++r)
    for (int p = 10; p < 16; ++p) dst.data<float>()[r * 16 + p] = -5.0f;
  strideAwareCopy(src, dst);
  // Logical values match even though source rows are 10 apart and destination rows are 16 apart.
  EXPECT_EQ(dst.toFloats(), src.toFloats());
  // The padding still holds -5, so the copy writes only the 10 real elements of each row.
  for (int r = 0; r < 3; ++r)
    for (int p = 10; p < 16; ++p) EXPECT_EQ(dst.data<float>()[r * 16 + p], -5.0f);
  // Equal strides: one block move of the whole storage.
  MultiArray same = createAlignedArray({3, 10}, ArrayDataType::float32, true);
  strideAwareCopy(dst, same);
  // 48 floats is the whole padded storage (3 rows × 16). With equal strides the -5 padding is
  // copied as well.
  EXPECT_EQ(std::memcmp(same.dataPointer(), dst.dataPointer(), 48 * 4), 0);
  // Three dimensions, rows visited with the last outer index fastest.
  MultiArray s3({2, 2, 3}, ArrayDataType::float32);
  for (int i = 0; i < 12; ++i) s3.setValue(i, i);
  // {2,2,3} pads the 3 to 16, so the destination strides are {32, 16, 1} while the source's are
  // {6, 3, 1}.
  MultiArray d3 = createAlignedArray({2, 2, 3}, ArrayDataType::float32, true);
  strideAwareCopy(s3, d3);
  EXPECT_EQ(d3.toFloats(), s3.toFloats());
}

TEST(ANEMemoryUtilsTest, ZeroCopyViewsMustFitTheirSource) {
  // {4,32} is dense with 128 elements.
  MultiArray src = createAlignedArray({4, 32}, ArrayDataType::float32, true);
  const MultiArray v = createZeroCopyView(src, 0, {4, 32});
  // The view shares the source's storage, so a later write through the source shows in it.
  src.setValue(33, 7);
  EXPECT_EQ(v.value(33), 7.0);
  // Offset 1 plus 128 elements needs 129, one past the storage.
  EXPECT_EQ(errorOf([&] { createZeroCopyView(src, 1, {4, 32}); }), ANEMemoryError::Case::invalidShape);
  // Offset 32 with stride 1 makes view element 1 storage index 33.
  const MultiArray row = createZeroCopyView(src, 32, {32}, std::vector<int64_t>{1});
  EXPECT_EQ(row.value(1), 7.0);
  // 97 + 32 = 129 elements, again one past the 128 available.
  EXPECT_EQ(errorOf([&] { createZeroCopyView(src, 97, {32}); }), ANEMemoryError::Case::invalidShape);
}

TEST(ANEMemoryUtilsTest, Float16ConversionGoesThroughStrides) {
  // A dense 3 x 10 input (innermost extent not a multiple of 16) into a
  // padded float16 output: every row must land at its own stride.
  MultiArray in({3, 10}, ArrayDataType::float32);
  for (int i = 0; i < 30; ++i) in.setValue(i, 0.5 * i - 3);
  const MultiArray out = convertToFloat16(in);
  EXPECT_EQ(out.dataType(), ArrayDataType::float16);
  // The float16 output gets padded strides: the inner extent 10 rounds to 16.
  EXPECT_EQ(out.strides(), (std::vector<int64_t>{16, 1}));
  EXPECT_EQ(out.toFloats(), in.toFloats());
  // A padded input converts as well.
  MultiArray padded = createAlignedArray({2, 5}, ArrayDataType::float32, true);
  for (int i = 0; i < 10; ++i) padded.setValue(i, 1.0 / (i + 1));
  const auto converted = convertToFloat16(padded).toFloats();
  // 1/(i+1) loses precision in float16, hence the 1e-3 tolerance.
  for (int i = 0; i < 10; ++i) EXPECT_NEAR(converted[i], 1.0 / (i + 1), 1e-3);
  // A float16 input is rejected with unsupportedDataType.
  EXPECT_EQ(errorOf([&] { convertToFloat16(out); }), ANEMemoryError::Case::unsupportedDataType);
}

TEST(ANEMemoryUtilsTest, SizesTooLargeToCountFailInsteadOfWrapping) {
  // The innermost extent cannot be rounded up to 16: the stride saturates.
  EXPECT_EQ(calculateOptimalStrides({2, INT64_MAX}), (std::vector<int64_t>{INT64_MAX, 1}));
  // INT64_MAX - 3 rounds up past INT64_MAX, so the size cannot be counted and allocation fails.
  EXPECT_EQ(errorOf([] { createAlignedArray({2, INT64_MAX - 3}, ArrayDataType::float32, true); }),
            ANEMemoryError::Case::allocationFailed);
  MultiArray src = createAlignedArray({4, 32}, ArrayDataType::float32, true);
  // (offset + 32) × 4 bytes wraps round to 132 bytes in 64 bits.
  EXPECT_EQ(errorOf([&] { createZeroCopyView(src, (int64_t{1} << 62) + 1, {32}); }), ANEMemoryError::Case::invalidShape);
  // INT64_MAX - 8 + 32 overflows, so the view is rejected instead of wrapping to a small end.
  EXPECT_EQ(errorOf([&] { createZeroCopyView(src, INT64_MAX - 8, {32}); }), ANEMemoryError::Case::invalidShape);
  // INT64_MAX / 8 rows of 16 float32 elements exceed 64 bits when counted in bytes.
  EXPECT_EQ(errorOf([&] { createZeroCopyView(src, 0, {INT64_MAX / 8, 16}); }), ANEMemoryError::Case::invalidShape);
  // Given strides that reach past the storage although stride 0 × extent 0 fits.
  EXPECT_EQ(errorOf([&] { createZeroCopyView(src, 0, {2, 64}, std::vector<int64_t>{64, 2}); }),
            ANEMemoryError::Case::invalidShape);
}

/*
 * Checks the multi-array container and the dictionary feature provider through what they do. Dense
 * arrays start zero-filled, 64-byte aligned and row-major, and every reader follows padded
 * strides. copyElements converts element types across strides. External storage is released once,
 * when the last handle or view drops it. Shapes whose element count overflows are refused, or are
 * reported as not fitting. Providers share arrays by handle, so later writes show through, and
 * dictionary values keep their key type.
 */
#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/MultiArray.hpp"

#include <gtest/gtest.h>

using namespace platform::ml;

TEST(MultiArrayTest, DenseArraysAreZeroFilledAlignedAndRowMajor) {
  MultiArray a({2, 3, 4}, ArrayDataType::float32);
  // Row-major strides for {2,3,4}: the last axis steps 1, the middle steps 4 (one row), and the
  // first steps 3×4 = 12.
  EXPECT_EQ(a.strides(), (Strides{12, 4, 1}));
  EXPECT_EQ(a.count(), 24);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a.dataPointer()) % 64, 0u);
  EXPECT_TRUE(a.isContiguous());
  for (int64_t i = 0; i < a.count(); ++i) EXPECT_EQ(a.value(i), 0.0);
  // Index {1,2,3} lands at 1×12 + 2×4 + 3×1 = 23, the last element, so the flat read at 23 sees
  // 7.5.
  a.setValue({1, 2, 3}, 7.5);
  EXPECT_EQ(a.data<float>()[23], 7.5f);
  EXPECT_EQ(a.value(23), 7.5);
}

TEST(MultiArrayTest, PaddedStridesAreFollowedByEveryAccessor) {
  // Row stride 16 with 10 columns leaves elements 10–15 of each row as padding, so row 1 starts at
  // element 16.
  MultiArray a({3, 10}, ArrayDataType::float32, {16, 1});
  std::vector<float> v(30);
  for (int i = 0; i < 30; ++i) v[i] = float(i);
  a.assign(v);
  EXPECT_EQ(a.data<float>()[16], 10.0f);  // row 1 starts at element 16
  EXPECT_EQ(a.data<float>()[10], 0.0f);   // padding untouched
  EXPECT_EQ(a.toFloats(), v);
  // value takes a logical index: 15 is row 1, column 5, stored at 16 + 5 = 21, and holds v[15].
  EXPECT_EQ(a.value(15), 15.0);
  EXPECT_FALSE(a.isContiguous());
  EXPECT_TRUE(a.fitsStorage());
  // copy() makes a dense duplicate, unlike plain assignment, which shares the handle.
  const MultiArray dense = a.copy();
  EXPECT_TRUE(dense.isContiguous());
  EXPECT_EQ(dense.toFloats(), v);
}

TEST(MultiArrayTest, CopyElementsConvertsBetweenTypesThroughStrides) {
  MultiArray f({2, 3}, ArrayDataType::float32);
  // 65504 is the largest finite half-precision value, so it survives the float16 case exactly.
  f.assign({0.5f, -1.0f, 2.0f, 3.25f, 65504.0f, -7.0f});
  struct Case {
    ArrayDataType type;
    std::vector<float> expected;
  };
  for (const auto& c : {Case{ArrayDataType::float16, {0.5f, -1.0f, 2.0f, 3.25f, 65504.0f, -7.0f}},
                        Case{ArrayDataType::float64, {0.5f, -1.0f, 2.0f, 3.25f, 65504.0f, -7.0f}},
                        Case{ArrayDataType::int32, {0, -1, 2, 3, 65504, -7}}}) {
    // Row stride 32 makes the destination non-contiguous, so the conversion must walk both arrays
    // by their strides.
    MultiArray d({2, 3}, c.type, {32, 1});
    copyElements(f, d);
    EXPECT_EQ(d.toFloats(), c.expected) << name(c.type);
  }
}

TEST(MultiArrayTest, ExternalStorageIsReleasedOnceByTheLastHandleAndViewsKeepItAlive) {
  int released = 0;
  float* mem = new float[8]{0, 1, 2, 3, 4, 5, 6, 7};
  MultiArray view;
  {
    // withStorage adopts 8 floats (32 bytes); the deleter counts its calls so the single release
    // can be checked.
    MultiArray a = MultiArray::withStorage(mem, 32, {8}, ArrayDataType::float32, {1}, [&](void* p) {
      ++released;
      delete[] static_cast<float*>(p);
    });
    MultiArray b = a;  // a handle, not a copy
    b.setValue(0, 9);
    EXPECT_EQ(a.value(0), 9.0);
    // Offset 4 with shape {2,2} and strides {2,1} reads elements 4, 5, 6 and 7.
    view = MultiArray::view(a, 4, {2, 2}, {2, 1});
  }
  // a and b are gone, but the view still holds the storage.
  EXPECT_EQ(released, 0);
  EXPECT_EQ(view.toFloats(), (std::vector<float>{4, 5, 6, 7}));
  EXPECT_TRUE(view.fitsStorage());
  // One element further in, the 2×2 window would reach past the 8 floats.
  EXPECT_FALSE(MultiArray::view(view, 1, {2, 2}, {2, 1}).fitsStorage());
  // Dropping the last handle runs the deleter exactly once.
  view = MultiArray();
  EXPECT_EQ(released, 1);
}

TEST(FeatureProviderTest, DictionaryProviderHoldsArraysByHandle) {
  MultiArray a({2}, ArrayDataType::int32);
  // The provider holds the same array, so the setValue below shows through it.
  auto p = DictionaryFeatureProvider::fromArrays({{"ids", a}});
  EXPECT_EQ(p.featureNames(), (std::set<std::string>{"ids"}));
  EXPECT_FALSE(p.featureValue("other").has_value());
  a.setValue(1, 42);
  EXPECT_EQ(p.multiArray("ids")->value(1), 42.0);
  EXPECT_EQ(FeatureValue::int64(3).type(), FeatureType::int64);
  EXPECT_FALSE(FeatureValue::int64(3).multiArrayValue().has_value());
}

// A dictionary value says its key type and gives its entries only through
// the accessor of that key type; the other kinds give no entries.
TEST(FeatureProviderTest, DictionaryValuesKeepTheirKeyType) {
  const auto byName = FeatureValue::dictionary(FeatureValue::StringDictionary{{"dog", 0.75}, {"cat", 0.25}});
  // The 1<<60 key shows that int64 keys are kept without narrowing.
  const auto byNumber = FeatureValue::dictionary(FeatureValue::Int64Dictionary{{int64_t{1} << 60, 0.5}, {-3, 0.5}});
  EXPECT_EQ(name(byName.type()), "dictionary");
  EXPECT_EQ(byNumber.type(), FeatureType::dictionary);
  EXPECT_EQ(byName.dictionaryKeyType(), FeatureType::string);
  EXPECT_EQ(byNumber.dictionaryKeyType(), FeatureType::int64);
  // Equality ignores the order in which the entries were given.
  EXPECT_EQ(byName.stringDictionaryValue(), (FeatureValue::StringDictionary{{"cat", 0.25}, {"dog", 0.75}}));
  EXPECT_EQ(byNumber.int64DictionaryValue(), (FeatureValue::Int64Dictionary{{-3, 0.5}, {int64_t{1} << 60, 0.5}}));
  EXPECT_TRUE(byName.int64DictionaryValue().empty());
  EXPECT_TRUE(byNumber.stringDictionaryValue().empty());
  EXPECT_FALSE(byName.multiArrayValue().has_value());
  EXPECT_EQ(byName.doubleValue(), 0.0);
  // A string, a double and a default value all report an invalid key type and empty dictionaries.
  for (const auto& other : {FeatureValue::string("dog"), FeatureValue::double_(1), FeatureValue()}) {
    EXPECT_EQ(other.dictionaryKeyType(), FeatureType::invalid);
    EXPECT_TRUE(other.stringDictionaryValue().empty());
    EXPECT_TRUE(other.int64DictionaryValue().empty());
  }
  // Held by value: a provider gives back what it was given.
  DictionaryFeatureProvider p({{"probs", byName}});
  EXPECT_EQ(p.featureValue("probs")->stringDictionaryValue().at("dog"), 0.75);
}

TEST(MultiArrayTest, ShapesTooLargeToCountAreNeitherAllocatedNorTakenToFit) {
  // 2^33 × 2^33 elements wrap round to 0 in 64 bits.
  const Shape absurd = {int64_t{1} << 33, int64_t{1} << 33};
  EXPECT_FALSE(checkedElementCount(absurd).has_value());
  EXPECT_EQ(checkedElementCount({2, 3}), 6);
  // A zero dimension makes the count 0 even beside INT64_MAX, with no overflow reported.
  EXPECT_EQ(checkedElementCount({4, 0, INT64_MAX}), 0);
  EXPECT_THROW(MultiArray(absurd, ArrayDataType::float32), std::length_error);
  // A first-axis stride of INT64_MAX puts the last element beyond any countable span, so
  // construction throws.
  EXPECT_THROW(MultiArray({2, 2}, ArrayDataType::float32, {INT64_MAX, 1}), std::length_error);
  static float storage[16];
  // Borrowed storage with an uncountable shape is accepted, but fitsStorage says false; the empty
  // deleter leaves the static buffer alone.
  const auto borrowed = MultiArray::withStorage(storage, sizeof storage, absurd, ArrayDataType::float32,
                                                contiguousStrides({4, 4}), {});
  EXPECT_FALSE(borrowed.fitsStorage());
  // Row stride INT64_MAX/2 puts the second row far past the 64-byte buffer.
  const auto farStride = MultiArray::withStorage(storage, sizeof storage, {2, 2}, ArrayDataType::float32,
                                                 {INT64_MAX / 2, 1}, {});
  EXPECT_FALSE(farStride.fitsStorage());
}

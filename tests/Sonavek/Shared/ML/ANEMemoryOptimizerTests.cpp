/*
 * Checks ANEMemoryOptimizer and the feature provider built on its arrays. Pooled buffers are kept
 * with one entry per name: a request with another shape or element type replaces the entry, and a
 * failed allocation leaves it as it was. optimizedCopy writes float values from an offset, honours
 * the destination's strides and zeroes the tail only on request. Zero-copy views are windows into
 * a source's storage that throw invalidArrayBounds once they would reach past it. Each test builds
 * its own optimizer, so no pool state carries over between tests.
 */
#include "Sonavek/Diarizer/Core/DiarizerError.hpp"
#include "Sonavek/Shared/ML/ANEMemoryOptimizer.hpp"

#include <gtest/gtest.h>

#include <numeric>
#include <thread>

using namespace sonavek;
using platform::ml::ArrayDataType;
using platform::ml::FeatureValue;
using platform::ml::MultiArray;

namespace {
// Runs f and returns the case of the DiarizerError it throws. If f returns normally, ADD_FAILURE
// records the failure and memoryAllocationFailed is returned, so a test expecting that very case
// still fails through ADD_FAILURE.
template <typename F>
DiarizerError::Case diarizerErrorOf(F&& f) {
  // Exceptions of any other type are not caught here; they leave the test body and gtest reports
  // them as failures.
  try {
    f();
  } catch (const DiarizerError& e) {
    return e.errorCase();
  }
  ADD_FAILURE() << "no DiarizerError";
  return DiarizerError::Case::memoryAllocationFailed;
}
}  // namespace

TEST(ANEMemoryOptimizerTest, PooledBuffersAreReusedByKeyShapeAndType) {
  ANEMemoryOptimizer opt;
  // 160 is already a multiple of 16, so this buffer's rows carry no padding and its strides stay
  // dense.
  const MultiArray a = opt.getPooledBuffer("seg", {1, 160}, ArrayDataType::float32);
  EXPECT_EQ(a.strides(), (std::vector<int64_t>{160, 1}));
  EXPECT_TRUE(opt.getPooledBuffer("seg", {1, 160}, ArrayDataType::float32).isSameArray(a));
  const MultiArray b = opt.getPooledBuffer("seg", {1, 170}, ArrayDataType::float32);
  EXPECT_NE(b.dataPointer(), a.dataPointer());
  EXPECT_TRUE(opt.getPooledBuffer("seg", {1, 170}, ArrayDataType::float32).isSameArray(b));
  // Changing only the element type also misses the pool, so shape and type are both part of the
  // match.
  EXPECT_FALSE(opt.getPooledBuffer("seg", {1, 170}, ArrayDataType::int32).isSameArray(b));
  EXPECT_FALSE(opt.initializePooledBuffer("seg", {1, 170}, ArrayDataType::int32).isSameArray(b));
  // After five requests under "seg" the pool holds a single entry, so each name keeps at most one
  // buffer.
  EXPECT_EQ(opt.pooledBufferCount(), 1u);
  // A failed allocation leaves the pool as it was.
  const MultiArray kept = opt.getPooledBuffer("seg", {1, 170}, ArrayDataType::int32);
  // 2^40 × 2^40 = 2^80 elements cannot be counted in 64 bits, so the request must fail with
  // memoryAllocationFailed instead of allocating a wrapped-round size.
  EXPECT_EQ(diarizerErrorOf([&] { opt.getPooledBuffer("seg", {1LL << 40, 1LL << 40}, ArrayDataType::float32); }),
            DiarizerError::Case::memoryAllocationFailed);
  // The int32 buffer stored before the failed request is still the one handed out.
  EXPECT_TRUE(opt.getPooledBuffer("seg", {1, 170}, ArrayDataType::int32).isSameArray(kept));
  opt.clearBufferPool();
  EXPECT_EQ(opt.pooledBufferCount(), 0u);
}

// Four threads make 200 requests each over the seven names k0..k6 and shapes {1,16}..{1,18}, and
// each clears the pool at i = 0, 50, 100 and 150, so lookups, replacements and clears interleave.
TEST(ANEMemoryOptimizerTest, PoolIsSafeUnderConcurrentUse) {
  ANEMemoryOptimizer opt;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        opt.getPooledBuffer("k" + std::to_string(i % 7), {1, 16 + (i + t) % 3}, ArrayDataType::float32);
        if (i % 50 == 0) opt.clearBufferPool();
      }
    });
  for (auto& th : threads) th.join();
  // One entry per name and only seven names bound the count at 7, whatever order the threads ran
  // in.
  EXPECT_LE(opt.pooledBufferCount(), 7u);
}

TEST(ANEMemoryOptimizerTest, OptimizedCopyWritesFromOffsetAndPads) {
  ANEMemoryOptimizer opt;
  // The source holds 1, 2, ..., 100.
  std::vector<float> src(100);
  std::iota(src.begin(), src.end(), 1.0f);
  for (bool pad : {false, true}) {
    MultiArray dst({160}, ArrayDataType::float32);
    dst.fill(-1);
    // Offset 50 puts src[0] = 1 at element 50, so element i holds i - 49 up to element 149, which
    // holds 100.
    opt.optimizedCopy(src, dst, 50, pad);
    const auto v = dst.toFloats();
    for (int i = 0; i < 50; ++i) ASSERT_EQ(v[i], -1.0f);
    for (int i = 50; i < 150; ++i) ASSERT_EQ(v[i], float(i - 49));
    // The last ten elements lie past the copied data; they are zeroed only when pad is true,
    // otherwise they keep the -1 fill.
    for (int i = 150; i < 160; ++i) ASSERT_EQ(v[i], pad ? 0.0f : -1.0f);
  }
  // More source than room: only what fits.
  MultiArray small({10}, ArrayDataType::float32);
  // Ten elements from offset 5 leave room for five values: src[0..4] land at elements 5..9 and the
  // other 95 are dropped.
  opt.optimizedCopy(src, small, 5, true);
  EXPECT_EQ(small.toFloats(), (std::vector<float>{0, 0, 0, 0, 0, 1, 2, 3, 4, 5}));
  // Another element type is left unchanged.
  MultiArray ints({4}, ArrayDataType::int32);
  // A float source is not written into an int32 destination, so the fresh array's zeros remain.
  opt.optimizedCopy(src, ints, 0, true);
  EXPECT_EQ(ints.toInt32s(), (std::vector<int32_t>{0, 0, 0, 0}));
  // A padded destination receives its values at their strided places.
  MultiArray padded = opt.createAlignedArray({3, 10}, ArrayDataType::float32);
  opt.optimizedCopy(std::span<const float>(src.data(), 30), padded, 0, true);
  // toFloats reads through the strides, so the 30 copied values come back in order.
  EXPECT_EQ(padded.toFloats(), std::vector<float>(src.begin(), src.begin() + 30));
  // Storage index 10 is row 0's padding; element 10, which holds 11, sits at storage index 16.
  EXPECT_EQ(padded.data<float>()[10], 0.0f);  // padding, not element 10
}

TEST(ANEMemoryOptimizerTest, ZeroCopyViewsAreWindowsThatMustFit) {
  ANEMemoryOptimizer opt;
  const int m = 4;
  // 1024 elements is a multiple of 16, so the buffer is dense and element i lies at storage index
  // i.
  MultiArray buffer = opt.createAlignedArray({256 * m}, ArrayDataType::float32);
  for (int i = 0; i < 256 * m; ++i) buffer.setValue(i, i);
  for (int k = 0; k < m; ++k) {
    // View k covers elements 256k to 256k + 255 of the buffer, with no copy.
    const MultiArray w = opt.createZeroCopyView(buffer, {256}, 256 * k);
    EXPECT_EQ(w.value(0), 256.0 * k);
    EXPECT_EQ(w.value(255), 256.0 * k + 255);
  }
  // Offset 1024 starts at the buffer's end, so even one element would lie outside it.
  EXPECT_EQ(diarizerErrorOf([&] { opt.createZeroCopyView(buffer, {256}, 256 * m); }),
            DiarizerError::Case::invalidArrayBounds);
  // prefetchToNeuralEngine only has to return without throwing, on a filled buffer and on a
  // zero-element one.
  prefetchToNeuralEngine(buffer);
  prefetchToNeuralEngine(MultiArray({0}, ArrayDataType::float32));
}

TEST(ANEMemoryOptimizerTest, DiarizerErrorMessages) {
  // The messages and the description are compared as exact strings.
  EXPECT_EQ(DiarizerError::memoryAllocationFailed().message(), "Failed to allocate ANE-aligned memory.");
  EXPECT_EQ(DiarizerError::invalidArrayBounds().message(), "Array bounds exceeded for zero-copy view.");
  EXPECT_EQ(DiarizerError::invalidArrayBounds().description(), "invalidArrayBounds");
}

TEST(ZeroCopyDiarizerFeatureProviderTest, ChainAndBatch) {
  const MultiArray seg({1, 4}, ArrayDataType::float32), other({1}, ArrayDataType::float32);
  const ZeroCopyDiarizerFeatureProvider source({{"segments", FeatureValue(seg)}});
  const auto chained = ZeroCopyDiarizerFeatureProvider::chain(
      source, "segments", "input", {{"input", FeatureValue(other)}, {"mask", FeatureValue(other)}});
  ASSERT_TRUE(chained.has_value());
  // "segments" itself is not carried over; only the target name and the extras remain.
  EXPECT_EQ(chained->featureNames(), (std::set<std::string>{"input", "mask"}));
  EXPECT_EQ(chained->featureValue("input")->multiArrayValue()->dataPointer(), seg.dataPointer());
  // A source name the provider lacks yields nullopt instead of an error.
  EXPECT_FALSE(ZeroCopyDiarizerFeatureProvider::chain(source, "absent", "input").has_value());

  std::vector<MultiArray> waves, masks;
  for (int i = 0; i < 3; ++i) waves.emplace_back(platform::ml::Shape{1, 8}, ArrayDataType::float32);
  for (int i = 0; i < 2; ++i) masks.emplace_back(platform::ml::Shape{1, 8}, ArrayDataType::float32);
  // Three waveforms and two masks give two entries, so pairing stops at the shorter list.
  const auto batch = ZeroCopyDiarizerFeatureProvider::batchProvider(waves, masks);
  ASSERT_EQ(batch.count(), 2u);
  EXPECT_EQ(batch.features(1).featureNames(), (std::set<std::string>{"mask", "waveform"}));
  // Batch entries refer to the caller's arrays: entry 1's waveform shares waves[1]'s storage.
  EXPECT_EQ(batch.features(1).featureValue("waveform")->multiArrayValue()->dataPointer(), waves[1].dataPointer());
  EXPECT_EQ(batch.features(0).featureValue("mask")->multiArrayValue()->dataPointer(), masks[0].dataPointer());
}

TEST(ANEMemoryOptimizerTest, ZeroCopyViewsNeverReachOutsideTheSourceStorage) {
  ANEMemoryOptimizer opt;
  // 256 float32 elements is a multiple of 16, so this buffer is dense, 1024 bytes long.
  MultiArray buffer = opt.createAlignedArray({256}, ArrayDataType::float32);  // 1024 bytes
  // offset + count wraps round to a negative number in 64 bits.
  EXPECT_EQ(diarizerErrorOf([&] { opt.createZeroCopyView(buffer, {256}, INT64_MAX - 100); }),
            DiarizerError::Case::invalidArrayBounds);
  // INT64_MAX / 2 × 4 elements overflows 64 bits; the check must catch the overflow rather than
  // compare a wrapped product.
  EXPECT_EQ(diarizerErrorOf([&] { opt.createZeroCopyView(buffer, {INT64_MAX / 2, 4}, 0); }),
            DiarizerError::Case::invalidArrayBounds);
  // 20 elements fit the count, but the view's rows are padded to 16: its
  // second row would end at element 246 + 16 + 10 > 256.
  EXPECT_EQ(diarizerErrorOf([&] { opt.createZeroCopyView(buffer, {2, 10}, 236); }),
            DiarizerError::Case::invalidArrayBounds);
  // A padded view that stays inside the storage is fine.
  const MultiArray w = opt.createZeroCopyView(buffer, {2, 10}, 0);
  buffer.setValue(16, 5);
  // View element (1, 0) maps to storage index 16 = 1 × 16 + 0, which the write through the dense
  // buffer just set.
  EXPECT_EQ(w.value({1, 0}), 5.0);
}

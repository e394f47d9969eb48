/*
 * Checks MLArrayCache, which pools arrays by shape and element type. getArray takes a pooled
 * array, zeroed, or allocates a new one, and returnArray puts arrays back under a limit shared
 * among all keys. prewarm fills each given key with a share of that limit, clear drops every key,
 * and borrowers on several threads never hold the same storage at once.
 */
#include "Sonavek/Shared/ML/MLArrayCache.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

using platform::ml::ArrayDataType;
using platform::ml::MultiArray;
using sonavek::MLArrayCache;

TEST(MLArrayCacheTest, GetAllocatesUntilArraysComeBackThenReusesThemZeroed) {
  MLArrayCache cache(100);
  // An empty pool allocates each time, so two requests get distinct storage.
  MultiArray a = cache.getArray({1, 240}, ArrayDataType::float32);
  MultiArray b = cache.getArray({1, 240}, ArrayDataType::float32);
  EXPECT_NE(a.dataPointer(), b.dataPointer());
  // Arrays from the cache are dense ({240, 1}), not padded like aligned arrays.
  EXPECT_EQ(a.strides(), (std::vector<int64_t>{240, 1}));
  a.fill(3);
  void* const storage = a.dataPointer();
  cache.returnArray(a);
  const MultiArray again = cache.getArray({1, 240}, ArrayDataType::float32);
  EXPECT_EQ(again.dataPointer(), storage);
  for (float v : again.toFloats()) ASSERT_EQ(v, 0.0f);
  // After clear() a request allocates anew.
  cache.returnArray(again);
  cache.clear();
  // clear removes every key, not only the arrays under them.
  EXPECT_EQ(cache.keyCount(), 0u);
  EXPECT_NE(cache.getArray({1, 240}, ArrayDataType::float32).dataPointer(), nullptr);
}

TEST(MLArrayCacheTest, KeysDistinguishShapeAndElementType) {
  MLArrayCache cache(100);
  cache.returnArray(MultiArray({1, 240000}, ArrayDataType::float32));
  cache.returnArray(MultiArray({240000}, ArrayDataType::float32));
  cache.returnArray(MultiArray({240000}, ArrayDataType::int32));
  // {1,240000} and {240000} differ in shape, and the two {240000} arrays differ in type, so three
  // keys exist.
  EXPECT_EQ(cache.keyCount(), 3u);
  EXPECT_EQ(cache.pooledCount({240000}, ArrayDataType::int32), 1u);
  EXPECT_EQ(cache.getArray({240000}, ArrayDataType::int32).dataType(), ArrayDataType::int32);
  // getArray took the one pooled int32 array out of its list.
  EXPECT_EQ(cache.pooledCount({240000}, ArrayDataType::int32), 0u);
  EXPECT_EQ(cache.pooledCount({1, 240000}, ArrayDataType::float32), 1u);
}

TEST(MLArrayCacheTest, PoolLimitIsSharedAmongKeys) {
  MLArrayCache cache(100);
  for (int i = 0; i < 101; ++i) cache.returnArray(MultiArray({2}, ArrayDataType::float32));
  // Of 101 arrays returned under one key, 100 are kept and the 101st is dropped.
  EXPECT_EQ(cache.pooledCount({2}, ArrayDataType::float32), 100u);

  MLArrayCache three(100);
  three.returnArray(MultiArray({3}, ArrayDataType::float32));
  three.returnArray(MultiArray({4}, ArrayDataType::float32));
  for (int i = 0; i < 40; ++i) three.returnArray(MultiArray({2}, ArrayDataType::float32));
  // With three keys in use the {2} list stops at 33, which is 100 / 3 rounded down.
  EXPECT_EQ(three.pooledCount({2}, ArrayDataType::float32), 33u);
}

TEST(MLArrayCacheTest, PrewarmAllocatesAShareOfTheLimitPerPair) {
  const auto pairs = [](int n) {
    std::vector<std::pair<std::vector<int64_t>, ArrayDataType>> p;
    for (int i = 0; i < n; ++i) p.push_back({{1, i + 1}, ArrayDataType::float32});
    return p;
  };
  struct Case {
    int pairs;
    size_t each;
  };
  // Each pair gets min(5, 100 / pairs) arrays: 25 pairs give 4, 33 give 3, and 101 give 0.
  for (const auto& c : {Case{1, 5}, Case{3, 5}, Case{20, 5}, Case{25, 4}, Case{33, 3}, Case{50, 2}, Case{100, 1},
                        Case{101, 0}}) {
    MLArrayCache cache(100);
    cache.prewarm(pairs(c.pairs));
    // Every pair gets a key, even when its share is zero.
    EXPECT_EQ(cache.keyCount(), size_t(c.pairs)) << c.pairs;
    for (int i = 0; i < c.pairs; ++i) ASSERT_EQ(cache.pooledCount({1, i + 1}, ArrayDataType::float32), c.each) << c.pairs;
  }
  MLArrayCache cache(100);
  cache.prewarm({});
  EXPECT_EQ(cache.keyCount(), 0u);
  // Prewarming a key that holds arrays replaces its list.
  for (int i = 0; i < 8; ++i) cache.returnArray(MultiArray({1, 1}, ArrayDataType::float32));
  cache.prewarm(pairs(1));
  // Eight returned arrays became five: prewarm replaces a key's list instead of adding to it.
  EXPECT_EQ(cache.pooledCount({1, 1}, ArrayDataType::float32), 5u);
  // A pair that cannot be allocated keeps what its key had; the others go on.
  cache.prewarm({{{1LL << 40, 1LL << 40}, ArrayDataType::float32}, {{1, 1}, ArrayDataType::float32}});
  EXPECT_EQ(cache.pooledCount({1LL << 40, 1LL << 40}, ArrayDataType::float32), 0u);
  // {1,1} keeps 5 = min(5, 100 / 2).
  EXPECT_EQ(cache.pooledCount({1, 1}, ArrayDataType::float32), 5u);
  EXPECT_EQ(cache.keyCount(), 1u);
}

TEST(MLArrayCacheTest, SharedInstanceIsOneObject) {
  EXPECT_EQ(&sonavek::sharedMLArrayCache(), &sonavek::sharedMLArrayCache());
  // The shared cache is one object and has a limit of 100.
  EXPECT_EQ(sonavek::sharedMLArrayCache().maxCacheSize(), 100);
}

TEST(MLArrayCacheTest, AnEmptyHandleIsNotPooled) {
  MLArrayCache cache(100);
  // A default-constructed handle has no storage and creates no key.
  cache.returnArray(MultiArray());
  EXPECT_EQ(cache.keyCount(), 0u);
  // The next request of a shapeless array is a real array, not the empty handle.
  const MultiArray a = cache.getArray({}, ArrayDataType::float32);
  EXPECT_NE(a.dataPointer(), nullptr);
}

// Four threads each make 300 borrow/return cycles on one key; the held set records the storage in
// use.
TEST(MLArrayCacheTest, ConcurrentBorrowersNeverShareAnArray) {
  MLArrayCache cache(100);
  cache.prewarm({{{1, 64}, ArrayDataType::float32}});
  std::mutex m;
  std::set<void*> held;
  bool shared = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 300; ++i) {
        MultiArray a = cache.getArray({1, 64}, ArrayDataType::float32);
        {
          std::lock_guard lock(m);
          // The insert fails only if another thread holds the same storage at that moment.
          shared = shared || !held.insert(a.dataPointer()).second;
        }
        a.fill(1);
        {
          std::lock_guard lock(m);
          held.erase(a.dataPointer());
        }
        cache.returnArray(a);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_FALSE(shared);
  EXPECT_LE(cache.pooledCount({1, 64}, ArrayDataType::float32), 100u);
  // Borrowers filled every array with 1, so zeros here show that arrays are cleared on reuse.
  for (float v : cache.getArray({1, 64}, ArrayDataType::float32).toFloats()) ASSERT_EQ(v, 0.0f);
}

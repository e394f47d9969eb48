// Gathering and scattering by index tuples (gather_nd, scatter_nd). Indices
// may be negative (counted from the end, as the earlier opsets allow);
// any index outside its dimension fails the operation.

#include "Platform/ML/MilOps.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

namespace platform::ml::mil {

namespace {
namespace gathernd {

// Element offsets of the slices the index tuples of `indices` [..., K]
// select in a tensor of `shape`, with `batch` leading dimensions shared by
// the indices and the tensor. Every tuple is checked before any is used.
struct Slices {
  std::vector<int64_t> offsets;  ///< one per tuple, in elements
  int64_t slice = 1;             ///< elements of each slice
  Shape outShape;                ///< indices.shape[:-1] + shape[batch + K:]
};

Slices slices(const OpContext& c, const Shape& shape, const Tensor& indices, int64_t batch) {
  const int64_t rank = static_cast<int64_t>(shape.size());
  if (indices.rank() < 1) c.fail("indices must have at least one dimension");
  const int64_t k = indices.shape.back();
  if (batch < 0 || batch >= std::max<int64_t>(rank, 1) || batch >= indices.rank())
    c.fail("batch_dims " + std::to_string(batch) + " does not fit the ranks");
  if (k > rank - batch) c.fail("index tuples of " + std::to_string(k) + " are too long for rank " + std::to_string(rank));
  for (int64_t d = 0; d < batch; ++d)
    if (indices.shape[d] != shape[d]) c.fail("the batch dimensions of indices and data differ");
  Slices s;
  s.outShape.assign(indices.shape.begin(), indices.shape.end() - 1);
  s.outShape.insert(s.outShape.end(), shape.begin() + batch + k, shape.end());
  const auto st = contiguousStrides(shape);
  for (int64_t d = batch + k; d < rank; ++d) s.slice *= shape[d];
  const int64_t tuples = k ? indices.count() / k : elementCount(Shape(indices.shape.begin(), indices.shape.end() - 1));
  int64_t perBatch = 1;
  for (int64_t d = batch; d < indices.rank() - 1; ++d) perBatch *= indices.shape[d];
  s.offsets.resize(static_cast<size_t>(tuples));
  const int32_t* i32 = indices.dtype == DType::int32 ? indices.as<int32_t>() : nullptr;
  for (int64_t t = 0; t < tuples; ++t) {
    int64_t off = 0, rem = perBatch ? t / perBatch : 0;
    for (int64_t d = batch; d-- > 0;) {
      off += rem % shape[d] * st[d];
      rem /= shape[d];
    }
    for (int64_t j = 0; j < k; ++j) {
      const int64_t dim = shape[batch + j];
      int64_t v = i32 ? i32[t * k + j] : indices.intAt(t * k + j);
      if (v < -dim || v >= dim)
        c.fail("index " + std::to_string(v) + " is out of range for a dimension of " + std::to_string(dim));
      if (v < 0) v += dim;
      off += v * st[batch + j];
    }
    s.offsets[static_cast<size_t>(t)] = off;
  }
  return s;
}

// Index tuple t of `indices` [..., K] as an element offset into x: K
// dimensions from `first` on, each index checked (negative ones count from
// the end).
struct TupleOffsets {
  const int32_t* i32 = nullptr;
  const Tensor* indices = nullptr;
  int64_t k = 0;
  std::vector<int64_t> dims, strides;

  int64_t index(int64_t at) const { return i32 ? i32[at] : indices->intAt(at); }
  /// The offset of tuple t, or -1 when an index lies outside x.
  int64_t offset(int64_t t) const {
    int64_t off = 0;
    for (int64_t j = 0; j < k; ++j) {
      const int64_t v = index(t * k + j), d = dims[static_cast<size_t>(j)];
      if (v < -d || v >= d) return -1;
      off += (v < 0 ? v + d : v) * strides[static_cast<size_t>(j)];
    }
    return off;
  }
};

// Single 4-byte elements of a matrix x [d0, d1] picked by pairs of int32
// indices (row, column), tuples t0 ... t1, each pair checked; negative
// indices count from the end. Returns false at the first index outside x.
bool gatherPairsChecked(const int32_t* ix, int64_t t0, int64_t t1, int64_t d0, int64_t d1, const uint32_t* src,
                        uint32_t* dst) {
  for (int64_t t = t0; t < t1; ++t) {
    int64_t a = ix[2 * t], b = ix[2 * t + 1];
    a += a < 0 ? d0 : 0;
    b += b < 0 ? d1 : 0;
    if (static_cast<uint64_t>(a) >= static_cast<uint64_t>(d0) || static_cast<uint64_t>(b) >= static_cast<uint64_t>(d1))
      return false;
    dst[t] = src[a * d1 + b];
  }
  return true;
}

typedef uint32_t U32x4 __attribute__((vector_size(16)));
typedef int32_t I32x4 __attribute__((vector_size(16)));
typedef uint32_t U32x8 __attribute__((vector_size(32)));
typedef int32_t I32x8 __attribute__((vector_size(32)));

// The same, in one pass bound by the latency of its scattered reads: the
// fewer instructions per element, the more reads the core keeps in flight
// (checking each pair with branches made it 1.6x slower than a plain
// indexing loop, and so did checking blocks of pairs before copying them).
// So the indices are read a vector at a time and checked without a branch:
// a negative v gets its extent added, and then v is in range exactly when
// v - extent wraps round (has its top bit) and v itself has none. An index
// that fails is replaced by 0 before it is used, so every read stays
// inside x, and the failures are gathered to fail the whole range. Extents
// beyond int32 (or empty ones) go pair by pair.
template <typename V, typename S>
inline __attribute__((always_inline)) bool gatherPairsIn(const int32_t* ix, int64_t t0, int64_t t1, int64_t d0, int64_t d1,
                                                         const uint32_t* __restrict src, uint32_t* __restrict dst) {
  if (d0 < 1 || d1 < 1 || d0 > INT32_MAX || d1 > INT32_MAX) return gatherPairsChecked(ix, t0, t1, d0, d1, src, dst);
  constexpr int pairs = sizeof(V) / 8;
  V extents;
  for (int i = 0; i < 2 * pairs; ++i) extents[i] = static_cast<uint32_t>(i % 2 ? d1 : d0);
  V flags = {};
  int64_t t = t0;
  for (; t + pairs <= t1; t += pairs) {
    V v;
    std::memcpy(&v, ix + 2 * t, sizeof v);
    v += extents & reinterpret_cast<V>(reinterpret_cast<S>(v) >> 31);
    const V out = v | ~(v - extents);
    const V safe = v & ~reinterpret_cast<V>(reinterpret_cast<S>(out) >> 31);
    flags |= out;
#pragma GCC unroll 8
    for (int i = 0; i < pairs; ++i) dst[t + i] = src[safe[2 * i] * d1 + safe[2 * i + 1]];
  }
  uint32_t flag = 0;
  for (int i = 0; i < 2 * pairs; ++i) flag |= flags[i];
  return !(flag >> 31) && gatherPairsChecked(ix, t, t1, d0, d1, src, dst);
}

__attribute__((target("avx2"))) bool gatherPairsWide(const int32_t* ix, int64_t t0, int64_t t1, int64_t d0, int64_t d1,
                                                     const uint32_t* src, uint32_t* dst) {
  return gatherPairsIn<U32x8, I32x8>(ix, t0, t1, d0, d1, src, dst);
}

// The build's baseline has 4-lane vectors only.
bool gatherPairs(const int32_t* ix, int64_t t0, int64_t t1, int64_t d0, int64_t d1, const uint32_t* src, uint32_t* dst) {
  static const bool wide = __builtin_cpu_supports("avx2");
  if (wide) return gatherPairsWide(ix, t0, t1, d0, d1, src, dst);
  return gatherPairsIn<U32x4, I32x4>(ix, t0, t1, d0, d1, src, dst);
}

void gatherNd(OpContext& c) {
  const Tensor& x = c.tensor("x");
  const Tensor& indices = c.tensor("indices");
  if (isFloat(indices.dtype)) c.fail("indices must be integers");
  const int64_t batch = c.integer("batch_dims", 0);
  if (batch != 0) {
    const Slices s = slices(c, x.shape, indices, batch);
    c.checkShape(0, s.outShape);
    void* w;
    Tensor out = Tensor::makeUninitialised(x.dtype, s.outShape, &w);
    const size_t es = storageSize(x.dtype), bytes = static_cast<size_t>(s.slice) * es;
    for (size_t t = 0; t < s.offsets.size(); ++t)
      std::memcpy(static_cast<uint8_t*>(w) + t * bytes, static_cast<const uint8_t*>(x.data) + static_cast<size_t>(s.offsets[t]) * es, bytes);
    c.set(0, std::move(out));
    return;
  }
  // Without batch dimensions (the common case) the tuples are checked in
  // one pass and turned into offsets while copying, no table between.
  if (indices.rank() < 1) c.fail("indices must have at least one dimension");
  TupleOffsets to;
  to.indices = &indices;
  to.i32 = indices.dtype == DType::int32 ? indices.as<int32_t>() : nullptr;
  to.k = indices.shape.back();
  if (to.k > x.rank()) c.fail("index tuples of " + std::to_string(to.k) + " are too long for rank " + std::to_string(x.rank()));
  const auto st = contiguousStrides(x.shape);
  to.dims.assign(x.shape.begin(), x.shape.begin() + to.k);
  to.strides.assign(st.begin(), st.begin() + to.k);
  Shape shape(indices.shape.begin(), indices.shape.end() - 1);
  shape.insert(shape.end(), x.shape.begin() + to.k, x.shape.end());
  c.checkShape(0, shape);
  int64_t slice = 1;
  for (int64_t d = to.k; d < x.rank(); ++d) slice *= x.shape[d];
  const int64_t n = elementCount(Shape(indices.shape.begin(), indices.shape.end() - 1));
  void* w;
  Tensor out = Tensor::makeUninitialised(x.dtype, shape, &w);
  const size_t es = storageSize(x.dtype), bytes = static_cast<size_t>(slice) * es;
  const auto* src = static_cast<const uint8_t*>(x.data);
  auto* dst = static_cast<uint8_t*>(w);
  // Each tuple is checked where it is copied (a separate pass over all the
  // indices first had cost as much as the copy); a range stops at the first
  // bad one, and the operation fails once the ranges are done.
  std::atomic<bool> bad{false};
  const auto copy = [&](int64_t t0, int64_t t1) {
    if (es == 4 && slice == 1 && to.i32 && to.k == 2) {
      // Single elements by pairs: x is [d0, d1] (any further extents are
      // 1), its rows d1 elements apart.
      if (!gatherPairs(to.i32, t0, t1, to.dims[0], to.dims[1], reinterpret_cast<const uint32_t*>(src),
                       reinterpret_cast<uint32_t*>(dst)))
        bad = true;
      return;
    }
    for (int64_t t = t0; t < t1; ++t) {
      const int64_t off = to.offset(t);
      if (off < 0) {
        bad = true;
        return;
      }
      std::memcpy(dst + static_cast<size_t>(t) * bytes, src + static_cast<size_t>(off) * es, bytes);
    }
  };
  // Copies are bound by memory: only large ones are worth the threads.
  if (n * slice < (int64_t{1} << 20)) copy(0, n);
  else parallelRanges(n, std::max<int64_t>(1, (int64_t{1} << 18) / std::max<int64_t>(slice, 1)), copy);
  if (bad)
    for (int64_t t = 0; t < n * to.k; ++t) {
      const int64_t v = to.index(t), d = x.shape[t % to.k];
      if (v < -d || v >= d) c.fail("index " + std::to_string(v) + " is out of range for a dimension of " + std::to_string(d));
    }
  c.set(0, std::move(out));
}

template <typename T>
T combined(const std::string& mode, T a, T b, const OpContext& c) {
  if (mode == "update") return b;
  if (mode == "add") return a + b;
  if (mode == "sub") return a - b;
  if (mode == "mul") return a * b;
  if (mode == "max") return std::max(a, b);
  if (mode == "min") return std::min(a, b);
  if (mode == "div") {
    if constexpr (std::is_integral_v<T>) {
      if (b == 0) c.fail("integer division by zero");
      T q = a / b;
      if ((a % b != 0) && ((a < 0) != (b < 0))) --q;  // floored, as floor_div
      return q;
    } else {
      return a / b;
    }
  }
  c.fail("unknown mode \"" + mode + "\"");
}

template <typename T>
void scatterInto(OpContext& c, std::vector<T>& out, const std::vector<T>& up, const Slices& s, const std::string& mode) {
  for (size_t t = 0; t < s.offsets.size(); ++t) {
    T* d = out.data() + s.offsets[t];
    const T* u = up.data() + static_cast<int64_t>(t) * s.slice;
    if (mode == "update") std::copy(u, u + s.slice, d);
    else
      for (int64_t j = 0; j < s.slice; ++j) d[j] = combined(mode, d[j], u[j], c);
  }
}

// Starts from a copy of data; each index tuple's slice combines with its
// update in order (the last update wins for "update").
void scatterNd(OpContext& c) {
  const Tensor& data = c.tensor("data");
  const Tensor& indices = c.tensor("indices");
  const Tensor& updates = c.tensor("updates");
  if (isFloat(indices.dtype)) c.fail("indices must be integers");
  const std::string mode = c.string("mode", "add");
  combined<float>(mode, 0, 1, c);  // an unknown mode fails before any work
  const Slices s = slices(c, data.shape, indices, 0);
  if (updates.shape != s.outShape)
    c.fail("updates must have shape " + describeShape(s.outShape) + ", not " + describeShape(updates.shape));
  c.checkShape(0, data.shape);
  if (isFloat(data.dtype)) {
    std::vector<float> out = data.floats();
    scatterInto(c, out, updates.floats(), s, mode);
    c.set(0, Tensor::fromFloats(c.outDType(0), data.shape, out.data()));
  } else {
    std::vector<int64_t> out = data.ints();
    scatterInto(c, out, updates.ints(), s, mode);
    c.set(0, Tensor::fromInts(c.outDType(0), data.shape, out.data()));
  }
}

}  // namespace gathernd
}  // namespace

void addGatherScatterOps(OpTable& t) {
  t["gather_nd"] = {gathernd::gatherNd, {"x", "indices"}};
  t["scatter_nd"] = {gathernd::scatterNd, {"data", "indices", "updates"}};
}

}  // namespace platform::ml::mil

// Shape and data-movement operations. They move elements of any type
// without converting them.

#include "Platform/ML/MilOps.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace platform::ml::mil {

namespace {

// Bytes per stored element. Every copy below moves elements as raw bytes of this size, so values
// keep their type and bits.
size_t esize(const Tensor& t) { return storageSize(t.dtype); }

// The raw bytes of a tensor's storage. Offsets into it are element offsets multiplied by esize.
const uint8_t* bytesOf(const Tensor& t) { return static_cast<const uint8_t*>(t.data); }

// Copies elements of `x` into a new tensor of `shape`: output element at
// multi-index i comes from offset + sum(i_k * strides_k) of x.
Tensor stridedCopy(const Tensor& x, const Shape& shape, const std::vector<int64_t>& strides, int64_t offset) {
  void* w;
  // Left uninitialised because both copy paths below write each of the n output elements exactly
  // once.
  Tensor out = Tensor::makeUninitialised(x.dtype, shape, &w);
  const int64_t n = out.count();
  // An empty output has nothing to read. Returning here also keeps the tiled path from dividing by
  // a planeSize of zero.
  if (n == 0) return out;
  const size_t es = esize(x);
  const uint8_t* src = bytesOf(x);
  uint8_t* dst = static_cast<uint8_t*>(w);
  const size_t r = shape.size();
  // A rank-0 output is a single element, taken from `offset` alone.
  if (r == 0) {
    std::memcpy(dst, src + offset * es, es);
    return out;
  }
  // `inner` is the length of an output row. `is` is the step through x between neighbours in that
  // row, counted in elements.
  const int64_t inner = shape[r - 1], is = strides[r - 1];
  // This branch handles 4-byte elements whose output rows walk x with a stride while the row axis
  // walks it contiguously. For example, transposing x of shape [64, 32] gives shape [32, 64] with
  // strides [1, 32], so is = 32 and strides[r - 2] = 1. Both extents must be at least 8, so a tile
  // is worth its bookkeeping.
  if (es == 4 && r >= 2 && is != 1 && strides[r - 2] == 1 && shape[r - 2] >= 8 && inner >= 8) {
    // A turn of the last two axes (rows of the output gather a column of
    // the input): copied in 8 x 8 tiles, so the eight input rows a tile
    // reads stay in cache instead of every element missing it.
    const int64_t rows = shape[r - 2], planeSize = rows * inner;
    // `planes` is the product of the leading axes. `rowTiles` is ceil(rows / 8): 20 rows give
    // tiles starting at rows 0, 8 and 16, the last one four rows long.
    const int64_t planes = n / planeSize;
    const int64_t rowTiles = (rows + 7) / 8;
    // Work items are (plane, row tile) pairs numbered plane-major, so the ranges handed out can
    // split within a plane as well as across planes.
    parallelRanges(planes * rowTiles, 4, [&](int64_t t0, int64_t t1) {
      for (int64_t t = t0; t < t1; ++t) {
        const int64_t plane = t / rowTiles, i0 = (t % rowTiles) * 8, i1 = std::min(rows, i0 + 8);
        int64_t off = offset;
        // Decodes the plane number over axes r-3 down to 0 (the last axis varies fastest) into x's
        // offset of that plane's first element.
        for (size_t d = r - 2, rem = static_cast<size_t>(plane); d-- > 0;) {
          off += static_cast<int64_t>(rem % static_cast<size_t>(shape[d])) * strides[d];
          rem /= static_cast<size_t>(shape[d]);
        }
        // Element pointers rather than byte pointers: `off`, `i` and `j * is` all count elements
        // of x. Because strides[r - 2] is 1, output row i starts i elements past the plane's
        // start.
        const uint32_t* s4 = reinterpret_cast<const uint32_t*>(src) + off;
        uint32_t* d4 = reinterpret_cast<uint32_t*>(dst) + plane * planeSize;
        // Column tiles of 8. Within a tile, writes run along an output row while reads step by
        // `is` through eight neighbouring input positions.
        for (int64_t j0 = 0; j0 < inner; j0 += 8) {
          const int64_t j1 = std::min(inner, j0 + 8);
          for (int64_t i = i0; i < i1; ++i)
            for (int64_t j = j0; j < j1; ++j) d4[i * inner + j] = s4[i + j * is];
        }
      }
    });
    return out;
  }
  // Rows of the output side by side; each range starts from its own index.
  parallelRanges(n / std::max<int64_t>(inner, 1), std::max<int64_t>(1, (1 << 15) / std::max<int64_t>(inner, 1)),
                 [&](int64_t row0, int64_t row1) {
    // Each range decodes its own first row into a multi-index and an offset, so ranges share no
    // running state and can run concurrently. idx[r - 1] stays 0, because a row always starts at
    // column 0.
    std::vector<int64_t> idx(r, 0);
    int64_t off = offset;
    for (size_t d = r - 1, rem = static_cast<size_t>(row0); d-- > 0;) {
      idx[d] = static_cast<int64_t>(rem % static_cast<size_t>(shape[d]));
      rem /= static_cast<size_t>(shape[d]);
      off += idx[d] * strides[d];
    }
    // `o` is the output offset of the row's first element. Output rows are contiguous, so it
    // advances by `inner`.
    for (int64_t o = row0 * inner; o < row1 * inner; o += inner) {
      // A contiguous row is copied with one memcpy. A strided row is copied as 32-bit words when
      // elements are 4 bytes, and otherwise element by element.
      if (is == 1) {
        std::memcpy(dst + o * es, src + off * es, static_cast<size_t>(inner) * es);
      } else if (es == 4) {
        uint32_t* d4 = reinterpret_cast<uint32_t*>(dst) + o;
        const uint32_t* s4 = reinterpret_cast<const uint32_t*>(src) + off;
        for (int64_t k = 0; k < inner; ++k) d4[k] = s4[k * is];
      } else {
        for (int64_t k = 0; k < inner; ++k) std::memcpy(dst + (o + k) * es, src + (off + k * is) * es, es);
      }
      // Odometer step over the outer axes, carrying to the left. When idx[d] reaches shape[d],
      // subtracting strides[d] * idx[d] rewinds that axis to 0. For shape [2, 3, 4], stepping from
      // row (0, 2) sets idx[1] to 3, rewinds it, then moves idx[0] to 1 and adds strides[0].
      for (size_t d = r - 1; d-- > 0;) {
        ++idx[d];
        off += strides[d];
        if (idx[d] < shape[d]) break;
        off -= strides[d] * idx[d];
        idx[d] = 0;
      }
    }
  });
  return out;
}

// Changes only the shape, keeping dtype and data as copying a Tensor gives them. Callers must keep
// the element count unchanged.
Tensor reshaped(const Tensor& x, Shape shape) {
  Tensor t = x;
  t.shape = std::move(shape);
  return t;
}

// Reads an integer list and normalises each entry with c.axis against `rank`.
std::vector<int64_t> axesOf(OpContext& c, const char* name, int64_t rank) {
  std::vector<int64_t> axes = c.ints(name);
  for (auto& a : axes) a = c.axis(a, rank);
  return axes;
}

// Accepts indices in [-dim, dim) and wraps negative ones. For dim 5, -2 becomes 3 while 5 and -6
// fail. With dim 0, every index fails.
void checkIndex(const OpContext& c, int64_t& i, int64_t dim) {
  if (i < -dim || i >= dim) c.fail("index " + std::to_string(i) + " is out of range for a dimension of " + std::to_string(dim));
  if (i < 0) i += dim;
}

Tensor concatenate(OpContext& c, const std::vector<Tensor>& parts, int64_t axis) {
  if (parts.empty()) c.fail("nothing to concatenate");
  const Tensor& first = parts[0];
  Shape shape = first.shape;
  // The axis extent is summed from zero over the parts. Every other extent must match the first
  // part's.
  shape[axis] = 0;
  for (const auto& p : parts) {
    if (p.rank() != first.rank()) c.fail("values of different ranks");
    for (int64_t k = 0; k < first.rank(); ++k)
      if (k != axis && p.shape[k] != first.shape[k])
        c.fail("shapes " + describeShape(first.shape) + " and " + describeShape(p.shape) + " differ off the axis");
    shape[axis] += p.shape[axis];
  }
  // The output takes the first part's dtype, and each later part of another dtype is cast to it
  // before copying.
  const DType dt = parts[0].dtype;
  void* w;
  Tensor out = Tensor::make(dt, shape, &w);
  int64_t outer = 1, inner = 1;
  for (int64_t k = 0; k < axis; ++k) outer *= shape[k];
  for (int64_t k = axis + 1; k < first.rank(); ++k) inner *= shape[k];
  const size_t es = storageSize(dt);
  uint8_t* dst = static_cast<uint8_t*>(w);
  int64_t at = 0;
  // Each part writes `outer` blocks of p.shape[axis] * inner elements into output rows of
  // shape[axis] * inner, starting at column `at`. For parts [2, 3] and [2, 5] on axis 1, part one
  // fills offsets 0 and 8 with three elements each, and part two fills offsets 3 and 11 with five
  // each.
  for (const auto& p0 : parts) {
    const Tensor p = p0.dtype == dt ? p0 : p0.castTo(dt);
    const int64_t block = p.shape[axis] * inner;
    for (int64_t o = 0; o < outer; ++o)
      std::memcpy(dst + (o * shape[axis] * inner + at) * es, bytesOf(p) + o * block * es, static_cast<size_t>(block) * es);
    at += block;
  }
  return out;
}

// The begin and element count of one dimension of a strided slice.
struct Range {
  // `begin` is the first index taken, `count` is how many indices are taken, and `step` is the
  // signed distance between them.
  int64_t begin, count, step;
};

// With a positive step, begin and end are wrapped and clamped into [0, dim], and count is ceil((e
// - b) / s). For dim 10, b 2, e 9 and s 3, the count is 3, taking 2, 5 and 8.
Range sliceRange(int64_t dim, int64_t b, int64_t e, int64_t s, bool bm, bool em) {
  if (s > 0) {
    b = bm ? 0 : (b < 0 ? b + dim : b);
    e = em ? dim : (e < 0 ? e + dim : e);
    b = std::clamp<int64_t>(b, 0, dim);
    e = std::clamp<int64_t>(e, 0, dim);
    return {b, e > b ? (e - b + s - 1) / s : 0, s};
  }
  // With a negative step, bounds clamp into [-1, dim - 1], and -1 stands for "before index 0". For
  // dim 5 with both masks set and s = -2, b is 4 and e is -1, so the count is (4 + 1 + 2 - 1) / 2
  // = 3, taking 4, 2 and 0.
  b = bm ? dim - 1 : (b < 0 ? b + dim : b);
  e = em ? -1 : (e < 0 ? e + dim : e);
  b = std::clamp<int64_t>(b, -1, dim - 1);
  e = std::clamp<int64_t>(e, -1, dim - 1);
  return {b, b > e ? (b - e + (-s) - 1) / (-s) : 0, s};
}

// An absent mask means all false. A present one needs exactly `rank` entries, and any non-zero
// entry sets its flag.
std::vector<bool> mask(OpContext& c, const char* name, size_t rank) {
  std::vector<bool> m(rank, false);
  if (!c.has(name)) return m;
  const auto v = c.ints(name);
  if (v.size() != rank) c.fail(std::string(name) + " must have one entry per dimension");
  for (size_t i = 0; i < rank; ++i) m[i] = v[i] != 0;
  return m;
}

struct StridedSlice {
  std::vector<Range> ranges;
  std::vector<bool> squeeze;
};

// Reads begin, end, stride and the three masks for every dimension. When stride is absent, every
// stride is 1.
StridedSlice stridedSlice(OpContext& c, const Shape& shape) {
  const size_t r = shape.size();
  auto begin = c.ints("begin"), end = c.ints("end");
  std::vector<int64_t> stride(r, 1);
  if (c.has("stride")) stride = c.ints("stride");
  if (begin.size() != r || end.size() != r || stride.size() != r)
    c.fail("begin, end and stride must have one entry per dimension of " + describeShape(shape));
  const auto bm = mask(c, "begin_mask", r), em = mask(c, "end_mask", r), sq = mask(c, "squeeze_mask", r);
  StridedSlice s;
  s.squeeze = sq;
  for (size_t k = 0; k < r; ++k) {
    // Rejected before sliceRange, which divides by the step.
    if (stride[k] == 0) c.fail("a stride is 0");
    Range rg = sliceRange(shape[k], begin[k], end[k], stride[k], bm[k], em[k]);
    // A squeezed dimension takes the single element at begin, or at the first element in the
    // stride's direction when begin_mask is set. That index must lie in range, and the range
    // becomes count 1.
    if (sq[k]) {
      int64_t b = bm[k] ? (stride[k] > 0 ? 0 : shape[k] - 1) : begin[k];
      checkIndex(c, b, shape[k]);
      rg = {b, 1, 1};
    }
    s.ranges.push_back(rg);
  }
  return s;
}

// The slice becomes a strided view of x: extents from the range counts, strides of x's contiguous
// strides times the step (negative for negative steps), and an offset of the sum of begin *
// stride.
void sliceByIndex(OpContext& c) {
  const Tensor& x = c.tensor("x");
  const StridedSlice s = stridedSlice(c, x.shape);
  const auto st = contiguousStrides(x.shape);
  Shape shape, outShape;
  std::vector<int64_t> strides;
  int64_t offset = 0;
  for (size_t k = 0; k < x.shape.size(); ++k) {
    shape.push_back(s.ranges[k].count);
    strides.push_back(st[k] * s.ranges[k].step);
    // A range with no elements adds no offset, because its clamped begin may be -1 or dim. The
    // output is then empty and stridedCopy reads nothing.
    offset += s.ranges[k].count > 0 ? s.ranges[k].begin * st[k] : 0;
    // Squeezed dimensions have count 1. The copy is made at full rank and only reshaped, so the
    // element count stays the same.
    if (!s.squeeze[k]) outShape.push_back(s.ranges[k].count);
  }
  c.checkShape(0, outShape);
  c.set(0, reshaped(stridedCopy(x, shape, strides, offset), outShape));
}

void sliceUpdate(OpContext& c) {
  const Tensor& x = c.tensor("x");
  const Tensor& up0 = c.tensor("update");
  // The update is cast to x's dtype so its elements can be copied byte for byte.
  const Tensor up = up0.dtype == x.dtype ? up0 : up0.castTo(x.dtype);
  const StridedSlice s = stridedSlice(c, x.shape);
  int64_t n = 1;
  // The slice's element count must equal the update's. The update is read in row-major order over
  // the slice.
  for (const auto& r : s.ranges) n *= r.count;
  if (n != up.count()) c.fail("the update holds " + std::to_string(up.count()) + " elements, the slice " + std::to_string(n));
  void* w;
  Tensor out = c.alloc(0, x.shape, &w);
  if (out.dtype != x.dtype) c.fail("the output type differs from the input's");
  const size_t es = esize(x);
  // The output starts as a full copy of x, and only the sliced positions are overwritten.
  if (x.count()) std::memcpy(w, x.data, static_cast<size_t>(x.count()) * es);
  const auto st = contiguousStrides(x.shape);
  const size_t r = x.shape.size();
  std::vector<int64_t> idx(r, 0);
  // Walks the slice's multi-index with the last axis fastest, matching the update's element order.
  // For x [5, 3] with begin 1 and step 2 on axis 0, update rows go to rows 1 and 3.
  for (int64_t i = 0; i < n; ++i) {
    int64_t off = 0;
    for (size_t k = 0; k < r; ++k) off += (s.ranges[k].begin + idx[k] * s.ranges[k].step) * st[k];
    std::memcpy(static_cast<uint8_t*>(w) + off * es, bytesOf(up) + i * es, es);
    for (size_t k = r; k-- > 0;) {
      if (++idx[k] < s.ranges[k].count) break;
      idx[k] = 0;
    }
  }
  c.set(0, std::move(out));
}

void gather(OpContext& c) {
  const Tensor& x = c.tensor("x");
  const Tensor& indices = c.tensor("indices");
  if (x.rank() == 0) c.fail("cannot gather from a scalar");
  const int64_t axis = c.axis(c.integer("axis", 0), x.rank());
  // The first batch_dims dimensions are shared: each batch element gathers
  // from its own part of x with its own indices.
  const int64_t batch = c.integer("batch_dims", 0);
  // The batch dimensions must come before `axis` and must exist in the indices, and their extents
  // must match in x and in the indices.
  if (batch < 0 || batch > axis || batch > indices.rank())
    c.fail("batch_dims " + std::to_string(batch) + " does not fit axis " + std::to_string(axis) + " and the indices' rank");
  for (int64_t k = 0; k < batch; ++k)
    if (x.shape[k] != indices.shape[k]) c.fail("the batch dimensions of x and indices differ");
  // The output shape is x[:axis], then indices[batch_dims:], then x[axis+1:]. For x [2, 5, 4],
  // indices [2, 3], axis 1 and batch_dims 1, the output is [2, 3, 4].
  Shape shape(x.shape.begin(), x.shape.begin() + axis);
  shape.insert(shape.end(), indices.shape.begin() + batch, indices.shape.end());
  shape.insert(shape.end(), x.shape.begin() + axis + 1, x.shape.end());
  c.checkShape(0, shape);
  // `batches` spans the shared leading axes, `outer` the axes between them and `axis`, and `inner`
  // everything after `axis`, which is copied as one block per index.
  int64_t batches = 1, outer = 1, inner = 1;
  for (int64_t k = 0; k < batch; ++k) batches *= x.shape[k];
  for (int64_t k = batch; k < axis; ++k) outer *= x.shape[k];
  for (int64_t k = axis + 1; k < x.rank(); ++k) inner *= x.shape[k];
  const int64_t dim = x.shape[axis];
  auto idx = indices.ints();
  for (auto& i : idx) checkIndex(c, i, dim);
  void* w;
  Tensor out = Tensor::make(x.dtype, shape, &w);
  const size_t es = esize(x);
  // `ni` is the number of indices per batch element. Every `o` within a batch reuses the same
  // indices.
  const int64_t ni = batches ? static_cast<int64_t>(idx.size()) / batches : 0;
  for (int64_t b = 0; b < batches; ++b)
    for (int64_t o = 0; o < outer; ++o)
      for (int64_t j = 0; j < ni; ++j)
        std::memcpy(static_cast<uint8_t*>(w) + (((b * outer + o) * ni + j) * inner) * es,
                    bytesOf(x) + (((b * outer + o) * dim + idx[b * ni + j]) * inner) * es, static_cast<size_t>(inner) * es);
  c.set(0, std::move(out));
}

// Offsets of `indices` along `axis` of a tensor shaped like `indices` but
// with `dim` on the axis: calls f(position in indices, offset in data).
template <typename F>
void alongAxis(OpContext& c, const Shape& dataShape, const Tensor& indices, int64_t axis, F f) {
  // Every element of `indices` gives a data offset: its own coordinates, except on `axis`, where
  // the index value (wrapped and range-checked) takes the place of the coordinate. For data [3,
  // 4], indices [2, 4] and axis 0, element 5 sits at (1, 1); a value of 2 gives offset 2 * 4 + 1 =
  // 9.
  if (indices.rank() != static_cast<int64_t>(dataShape.size())) c.fail("indices must have the rank of the data");
  for (int64_t k = 0; k < indices.rank(); ++k)
    if (k != axis && indices.shape[k] != dataShape[k]) c.fail("indices and data differ off the axis");
  const auto st = contiguousStrides(dataShape);
  const auto ist = contiguousStrides(indices.shape);
  const int64_t n = indices.count();
  for (int64_t i = 0; i < n; ++i) {
    int64_t off = 0, rem = i;
    for (int64_t k = 0; k < indices.rank(); ++k) {
      const int64_t pos = rem / ist[k];
      rem %= ist[k];
      if (k == axis) {
        int64_t v = indices.intAt(i);
        checkIndex(c, v, dataShape[k]);
        off += v * st[k];
      } else {
        off += pos * st[k];
      }
    }
    f(i, off);
  }
}

// Combines the current value `a` with the update `b`. With "update" the update replaces the value,
// and the other modes apply their arithmetic or max and min to the pair.
float combine(const std::string& mode, float a, float b, const OpContext& c) {
  if (mode == "update") return b;
  if (mode == "add") return a + b;
  if (mode == "sub") return a - b;
  if (mode == "mul") return a * b;
  if (mode == "div") return a / b;
  if (mode == "max") return std::max(a, b);
  if (mode == "min") return std::min(a, b);
  c.fail("unknown mode \"" + mode + "\"");
}

void pad(OpContext& c) {
  const Tensor& x = c.tensor("x");
  const auto p = c.ints("pad");
  const std::string mode = c.string("mode", "constant");
  const double value = c.number("constant_val", 0.0);
  const int64_t r = x.rank();
  // Pad amounts come in (before, after) pairs for the last p.size() / 2 dimensions. For rank 4 and
  // four amounts, only dimensions 2 and 3 are padded.
  if (p.size() % 2 != 0 || static_cast<int64_t>(p.size()) > 2 * r) c.fail("pad must hold two amounts per padded dimension");
  std::vector<int64_t> before(static_cast<size_t>(r), 0), after(static_cast<size_t>(r), 0);
  const int64_t first = r - static_cast<int64_t>(p.size()) / 2;
  Shape shape = x.shape;
  for (int64_t k = first; k < r; ++k) {
    before[k] = p[2 * (k - first)];
    after[k] = p[2 * (k - first) + 1];
    if (before[k] < 0 || after[k] < 0) c.fail("negative padding");
    // Reflect mirrors about the edge element without repeating it, so each amount must be less
    // than the extent.
    if (mode == "reflect" && (before[k] >= x.shape[k] || after[k] >= x.shape[k])) c.fail("reflect padding wider than the input");
    if (mode == "replicate" && x.shape[k] == 0 && before[k] + after[k] > 0) c.fail("cannot replicate an empty dimension");
    shape[k] += before[k] + after[k];
  }
  if (mode != "constant" && mode != "reflect" && mode != "replicate") c.fail("unknown mode \"" + mode + "\"");
  c.checkShape(0, shape);
  void* w;
  Tensor out = Tensor::make(x.dtype, shape, &w);
  const int64_t n = out.count();
  const size_t es = esize(x);
  // Only a non-zero constant is written across the output here. Positions copied from x are
  // overwritten below.
  if (mode == "constant" && value != 0)
    for (int64_t i = 0; i < n; ++i) storeFloat(x.dtype, w, i, value);
  const auto st = contiguousStrides(x.shape);
  const auto ost = contiguousStrides(shape);
  // Each output element decodes its coordinates, shifted back by `before`. Outside x, constant
  // mode leaves the value in place, reflect maps pos to -pos or to 2(d - 1) - pos, and replicate
  // clamps to the edge. For d 4, reflect takes -2 to 2 and 5 to 1.
  for (int64_t i = 0; i < n; ++i) {
    int64_t off = 0, rem = i;
    bool inside = true;
    for (int64_t k = 0; k < r; ++k) {
      int64_t pos = rem / ost[k] - before[k];
      rem %= ost[k];
      const int64_t d = x.shape[k];
      if (pos < 0 || pos >= d) {
        if (mode == "constant") {
          inside = false;
          break;
        }
        if (mode == "reflect") pos = pos < 0 ? -pos : 2 * (d - 1) - pos;
        else pos = pos < 0 ? 0 : d - 1;
      }
      off += pos * st[k];
    }
    if (inside) std::memcpy(static_cast<uint8_t*>(w) + i * es, bytesOf(x) + off * es, es);
  }
  c.set(0, std::move(out));
}

}  // namespace

// Tiles x into `out` (of `shape`, every extent a multiple of x's) by
// copying whole blocks: x's rows go to the corner of the output, then each
// axis from the last to the first repeats the filled block along itself.
// Element by element the index arithmetic costs more than the copy itself.
static void tileInto(const Tensor& x, const Shape& shape, uint8_t* out) {
  // Bytes per element. The whole tiling copies raw bytes.
  const size_t es = esize(x);
  const int64_t r = x.rank();
  if (r == 0) {
    std::memcpy(out, bytesOf(x), es);
    return;
  }
  // Output strides, row-major over the tiled `shape`.
  const auto ost = contiguousStrides(shape);
  const int64_t rowLength = x.shape[static_cast<size_t>(r - 1)];
  // The caller passes only a non-empty output. Since every output extent is x's extent times a
  // repetition count, this makes rowLength and every x extent non-zero.
  const int64_t rows = x.count() / rowLength;
  // Offset in the output of the row of x numbered `row`, over axes [0, upTo).
  const auto cornerOffset = [&](int64_t row, int64_t upTo) {
    int64_t off = 0;
    for (int64_t k = upTo - 1; k >= 0; --k) {
      const int64_t extent = x.shape[static_cast<size_t>(k)];
      off += (row % extent) * ost[static_cast<size_t>(k)];
      row /= extent;
    }
    return off;
  };
  // First pass: x's rows go to the corner of the output. For x [2, 3] tiled to [4, 6], rows land
  // at offsets 0 and 6.
  for (int64_t row = 0; row < rows; ++row)
    std::memcpy(out + cornerOffset(row, r - 1) * static_cast<int64_t>(es), bytesOf(x) + row * rowLength * static_cast<int64_t>(es),
                static_cast<size_t>(rowLength) * es);
  // Axes are repeated from last to first. By the time axis k is reached, every later axis is
  // already filled, so each block of x.shape[k] * ost[k] elements is complete and only needs
  // copying along k. In the [2, 3] to [4, 6] example, k = 1 doubles each 3-element row in place,
  // then k = 0 copies the first 12 elements once.
  for (int64_t k = r - 1; k >= 0; --k) {
    const size_t ks = static_cast<size_t>(k);
    const int64_t reps = shape[ks] / x.shape[ks];
    if (reps <= 1) continue;
    const size_t block = static_cast<size_t>(x.shape[ks] * ost[ks]) * es;
    int64_t blocks = 1;
    // Only corner positions along the earlier axes are filled so far, so blocks count x's extents,
    // not the output's.
    for (int64_t d = 0; d < k; ++d) blocks *= x.shape[static_cast<size_t>(d)];
    for (int64_t b = 0; b < blocks; ++b) {
      uint8_t* base = out + cornerOffset(b, k) * static_cast<int64_t>(es);
      // Doubling: each copy repeats everything filled so far.
      size_t filled = block;
      // For 5 repetitions, the copies move 1, 2 and then 1 block. Source and destination never
      // overlap, since n never exceeds `filled`.
      const size_t total = block * static_cast<size_t>(reps);
      while (filled < total) {
        const size_t n = std::min(filled, total - filled);
        std::memcpy(base + filled, base, n);
        filled += n;
      }
    }
  }
}

void addShapeOps(OpTable& t) {
  t["reshape"] = {[](OpContext& c) {
                    const Tensor& x = c.tensor("x");
                    auto s = c.ints("shape");
                    int64_t known = 1, infer = -1;
                    for (size_t i = 0; i < s.size(); ++i) {
                      // A 0 copies x's extent at the same position, but only for positions within
                      // x's rank.
                      if (s[i] == 0 && static_cast<int64_t>(i) < x.rank()) s[i] = x.shape[i];
                      if (s[i] == -1) {
                        if (infer >= 0) c.fail("shape has more than one -1");
                        infer = static_cast<int64_t>(i);
                      } else if (s[i] < 0) {
                        c.fail("shape has a negative extent");
                      } else if (__builtin_mul_overflow(known, s[i], &known)) {
                        c.fail("shape is too large");
                      }
                    }
                    // A -1 takes whatever extent makes the counts match. With x [4, 6] and shape
                    // [0, -1], the 0 becomes 4 and the -1 becomes 24 / 4 = 6.
                    if (infer >= 0) {
                      if (known == 0 || x.count() % known != 0) c.fail("cannot infer the -1 extent");
                      s[infer] = x.count() / known;
                      known *= s[infer];
                    }
                    if (known != x.count())
                      c.fail("cannot reshape " + describeShape(x.shape) + " into " + describeShape(s));
                    c.set(0, reshaped(x, s));
                  },
                  {"x", "shape"}};
  t["transpose"] = {[](OpContext& c) {
                      const Tensor& x = c.tensor("x");
                      auto perm = c.ints("perm");
                      if (static_cast<int64_t>(perm.size()) != x.rank()) c.fail("perm must list every axis");
                      std::vector<bool> seen(perm.size(), false);
                      const auto st = contiguousStrides(x.shape);
                      Shape shape;
                      std::vector<int64_t> strides;
                      for (auto& p : perm) {
                        // Output axis k walks x's axis perm[k] with that axis's contiguous stride.
                        // Swapping the last two axes of 4-byte data reaches stridedCopy's tiled
                        // path.
                        p = c.axis(p, x.rank());
                        if (seen[p]) c.fail("perm is not a permutation");
                        seen[p] = true;
                        shape.push_back(x.shape[p]);
                        strides.push_back(st[p]);
                      }
                      c.checkShape(0, shape);
                      c.set(0, stridedCopy(x, shape, strides, 0));
                    },
                    {"x", "perm"}};
  t["expand_dims"] = {[](OpContext& c) {
                        const Tensor& x = c.tensor("x");
                        auto axes = c.ints("axes");
                        // New axes are normalised against the output rank, then sorted, so they
                        // can be inserted in one left-to-right pass. For x [3, 4] with axes [0,
                        // -1], r is 4, axes become [0, 3], and the shape is [1, 3, 4, 1].
                        const int64_t r = x.rank() + static_cast<int64_t>(axes.size());
                        for (auto& a : axes) a = c.axis(a, r);
                        std::sort(axes.begin(), axes.end());
                        if (std::adjacent_find(axes.begin(), axes.end()) != axes.end()) c.fail("axes repeat");
                        Shape shape;
                        size_t src = 0, ai = 0;
                        for (int64_t k = 0; k < r; ++k) {
                          if (ai < axes.size() && axes[ai] == k) {
                            shape.push_back(1);
                            ++ai;
                          } else {
                            shape.push_back(x.shape[src++]);
                          }
                        }
                        c.set(0, reshaped(x, shape));
                      },
                      {"x", "axes"}};
  t["squeeze"] = {[](OpContext& c) {
                    const Tensor& x = c.tensor("x");
                    std::vector<bool> drop(x.shape.size(), false);
                    // With axes given, each named axis must have extent 1, and naming one twice
                    // drops it once. Without axes, every extent-1 axis is dropped.
                    if (c.has("axes")) {
                      for (auto a : axesOf(c, "axes", x.rank())) {
                        if (x.shape[a] != 1) c.fail("cannot squeeze an axis of extent " + std::to_string(x.shape[a]));
                        drop[a] = true;
                      }
                    } else {
                      for (size_t k = 0; k < drop.size(); ++k) drop[k] = x.shape[k] == 1;
                    }
                    Shape shape;
                    for (size_t k = 0; k < drop.size(); ++k)
                      if (!drop[k]) shape.push_back(x.shape[k]);
                    c.set(0, reshaped(x, shape));
                  },
                  {"x"}};
  t["flatten2d"] = {[](OpContext& c) {
                      const Tensor& x = c.tensor("x");
                      // Unlike c.axis, this allows axis == rank. For [2, 3, 4], axis 1 gives [2,
                      // 12], axis 0 gives [1, 24] and axis 3 gives [24, 1]. If a leading extent is
                      // 0, the result is [0, 0].
                      const int64_t a = c.integer("axis", 1);
                      const int64_t axis = a < 0 ? a + x.rank() : a;
                      if (axis < 0 || axis > x.rank()) c.fail("axis out of range");
                      int64_t lead = 1;
                      for (int64_t k = 0; k < axis; ++k) lead *= x.shape[k];
                      c.set(0, reshaped(x, {lead, lead ? x.count() / lead : 0}));
                    },
                    {"x"}};
  t["concat"] = {[](OpContext& c) {
                   const auto parts = c.tensors("values");
                   if (parts.empty()) c.fail("nothing to concatenate");
                   // Interleaved concatenation is handed to concatInterleaved, before any axis is
                   // read.
                   if (c.flag("interleave", false)) return concatInterleaved(c);
                   const int64_t axis = c.axis(c.integer("axis"), parts[0].rank());
                   c.set(0, concatenate(c, parts, axis));
                 },
                 {"values", "axis"}};
  t["stack"] = {[](OpContext& c) {
                  auto parts = c.tensors("values");
                  if (parts.empty()) c.fail("nothing to stack");
                  // The axis is normalised against rank + 1, because stacking adds an axis. Each
                  // part gets an extent-1 axis there, then the parts are concatenated along it:
                  // three [2, 3] parts stacked on axis 1 give [2, 3, 3].
                  const int64_t axis = c.axis(c.integer("axis", 0), parts[0].rank() + 1);
                  const Shape first = parts[0].shape;
                  for (auto& p : parts) {
                    if (p.shape != first) c.fail("values of different shapes");
                    Shape s = p.shape;
                    s.insert(s.begin() + axis, 1);
                    p = reshaped(p, s);
                  }
                  c.set(0, concatenate(c, parts, axis));
                }, {"values"}};
  t["split"] = {[](OpContext& c) {
                  const Tensor& x = c.tensor("x");
                  const int64_t axis = c.axis(c.integer("axis"), x.rank());
                  const int64_t dim = x.shape[axis];
                  std::vector<int64_t> sizes;
                  if (c.has("split_sizes")) {
                    sizes = c.ints("split_sizes");
                  } else {
                    // num_splits defaults to the number of outputs. Parts get ceil(dim / n)
                    // elements while elements remain: dim 10 into 4 gives 3, 3, 3, 1, and dim 5
                    // into 4 gives 2, 2, 1, 0.
                    const int64_t n = c.integer("num_splits", static_cast<int64_t>(c.outputs.size()));
                    if (n < 1 || n > dim + 1) c.fail("num_splits out of range");
                    const int64_t each = (dim + n - 1) / n;
                    for (int64_t i = 0, left = dim; i < n; ++i, left -= each) sizes.push_back(std::min(each, std::max<int64_t>(left, 0)));
                  }
                  int64_t sum = 0;
                  for (auto s : sizes) {
                    if (s < 0) c.fail("negative split size");
                    sum += s;
                  }
                  // Explicit or derived, the sizes must cover the axis exactly and give one part
                  // per declared output.
                  if (sum != dim) c.fail("split sizes do not add up to " + std::to_string(dim));
                  if (sizes.size() != c.outputs.size()) c.fail("the statement names " + std::to_string(c.outputs.size()) + " outputs for " + std::to_string(sizes.size()) + " parts");
                  const auto st = contiguousStrides(x.shape);
                  int64_t at = 0;
                  for (size_t i = 0; i < sizes.size(); ++i) {
                    Shape s = x.shape;
                    s[axis] = sizes[i];
                    // Each part is a strided view with x's own strides, offset to its first index
                    // on the axis.
                    c.set(i, stridedCopy(x, s, st, at * st[axis]));
                    at += sizes[i];
                  }
                },
                {"x", "axis"}};
  t["slice_by_index"] = {sliceByIndex, {"x", "begin", "end"}};
  t["slice_update"] = {sliceUpdate, {"x", "update", "begin", "end"}};
  t["slice_by_size"] = {[](OpContext& c) {
                          const Tensor& x = c.tensor("x");
                          auto begin = c.ints("begin"), size = c.ints("size");
                          if (static_cast<int64_t>(begin.size()) != x.rank() || size.size() != begin.size())
                            c.fail("begin and size must have one entry per dimension");
                          Shape shape;
                          int64_t offset = 0;
                          const auto st = contiguousStrides(x.shape);
                          for (size_t k = 0; k < begin.size(); ++k) {
                            int64_t b = begin[k];
                            if (b < 0) b += x.shape[k];
                            // A size of -1 runs to the end of the dimension. For extent 5, begin
                            // -2 and size -1 take indices 3 and 4.
                            const int64_t s = size[k] == -1 ? x.shape[k] - b : size[k];
                            if (b < 0 || s < 0 || b + s > x.shape[k]) c.fail("the slice lies outside " + describeShape(x.shape));
                            shape.push_back(s);
                            offset += b * st[k];
                          }
                          c.checkShape(0, shape);
                          c.set(0, stridedCopy(x, shape, st, offset));
                        },
                        {"x", "begin", "size"}};
  t["gather"] = {gather, {"x", "indices"}};
  t["gather_along_axis"] = {[](OpContext& c) {
                              const Tensor& x = c.tensor("x");
                              const Tensor& indices = c.tensor("indices");
                              const int64_t axis = c.axis(c.integer("axis", 0), x.rank());
                              // The output has the indices' shape. Each element copies the one
                              // element of x that alongAxis locates.
                              c.checkShape(0, indices.shape);
                              void* w;
                              Tensor out = Tensor::make(x.dtype, indices.shape, &w);
                              const size_t es = esize(x);
                              alongAxis(c, x.shape, indices, axis, [&](int64_t i, int64_t off) {
                                std::memcpy(static_cast<uint8_t*>(w) + i * es, bytesOf(x) + off * es, es);
                              });
                              c.set(0, std::move(out));
                            },
                            {"x", "indices"}};
  // Builds the scatter kernel for both layouts. Data and updates are combined as floats, and for
  // integer data the result is converted back to integers with truncation toward zero.
  const auto scatterKernel = [](bool alongAxisMode) {
    return [alongAxisMode](OpContext& c) {
      const Tensor& data = c.tensor("data");
      const Tensor& indices = c.tensor("indices");
      const Tensor& updates = c.tensor("updates");
      const int64_t axis = c.axis(c.integer("axis", 0), data.rank());
      const std::string mode = c.string("mode", "add");
      std::vector<float> out = data.floats();
      const auto up = updates.floats();
      if (alongAxisMode) {
        // Along the axis, each update pairs with the index at the same position. Repeated indices
        // combine in order, so "add" sums every update aimed at one place.
        if (updates.shape != indices.shape) c.fail("updates must have the shape of the indices");
        alongAxis(c, data.shape, indices, axis, [&](int64_t i, int64_t off) { out[off] = combine(mode, out[off], up[i], c); });
      } else {
        // Otherwise updates must be shaped like gather's output: data[:axis], then indices, then
        // data[axis+1:]. Each index replaces a whole inner block.
        Shape expect(data.shape.begin(), data.shape.begin() + axis);
        expect.insert(expect.end(), indices.shape.begin(), indices.shape.end());
        expect.insert(expect.end(), data.shape.begin() + axis + 1, data.shape.end());
        if (updates.shape != expect) c.fail("updates must have shape " + describeShape(expect));
        int64_t outer = 1, inner = 1;
        for (int64_t k = 0; k < axis; ++k) outer *= data.shape[k];
        for (int64_t k = axis + 1; k < data.rank(); ++k) inner *= data.shape[k];
        auto idx = indices.ints();
        for (auto& i : idx) checkIndex(c, i, data.shape[axis]);
        const int64_t ni = static_cast<int64_t>(idx.size());
        for (int64_t o = 0; o < outer; ++o)
          for (int64_t j = 0; j < ni; ++j)
            for (int64_t k = 0; k < inner; ++k) {
              float& d = out[static_cast<size_t>((o * data.shape[axis] + idx[j]) * inner + k)];
              d = combine(mode, d, up[static_cast<size_t>((o * ni + j) * inner + k)], c);
            }
      }
      if (!isFloat(data.dtype)) {
        std::vector<int64_t> ints(out.begin(), out.end());
        c.set(0, Tensor::fromInts(c.outDType(0), data.shape, ints.data()));
      } else {
        c.set(0, Tensor::fromFloats(c.outDType(0), data.shape, out.data()));
      }
    };
  };
  t["scatter"] = {scatterKernel(false), {"data", "indices", "updates"}};
  t["scatter_along_axis"] = {scatterKernel(true), {"data", "indices", "updates"}};
  t["pad"] = {pad, {"x", "pad"}};
  t["tile"] = {[](OpContext& c) {
                 const Tensor& x = c.tensor("x");
                 const auto reps = c.ints("reps");
                 if (static_cast<int64_t>(reps.size()) != x.rank()) c.fail("reps must have one entry per dimension");
                 Shape shape;
                 for (size_t k = 0; k < reps.size(); ++k) {
                   if (reps[k] < 0) c.fail("negative repetition");
                   int64_t d;
                   // Each extent is checked for overflow separately. Total size is left to
                   // checkShape and the allocation.
                   if (__builtin_mul_overflow(x.shape[k], reps[k], &d)) c.fail("too large");
                   shape.push_back(d);
                 }
                 c.checkShape(0, shape);
                 void* w;
                 Tensor out = Tensor::makeUninitialised(x.dtype, shape, &w);  // every byte is written
                 // Skipped for an empty output, which tileInto must never see.
                 if (out.count() > 0) tileInto(x, shape, static_cast<uint8_t*>(w));
                 c.set(0, std::move(out));
               },
               {"x", "reps"}};
  t["reverse"] = {[](OpContext& c) {
                    const Tensor& x = c.tensor("x");
                    // With no axes, every axis is flipped. A flipped axis starts at its last
                    // element and walks with a negated stride, so for [4] the offset is 3 and the
                    // stride is -1. Empty axes stay unflipped, which keeps the offset at zero.
                    std::vector<bool> flip(x.shape.size(), !c.has("axes"));
                    if (c.has("axes"))
                      for (auto a : axesOf(c, "axes", x.rank())) flip[a] = true;
                    auto strides = contiguousStrides(x.shape);
                    int64_t offset = 0;
                    for (size_t k = 0; k < flip.size(); ++k)
                      if (flip[k] && x.shape[k] > 0) {
                        offset += (x.shape[k] - 1) * strides[k];
                        strides[k] = -strides[k];
                      }
                    c.set(0, stridedCopy(x, x.shape, strides, offset));
                  },
                  {"x"}};
  t["range_1d"] = {[](OpContext& c) {
                     const Tensor& end = c.tensor("end");
                     const Tensor& start = c.tensor("start");
                     const Tensor& step = c.tensor("step");
                     const double s = start.at(0), e = end.at(0), d = step.at(0);
                     if (d == 0 || !std::isfinite(s) || !std::isfinite(e) || !std::isfinite(d)) c.fail("a step of 0 or a bound that is not finite");
                     // The count is ceil((end - start) / step), floored at 0. Start 0, end 10 and
                     // step 3 give 4 values: 0, 3, 6 and 9. A range running against the step gives
                     // none.
                     const double count = std::max(0.0, std::ceil((e - s) / d));
                     if (count > double(int64_t{1} << 31)) c.fail("the range is too long");
                     const int64_t n = static_cast<int64_t>(count);
                     // When no input is floating point, values are computed exactly in int64 from
                     // the integer inputs. Otherwise they are computed in double and stored as
                     // fp32.
                     if (!isFloat(start.dtype) && !isFloat(end.dtype) && !isFloat(step.dtype)) {
                       std::vector<int64_t> v(static_cast<size_t>(n));
                       for (int64_t i = 0; i < n; ++i) v[i] = start.intAt(0) + i * step.intAt(0);
                       c.set(0, Tensor::fromInts(c.outDType(0), {n}, v.data()));
                     } else {
                       float* w;
                       Tensor out = c.allocF32(0, {n}, &w);
                       for (int64_t i = 0; i < n; ++i) w[i] = static_cast<float>(s + i * d);
                       c.set(0, std::move(out));
                     }
                   },
                   {"end", "start", "step"}};
  t["fill"] = {[](OpContext& c) {
                 const auto shape = c.ints("shape");
                 for (auto d : shape)
                   if (d < 0) c.fail("negative extent");
                 c.checkShape(0, shape);
                 void* w;
                 Tensor out = c.alloc(0, shape, &w);
                 const double v = c.number("value", 0.0);
                 // A zero fill writes nothing, leaving the output as c.alloc returns it.
                 if (v != 0)
                   for (int64_t i = 0; i < out.count(); ++i) storeFloat(out.dtype, w, i, v);
                 c.set(0, std::move(out));
               },
               {"shape"}};
  t["shape"] = {[](OpContext& c) {
                  const Tensor& x = c.tensor("x");
                  // A rank-1 tensor of x's extents, in the output's declared dtype.
                  c.set(0, Tensor::fromInts(c.outDType(0), {x.rank()}, x.shape.data()));
                },
                {"x"}};
  t["band_part"] = {[](OpContext& c) {
                      const Tensor& x = c.tensor("x");
                      if (x.rank() < 2) c.fail("needs at least two dimensions");
                      const int64_t lower = c.integer("lower", -1), upper = c.integer("upper", -1);
                      const int64_t rows = x.shape[x.rank() - 2], cols = x.shape[x.rank() - 1];
                      void* w;
                      Tensor out = Tensor::make(x.dtype, x.shape, &w);
                      const size_t es = esize(x);
                      if (x.count()) std::memcpy(w, x.data, static_cast<size_t>(x.count()) * es);
                      for (int64_t i = 0; i < x.count(); ++i) {
                        const int64_t col = i % cols, row = (i / cols) % rows;
                        // Keeps elements within `lower` diagonals below the main one and `upper`
                        // diagonals above it. A negative bound keeps that whole side, so lower 0
                        // and upper -1 keep the upper triangle with its diagonal.
                        const bool keep = (lower < 0 || row - col <= lower) && (upper < 0 || col - row <= upper);
                        if (!keep) std::memset(static_cast<uint8_t*>(w) + i * es, 0, es);
                      }
                      c.set(0, std::move(out));
                    },
                    {"x"}};
  t["one_hot"] = {[](OpContext& c) {
                    const Tensor& indices = c.tensor("indices");
                    const int64_t depth = c.integer("one_hot_vector_size");
                    // The depth is bounded so the output size stays bounded by the indices' count.
                    if (depth < 0 || depth > (int64_t{1} << 24)) c.fail("one_hot_vector_size out of range");
                    const int64_t axis = c.axis(c.integer("axis", -1), indices.rank() + 1);
                    const float on = static_cast<float>(c.number("on_value", 1)), off = static_cast<float>(c.number("off_value", 0));
                    Shape shape = indices.shape;
                    shape.insert(shape.begin() + axis, depth);
                    float* w;
                    Tensor out = c.allocF32(0, shape, &w);
                    int64_t inner = 1;
                    // `inner` spans the index axes at and after `axis`, so the new axis sits
                    // between `o` and `in`. For indices [2, 3], axis 1 and depth 4, index 4 with
                    // value 2 is written at (1 * 4 + 2) * 3 + 1.
                    for (int64_t k = axis; k < indices.rank(); ++k) inner *= indices.shape[k];
                    for (int64_t i = 0; i < out.count(); ++i) w[i] = off;
                    for (int64_t i = 0; i < indices.count(); ++i) {
                      const int64_t v = indices.intAt(i);
                      // An index outside [0, depth) leaves its vector all `off_value`.
                      if (v < 0 || v >= depth) continue;
                      const int64_t o = i / inner, in = i % inner;
                      w[(o * depth + v) * inner + in] = on;
                    }
                    c.set(0, std::move(out));
                  },
                  {"indices", "one_hot_vector_size"}};
}

}  // namespace platform::ml::mil

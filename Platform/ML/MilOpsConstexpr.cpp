// Weight decompression evaluated once at load: affine and block-wise
// dequantisation, palettes (lookup tables), sparse weights and casts.

#include "Platform/ML/MilOps.hpp"

#include <algorithm>
#include <cmath>

namespace platform::ml::mil {

namespace {

// Value of a per-axis (or scalar) parameter for element i of `shape`.
struct PerAxis {
  // values holds either one value for every element or one per position along axis; inner is the
  // product of the extents after axis, dim the extent of axis.
  std::vector<float> values;
  int64_t axis = 0, inner = 1, dim = 1;
  // (i / inner) % dim is element i's coordinate along axis: shape [2, 3, 4] with axis 1 gives
  // inner 4 and dim 3, and i = 17 maps to 17 / 4 = 4, then 4 % 3 = 1.
  float at(int64_t i) const { return values.size() == 1 ? values[0] : values[static_cast<size_t>((i / inner) % dim)]; }
};

PerAxis perAxis(OpContext& c, const Tensor& p, const Shape& shape, int64_t axis, const char* name) {
  PerAxis a;
  // The parameter is flattened whatever its shape; a single value returns early, and at() then
  // ignores axis.
  a.values = p.floats();
  if (a.values.size() == 1) return a;
  // One value per element of an axis needs that axis to exist: a scalar
  // has none, and an axis outside the rank names no extent.
  if (axis < 0 || axis >= static_cast<int64_t>(shape.size()))
    c.fail(std::string(name) + " holds " + std::to_string(a.values.size()) + " values but the data has no axis " +
           std::to_string(axis) + " (rank " + std::to_string(shape.size()) + ")");
  a.axis = axis;
  a.dim = shape[axis];
  for (size_t k = static_cast<size_t>(axis) + 1; k < shape.size(); ++k) a.inner *= shape[k];
  // A per-axis parameter must hold exactly dim values.
  if (static_cast<int64_t>(a.values.size()) != a.dim)
    c.fail(std::string(name) + " must hold one value or one per element of axis " + std::to_string(axis));
  return a;
}

void affineDequantize(OpContext& c) {
  const Tensor& q = c.tensor("quantized_data");
  // A scalar has no axis to check; perAxis refuses per-axis values for it.
  const int64_t axis = q.rank() ? c.axis(c.integer("axis", 0), q.rank()) : c.integer("axis", 0);
  const PerAxis zp = perAxis(c, c.tensor("zero_point"), q.shape, axis, "zero_point");
  const PerAxis sc = perAxis(c, c.tensor("scale"), q.shape, axis, "scale");
  float* w;
  // Left uninitialised because both branches below write every element.
  Tensor out = c.allocF32Uninitialised(0, q.shape, &w);
  const int64_t n = q.count();
  if ((q.dtype == DType::int8 || q.dtype == DType::uint8) && n > 0) {
    // Runs of elements that share one zero point and scale.
    const int64_t run = zp.values.size() > 1 ? zp.inner : sc.values.size() > 1 ? sc.inner : n;
    for (int64_t i = 0; i < n; i += run) {
      const float z = zp.at(i), s = sc.at(i);
      const int64_t e = std::min(n, i + run);
      if (q.dtype == DType::int8)
        for (int64_t j = i; j < e; ++j) w[j] = (static_cast<float>(q.as<int8_t>()[j]) - z) * s;
      else
        for (int64_t j = i; j < e; ++j) w[j] = (static_cast<float>(q.as<uint8_t>()[j]) - z) * s;
    }
  } else {
    // Other element types go one element at a time through q.at with per-element lookups.
    for (int64_t i = 0; i < n; ++i) w[i] = (static_cast<float>(q.at(i)) - zp.at(i)) * sc.at(i);
  }
  // set converts the float32 buffer to the declared output type.
  c.set(0, std::move(out));
}

// Index of the block of element i: per dimension, position / block size.
int64_t blockIndex(int64_t i, const Shape& shape, const Shape& blocks) {
  // Splits i into row-major coordinates, divides each by its block extent shape[k] / blocks[k],
  // and combines the block coordinates row-major over the grid: shape [4, 6] with blocks [2, 3]
  // gives extents 2 and 2, and i = 9 is (1, 3), block (0, 1), index 1. Callers ensure each
  // blocks[k] divides shape[k].
  int64_t rem = i, b = 0, bstride = 1;
  std::vector<int64_t> pos(shape.size());
  for (size_t k = shape.size(); k-- > 0;) {
    pos[k] = rem % shape[k];
    rem /= shape[k];
  }
  for (size_t k = shape.size(); k-- > 0;) {
    b += pos[k] / (shape[k] / blocks[k]) * bstride;
    bstride *= blocks[k];
  }
  return b;
}

void blockwiseShiftScale(OpContext& c) {
  const Tensor& data = c.tensor("data");
  const Tensor& scale = c.tensor("scale");
  if (scale.rank() != data.rank()) c.fail("scale must have the rank of data");
  for (int64_t k = 0; k < data.rank(); ++k)
    if (scale.shape[k] < 1 || data.shape[k] % scale.shape[k] != 0) c.fail("scale's shape does not divide the data's");
  const auto s = scale.floats();
  std::vector<float> off;
  if (auto o = c.optionalTensor("offset")) {
    if (o->shape != scale.shape) c.fail("offset must have the shape of scale");
    off = o->floats();
  }
  float* w;
  Tensor out = c.allocF32(0, data.shape, &w);
  for (int64_t i = 0; i < data.count(); ++i) {
    const int64_t b = blockIndex(i, data.shape, scale.shape);
    // The offset of the element's block is subtracted before scaling; with no offset only the
    // scale applies.
    const float v = static_cast<float>(data.at(i)) - (off.empty() ? 0.0f : off[static_cast<size_t>(b)]);
    w[i] = v * s[static_cast<size_t>(b)];
  }
  c.set(0, std::move(out));
}

void lutToDense(OpContext& c) {
  const Tensor& lut = c.tensor("lut");
  const Tensor& indices = c.tensor("indices");
  // A shape argument selects packed byte indices; without it, indices are one integer each with
  // per-block tables.
  if (c.has("shape")) {
    // Packed byte indices with one table for the whole tensor.
    const auto shape = c.ints("shape");
    for (auto d : shape)
      if (d < 0) c.fail("negative extent");
    const int64_t entries = lut.count();
    int bits = 0;
    while ((int64_t{1} << bits) < entries) ++bits;
    if (entries < 2 || (int64_t{1} << bits) != entries || bits > 8) c.fail("the table must hold 2, 4, ... 256 entries");
    c.checkShape(0, shape);
    const int64_t n = elementCount(shape);
    // The 128-bit product keeps n * bits from overflowing when checked against the bits the index
    // bytes hold.
    if (static_cast<unsigned __int128>(n) * static_cast<unsigned>(bits) > static_cast<unsigned __int128>(indices.count()) * 8)
      c.fail("too few packed indices for the shape");
    const auto table = lut.floats();
    float* w;
    Tensor out = c.allocF32(0, shape, &w);
    for (int64_t i = 0; i < n; ++i) {
      const int64_t bit = i * bits;
      // Indices are packed from the lowest bit up and may cross a byte boundary, so the next byte,
      // when present, is joined above: with 3 bits, index 2 starts at bit 6, taking two bits from
      // byte 0 and one from byte 1.
      uint32_t v = static_cast<uint32_t>(indices.intAt(bit / 8)) & 0xFF;
      if (bit / 8 + 1 < indices.count()) v |= (static_cast<uint32_t>(indices.intAt(bit / 8 + 1)) & 0xFF) << 8;
      v = (v >> (bit % 8)) & ((1u << bits) - 1);
      w[i] = table[v];
    }
    c.set(0, std::move(out));
    return;
  }
  // Per-block tables: lut [blocks..., 2^bits, vector size].
  if (lut.rank() != indices.rank() + 2) c.fail("lut must have the indices' rank plus two");
  const int64_t r = indices.rank();
  const int64_t entries = lut.shape[r], vs = lut.shape[r + 1];
  if (vs < 1 || entries < 1) c.fail("empty lookup table");
  Shape blocks(lut.shape.begin(), lut.shape.begin() + r);
  for (int64_t k = 0; k < r; ++k)
    if (blocks[k] < 1 || indices.shape[k] % blocks[k] != 0) c.fail("the lookup tables do not divide the indices");
  int64_t vaxis = 0;
  if (vs > 1) vaxis = c.axis(c.integer("vector_axis", 0), r);
  Shape shape = indices.shape;
  // Each index expands to vs values along vector_axis: indices [4, 2] with vs 2 on axis 1 give an
  // output [4, 4].
  if (vs > 1) shape[vaxis] *= vs;
  c.checkShape(0, shape);
  const auto table = lut.floats();
  float* w;
  Tensor out = c.allocF32(0, shape, &w);
  const auto ost = contiguousStrides(shape);
  for (int64_t i = 0; i < indices.count(); ++i) {
    const int64_t idx = indices.intAt(i);
    // Indices here are checked one by one against the table length.
    if (idx < 0 || idx >= entries) c.fail("an index lies outside the table");
    const int64_t b = blockIndex(i, indices.shape, blocks);
    const float* entry = table.data() + (b * entries + idx) * vs;
    // Position of element i in the output: its vector axis stretched by vs.
    int64_t rem = i, off = 0;
    std::vector<int64_t> pos(static_cast<size_t>(r));
    for (int64_t k = r; k-- > 0;) {
      pos[k] = rem % indices.shape[k];
      rem /= indices.shape[k];
    }
    // Position (1, 1) in indices [4, 2], vs 2 on axis 1, lands at 1 * 4 + 2 * 1 = 6, and its two
    // values go to w[6] and w[7]; with vs 1 the axis stretch and stride term drop out.
    for (int64_t k = 0; k < r; ++k) off += (k == vaxis ? pos[k] * vs : pos[k]) * ost[k];
    for (int64_t v = 0; v < vs; ++v) w[off + v * (vs > 1 ? ost[vaxis] : 0)] = entry[v];
  }
  c.set(0, std::move(out));
}

void sparseToDense(OpContext& c) {
  const Tensor& nz = c.tensor("nonzero_data");
  const Tensor& mask = c.tensor("mask");
  Shape shape;
  std::vector<bool> bits;
  // With shape given, mask is a bit field, lowest bit first, one bit per element; without it, mask
  // has the output's shape and any nonzero element is set.
  if (c.has("shape")) {
    shape = c.ints("shape");
    for (auto d : shape)
      if (d < 0) c.fail("negative extent");
    const int64_t n = elementCount(shape);
    // n elements need (n + 7) / 8 mask bytes.
    if ((n + 7) / 8 > mask.count()) c.fail("the mask is too short for the shape");
    bits.resize(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) bits[i] = (mask.intAt(i / 8) >> (i % 8)) & 1;
  } else {
    shape = mask.shape;
    bits.resize(static_cast<size_t>(mask.count()));
    for (int64_t i = 0; i < mask.count(); ++i) bits[i] = mask.intAt(i) != 0;
  }
  c.checkShape(0, shape);
  const auto values = nz.floats();
  float* w;
  Tensor out = c.allocF32(0, shape, &w);
  // Values are taken in order of the set bits, and their count must match the number of set bits
  // exactly.
  size_t next = 0;
  for (size_t i = 0; i < bits.size(); ++i)
    if (bits[i]) {
      if (next >= values.size()) c.fail("the mask has more set bits than there are values");
      w[i] = values[next++];
    }
  if (next != values.size()) c.fail("the mask has fewer set bits than there are values");
  c.set(0, std::move(out));
}

}  // namespace

void addConstexprOps(OpTable& t) {
  t["constexpr_affine_dequantize"] = {affineDequantize, {"quantized_data", "zero_point", "scale"}};
  t["constexpr_blockwise_shift_scale"] = {blockwiseShiftScale, {"data", "scale"}};
  t["constexpr_lut_to_dense"] = {lutToDense, {"lut", "indices"}};
  t["constexpr_sparse_to_dense"] = {sparseToDense, {"nonzero_data", "mask"}};
  t["constexpr_cast"] = {[](OpContext& c) {
                           const auto dt = dtypeNamed(c.string("output_dtype", ""));
                           // A missing or unknown name and any non-float type fail alike.
                           if (!dt || !isFloat(*dt)) c.fail("output_dtype must be a float type");
                           c.set(0, c.tensor("source_val").castTo(*dt));
                         },
                         {"source_val", "output_dtype"}};
}

}  // namespace platform::ml::mil

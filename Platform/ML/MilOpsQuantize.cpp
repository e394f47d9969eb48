// Quantisation: quantize / dequantize between floats and int8 / uint8,
// convolutions with quantised weights, and the compressed constants that
// give a sparse mask and its values (palettised or block-wise scaled),
// evaluated once at load.

#include "Platform/ML/MilOps.hpp"

#include <cmath>
#include <cstring>

namespace platform::ml::mil {

namespace {
namespace quant {

// A scalar or one value per element of `axis`; `inner` elements follow
// each position of the axis.
struct AxisParameter {
  // Holds either one value, used at every position, or one value per position along the axis.
  std::vector<float> values;
  int64_t inner = 1, dim = 1;
  // i is a flat row-major index: dividing by inner (the elements after the axis) and taking the
  // remainder by dim gives the position along the axis. For shape [2, 3, 4] on axis 1, inner is 4
  // and dim is 3, so i = 17 gives 17 / 4 = 4, and 4 % 3 = 1, which reads values[1].
  float at(int64_t i) const { return values.size() == 1 ? values[0] : values[static_cast<size_t>((i / inner) % dim)]; }
};

// The axis the vector parameters run along (required when one is a vector).
int64_t parameterAxis(OpContext& c, const Tensor& x, std::initializer_list<const char*> names) {
  // Set once any named parameter is a rank-1 tensor. Rank-0 parameters leave it unset, and
  // parameters of higher rank fail.
  bool vector = false;
  for (const char* n : names)
    if (auto p = c.optionalTensor(n)) {
      if (p->rank() > 1) c.fail(std::string(n) + " must be a scalar or a vector");
      vector = vector || p->rank() == 1;
    }
  // With only scalar parameters, axis is optional. It yields -1 when absent or when x is a scalar.
  if (!vector) {
    if (c.has("axis") && x.rank() > 0) return c.axis(c.integer("axis"), x.rank());
    return -1;
  }
  // A vector parameter has no meaning without the axis it runs along, so its absence fails here.
  if (!c.has("axis")) c.fail("axis is needed with a vector scale or zero point");
  return c.axis(c.integer("axis"), x.rank());
}

AxisParameter axisParameter(OpContext& c, const char* name, const Tensor& x, int64_t axis, float fallback) {
  // inner and dim keep their defaults of 1 unless the parameter is a vector.
  AxisParameter p;
  auto t = c.optionalTensor(name);
  if (!t) {
    // An absent parameter acts as the scalar fallback, for example a scale of 1 or a zero point of
    // 0.
    p.values = {fallback};
    return p;
  }
  p.values = t->floats();
  if (t->rank() == 0) return p;
  // A vector must match the extent of the chosen axis exactly. axis is -1 when parameterAxis found
  // no axis.
  if (axis < 0 || static_cast<int64_t>(p.values.size()) != x.shape[axis])
    c.fail(std::string(name) + " must hold one value per element of axis " + std::to_string(axis));
  p.dim = x.shape[axis];
  // inner is the product of the extents after the axis. For shape [2, 3, 4] on axis 1 it is 4.
  for (int64_t k = axis + 1; k < x.rank(); ++k) p.inner *= x.shape[k];
  return p;
}

void quantize(OpContext& c) {
  const Tensor& x = c.tensor("input");
  // The default is empty, so the type must always be given explicitly.
  const std::string type = c.string("output_dtype", "");
  if (type != "int8" && type != "uint8") c.fail("output_dtype must be \"int8\" or \"uint8\", not \"" + type + "\"");
  const int64_t axis = parameterAxis(c, x, {"scale", "zero_point"});
  const AxisParameter scale = axisParameter(c, "scale", x, axis, 1.0f);
  const AxisParameter zero = axisParameter(c, "zero_point", x, axis, 0.0f);
  // This fails only when every scale value is zero.
  bool nonzero = false;
  for (float s : scale.values) nonzero = nonzero || s != 0;
  if (!nonzero) c.fail("the scale is zero");
  // These bounds are the full ranges of int8 and uint8, used to clamp before the cast.
  const float lo = type == "int8" ? -128.0f : 0.0f, hi = type == "int8" ? 127.0f : 255.0f;
  std::vector<float> scratch;
  const float* xa = x.f32(scratch);
  const DType dt = type == "int8" ? DType::int8 : DType::uint8;
  void* w;
  Tensor out = Tensor::makeUninitialised(dt, x.shape, &w);
  const int64_t n = x.count();
  for (int64_t i = 0; i < n; ++i) {
    // Rounded half to even (the default rounding mode), then shifted.
    const float q = std::clamp(std::nearbyint(xa[i] / scale.at(i)) + zero.at(i), lo, hi);
    if (dt == DType::int8) static_cast<int8_t*>(w)[i] = static_cast<int8_t>(q);
    else static_cast<uint8_t*>(w)[i] = static_cast<uint8_t>(q);
  }
  c.set(0, std::move(out));
}

void dequantize(OpContext& c) {
  const Tensor& q = c.tensor("input");
  // Any integer dtype is accepted. int8 and uint8 are read directly, and every other integer type
  // goes through q.at.
  if (!isInteger(q.dtype)) c.fail("input must be integers");
  const int64_t axis = parameterAxis(c, q, {"scale", "zero_point"});
  const AxisParameter scale = axisParameter(c, "scale", q, axis, 1.0f);
  const AxisParameter zero = axisParameter(c, "zero_point", q, axis, 0.0f);
  float* w;
  Tensor out = c.allocF32Uninitialised(0, q.shape, &w);
  const int64_t n = q.count();
  if (q.dtype == DType::int8)
    for (int64_t i = 0; i < n; ++i) w[i] = (static_cast<float>(q.as<int8_t>()[i]) - zero.at(i)) * scale.at(i);
  else if (q.dtype == DType::uint8)
    for (int64_t i = 0; i < n; ++i) w[i] = (static_cast<float>(q.as<uint8_t>()[i]) - zero.at(i)) * scale.at(i);
  else
    for (int64_t i = 0; i < n; ++i) w[i] = (static_cast<float>(q.at(i)) - zero.at(i)) * scale.at(i);
  c.set(0, std::move(out));
}

// A convolution whose weight is given as bytes with a linear map back to
// floats (one scale and bias, or one per output channel); the float weight
// then goes to `conv`.
void convQuantized(OpContext& c) {
  const std::string type = c.string("quantization_type", "");
  // "lut" is rejected with its own message before the general check, so the user learns why it
  // cannot run.
  if (type == "lut") c.fail("quantization_type \"lut\" gives no table to look values up in; only \"linear\" can run");
  if (type != "linear") c.fail("quantization_type must be \"linear\", not \"" + type + "\"");
  const int64_t nbits = c.integer("nbits", 8);
  // Only the range is checked here; the bytes are read through wq.at whatever nbits says.
  if (nbits < 1 || nbits > 8) c.fail("nbits must be 1 ... 8");
  const Tensor& wq = c.tensor("weight");
  if (wq.rank() < 3) c.fail("weight must be [C_out, C_in / groups, kernel...]");
  const auto scale = c.tensor("quant_scale").floats();
  const auto bias = c.tensor("quant_bias").floats();
  // per is the number of weight elements per output channel, and a cout of 0 avoids the division.
  // A weight of [4, 2, 3, 3] gives 72 / 4 = 18.
  const int64_t cout = wq.shape[0], per = cout ? wq.count() / cout : 0;
  const auto fits = [&](size_t n) { return n == 1 || static_cast<int64_t>(n) == cout; };
  // A single value applies to every channel; otherwise there must be exactly one value per
  // channel.
  if (!fits(scale.size()) || !fits(bias.size())) c.fail("quant_scale and quant_bias must hold one value or one per output channel");
  float* w;
  Tensor weight = Tensor::makeUninitialised(DType::fp32, wq.shape, reinterpret_cast<void**>(&w));
  for (int64_t o = 0; o < cout; ++o) {
    const float s = scale[scale.size() == 1 ? 0 : static_cast<size_t>(o)];
    const float b = bias[bias.size() == 1 ? 0 : static_cast<size_t>(o)];
    // Channel o owns the contiguous block [o·per, (o+1)·per). For example, q = 10 with s = 0.1 and
    // b = -1 gives 0.
    for (int64_t i = o * per; i < (o + 1) * per; ++i) w[i] = static_cast<float>(wq.at(i)) * s + b;
  }
  std::vector<std::pair<std::string, Arg>> args;
  // The arguments are rebuilt for conv. The four quantisation arguments are dropped, weight
  // becomes the float constant, bias is cast to fp32, and every other argument passes through
  // unchanged.
  for (const auto& [k, a] : c.args) {
    if (k == "quantization_type" || k == "nbits" || k == "quant_scale" || k == "quant_bias") continue;
    if (k == "weight") {
      Arg fw;
      fw.constant = Value::ofTensor(weight);
      args.emplace_back(k, std::move(fw));
    } else if (k == "bias") {
      Arg fb;
      fb.constant = Value::ofTensor(c.tensor("bias").castTo(DType::fp32));
      args.emplace_back(k, std::move(fb));
    } else {
      args.emplace_back(k, a);
    }
  }
  // A context sharing the op, outputs, slots and state runs the registered "conv" kernel, and its
  // results become this op's results.
  OpContext conv{c.op, args, c.outputs, c.slots, c.state};
  opTable().at("conv").kernel(conv);
  c.results = std::move(conv.results);
}

// Row-major positions of the ones of a mask.
std::vector<int64_t> maskOnes(const Tensor& mask) {
  std::vector<int64_t> ones;
  // Positions come out ascending, and that order pairs the k-th one with the k-th stored value.
  for (int64_t i = 0; i < mask.count(); ++i)
    if (mask.intAt(i) != 0) ones.push_back(i);
  return ones;
}

// The block of position i of `shape` when each dimension d is cut into
// blocks[d] equal parts.
int64_t blockOf(int64_t i, const Shape& shape, const Shape& blocks) {
  // Walks the axes from last to first, peeling each position off i. Block extents are shape[k] /
  // blocks[k], and the block index is built row-major. For shape [4, 6] with blocks [2, 3], i = 11
  // is at row 1, column 5, which is block (0, 2), giving 2. This relies on checkBlocks having
  // passed.
  int64_t b = 0, stride = 1;
  for (size_t k = shape.size(); k-- > 0;) {
    const int64_t pos = i % shape[k];
    i /= shape[k];
    b += pos / (shape[k] / blocks[k]) * stride;
    stride *= blocks[k];
  }
  return b;
}

void checkBlocks(OpContext& c, const Shape& shape, const Shape& blocks, const char* what) {
  // Each block count must be at least 1 and divide its extent, so block extents are whole numbers
  // and never zero.
  for (size_t k = 0; k < shape.size(); ++k)
    if (blocks[k] < 1 || shape[k] % blocks[k] != 0)
      c.fail(std::string(what) + " " + describeShape(blocks) + " does not divide the shape " + describeShape(shape));
}

Tensor maskTensor(const Shape& shape, const std::vector<uint8_t>& bits) {
  void* w;
  Tensor t = Tensor::makeUninitialised(DType::uint8, shape, &w);
  // Callers size bits to the element count of shape.
  if (!bits.empty()) std::memcpy(w, bits.data(), bits.size());
  return t;
}

// A sparse palettised constant: the mask's ones each select an entry of
// the lookup table of their block; entries of V > 1 values lie along
// `vector_axis`, whose extent the output mask stretches by V.
void lutToSparse(OpContext& c) {
  const Tensor& mask = c.tensor("indices_mask");
  const Tensor& indices = c.tensor("indices_nonzero_data");
  const Tensor& lut = c.tensor("lut");
  const int64_t r = mask.rank();
  // lut has the shape blocks × [entries, V]: one table per block, each of entries rows holding V
  // values.
  if (lut.rank() != r + 2) c.fail("lut must have the mask's rank plus two");
  const int64_t entries = lut.shape[r], vs = lut.shape[r + 1];
  if (entries < 1 || vs < 1) c.fail("empty lookup table");
  const Shape blocks(lut.shape.begin(), lut.shape.begin() + r);
  checkBlocks(c, mask.shape, blocks, "the lookup tables");
  const auto ones = maskOnes(mask);
  if (static_cast<int64_t>(ones.size()) != indices.count())
    c.fail("the mask has " + std::to_string(ones.size()) + " ones for " + std::to_string(indices.count()) + " indices");
  // vector_axis is read only when entries hold more than one value.
  const int64_t axis = vs > 1 ? c.axis(c.integer("vector_axis"), r) : 0;
  Shape shape = mask.shape;
  if (vs > 1) {
    // The output mask's extent on the vector axis grows by V, and an overflow fails.
    if (__builtin_mul_overflow(shape[axis], vs, &shape[axis])) c.fail("too large");
  }
  c.checkShape(0, shape);
  const auto table = lut.floats();
  const auto ost = contiguousStrides(shape);
  const auto ist = contiguousStrides(mask.shape);
  // Expanded positions of every value, then ordered row-major.
  std::vector<std::pair<int64_t, float>> placed;
  placed.reserve(ones.size() * static_cast<size_t>(vs));
  for (size_t k = 0; k < ones.size(); ++k) {
    const int64_t idx = indices.intAt(static_cast<int64_t>(k));
    if (idx < 0 || idx >= entries) c.fail("index " + std::to_string(idx) + " lies outside a table of " + std::to_string(entries));
    // Selects row idx of this one's block table, which begins at (block · entries + idx) · V.
    const float* entry = table.data() + (blockOf(ones[k], mask.shape, blocks) * entries + idx) * vs;
    int64_t off = 0;
    // Re-expresses the one's position in the output layout, scaling its coordinate on the vector
    // axis by V.
    for (int64_t d = 0; d < r; ++d) {
      const int64_t pos = ones[k] / ist[d] % mask.shape[d];
      off += (d == axis && vs > 1 ? pos * vs : pos) * ost[d];
    }
    // The V values step along the vector axis. For a one at (1, 0) of a [2, 2] mask with V = 2 on
    // axis 1, the output is [2, 4] and the values land at flat positions 4 and 5.
    for (int64_t v = 0; v < vs; ++v) placed.emplace_back(off + v * (vs > 1 ? ost[axis] : 0), entry[v]);
  }
  // Expanded positions are distinct but arrive in mask order. Sorting puts the values in row-major
  // order of the output mask's ones.
  std::sort(placed.begin(), placed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<uint8_t> bits(static_cast<size_t>(elementCount(shape)), 0);
  std::vector<float> values(placed.size());
  for (size_t i = 0; i < placed.size(); ++i) {
    bits[static_cast<size_t>(placed[i].first)] = 1;
    values[i] = placed[i].second;
  }
  c.set(0, maskTensor(shape, bits));
  c.set(1, Tensor::fromFloats(DType::fp32, {static_cast<int64_t>(values.size())}, values.data()));
}

// A sparse block-wise quantised constant: value k (of the k-th one of the
// mask) is scale[block] · (data[k] − offset[block]).
void sparseBlockwiseShiftScale(OpContext& c) {
  const Tensor& mask = c.tensor("data_mask");
  const Tensor& data = c.tensor("nonzero_data");
  const Tensor& scale = c.tensor("scale");
  // scale's shape gives the block count per axis, so its rank must match the mask's.
  if (scale.rank() != mask.rank()) c.fail("scale must have the mask's rank");
  checkBlocks(c, mask.shape, scale.shape, "scale's shape");
  const auto ones = maskOnes(mask);
  if (static_cast<int64_t>(ones.size()) != data.count())
    c.fail("the mask has " + std::to_string(ones.size()) + " ones for " + std::to_string(data.count()) + " values");
  const auto s = scale.floats();
  std::vector<float> off;
  // The offset is optional and of the shape of scale; when it is absent, the offset is taken as 0.
  if (auto o = c.optionalTensor("offset")) {
    if (o->shape != scale.shape) c.fail("offset must have the shape of scale");
    off = o->floats();
  }
  std::vector<float> values(ones.size());
  for (size_t k = 0; k < ones.size(); ++k) {
    const auto b = static_cast<size_t>(blockOf(ones[k], mask.shape, scale.shape));
    // For example, data 5 with offset 3 and scale 0.5 gives 1. The ones are already ascending, so
    // no sort is needed.
    values[k] = s[b] * (static_cast<float>(data.at(static_cast<int64_t>(k))) - (off.empty() ? 0.0f : off[b]));
  }
  std::vector<uint8_t> bits(static_cast<size_t>(mask.count()), 0);
  for (auto i : ones) bits[static_cast<size_t>(i)] = 1;
  c.set(0, maskTensor(mask.shape, bits));
  c.set(1, Tensor::fromFloats(DType::fp32, {static_cast<int64_t>(values.size())}, values.data()));
}

}  // namespace quant
}  // namespace

void addQuantizeOps(OpTable& t) {
  // Each op name maps to its kernel and a list of argument names.
  t["quantize"] = {quant::quantize, {"input", "scale", "output_dtype"}};
  t["dequantize"] = {quant::dequantize, {"input", "scale"}};
  t["conv_quantized"] = {quant::convQuantized, {"x", "weight", "quantization_type", "quant_scale", "quant_bias"}};
  t["constexpr_lut_to_sparse"] = {quant::lutToSparse, {"indices_mask", "indices_nonzero_data", "lut"}};
  t["constexpr_sparse_blockwise_shift_scale"] = {quant::sparseBlockwiseShiftScale, {"data_mask", "nonzero_data", "scale"}};
}

}  // namespace platform::ml::mil

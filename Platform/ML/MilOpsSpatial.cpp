// Moving blocks between the channel, batch and spatial axes (depth to
// space, pixel shuffles, space to batch), windows and reversals along one
// axis, shapes taken from other values, and the normalisations over
// several axes (L2, local response) with the per-channel softplus.

#include "Platform/ML/MilOps.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace platform::ml::mil {
namespace spatial {
namespace {

// Gives the raw bytes of a tensor, so the copies below can move elements of any type by their
// storage size alone.
const uint8_t* bytesAt(const Tensor& t) { return static_cast<const uint8_t*>(t.data); }

// A result of `x`'s element type and the given shape, each element copied
// from the flat index source(out index) of x, or zero where it gives -1.
template <typename F>
Tensor moved(const OpContext& c, const Tensor& x, const Shape& shape, F source) {
  // The shape is checked before anything is allocated, so a computed extent that is negative or
  // too large stops the op here instead of reaching Tensor::make.
  checkComputedShape(c, shape);
  void* w;
  Tensor out = Tensor::make(x.dtype, shape, &w);
  const size_t es = storageSize(x.dtype);
  const uint8_t* src = bytesAt(x);
  uint8_t* dst = static_cast<uint8_t*>(w);
  const int64_t n = elementCount(shape);
  // Output elements are split into independent ranges of about 2^15 indices. Each index writes
  // only its own slot in dst, so the ranges can run in parallel without sharing any state.
  parallelRanges(n, int64_t{1} << 15, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) {
      const int64_t s = source(i);
      // A negative source skips the copy, and the element keeps what Tensor::make left there.
      // spaceToBatch relies on this for its padding.
      if (s >= 0) std::memcpy(dst + i * static_cast<int64_t>(es), src + s * static_cast<int64_t>(es), es);
    }
  });
  return out;
}

struct Nchw {
  int64_t n, c, h, w;
};

Nchw nchwOf(const OpContext& c, const Tensor& x) {
  if (x.rank() != 4) c.fail("x must be [N, C, H, W], not " + describeShape(x.shape));
  return {x.shape[0], x.shape[1], x.shape[2], x.shape[3]};
}

// The bound of 2^20 keeps b·b and the products with the extents in toSpace and toDepth well inside
// 64 bits.
int64_t blockSize(const OpContext& c, const char* name) {
  const int64_t b = c.integer(name);
  if (b < 1 || b > (int64_t{1} << 20)) c.fail(std::string(name) + " must lie in [1, 2^20], not " + std::to_string(b));
  return b;
}

// Splits an output index of shape [N, C, H, W] into its coordinates.
Nchw split(int64_t i, const Nchw& s) {
  // Peels coordinates off from the fastest axis outward. For a shape of [1, 2, 3, 4] and i = 23: w
  // = 23 % 4 = 3, i becomes 5, h = 5 % 3 = 2, i becomes 1, c = 1 % 2 = 1 and n = 0.
  Nchw p;
  p.w = i % s.w;
  i /= s.w;
  p.h = i % s.h;
  i /= s.h;
  p.c = i % s.c;
  p.n = i / s.c;
  return p;
}

// Channel blocks to and from space. `crd` orders the channels of a block
// as c·b² + i·b + j (pixel shuffles), otherwise (i·b + j)·C + c.
void toSpace(OpContext& c, const char* factor, bool crd) {
  const Tensor& x = c.tensor("x");
  const Nchw in = nchwOf(c, x);
  const int64_t b = blockSize(c, factor);
  if (in.c % (b * b) != 0) c.fail("the channels (" + std::to_string(in.c) + ") are not a multiple of " + std::to_string(b * b));
  const Nchw o{in.n, in.c / (b * b), in.h * b, in.w * b};
  // Each output element is traced back to its source, so every output slot is written exactly once
  // and no scatter is needed.
  c.set(0, moved(c, x, {o.n, o.c, o.h, o.w}, [&](int64_t i) {
          const Nchw p = split(i, o);
          // The position inside the b×b block comes from the low bits of the output row and
          // column. The source pixel is the output pixel divided by b. For example, with b = 2 and
          // C = 8 (so o.c = 2), output (c 1, h 3, w 2) has bi = 1 and bj = 0. Its source channel
          // is 6 under crd and 5 otherwise, and its source pixel is (1, 1).
          const int64_t bi = p.h % b, bj = p.w % b;
          const int64_t ch = crd ? p.c * b * b + bi * b + bj : (bi * b + bj) * o.c + p.c;
          return ((p.n * in.c + ch) * in.h + p.h / b) * in.w + p.w / b;
        }));
}

void toDepth(OpContext& c, const char* factor, bool crd) {
  const Tensor& x = c.tensor("x");
  const Nchw in = nchwOf(c, x);
  const int64_t b = blockSize(c, factor);
  if (in.h % b != 0 || in.w % b != 0)
    c.fail("the spatial extents " + describeShape(x.shape) + " are not multiples of " + std::to_string(b));
  const Nchw o{in.n, in.c * b * b, in.h / b, in.w / b};
  c.set(0, moved(c, x, {o.n, o.c, o.h, o.w}, [&](int64_t i) {
          const Nchw p = split(i, o);
          int64_t ch, bi, bj;
          // This is the exact inverse of toSpace's channel layout. For b = 2, crd output channel 6
          // gives ch 1, bi 1 and bj 0. Without crd and with in.c = 2, output channel 5 gives ch 1,
          // bi 1 and bj 0.
          if (crd) {
            ch = p.c / (b * b);
            bi = (p.c / b) % b;
            bj = p.c % b;
          } else {
            ch = p.c % in.c;
            bi = (p.c / in.c) / b;
            bj = (p.c / in.c) % b;
          }
          return ((p.n * in.c + ch) * in.h + p.h * b + bi) * in.w + p.w * b + bj;
        }));
}

// a · b, refused where the product leaves 64 bits.
int64_t product(const OpContext& c, int64_t a, int64_t b) {
  int64_t r;
  // __builtin_mul_overflow reports wraparound instead of letting a signed overflow through, so
  // oversized batch or spatial products fail with a message.
  if (__builtin_mul_overflow(a, b, &r)) c.fail("the result would be absurdly large");
  return r;
}

std::vector<int64_t> fixedInts(const OpContext& c, const char* name, size_t n, int64_t lo) {
  const auto v = c.ints(name);
  if (v.size() != n) c.fail(std::string(name) + " needs " + std::to_string(n) + " values, not " + std::to_string(v.size()));
  // The cap of 2^30 keeps sums and products of these values with tensor extents inside 64 bits. lo
  // sets 1 for block sizes and 0 for paddings and crops.
  for (auto e : v)
    if (e < lo || e > (int64_t{1} << 30)) c.fail(std::string(name) + " holds " + std::to_string(e) + ", out of range");
  return v;
}

void spaceToBatch(OpContext& c) {
  const Tensor& x = c.tensor("x");
  const Nchw in = nchwOf(c, x);
  const auto block = fixedInts(c, "block_shape", 2, 1);
  const auto pad = fixedInts(c, "paddings", 4, 0);
  const int64_t bh = block[0], bw = block[1];
  const int64_t ph = in.h + pad[0] + pad[1], pw = in.w + pad[2] + pad[3];
  if (ph % bh != 0 || pw % bw != 0) c.fail("the padded extents are not multiples of block_shape");
  // Output batch index p.n is blk·N + n. blk runs over the bh·bw offsets inside a block, with the
  // row offset as blk / bw and the column offset as blk % bw.
  const Nchw o{product(c, in.n, product(c, bh, bw)), in.c, ph / bh, pw / bw};
  c.set(0, moved(c, x, {o.n, o.c, o.h, o.w}, [&](int64_t i) -> int64_t {
          const Nchw p = split(i, o);
          const int64_t blk = p.n / in.n, n = p.n % in.n;
          // The padded coordinate is shifted back by the leading pads. For example, with bh = bw =
          // 2 and pad[0] = 1, output row 0 with blk 1 maps to y = 0 + 0 - 1 = -1. That falls in
          // the padding, so it returns -1.
          const int64_t y = p.h * bh + blk / bw - pad[0], xx = p.w * bw + blk % bw - pad[2];
          if (y < 0 || y >= in.h || xx < 0 || xx >= in.w) return -1;
          return ((n * in.c + p.c) * in.h + y) * in.w + xx;
        }));
}

void batchToSpace(OpContext& c) {
  const Tensor& x = c.tensor("x");
  const Nchw in = nchwOf(c, x);
  const auto block = fixedInts(c, "block_shape", 2, 1);
  const auto crop = fixedInts(c, "crops", 4, 0);
  const int64_t bh = block[0], bw = block[1];
  if (in.n % (bh * bw) != 0) c.fail("the batch (" + std::to_string(in.n) + ") is not a multiple of the block");
  // The crops are subtracted after the block product. The sign check below then refuses crops
  // whose sum exceeds the uncropped extent.
  const Nchw o{in.n / (bh * bw), in.c, product(c, in.h, bh) - crop[0] - crop[1], product(c, in.w, bw) - crop[2] - crop[3]};
  if (o.h < 0 || o.w < 0) c.fail("the crops are larger than the result");
  c.set(0, moved(c, x, {o.n, o.c, o.h, o.w}, [&](int64_t i) {
          const Nchw p = split(i, o);
          const int64_t y = p.h + crop[0], xx = p.w + crop[2];
          // This inverts spaceToBatch. The position of the uncropped pixel inside its block picks
          // which input batch group, blk·o.n + n, holds it.
          const int64_t blk = (y % bh) * bw + xx % bw;
          return (((blk * o.n + p.n) * in.c + p.c) * in.h + y / bh) * in.w + xx / bw;
        }));
}

// Windows of `size` along an axis, every `stride`: the axis becomes the
// window count and a new axis of `size` follows it.
void slidingWindows(OpContext& c) {
  const Tensor& x = c.tensor("x");
  if (x.rank() < 1) c.fail("x must have rank 1 or more");
  const int64_t axis = c.axis(c.integer("axis"), x.rank());
  const int64_t size = c.integer("size"), stride = c.integer("stride", 1);
  if (size < 1 || stride < 1 || size > (int64_t{1} << 30) || stride > (int64_t{1} << 30))
    c.fail("size and stride must lie in [1, 2^30]");
  const int64_t d = x.shape[axis];
  // A window exists only if it fits completely. With d = 10, size = 4 and stride = 3 there are (10
  // - 4) / 3 + 1 = 3 windows, starting at 0, 3 and 6. If d < size, the axis becomes 0 and the
  // result is empty.
  const int64_t windows = d >= size ? (d - size) / stride + 1 : 0;
  Shape shape = x.shape;
  shape[axis] = windows;
  shape.insert(shape.begin() + axis + 1, size);
  int64_t inner = 1;
  for (int64_t k = axis + 1; k < x.rank(); ++k) inner *= x.shape[k];
  c.set(0, moved(c, x, shape, [&](int64_t i) {
          // The output index is decoded as ((o·windows + win)·size + k)·inner + r, where o counts
          // the axes before `axis`. The source is offset win·stride + k along the original axis.
          const int64_t r = i % inner, k = (i / inner) % size, win = (i / inner / size) % windows;
          const int64_t o = i / inner / size / windows;
          return (o * d + win * stride + k) * inner + r;
        }));
}

void reverseSequence(OpContext& c) {
  const Tensor& x = c.tensor("x");
  if (x.rank() < 2) c.fail("x must have rank 2 or more");
  // Both axes default to 0 and must differ, so at least one of them has to be given explicitly.
  const int64_t seqAxis = c.axis(c.integer("seq_axis", 0), x.rank());
  const int64_t batchAxis = c.axis(c.integer("batch_axis", 0), x.rank());
  if (seqAxis == batchAxis) c.fail("seq_axis and batch_axis must differ");
  const auto lengths = c.tensor("lengths").ints();
  const int64_t batch = x.shape[batchAxis], seq = x.shape[seqAxis];
  if (static_cast<int64_t>(lengths.size()) != batch)
    c.fail("lengths needs " + std::to_string(batch) + " values, one per batch item, not " + std::to_string(lengths.size()));
  for (auto l : lengths)
    if (l < 0 || l > seq) c.fail("a length of " + std::to_string(l) + " lies outside [0, " + std::to_string(seq) + "]");
  const auto strides = contiguousStrides(x.shape);
  const int64_t ss = strides[seqAxis], bs = strides[batchAxis];
  c.set(0, moved(c, x, x.shape, [&](int64_t i) {
          // Contiguous strides let the sequence and batch coordinates be read straight from the
          // flat index. No full decode is needed.
          const int64_t s = (i / ss) % seq, b = (i / bs) % batch;
          const int64_t len = lengths[static_cast<size_t>(b)];
          // Positions before len are mirrored to len - 1 - s, and later positions stay in place.
          // For len = 3, s = 0 reads s = 2, s = 1 reads itself, and s ≥ 3 is unchanged.
          return s < len ? i + (len - 1 - 2 * s) * ss : i;
        }));
}

// The shape of slices of other values' shapes, Python's slicing rules.
void reshapeLike(OpContext& c) {
  const Tensor& x = c.tensor("x");
  const auto refs = c.tensors("ref_tensors");
  const auto begins = c.ints("begins"), ends = c.ints("ends");
  std::vector<int64_t> masks;
  {
    const Value v = c.value("end_masks");
    // end_masks is accepted either as one tensor or as a list of single-element tensors. Any
    // nonzero entry counts as set.
    if (v.kind == Value::Kind::tensor) {
      for (int64_t i = 0; i < v.tensor.count(); ++i) masks.push_back(v.tensor.intAt(i));
    } else {
      for (const auto& i : v.items) {
        if (i.kind != Value::Kind::tensor || i.tensor.count() != 1) c.fail("end_masks must be booleans");
        masks.push_back(i.tensor.intAt(0));
      }
    }
  }
  if (begins.size() != refs.size() || ends.size() != refs.size() || masks.size() != refs.size())
    c.fail("ref_tensors, begins, ends and end_masks need the same number of entries");
  Shape shape;
  for (size_t r = 0; r < refs.size(); ++r) {
    const int64_t rank = refs[r].rank();
    // A negative index counts from the end, and the result is clamped to [0, rank]. For a rank-4
    // reference, begin -2 becomes 2 and end 10 becomes 4, so dimensions 2 and 3 are taken. A begin
    // at or past its end contributes no dimensions.
    const auto clampIndex = [&](int64_t v) { return std::clamp<int64_t>(v < 0 ? v + rank : v, 0, rank); };
    const int64_t b = clampIndex(begins[r]), e = masks[r] ? rank : clampIndex(ends[r]);
    for (int64_t k = b; k < e; ++k) shape.push_back(refs[r].shape[k]);
  }
  checkComputedShape(c, shape);
  // Only the shape changes. The elements of x keep their flat order, so the new shape must hold
  // exactly as many elements.
  if (elementCount(shape) != x.count())
    c.fail("the shape " + describeShape(shape) + " does not hold the " + std::to_string(x.count()) + " elements of x");
  Tensor out = x;
  out.shape = shape;
  c.set(0, std::move(out));
}

void fillLike(OpContext& c) {
  const Tensor& ref = c.tensor("ref_tensor");
  // Without a value, the fill is 0 as fp32, which is then cast to the declared output type like
  // any other value.
  Tensor value = c.has("value") ? c.tensor("value") : Tensor::scalarFloat(DType::fp32, 0.0f);
  if (value.count() != 1) c.fail("value must be one number");
  checkComputedShape(c, ref.shape);
  value = value.castTo(c.outDType(0));
  void* w;
  // The uninitialised allocation is acceptable here because the loop below writes every element.
  Tensor out = Tensor::makeUninitialised(value.dtype, ref.shape, &w);
  const size_t es = storageSize(value.dtype);
  for (int64_t i = 0; i < out.count(); ++i) std::memcpy(static_cast<uint8_t*>(w) + i * static_cast<int64_t>(es), value.data, es);
  c.set(0, std::move(out));
}

// x / sqrt(sum of squares of the last three axes + epsilon), the leading
// axes being batches.
void l2Norm(OpContext& c) {
  const Tensor& x = c.tensor("x");
  if (x.rank() < 3) c.fail("x must have rank 3 or more, not " + describeShape(x.shape));
  const double eps = c.number("epsilon", 1e-6);
  // The last three axes form one contiguous run of inner elements per batch. When any of them is
  // 0, outer is 0 and the loop writes nothing.
  const int64_t inner = x.shape[x.rank() - 1] * x.shape[x.rank() - 2] * x.shape[x.rank() - 3];
  const int64_t outer = inner ? x.count() / inner : 0;
  float* w;
  Tensor out = c.allocF32Uninitialised(0, x.shape, &w);
  std::vector<float> scratch;
  const float* xa = x.f32(scratch);
  for (int64_t o = 0; o < outer; ++o) {
    const float* s = xa + o * inner;
    double sum = 0;
    // Squares are summed in double to limit rounding over long runs. epsilon is added inside the
    // square root, so an all-zero slice gives 0 rather than dividing by zero.
    for (int64_t i = 0; i < inner; ++i) sum += static_cast<double>(s[i]) * s[i];
    const float scale = static_cast<float>(1.0 / std::sqrt(sum + eps));
    for (int64_t i = 0; i < inner; ++i) w[o * inner + i] = s[i] * scale;
  }
  c.set(0, std::move(out));
}

// Each element over (k + alpha/size · the sum of squares of `size`
// neighbours along axis -3)^beta; neighbours past the ends count as zero.
void localResponseNorm(OpContext& c) {
  const Tensor& x = c.tensor("x");
  if (x.rank() < 3) c.fail("x must have rank 3 or more, not " + describeShape(x.shape));
  const int64_t size = c.integer("size");
  if (size < 1 || size > (int64_t{1} << 30)) c.fail("size must lie in [1, 2^30]");
  const double alpha = c.number("alpha", 1e-4), beta = c.number("beta", 0.75), k = c.number("k", 1.0);
  const int64_t channels = x.shape[x.rank() - 3];
  const int64_t inner = x.shape[x.rank() - 1] * x.shape[x.rank() - 2];
  // Each (batch, channel) plane holds inner contiguous elements. With any of these extents at 0,
  // no work is done.
  const int64_t outer = channels != 0 && inner != 0 ? x.count() / (channels * inner) : 0;
  float* w;
  Tensor out = c.allocF32Uninitialised(0, x.shape, &w);
  std::vector<float> scratch;
  const float* xa = x.f32(scratch);
  // The neighbour window leans backward for even sizes. Size 5 takes 2 before and 2 after, and
  // size 4 takes 2 before and 1 after.
  const int64_t before = size / 2, after = (size - 1) / 2;
  // Work is split by (batch, channel) pair, and each pair writes only its own plane of w.
  parallelRanges(outer * channels, 8, [&](int64_t b, int64_t e) {
    for (int64_t oc = b; oc < e; ++oc) {
      const int64_t o = oc / channels, ch = oc % channels;
      // The window is clipped at the channel ends. With size 5 and 3 channels, channel 0 sums
      // channels 0 to 2. alpha is still divided by size, not by the clipped count.
      const int64_t lo = std::max<int64_t>(ch - before, 0), hi = std::min<int64_t>(ch + after, channels - 1);
      const float* base = xa + o * channels * inner;
      for (int64_t i = 0; i < inner; ++i) {
        double sum = 0;
        for (int64_t j = lo; j <= hi; ++j) sum += static_cast<double>(base[j * inner + i]) * base[j * inner + i];
        w[oc * inner + i] = static_cast<float>(base[ch * inner + i] / std::pow(k + alpha / static_cast<double>(size) * sum, beta));
      }
    }
  });
  c.set(0, std::move(out));
}

// alpha[c] · log(1 + exp(beta[c] · x)) along the channel axis 1.
void softplusParametric(OpContext& c) {
  const Tensor& x = c.tensor("x");
  if (x.rank() < 3) c.fail("x must be [N, C, ...] of rank 3 or more, not " + describeShape(x.shape));
  const int64_t channels = x.shape[1];
  std::vector<float> sa, sb, sx;
  const Tensor& alphaT = c.tensor("alpha");
  const Tensor& betaT = c.tensor("beta");
  if (alphaT.count() != channels || betaT.count() != channels)
    c.fail("alpha and beta need " + std::to_string(channels) + " values, one per channel");
  const float* alpha = alphaT.f32(sa);
  const float* beta = betaT.f32(sb);
  // inner is the number of elements per (batch, channel). For shape [2, 3, 4, 5], inner is 20, and
  // i = 70 falls in channel (70 / 20) % 3 = 0. The max guards the division when N·C is 0.
  const int64_t inner = x.count() / std::max<int64_t>(x.shape[0] * channels, 1);
  float* w;
  Tensor out = c.allocF32Uninitialised(0, x.shape, &w);
  const float* xa = x.f32(sx);
  for (int64_t i = 0; i < x.count(); ++i) {
    const int64_t ch = (i / inner) % channels;
    const float z = beta[ch] * xa[i];
    // log(1 + e^z) without overflow for large z.
    w[i] = alpha[ch] * (std::max(z, 0.0f) + std::log1p(std::exp(-std::fabs(z))));
  }
  c.set(0, std::move(out));
}

}  // namespace

void concatInterleavedKernel(OpContext& c) {
  const auto parts = c.tensors("values");
  if (parts.empty()) c.fail("nothing to concatenate");
  const Tensor& first = parts[0];
  // Every part must match the first part's shape, so outer, inner and d computed from the first
  // part hold for all parts.
  const int64_t axis = c.axis(c.integer("axis"), first.rank());
  for (const auto& p : parts)
    if (p.shape != first.shape)
      c.fail("interleaved values need equal shapes, not " + describeShape(first.shape) + " and " + describeShape(p.shape));
  const int64_t m = static_cast<int64_t>(parts.size());
  Shape shape = first.shape;
  // The output axis is m times longer, and part k's slice j lands at position j·m + k. With two
  // parts a and b and d = 3, the axis reads a0, b0, a1, b1, a2, b2.
  shape[axis] *= m;
  checkComputedShape(c, shape);
  int64_t outer = 1, inner = 1;
  for (int64_t k = 0; k < axis; ++k) outer *= first.shape[k];
  for (int64_t k = axis + 1; k < first.rank(); ++k) inner *= first.shape[k];
  const int64_t d = first.shape[axis];
  const DType dt = first.dtype;
  const size_t es = storageSize(dt);
  void* w;
  Tensor out = Tensor::make(dt, shape, &w);
  uint8_t* dst = static_cast<uint8_t*>(w);
  // Everything after the axis is contiguous, so each (o, j) slice moves as a single block of inner
  // elements.
  const size_t block = static_cast<size_t>(inner) * es;
  for (int64_t k = 0; k < m; ++k) {
    // Parts of another element type are cast to the first part's type, so the byte copies below
    // see one storage size throughout.
    const Tensor p = parts[static_cast<size_t>(k)].dtype == dt ? parts[static_cast<size_t>(k)] : parts[static_cast<size_t>(k)].castTo(dt);
    const uint8_t* src = bytesAt(p);
    for (int64_t o = 0; o < outer; ++o)
      for (int64_t j = 0; j < d; ++j)
        std::memcpy(dst + ((o * d + j) * m + k) * static_cast<int64_t>(block), src + (o * d + j) * static_cast<int64_t>(block), block);
  }
  c.set(0, std::move(out));
}

}  // namespace spatial

// Forwards to the kernel inside the spatial namespace.
void concatInterleaved(OpContext& c) { spatial::concatInterleavedKernel(c); }

void addSpatialOps(OpTable& t) {
  using namespace spatial;
  // Each list holds the inputs the kernel reads with no default and no has() check. Inputs with
  // defaults, such as stride, seq_axis, epsilon or value, are left out.
  t["depth_to_space"] = {[](OpContext& c) { toSpace(c, "block_size", false); }, {"x", "block_size"}};
  t["space_to_depth"] = {[](OpContext& c) { toDepth(c, "block_size", false); }, {"x", "block_size"}};
  // The same kernels serve both layouts. The flag selects the channel-major block order used by
  // the pixel shuffles.
  t["pixel_shuffle"] = {[](OpContext& c) { toSpace(c, "upscale_factor", true); }, {"x", "upscale_factor"}};
  t["pixel_unshuffle"] = {[](OpContext& c) { toDepth(c, "downscale_factor", true); }, {"x", "downscale_factor"}};
  t["space_to_batch"] = {spaceToBatch, {"x", "block_shape", "paddings"}};
  t["batch_to_space"] = {batchToSpace, {"x", "block_shape", "crops"}};
  t["sliding_windows"] = {slidingWindows, {"x", "axis", "size"}};
  t["reverse_sequence"] = {reverseSequence, {"x", "lengths"}};
  t["reshape_like"] = {reshapeLike, {"x", "ref_tensors", "begins", "ends", "end_masks"}};
  t["fill_like"] = {fillLike, {"ref_tensor"}};
  t["l2_norm"] = {l2Norm, {"x"}};
  t["local_response_norm"] = {localResponseNorm, {"x", "size"}};
  t["softplus_parametric"] = {softplusParametric, {"x", "alpha", "beta"}};
}

}  // namespace platform::ml::mil

// Matrix products, convolutions and attention, through BLAS.

#include "Platform/ML/MilKernels.hpp"
#include "Platform/ML/MilOps.hpp"

#include "Platform/DSP/PackedProduct.hpp"
#include "Platform/DSP/WeightProduct.hpp"
#include "Platform/DSP/Vector.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace platform::ml::mil {

namespace {

// Computes C = op(A)·op(B) + beta·C for row-major matrices, where lda, ldb and ldc are the row
// steps of the stored (untransposed) arrays. The callers in this file pass beta 0 to overwrite C,
// or beta 1 to add onto values already written into C, such as a bias.
void gemm(bool ta, bool tb, int64_t m, int64_t n, int64_t k, const float* a, int64_t lda, const float* b, int64_t ldb,
          float beta, float* c, int64_t ldc) {
  // An empty C has nothing to write.
  if (m == 0 || n == 0) return;
  // With k of 0 the product is an empty sum: beta 0 zeroes each row of C, and any other beta
  // leaves C as it stands.
  if (k == 0) {
    if (beta == 0)
      for (int64_t i = 0; i < m; ++i) std::fill(c + i * ldc, c + i * ldc + n, 0.0f);
    return;
  }
  // The wide product is tried only for an untransposed A that overwrites C. It returns false for
  // cases it does not take, and a runtime_error it throws is swallowed, so in both cases the
  // result comes from sgemm.
  if (!ta && beta == 0.0f) {
    try {
      if (dsp::wideProduct(tb, static_cast<size_t>(m), static_cast<size_t>(n), static_cast<size_t>(k), a,
                           static_cast<size_t>(lda), b, static_cast<size_t>(ldb), c, static_cast<size_t>(ldc)))
        return;
    } catch (const std::runtime_error&) {
      // the plain product below serves
    }
  }
  // Split by rows of C over the threads the prediction may use (one inside
  // a parallel range).
  dsp::sgemm(ta, tb, static_cast<size_t>(m), static_cast<size_t>(n), static_cast<size_t>(k), 1.0f, a,
             static_cast<size_t>(lda), b, static_cast<size_t>(ldb), beta, c, static_cast<size_t>(ldc));
}

// Fails on the first size above the int range.
void checkBlasSize(const OpContext& c, std::initializer_list<int64_t> sizes) {
  for (auto s : sizes)
    if (s > std::numeric_limits<int>::max()) c.fail("a dimension is too large for the matrix product");
}

// A rank-1 x is treated as [1, K] and a rank-1 y as [K, 1], and those added unit dimensions are
// left out of the output shape. For example, x [3] with y [2, 3, 4] gives xs [1, 3] (m 1, k 3), k2
// 3, n 4 and batch [2]. The shape is then [2], m is skipped and n is appended, giving [2, 4].
void matmul(OpContext& c) {
  const Tensor& x = c.tensor("x");
  const Tensor& y = c.tensor("y");
  const bool tx = c.flag("transpose_x", false), ty = c.flag("transpose_y", false);
  if (x.rank() == 0 || y.rank() == 0) c.fail("matmul needs tensors of rank 1 or more");
  Shape xs = x.shape, ys = y.shape;
  const bool xv = xs.size() == 1, yv = ys.size() == 1;
  if (xv) xs.insert(xs.begin(), 1);
  if (yv) ys.push_back(1);
  // A transposed x is stored as [k, m], so its row step below is m rather than k; the same holds
  // for y with k and n.
  const int64_t m = tx ? xs[xs.size() - 1] : xs[xs.size() - 2];
  const int64_t k = tx ? xs[xs.size() - 2] : xs[xs.size() - 1];
  const int64_t k2 = ty ? ys[ys.size() - 1] : ys[ys.size() - 2];
  const int64_t n = ty ? ys[ys.size() - 2] : ys[ys.size() - 1];
  if (k != k2) c.fail("inner dimensions differ: " + describeShape(x.shape) + " and " + describeShape(y.shape));
  checkBlasSize(c, {m, n, k});
  // All dimensions but the last two are batch dimensions, and the two operands' batch dimensions
  // are broadcast together.
  const Shape xb(xs.begin(), xs.end() - 2), yb(ys.begin(), ys.end() - 2);
  const Shape batch = broadcastShapes(xb, yb, c);
  Shape shape = batch;
  if (!xv) shape.push_back(m);
  if (!yv) shape.push_back(n);
  float* w;
  Tensor out = c.allocF32Uninitialised(0, shape, &w);
  std::vector<float> s1, s2;
  const float* a = x.f32(s1);
  const float* b = y.f32(s2);
  // The lambda decodes a flat batch index through bst and maps each coordinate through sa and sb
  // into a matrix index within x and y. For example, with batch [2, 3] and bst [3, 1], i = 5 gives
  // coordinates 1 and 2.
  const auto sa = broadcastStrides(xb, batch), sb = broadcastStrides(yb, batch);
  const int64_t nb = elementCount(batch);
  const auto bst = contiguousStrides(batch);
  const auto one = [&](int64_t i) {
    int64_t oa = 0, ob = 0, rem = i;
    for (size_t d = 0; d < batch.size(); ++d) {
      const int64_t p = rem / bst[d];
      rem %= bst[d];
      oa += p * sa[d];
      ob += p * sb[d];
    }
    // Matrix indices are scaled by the matrix sizes m·k, k·n and m·n to give element offsets.
    gemm(tx, ty, m, n, k, a + oa * m * k, tx ? m : k, b + ob * k * n, ty ? k : n, 0.0f, w + i * m * n, n);
  };
  // A single product runs on the calling thread, so gemm itself can spread its rows over the
  // threads.
  if (nb == 1) {
    one(0);
  } else {
    // Products of a batch side by side, each on one thread.
    parallelRanges(nb, 1, [&](int64_t b0, int64_t b1) {
      for (int64_t i = b0; i < b1; ++i) one(i);
    });
  }
  c.set(0, std::move(out));
}

// Computes y = x·Wᵀ + bias, with all leading dimensions of x flattened into m rows. For example, x
// [2, 5, 8] with weight [16, 8] gives k 8, n 16 and m 80 / 8 = 10, and the output is [2, 5, 16].
void linear(OpContext& c) {
  const Tensor& x = c.tensor("x");
  // A packed weight keeps its shape only; its values are in the packed form.
  Shape ws;
  if (c.packedWeight) ws = {static_cast<int64_t>(c.packedWeight->outputs()), static_cast<int64_t>(c.packedWeight->depth())};
  else ws = c.tensor("weight").shape;
  if (x.rank() < 1 || ws.size() != 2) c.fail("linear needs x of rank 1 or more and a weight [N, K]");
  const int64_t k = x.shape.back(), n = ws[0];
  if (ws[1] != k) c.fail("weight " + describeShape(ws) + " does not fit x " + describeShape(x.shape));
  // The guard avoids dividing by zero when x has an empty last dimension.
  const int64_t m = k ? x.count() / k : 0;
  checkBlasSize(c, {m, n, k});
  Shape shape = x.shape;
  shape.back() = n;
  float* w;
  Tensor out = c.allocF32Uninitialised(0, shape, &w);
  std::vector<float> s1, s2, s3;
  const float* xa = x.f32(s1);
  // The packed weight applies the bias itself, and a runtime_error it throws becomes the op's
  // failure.
  if (c.packedWeight) {
    const float* ba = nullptr;
    if (auto bias = c.optionalTensor("bias")) {
      if (bias->count() != n) c.fail("bias must hold " + std::to_string(n) + " values");
      ba = bias->f32(s3);
    }
    try {
      c.packedWeight->multiply(xa, static_cast<size_t>(m), ba, w);
    } catch (const std::runtime_error& e) {
      c.fail(e.what());
    }
    c.set(0, std::move(out));
    return;
  }
  const float* wa = c.tensor("weight").f32(s2);
  float beta = 0.0f;
  // The bias is copied into every output row first, and beta 1 makes gemm add the product onto it.
  if (auto bias = c.optionalTensor("bias")) {
    if (bias->count() != n) c.fail("bias must hold " + std::to_string(n) + " values");
    const float* ba = bias->f32(s3);
    for (int64_t i = 0; i < m; ++i) std::copy(ba, ba + n, w + i * n);
    beta = 1.0f;
  }
  // The weight is [N, K], so it is read transposed with a row step of k.
  gemm(false, true, m, n, k, xa, k, wa, k, beta, w, n);
  c.set(0, std::move(out));
}

// Holds per-spatial-dimension extents, steps and pads. A 1-D convolution gets a leading entry so
// that the rest of the code sees 2-D.
struct ConvGeometry {
  int64_t spatial = 0;
  std::vector<int64_t> in, kernel, out, stride, dilation, padBefore, padAfter;
};

// Resolves each spatial dimension's output extent and pads. Worked example for "same" padding with
// in 5, k 3, stride 2 and dilation 1: out = 6 / 2 = 3, span 3, total = max(2·2 + 3 − 5, 0) = 2,
// before 1, after 1. The padded length is then 7, and out = (7 − 3) / 2 + 1 = 3.
ConvGeometry convGeometry(OpContext& c, const Shape& xs, const Shape& ws, bool transpose) {
  ConvGeometry g;
  g.spatial = static_cast<int64_t>(xs.size()) - 2;
  if (g.spatial < 1 || g.spatial > 2) c.fail("only 1-D and 2-D convolutions are supported");
  if (ws.size() != xs.size()) c.fail("the weight's rank differs from the input's");
  const size_t s = static_cast<size_t>(g.spatial);
  // Without the attribute, each stride and dilation is 1.
  g.stride = c.has("strides") ? c.ints("strides") : std::vector<int64_t>(s, 1);
  g.dilation = c.has("dilations") ? c.ints("dilations") : std::vector<int64_t>(s, 1);
  if (g.stride.size() != s || g.dilation.size() != s) c.fail("strides and dilations need one entry per spatial dimension");
  const std::string padType = c.string("pad_type", "valid");
  std::vector<int64_t> pad(2 * s, 0);
  // Only "custom" reads pad; the other pad types start from zero pads, and the "same" forms
  // compute theirs below.
  if (padType == "custom") {
    if (c.has("pad")) pad = c.ints("pad");
    if (pad.size() != 2 * s) c.fail("pad needs two entries per spatial dimension");
  } else if (padType != "valid" && padType != "same" && padType != "same_lower") {
    c.fail("unknown pad_type \"" + padType + "\"");
  }
  std::vector<int64_t> outputShape;
  if (transpose && c.has("output_shape")) outputShape = c.ints("output_shape");
  for (size_t i = 0; i < s; ++i) {
    const int64_t in = xs[2 + i], k = ws[2 + i], st = g.stride[i], d = g.dilation[i];
    if (st < 1 || d < 1 || k < 1 || pad[2 * i] < 0 || pad[2 * i + 1] < 0) c.fail("strides, dilations, kernel and pads must be positive");
    if (st > (1 << 20) || d > (1 << 20) || k > (1 << 20) || pad[2 * i] > (1 << 30) || pad[2 * i + 1] > (1 << 30))
      c.fail("strides, dilations, kernel or pads are absurd");
    const int64_t span = d * (k - 1) + 1;
    int64_t before = pad[2 * i], after = pad[2 * i + 1], out;
    if (!transpose) {
      if (padType == "same" || padType == "same_lower") {
        out = (in + st - 1) / st;
        const int64_t total = std::max<int64_t>((out - 1) * st + span - in, 0);
        // With an odd total, "same" puts the smaller half before and "same_lower" the larger. For
        // example, a total of 3 gives before 1 under "same" and before 2 under "same_lower".
        before = padType == "same" ? total / 2 : total - total / 2;
        after = total - before;
      }
      const int64_t padded = in + before + after;
      // An input shorter than the kernel span, even after padding, gives an extent of 0.
      out = padded >= span ? (padded - span) / st + 1 : 0;
    } else {
      // full is the length the strided, scattered input covers, and pads trim it from both ends.
      // For example, in 3, stride 2 and k 3 give full 7; "same" then gives out 6, total 1, before
      // 0 and after 1, so out = 7 − 1 = 6.
      const int64_t full = (in - 1) * st + span;
      if (padType == "same" || padType == "same_lower") {
        out = in * st;
        const int64_t total = std::max<int64_t>(full - out, 0);
        before = padType == "same" ? total / 2 : total - total / 2;
        after = total - before;
      }
      out = full - before - after;
      // output_shape is read from its last s entries and may exceed the computed extent by at most
      // the stride. after shrinks by the difference, which may make it negative, so the extra
      // positions are at the end.
      if (!outputShape.empty()) {
        const int64_t want = outputShape[outputShape.size() - s + i];
        if (want < out || want > out + st) c.fail("output_shape does not fit the convolution");
        after -= want - out;  // extra rows at the end
        out = want;
      }
      if (out < 0) c.fail("the padding is larger than the output");
    }
    g.in.push_back(in);
    g.kernel.push_back(k);
    g.out.push_back(out);
    g.padBefore.push_back(before);
    g.padAfter.push_back(after);
  }
  // The 1-D case becomes a height of 1: unit extents, strides and dilations, and zero pads.
  if (g.spatial == 1) {  // treat as 2-D with height 1
    for (auto* v : {&g.in, &g.kernel, &g.out, &g.stride, &g.dilation, &g.padBefore, &g.padAfter})
      v->insert(v->begin(), v == &g.stride || v == &g.dilation || v == &g.in || v == &g.kernel || v == &g.out ? 1 : 0);
  }
  return g;
}

// A pointwise convolution (1x1 kernel, stride 1, no padding, one group)
// whose weight was kept at load for the wide product kernels: per batch item
// the output [cout, cols] is the weight [cout, cin] times the channels-first
// input [cin, cols], plus the bias.
void pointwiseConvPacked(OpContext& c) {
  const Tensor& x = c.tensor("x");
  const dsp::WeightMatrix& pw = *c.packedWeight;
  // The channel counts come from the packed weight. The weight argument's constant is consulted
  // only for its rank and for the error message.
  const int64_t cin = static_cast<int64_t>(pw.depth()), cout = static_cast<int64_t>(pw.outputs());
  const Arg* wa = c.find("weight");
  const int64_t wrank = wa ? static_cast<int64_t>(wa->constant.tensor.shape.size()) : 0;
  if (x.rank() != wrank) c.fail("the weight's rank differs from the input's");
  if (x.shape[1] != cin)
    c.fail("weight " + describeShape(wa->constant.tensor.shape) + " does not fit input " + describeShape(x.shape) + " with 1 groups");
  const int64_t batch = x.shape[0];
  // cols is the product of the spatial extents; the guard covers an empty batch or no channels.
  const int64_t cols = batch * cin != 0 ? x.count() / (batch * cin) : 0;
  checkBlasSize(c, {cols, cin, cout});
  Shape shape = x.shape;
  shape[1] = cout;
  float* w;
  Tensor out = c.allocF32Uninitialised(0, shape, &w);
  std::vector<float> s1, s3;
  const float* xa = x.f32(s1);
  const float* ba = nullptr;
  if (auto bias = c.optionalTensor("bias")) {
    if (bias->count() != cout) c.fail("bias must hold " + std::to_string(cout) + " values");
    ba = bias->f32(s3);
  }
  // Each batch item is an input block [cin, cols] and an output block [cout, cols].
  for (int64_t n = 0; n < batch; ++n) {
    try {
      pw.multiplyColumns(xa + n * cin * cols, static_cast<size_t>(cols), ba, w + n * cout * cols);
    } catch (const std::runtime_error& e) {
      c.fail(e.what());
    }
  }
  c.set(0, std::move(out));
}

// A packed weight goes to the pointwise form, and a rank-5 input goes to conv3d, before any
// geometry is checked.
void conv(OpContext& c) {
  if (c.packedWeight) {
    pointwiseConvPacked(c);
    return;
  }
  const Tensor& x = c.tensor("x");
  if (x.rank() == 5) return conv3d(c);
  const Tensor& weight = c.tensor("weight");
  const int64_t groups = c.integer("groups", 1);
  const ConvGeometry g = convGeometry(c, x.shape, weight.shape, false);
  const int64_t batch = x.shape[0], cin = x.shape[1], cout = weight.shape[0];
  // The weight is [cout, cin / groups, kh, kw]. For example, cin 8 with groups 2 gives cg 4, so
  // weight.shape[1] must be 4.
  if (groups < 1 || cin % groups != 0 || cout % groups != 0 || weight.shape[1] != cin / groups)
    c.fail("weight " + describeShape(weight.shape) + " does not fit input " + describeShape(x.shape) + " with " +
           std::to_string(groups) + " groups");
  const int64_t cg = cin / groups, og = cout / groups;
  const int64_t ih = g.in[0], iw = g.in[1], kh = g.kernel[0], kw = g.kernel[1], oh = g.out[0], ow = g.out[1];
  // Each output pixel is a dot product over rows = cg·kh·kw lowered values.
  const int64_t cols = oh * ow, rows = cg * kh * kw;
  checkBlasSize(c, {cols, rows, og});
  Shape shape{batch, cout};
  if (g.spatial == 2) shape.push_back(oh);
  shape.push_back(ow);
  float* w;
  Tensor out = c.allocF32Uninitialised(0, shape, &w);
  std::vector<float> s1, s2, s3;
  const float* xa = x.f32(s1);
  const float* wa = weight.f32(s2);
  const float* ba = nullptr;
  if (auto bias = c.optionalTensor("bias")) {
    if (bias->count() != cout) c.fail("bias must hold " + std::to_string(cout) + " values");
    ba = bias->f32(s3);
  }
  // With a 1x1 kernel, stride 1 and no padding, oh equals ih and ow equals iw, so the input block
  // [cg, ih·iw] is already the lowered matrix.
  const bool pointwise = kh == 1 && kw == 1 && g.stride[0] == 1 && g.stride[1] == 1 && g.padBefore[0] == 0 &&
                         g.padBefore[1] == 0 && g.padAfter[0] == 0 && g.padAfter[1] == 0;
  // One input and one output channel per group means cout equals cin, so output plane nc lines up
  // with input plane nc.
  if (cg == 1 && og == 1) {
    // Depthwise: one small kernel per channel, computed directly, the
    // channels side by side.
    parallelRanges(batch * cin, 4, [&](int64_t c0, int64_t c1) {
      for (int64_t nc = c0; nc < c1; ++nc) {
        const int64_t ch = nc % cin;
        const float* src = xa + nc * ih * iw;
        const float* k = wa + ch * kh * kw;
        float* dst = w + nc * cols;
        std::fill(dst, dst + cols, ba ? ba[ch] : 0.0f);
        for (int64_t y = 0; y < oh; ++y) {
          float* row = dst + y * ow;
          for (int64_t ky = 0; ky < kh; ++ky) {
            // sy is the source row for output row y and kernel row ky; rows in the padding add
            // nothing and are skipped.
            const int64_t sy = y * g.stride[0] - g.padBefore[0] + ky * g.dilation[0];
            if (sy < 0 || sy >= ih) continue;
            const float* srow = src + sy * iw;
            for (int64_t kx = 0; kx < kw; ++kx) {
              const float kv = k[ky * kw + kx];
              const int64_t off = kx * g.dilation[1] - g.padBefore[1];
              // Output columns whose source column lies inside the row.
              const int64_t st = g.stride[1];
              // The source column xo·st + off must lie in [0, iw). For example, with off −1, st 2,
              // iw 5 and ow 3: lo = 2 / 2 = 1 and hi = min(3, 7 / 2) = 3, so xo 1 and 2 read
              // columns 1 and 3.
              const int64_t lo = off >= 0 ? 0 : (-off + st - 1) / st;
              const int64_t hi = std::min(ow, iw - off > 0 ? (iw - off + st - 1) / st : 0);
              // With stride 1 the source columns are contiguous, so one multiply-add covers the
              // whole run.
              if (st == 1) {
                if (hi > lo) kernels::multiplyAdd(row + lo, srow + off + lo, kv, hi - lo);
              } else {
                for (int64_t xo = lo; xo < hi; ++xo) row[xo] += kv * srow[xo * st + off];
              }
            }
          }
        }
      }
    });
    c.set(0, std::move(out));
    return;
  }
  // im2col of one group into `col`, then one product per group.
  const auto lower = [&](const float* src, float* col, int64_t ch0, int64_t ch1) {
    for (int64_t ch = ch0; ch < ch1; ++ch)
      for (int64_t ky = 0; ky < kh; ++ky)
        for (int64_t kx = 0; kx < kw; ++kx) {
          float* dst = col + ((ch * kh + ky) * kw + kx) * cols;
          for (int64_t y = 0; y < oh; ++y) {
            const int64_t sy = y * g.stride[0] - g.padBefore[0] + ky * g.dilation[0];
            for (int64_t xo = 0; xo < ow; ++xo) {
              const int64_t sx = xo * g.stride[1] - g.padBefore[1] + kx * g.dilation[1];
              dst[y * ow + xo] = (sy >= 0 && sy < ih && sx >= 0 && sx < iw) ? src[(ch * ih + sy) * iw + sx] : 0.0f;
            }
          }
        }
  };
  // Multiplies the group's og weight rows [og, rows] by the lowered input [rows, cols]. A bias is
  // prefilled into the output, with beta 1 so the product adds onto it.
  const auto product = [&](int64_t n, int64_t gi, const float* b) {
    float* dst = w + (n * cout + gi * og) * cols;
    float beta = 0.0f;
    if (ba) {
      for (int64_t o = 0; o < og; ++o) std::fill(dst + o * cols, dst + (o + 1) * cols, ba[gi * og + o]);
      beta = 1.0f;
    }
    gemm(false, false, og, cols, rows, wa + gi * og * rows, rows, b, cols, beta, dst, cols);
  };
  // Each task allocates its own col buffer, which is empty in the pointwise case.
  if (groups > 1) {
    // Groups side by side, each with its own lowered input.
    parallelRanges(batch * groups, 1, [&](int64_t g0, int64_t g1) {
      std::vector<float> col(pointwise ? 0 : static_cast<size_t>(rows * cols));
      for (int64_t ng = g0; ng < g1; ++ng) {
        const int64_t n = ng / groups, gi = ng % groups;
        const float* src = xa + (n * cin + gi * cg) * ih * iw;
        if (!pointwise) lower(src, col.data(), 0, cg);
        product(n, gi, pointwise ? src : col.data());
      }
    });
    c.set(0, std::move(out));
    return;
  }
  // With one group, a single col buffer is reused for every batch item: the lowering is split over
  // channels, and the product then uses the threads itself.
  std::vector<float> col(pointwise ? 0 : static_cast<size_t>(rows * cols));
  for (int64_t n = 0; n < batch; ++n) {
    const float* src = xa + n * cin * ih * iw;
    if (!pointwise) parallelRanges(cg, 1, [&](int64_t c0, int64_t c1) { lower(src, col.data(), c0, c1); });
    product(n, 0, pointwise ? src : col.data());
  }
  c.set(0, std::move(out));
}

// Multiplies the transposed weight by the input into col, then adds each col value into the output
// position it maps to (col2im).
void convTranspose(OpContext& c) {
  const Tensor& x = c.tensor("x");
  const Tensor& weight = c.tensor("weight");
  const int64_t groups = c.integer("groups", 1);
  const ConvGeometry g = convGeometry(c, x.shape, weight.shape, true);
  const int64_t batch = x.shape[0], cin = x.shape[1];
  // The weight is [cin, cout / groups, kh, kw]. For example, cin 4, groups 2 and weight [4, 3, kh,
  // kw] give og 3 and cout 6.
  if (groups < 1 || cin % groups != 0 || weight.shape[0] != cin)
    c.fail("weight " + describeShape(weight.shape) + " does not fit input " + describeShape(x.shape));
  const int64_t cg = cin / groups, og = weight.shape[1], cout = og * groups;
  const int64_t ih = g.in[0], iw = g.in[1], kh = g.kernel[0], kw = g.kernel[1], oh = g.out[0], ow = g.out[1];
  const int64_t rows = og * kh * kw, cols = ih * iw;
  checkBlasSize(c, {cols, rows, cg});
  Shape shape{batch, cout};
  if (g.spatial == 2) shape.push_back(oh);
  shape.push_back(ow);
  float* w;
  // Unlike the other ops in this file, this one uses allocF32, and the scatter below adds into the
  // output rather than assigning to it.
  Tensor out = c.allocF32(0, shape, &w);
  std::vector<float> s1, s2, s3;
  const float* xa = x.f32(s1);
  const float* wa = weight.f32(s2);
  const float* ba = nullptr;
  if (auto bias = c.optionalTensor("bias")) {
    if (bias->count() != cout) c.fail("bias must hold " + std::to_string(cout) + " values");
    ba = bias->f32(s3);
  }
  std::vector<float> col(static_cast<size_t>(rows * cols));
  for (int64_t n = 0; n < batch; ++n)
    for (int64_t gi = 0; gi < groups; ++gi) {
      // col[og*kh*kw, ih*iw] = W_g^T [rows, cg] x X_g [cg, cols]
      gemm(true, false, rows, cols, cg, wa + gi * cg * rows, rows, xa + (n * cin + gi * cg) * cols, cols, 0.0f, col.data(), cols);
      float* dst = w + (n * cout + gi * og) * oh * ow;
      for (int64_t o = 0; o < og; ++o)
        for (int64_t ky = 0; ky < kh; ++ky)
          for (int64_t kx = 0; kx < kw; ++kx) {
            const float* src = col.data() + ((o * kh + ky) * kw + kx) * cols;
            for (int64_t y = 0; y < ih; ++y) {
              // Input row y lands on output row y·stride − padBefore + ky·dilation. For example, y
              // 1, stride 2, pad 1 and ky 0 land on row 1; a target outside the output is dropped.
              const int64_t ty = y * g.stride[0] - g.padBefore[0] + ky * g.dilation[0];
              if (ty < 0 || ty >= oh) continue;
              for (int64_t xi = 0; xi < iw; ++xi) {
                const int64_t tx = xi * g.stride[1] - g.padBefore[1] + kx * g.dilation[1];
                if (tx >= 0 && tx < ow) dst[(o * oh + ty) * ow + tx] += src[y * iw + xi];
              }
            }
          }
      // The bias is added once per output element, after all scatters for the group.
      if (ba)
        for (int64_t o = 0; o < og; ++o)
          for (int64_t i = 0; i < oh * ow; ++i) dst[o * oh * ow + i] += ba[gi * og + o];
    }
  c.set(0, std::move(out));
}

// Computes softmax(Q·Kᵀ / √E + mask)·V per broadcast batch index. Q is [..., L, E], K is [..., S,
// E] and V is [..., S, Ev], and the output is [..., L, Ev].
void attention(OpContext& c) {
  const Tensor& q = c.tensor("query");
  const Tensor& k = c.tensor("key");
  const Tensor& v = c.tensor("value");
  if (q.rank() < 2 || k.rank() != q.rank() || v.rank() != q.rank()) c.fail("query, key and value need the same rank, 2 or more");
  const int64_t r = q.rank();
  const int64_t L = q.shape[r - 2], E = q.shape[r - 1], S = k.shape[r - 2], Ev = v.shape[r - 1];
  if (k.shape[r - 1] != E || v.shape[r - 2] != S) c.fail("key and value do not fit the query");
  const Shape qb(q.shape.begin(), q.shape.end() - 2), kb(k.shape.begin(), k.shape.end() - 2), vb(v.shape.begin(), v.shape.end() - 2);
  const Shape batch = broadcastShapes(broadcastShapes(qb, kb, c), vb, c);
  checkBlasSize(c, {L, S, E, Ev});
  Shape shape = batch;
  shape.push_back(L);
  shape.push_back(Ev);
  float* w;
  Tensor out = c.allocF32Uninitialised(0, shape, &w);
  std::vector<float> s1, s2, s3, s4;
  const float* qa = q.f32(s1);
  const float* ka = k.f32(s2);
  const float* va = v.f32(s3);
  // A boolean mask keeps a score where it is nonzero and sets the score to −∞ elsewhere; a float
  // mask is added to the scaled scores.
  std::optional<Tensor> mask = c.optionalTensor("attn_mask");
  const float* ma = nullptr;
  Shape ms;
  std::vector<int64_t> mst;
  bool boolMask = false;
  if (mask) {
    boolMask = mask->dtype == DType::boolean;
    ma = mask->f32(s4);
    Shape full = batch;
    full.push_back(L);
    full.push_back(S);
    // The result is discarded; the call checks that the mask broadcasts to [batch..., L, S].
    broadcastShapes(full, mask->shape, c);
    if (mask->rank() > static_cast<int64_t>(full.size())) c.fail("the mask has too many dimensions");
    // mst holds the mask's step per dimension of the full shape, and its last two entries step
    // through L and S below.
    mst = broadcastStrides(mask->shape, full);
    ms = full;
  }
  const auto sq = broadcastStrides(qb, batch), sk = broadcastStrides(kb, batch), sv = broadcastStrides(vb, batch);
  const auto bst = contiguousStrides(batch);
  // For example, E 64 gives a scale of 0.125; an E of 0 is treated as 1.
  const float scale = 1.0f / std::sqrt(static_cast<float>(std::max<int64_t>(E, 1)));
  const int64_t nb = elementCount(batch);
  // Heads side by side; each thread holds one head's scores at a time.
  parallelRanges(nb, 1, [&](int64_t h0, int64_t h1) {
    // Each thread reuses one [L, S] score buffer across its heads.
    std::vector<float> scores(static_cast<size_t>(L * S));
    for (int64_t i = h0; i < h1; ++i) {
      int64_t oq = 0, ok = 0, ov = 0, om = 0, rem = i;
      for (size_t d = 0; d < batch.size(); ++d) {
        const int64_t p = rem / bst[d];
        rem %= bst[d];
        oq += p * sq[d];
        ok += p * sk[d];
        ov += p * sv[d];
        if (ma) om += p * mst[d];
      }
      gemm(false, true, L, S, E, qa + oq * L * E, E, ka + ok * S * E, E, 0.0f, scores.data(), S);
      for (int64_t l = 0; l < L; ++l) {
        float* row = scores.data() + l * S;
        // Without a mask, softmaxRow applies the scale itself. With a mask, the scale is applied
        // first and softmaxRow gets 1.
        if (!ma) {
          kernels::softmaxRow(row, S, scale);
          continue;
        }
        for (int64_t s = 0; s < S; ++s) {
          float val = row[s] * scale;
          const float m = ma[om + l * mst[batch.size()] + s * mst[batch.size() + 1]];
          if (boolMask) val = m != 0 ? val : -INFINITY;
          else val += m;
          row[s] = val;
        }
        kernels::softmaxRow(row, S, 1.0f);
      }
      gemm(false, false, L, Ev, S, scores.data(), S, va + ov * S * Ev, Ev, 0.0f, w + i * L * Ev, Ev);
    }
  });
  c.set(0, std::move(out));
}

}  // namespace

// Makes gemm with beta 0 available outside this file, so the result overwrites c.
void matrixProduct(bool ta, bool tb, int64_t m, int64_t n, int64_t k, const float* a, int64_t lda, const float* b,
                   int64_t ldb, float* c, int64_t ldc) {
  gemm(ta, tb, m, n, k, a, lda, b, ldb, 0.0f, c, ldc);
}

// Each op name is registered with its function and the names of its tensor inputs.
void addLinearOps(OpTable& t) {
  t["matmul"] = {matmul, {"x", "y"}};
  t["linear"] = {linear, {"x", "weight"}};
  t["conv"] = {conv, {"x", "weight"}};
  t["conv_transpose"] = {convTranspose, {"x", "weight"}};
  t["scaled_dot_product_attention"] = {attention, {"query", "key", "value"}};
}

}  // namespace platform::ml::mil

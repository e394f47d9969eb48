// Windows over the spatial axes: max, average and L2 pooling, and the
// convolution over three spatial axes (the 1-D and 2-D ones are in
// MilOpsLinear.cpp).

#include "Platform/ML/MilOps.hpp"

#include "Platform/DSP/Vector.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace platform::ml::mil {
namespace pooling {
namespace {

// Kernels, strides, dilations and pads beyond these are no model's; the
// limits keep the index arithmetic far from overflow.
constexpr int64_t kMaxWindow = int64_t{1} << 20;
constexpr int64_t kMaxPad = int64_t{1} << 30;
// The most input values all windows of one pooling may read together,
// about a minute of work: the heaviest pooling of an image or audio model
// reads a few billion, while huge windows sliding over a huge input
// would otherwise run for hours.
constexpr double kMaxWindowReads = 68719476736.0;  // 2^36

/// One spatial axis of a window operation.
struct Axis {
  int64_t in = 1, kernel = 1, stride = 1, dilation = 1, before = 0, after = 0, out = 1;
};

std::vector<int64_t> intsOr(const OpContext& c, const char* name, size_t n, int64_t fallback) {
  if (!c.has(name)) return std::vector<int64_t>(n, fallback);
  auto v = c.ints(name);
  if (v.size() != n)
    c.fail(std::string(name) + " needs " + std::to_string(n) + " values, one per spatial axis, not " + std::to_string(v.size()));
  return v;
}

// The windows of `x`'s spatial axes (all but the first two): the padding
// each pad type gives and the output extents. `ceilMode` rounds the
// output count up, dropping a last window that would start in the padding
// after the input.
std::vector<Axis> windowAxes(const OpContext& c, const Shape& xs, const std::vector<int64_t>& kernel,
                             const std::vector<int64_t>& dilation, bool ceilMode, const std::string& defaultPadType) {
  const size_t n = xs.size() - 2;
  const auto stride = intsOr(c, "strides", n, 1);
  const std::string padType = c.string("pad_type", defaultPadType);
  std::vector<int64_t> pad(2 * n, 0);
  if (padType == "custom") {
    pad = intsOr(c, "pad", 2 * n, 0);
  } else if (padType == "same_lower") {
    if (c.opsetBefore(16)) c.fail("pad_type \"same_lower\" needs opset ios16 or newer");
  } else if (padType != "valid" && padType != "same") {
    c.fail("unknown pad_type \"" + padType + "\"");
  }
  const bool same = padType == "same" || padType == "same_lower";
  if (ceilMode && same) c.fail("ceil_mode does not go with pad_type \"" + padType + "\"");
  std::vector<Axis> axes(n);
  for (size_t i = 0; i < n; ++i) {
    Axis& a = axes[i];
    a.in = xs[2 + i];
    a.kernel = kernel[i];
    a.stride = stride[i];
    a.dilation = dilation[i];
    if (a.kernel < 1 || a.stride < 1 || a.dilation < 1) c.fail("kernel sizes, strides and dilations must be 1 or more");
    if (a.kernel > kMaxWindow || a.stride > kMaxWindow || a.dilation > kMaxWindow) c.fail("kernel sizes, strides or dilations are absurd");
    if (pad[2 * i] < 0 || pad[2 * i + 1] < 0 || pad[2 * i] > kMaxPad || pad[2 * i + 1] > kMaxPad)
      c.fail("pads must lie in [0, 2^30]");
    const int64_t span = a.dilation * (a.kernel - 1) + 1;
    a.before = pad[2 * i];
    a.after = pad[2 * i + 1];
    if (same) {
      // The odd extra pad goes after the input for `same`, before it for
      // `same_lower`.
      const int64_t outSame = (a.in + a.stride - 1) / a.stride;
      const int64_t total = std::max<int64_t>((outSame - 1) * a.stride + span - a.in, 0);
      a.after = padType == "same" ? total - total / 2 : total / 2;
      a.before = total - a.after;
    }
    const int64_t room = a.in + a.before + a.after - span;
    if (room < 0)
      c.fail("the window of " + std::to_string(span) + " is larger than the padded input of " +
             std::to_string(a.in + a.before + a.after) + " on spatial axis " + std::to_string(i));
    a.out = (ceilMode ? (room + a.stride - 1) / a.stride : room / a.stride) + 1;
    if (ceilMode && a.before + a.after > 0 && (a.out - 1) * a.stride >= a.in + a.before) --a.out;
  }
  return axes;
}

Shape windowOutputShape(const OpContext& c, const Shape& xs, int64_t channels, const std::vector<Axis>& axes) {
  Shape shape{xs[0], channels};
  for (const auto& a : axes) shape.push_back(a.out);
  checkComputedShape(c, shape);
  return shape;
}

enum class Pool { max, average, l2 };

// Taps of one output position of a pooling window: those inside the input
// [lo, hi) and, for the average with padding counted, how many lie inside
// the declared padding as well.
struct Taps {
  int64_t lo = 0, hi = 0, padded = 0;
};

std::vector<Taps> tapsOf(const Axis& a) {
  std::vector<Taps> t(static_cast<size_t>(a.out));
  for (int64_t o = 0; o < a.out; ++o) {
    const int64_t start = o * a.stride - a.before, end = start + a.kernel;
    Taps& k = t[static_cast<size_t>(o)];
    k.lo = std::clamp<int64_t>(start, 0, a.in);
    k.hi = std::clamp<int64_t>(end, 0, a.in);
    k.padded = std::max<int64_t>(std::min(end, a.in + a.after) - std::max(start, -a.before), 0);
  }
  return t;
}

// The clones are picked by a resolver the dynamic loader runs before any
// sanitizer runtime starts; the thread sanitizer's instrumentation of that
// resolver crashes the program, so its builds keep the default code only.
#if defined(__SANITIZE_THREAD__)
#define PARLOWEN_POOLING_CLONES
#else
#define PARLOWEN_POOLING_CLONES __attribute__((target_clones("avx2", "default")))
#endif

// Whether n values hold a NaN. Thirty-two lanes a step, which the
// compiler lays into vector compares (built for wide vectors too, chosen
// when the processor has them): a plane is scanned in about a twentieth
// of the time its 3x3 windows take.
PARLOWEN_POOLING_CLONES bool holdsNan(const float* a, int64_t n) {
  int64_t i = 0;
  for (; i + 32 <= n; i += 32) {
    int unordered = 0;
    for (int64_t l = 0; l < 32; ++l) unordered |= a[i + l] != a[i + l];
    if (unordered) return true;
  }
  for (; i < n; ++i)
    if (a[i] != a[i]) return true;
  return false;
}

struct Windows {
  Axis d, h, w;
  std::vector<Taps> td, th, tw;
  bool exclude = false;
};

// The windows of one plane. A maximum over a window holding a NaN is NaN,
// as NumPy's max gives; std::max passes NaN over, so a plane that holds
// one (`NanAware`) takes the loop that keeps it, the others the plain
// one. The average and the L2 norm carry a NaN through their sums.
template <Pool Kind, bool NanAware>
void poolPlane(const Windows& win, const float* src, float* dst) {
  const Axis &ad = win.d, &ah = win.h, &aw = win.w;
  for (int64_t od = 0; od < ad.out; ++od) {
    const Taps& kd = win.td[static_cast<size_t>(od)];
    for (int64_t oh = 0; oh < ah.out; ++oh) {
      const Taps& kh = win.th[static_cast<size_t>(oh)];
      float* row = dst + (od * ah.out + oh) * aw.out;
      const int64_t outer = (kd.hi - kd.lo) * (kh.hi - kh.lo);
      for (int64_t ow = 0; ow < aw.out; ++ow) {
        const Taps& kw = win.tw[static_cast<size_t>(ow)];
        const int64_t count = outer * (kw.hi - kw.lo);
        if (count == 0) {
          row[ow] = 0.0f;  // a window wholly in the padding
          continue;
        }
        float acc = Kind == Pool::max ? -std::numeric_limits<float>::infinity() : 0.0f;
        for (int64_t d = kd.lo; d < kd.hi; ++d)
          for (int64_t h = kh.lo; h < kh.hi; ++h) {
            const float* s = src + (d * ah.in + h) * aw.in;
            if constexpr (Kind == Pool::max && NanAware) {
              // A NaN replaces the maximum and, as no compare with it
              // holds, stays.
              for (int64_t i = kw.lo; i < kw.hi; ++i) acc = s[i] > acc || s[i] != s[i] ? s[i] : acc;
            } else if constexpr (Kind == Pool::max) {
              for (int64_t i = kw.lo; i < kw.hi; ++i) acc = std::max(acc, s[i]);
            } else if constexpr (Kind == Pool::average) {
              for (int64_t i = kw.lo; i < kw.hi; ++i) acc += s[i];
            } else {
              for (int64_t i = kw.lo; i < kw.hi; ++i) acc += s[i] * s[i];
            }
          }
        if constexpr (Kind == Pool::average)
          acc /= static_cast<float>(win.exclude ? count : kd.padded * kh.padded * kw.padded);
        else if constexpr (Kind == Pool::l2)
          acc = std::sqrt(acc);
        row[ow] = acc;
      }
    }
  }
}

void pool(OpContext& c, Pool kind) {
  const Tensor& x = c.tensor("x");
  if (x.rank() < 3 || x.rank() > 5) c.fail("x must be [N, C, ...] with 1 to 3 spatial axes, not " + describeShape(x.shape));
  const size_t n = static_cast<size_t>(x.rank() - 2);
  const auto kernel = c.ints("kernel_sizes");
  if (kernel.size() != n) c.fail("kernel_sizes needs " + std::to_string(n) + " values, one per spatial axis");
  const bool ceilMode = c.flag("ceil_mode", false);
  const bool exclude = kind == Pool::average && c.flag("exclude_padding_from_average", false);
  std::vector<Axis> axes = windowAxes(c, x.shape, kernel, std::vector<int64_t>(n, 1), ceilMode, "valid");
  const Shape shape = windowOutputShape(c, x.shape, x.shape[1], axes);
  if (elementCount(shape) == 0) {
    float* w;
    c.set(0, c.allocF32(0, shape, &w));
    return;
  }
  double reads = static_cast<double>(elementCount(shape));
  for (const auto& a : axes) reads *= static_cast<double>(std::min(a.kernel, a.in));
  if (reads > kMaxWindowReads)
    c.fail("its windows would read " + std::to_string(static_cast<int64_t>(reads)) + " values, more than 2^36");
  while (axes.size() < 3) axes.insert(axes.begin(), Axis{});
  Windows win{axes[0], axes[1], axes[2], tapsOf(axes[0]), tapsOf(axes[1]), tapsOf(axes[2]), exclude};
  const Axis &ad = win.d, &ah = win.h, &aw = win.w;
  float* w;
  Tensor out = c.allocF32Uninitialised(0, shape, &w);
  std::vector<float> scratch;
  const float* xa = x.f32(scratch);
  const int64_t planes = x.shape[0] * x.shape[1];
  const int64_t inPlane = ad.in * ah.in * aw.in, outPlane = ad.out * ah.out * aw.out;
  parallelRanges(planes, std::max<int64_t>(1, (int64_t{1} << 14) / std::max<int64_t>(outPlane, 1)), [&](int64_t p0, int64_t p1) {
    for (int64_t p = p0; p < p1; ++p) {
      const float* src = xa + p * inPlane;
      float* dst = w + p * outPlane;
      if (kind == Pool::max)
        (holdsNan(src, inPlane) ? poolPlane<Pool::max, true> : poolPlane<Pool::max, false>)(win, src, dst);
      else if (kind == Pool::average)
        poolPlane<Pool::average, false>(win, src, dst);
      else
        poolPlane<Pool::l2, false>(win, src, dst);
    }
  });
  c.set(0, std::move(out));
}

}  // namespace

// A 3-D convolution lowered to a product per group: the input's windows
// laid out as columns (im2col), times the group's weight rows.
void conv3dKernel(OpContext& c) {
  const Tensor& x = c.tensor("x");
  const Tensor& weight = c.tensor("weight");
  if (weight.rank() != 5) c.fail("the weight of a 3-D convolution must be [Cout, Cin/groups, kD, kH, kW]");
  const int64_t groups = c.integer("groups", 1);
  const int64_t batch = x.shape[0], cin = x.shape[1], cout = weight.shape[0];
  if (groups < 1 || cin % groups != 0 || cout % groups != 0 || weight.shape[1] != cin / groups)
    c.fail("weight " + describeShape(weight.shape) + " does not fit input " + describeShape(x.shape) + " with " +
           std::to_string(groups) + " groups");
  const std::vector<int64_t> kernel(weight.shape.begin() + 2, weight.shape.end());
  const auto dilation = intsOr(c, "dilations", 3, 1);
  const auto axes = windowAxes(c, x.shape, kernel, dilation, false, "valid");
  const Shape shape = windowOutputShape(c, x.shape, cout, axes);
  if (elementCount(shape) == 0) {
    float* w;
    c.set(0, c.allocF32(0, shape, &w));
    return;
  }
  const int64_t cg = cin / groups, og = cout / groups;
  const int64_t cols = axes[0].out * axes[1].out * axes[2].out;
  const int64_t taps = kernel[0] * kernel[1] * kernel[2];
  const int64_t rows = cg * taps;
  for (int64_t v : {cols, rows, og})
    if (v > std::numeric_limits<int>::max()) c.fail("a dimension is too large for the matrix product");
  checkComputedShape(c, {rows, cols});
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
  const int64_t inPlane = axes[0].in * axes[1].in * axes[2].in;
  std::vector<float> col(static_cast<size_t>(rows * cols));
  for (int64_t n = 0; n < batch; ++n)
    for (int64_t gi = 0; gi < groups; ++gi) {
      const float* src = xa + (n * cin + gi * cg) * inPlane;
      parallelRanges(rows, 1, [&](int64_t r0, int64_t r1) {
        for (int64_t r = r0; r < r1; ++r) {
          const int64_t ch = r / taps, k = r % taps;
          const int64_t kd = k / (kernel[1] * kernel[2]), kh = (k / kernel[2]) % kernel[1], kw = k % kernel[2];
          float* dst = col.data() + r * cols;
          const float* plane = src + ch * inPlane;
          for (int64_t od = 0; od < axes[0].out; ++od) {
            const int64_t sd = od * axes[0].stride - axes[0].before + kd * axes[0].dilation;
            for (int64_t oh = 0; oh < axes[1].out; ++oh) {
              const int64_t sh = oh * axes[1].stride - axes[1].before + kh * axes[1].dilation;
              const bool inside = sd >= 0 && sd < axes[0].in && sh >= 0 && sh < axes[1].in;
              for (int64_t ow = 0; ow < axes[2].out; ++ow) {
                const int64_t sw = ow * axes[2].stride - axes[2].before + kw * axes[2].dilation;
                *dst++ = inside && sw >= 0 && sw < axes[2].in ? plane[(sd * axes[1].in + sh) * axes[2].in + sw] : 0.0f;
              }
            }
          }
        }
      });
      float* dst = w + (n * cout + gi * og) * cols;
      float beta = 0.0f;
      if (ba) {
        for (int64_t o = 0; o < og; ++o) std::fill(dst + o * cols, dst + (o + 1) * cols, ba[gi * og + o]);
        beta = 1.0f;
      }
      if (og == 0 || cols == 0) continue;
      if (rows == 0) {
        if (!ba) std::fill(dst, dst + og * cols, 0.0f);
        continue;
      }
      dsp::sgemm(false, false, static_cast<size_t>(og), static_cast<size_t>(cols), static_cast<size_t>(rows), 1.0f,
                 wa + gi * og * rows, static_cast<size_t>(rows), col.data(), static_cast<size_t>(cols), beta, dst,
                 static_cast<size_t>(cols));
    }
  c.set(0, std::move(out));
}

}  // namespace pooling

void conv3d(OpContext& c) { pooling::conv3dKernel(c); }

void addPoolingOps(OpTable& t) {
  using pooling::pool;
  using pooling::Pool;
  t["max_pool"] = {[](OpContext& c) { pool(c, Pool::max); }, {"x", "kernel_sizes"}};
  t["avg_pool"] = {[](OpContext& c) { pool(c, Pool::average); }, {"x", "kernel_sizes"}};
  t["l2_pool"] = {[](OpContext& c) { pool(c, Pool::l2); }, {"x", "kernel_sizes"}};
}

}  // namespace platform::ml::mil

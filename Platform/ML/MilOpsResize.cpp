// Resampling: nearest and linear resizing along axes (upsample_*,
// resize_*, resize), crops, boxes cropped and resized (crop_resize), and
// sampling at given coordinates (resample, affine).
//
// Resizing is separable: one pass per resized axis, innermost first, each
// reading the previous pass's result. A pass maps every output position to
// one source position (nearest) or two with a weight (linear).

#include "Platform/ML/MilOps.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace platform::ml::mil {
namespace resizing {
namespace {

// Extents larger than this come from no image; the limit keeps products of
// positions and extents inside 64 bits.
constexpr int64_t kMaxExtent = int64_t{1} << 31;

/// Where output position i of n falls in an input axis of X positions.
enum class Grid { strictAlignCorners, alignCorners, asymmetric, offsetCorners, halfPixel };

// Maps a sampling_mode string to a Grid; any other string fails.
Grid gridNamed(const OpContext& c, const std::string& mode) {
  if (mode == "STRICT_ALIGN_CORNERS") return Grid::strictAlignCorners;
  if (mode == "ALIGN_CORNERS") return Grid::alignCorners;
  if (mode == "DEFAULT") return Grid::asymmetric;
  if (mode == "OFFSET_CORNERS") return Grid::offsetCorners;
  if (mode == "UNALIGN_CORNERS") return Grid::halfPixel;
  c.fail("unknown sampling_mode \"" + mode + "\"");
}

// The position, clamped to [0, X - 1].
double gridPoint(Grid g, int64_t i, int64_t X, int64_t n) {
  const double x = static_cast<double>(X), m = static_cast<double>(n), k = static_cast<double>(i);
  double p = 0;
  // Worked for X = 4, n = 2: strict-aligned gives 0 and 3, aligned gives the same, asymmetric
  // gives 0 and 2, half-pixel gives 0.5 and 2.5, and offset corners (d = 1.5) gives 0.75 and 2.25.
  // With n = 1, aligned samples the centre 1.5 while strict-aligned samples 0.
  switch (g) {
    case Grid::strictAlignCorners: p = n == 1 ? 0.0 : k * (x - 1) / (m - 1); break;
    case Grid::alignCorners: p = n == 1 ? (x - 1) / 2 : k * (x - 1) / (m - 1); break;
    case Grid::asymmetric: p = k * x / m; break;
    case Grid::offsetCorners: {
      const double d = std::max(1.0, x - 1) / m;
      p = 0.5 * d + k * d;
      break;
    }
    case Grid::halfPixel: p = (k + 0.5) * x / m - 0.5; break;
  }
  // The clamp sends half-pixel's negative first positions (when upsampling) to 0 and keeps every
  // position inside the axis.
  return std::clamp(p, 0.0, x - 1);
}

/// How one axis is resized: to `n` positions, linearly or to the nearest
/// position (rounded on the grid, or floor(i · X / n)).
enum class Sampling { linear, rounded, floored };
// axis indexes the shape and n is its new extent; grid is unused for floored sampling.
struct AxisResize {
  int64_t axis = 0;
  int64_t n = 0;
  Sampling sampling = Sampling::linear;
  Grid grid = Grid::asymmetric;
};

/// One resized axis: each output position's source positions and weight.
struct Pass {
  // i0 holds one source position per output position; i1 and f are filled only for linear passes.
  int64_t axis = 0;
  int64_t n = 0;
  bool linear = false;
  std::vector<int64_t> i0, i1;
  std::vector<float> f;
};

Pass passOf(const AxisResize& r, int64_t X) {
  Pass p{r.axis, r.n, r.sampling == Sampling::linear, {}, {}, {}};
  p.i0.reserve(static_cast<size_t>(r.n));
  for (int64_t i = 0; i < r.n; ++i) {
    if (r.sampling == Sampling::floored) {
      // The input position the output position falls in when both span
      // the same length.
      p.i0.push_back(static_cast<int64_t>(static_cast<__int128>(i) * X / r.n));
      continue;
    }
    const double at = gridPoint(r.grid, i, X, r.n);
    if (r.sampling == Sampling::rounded) {
      // Halves to even.
      p.i0.push_back(std::clamp<int64_t>(static_cast<int64_t>(std::nearbyint(at)), 0, X - 1));
      continue;
    }
    // a = floor(at), and i1 is the next position clamped to the axis, so at the last position f is
    // 0 and both taps coincide. Example: at 2.25 gives i0 2, i1 3 and f 0.25.
    const int64_t a = static_cast<int64_t>(std::floor(at));
    p.i0.push_back(a);
    p.i1.push_back(std::min(a + 1, X - 1));
    p.f.push_back(static_cast<float>(at - static_cast<double>(a)));
  }
  return p;
}

// Resizes the axes of x (innermost first) into output 0. The result's
// size is checked before the tables of positions are made.
void resizeAxes(OpContext& c, const Tensor& x, const std::vector<AxisResize>& axes) {
  Shape shape = x.shape;
  for (const auto& a : axes) {
    // Every target is checked first; an empty input axis may only stay empty.
    if (a.n < 0 || a.n > kMaxExtent) c.fail("the size " + std::to_string(a.n) + " is impossible");
    if (a.n > 0 && shape[a.axis] == 0) c.fail("an empty axis cannot be resized to " + std::to_string(a.n));
    shape[a.axis] = a.n;
  }
  checkComputedShape(c, shape);
  // When nothing is to be written, an output of x's dtype is returned at once, even when some axes
  // are linear.
  if (elementCount(shape) == 0) {
    void* w;
    c.set(0, Tensor::make(x.dtype, shape, &w));
    return;
  }
  std::vector<Pass> passes;
  for (const auto& a : axes) passes.push_back(passOf(a, x.shape[a.axis]));
  // Passes run from the highest axis down, so the innermost is resized first.
  std::sort(passes.begin(), passes.end(), [](const Pass& a, const Pass& b) { return a.axis > b.axis; });
  // If any pass is linear, every pass runs on float32, nearest passes included.
  const bool linear = std::any_of(passes.begin(), passes.end(), [](const Pass& p) { return p.linear; });
  // Linear passes compute in float32; nearest ones move elements of any
  // type unchanged.
  const DType dt = linear ? DType::fp32 : x.dtype;
  const size_t es = storageSize(dt);
  std::vector<float> scratch;
  // current starts as x. Each pass builds made from current and then replaces it, so each pass
  // reads only the tensor the one before it produced.
  Tensor current = x;
  if (linear && x.dtype != DType::fp32) current = x.castTo(DType::fp32);
  Shape cur = x.shape;
  for (const auto& p : passes) {
    Shape next = cur;
    next[p.axis] = p.n;
    // outer and inner come from cur, which already holds the extents changed by earlier passes.
    int64_t outer = 1, inner = 1;
    for (int64_t k = 0; k < p.axis; ++k) outer *= cur[k];
    for (size_t k = static_cast<size_t>(p.axis) + 1; k < cur.size(); ++k) inner *= cur[k];
    const int64_t X = cur[p.axis], n = p.n;
    void* w;
    Tensor made = Tensor::makeUninitialised(dt, next, &w);
    const uint8_t* src = static_cast<const uint8_t*>(current.data);
    uint8_t* dst = static_cast<uint8_t*>(w);
    // Threads split the outer index in chunks of about 2^14 output elements and at least one outer
    // slice.
    parallelRanges(outer, std::max<int64_t>(1, (int64_t{1} << 14) / std::max<int64_t>(n * inner, 1)), [&](int64_t o0, int64_t o1) {
      for (int64_t o = o0; o < o1; ++o) {
        if (p.linear) {
          const float* s = reinterpret_cast<const float*>(src) + o * X * inner;
          float* d = reinterpret_cast<float*>(dst) + o * n * inner;
          // On the innermost axis, single neighbours are blended; otherwise whole inner runs are
          // blended element by element.
          if (inner == 1) {
            for (int64_t i = 0; i < n; ++i) {
              const float f = p.f[static_cast<size_t>(i)];
              d[i] = (1.0f - f) * s[p.i0[static_cast<size_t>(i)]] + f * s[p.i1[static_cast<size_t>(i)]];
            }
            continue;
          }
          for (int64_t i = 0; i < n; ++i) {
            const float f = p.f[static_cast<size_t>(i)], g = 1.0f - f;
            const float* a = s + p.i0[static_cast<size_t>(i)] * inner;
            const float* b = s + p.i1[static_cast<size_t>(i)] * inner;
            float* r = d + i * inner;
            for (int64_t j = 0; j < inner; ++j) r[j] = g * a[j] + f * b[j];
          }
        } else if (inner == 1 && es == 4) {
          const uint32_t* s = reinterpret_cast<const uint32_t*>(src) + o * X;
          uint32_t* d = reinterpret_cast<uint32_t*>(dst) + o * n;
          for (int64_t i = 0; i < n; ++i) d[i] = s[p.i0[static_cast<size_t>(i)]];
        } else {
          const size_t block = static_cast<size_t>(inner) * es;
          for (int64_t i = 0; i < n; ++i)
            std::memcpy(dst + (o * n + i) * static_cast<int64_t>(block), src + (o * X + p.i0[static_cast<size_t>(i)]) * static_cast<int64_t>(block), block);
        }
      }
    });
    current = std::move(made);
    cur = std::move(next);
  }
  c.set(0, std::move(current));
}

void needRank(const OpContext& c, const Tensor& x, int64_t rank) {
  if (x.rank() < rank) c.fail("x must have rank " + std::to_string(rank) + " or more, not " + describeShape(x.shape));
}

// Reads an integer attribute with a fallback and requires it to lie in [0, 2^31].
int64_t targetSize(const OpContext& c, const char* name, int64_t fallback) {
  const int64_t v = c.integer(name, fallback);
  if (v < 0 || v > kMaxExtent) c.fail(std::string(name) + " must lie in [0, 2^31], not " + std::to_string(v));
  return v;
}

// floor(extent · scale) for a scale factor of the program.
int64_t scaledSize(const OpContext& c, const char* name, int64_t extent) {
  // The scale defaults to 1. !(s >= 0) also rejects NaN, and the bound on v rejects infinity.
  // Example: extent 5 with scale 1.5 gives 7.
  const double s = c.number(name, 1.0);
  const double v = std::floor(static_cast<double>(extent) * s);
  if (!(s >= 0) || !(v <= static_cast<double>(kMaxExtent))) c.fail(std::string(name) + " gives an impossible size");
  return static_cast<int64_t>(v);
}

// Floored sampling on the last two axes. Example: scale 2 on h = 3 gives 6 rows that read input
// rows 0, 0, 1, 1, 2, 2.
void upsampleNearest(OpContext& c) {
  const Tensor& x = c.tensor("x");
  needRank(c, x, 3);
  const int64_t r = x.rank(), h = x.shape[r - 2], w = x.shape[r - 1];
  const int64_t oh = scaledSize(c, "scale_factor_height", h), ow = scaledSize(c, "scale_factor_width", w);
  resizeAxes(c, x, {{r - 2, oh, Sampling::floored}, {r - 1, ow, Sampling::floored}});
}

void resizeNearest(OpContext& c) {
  const Tensor& x = c.tensor("x");
  needRank(c, x, 3);
  const int64_t r = x.rank();
  // The sizes are given directly and default to 1.
  const int64_t oh = targetSize(c, "target_size_height", 1), ow = targetSize(c, "target_size_width", 1);
  resizeAxes(c, x, {{r - 2, oh, Sampling::floored}, {r - 1, ow, Sampling::floored}});
}

void upsampleBilinear(OpContext& c) {
  const Tensor& x = c.tensor("x");
  needRank(c, x, 3);
  const int64_t r = x.rank(), h = x.shape[r - 2], w = x.shape[r - 1];
  const int64_t oh = scaledSize(c, "scale_factor_height", h), ow = scaledSize(c, "scale_factor_width", w);
  // align_corners defaults to true, and half_pixel_centers defaults to its opposite.
  const bool align = c.flag("align_corners", true);
  // Half-pixel centres are the only unaligned grid before ios16, and the
  // default of later opsets too.
  const bool half = c.flag("half_pixel_centers", !align);
  if (align && half) c.fail("align_corners and half_pixel_centers cannot both be set");
  // Aligned corners use the strict grid, so a single output row reads position 0; otherwise
  // half-pixel or asymmetric.
  const Grid g = align ? Grid::strictAlignCorners : half ? Grid::halfPixel : Grid::asymmetric;
  resizeAxes(c, x, {{r - 2, oh, Sampling::linear, g}, {r - 1, ow, Sampling::linear, g}});
}

void resizeBilinear(OpContext& c) {
  const Tensor& x = c.tensor("x");
  needRank(c, x, 3);
  const int64_t r = x.rank();
  const int64_t oh = targetSize(c, "target_size_height", 1), ow = targetSize(c, "target_size_width", 1);
  // The grid comes from sampling_mode, which defaults to asymmetric.
  const Grid g = gridNamed(c, c.string("sampling_mode", "DEFAULT"));
  resizeAxes(c, x, {{r - 2, oh, Sampling::linear, g}, {r - 1, ow, Sampling::linear, g}});
}

// The last `resized_dims` axes take the last entries of `shape` (0 keeps
// the extent); `shape` may be a value of the prediction.
void resize(OpContext& c) {
  const Tensor& x = c.tensor("x");
  const auto shape = c.tensor("shape").ints();
  const int64_t dims = c.integer("resized_dims");
  const int64_t k = static_cast<int64_t>(shape.size());
  // Example: x of rank 4 with shape [8, 0, 20] and resized_dims 2 resizes axes 2 and 3 to 0 and
  // 20; the 0 keeps axis 2's extent.
  if (dims < 0 || dims > k || k > x.rank())
    c.fail("resized_dims (" + std::to_string(dims) + ") must be at most the length of shape (" + std::to_string(k) +
           "), which is at most x's rank (" + std::to_string(x.rank()) + ")");
  const std::string mode = c.string("interpolation_mode", "LINEAR");
  if (mode != "LINEAR" && mode != "NEAREST_NEIGHBOR") c.fail("unknown interpolation_mode \"" + mode + "\"");
  const Grid g = gridNamed(c, c.string("sampling_mode", "DEFAULT"));
  std::vector<AxisResize> axes;
  for (int64_t i = 0; i < dims; ++i) {
    const int64_t axis = x.rank() - dims + i;
    int64_t n = shape[static_cast<size_t>(k - dims + i)];
    if (n < 0 || n > kMaxExtent) c.fail("shape holds the impossible extent " + std::to_string(n));
    if (n == 0) n = x.shape[axis];
    // NEAREST_NEIGHBOR rounds grid positions with halves to even, unlike the floored nearest ops.
    axes.push_back({axis, n, mode == "LINEAR" ? Sampling::linear : Sampling::rounded, g});
  }
  resizeAxes(c, x, axes);
}

void crop(OpContext& c) {
  const Tensor& x = c.tensor("x");
  needRank(c, x, 3);
  // Each pair gives the amounts removed from the start and the end of height and width.
  const auto ch = c.ints("crop_height"), cw = c.ints("crop_width");
  if (ch.size() != 2 || cw.size() != 2) c.fail("crop_height and crop_width need two values each");
  const int64_t r = x.rank(), h = x.shape[r - 2], w = x.shape[r - 1];
  for (auto v : {ch[0], ch[1], cw[0], cw[1]})
    if (v < 0 || v > kMaxExtent) c.fail("crops must lie in [0, 2^31]");
  // Example: h 10 with crop_height [2, 3] gives oh 5, rows 2 to 6.
  const int64_t oh = h - ch[0] - ch[1], ow = w - cw[0] - cw[1];
  if (oh < 0 || ow < 0) c.fail("the crops are larger than x " + describeShape(x.shape));
  Shape shape = x.shape;
  shape[r - 2] = oh;
  shape[r - 1] = ow;
  void* wr;
  Tensor out = Tensor::make(x.dtype, shape, &wr);
  const size_t es = storageSize(x.dtype);
  // planes is the product of the leading axes, and each cropped row is one memcpy. It is 0 when h
  // or w is 0, since there is then nothing to copy.
  const int64_t planes = h != 0 && w != 0 ? x.count() / (h * w) : 0;
  const auto* src = static_cast<const uint8_t*>(x.data);
  auto* dst = static_cast<uint8_t*>(wr);
  for (int64_t p = 0; p < planes; ++p)
    for (int64_t y = 0; y < oh; ++y)
      std::memcpy(dst + ((p * oh + y) * ow) * static_cast<int64_t>(es),
                  src + ((p * h + y + ch[0]) * w + cw[0]) * static_cast<int64_t>(es), static_cast<size_t>(ow) * es);
  c.set(0, std::move(out));
}

// ---- sampling at coordinates ----

enum class Padding { constant, border, reflection, symmetric };

// Bilinear (or nearest, halves to even) at pixel position (px, py) of an
// H x W plane. Padding other than `constant` first moves the position into
// the plane; with `constant`, every tap outside reads `padValue`.
struct Sampler {
  int64_t h = 0, w = 0;
  bool bilinear = true;
  Padding padding = Padding::constant;
  float padValue = 0;

  // Any NaN position becomes 0. Border padding only clamps. Reflection example with n = 4 (period
  // 6): -1 goes to 1, 4 to 2 and 7 to 1. Symmetric example with n = 4 (period 8): -1 goes to 0 and
  // 4 to 3.
  static double remap(double p, int64_t n, Padding mode) {
    if (std::isnan(p)) return 0;
    const double last = static_cast<double>(n - 1);
    switch (mode) {
      case Padding::constant: return p;
      case Padding::border: break;
      case Padding::reflection: {
        // Mirrored about the first and last pixel centres.
        if (n == 1) return 0;
        const double period = 2 * last;
        double q = std::fmod(std::fabs(p), period);
        if (q > last) q = period - q;
        p = q;
        break;
      }
      case Padding::symmetric: {
        // Mirrored about the edges half a pixel outside.
        const double period = 2 * static_cast<double>(n);
        double q = std::fmod(p + 0.5, period);
        if (q < 0) q += period;
        if (q > static_cast<double>(n)) q = period - q;
        p = q - 0.5;
        break;
      }
    }
    // Every mode but constant ends clamped to [0, n - 1]; a NaN from fmod of an infinity becomes
    // 0.
    return std::isnan(p) ? 0.0 : std::clamp(p, 0.0, last);
  }

  float at(const float* plane, double px, double py) const {
    px = remap(px, w, padding);
    py = remap(py, h, padding);
    const bool constant = padding == Padding::constant;
    // Far outside (or not a number): every tap is padding.
    if (constant && !(px > -2 && px < static_cast<double>(w) + 1 && py > -2 && py < static_cast<double>(h) + 1)) return padValue;
    // Outside the plane, a tap reads padValue under constant padding and the nearest edge pixel
    // otherwise.
    const auto tap = [&](int64_t y, int64_t x) -> float {
      if (y < 0 || y >= h || x < 0 || x >= w) {
        if (constant) return padValue;
        y = std::clamp<int64_t>(y, 0, h - 1);
        x = std::clamp<int64_t>(x, 0, w - 1);
      }
      return plane[y * w + x];
    };
    // Nearest sampling rounds with halves to even.
    if (!bilinear) return tap(static_cast<int64_t>(std::nearbyint(py)), static_cast<int64_t>(std::nearbyint(px)));
    // Example: px 1.25 and py 0.5 give x0 1, fx 0.25, y0 0 and fy 0.5, blending rows 0 and 1
    // equally.
    const double fx0 = std::floor(px), fy0 = std::floor(py);
    const int64_t x0 = static_cast<int64_t>(fx0), y0 = static_cast<int64_t>(fy0);
    const float fx = static_cast<float>(px - fx0), fy = static_cast<float>(py - fy0);
    const float top = (1 - fx) * tap(y0, x0) + fx * tap(y0, x0 + 1);
    const float bottom = (1 - fx) * tap(y0 + 1, x0) + fx * tap(y0 + 1, x0 + 1);
    return (1 - fy) * top + fy * bottom;
  }
};

struct Image {
  int64_t b, c, h, w;
};

Image imageOf(const OpContext& c, const Tensor& x) {
  if (x.rank() != 4) c.fail("x must be [B, C, H, W], not " + describeShape(x.shape));
  return {x.shape[0], x.shape[1], x.shape[2], x.shape[3]};
}

void resample(OpContext& c) {
  const Tensor& x = c.tensor("x");
  const Tensor& coords = c.tensor("coordinates");
  const Image im = imageOf(c, x);
  if (coords.rank() != 4 || coords.shape[0] != im.b || coords.shape[3] != 2)
    c.fail("coordinates must be [B, H', W', 2] with B = " + std::to_string(im.b) + ", not " + describeShape(coords.shape));
  // Coordinate types came in with the opsets.
  const DType ct = coords.dtype;
  // Each coordinate dtype is allowed only from a given opset on; boolean coordinates are rejected
  // outright.
  if (ct == DType::fp16 && c.opsetBefore(16)) c.fail("fp16 coordinates need opset ios16 or newer");
  if ((ct == DType::int8 || ct == DType::uint8 || ct == DType::int16 || ct == DType::uint16) && c.opsetBefore(17))
    c.fail(std::string(dtypeName(ct)) + " coordinates need opset ios17 or newer");
  if (ct == DType::boolean) c.fail("coordinates must be numbers");
  Sampler s;
  s.h = im.h;
  s.w = im.w;
  const std::string sampling = c.string("sampling_mode", "bilinear");
  if (sampling != "bilinear" && sampling != "nearest") c.fail("unknown sampling_mode \"" + sampling + "\"");
  s.bilinear = sampling == "bilinear";
  const std::string padding = c.string("padding_mode", "constant");
  if (padding == "constant") s.padding = Padding::constant;
  else if (padding == "border") s.padding = Padding::border;
  else if (padding == "reflection") s.padding = Padding::reflection;
  else if (padding == "symmetric") s.padding = Padding::symmetric;
  else c.fail("unknown padding_mode \"" + padding + "\"");
  s.padValue = static_cast<float>(c.number("padding_value", 0.0));
  const std::string mode = c.string("coordinates_mode", "unnormalized");
  if (mode != "unnormalized" && mode != "normalized_minus_one_to_one" && mode != "normalized_zero_to_one")
    c.fail("unknown coordinates_mode \"" + mode + "\"");
  const bool align = c.flag("align_corners", false);
  // Turns a coordinate into a pixel position. Example n = 4: minus-one-to-one maps -1 and 1 to 0
  // and 3 when aligned, or -0.5 and 3.5 when not; zero-to-one maps 1 to 3 or 3.5. Unnormalized
  // values pass through.
  const auto pixel = [&](double v, int64_t n) {
    const double m = static_cast<double>(n);
    if (mode == "normalized_minus_one_to_one") return align ? (v + 1) / 2 * (m - 1) : ((v + 1) * m - 1) / 2;
    if (mode == "normalized_zero_to_one") return align ? v * (m - 1) : v * m - 0.5;
    return v;
  };
  const int64_t oh = coords.shape[1], ow = coords.shape[2];
  // Every channel of a batch item samples the same coordinate grid.
  const Shape shape{im.b, im.c, oh, ow};
  checkComputedShape(c, shape);
  if (im.h == 0 || im.w == 0)
    if (elementCount(shape) > 0) c.fail("an empty image cannot be sampled");
  float* w;
  Tensor out = c.allocF32Uninitialised(0, shape, &w);
  std::vector<float> s1, s2;
  const float* xa = x.f32(s1);
  const float* ca = coords.f32(s2);
  // Work is split over planes, one per (b, c).
  parallelRanges(im.b * im.c, 1, [&](int64_t p0, int64_t p1) {
    for (int64_t p = p0; p < p1; ++p) {
      const int64_t b = p / im.c;
      const float* plane = xa + p * im.h * im.w;
      const float* cb = ca + b * oh * ow * 2;
      // Each coordinate pair is (x, y): the first value is measured against the width, the second
      // against the height.
      for (int64_t i = 0; i < oh * ow; ++i) w[p * oh * ow + i] = s.at(plane, pixel(cb[2 * i], im.w), pixel(cb[2 * i + 1], im.h));
    }
  });
  c.set(0, std::move(out));
}

// Bilinear sampling through a 2x3 matrix per batch item over the
// normalised [-1, 1] grid of the output, corners aligned, zero outside.
void affine(OpContext& c) {
  const Tensor& x = c.tensor("x");
  const Image im = imageOf(c, x);
  const Tensor& m = c.tensor("transform_matrix");
  if (m.rank() != 2 || m.shape[1] != 6 || (m.shape[0] != im.b && m.shape[0] != 1))
    c.fail("transform_matrix must be [B or 1, 6], not " + describeShape(m.shape));
  const auto only = [&](const char* name, const std::string& want) {
    if (c.string(name, want) != want) c.fail(std::string(name) + " must be \"" + want + "\"");
  };
  only("sampling_mode", "bilinear");
  only("padding_mode", "constant");
  only("coordinates_mode", "normalized_minus_one_to_one");
  if (c.number("padding_value", 0.0) != 0) c.fail("padding_value must be 0");
  if (!c.flag("align_corners", true)) c.fail("align_corners must be true");
  const int64_t oh = targetSize(c, "output_height", 1), ow = targetSize(c, "output_width", 1);
  const Shape shape{im.b, im.c, oh, ow};
  checkComputedShape(c, shape);
  if ((im.h == 0 || im.w == 0) && elementCount(shape) > 0) c.fail("an empty image cannot be sampled");
  // The Sampler's defaults are the only modes allowed here: bilinear with constant padding of 0.
  Sampler s;
  s.h = im.h;
  s.w = im.w;
  float* w;
  Tensor out = c.allocF32Uninitialised(0, shape, &w);
  std::vector<float> s1, s2;
  const float* xa = x.f32(s1);
  const float* ma = m.f32(s2);
  // A single output row or column samples the grid's centre.
  const auto unit = [](int64_t i, int64_t n) { return n > 1 ? -1.0 + 2.0 * static_cast<double>(i) / static_cast<double>(n - 1) : 0.0; };
  parallelRanges(im.b * im.c, 1, [&](int64_t p0, int64_t p1) {
    for (int64_t p = p0; p < p1; ++p) {
      const int64_t b = p / im.c;
      // A single matrix row is shared by every batch item.
      const float* t = ma + (m.shape[0] == 1 ? 0 : b) * 6;
      const float* plane = xa + p * im.h * im.w;
      for (int64_t i = 0; i < oh; ++i)
        for (int64_t j = 0; j < ow; ++j) {
          const double u = unit(j, ow), v = unit(i, oh);
          // The matrix maps (u, v, 1) to a normalised source point, and aligned corners send -1 to
          // pixel 0 and 1 to W - 1. Example: the identity [1, 0, 0, 0, 1, 0] with ow = W and oh =
          // H reproduces the image.
          const double u2 = t[0] * u + t[1] * v + t[2], v2 = t[3] * u + t[4] * v + t[5];
          w[(p * oh + i) * ow + j] = s.at(plane, (u2 + 1) / 2 * static_cast<double>(im.w - 1), (v2 + 1) / 2 * static_cast<double>(im.h - 1));
        }
    }
  });
  c.set(0, std::move(out));
}

enum class BoxMode { cornersHeightFirst, cornersWidthFirst, centerSizeHeightFirst, centerSizeWidthFirst };

// Boxes cropped out of the images and resized bilinearly. Before ios17 the
// boxes come as `roi` [N, 1, 4 or 5, 1, 1] (a fifth value first names the
// image; four values crop every image); from ios17 as `boxes` [N, 4] with
// `box_indices`.
void cropResize(OpContext& c) {
  const Tensor& x = c.tensor("x");
  const Image im = imageOf(c, x);
  const int64_t th = targetSize(c, "target_height", 1), tw = targetSize(c, "target_width", 1);
  const bool normalized = c.flag("normalized_coordinates", false);
  const double scale = c.number("spatial_scale", 1.0);
  const std::string modeName = c.string("box_coordinate_mode", "CORNERS_HEIGHT_FIRST");
  BoxMode mode;
  if (modeName == "CORNERS_HEIGHT_FIRST") mode = BoxMode::cornersHeightFirst;
  else if (modeName == "CORNERS_WIDTH_FIRST") mode = BoxMode::cornersWidthFirst;
  else if (modeName == "CENTER_SIZE_HEIGHT_FIRST") mode = BoxMode::centerSizeHeightFirst;
  else if (modeName == "CENTER_SIZE_WIDTH_FIRST") mode = BoxMode::centerSizeWidthFirst;
  else c.fail("unknown box_coordinate_mode \"" + modeName + "\"");
  const Grid grid = gridNamed(c, c.string("sampling_mode", "DEFAULT"));
  const float padValue = static_cast<float>(c.number("pad_value", 0.0));

  // Per crop: the image it reads and its four values.
  std::vector<int64_t> image;
  std::vector<float> box;
  Shape shape;
  std::vector<float> s1;
  // With boxes, box_indices (or, when it is absent, each box's own position) names the image. The
  // output is [N, C, th, tw].
  if (c.has("boxes")) {
    const Tensor& boxes = c.tensor("boxes");
    if (boxes.rank() != 2 || boxes.shape[1] != 4) c.fail("boxes must be [N, 4], not " + describeShape(boxes.shape));
    const int64_t n = boxes.shape[0];
    std::vector<int64_t> index;
    if (c.has("box_indices")) {
      index = c.tensor("box_indices").ints();
      if (static_cast<int64_t>(index.size()) != n) c.fail("box_indices needs one value per box");
    } else {
      for (int64_t i = 0; i < n; ++i) index.push_back(i);
    }
    const float* b = boxes.f32(s1);
    box.assign(b, b + n * 4);
    image = index;
    shape = {n, im.c, th, tw};
  } else {
    const Tensor& roi = c.tensor("roi");
    if (roi.rank() != 5 || roi.shape[1] != 1 || (roi.shape[2] != 4 && roi.shape[2] != 5) || roi.shape[3] != 1 || roi.shape[4] != 1)
      c.fail("roi must be [N, 1, 4 or 5, 1, 1], not " + describeShape(roi.shape));
    const int64_t n = roi.shape[0], k = roi.shape[2];
    const float* r = roi.f32(s1);
    // With five values, the first must be an integral image index in [0, B), and the output is [N,
    // 1, C, th, tw].
    if (k == 5) {
      for (int64_t i = 0; i < n; ++i) {
        const float idx = r[i * 5];
        if (!(idx >= 0 && idx < static_cast<float>(im.b)) || idx != std::floor(idx))
          c.fail("roi names the image " + std::to_string(idx) + " of " + std::to_string(im.b));
        image.push_back(static_cast<int64_t>(idx));
        box.insert(box.end(), r + i * 5 + 1, r + i * 5 + 5);
      }
      shape = {n, 1, im.c, th, tw};
    } else {
      // With four values, each box is cropped from every image, box-major, so the output is [N, B,
      // C, th, tw].
      for (int64_t i = 0; i < n; ++i)
        for (int64_t b = 0; b < im.b; ++b) {
          image.push_back(b);
          box.insert(box.end(), r + i * 4, r + i * 4 + 4);
        }
      shape = {n, im.b, im.c, th, tw};
    }
  }
  // This is where box_indices values are range-checked.
  for (auto i : image)
    if (i < 0 || i >= im.b) c.fail("a box names the image " + std::to_string(i) + " of " + std::to_string(im.b));
  checkComputedShape(c, shape);
  float* w;
  Tensor out = c.allocF32Uninitialised(0, shape, &w);
  // An empty output returns before x is read.
  if (out.count() == 0) {
    c.set(0, std::move(out));
    return;
  }
  std::vector<float> s2;
  const float* xa = x.f32(s2);
  const int64_t crops = static_cast<int64_t>(image.size());
  // Points of one axis of a box from `a` to `b` (backwards when b < a).
  const auto points = [&](double a, double b, int64_t n) {
    std::vector<double> p(static_cast<size_t>(n));
    const double len = b - a, m = static_cast<double>(n);
    for (int64_t i = 0; i < n; ++i) {
      const double k = static_cast<double>(i);
      double v = a;
      switch (grid) {
        // Positions span the box and are not clamped. Example for a box from 0 to 3 with n = 2:
        // aligned gives 0 and 3, asymmetric 0 and 2, half-pixel 0.5 and 2.5.
        case Grid::alignCorners: v = n == 1 ? a + len / 2 : a + k * len / (m - 1); break;
        case Grid::strictAlignCorners: v = n == 1 ? a : a + k * len / (m - 1); break;
        case Grid::asymmetric: v = a + k * (len + 1) / m; break;
        case Grid::offsetCorners: {
          const double d = std::max(1.0, len) / m;
          v = a + 0.5 * d + k * d;
          break;
        }
        case Grid::halfPixel: v = a + (k + 0.5) * (len + 1) / m - 0.5; break;
      }
      p[static_cast<size_t>(i)] = v;
    }
    return p;
  };
  parallelRanges(crops, 1, [&](int64_t b0, int64_t b1) {
    for (int64_t k = b0; k < b1; ++k) {
      const float* v = box.data() + k * 4;
      double h0, w0, h1, w1;
      switch (mode) {
        case BoxMode::cornersHeightFirst: h0 = v[0], w0 = v[1], h1 = v[2], w1 = v[3]; break;
        case BoxMode::cornersWidthFirst: w0 = v[0], h0 = v[1], w1 = v[2], h1 = v[3]; break;
        // Centre-size boxes: a centre of 5 with a size of 4 spans 3 to 7.
        case BoxMode::centerSizeHeightFirst:
          h0 = v[0] - v[2] / 2.0, h1 = v[0] + v[2] / 2.0, w0 = v[1] - v[3] / 2.0, w1 = v[1] + v[3] / 2.0;
          break;
        default: w0 = v[0] - v[2] / 2.0, w1 = v[0] + v[2] / 2.0, h0 = v[1] - v[3] / 2.0, h1 = v[1] + v[3] / 2.0; break;
      }
      // spatial_scale applies first. Normalised coordinates then map [0, 1] onto [0, H - 1] and
      // [0, W - 1].
      h0 *= scale, h1 *= scale, w0 *= scale, w1 *= scale;
      if (normalized) {
        h0 *= static_cast<double>(im.h - 1), h1 *= static_cast<double>(im.h - 1);
        w0 *= static_cast<double>(im.w - 1), w1 *= static_cast<double>(im.w - 1);
      }
      const auto ys = points(h0, h1, th), xs = points(w0, w1, tw);
      const int64_t img = image[static_cast<size_t>(k)];
      for (int64_t ch = 0; ch < im.c; ++ch) {
        const float* plane = xa + (img * im.c + ch) * im.h * im.w;
        // Crop k and channel ch own one th × tw plane of the output.
        float* dst = w + (k * im.c + ch) * th * tw;
        for (int64_t i = 0; i < th; ++i)
          for (int64_t j = 0; j < tw; ++j) {
            const double py = ys[static_cast<size_t>(i)], px = xs[static_cast<size_t>(j)];
            // Points outside the image, or NaN, get pad_value; unlike Sampler, nothing is
            // remapped.
            if (!(py >= 0 && py <= static_cast<double>(im.h - 1) && px >= 0 && px <= static_cast<double>(im.w - 1))) {
              dst[i * tw + j] = padValue;
              continue;
            }
            // The points are non-negative here, so truncation is floor. The clamped y1 and x1 make
            // the last row and column blend with themselves.
            const int64_t y0 = static_cast<int64_t>(py), x0 = static_cast<int64_t>(px);
            const int64_t y1 = std::min(y0 + 1, im.h - 1), x1 = std::min(x0 + 1, im.w - 1);
            const float fy = static_cast<float>(py - static_cast<double>(y0)), fx = static_cast<float>(px - static_cast<double>(x0));
            const float top = (1 - fx) * plane[y0 * im.w + x0] + fx * plane[y0 * im.w + x1];
            const float bottom = (1 - fx) * plane[y1 * im.w + x0] + fx * plane[y1 * im.w + x1];
            dst[i * tw + j] = (1 - fy) * top + fy * bottom;
          }
      }
    }
  });
  c.set(0, std::move(out));
}

}  // namespace
}  // namespace resizing

void addResizeOps(OpTable& t) {
  using namespace resizing;
  // Each entry pairs a handler with its list of names.
  t["upsample_nearest_neighbor"] = {upsampleNearest, {"x"}};
  t["resize_nearest_neighbor"] = {resizeNearest, {"x", "target_size_height", "target_size_width"}};
  t["upsample_bilinear"] = {upsampleBilinear, {"x"}};
  t["resize_bilinear"] = {resizeBilinear, {"x"}};
  t["resize"] = {resize, {"x", "shape", "resized_dims"}};
  t["crop"] = {crop, {"x", "crop_height", "crop_width"}};
  t["crop_resize"] = {cropResize, {"x"}};
  t["resample"] = {resample, {"x", "coordinates", "sampling_mode", "padding_mode", "padding_value", "coordinates_mode", "align_corners"}};
  t["affine"] = {affine, {"x", "transform_matrix", "output_height", "output_width", "sampling_mode", "padding_mode",
                          "padding_value", "coordinates_mode", "align_corners"}};
}

}  // namespace platform::ml::mil

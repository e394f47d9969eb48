// Reductions, arg-max/min, soft-max, normalisations, top-k and cumulative
// sums.

#include "Platform/ML/MilKernels.hpp"
#include "Platform/ML/MilOps.hpp"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace platform::ml::mil {

namespace {

// The elements of x with the `reduced` axes moved last, as doubles (exact
// for integers up to 2^53): rows are the kept positions.
struct Rows {
  // Every element of x in the permuted order, so row i occupies values[i * cols, (i + 1) * cols).
  std::vector<double> values;
  // rows is the product of the kept extents and cols the product of the reduced ones; either is 1
  // when it has no axes, so a rank-0 tensor gives one row of one value.
  int64_t rows = 0, cols = 0;
  Shape kept, keptDims;  ///< output shape without and with kept dims
};

// Builds a permutation listing the kept axes in order, then the reduced ones, and copies x through
// it with an odometer. Example: shape [2, 3, 4] reducing axis 1 gives perm [0, 2, 1], rows 8, cols
// 3, kept [2, 4] and keptDims [2, 1, 4].
Rows gatherRows(const Tensor& x, const std::vector<bool>& reduced) {
  Rows r;
  const size_t rank = x.shape.size();
  std::vector<int64_t> perm;
  for (size_t k = 0; k < rank; ++k)
    if (!reduced[k]) perm.push_back(static_cast<int64_t>(k));
  // The first nk entries of perm are the kept axes; the rest are reduced.
  const size_t nk = perm.size();
  for (size_t k = 0; k < rank; ++k)
    if (reduced[k]) perm.push_back(static_cast<int64_t>(k));
  r.rows = 1;
  r.cols = 1;
  for (size_t i = 0; i < rank; ++i) {
    if (i < nk) {
      r.rows *= x.shape[perm[i]];
      r.kept.push_back(x.shape[perm[i]]);
    } else {
      r.cols *= x.shape[perm[i]];
    }
  }
  // keptDims leaves every axis in place and sets the reduced ones to 1, for keep_dims outputs.
  for (size_t k = 0; k < rank; ++k) r.keptDims.push_back(reduced[k] ? 1 : x.shape[k]);
  // x's own strides, reordered by perm below, so that stepping the permuted index moves the source
  // offset to the right element.
  const auto st = contiguousStrides(x.shape);
  Shape ps;
  std::vector<int64_t> pst;
  for (auto p : perm) {
    ps.push_back(x.shape[p]);
    pst.push_back(st[p]);
  }
  const int64_t n = x.count();
  r.values.resize(static_cast<size_t>(n));
  std::vector<int64_t> idx(rank, 0);
  int64_t off = 0;
  // Odometer walk: after copying the element at off, step the last permuted index. On overflow,
  // take back that axis's whole span and carry into the next outer axis. The loop runs count()
  // times, so an empty tensor copies nothing.
  for (int64_t i = 0; i < n; ++i) {
    r.values[static_cast<size_t>(i)] = x.at(off);
    for (size_t d = rank; d-- > 0;) {
      ++idx[d];
      off += pst[d];
      if (idx[d] < ps[d]) break;
      // idx[d] equals ps[d] here, so this removes exactly the offset built up along this axis.
      off -= pst[d] * idx[d];
      idx[d] = 0;
    }
  }
  return r;
}

// Reduces every axis when axes is absent or is neither a tensor nor a list. Otherwise it reduces
// only the listed axes, normalised by c.axis so that negative ones count from the end. A repeated
// axis is simply marked twice.
std::vector<bool> reducedAxes(OpContext& c, const Tensor& x) {
  std::vector<bool> reduced(x.shape.size(), true);
  if (c.has("axes")) {
    Value v = c.value("axes");
    if (v.kind == Value::Kind::tensor || v.kind == Value::Kind::list) {
      std::fill(reduced.begin(), reduced.end(), false);
      for (auto a : c.ints("axes")) reduced[c.axis(a, x.rank())] = true;
    }
  }
  return reduced;
}

// Applies f to each row in double and writes one result per kept position. Float outputs store the
// double. Integer outputs round it to the nearest integer, halves away from zero, as llround does.
template <typename F>
void reduce(OpContext& c, F f) {
  const Tensor& x = c.tensor("x");
  const Rows r = gatherRows(x, reducedAxes(c, x));
  const Shape shape = c.flag("keep_dims", false) ? r.keptDims : r.kept;
  std::vector<double> out(static_cast<size_t>(r.rows));
  for (int64_t i = 0; i < r.rows; ++i) out[i] = f(r.values.data() + i * r.cols, r.cols);
  // The shape is checked against the declared output before anything is allocated.
  c.checkShape(0, shape);
  const DType dt = c.outDType(0);
  void* w;
  Tensor t = Tensor::make(dt, shape, &w);
  for (int64_t i = 0; i < r.rows; ++i) {
    if (isFloat(dt)) storeFloat(dt, w, i, out[i]);
    else storeInt(dt, w, i, static_cast<int64_t>(std::llround(out[i])));
  }
  c.set(0, std::move(t));
}

// The largest (smallest) value, or NaN when the values hold one, wherever
// it stands, as NumPy's max and min give.
double maxOrNan(const double* r, int64_t n) {
  // Starting at -inf makes an empty row give -inf; the first NaN met is returned as it is.
  double m = -double(INFINITY);
  for (int64_t i = 0; i < n; ++i) {
    if (std::isnan(r[i])) return r[i];
    if (r[i] > m) m = r[i];
  }
  return m;
}

double minOrNan(const double* r, int64_t n) {
  // Starting at +inf makes an empty row give +inf.
  double m = double(INFINITY);
  for (int64_t i = 0; i < n; ++i) {
    if (std::isnan(r[i])) return r[i];
    if (r[i] < m) m = r[i];
  }
  return m;
}

// The index of the first largest (smallest) value; a NaN counts as beyond
// every number, so the first NaN wins, as in NumPy's argmax and argmin.
void argReduce(OpContext& c, bool max) {
  const Tensor& x = c.tensor("x");
  // The axis defaults to the last one and is normalised before it indexes reduced.
  const int64_t axis = c.axis(c.integer("axis", -1), x.rank());
  std::vector<bool> reduced(x.shape.size(), false);
  reduced[axis] = true;
  const Rows r = gatherRows(x, reduced);
  const Shape shape = c.flag("keep_dims", false) ? r.keptDims : r.kept;
  std::vector<int64_t> out(static_cast<size_t>(r.rows), 0);
  for (int64_t i = 0; i < r.rows; ++i) {
    const double* row = r.values.data() + i * r.cols;
    int64_t best = 0;
    // The scan stops as soon as row[best] is NaN, so the first NaN ends it. Strict comparisons
    // keep the first of equal values. Example for max on [3, 7, 7, NaN, 9]: best moves to 1, stays
    // there at 2, moves to 3 at the NaN, and the scan stops with 3.
    for (int64_t k = 1; k < r.cols && !std::isnan(row[best]); ++k)
      if (std::isnan(row[k]) || (max ? row[k] > row[best] : row[k] < row[best])) best = k;
    out[i] = best;
  }
  c.set(0, Tensor::fromInts(c.outDType(0), shape, out.data()));
}

// outer × dim × inner view of an axis.
struct AxisView {
  // outer is the product of the extents before the axis and inner the product of those after it.
  // Element (o, k, in) sits at (o * dim + k) * inner + in.
  int64_t outer = 1, dim = 1, inner = 1;
};
// axis must already be normalised into [0, rank).
AxisView axisView(const Shape& s, int64_t axis) {
  AxisView v;
  for (int64_t k = 0; k < axis; ++k) v.outer *= s[k];
  v.dim = s[axis];
  for (size_t k = static_cast<size_t>(axis) + 1; k < s.size(); ++k) v.inner *= s[k];
  return v;
}

// Computes in float32 for any input type and writes a float32 output of x's shape.
void softmax(OpContext& c) {
  const Tensor& x = c.tensor("x");
  if (x.rank() == 0) c.fail("softmax of a scalar");
  const AxisView v = axisView(x.shape, c.axis(c.integer("axis", -1), x.rank()));
  std::vector<float> s;
  const float* xa = x.f32(s);
  float* w;
  Tensor out = c.allocF32(0, x.shape, &w);
  for (int64_t o = 0; o < v.outer; ++o)
    for (int64_t in = 0; in < v.inner; ++in) {
      // base is the offset of the first element of this (o, in) line; neighbours along the axis
      // are inner apart.
      const int64_t base = o * v.dim * v.inner + in;
      // Subtracting the line's maximum keeps every exponent at most 0, so exp cannot overflow.
      // Example [1, 2, 3]: the exps of [-2, -1, 0] are 0.135, 0.368 and 1, the sum is 1.503, and
      // the outputs are 0.090, 0.245 and 0.665.
      float mx = -INFINITY;
      for (int64_t k = 0; k < v.dim; ++k) mx = std::max(mx, xa[base + k * v.inner]);
      // The sum accumulates in double; the exponentials themselves are float.
      double sum = 0;
      for (int64_t k = 0; k < v.dim; ++k) {
        const float e = std::exp(xa[base + k * v.inner] - mx);
        w[base + k * v.inner] = e;
        sum += e;
      }
      for (int64_t k = 0; k < v.dim; ++k) w[base + k * v.inner] = static_cast<float>(w[base + k * v.inner] / sum);
    }
  c.set(0, std::move(out));
}

// Per-channel affine of an [N, C, ...] tensor: y = (x - mean) * scale + shift
// with one mean/scale per (n, c) or per c.
void layerNorm(OpContext& c) {
  const Tensor& x = c.tensor("x");
  std::vector<int64_t> axes;
  if (c.has("axes")) axes = c.ints("axes");
  else axes = {x.rank() - 1};
  for (auto& a : axes) a = c.axis(a, x.rank());
  // After sorting, the axes must be exactly the last axes.size() positions. Example for rank 4:
  // {-1, 2} becomes {2, 3} and passes, while {1, 3} fails. Duplicates such as {3, 3} fail too.
  std::sort(axes.begin(), axes.end());
  for (size_t i = 0; i < axes.size(); ++i)
    if (axes[i] != x.rank() - static_cast<int64_t>(axes.size()) + static_cast<int64_t>(i))
      c.fail("only normalisation over the trailing axes is supported");
  // cols is the number of elements per normalised row. The trailing axes are contiguous, so each
  // row is one run. rows is 0 when cols is 0, so that nothing is divided by zero.
  int64_t cols = 1;
  for (auto a : axes) cols *= x.shape[a];
  const int64_t rows = cols ? x.count() / cols : 0;
  const double eps = c.number("epsilon", 1e-5);
  std::vector<float> s1, s2, s3;
  const float* xa = x.f32(s1);
  const float* g = nullptr;
  const float* b = nullptr;
  // gamma and beta are optional and must each hold exactly cols values; when one is absent, a null
  // pointer goes to the row kernel.
  if (auto gamma = c.optionalTensor("gamma")) {
    if (gamma->count() != cols) c.fail("gamma must hold " + std::to_string(cols) + " values");
    g = gamma->f32(s2);
  }
  if (auto beta = c.optionalTensor("beta")) {
    if (beta->count() != cols) c.fail("beta must hold " + std::to_string(cols) + " values");
    b = beta->f32(s3);
  }
  float* w;
  Tensor out = c.allocF32Uninitialised(0, x.shape, &w);
  // Rows are split across threads in chunks of about 2^14 elements and at least one row, so each
  // row is written by exactly one range. Example: cols 512 gives 32 rows per chunk.
  parallelRanges(rows, std::max<int64_t>(1, (1 << 14) / std::max<int64_t>(cols, 1)), [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) kernels::layerNormRow(xa + r * cols, w + r * cols, cols, eps, g, b);
  });
  c.set(0, std::move(out));
}

void batchNorm(OpContext& c) {
  const Tensor& x = c.tensor("x");
  if (x.rank() < 2) c.fail("needs [N, C, ...]");
  const int64_t ch = x.shape[1];
  // mean and variance are required and need one value per channel of axis 1.
  const auto mean = c.tensor("mean").floats(), var = c.tensor("variance").floats();
  if (static_cast<int64_t>(mean.size()) != ch || static_cast<int64_t>(var.size()) != ch) c.fail("mean and variance need one value per channel");
  // The defaults gamma 1 and beta 0 give pure standardisation.
  std::vector<float> gamma(static_cast<size_t>(ch), 1.0f), beta(static_cast<size_t>(ch), 0.0f);
  if (auto g = c.optionalTensor("gamma")) gamma = g->floats();
  if (auto b = c.optionalTensor("beta")) beta = b->floats();
  if (static_cast<int64_t>(gamma.size()) != ch || static_cast<int64_t>(beta.size()) != ch) c.fail("gamma and beta need one value per channel");
  const double eps = c.number("epsilon", 1e-5);
  std::vector<float> s;
  const float* xa = x.f32(s);
  float* w;
  Tensor out = c.allocF32Uninitialised(0, x.shape, &w);
  // inner is the number of elements per (n, c) slab; the max guards against N * C == 0.
  const int64_t inner = x.count() / std::max<int64_t>(x.shape[0] * ch, 1);
  // Per channel y = x * scale + shift.
  std::vector<double> scale(static_cast<size_t>(ch)), shift(static_cast<size_t>(ch));
  // Folds the statistics into one multiply-add: (x - mean) * gamma / sqrt(var + eps) + beta = x *
  // scale + (beta - mean * scale). Example: gamma 2, var 3, eps 1, mean 1 and beta 0.5 give scale
  // 1 and shift -0.5.
  for (size_t k = 0; k < scale.size(); ++k) {
    scale[k] = gamma[k] / std::sqrt(var[k] + eps);
    shift[k] = beta[k] - mean[k] * scale[k];
  }
  // Each range covers whole (n, c) slabs. The slabs run n-major, so r % ch is the channel.
  parallelRanges(x.shape[0] * ch, std::max<int64_t>(1, (1 << 15) / std::max<int64_t>(inner, 1)), [&](int64_t r0, int64_t r1) {
    for (int64_t r = r0; r < r1; ++r) {
      const size_t k = static_cast<size_t>(r % ch);
      const double a = scale[k], b = shift[k];
      for (int64_t i = r * inner; i < (r + 1) * inner; ++i) w[i] = static_cast<float>(xa[i] * a + b);
    }
  });
  c.set(0, std::move(out));
}

void instanceNorm(OpContext& c) {
  const Tensor& x = c.tensor("x");
  // The statistics come from each (n, c) slab itself rather than from inputs, so at least one
  // spatial axis is required.
  if (x.rank() < 3) c.fail("needs [N, C, ...]");
  const int64_t ch = x.shape[1];
  std::vector<float> gamma(static_cast<size_t>(ch), 1.0f), beta(static_cast<size_t>(ch), 0.0f);
  if (auto g = c.optionalTensor("gamma")) gamma = g->floats();
  if (auto b = c.optionalTensor("beta")) beta = b->floats();
  if (static_cast<int64_t>(gamma.size()) != ch || static_cast<int64_t>(beta.size()) != ch) c.fail("gamma and beta need one value per channel");
  const double eps = c.number("epsilon", 1e-5);
  std::vector<float> s;
  const float* xa = x.f32(s);
  float* w;
  Tensor out = c.allocF32(0, x.shape, &w);
  const int64_t inner = x.count() / std::max<int64_t>(x.shape[0] * ch, 1);
  // Runs serially over the slabs, taking the mean and then the population variance (divided by
  // inner, not inner - 1) in double.
  for (int64_t r = 0; r < x.shape[0] * ch; ++r) {
    const float* row = xa + r * inner;
    double mean = 0, var = 0;
    for (int64_t k = 0; k < inner; ++k) mean += row[k];
    // max(inner, 1) keeps an empty slab from dividing by zero; its loops do nothing.
    mean /= static_cast<double>(std::max<int64_t>(inner, 1));
    for (int64_t k = 0; k < inner; ++k) var += (row[k] - mean) * (row[k] - mean);
    var /= static_cast<double>(std::max<int64_t>(inner, 1));
    const size_t k0 = static_cast<size_t>(r % ch);
    for (int64_t k = 0; k < inner; ++k)
      w[r * inner + k] = static_cast<float>((row[k] - mean) / std::sqrt(var + eps) * gamma[k0] + beta[k0]);
  }
  c.set(0, std::move(out));
}

void topk(OpContext& c) {
  const Tensor& x = c.tensor("x");
  if (x.rank() == 0) c.fail("top-k of a scalar");
  const int64_t axis = c.axis(c.integer("axis", -1), x.rank());
  // k defaults to 1 and must lie in 0..dim; k = 0 gives an empty output.
  const int64_t k = c.integer("k", 1);
  const bool ascending = c.flag("ascending", false);
  const AxisView v = axisView(x.shape, axis);
  if (k < 0 || k > v.dim) c.fail("k = " + std::to_string(k) + " is outside 0..." + std::to_string(v.dim));
  Shape shape = x.shape;
  shape[axis] = k;
  std::vector<double> vals(static_cast<size_t>(elementCount(shape)));
  std::vector<int64_t> ids(vals.size());
  // order is reused by every line and reset by iota before each sort.
  std::vector<int64_t> order(static_cast<size_t>(v.dim));
  for (int64_t o = 0; o < v.outer; ++o)
    for (int64_t in = 0; in < v.inner; ++in) {
      const int64_t base = o * v.dim * v.inner + in;
      std::iota(order.begin(), order.end(), 0);
      // A full stable sort of the line's indices, so equal values keep ascending index order; the
      // first k entries are then taken.
      std::stable_sort(order.begin(), order.end(), [&](int64_t a, int64_t b) {
        // NaN ranks after every number either way, as in argsort: a comparison
        // that is false both ways for NaN is no ordering, and the sort may then
        // read out of its range.
        const double xa = x.at(base + a * v.inner), xb = x.at(base + b * v.inner);
        if (std::isnan(xa) || std::isnan(xb)) return !std::isnan(xa);
        return ascending ? xa < xb : xa > xb;
      });
      for (int64_t j = 0; j < k; ++j) {
        // The output offset uses k as the axis extent: ((o * k + j) * inner + in).
        const size_t at = static_cast<size_t>((o * k + j) * v.inner + in);
        vals[at] = x.at(base + order[j] * v.inner);
        ids[at] = order[j];
      }
    }
  c.checkShape(0, shape);
  void* w;
  Tensor t = Tensor::make(c.outDType(0), shape, &w);
  // Values are written with storeFloat whatever the output dtype.
  for (size_t i = 0; i < vals.size(); ++i) storeFloat(t.dtype, w, static_cast<int64_t>(i), vals[i]);
  c.set(0, std::move(t));
  // Indices count positions along the axis from 0 and are written only when the op has a second
  // output.
  if (c.outputs.size() > 1) c.set(1, Tensor::fromInts(c.outDType(1), shape, ids.data()));
}

void cumsum(OpContext& c) {
  const Tensor& x = c.tensor("x");
  if (x.rank() == 0) c.fail("cumsum of a scalar");
  // The axis defaults to 0.
  const AxisView v = axisView(x.shape, c.axis(c.integer("axis", 0), x.rank()));
  // exclusive stores the sum before the current element is added, and reverse walks the axis from
  // its end. Example [1, 2, 3]: plain gives [1, 3, 6], exclusive [0, 1, 3], reverse [6, 5, 3], and
  // both [5, 3, 0].
  const bool exclusive = c.flag("exclusive", false), reverse = c.flag("reverse", false);
  std::vector<double> out(static_cast<size_t>(x.count()));
  for (int64_t o = 0; o < v.outer; ++o)
    for (int64_t in = 0; in < v.inner; ++in) {
      // The running sum is kept in double; integer outputs are rounded to the nearest integer with
      // llround.
      double acc = 0;
      for (int64_t j = 0; j < v.dim; ++j) {
        const int64_t k = reverse ? v.dim - 1 - j : j;
        const int64_t at = (o * v.dim + k) * v.inner + in;
        const double val = x.at(at);
        if (exclusive) {
          out[static_cast<size_t>(at)] = acc;
          acc += val;
        } else {
          acc += val;
          out[static_cast<size_t>(at)] = acc;
        }
      }
    }
  c.checkShape(0, x.shape);
  void* w;
  Tensor t = Tensor::make(c.outDType(0), x.shape, &w);
  for (size_t i = 0; i < out.size(); ++i) {
    if (isFloat(t.dtype)) storeFloat(t.dtype, w, static_cast<int64_t>(i), out[i]);
    else storeInt(t.dtype, w, static_cast<int64_t>(i), static_cast<int64_t>(std::llround(out[i])));
  }
  c.set(0, std::move(t));
}

}  // namespace

void addReductionOps(OpTable& t) {
  // Wraps a row function into a reduce handler. f receives a row pointer and its length, which may
  // be 0.
  const auto add = [&t](const std::string& name, std::function<double(const double*, int64_t)> f) {
    t[name] = {[f](OpContext& c) { reduce(c, f); }, {"x"}};
  };
  add("reduce_sum", [](const double* r, int64_t n) { return std::accumulate(r, r + n, 0.0); });
  // An empty row gives NaN.
  add("reduce_mean", [](const double* r, int64_t n) { return n ? std::accumulate(r, r + n, 0.0) / static_cast<double>(n) : double(NAN); });
  add("reduce_max", maxOrNan);
  add("reduce_min", minOrNan);
  // Empty rows give the identities: 0 for the sum and 1 for the product.
  add("reduce_prod", [](const double* r, int64_t n) { return std::accumulate(r, r + n, 1.0, std::multiplies<>()); });
  add("reduce_l1_norm", [](const double* r, int64_t n) { double s = 0; for (int64_t i = 0; i < n; ++i) s += std::fabs(r[i]); return s; });
  add("reduce_l2_norm", [](const double* r, int64_t n) { double s = 0; for (int64_t i = 0; i < n; ++i) s += r[i] * r[i]; return std::sqrt(s); });
  add("reduce_sum_square", [](const double* r, int64_t n) { double s = 0; for (int64_t i = 0; i < n; ++i) s += r[i] * r[i]; return s; });
  // The log of the plain sum; a zero sum gives -inf.
  add("reduce_log_sum", [](const double* r, int64_t n) { return std::log(std::accumulate(r, r + n, 0.0)); });
  // Shifts by the maximum so that exp never overflows: m + log(sum of exp(r - m)). An infinite or
  // NaN maximum is returned as it is, because r - m would be NaN when r and m are the same
  // infinity. Example [1000, 1000]: m is 1000, s is 2, and the result is 1000 + log 2.
  add("reduce_log_sum_exp", [](const double* r, int64_t n) {
    if (!n) return -double(INFINITY);
    const double m = maxOrNan(r, n);
    if (std::isinf(m) || std::isnan(m)) return m;
    double s = 0;
    for (int64_t i = 0; i < n; ++i) s += std::exp(r[i] - m);
    return m + std::log(s);
  });
  t["reduce_argmax"] = {[](OpContext& c) { argReduce(c, true); }, {"x"}};
  t["reduce_argmin"] = {[](OpContext& c) { argReduce(c, false); }, {"x"}};
  t["softmax"] = {softmax, {"x"}};
  t["layer_norm"] = {layerNorm, {"x"}};
  t["batch_norm"] = {batchNorm, {"x", "mean", "variance"}};
  t["instance_norm"] = {instanceNorm, {"x"}};
  t["topk"] = {topk, {"x"}};
  t["cumsum"] = {cumsum, {"x"}};
}

}  // namespace platform::ml::mil

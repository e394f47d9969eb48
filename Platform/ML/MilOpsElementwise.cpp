// Element-wise operations: arithmetic with broadcasting, comparisons,
// logic, math functions, activations, select and cast.

#include "Platform/ML/MilKernels.hpp"
#include "Platform/ML/MilOps.hpp"

#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

namespace platform::ml::mil {

namespace {

// Calls f(o, a, b) for every output element o with the broadcast source
// offsets a and b.
template <typename F>
void forEachBroadcast(const Shape& out, const std::vector<int64_t>& sa, const std::vector<int64_t>& sb, F f) {
  // Walks the output one row of its last dimension at a time: a and b hold the source offsets at
  // the start of the row, and idx counts the leading dimensions like an odometer. An empty output
  // returns here, which also keeps the loop below from stepping by a zero-length row forever.
  const int64_t n = elementCount(out);
  if (n == 0) return;
  const size_t r = out.size();
  // A rank-0 output has one element, at offset 0 in both sources.
  if (r == 0) {
    f(0, 0, 0);
    return;
  }
  // Example: out [2,3], sa [3,1] (x whole), sb [0,1] (y of shape [3]). Row 0 reads a 0..2 and b
  // 0..2. Then idx[0] becomes 1, so a = 3 and b stays 0. Row 1 reads a 3..5 and b 0..2.
  const int64_t inner = out[r - 1], ia = sa[r - 1], ib = sb[r - 1];
  std::vector<int64_t> idx(r, 0);
  int64_t a = 0, b = 0;
  for (int64_t o = 0; o < n; o += inner) {
    for (int64_t k = 0; k < inner; ++k) f(o + k, a + k * ia, b + k * ib);
    // When a dimension wraps, its whole run (stride times count) is taken back off a and b, and
    // the next outer dimension is advanced.
    for (size_t d = r - 1; d-- > 0;) {
      ++idx[d];
      a += sa[d];
      b += sb[d];
      if (idx[d] < out[d]) break;
      a -= sa[d] * idx[d];
      b -= sb[d] * idx[d];
      idx[d] = 0;
    }
  }
}

// Every dtype that isFloat rejects goes down the int64 paths below.
bool integral(DType t) { return !isFloat(t); }

// Elements one thread takes at least: below this, waking workers costs more
// than it saves.
constexpr int64_t kElementGrain = 1 << 15;

// Rounds the quotient toward negative infinity. For -7 / 2, C++ gives -3 with a remainder of -1;
// the signs differ, so the result is -4. A zero divisor fails the operation.
int64_t floorDiv(const OpContext& c, int64_t a, int64_t b) {
  if (b == 0) c.fail("integer division by zero");
  // INT64_MIN / -1 does not fit in int64_t, so a is returned as it is.
  if (a == std::numeric_limits<int64_t>::min() && b == -1) return a;
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// The result takes the divisor's sign. For -7 mod 3, C++ gives -1; the signs differ, so 3 is
// added, giving 2.
int64_t floorMod(const OpContext& c, int64_t a, int64_t b) {
  if (b == 0) c.fail("integer division by zero");
  // Anything mod -1 is 0, and returning early keeps INT64_MIN % -1 from being evaluated.
  if (b == -1) return 0;
  int64_t m = a % b;
  if (m != 0 && ((m < 0) != (b < 0))) m += b;
  return m;
}

// same: the result has the operation's output dtype. boolean: a 0/1 comparison or logic result,
// which may take the integer path whatever the output dtype is.
enum class Result { same, boolean };

// The size of the trailing block of `out` that `small` (broadcast along the
// leading dimensions only) repeats, or 0 when it is broadcast otherwise.
int64_t trailingBlock(const Shape& small, const Shape& out) {
  // Example: small [1,1,64] and out [8,16,64] skip the two leading 1s and compare 64 with out[2],
  // giving a block of 64. small [16,1] against the same out compares 1 with 64 and gives 0.
  const size_t r = out.size(), k = small.size();
  size_t lead = 0;  // leading extents of `small` that are 1
  while (lead < k && small[lead] == 1) ++lead;
  int64_t block = 1;
  for (size_t i = lead; i < k; ++i) {
    if (small[i] != out[r - k + i]) return 0;
    block *= small[i];
  }
  return block;
}

// `vec`: the operation as a vector kernel, for float tensors (add, sub, mul,
// real_div), which gives the same values as ff.
template <typename FF, typename FI>
void binary(OpContext& c, Result kind, FF ff, FI fi, std::optional<kernels::BinaryOp> vec = std::nullopt) {
  // Takes the fastest path that fits, in this order: integers, vector kernel on equal shapes,
  // vector kernel with a scalar, vector kernel with a repeated trailing block, and finally the
  // scalar ff with equal shapes, a scalar, or general broadcasting.
  const Tensor& x = c.tensor("x");
  const Tensor& y = c.tensor("y");
  const Shape shape = broadcastShapes(x.shape, y.shape, c);
  const auto sa = broadcastStrides(x.shape, shape), sb = broadcastStrides(y.shape, shape);
  // Integer inputs keep exact int64 arithmetic only when the output is integral too, or when the
  // result is a comparison.
  const bool ints = integral(x.dtype) && integral(y.dtype) && (kind == Result::boolean || integral(c.outDType(0)));
  if (ints) {
    const auto xa = x.ints(), ya = y.ints();
    std::vector<int64_t> out(static_cast<size_t>(elementCount(shape)));
    forEachBroadcast(shape, sa, sb, [&](int64_t o, int64_t a, int64_t b) { out[o] = fi(xa[a], ya[b]); });
    c.set(0, Tensor::fromInts(c.outDType(0), shape, out.data()));
    return;
  }
  // The scratch vectors are handed to f32 and live until the function returns, for as long as xa
  // and ya are read.
  std::vector<float> s1, s2;
  const float* xa = x.f32(s1);
  const float* ya = y.f32(s2);
  float* w;
  Tensor t = c.allocF32Uninitialised(0, shape, &w);
  if (vec) {
    const int64_t n = t.count();
    if (x.shape == y.shape) {
      parallelRanges(n, kElementGrain, [&](int64_t b, int64_t e) { kernels::binary(*vec, xa + b, ya + b, w + b, e - b); });
      c.set(0, std::move(t));
      return;
    }
    if (y.count() == 1 || x.count() == 1) {
      // first is true when x is the scalar, so the kernel keeps the operand order that sub and
      // real_div depend on. When both hold one element, y is the scalar.
      const bool first = x.count() == 1 && y.count() != 1;
      const float v = first ? xa[0] : ya[0];
      const float* src = first ? ya : xa;
      parallelRanges(n, kElementGrain, [&](int64_t b, int64_t e) { kernels::binaryScalar(*vec, src + b, v, w + b, e - b, first); });
      c.set(0, std::move(t));
      return;
    }
    // One side whole, the other a trailing block repeated (a bias).
    const bool yRepeats = x.count() == n, xRepeats = y.count() == n;
    const int64_t block = yRepeats ? trailingBlock(y.shape, shape) : xRepeats ? trailingBlock(x.shape, shape) : 0;
    // Blocks under 16 elements fall through to the scalar paths below.
    if (block >= 16 && n % block == 0) {
      parallelRanges(n / block, std::max<int64_t>(1, kElementGrain / block), [&](int64_t r0, int64_t r1) {
        for (int64_t r = r0; r < r1; ++r) {
          const int64_t o = r * block;
          if (yRepeats) kernels::binary(*vec, xa + o, ya, w + o, block);
          else kernels::binary(*vec, xa, ya + o, w + o, block);
        }
      });
      c.set(0, std::move(t));
      return;
    }
  }
  if (x.shape == y.shape) {
    parallelRanges(x.count(), kElementGrain, [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) w[i] = ff(xa[i], ya[i]);
    });
  } else if (y.count() == 1) {
    const float v = ya[0];
    parallelRanges(t.count(), kElementGrain, [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) w[i] = ff(xa[i], v);
    });
  } else if (x.count() == 1) {
    const float v = xa[0];
    parallelRanges(t.count(), kElementGrain, [&](int64_t b, int64_t e) {
      for (int64_t i = b; i < e; ++i) w[i] = ff(v, ya[i]);
    });
  } else {
    // Any other broadcast runs on this thread, in output order.
    forEachBroadcast(shape, sa, sb, [&](int64_t o, int64_t a, int64_t b) { w[o] = ff(xa[a], ya[b]); });
  }
  c.set(0, std::move(t));
}

// The result of an element-wise operation on x: x's own memory when x is
// read here for the last time (half the memory traffic of the large
// activations, and no fresh buffer), else a new tensor of x's shape.
Tensor overwriteOrAlloc(OpContext& c, const Tensor& x, float** writable) {
  // Only an fp32 result can reuse x's memory. The returned tensor is x, and results go through
  // *writable into the memory overwritableF32 handed back.
  if (c.outDType(0) == DType::fp32) {
    if (float* w = c.overwritableF32("x")) {
      c.checkShape(0, x.shape);
      *writable = w;
      return x;
    }
  }
  // Otherwise a new fp32 buffer of x's shape is allocated, and the caller fills every element.
  return c.allocF32Uninitialised(0, x.shape, writable);
}

// Applies f to every element as a float. It never reuses x's memory and always allocates a new
// fp32 result.
template <typename F>
void unary(OpContext& c, F f) {
  const Tensor& x = c.tensor("x");
  std::vector<float> s;
  const float* xa = x.f32(s);
  float* w;
  Tensor t = c.allocF32Uninitialised(0, x.shape, &w);
  parallelRanges(x.count(), kElementGrain, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) w[i] = f(xa[i]);
  });
  c.set(0, std::move(t));
}

// Integer-preserving unary operations (abs, sign, square, neg) on integer tensors.
template <typename F, typename FI>
void unaryExact(OpContext& c, F f, FI fi) {
  // fi runs on int64 values only when both the input and the output are integral. Every other case
  // goes through the float function f.
  const Tensor& x = c.tensor("x");
  if (integral(x.dtype) && integral(c.outDType(0))) {
    auto v = x.ints();
    for (auto& e : v) e = fi(e);
    c.set(0, Tensor::fromInts(c.outDType(0), x.shape, v.data()));
    return;
  }
  unary(c, f);
}

// Scalar form of the sigmoid, used here only by gelu's sigmoid approximation.
float sigmoid(float v) { return 1.0f / (1.0f + std::exp(-v)); }

// SiLU and sigmoid run on every element of the feed-forward layers, where
// libm's scalar exp cost about as much as the layer norms and attention
// together: the vector kernels compute exp with a polynomial instead.
void sigmoidOp(OpContext& c, bool times) {
  // When times is true the kernel computes SiLU, otherwise the plain sigmoid. xa and w can be the
  // same memory when overwriteOrAlloc reuses x.
  const Tensor& x = c.tensor("x");
  std::vector<float> s;
  const float* xa = x.f32(s);
  float* w;
  Tensor t = overwriteOrAlloc(c, x, &w);
  parallelRanges(x.count(), kElementGrain, [&](int64_t b, int64_t e) { kernels::sigmoid(xa + b, w + b, e - b, times); });
  c.set(0, std::move(t));
}

// The function's own type (not std::function) lets the loop inline it.
template <typename F>
void addUnary(OpTable& t, const std::string& name, F f) {
  t[name] = {[f](OpContext& c) { unary(c, f); }, {"x"}};
}

// Activations with parameters alpha (and beta).
void addParametric(OpTable& t, const std::string& name, double alpha, double beta,
                   std::function<float(float, float, float)> f) {
  // alpha and beta come from the operation's attributes, falling back to the defaults given at
  // registration. They are read once per call, and the per-element std::function then gets them as
  // floats.
  t[name] = {[=](OpContext& c) {
               const float a = static_cast<float>(c.number("alpha", alpha));
               const float b = static_cast<float>(c.number("beta", beta));
               unary(c, [&](float v) { return f(v, a, b); });
             },
             {"x"}};
}

}  // namespace

void addElementwiseOps(OpTable& t) {
  using I = int64_t;
  // Only add, sub, mul and real_div get a vector kernel. Every other name leaves vec empty and
  // takes the ff paths.
  const auto add2 = [&t](const std::string& name, Result kind, auto ff, std::function<I(const OpContext&, I, I)> fi) {
    std::optional<kernels::BinaryOp> vec;
    if (name == "add") vec = kernels::BinaryOp::add;
    else if (name == "sub") vec = kernels::BinaryOp::sub;
    else if (name == "mul") vec = kernels::BinaryOp::mul;
    else if (name == "real_div") vec = kernels::BinaryOp::div;
    t[name] = {[=](OpContext& c) {
                 // The integer function is wrapped so that it receives c, which floorDiv and
                 // floorMod need in order to fail the operation.
                 binary(c, kind, ff, [&](I a, I b) { return fi(c, a, b); }, vec);
               },
               {"x", "y"}};
  };
  // Integer add, sub and mul work in uint64_t, so overflow wraps instead of being undefined. For
  // example, INT64_MAX + 1 gives INT64_MIN.
  add2("add", Result::same, [](float a, float b) { return a + b; }, [](const OpContext&, I a, I b) { return static_cast<I>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b)); });
  add2("sub", Result::same, [](float a, float b) { return a - b; }, [](const OpContext&, I a, I b) { return static_cast<I>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b)); });
  add2("mul", Result::same, [](float a, float b) { return a * b; }, [](const OpContext&, I a, I b) { return static_cast<I>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b)); });
  // On integers real_div floors just as floor_div does: 7 / 2 gives 3 and -7 / 2 gives -4.
  add2("real_div", Result::same, [](float a, float b) { return a / b; }, [](const OpContext& c, I a, I b) { return floorDiv(c, a, b); });
  add2("floor_div", Result::same, [](float a, float b) { return std::floor(a / b); }, [](const OpContext& c, I a, I b) { return floorDiv(c, a, b); });
  // The float mod is brought to the divisor's sign, matching floorMod: fmod(-7, 3) is -1, so the
  // result is 2.
  add2("mod", Result::same, [](float a, float b) { const float m = std::fmod(a, b); return (m != 0 && ((m < 0) != (b < 0))) ? m + b : m; },
       [](const OpContext& c, I a, I b) { return floorMod(c, a, b); });
  // With a negative integer exponent the result is 1 when the base is 1 and 0 for any other base.
  // Non-negative exponents go through double pow and are then truncated to int64.
  add2("pow", Result::same, [](float a, float b) { return std::pow(a, b); },
       [](const OpContext&, I a, I b) { return b < 0 ? (a == 1 ? 1 : 0) : static_cast<I>(std::pow(static_cast<double>(a), static_cast<double>(b))); });
  // If either side is NaN the float result is NaN: a NaN a is returned directly, and a NaN b fails
  // the comparison and is returned as b.
  add2("maximum", Result::same, [](float a, float b) { return std::isnan(a) || a > b ? a : b; }, [](const OpContext&, I a, I b) { return std::max(a, b); });
  add2("minimum", Result::same, [](float a, float b) { return std::isnan(a) || a < b ? a : b; }, [](const OpContext&, I a, I b) { return std::min(a, b); });
  // Comparisons and logic give 0 or 1, as floats on the float path and as int64 on the integer
  // path.
  add2("equal", Result::boolean, [](float a, float b) { return float(a == b); }, [](const OpContext&, I a, I b) { return I(a == b); });
  add2("not_equal", Result::boolean, [](float a, float b) { return float(a != b); }, [](const OpContext&, I a, I b) { return I(a != b); });
  add2("less", Result::boolean, [](float a, float b) { return float(a < b); }, [](const OpContext&, I a, I b) { return I(a < b); });
  add2("less_equal", Result::boolean, [](float a, float b) { return float(a <= b); }, [](const OpContext&, I a, I b) { return I(a <= b); });
  add2("greater", Result::boolean, [](float a, float b) { return float(a > b); }, [](const OpContext&, I a, I b) { return I(a > b); });
  add2("greater_equal", Result::boolean, [](float a, float b) { return float(a >= b); }, [](const OpContext&, I a, I b) { return I(a >= b); });
  add2("logical_and", Result::boolean, [](float a, float b) { return float(a != 0 && b != 0); }, [](const OpContext&, I a, I b) { return I(a && b); });
  add2("logical_or", Result::boolean, [](float a, float b) { return float(a != 0 || b != 0); }, [](const OpContext&, I a, I b) { return I(a || b); });
  add2("logical_xor", Result::boolean, [](float a, float b) { return float((a != 0) != (b != 0)); }, [](const OpContext&, I a, I b) { return I((a != 0) != (b != 0)); });

  t["abs"] = {[](OpContext& c) { unaryExact(c, [](float v) { return std::fabs(v); }, [](I v) { return v < 0 ? -v : v; }); }, {"x"}};
  t["sign"] = {[](OpContext& c) { unaryExact(c, [](float v) { return float((v > 0) - (v < 0)); }, [](I v) { return I((v > 0) - (v < 0)); }); }, {"x"}};
  t["square"] = {[](OpContext& c) { unaryExact(c, [](float v) { return v * v; }, [](I v) { return v * v; }); }, {"x"}};
  t["logical_not"] = {[](OpContext& c) { unaryExact(c, [](float v) { return float(v == 0); }, [](I v) { return I(v == 0); }); }, {"x"}};
  // Passes a tensor or a list through unchanged. A tensor result also goes through set, like every
  // other tensor result here.
  t["identity"] = {[](OpContext& c) { c.setValue(0, c.value("x")); if (c.results[0].kind == Value::Kind::tensor) c.set(0, c.results[0].tensor); }, {"x"}};
  t["cast"] = {[](OpContext& c) {
                 const std::string to = c.string("dtype", "");
                 const auto dt = dtypeNamed(to);
                 // The target must be a named float, integer or boolean dtype of at least 8 bits.
                 // Anything else fails.
                 if (!dt || (!isFloat(*dt) && !isInteger(*dt) && *dt != DType::boolean) || dtypeBits(*dt) < 8)
                   c.fail("cannot cast to \"" + to + "\"");
                 c.set(0, c.tensor("x").castTo(*dt));
               },
               {"x", "dtype"}};

  addUnary(t, "acos", [](float v) { return std::acos(v); });
  addUnary(t, "asin", [](float v) { return std::asin(v); });
  addUnary(t, "atan", [](float v) { return std::atan(v); });
  addUnary(t, "atanh", [](float v) { return std::atanh(v); });
  addUnary(t, "ceil", [](float v) { return std::ceil(v); });
  addUnary(t, "cos", [](float v) { return std::cos(v); });
  addUnary(t, "cosh", [](float v) { return std::cosh(v); });
  addUnary(t, "erf", [](float v) { return std::erf(v); });
  addUnary(t, "exp", [](float v) { return std::exp(v); });
  addUnary(t, "exp2", [](float v) { return std::exp2(v); });
  addUnary(t, "floor", [](float v) { return std::floor(v); });
  // nearbyint follows the current rounding mode, which by default rounds halves to even: 2.5 gives
  // 2 and 3.5 gives 4.
  addUnary(t, "round", [](float v) { return std::nearbyint(v); });
  addUnary(t, "sin", [](float v) { return std::sin(v); });
  addUnary(t, "sinh", [](float v) { return std::sinh(v); });
  addUnary(t, "sqrt", [](float v) { return std::sqrt(v); });
  addUnary(t, "tan", [](float v) { return std::tan(v); });
  addUnary(t, "tanh", [](float v) { return std::tanh(v); });
  t["relu"] = {[](OpContext& c) {
                 const Tensor& x = c.tensor("x");
                 std::vector<float> s;
                 const float* xa = x.f32(s);
                 float* w;
                 // relu may write its result straight into x's memory through overwriteOrAlloc,
                 // just as sigmoid and silu do.
                 Tensor out = overwriteOrAlloc(c, x, &w);
                 parallelRanges(x.count(), kElementGrain, [&](int64_t b, int64_t e) { kernels::relu(xa + b, w + b, e - b); });
                 c.set(0, std::move(out));
               },
               {"x"}};
  addUnary(t, "relu6", [](float v) { return std::min(std::max(v, 0.0f), 6.0f); });
  t["sigmoid"] = {[](OpContext& c) { sigmoidOp(c, false); }, {"x"}};
  t["silu"] = {[](OpContext& c) { sigmoidOp(c, true); }, {"x"}};
  // Above 20, log1p(exp(v)) equals v to float precision. Returning v also keeps exp from
  // overflowing, which happens for float inputs above about 88.
  addUnary(t, "softplus", [](float v) { return v > 20 ? v : std::log1p(std::exp(v)); });
  addUnary(t, "softsign", [](float v) { return v / (1 + std::fabs(v)); });
  const auto withEpsilon = [&t](const std::string& name, double eps, std::function<float(float, float)> f) {
    t[name] = {[=](OpContext& c) {
                 const float e = static_cast<float>(c.number("epsilon", eps));
                 unary(c, [&](float v) { return f(v, e); });
               },
               {"x"}};
  };
  // epsilon is added before the function is applied, so log(0) gives about -103 instead of
  // negative infinity, and rsqrt(0) and inverse(0) stay finite.
  withEpsilon("log", 1e-45, [](float v, float e) { return std::log(v + e); });
  withEpsilon("rsqrt", 1e-12, [](float v, float e) { return 1.0f / std::sqrt(v + e); });
  withEpsilon("inverse", 1e-4, [](float v, float e) { return 1.0f / (v + e); });
  // clip with default bounds of 0 and 0 maps every element to 0, so its attributes are meant to be
  // given.
  addParametric(t, "clip", 0, 0, [](float v, float a, float b) { return std::min(std::max(v, a), b); });
  addParametric(t, "threshold", 0, 0, [](float v, float a, float) { return std::max(v, a); });
  addParametric(t, "elu", 1, 0, [](float v, float a, float) { return v > 0 ? v : a * (std::exp(v) - 1); });
  addParametric(t, "leaky_relu", 0.01, 0, [](float v, float a, float) { return v > 0 ? v : a * v; });
  addParametric(t, "hard_sigmoid", 0.2, 0.5, [](float v, float a, float b) { return std::min(std::max(a * v + b, 0.0f), 1.0f); });
  addParametric(t, "sigmoid_hard", 0.2, 0.5, [](float v, float a, float b) { return std::min(std::max(a * v + b, 0.0f), 1.0f); });
  addParametric(t, "linear_activation", 1, 0, [](float v, float a, float b) { return a * v + b; });
  addParametric(t, "scaled_tanh", 1, 1, [](float v, float a, float b) { return a * std::tanh(b * v); });
  addParametric(t, "clamped_relu", 0, 6, [](float v, float a, float b) { return std::min(v > 0 ? v : a * v, b); });
  addParametric(t, "thresholded_relu", 1, 0, [](float v, float a, float) { return v > a ? v : 0.0f; });
  // mode selects among the exact erf form, the tanh approximation and the sigmoid approximation.
  // Any other string fails the operation.
  t["gelu"] = {[](OpContext& c) {
                 const std::string mode = c.string("mode", "EXACT");
                 if (mode == "EXACT")
                   unary(c, [](float v) { return 0.5f * v * (1.0f + std::erf(v * static_cast<float>(M_SQRT1_2))); });
                 else if (mode == "TANH_APPROXIMATION")
                   unary(c, [](float v) {
                     return 0.5f * v * (1.0f + std::tanh(static_cast<float>(std::sqrt(2.0 / M_PI)) * (v + 0.044715f * v * v * v)));
                   });
                 else if (mode == "SIGMOID_APPROXIMATION")
                   unary(c, [](float v) { return v * sigmoid(1.702f * v); });
                 else
                   c.fail("unknown mode \"" + mode + "\"");
               },
               {"x"}};
  t["prelu"] = {[](OpContext& c) {
                  const Tensor& x = c.tensor("x");
                  const Tensor& alpha = c.tensor("alpha");
                  // Channels lie on axis 1, and alpha must hold exactly one value for each
                  // channel.
                  if (x.rank() < 2 || alpha.count() != x.shape[1]) c.fail("alpha must hold one value per channel");
                  const auto a = alpha.floats();
                  std::vector<float> s;
                  const float* xa = x.f32(s);
                  float* w;
                  Tensor out = c.allocF32(0, x.shape, &w);
                  // Example: x [2,3,4,5] gives inner = 20, so element i belongs to channel (i /
                  // 20) % 3.
                  const int64_t inner = x.count() / (x.shape[0] * x.shape[1]);
                  for (int64_t i = 0; i < x.count(); ++i) {
                    const float v = xa[i];
                    w[i] = v > 0 ? v : a[static_cast<size_t>((i / inner) % x.shape[1])] * v;
                  }
                  c.set(0, std::move(out));
                },
                {"x", "alpha"}};
  t["select"] = {[](OpContext& c) {
                   const Tensor& cond = c.tensor("cond");
                   const Tensor& a = c.tensor("a");
                   const Tensor& b = c.tensor("b");
                   // The output shape is the broadcast of all three inputs, with a and b broadcast
                   // together first.
                   const Shape ab = broadcastShapes(a.shape, b.shape, c);
                   const Shape shape = broadcastShapes(cond.shape, ab, c);
                   const auto sc = broadcastStrides(cond.shape, shape);
                   const auto sa = broadcastStrides(a.shape, shape), sb = broadcastStrides(b.shape, shape);
                   const int64_t n = elementCount(shape);
                   // Broadcast the condition to the output first, then choose.
                   std::vector<uint8_t> pick(static_cast<size_t>(n));
                   // Zero strides for the unused second source let forEachBroadcast walk cond
                   // alone.
                   const std::vector<int64_t> zero(shape.size(), 0);
                   forEachBroadcast(shape, sc, zero, [&](int64_t o, int64_t i, int64_t) { pick[o] = cond.at(i) != 0; });
                   // Integer values are chosen exactly only when a, b and the output are all
                   // integral. Otherwise both are read as floats.
                   if (integral(a.dtype) && integral(b.dtype) && integral(c.outDType(0))) {
                     const auto xa = a.ints(), xb = b.ints();
                     std::vector<int64_t> out(static_cast<size_t>(n));
                     forEachBroadcast(shape, sa, sb, [&](int64_t o, int64_t i, int64_t j) { out[o] = pick[o] ? xa[i] : xb[j]; });
                     c.set(0, Tensor::fromInts(c.outDType(0), shape, out.data()));
                     return;
                   }
                   std::vector<float> s1, s2;
                   const float* xa = a.f32(s1);
                   const float* xb = b.f32(s2);
                   float* w;
                   Tensor out = c.allocF32(0, shape, &w);
                   forEachBroadcast(shape, sa, sb, [&](int64_t o, int64_t i, int64_t j) { w[o] = pick[o] ? xa[i] : xb[j]; });
                   c.set(0, std::move(out));
                 },
                 {"cond", "a", "b"}};
}

}  // namespace platform::ml::mil

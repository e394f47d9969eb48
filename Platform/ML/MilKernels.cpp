/*
 * Float kernels for element-wise operations (relu, sigmoid with an optional product, the four
 * binary operations, multiply-add) and per-row layer normalisation and softmax. Each public
 * function tests `wide()` once and either calls a 16-lane function built for AVX-512 or runs the
 * same template with 4 lanes on the baseline target. The templates take whole vectors and then one
 * tail vector padded with zeros, of which only the real lanes are stored. Reductions add up in
 * double. The atomic `wideAllowed`, set by `useWideVectors`, is read on every call, so a change
 * applies to the calls that start after it.
 */
#include "Platform/ML/MilKernels.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

namespace platform::ml::mil::kernels {

namespace {

// GCC vector extensions: the same source becomes SSE code in the baseline
// functions and AVX-512 code inside functions built for that target.
typedef float Floats4 __attribute__((vector_size(16)));
typedef int32_t Ints4 __attribute__((vector_size(16)));
// Four doubles take the whole of a `Floats4`; a `Floats16` needs two `Doubles8`, one per `Floats8`
// half.
typedef double Doubles4 __attribute__((vector_size(32)));
typedef float Floats16 __attribute__((vector_size(64)));
typedef int32_t Ints16 __attribute__((vector_size(64)));
typedef float Floats8 __attribute__((vector_size(32)));
typedef double Doubles8 __attribute__((vector_size(64)));

// Every helper taking or returning vectors is always inlined into the
// functions below, so no wide vector crosses a call: the compiler's note
// that such a call's ABI would differ between targets does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"
#define PARLOWEN_INLINE inline __attribute__((always_inline))
#define PARLOWEN_WIDE __attribute__((target("avx512f,avx512dq,avx512vl,avx512bw,avx2,fma")))

// Maps a float vector type to the integer vector with the same lane count, the float half that
// converts to one double vector, and that double vector.
template <typename V>
struct Lanes;
template <>
struct Lanes<Floats4> {
  using Ints = Ints4;
  using Half = Floats4;  // converted to doubles whole
  using Doubles = Doubles4;
};
template <>
struct Lanes<Floats16> {
  using Ints = Ints16;
  using Half = Floats8;
  using Doubles = Doubles8;
};

// The float lane count: 4 for `Floats4`, 16 for `Floats16`.
template <typename V>
constexpr int64_t lanes = static_cast<int64_t>(sizeof(V) / sizeof(float));

// `memcpy` imposes no alignment on `p`.
template <typename V>
PARLOWEN_INLINE V load(const float* p) {
  V v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

template <typename V>
PARLOWEN_INLINE void store(float* p, const V& v) {
  std::memcpy(p, &v, sizeof v);
}

// The first n (< lanes) values, zeros after them.
template <typename V>
PARLOWEN_INLINE V loadPart(const float* p, int64_t n) {
  V v{};
  std::memcpy(&v, p, static_cast<size_t>(n) * sizeof(float));
  return v;
}

template <typename V>
PARLOWEN_INLINE void storePart(float* p, const V& v, int64_t n) {
  std::memcpy(p, &v, static_cast<size_t>(n) * sizeof(float));
}

// exp(x) as 2^k * p(r), r = x - k ln 2 in [-ln2/2, ln2/2], p of degree 7
// (relative error about 2e-7); x clamped to [-87.3, 88.3], where 2^k stays
// a normal float; NaN stays NaN.
template <typename V>
PARLOWEN_INLINE V expLanes(const V& input) {
  V x = input;
  using I = typename Lanes<V>::Ints;
  // Comparisons with NaN are false, so a NaN passes both clamps unchanged. At -87.3, k rounds to
  // -126 and the exponent field to 1, the smallest normal; at 88.3, k rounds to 127 and the field
  // to 254, the largest finite.
  x = x < -87.3f ? V{} - 87.3f : x;
  x = x > 88.3f ? V{} + 88.3f : x;
  const float magic = 12582912.0f;  // 1.5 * 2^23: adding it rounds to an integer
  // k is x / ln 2 rounded to the nearest integer. For x = 1: k = 1, r ≈ 0.30685, p(r) ≈ 1.3591,
  // and scale 2 gives about 2.7183.
  const V k = (x * 1.44269504088896341f + magic) - magic;
  // ln 2 is taken off in two steps, a short constant and then a small correction, so that r keeps
  // its low bits for large k.
  V r = x - k * 0.693359375f;
  r = r + k * 2.12194440e-4f;
  V p = V{} + 1.9875691500e-4f;
  p = p * r + 1.3981999507e-3f;
  p = p * r + 8.3334519073e-3f;
  p = p * r + 4.1665795894e-2f;
  p = p * r + 1.6666665459e-1f;
  p = p * r + 5.0000001201e-1f;
  // The coefficients above form the r^2 and higher terms; adding r and 1 last gives p(r) = 1 + r +
  // r^2 * (...).
  p = p * r * r + r + 1.0f;
  // Writes k + 127 straight into the exponent field, giving the float 2^k without a call.
  const I bits = (__builtin_convertvector(k, I) + 127) << 23;
  V scale;
  std::memcpy(&scale, &bits, sizeof scale);
  return p * scale;
}

// Applies f to every lane of x into y, the last partial vector padded.
template <typename V, typename F>
PARLOWEN_INLINE void mapLanes(const float* x, float* y, int64_t n, const F& f) {
  constexpr int64_t w = lanes<V>;
  int64_t i = 0;
  for (; i + w <= n; i += w) store(y + i, f(load<V>(x + i)));
  if (i < n) storePart(y + i, f(loadPart<V>(x + i, n - i)), n - i);
}

template <typename V, typename F>
PARLOWEN_INLINE void mapLanes2(const float* x, const float* y, float* out, int64_t n, const F& f) {
  constexpr int64_t w = lanes<V>;
  int64_t i = 0;
  for (; i + w <= n; i += w) store(out + i, f(load<V>(x + i), load<V>(y + i)));
  if (i < n) storePart(out + i, f(loadPart<V>(x + i, n - i), loadPart<V>(y + i, n - i)), n - i);
}

template <typename V>
struct Reluer {
  PARLOWEN_INLINE V operator()(const V& v) const { return v > 0.0f ? v : V{}; }
};

template <typename V>
struct Sigmoider {
  // When set the result is v * sigmoid(v), otherwise sigmoid(v).
  bool times;
  PARLOWEN_INLINE V operator()(const V& v) const {
    V s = 1.0f / (1.0f + expLanes(-v));
    return times ? s * v : s;
  }
};

template <typename V>
struct Binarier {
  BinaryOp op;
  PARLOWEN_INLINE V operator()(const V& a, const V& b) const {
    switch (op) {
      case BinaryOp::add: return a + b;
      case BinaryOp::sub: return a - b;
      case BinaryOp::mul: return a * b;
      case BinaryOp::div: return a / b;
    }
    // Reached only with a value outside the four enumerators.
    return a;
  }
};

template <typename V>
PARLOWEN_INLINE void binaryLanes(BinaryOp op, const float* x, const float* y, float* out, int64_t n) {
  // Each case passes a constant operation, so after inlining every loop holds a single arithmetic
  // instruction rather than a switch per vector.
  switch (op) {  // one loop per operation, the switch outside it
    case BinaryOp::add: mapLanes2<V>(x, y, out, n, Binarier<V>{BinaryOp::add}); break;
    case BinaryOp::sub: mapLanes2<V>(x, y, out, n, Binarier<V>{BinaryOp::sub}); break;
    case BinaryOp::mul: mapLanes2<V>(x, y, out, n, Binarier<V>{BinaryOp::mul}); break;
    case BinaryOp::div: mapLanes2<V>(x, y, out, n, Binarier<V>{BinaryOp::div}); break;
  }
}

template <typename V>
struct ScalarBinarier {
  Binarier<V> f;
  V s;
  // When set the scalar is the left operand: sub gives s - x, div gives s / x.
  bool first;
  PARLOWEN_INLINE V operator()(const V& v) const { return first ? f(s, v) : f(v, s); }
};

template <typename V>
PARLOWEN_INLINE void binaryScalarLanes(BinaryOp op, const float* x, float s, float* out, int64_t n, bool first) {
  const V sv = V{} + s;
  switch (op) {
    case BinaryOp::add: mapLanes<V>(x, out, n, ScalarBinarier<V>{{BinaryOp::add}, sv, first}); break;
    case BinaryOp::sub: mapLanes<V>(x, out, n, ScalarBinarier<V>{{BinaryOp::sub}, sv, first}); break;
    case BinaryOp::mul: mapLanes<V>(x, out, n, ScalarBinarier<V>{{BinaryOp::mul}, sv, first}); break;
    case BinaryOp::div: mapLanes<V>(x, out, n, ScalarBinarier<V>{{BinaryOp::div}, sv, first}); break;
  }
}

// Functors rather than lambdas: a lambda's body is a function of its own,
// built for the baseline, and its wide vector arguments would cross an ABI
// boundary when not inlined.
template <typename V>
struct MultiplyAdder {
  V a;
  PARLOWEN_INLINE V operator()(const V& y, const V& x) const { return y + a * x; }
};

template <typename V>
struct Scaler {
  V a;
  PARLOWEN_INLINE V operator()(const V& v) const { return v * a; }
};

template <typename V>
struct SoftmaxExp {
  float m;
  PARLOWEN_INLINE V operator()(const V& v) const {
    const V r = expLanes(v - m);
    // Without this select, -inf minus m would be clamped to -87.3 and give a tiny nonzero weight.
    return v == -INFINITY ? V{} : r;  // masked out: exactly nothing
  }
};

template <typename V>
PARLOWEN_INLINE void multiplyAddLanes(float* y, const float* x, float a, int64_t n) {
  // `y` is both input and output; every lane is loaded before it is stored, so y becomes y + a * x
  // in place.
  mapLanes2<V>(y, x, y, n, MultiplyAdder<V>{V{} + a});
}

// Doubles from half a vector of floats at a time: lo and hi halves.
template <typename V>
PARLOWEN_INLINE void widen(const V& v, typename Lanes<V>::Doubles& lo, typename Lanes<V>::Doubles& hi) {
  using H = typename Lanes<V>::Half;
  using D = typename Lanes<V>::Doubles;
  // For `Floats4` `hi` is zero; callers that subtract from `hi` must skip it, as the variance loop
  // does.
  if constexpr (sizeof(H) == sizeof(V)) {
    // Four floats: two doubles each half.
    lo = __builtin_convertvector(v, D);
    hi = D{};
  } else {
    H a, b;
    std::memcpy(&a, &v, sizeof a);
    std::memcpy(&b, reinterpret_cast<const char*>(&v) + sizeof a, sizeof b);
    lo = __builtin_convertvector(a, D);
    hi = __builtin_convertvector(b, D);
  }
}

template <typename D>
PARLOWEN_INLINE double sumLanes(const D& v) {
  double s = 0;
  for (size_t i = 0; i < sizeof(D) / sizeof(double); ++i) s += v[i];
  return s;
}

// Three passes over x: the mean, the variance around that mean, divided by n, then the normalised
// output. For x = {1, 2, 3, 4}: mean 2.5, variance 1.25, giving about {-1.342, -0.447, 0.447,
// 1.342} before gamma and beta. With n = 0 nothing is written.
template <typename V>
PARLOWEN_INLINE void layerNormLanes(const float* x, float* y, int64_t n, double eps, const float* g, const float* b) {
  using D = typename Lanes<V>::Doubles;
  constexpr int64_t w = lanes<V>;
  D s0{}, s1{};
  int64_t i = 0;
  for (; i + w <= n; i += w) {
    D lo, hi;
    widen(load<V>(x + i), lo, hi);
    s0 += lo;
    s1 += hi;
  }
  double sum = sumLanes(s0 + s1);
  for (; i < n; ++i) sum += x[i];
  const double mean = sum / static_cast<double>(n);
  D q0{}, q1{};
  i = 0;
  for (; i + w <= n; i += w) {
    D lo, hi;
    widen(load<V>(x + i), lo, hi);
    lo -= mean;
    q0 += lo * lo;
    // With four lanes `hi` holds zeros; subtracting the mean there would add mean squared to the
    // variance four times per vector.
    if constexpr (sizeof(typename Lanes<V>::Half) != sizeof(V)) {  // hi holds values
      hi -= mean;
      q1 += hi * hi;
    }
  }
  double var = sumLanes(q0 + q1);
  for (; i < n; ++i) var += (x[i] - mean) * (x[i] - mean);
  var /= static_cast<double>(n);
  const double inv = 1.0 / std::sqrt(var + eps);
  // The products in float from here: the normalised value in double
  // rounded once, then gamma and beta as the scalar loop did in double.
  i = 0;
  for (; i + w <= n; i += w) {
    D lo, hi;
    widen(load<V>(x + i), lo, hi);
    lo = (lo - mean) * inv;
    hi = (hi - mean) * inv;
    // gamma and beta are optional, null meaning scale 1 and offset 0.
    if (g) {
      D glo, ghi;
      widen(load<V>(g + i), glo, ghi);
      lo *= glo;
      hi *= ghi;
    }
    if (b) {
      D blo, bhi;
      widen(load<V>(b + i), blo, bhi);
      lo += blo;
      hi += bhi;
    }
    using H = typename Lanes<V>::Half;
    if constexpr (sizeof(H) == sizeof(V)) {
      store(y + i, __builtin_convertvector(lo, V));
    } else {
      const H a = __builtin_convertvector(lo, H), c = __builtin_convertvector(hi, H);
      std::memcpy(y + i, &a, sizeof a);
      std::memcpy(y + i + w / 2, &c, sizeof c);
    }
  }
  for (; i < n; ++i) {
    double v = (x[i] - mean) * inv;
    if (g) v *= g[i];
    if (b) v += b[i];
    y[i] = static_cast<float>(v);
  }
}

// Scales the row in place, then writes exp(v - max) over the sum. For {0, ln 3} with scale 1 the
// exponentials are 1/3 and 1, the sum 4/3, and the result {0.25, 0.75}.
template <typename V>
PARLOWEN_INLINE void softmaxLanes(float* row, int64_t n, float scale) {
  constexpr int64_t w = lanes<V>;
  const float ninf = -INFINITY;
  V mx = V{} + ninf;
  int64_t i = 0;
  for (; i + w <= n; i += w) {
    const V v = load<V>(row + i) * scale;
    mx = v > mx ? v : mx;
    // The scaled values are written back, so the second pass reads them and not the input.
    store(row + i, v);
  }
  float m = ninf;
  // The per-lane maxima are folded into one value before the scalar tail joins in.
  for (int64_t l = 0; l < w; ++l) m = mx[l] > m ? mx[l] : m;
  for (; i < n; ++i) {
    row[i] *= scale;
    m = row[i] > m ? row[i] : m;
  }
  // Reached for an empty row and for one that is -inf throughout; both become zeros.
  if (m == ninf) {
    // An empty row may be a null pointer, which memset must not be given.
    std::fill(row, row + n, 0.0f);
    return;
  }
  using D = typename Lanes<V>::Doubles;
  D s0{}, s1{};
  const SoftmaxExp<V> e{m};
  i = 0;
  for (; i + w <= n; i += w) {
    const V r = e(load<V>(row + i));
    store(row + i, r);
    D lo, hi;
    widen(r, lo, hi);
    s0 += lo;
    s1 += hi;
  }
  double sum = sumLanes(s0 + s1);
  if (i < n) {
    const V r = e(loadPart<V>(row + i, n - i));
    storePart(row + i, r, n - i);
    // Only the real lanes are added; a padding zero would give exp(-m), which is not zero.
    for (int64_t l = 0; l < n - i; ++l) sum += r[l];
  }
  // Also catches a NaN sum, since NaN > 0 is false; the row then becomes all zeros.
  if (!(sum > 0)) {
    std::memset(row, 0, static_cast<size_t>(n) * sizeof(float));
    return;
  }
  const V inv = V{} + static_cast<float>(1.0 / sum);
  mapLanes<V>(row, row, n, Scaler<V>{inv});
}

// The target attribute makes the always-inlined templates compile to AVX-512 code here; these are
// reached only after `wide()` is true.
PARLOWEN_WIDE void reluWide(const float* x, float* y, int64_t n) { mapLanes<Floats16>(x, y, n, Reluer<Floats16>{}); }
PARLOWEN_WIDE void sigmoidWide(const float* x, float* y, int64_t n, bool times) {
  // Branching outside the loop gives each loop a constant flag, as in `binaryLanes`.
  if (times) mapLanes<Floats16>(x, y, n, Sigmoider<Floats16>{true});
  else mapLanes<Floats16>(x, y, n, Sigmoider<Floats16>{false});
}
PARLOWEN_WIDE void binaryWide(BinaryOp op, const float* x, const float* y, float* out, int64_t n) {
  binaryLanes<Floats16>(op, x, y, out, n);
}
PARLOWEN_WIDE void binaryScalarWide(BinaryOp op, const float* x, float s, float* out, int64_t n, bool first) {
  binaryScalarLanes<Floats16>(op, x, s, out, n, first);
}
PARLOWEN_WIDE void multiplyAddWide(float* y, const float* x, float a, int64_t n) { multiplyAddLanes<Floats16>(y, x, a, n); }
PARLOWEN_WIDE void layerNormWide(const float* x, float* y, int64_t n, double eps, const float* g, const float* b) {
  layerNormLanes<Floats16>(x, y, n, eps, g, b);
}
PARLOWEN_WIDE void softmaxWide(float* row, int64_t n, float scale) { softmaxLanes<Floats16>(row, n, scale); }

bool cpuIsWide() {
  // Worked out once, on first use, by a thread-safe static initialisation.
  static const bool yes = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq") &&
                          __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512bw") &&
                          __builtin_cpu_supports("fma");
  return yes;
}

// Relaxed: the flag orders no other memory, it only picks a path.
std::atomic<bool> wideAllowed{true};

bool wide() { return cpuIsWide() && wideAllowed.load(std::memory_order_relaxed); }

}  // namespace

// Returns whether the wide path will be taken from now on, which is false on a CPU without these
// features even when `allowed` is true.
bool useWideVectors(bool allowed) {
  wideAllowed = allowed;
  return cpuIsWide() && allowed;
}

void relu(const float* x, float* y, int64_t n) {
  // Returning the void call leaves the function as soon as the wide version has run.
  if (wide()) return reluWide(x, y, n);
  mapLanes<Floats4>(x, y, n, Reluer<Floats4>{});
}

void sigmoid(const float* x, float* y, int64_t n, bool times) {
  if (wide()) return sigmoidWide(x, y, n, times);
  if (times) mapLanes<Floats4>(x, y, n, Sigmoider<Floats4>{true});
  else mapLanes<Floats4>(x, y, n, Sigmoider<Floats4>{false});
}

void binary(BinaryOp op, const float* x, const float* y, float* out, int64_t n) {
  if (wide()) return binaryWide(op, x, y, out, n);
  binaryLanes<Floats4>(op, x, y, out, n);
}

void binaryScalar(BinaryOp op, const float* x, float s, float* out, int64_t n, bool scalarFirst) {
  if (wide()) return binaryScalarWide(op, x, s, out, n, scalarFirst);
  binaryScalarLanes<Floats4>(op, x, s, out, n, scalarFirst);
}

void multiplyAdd(float* y, const float* x, float a, int64_t n) {
  if (wide()) return multiplyAddWide(y, x, a, n);
  multiplyAddLanes<Floats4>(y, x, a, n);
}

void layerNormRow(const float* x, float* y, int64_t n, double eps, const float* gamma, const float* beta) {
  if (wide()) return layerNormWide(x, y, n, eps, gamma, beta);
  layerNormLanes<Floats4>(x, y, n, eps, gamma, beta);
}

void softmaxRow(float* row, int64_t n, float scale) {
  if (wide()) return softmaxWide(row, n, scale);
  softmaxLanes<Floats4>(row, n, scale);
}

}  // namespace platform::ml::mil::kernels

// Random values (random_uniform, random_normal, random_bernoulli,
// random_categorical). The generator is SplitMix64 used as a counter: draw
// k of a call is mix(key + (k + 1) · 0x9E3779B97F4A7C15), the key being
// the seed. A seed of 0 or more gives the same values on every run, on any
// number of threads; a negative seed (the default, -1) takes a fresh key
// from the system for each call.

#include "Platform/ML/MilOps.hpp"

#include <atomic>
#include <cmath>
#include <random>

namespace platform::ml::mil {

namespace {
namespace randomops {

constexpr uint64_t kGolden = 0x9E3779B97F4A7C15ull;
// A shape from the program asks for at most this many values.
constexpr int64_t kMaxRandomValues = int64_t{1} << 31;

uint64_t mix(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

struct Stream {
  uint64_t key = 0;
  uint64_t draw(uint64_t k) const { return mix(key + (k + 1) * kGolden); }
  /// Uniform in [0, 1) with 24 bits: exact in float32.
  float uniform(uint64_t k) const { return static_cast<float>(draw(k) >> 40) * 0x1p-24f; }
  /// Standard normal by Box-Muller: draws 2j and 2j + 1 give values 2j
  /// (cosine) and 2j + 1 (sine).
  double normal(uint64_t i) const {
    const uint64_t j = i / 2;
    const double u1 = static_cast<double>((draw(2 * j) >> 11) + 1) * 0x1p-53;  // (0, 1]
    const double u2 = static_cast<double>(draw(2 * j + 1) >> 11) * 0x1p-53;
    const double r = std::sqrt(-2.0 * std::log(u1)), a = 2.0 * M_PI * u2;
    return i % 2 == 0 ? r * std::cos(a) : r * std::sin(a);
  }
};

Stream stream(OpContext& c) {
  const int64_t seed = c.integer("seed", -1);
  if (seed >= 0) return Stream{static_cast<uint64_t>(seed)};
  static std::atomic<uint64_t> calls{0};
  static const uint64_t base = [] {
    std::random_device rd;
    return (static_cast<uint64_t>(rd()) << 32) ^ rd();
  }();
  return Stream{mix(base + calls.fetch_add(1) * kGolden)};
}

// The `shape` argument checked before anything is made from it.
Shape outputShape(OpContext& c) {
  const Tensor& s = c.tensor("shape");
  if (s.rank() != 1 || isFloat(s.dtype)) c.fail("shape must be a vector of integers");
  if (s.count() > 16) c.fail("a shape of rank " + std::to_string(s.count()) + " is not supported");
  Shape shape = s.ints();
  for (auto d : shape)
    if (d < 0) c.fail("negative extent in the shape " + describeShape(shape));
  const auto n = checkedElementCount(shape);
  if (!n || *n > kMaxRandomValues) c.fail("the shape " + describeShape(shape) + " is too large");
  c.checkShape(0, shape);
  return shape;
}

template <typename F>
void fill(OpContext& c, const Shape& shape, F value) {
  float* w;
  Tensor out = c.allocF32Uninitialised(0, shape, &w);
  parallelRanges(out.count(), 1 << 14, [&](int64_t b, int64_t e) {
    for (int64_t i = b; i < e; ++i) w[i] = value(static_cast<uint64_t>(i));
  });
  c.set(0, std::move(out));
}

void uniform(OpContext& c) {
  const Shape shape = outputShape(c);
  const float low = static_cast<float>(c.number("low", 0.0)), high = static_cast<float>(c.number("high", 1.0));
  const Stream s = stream(c);
  fill(c, shape, [&](uint64_t i) {
    const float v = low + (high - low) * s.uniform(i);
    // Rounding may reach the excluded upper bound.
    return high > low && v >= high ? std::nextafter(high, low) : v;
  });
}

void normal(OpContext& c) {
  const Shape shape = outputShape(c);
  const double mean = c.number("mean", 0.0), stddev = c.number("stddev", 1.0);
  const Stream s = stream(c);
  fill(c, shape, [&](uint64_t i) { return static_cast<float>(mean + stddev * s.normal(i)); });
}

void bernoulli(OpContext& c) {
  const Shape shape = outputShape(c);
  const float p = static_cast<float>(c.number("prob", 0.5));
  const Stream s = stream(c);
  fill(c, shape, [&](uint64_t i) { return s.uniform(i) < p ? 1.0f : 0.0f; });
}

// Each row of x [..., K] is a distribution (logits, or probabilities up to
// a factor) sampled `size` times; sample j of row r uses draw r · size + j.
void categorical(OpContext& c) {
  const Tensor& x = c.tensor("x");
  if (x.rank() < 1) c.fail("x must have at least one dimension");
  const std::string mode = c.string("mode", "logits");
  if (mode != "logits" && mode != "probs") c.fail("mode must be \"logits\" or \"probs\", not \"" + mode + "\"");
  const int64_t size = c.integer("size", 1);
  const int64_t k = x.shape.back();
  Shape shape = x.shape;
  shape.back() = size;
  const auto count = checkedElementCount(shape);
  if (size < 0 || !count || *count > kMaxRandomValues) c.fail("size " + std::to_string(size) + " is out of range");
  if (k == 0 && elementCount(shape) > 0) c.fail("cannot sample from an empty distribution");
  c.checkShape(0, shape);
  const Stream s = stream(c);
  std::vector<float> scratch;
  const float* xa = x.f32(scratch);
  float* w;
  Tensor out = c.allocF32Uninitialised(0, shape, &w);
  const int64_t rows = k ? x.count() / k : elementCount(Shape(x.shape.begin(), x.shape.end() - 1));
  std::vector<double> cum(static_cast<size_t>(k));
  for (int64_t r = 0; r < rows; ++r) {
    const float* p = xa + r * k;
    double top = -INFINITY, total = 0;
    if (mode == "logits")
      for (int64_t j = 0; j < k; ++j) top = std::max(top, static_cast<double>(p[j]));
    for (int64_t j = 0; j < k; ++j) {
      const double v = mode == "logits" ? std::exp(static_cast<double>(p[j]) - top) : std::max(0.0, static_cast<double>(p[j]));
      total += std::isfinite(v) ? v : 0.0;
      cum[static_cast<size_t>(j)] = total;
    }
    if (!(total > 0) && size > 0) c.fail("row " + std::to_string(r) + " is no distribution (its weights sum to " + std::to_string(total) + ")");
    for (int64_t j = 0; j < size; ++j) {
      const double u = static_cast<double>(s.draw(static_cast<uint64_t>(r * size + j)) >> 11) * 0x1p-53 * total;
      const auto at = std::upper_bound(cum.begin(), cum.end(), u) - cum.begin();
      w[r * size + j] = static_cast<float>(std::min<int64_t>(at, k - 1));
    }
  }
  c.set(0, std::move(out));
}

}  // namespace randomops
}  // namespace

void addRandomOps(OpTable& t) {
  t["random_uniform"] = {randomops::uniform, {"shape"}};
  t["random_normal"] = {randomops::normal, {"shape"}};
  t["random_bernoulli"] = {randomops::bernoulli, {"shape"}};
  t["random_categorical"] = {randomops::categorical, {"x"}};
}

}  // namespace platform::ml::mil

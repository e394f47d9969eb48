/*
 * Provides vector reductions, elementwise arithmetic and matrix products on doubles. dot and
 * squaredDistance are built as target clones, one of which is picked when the program loads. The
 * other loops are plain and single-accumulator. dgemm and dgemv handle empty shapes themselves and
 * otherwise call cblas, after blasOneThread has limited OpenBLAS to one thread on first use. Their
 * results then depend only on the calling thread's work.
 */
#include "Platform/DSP/DoubleVector.hpp"

#include <cblas.h>

#include <cmath>
#include <limits>

namespace platform::dsp {

namespace {

void blasOneThread() {
  // The static initializer runs once, even with several threads calling at the same time, before
  // the first product.
  static const bool configured = [] {
    openblas_set_num_threads(1);
    return true;
  }();
  (void)configured;
}

// Sizes and strides are passed as the library's integer type.
blasint blasSize(size_t v) { return static_cast<blasint>(v); }

}  // namespace

// The clones are picked by a resolver the dynamic loader runs before any
// sanitizer runtime starts; the thread sanitizer's instrumentation of that
// resolver crashes the program, so its builds keep the default code only.
#if defined(__SANITIZE_THREAD__)
#define PARLOWEN_DOUBLE_CLONES
#else
// One copy is built for each listed instruction set, and the best one the processor supports is
// chosen at load time.
#define PARLOWEN_DOUBLE_CLONES __attribute__((target_clones("avx512f", "avx2", "default")))
#endif

// Eight running sums, added up at the end: independent additions that the
// compiler lays into vector lanes (built for wide vectors too, chosen when
// the processor has them).
PARLOWEN_DOUBLE_CLONES double dot(const double* a, const double* b, size_t n) {
  // The eight partial sums are added in a different order from a single running sum, so the result
  // can differ from sum-like loops in the last bits.
  double acc[8] = {};
  size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (size_t l = 0; l < 8; ++l) acc[l] += a[i + l] * b[i + l];
  // Lanes are combined pairwise. For n = 11, eight products go through the lanes and the last
  // three go into the tail loop below.
  double total = ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
  for (; i < n; ++i) total += a[i] * b[i];
  return total;
}

// This reuses dot with the same array, so it gets the same cloned code.
double sumOfSquares(const double* a, size_t n) { return dot(a, a, n); }

PARLOWEN_DOUBLE_CLONES double squaredDistance(const double* a, const double* b,
                                                                                    size_t n) {
  double acc[8] = {};
  size_t i = 0;
  for (; i + 8 <= n; i += 8)
    for (size_t l = 0; l < 8; ++l) {
      const double d = a[i + l] - b[i + l];
      acc[l] += d * d;
    }
  double total = ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
  for (; i < n; ++i) {
    const double d = a[i] - b[i];
    total += d * d;
  }
  return total;
}

double sum(const double* a, size_t n) {
  double acc = 0;
  for (size_t i = 0; i < n; ++i) acc += a[i];
  return acc;
}

double maximum(const double* a, size_t n) {
  double best = -std::numeric_limits<double>::infinity();
  bool found = false;
  for (size_t i = 0; i < n; ++i) {
    if (std::isnan(a[i])) continue;
    // The first non-NaN value is taken even if it is -infinity.
    if (!found || a[i] > best) best = a[i];
    found = true;
  }
  // If every value is NaN, this returns a[0], a NaN; for n = 0 it returns -infinity.
  return found || n == 0 ? best : a[0];
}

void scale(const double* a, double s, double* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = a[i] * s;
}

void addScalar(const double* a, double s, double* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = a[i] + s;
}

void exp(const double* a, double* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = std::exp(a[i]);
}

void log(const double* a, double* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = std::log(a[i]);
}

void dgemm(bool transposeA, bool transposeB, size_t m, size_t n, size_t k, double alpha, const double* a, size_t lda,
           const double* b, size_t ldb, double beta, double* c, size_t ldc) {
  // An empty C has nothing to write.
  if (m == 0 || n == 0) return;
  // With k = 0 the product is zero, so C becomes beta * C; with beta = 0 it is set to 0 without
  // reading C, so NaNs already in C are cleared.
  if (k == 0) {
    for (size_t i = 0; i < m; ++i)
      for (size_t j = 0; j < n; ++j) c[i * ldc + j] = beta == 0 ? 0.0 : beta * c[i * ldc + j];
    return;
  }
  blasOneThread();
  cblas_dgemm(CblasRowMajor, transposeA ? CblasTrans : CblasNoTrans, transposeB ? CblasTrans : CblasNoTrans,
              blasSize(m), blasSize(n), blasSize(k), alpha, a, blasSize(lda), b, blasSize(ldb), beta, c,
              blasSize(ldc));
}

void dgemv(bool transposeA, size_t m, size_t n, double alpha, const double* a, size_t lda, const double* x,
           double beta, double* y) {
  // Transposed, y takes n values and x supplies m. With m = 3 and n = 5, that is five outputs from
  // three inputs.
  const size_t outputs = transposeA ? n : m, inputs = transposeA ? m : n;
  if (outputs == 0) return;
  if (inputs == 0) {
    for (size_t i = 0; i < outputs; ++i) y[i] = beta == 0 ? 0.0 : beta * y[i];
    return;
  }
  blasOneThread();
  // Increments of 1 mean x and y are read as contiguous arrays.
  cblas_dgemv(CblasRowMajor, transposeA ? CblasTrans : CblasNoTrans, blasSize(m), blasSize(n), alpha, a,
              blasSize(lda), x, 1, beta, y, 1);
}

}  // namespace platform::dsp

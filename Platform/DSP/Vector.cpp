#include "Platform/DSP/Vector.hpp"

#include <cblas.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>

namespace platform::dsp {

float dot(const float* a, const float* b, size_t n) {
  double acc = 0;
  for (size_t i = 0; i < n; ++i) acc += double(a[i]) * double(b[i]);
  return static_cast<float>(acc);
}

float sumOfSquares(const float* a, size_t n) { return dot(a, a, n); }

float sum(const float* a, size_t n) {
  double acc = 0;
  for (size_t i = 0; i < n; ++i) acc += a[i];
  return static_cast<float>(acc);
}

void scale(const float* a, float s, float* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = a[i] * s;
}

void add(const float* a, const float* b, float* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = a[i] + b[i];
}

void multiply(const float* a, const float* b, float* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = a[i] * b[i];
}

void fill(float value, float* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = value;
}

MaxWithIndex maxWithIndex(const float* a, ptrdiff_t stride, size_t n) {
  MaxWithIndex best{-std::numeric_limits<float>::infinity(), 0};
  bool found = false;
  for (size_t i = 0; i < n; ++i) {
    const float v = a[static_cast<ptrdiff_t>(i) * stride];
    if (std::isnan(v)) continue;
    // Strictly greater keeps the lowest index on ties.
    if (!found || v > best.value) {
      best = {v, i};
      found = true;
    }
  }
  if (!found && n > 0) best = {a[0], 0};
  return best;
}

MaxWithIndex maxWithIndex(const float* a, size_t n) { return maxWithIndex(a, 1, n); }

void exp(const float* a, float* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = std::exp(a[i]);
}

void log(const float* a, float* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = std::log(a[i]);
}

void stridedCopy(const float* src, ptrdiff_t srcStride, float* dst, ptrdiff_t dstStride, size_t n) {
  if (n == 0) return;
  if (srcStride == 1 && dstStride == 1) {
    if (src != dst) std::memmove(dst, src, n * sizeof(float));
    return;
  }
  if (srcStride > 0 && dstStride > 0 && srcStride <= INT_MAX && dstStride <= INT_MAX && n <= size_t(INT_MAX)) {
    cblas_scopy(static_cast<int>(n), src, static_cast<int>(srcStride), dst, static_cast<int>(dstStride));
    return;
  }
  for (size_t i = 0; i < n; ++i) dst[static_cast<ptrdiff_t>(i) * dstStride] = src[static_cast<ptrdiff_t>(i) * srcStride];
}

void sgemm(bool transposeA, bool transposeB, size_t m, size_t n, size_t k, float alpha,
           const float* a, size_t lda, const float* b, size_t ldb, float beta, float* c, size_t ldc) {
  if (m == 0 || n == 0) return;
  if (k == 0) {
    for (size_t i = 0; i < m; ++i)
      for (size_t j = 0; j < n; ++j) c[i * ldc + j] = beta == 0 ? 0.0f : beta * c[i * ldc + j];
    return;
  }
  cblas_sgemm(CblasRowMajor, transposeA ? CblasTrans : CblasNoTrans, transposeB ? CblasTrans : CblasNoTrans,
              static_cast<blasint>(m), static_cast<blasint>(n), static_cast<blasint>(k), alpha, a,
              static_cast<blasint>(lda), b, static_cast<blasint>(ldb), beta, c, static_cast<blasint>(ldc));
}

}  // namespace platform::dsp

#pragma once

#include <cstddef>

/// Vector and matrix arithmetic on double-precision floats, for the
/// clustering that needs it. Row-major throughout; products go through BLAS
/// on the calling thread.
namespace platform::dsp {

/// Sum of a[i] * b[i].
double dot(const double* a, const double* b, size_t n);
/// Sum of a[i] squared.
double sumOfSquares(const double* a, size_t n);
/// Sum of (a[i] - b[i]) squared.
double squaredDistance(const double* a, const double* b, size_t n);
/// Sum of a[i].
double sum(const double* a, size_t n);
/// The largest value (NaNs skipped unless all are NaN; -infinity for n = 0).
double maximum(const double* a, size_t n);
/// out[i] = a[i] * s (out may equal a).
void scale(const double* a, double s, double* out, size_t n);
/// out[i] = a[i] + s (out may equal a).
void addScalar(const double* a, double s, double* out, size_t n);
/// out[i] = e^a[i] and out[i] = ln a[i] (out may equal a).
void exp(const double* a, double* out, size_t n);
void log(const double* a, double* out, size_t n);

/// C = alpha * op(A) * op(B) + beta * C, op(A) of m x k and op(B) of k x n;
/// lda, ldb and ldc are the row strides of A, B and C as stored. With
/// beta = 0 the prior contents of C are never read.
void dgemm(bool transposeA, bool transposeB, size_t m, size_t n, size_t k, double alpha, const double* a, size_t lda,
           const double* b, size_t ldb, double beta, double* c, size_t ldc);

/// y = alpha * op(A) * x + beta * y, A of m x n as stored with row stride lda;
/// op(A) is A or its transpose (then x has m values and y n).
void dgemv(bool transposeA, size_t m, size_t n, double alpha, const double* a, size_t lda, const double* x,
           double beta, double* y);

}  // namespace platform::dsp

#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

/// Vector and matrix arithmetic on single-precision floats. Contiguous
/// operations take a count; strided ones take element strides that may be
/// any positive value.
namespace platform::dsp {

/// Sum of a[i] * b[i].
float dot(const float* a, const float* b, size_t n);
/// Sum of a[i] squared.
float sumOfSquares(const float* a, size_t n);
/// Sum of a[i].
float sum(const float* a, size_t n);
/// out[i] = a[i] * s (out may equal a).
void scale(const float* a, float s, float* out, size_t n);
/// out[i] = a[i] + b[i] and out[i] = a[i] * b[i] (out may equal either input).
void add(const float* a, const float* b, float* out, size_t n);
void multiply(const float* a, const float* b, float* out, size_t n);
/// out[i] = value.
void fill(float value, float* out, size_t n);

/// The largest value and its index; on ties the lowest index wins. NaNs are
/// never chosen unless every value is NaN. For n = 0 the result is
/// (-infinity, 0).
struct MaxWithIndex {
  float value;
  size_t index;
};
MaxWithIndex maxWithIndex(const float* a, size_t n);
/// Same over a strided vector: element i is a[i * stride].
MaxWithIndex maxWithIndex(const float* a, ptrdiff_t stride, size_t n);

/// out[i] = e^a[i] and out[i] = ln a[i] (out may equal a).
void exp(const float* a, float* out, size_t n);
void log(const float* a, float* out, size_t n);

/// dst[i * dstStride] = src[i * srcStride] for i < n (strides in elements;
/// a negative stride walks backwards from the given pointer).
void stridedCopy(const float* src, ptrdiff_t srcStride, float* dst, ptrdiff_t dstStride, size_t n);

/// out = the transpose of the row-major `rows` x `cols` matrix a, so
/// out[c * rows + r] = a[r * cols + c] (out must not overlap a).
void transpose(const float* a, size_t rows, size_t cols, float* out);

/// Row-major single-precision matrix product:
/// C = alpha * op(A) * op(B) + beta * C, with op(A) of m x k and op(B) of k x n.
/// lda, ldb and ldc are the row strides of A, B and C as stored.
///
/// Runs on the calling thread unless a `MatrixThreads` scope on that thread
/// allows more; then a large product is split by rows of C over up to that
/// many threads (the caller's and this layer's workers).
void sgemm(bool transposeA, bool transposeB, size_t m, size_t n, size_t k, float alpha,
           const float* a, size_t lda, const float* b, size_t ldb, float beta, float* c, size_t ldc);

/// Row-major matrix-vector product y = alpha * A * x + beta * y, A of m x n
/// with row stride lda; split by rows as `sgemm` is.
void sgemv(size_t m, size_t n, float alpha, const float* a, size_t lda, const float* x, float beta, float* y);

/// Runs body(begin, end) over [0, count) in consecutive ranges, on up to
/// `MatrixThreads::current()` threads (the caller's and the product
/// workers), returning when all have ended. Each range holds at least
/// `grain` items. The body runs with one thread allowed, so products inside
/// it do not split again. Exceptions thrown by the body are rethrown here
/// (the first one).
void parallelFor(size_t count, size_t grain, const std::function<void(size_t begin, size_t end)>& body);

/// Runs body(i) for every i < count on up to `MatrixThreads::current()`
/// threads, each index claimed by whichever thread is free first (for work
/// cut finer than the threads, so that a thread the system holds back costs
/// only its current item). The body runs with one thread allowed; the first
/// exception is rethrown after every item has ended.
void parallelForEach(size_t count, const std::function<void(size_t)>& body);

/// How many threads the matrix products of the calling thread may use, for
/// the life of the scope (scopes nest; the count is per thread, so scopes on
/// different threads never meet).
///
/// The BLAS library's own thread pool is set to one thread once, before the
/// first product: products that already run in parallel (one per worker)
/// then each run on their own thread, instead of handing their work to one
/// shared pool whose idle threads spin. A caller that runs one large product
/// at a time may allow more threads here.
class MatrixThreads {
 public:
  /// `count` below 1 counts as 1.
  explicit MatrixThreads(int count);
  ~MatrixThreads();
  MatrixThreads(const MatrixThreads&) = delete;
  MatrixThreads& operator=(const MatrixThreads&) = delete;

  /// The count in force on the calling thread: 1 outside every scope.
  static int current();

 private:
  int previous_;
};

}  // namespace platform::dsp

#pragma once

#include <cstddef>
#include <memory>

namespace platform::dsp {

/// y = x * Wᵀ (+ bias) for a fixed weight matrix W of n x k (row-major) and
/// any number of rows of x: the weights are laid out once, at construction,
/// in the blocked form the CPU's wide-vector product kernels read (oneDNN),
/// and the original may then be dropped. On CPUs without those kernels
/// `available()` is false and callers use `sgemm`.
class PackedProduct {
 public:
  /// Which side of the product the activations stand on: `rows` computes
  /// y = x * Wᵀ for rows of x (`multiply`); `columns` computes y = W * x for
  /// channels-first x of k rows (`multiplyColumns`), as a pointwise
  /// convolution does, without turning the activations around.
  enum class Side { rows, columns };

  /// Copies W. Throws std::runtime_error when the library refuses it.
  PackedProduct(const float* w, size_t n, size_t k, Side side = Side::rows);
  ~PackedProduct();
  PackedProduct(const PackedProduct&) = delete;
  PackedProduct& operator=(const PackedProduct&) = delete;

  size_t outputs() const { return n_; }
  size_t depth() const { return k_; }

  /// y [m, n] (row stride n) from x [m, k] (row stride k) and bias [n] (or
  /// null), on the threads `MatrixThreads` allows the calling thread. Safe
  /// to call from several threads at once. Throws std::runtime_error.
  void multiply(const float* x, size_t m, const float* bias, float* y) const;

  /// y [n, cols] (row stride cols) = W * x [k, cols] (row stride cols), plus
  /// bias [n] (or null) added to every column; for weights made with
  /// `Side::columns`. Same threads and guarantees as `multiply`.
  void multiplyColumns(const float* x, size_t cols, const float* bias, float* y) const;

  Side side() const { return side_; }

  /// Whether this CPU has the kernels that make packing pay (512-bit vectors).
  static bool available();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  size_t n_, k_;
  Side side_;
};

/// C [m, n] = A [m, k] (row stride lda) * B [k, n] (row stride ldb), or
/// * Bᵀ with B [n, k] when `transposeB`, on the wide-vector kernels and the
/// threads `MatrixThreads` allows. Only products large enough to gain run
/// there: returns false, with C untouched, when this CPU lacks the kernels
/// or the product is small (`sgemm` then serves). Throws std::runtime_error.
bool wideProduct(bool transposeB, size_t m, size_t n, size_t k, const float* a, size_t lda, const float* b, size_t ldb,
                 float* c, size_t ldc);

}  // namespace platform::dsp

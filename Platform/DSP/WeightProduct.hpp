#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace platform::dsp {

/// A constant weight matrix W [n, k] (row-major) in the form it is stored
/// in: float32, float16, or 8-bit integers with a scale and zero point per
/// row (W[r][c] = (q[r][c] - zeroPoint[r]) * scale[r]). It is read in place
/// (typically the mapped weight file): nothing is copied or laid out when it
/// is made, and its products convert small panels of it to float32 as they
/// go, each weight once per product. Products run on the threads
/// `MatrixThreads` allows the calling thread and are safe to call from
/// several threads at once.
class WeightMatrix {
 public:
  enum class Storage { float32, float16, int8, uint8 };

  /// `data` must stay valid while `keep` lives. For the 8-bit storages,
  /// `scale` and `zeroPoint` hold one value or one per row (an empty
  /// `zeroPoint` is zero); others ignore them. Throws std::invalid_argument
  /// when the parameters do not fit.
  WeightMatrix(Storage storage, const void* data, size_t n, size_t k, std::shared_ptr<const void> keep,
               std::vector<float> scale = {}, std::vector<float> zeroPoint = {});

  size_t outputs() const { return n_; }
  size_t depth() const { return k_; }
  Storage storage() const { return storage_; }
  /// Element (r, c) as a float (dequantised).
  float at(size_t r, size_t c) const;

  /// y [m, n] (row stride n) = x [m, k] (row stride k) * Wᵀ, plus bias [n]
  /// (or null) added to every row.
  void multiply(const float* x, size_t m, const float* bias, float* y) const;

  /// y [n, cols] (row stride cols) = W * x [k, cols] (row stride cols), plus
  /// bias [n] (or null) added along each row: a pointwise convolution on
  /// channels-first activations.
  void multiplyColumns(const float* x, size_t cols, const float* bias, float* y) const;

  /// Whether this CPU has the kernels (512-bit vectors with byte and word
  /// operations). Without them, callers widen the weights and use `sgemm`.
  static bool available();

 private:
  Storage storage_;
  const void* data_;
  size_t n_, k_;
  std::shared_ptr<const void> keep_;
  std::vector<float> scale_, scaledZero_;  ///< per row (or one); scaledZero = zeroPoint * scale
};

}  // namespace platform::dsp

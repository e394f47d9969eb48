#pragma once

#include <complex>
#include <cstddef>
#include <vector>

namespace platform::dsp {

/// Real-to-complex forward FFT of a fixed size (single precision).
///
/// Plans are made once per size and shared; `forward` may run on any number
/// of threads at once.
class RealFFT {
 public:
  explicit RealFFT(size_t size);
  size_t size() const { return size_; }
  /// Number of complex bins: size / 2 + 1.
  size_t bins() const { return size_ / 2 + 1; }

  /// Unnormalised forward transform of `size()` samples into `bins()` values.
  void forward(const float* input, std::complex<float>* output) const;
  std::vector<std::complex<float>> forward(const std::vector<float>& input) const;

 private:
  size_t size_;
  void* plan_;  // shared fftwf_plan owned by the plan cache
};

}  // namespace platform::dsp

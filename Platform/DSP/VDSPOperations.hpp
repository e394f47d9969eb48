#pragma once

#include <vector>

namespace platform::dsp {

/// Two whole-vector operations on single-precision floats, all arithmetic in
/// 32-bit floats.
struct VDSPOperations {
  /// `v` scaled to unit length: every element times 1 / max(‖v‖, 1e-12),
  /// the scale computed once. An empty vector comes back empty; a vector
  /// whose norm is NaN comes back all NaN.
  static std::vector<float> l2Normalize(const std::vector<float>& v);

  /// ln Σ exp(v[i]), computed as m + ln Σ exp(v[i] − m) with m the first
  /// element replaced only by a strictly larger later one (so a NaN first
  /// element stays and later NaNs never win). Empty gives −∞; all −∞ gives
  /// NaN.
  static float logSumExp(const std::vector<float>& v);
};

}  // namespace platform::dsp

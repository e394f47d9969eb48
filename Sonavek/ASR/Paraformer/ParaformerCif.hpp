#pragma once

#include <vector>

namespace sonavek {

/// Continuous integrate-and-fire: condenses encoder rows into one acoustic
/// embedding per output token.
struct ParaformerCif {
  /// Accumulates the rows' weights; whenever the running weight reaches 1.0
  /// the pending embedding (the weight-blended sum of the rows so far, the
  /// crossing row split between this token and the next) fires. At most one
  /// embedding fires per frame; after the last frame 0.45 is added and the
  /// pending embedding fires once more when that reaches 1.0. Rows are
  /// `D` wide (the first row's width, 512 without rows); missing weights or
  /// short rows count as zero. Single-precision throughout.
  static std::vector<std::vector<float>> integrateAndFire(const std::vector<std::vector<float>>& encRows,
                                                          const std::vector<float>& alphas);
};

}  // namespace sonavek

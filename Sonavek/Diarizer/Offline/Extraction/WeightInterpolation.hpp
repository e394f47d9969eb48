#pragma once

#include <cstdint>
#include <vector>

namespace sonavek {

/// Linear resampling of per-frame weights between two frame counts, with
/// sample centres at half-sample positions (as a linear resize without
/// corner alignment) and clamping at both ends instead of extrapolating.
namespace WeightInterpolation {

/// Coefficients for one pair of lengths, in single precision; one value
/// serves any number of inputs of `inputLength` values.
struct InterpolationCoefficients {
  std::vector<int64_t> lowerIndices;
  std::vector<int64_t> upperIndices;
  std::vector<float> lowerWeights;
  std::vector<float> upperWeights;
  /// The largest upper index; an input must hold more values than this.
  int64_t maxSourceIndex = 0;
  int64_t outputLength = 0;

  /// Both lengths are at least 1; a length below 1 gives coefficients that
  /// interpolate to an empty result.
  InterpolationCoefficients(int64_t inputLength, int64_t outputLength);

  /// `outputLength` values; empty for an empty input, and for an input too
  /// short for these coefficients (never read out of range).
  std::vector<float> interpolate(const std::vector<float>& input) const;
};

}  // namespace WeightInterpolation

}  // namespace sonavek

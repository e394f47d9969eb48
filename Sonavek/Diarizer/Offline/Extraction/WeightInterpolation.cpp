/*
 * Resamples per-frame weights to another frame count. The constructor works out, once, a pair of
 * source indices and weights for each output position; `interpolate` then applies them to any
 * number of inputs.
 */
#include "Sonavek/Diarizer/Offline/Extraction/WeightInterpolation.hpp"

#include <algorithm>
#include <cmath>

namespace sonavek::WeightInterpolation {

InterpolationCoefficients::InterpolationCoefficients(int64_t inputLength, int64_t outputLength) {
  // Leaves `outputLength` at 0, so `interpolate` returns empty.
  if (inputLength < 1 || outputLength < 1) return;
  this->outputLength = outputLength;
  const auto n = static_cast<size_t>(outputLength);
  lowerIndices.resize(n);
  upperIndices.resize(n);
  lowerWeights.resize(n);
  upperWeights.resize(n);
  const float scale = static_cast<float>(outputLength) / static_cast<float>(inputLength);
  const auto last = static_cast<float>(inputLength - 1);
  for (size_t i = 0; i < n; ++i) {
    // Worked example, 4 inputs to 2 outputs (scale 0.5): i = 0 gives position 0.5, so indices 0
    // and 1 with weights 0.5/0.5; i = 1 gives position 2.5, so indices 2 and 3.
    float position = (static_cast<float>(i) + 0.5f) / scale - 0.5f;
    if (position > last) position = last;
    if (position <= 0.0f) position = 0.0f;
    const auto lower = static_cast<int64_t>(std::floor(position));
    // At the clamped last position the upper index equals the lower one and its weight is 0.
    const int64_t upper = std::min(lower + 1, inputLength - 1);
    const float upperWeight = position - static_cast<float>(lower);
    lowerIndices[i] = lower;
    upperIndices[i] = upper;
    upperWeights[i] = upperWeight;
    lowerWeights[i] = 1.0f - upperWeight;
    maxSourceIndex = std::max(maxSourceIndex, upper);
  }
}

std::vector<float> InterpolationCoefficients::interpolate(const std::vector<float>& input) const {
  // An input of `maxSourceIndex` values or fewer returns empty instead of reading out of range.
  if (input.empty() || outputLength < 1 || static_cast<int64_t>(input.size()) <= maxSourceIndex) return {};
  std::vector<float> out(static_cast<size_t>(outputLength));
  for (size_t i = 0; i < out.size(); ++i) {
    const float low = input[static_cast<size_t>(lowerIndices[i])] * lowerWeights[i];
    const float high = input[static_cast<size_t>(upperIndices[i])] * upperWeights[i];
    out[i] = low + high;
  }
  return out;
}

}  // namespace sonavek::WeightInterpolation

#include "Platform/DSP/VDSPOperations.hpp"

#include "Platform/DSP/Vector.hpp"

#include <cmath>
#include <limits>

namespace platform::dsp {

std::vector<float> VDSPOperations::l2Normalize(const std::vector<float>& v) {
  if (v.empty()) return v;
  const float norm = std::sqrt(sumOfSquares(v.data(), v.size()));
  // A NaN norm fails the comparison and is used as the divisor, so the
  // result is all NaN rather than silently zero.
  constexpr float kMinNorm = 1e-12f;
  const float divisor = norm <= kMinNorm ? kMinNorm : norm;
  const float s = 1.0f / divisor;
  std::vector<float> out(v.size());
  scale(v.data(), s, out.data(), v.size());
  return out;
}

float VDSPOperations::logSumExp(const std::vector<float>& v) {
  if (v.empty()) return -std::numeric_limits<float>::infinity();
  float m = v[0];
  for (float x : v) {
    if (m < x) m = x;
  }
  std::vector<float> scratch(v.size());
  for (size_t i = 0; i < v.size(); ++i) scratch[i] = v[i] - m;
  exp(scratch.data(), scratch.data(), scratch.size());
  return m + std::log(sum(scratch.data(), scratch.size()));
}

}  // namespace platform::dsp

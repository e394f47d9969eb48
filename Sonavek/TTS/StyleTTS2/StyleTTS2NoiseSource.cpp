/*
 * Produces a reproducible stream of noise from a 64-bit `state`: the same starting state always
 * gives the same sequence. `nextUniform` advances the state and returns a double in [0, 1).
 * `nextGaussian` spends two uniforms per sample, and `nextGaussianArray` repeats it `count` times.
 */
#include "Sonavek/TTS/StyleTTS2/StyleTTS2NoiseSource.hpp"

#include "Sonavek/TTS/StyleTTS2/StyleTTS2Error.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

// Box-Muller is fixed in double precision operation by operation; this file
// is compiled with floating-point contraction off.

namespace sonavek {

double StyleTTS2NoiseSource::nextUniform() {
  // Advances the counter by a fixed increment, then mixes it with xor-shifts and multiplies.
  state += 0x9E3779B97F4A7C15ull;
  uint64_t z = state;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  z = z ^ (z >> 31);
  // The top 53 bits, scaled by 2^-53, give a double in [0, 1) that can be exactly 0.
  return static_cast<double>(z >> 11) * 0x1.0p-53;
}

float StyleTTS2NoiseSource::nextGaussian() {
  constexpr double smallestNormal = std::numeric_limits<double>::min();
  // The clamp keeps log(u1) finite when the uniform is 0.
  const double u1 = std::max(nextUniform(), smallestNormal);
  const double u2 = std::max(nextUniform(), smallestNormal);
  const double radius = std::sqrt(-2.0 * std::log(u1));
  const double angle = 6.283185307179586 * u2;
  // Only the cosine branch of Box–Muller is used. For example, u1 = 0.5 and u2 = 0.25 give radius
  // 1.177 and angle π/2, so the output is about 0.
  return static_cast<float>(radius * std::cos(angle));
}

std::vector<float> StyleTTS2NoiseSource::nextGaussianArray(int count) {
  // A count of 0 returns an empty vector; negative counts throw.
  if (count < 0)
    throw StyleTTS2Error::invalidTensorShape("nextGaussianArray", "a non-negative count", std::to_string(count));
  std::vector<float> out(static_cast<size_t>(count));
  for (auto& v : out) v = nextGaussian();
  return out;
}

}  // namespace sonavek

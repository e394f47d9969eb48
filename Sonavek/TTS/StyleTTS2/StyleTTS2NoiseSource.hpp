#pragma once

#include <cstdint>
#include <vector>

namespace sonavek {

/// Seeded Gaussian noise: SplitMix64 uniforms through Box-Muller (the cosine
/// branch only), two generator steps a value. Copies are independent
/// streams; a stream is fixed by its seed and how many values were drawn.
struct StyleTTS2NoiseSource {
  /// The state seed 0 stands for (an all-zero start is avoided).
  static constexpr uint64_t zeroSeedReplacement = 0xDEADBEEFCAFEBABEull;

  uint64_t state;

  explicit StyleTTS2NoiseSource(uint64_t seed) : state(seed == 0 ? zeroSeedReplacement : seed) {}

  float nextGaussian();
  /// `count` successive values. Throws `StyleTTS2Error::invalidTensorShape`
  /// for a negative count.
  std::vector<float> nextGaussianArray(int count);

  bool operator==(const StyleTTS2NoiseSource&) const = default;

 private:
  double nextUniform();
};

}  // namespace sonavek

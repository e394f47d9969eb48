/*
 * Seeds the four 64-bit state words by passing seed plus k times a fixed increment (k from 1 to 4)
 * through a mixing finaliser; next advances them with xoshiro256**, and nextBounded maps draws
 * into a range.
 */
#include "Sonavek/TTS/PocketTTS/SeededRNG.hpp"

#include <bit>

namespace sonavek {

SeededRNG::SeededRNG(std::uint64_t seed) {
  for (int k = 1; k <= 4; ++k) {
    std::uint64_t z = seed + static_cast<std::uint64_t>(k) * 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    state[static_cast<std::size_t>(k - 1)] = z ^ (z >> 31);
  }
}

std::uint64_t SeededRNG::next() {
  auto& s = state;
  // The output is taken from s[1] before the state is stirred.
  const std::uint64_t result = std::rotl(s[1] * 5, 7) * 9;
  const std::uint64_t t = s[1] << 17;
  s[2] ^= s[0];
  s[3] ^= s[1];
  s[1] ^= s[2];
  s[0] ^= s[3];
  s[2] ^= t;
  s[3] = std::rotl(s[3], 45);
  return result;
}

std::uint32_t SeededRNG::nextBounded(std::uint32_t bound) {
  std::uint64_t m = static_cast<std::uint64_t>(static_cast<std::uint32_t>(next())) * bound;
  // Rejection is only considered when the low 32 bits fall below bound, so most draws cost one
  // call to next.
  if (static_cast<std::uint32_t>(m) < bound) {
    const std::uint32_t t = static_cast<std::uint32_t>(-bound) % bound;  // (2^32 - bound) mod bound
    while (static_cast<std::uint32_t>(m) < t) {
      m = static_cast<std::uint64_t>(static_cast<std::uint32_t>(next())) * bound;
    }
  }
  return static_cast<std::uint32_t>(m >> 32);
}

}  // namespace sonavek

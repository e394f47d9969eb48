#pragma once

#include <array>
#include <cstdint>

namespace sonavek {

/// The per-stream random generator of the PocketTTS noise: xoshiro256**
/// seeded with four SplitMix64 outputs, so one seed always gives the same
/// audio. A plain value; one stream advances it from one task.
struct SeededRNG {
  std::array<std::uint64_t, 4> state{};

  explicit SeededRNG(std::uint64_t seed);
  std::uint64_t next();
  /// A uniform integer in [0, bound) by multiply and reject on the low 32
  /// bits of each draw (`bound` from 1 to 2^32 - 1).
  std::uint32_t nextBounded(std::uint32_t bound);

  bool operator==(const SeededRNG&) const = default;
};

}  // namespace sonavek

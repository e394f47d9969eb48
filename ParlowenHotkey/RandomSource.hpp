#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <random>

namespace parlowen {

/// Where the application's random draws come from, so tests can fix them.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  /// A value drawn uniformly from the closed range [`low`, `high`].
  virtual double uniform(double low, double high) = 0;
};

/// Draws from a generator seeded by the system's entropy source.
class SystemRandomSource final : public RandomSource {
 public:
  SystemRandomSource();
  explicit SystemRandomSource(uint64_t seed) : engine_(seed) {}
  double uniform(double low, double high) override;

 private:
  std::mutex m_;
  std::mt19937_64 engine_;
};

}  // namespace parlowen

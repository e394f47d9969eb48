#include "ParlowenHotkey/RandomSource.hpp"

namespace parlowen {

SystemRandomSource::SystemRandomSource() : engine_(std::random_device{}()) {}

double SystemRandomSource::uniform(double low, double high) {
  std::lock_guard lock(m_);
  // Both ends can be drawn: the ranges are closed.
  const double u = static_cast<double>(engine_()) / static_cast<double>(std::mt19937_64::max());
  return low + (high - low) * u;
}

}  // namespace parlowen

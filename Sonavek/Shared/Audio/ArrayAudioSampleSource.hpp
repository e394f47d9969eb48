/*
 * Keeps a whole signal in a vector and serves it as an AudioSampleSource: the count is the
 * vector's size, and each copy request goes through detail::copyClamped with the vector as its
 * source.
 */
#pragma once

#include "Sonavek/Shared/Audio/AudioSampleSource.hpp"

#include <vector>

namespace sonavek {

/// Samples held in memory.
struct ArrayAudioSampleSource final : AudioSampleSource {
  explicit ArrayAudioSampleSource(std::vector<float> samples) : samples(std::move(samples)) {}

  int64_t sampleCount() const override { return static_cast<int64_t>(samples.size()); }
  void copySamples(float* destination, int64_t offset, int64_t count) const override {
    detail::copyClamped(samples.data(), sampleCount(), destination, offset, count);
  }

  std::vector<float> samples;
};

}  // namespace sonavek

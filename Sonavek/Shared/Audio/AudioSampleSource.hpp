#pragma once

#include <cstdint>

namespace sonavek {

/// Read access to mono 32-bit float samples, whatever holds them.
class AudioSampleSource {
 public:
  virtual ~AudioSampleSource() = default;
  /// The number of samples available.
  virtual int64_t sampleCount() const = 0;
  /// Copies up to `count` samples from sample `offset` (a negative offset
  /// counts as 0) to the start of `destination`, which has room for `count`
  /// values. Only the samples that exist are copied; the rest of the
  /// destination is left as it was. Safe to call from several threads.
  virtual void copySamples(float* destination, int64_t offset, int64_t count) const = 0;
};

namespace detail {
/// The copy rule both sources follow.
void copyClamped(const float* source, int64_t sampleCount, float* destination, int64_t offset, int64_t count);
}  // namespace detail

}  // namespace sonavek

/*
 * Turns one fixed-length audio window into the encoder's two inputs: a per-band normalised log-mel
 * matrix and the number of its real frames. `features` takes a time-major flat mel array from the
 * shared mel engine, pads or trims it to totalFrames × nMels, and normalises each band over the
 * real frames only. It then transposes the result into a band-major [1, nMels, totalFrames] array
 * and pairs it with a one-element int32 length. The mel engine sits behind a shared pointer and is
 * used from a const method, so calls on one extractor must not overlap.
 */
#include "Sonavek/Unified/UnifiedMelExtractor.hpp"

#include "Sonavek/Shared/Audio/AudioMelSpectrogram.hpp"

#include <algorithm>
#include <cmath>

namespace sonavek {

using platform::ml::ArrayDataType;
using platform::ml::MultiArray;

// totalFrames follows from the hop of 160: 16000 samples give 16000 / 160 + 1 = 101 frames. The
// engine is built with 160 as well, and hopLength_ defaults to 160, so all three must change
// together.
UnifiedMelExtractor::UnifiedMelExtractor(int64_t melFeatures, int64_t windowSamples)
    : mel_(std::make_shared<AudioMelSpectrogram>(16000, static_cast<int>(melFeatures), 512, 160, 400, 0.97f, 1,
                                                 5.9604645e-08f, AudioMelSpectrogram::LogFloorMode::additive, false)),
      nMels_(melFeatures),
      windowSamples_(windowSamples),
      totalFrames_(windowSamples / 160 + 1) {}

void UnifiedMelExtractor::normalizePerFeature(std::vector<float>& x, int64_t nMels, int64_t frames,
                                              int64_t validFrames) {
  // With no real frames there is nothing to average over, and dividing by a count of 0 is avoided.
  if (validFrames < 1) {
    std::fill(x.begin(), x.end(), 0.0f);
    return;
  }
  // Time-major layout: all bands of frame t are contiguous, so element (t, m) is at t * nMels + m.
  const auto at = [&](int64_t t, int64_t m) -> float& { return x[static_cast<size_t>(t * nMels + m)]; };
  const float count = static_cast<float>(validFrames);
  // Unbiased variance divides by n − 1. A single frame would divide by 0, so it uses 1 instead:
  // its variance is 0, std is 1e-5, and the frame becomes (x − mean) / std = 0.
  const float divisor = validFrames > 1 ? static_cast<float>(validFrames - 1) : 1.0f;
  for (int64_t m = 0; m < nMels; ++m) {
    float sum = 0.0f;
    for (int64_t t = 0; t < validFrames; ++t) sum += at(t, m);
    const float mean = sum / count;
    float squares = 0.0f;
    for (int64_t t = 0; t < validFrames; ++t) {
      const float d = at(t, m) - mean;
      squares += d * d;
    }
    // Adding 1e-5 after the root keeps the divisor above 0 for a band that is constant over the
    // real frames.
    const float std = std::sqrt(squares / divisor) + 1e-5f;
    for (int64_t t = 0; t < validFrames; ++t) at(t, m) = (at(t, m) - mean) / std;
    // Padding frames past the real audio become 0, not normalised noise.
    for (int64_t t = validFrames; t < frames; ++t) at(t, m) = 0.0f;
  }
}

std::pair<MultiArray, MultiArray> UnifiedMelExtractor::features(std::span<const float> window,
                                                                int64_t validCount) const {
  auto flat = mel_->computeFlatTransposed(window, 0.0f, AudioMelSpectrogram::PaddingMode::center,
                                          static_cast<int>(totalFrames_));
  std::vector<float> values = std::move(flat.mel);
  // The engine may return more or fewer frames than totalFrames. Resizing trims the extra frames
  // or fills the missing ones with 0, so the indexing below stays in range.
  values.resize(static_cast<size_t>(totalFrames_ * nMels_), 0.0f);
  // Integer division drops a partial frame, and negative counts become 0. With validCount 8050,
  // for example, this gives 8050 / 160 = 50 frames, capped at totalFrames.
  const int64_t validFrames = std::min(totalFrames_, std::max<int64_t>(validCount, 0) / hopLength_);
  normalizePerFeature(values, nMels_, totalFrames_, validFrames);

  MultiArray mel({1, nMels_, totalFrames_}, ArrayDataType::float32);
  float* out = mel.data<float>();
  // Transposes to band-major by writing values[t * nMels + m] to out[m * totalFrames + t]. The
  // output is written as dense memory through its data pointer.
  for (int64_t t = 0; t < totalFrames_; ++t)
    for (int64_t m = 0; m < nMels_; ++m) out[m * totalFrames_ + t] = values[static_cast<size_t>(t * nMels_ + m)];
  MultiArray length({1}, ArrayDataType::int32);
  length.data<int32_t>()[0] = static_cast<int32_t>(validFrames);
  return {std::move(mel), std::move(length)};
}

}  // namespace sonavek

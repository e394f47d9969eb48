#pragma once

#include "Platform/ML/MultiArray.hpp"

#include <cstdint>
#include <memory>
#include <span>

namespace sonavek {

class AudioMelSpectrogram;

/// The Nemotron encoders' "mel" input of one chunk: the package's log-mel
/// (512-point FFT, 25 ms Hann window, 10 ms hop, pre-emphasis 0.97,
/// ln(energy + 2^-24)) as [1, nMels, frames] float32, without further
/// normalisation. A chunk of n ≥ 1 samples gives floor((n + 112) / 160) + 1
/// frames; an empty one a single frame of zeros. Copies share the engine's
/// scratch buffers: one extractor computes one chunk at a time.
class NemotronMelExtractor {
 public:
  explicit NemotronMelExtractor(int64_t melFeatures = 128);

  platform::ml::MultiArray melSpectrogram(std::span<const float> samples) const;

  int64_t nMels() const { return nMels_; }
  int64_t hopLength() const { return hopLength_; }

 private:
  std::shared_ptr<AudioMelSpectrogram> mel_;
  int64_t nMels_;
  int64_t hopLength_ = 160;
};

}  // namespace sonavek

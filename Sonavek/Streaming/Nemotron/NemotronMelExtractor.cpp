/*
 * Turns one chunk of samples into a [1, nMels, frames] float32 array by running the shared log-mel
 * engine and reordering its frame-major output into mel-major order.
 */
#include "Sonavek/Streaming/Nemotron/NemotronMelExtractor.hpp"

#include "Sonavek/Shared/Audio/AudioMelSpectrogram.hpp"

namespace sonavek {

NemotronMelExtractor::NemotronMelExtractor(int64_t melFeatures)
    : mel_(std::make_shared<AudioMelSpectrogram>(16000, static_cast<int>(melFeatures), 512, 160, 400, 0.97f, 1,
                                                 5.9604645e-08f, AudioMelSpectrogram::LogFloorMode::additive, false)),
      nMels_(melFeatures) {}

platform::ml::MultiArray NemotronMelExtractor::melSpectrogram(std::span<const float> samples) const {
  const auto flat = mel_->computeFlatTransposed(samples, 0.0f, AudioMelSpectrogram::PaddingMode::center, std::nullopt);
  // The frame count is at least 1 so the array shape stays valid; for an empty chunk that frame
  // reads past the buffer and is filled with zeros.
  const int64_t frames = std::max(1, flat.melLength);
  platform::ml::MultiArray out({1, nMels_, frames}, platform::ml::ArrayDataType::float32);
  float* dst = out.data<float>();
  const auto count = static_cast<int64_t>(flat.mel.size());
  for (int64_t t = 0; t < frames; ++t) {
    for (int64_t m = 0; m < nMels_; ++m) {
      const int64_t src = t * nMels_ + m;
      // The source is frame-major (t * nMels + m) and the destination mel-major (m * frames + t);
      // with 128 mels, frame 2 mel 5 reads flat[261] and writes dst[5 * frames + 2].
      dst[m * frames + t] = src < count ? flat.mel[static_cast<size_t>(src)] : 0.0f;
    }
  }
  return out;
}

}  // namespace sonavek

// The end-of-utterance fixture set: its tone bands read through the
// package's mel front end, and its encoder's caches carrying the context.

#include "tools/FixtureModels/EouFixture.hpp"
#include "tools/FixtureModels/ParakeetFixture.hpp"

#include "Sonavek/Shared/Audio/AudioMelSpectrogram.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/Model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

namespace {

namespace eou = fixtures::eou;
namespace tone = fixtures::parakeet;
using platform::ml::ArrayDataType;
using platform::ml::MultiArray;

sonavek::AudioMelSpectrogram packageMel() {
  return sonavek::AudioMelSpectrogram(16000, 128, 512, 160, 400, 0.97f, 1, 5.9604645e-8f,
                                      sonavek::AudioMelSpectrogram::LogFloorMode::additive, false);
}

TEST(EouFixture, EveryWordSoundsInItsOwnBandAndNoOtherWordsBand) {
  const auto bands = eou::wordBands();
  ASSERT_EQ(bands.size(), tone::toneWords().size());
  for (size_t a = 0; a < bands.size(); ++a)
    for (size_t b = a + 1; b < bands.size(); ++b) EXPECT_NE(bands[a], bands[b]);
  auto mel = packageMel();
  for (size_t w = 0; w < tone::toneWords().size(); ++w) {
    const auto samples = tone::renderWords({tone::toneWords()[w].text});
    // A chunk that starts inside the burst (frame 0 half-padded, a click from
    // the pre-emphasis at its first sample) and holds only burst.
    const size_t start = static_cast<size_t>(tone::burstStartFrame(0)) * tone::samplesPerFrame + 640;
    const std::vector<float> chunk(samples.begin() + static_cast<std::ptrdiff_t>(start),
                                   samples.begin() + static_cast<std::ptrdiff_t>(start + 2560));
    const auto flat = mel.computeFlat(chunk, 0.0f);
    for (size_t v = 0; v < bands.size(); ++v) {
      // Mean over the first four frames, as the 160 ms encoder reads them.
      double sum = 0;
      for (int f = 0; f < 4; ++f) sum += flat.mel[static_cast<size_t>(bands[v] * flat.numFrames + f)];
      const double mean = sum / 4;
      if (v == w) {
        EXPECT_GT(mean, eou::soundingThreshold + 2.5) << tone::toneWords()[w].text;
      } else {
        EXPECT_LT(mean, eou::soundingThreshold - 2.5) << tone::toneWords()[w].text << " in the band of "
                                                      << tone::toneWords()[v].text;
      }
    }
  }
}

}  // namespace

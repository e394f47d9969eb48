// The end-of-utterance fixture set: its tone bands read through the
// package's mel front end, and its encoder's caches carrying the context.

#include "tools/FixtureModels/EouFixture.hpp"
#include "tools/FixtureModels/ParakeetFixture.hpp"

#include "Sonavek/Shared/Audio/AudioMelSpectrogram.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/ML/FeatureProvider.hpp"
#include "Platform/ML/Model.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace {

namespace eou = fixtures::eou;
namespace tone = fixtures::parakeet;
using platform::ml::ArrayDataType;
using platform::ml::MultiArray;

// Built fresh for each use; the test reads its flat output as band-major rows of numFrames values
// each.
sonavek::AudioMelSpectrogram packageMel() {
  return sonavek::AudioMelSpectrogram(16000, 128, 512, 160, 400, 0.97f, 1, 5.9604645e-8f,
                                      sonavek::AudioMelSpectrogram::LogFloorMode::additive, false);
}

TEST(EouFixture, EveryWordSoundsInItsOwnBandAndNoOtherWordsBand) {
  const auto bands = eou::wordBands();
  ASSERT_EQ(bands.size(), tone::toneWords().size());
  // No two words may share a band, or a band could not tell them apart.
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
    // Each word is rendered alone, so any energy outside its own band comes from that word.
    const auto flat = mel.computeFlat(chunk, 0.0f);
    for (size_t v = 0; v < bands.size(); ++v) {
      // Mean over the first four frames, as the 160 ms encoder reads them.
      double sum = 0;
      // Element [band][frame] sits at band * numFrames + frame in the flat output.
      for (int f = 0; f < 4; ++f) sum += flat.mel[static_cast<size_t>(bands[v] * flat.numFrames + f)];
      const double mean = sum / 4;
      // The 2.5 margin on each side of the sounding threshold demands a clear on in the word's own
      // band and a clear off in every other.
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

namespace {

TEST(EouFixture, PauseRendersASilentWordSlot) {
  // "pause" takes a whole word slot, so the rendering is as long as three real words.
  const auto words = tone::renderWords({"one", "pause", "two"});
  EXPECT_EQ(words.size(), tone::renderWords({"one", "two", "three"}).size());
  // A slot is one word's burst frames plus its gap frames, in samples.
  const size_t slot = static_cast<size_t>(tone::samplesPerFrame) * (tone::burstFrames + tone::gapFrames);
  const size_t pauseStart = static_cast<size_t>(tone::burstStartFrame(1)) * tone::samplesPerFrame;
  for (size_t i = pauseStart; i < pauseStart + slot; ++i) ASSERT_EQ(words[i], 0.0f) << i;
  const size_t twoStart = static_cast<size_t>(tone::burstStartFrame(2)) * tone::samplesPerFrame;
  float peak = 0;
  // Only the first half of the next slot is scanned; a peak above 0.4 there shows the word after
  // the pause still sounds in its own slot.
  for (size_t i = twoStart; i < twoStart + slot / 2; ++i) peak = std::max(peak, std::fabs(words[i]));
  EXPECT_GT(peak, 0.4f);
}

TEST(EouFixture, CommandWritesTheSetWithTheRequiredNames) {
  const auto folder = platform::paths::temporaryDirectory() / ("eou-command-" + platform::uuidString());
  // The 1280ms chunk size must write the streaming encoder, the decoder, both joint models and the
  // vocabulary.
  EXPECT_EQ(eou::runCommand({"eou", "1280ms", folder.string()}), 0);
  for (const char* name : {"streaming_encoder.mlmodelc", "decoder.mlmodelc", "joint_decision.mlmodelc",
                           "decoder_joint_decision_fused.mlmodelc", "vocab.json"}) {
    EXPECT_TRUE(std::filesystem::exists(folder / name)) << name;
  }
  const auto encoder = platform::ml::Model::load(folder / "streaming_encoder.mlmodelc");
  const auto& inputs = encoder->modelDescription().inputs;
  // An input that is missing yields an empty shape, so it fails the comparison below instead of
  // stopping the test.
  const auto shapeOf = [&](const std::string& name) {
    for (const auto& f : inputs)
      if (f.name == name) return f.shape;
    return platform::ml::Shape{};
  };
  EXPECT_EQ(shapeOf("audio_signal"), (platform::ml::Shape{1, 128, 129}));
  EXPECT_EQ(shapeOf("pre_cache"), (platform::ml::Shape{1, 128, 16}));
  EXPECT_EQ(shapeOf("cache_last_channel"), (platform::ml::Shape{17, 1, 70, 512}));
  EXPECT_EQ(shapeOf("cache_last_time"), (platform::ml::Shape{17, 1, 512, 8}));
  EXPECT_EQ(shapeOf("cache_last_channel_len"), (platform::ml::Shape{1}));
  // A chunk size the command does not know is a usage error with status 2; a command that is not
  // eou gives no value at all.
  EXPECT_EQ(eou::runCommand({"eou", "999ms", folder.string()}), 2);
  EXPECT_FALSE(eou::runCommand({"parakeet"}).has_value());
  std::filesystem::remove_all(folder);
}

}  // namespace

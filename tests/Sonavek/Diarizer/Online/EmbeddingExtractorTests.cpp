#include "Sonavek/Diarizer/Online/EmbeddingExtractor.hpp"

#include "Platform/Core/Environment.hpp"
#include "tools/FixtureModels/ModelBuilder.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace sonavek;
using platform::ml::ArrayDataType;

namespace {

constexpr int64_t kProbeFrames = 128;
constexpr int64_t kSeam = 80000;

// An embedding model that shows what it was fed: the embedding of a row is
// its 128 mask values followed by the 128 waveform samples around sample
// 80000 (where five seconds of audio are tiled onto themselves).
std::shared_ptr<platform::ml::Model> probeEmbedder(const std::string& name, int64_t outputWidth = 256,
                                                   bool withOutput = true) {
  fixtures::ModelBuilder b(name);
  b.input("waveform", ArrayDataType::float32, {3, 160000});
  b.input("mask", ArrayDataType::float32, {3, kProbeFrames});
  b.op("slice", {"waveform"}, {"around"},
       {{"axis", int64_t{1}}, {"begin", kSeam - 64}, {"end", kSeam + 64}});
  b.op("concat", {"mask", "around"}, {"both"}, {{"axis", int64_t{1}}});
  b.op("slice", {"both"}, {"embedding"}, {{"axis", int64_t{1}}, {"begin", int64_t{0}}, {"end", outputWidth}});
  if (withOutput) {
    b.output("embedding", ArrayDataType::float32, {3, outputWidth});
  } else {
    b.op("identity", {"both"}, {"other"});
    b.output("other", ArrayDataType::float32, {3, 256});
  }
  return platform::ml::Model::load(b.writeCompiled(platform::paths::temporaryDirectory() / "embedders"));
}

std::vector<float> ramp(size_t n, float from = 1.0f) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = from + static_cast<float>(i);
  return v;
}

}  // namespace

TEST(EmbeddingExtractor, TilesAudioAndMaskOfAShortChunk) {
  EmbeddingExtractor extractor(probeEmbedder("ProbeEmbedder"));
  const auto audio = ramp(80000);  // five seconds
  const auto mask = ramp(kProbeFrames, 100.0f);
  const auto out = extractor.getEmbeddings(audio, {mask}, 10.0f);
  ASSERT_EQ(out.size(), 1u);
  ASSERT_EQ(out[0].size(), 256u);
  // C = (128 × 80000 + 80000) ÷ 160000 = 64 mask values, then those 64 again.
  for (size_t i = 0; i < 128; ++i) EXPECT_EQ(out[0][i], mask[i % 64]) << i;
  // The audio runs up to the seam and starts over behind it.
  for (size_t i = 0; i < 64; ++i) EXPECT_EQ(out[0][128 + i], audio[80000 - 64 + i]) << i;
  for (size_t i = 0; i < 64; ++i) EXPECT_EQ(out[0][192 + i], audio[i]) << i;
}

TEST(EmbeddingExtractor, LongAudioAndEmptyAudio) {
  EmbeddingExtractor extractor(probeEmbedder("ProbeEmbedderLong"));
  const auto mask = ramp(kProbeFrames);
  // 200000 samples: the first row holds the first 160000, no tiling, C = F.
  const auto longAudio = ramp(200000);
  const auto out = extractor.getEmbeddings(longAudio, {mask}, 0.0f)[0];
  for (size_t i = 0; i < 128; ++i) EXPECT_EQ(out[i], mask[i]);
  for (size_t i = 0; i < 128; ++i) EXPECT_EQ(out[128 + i], longAudio[80000 - 64 + i]);
  // Empty audio: the waveform stays zero and C = 0, so the mask goes in as zeros.
  const auto silent = extractor.getEmbeddings({}, {mask}, 0.0f)[0];
  EXPECT_EQ(silent, std::vector<float>(256, 0.0f));
}

TEST(EmbeddingExtractor, ThresholdAndOutputsThatGiveZeros) {
  EmbeddingExtractor extractor(probeEmbedder("ProbeEmbedderThreshold"));
  EXPECT_TRUE(extractor.getEmbeddings(ramp(1000), {}, 10.0f).empty());
  std::vector<float> nine(kProbeFrames, 0.0f), ten(kProbeFrames, 0.0f);
  for (int i = 0; i < 9; ++i) nine[size_t(i)] = 1.0f;
  for (int i = 0; i < 10; ++i) ten[size_t(i)] = 1.0f;
  const auto audio = std::vector<float>(160000, 0.25f);
  const auto out = extractor.getEmbeddings(audio, {nine, ten, nine}, 10.0f);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0], std::vector<float>(256, 0.0f));
  EXPECT_EQ(out[2], std::vector<float>(256, 0.0f));
  EXPECT_EQ(std::vector<float>(out[1].begin(), out[1].begin() + 128), ten);
  EXPECT_EQ(out[1][200], 0.25f);

  // No "embedding" output, or one too small for 256 values: zeros.
  EmbeddingExtractor missing(probeEmbedder("ProbeEmbedderMissing", 256, false));
  EXPECT_EQ(missing.getEmbeddings(audio, {ten}, 10.0f)[0], std::vector<float>(256, 0.0f));
  EmbeddingExtractor narrow(probeEmbedder("ProbeEmbedderNarrow", 50));  // 150 values in all
  EXPECT_EQ(narrow.getEmbeddings(audio, {ten}, 10.0f)[0], std::vector<float>(256, 0.0f));
}

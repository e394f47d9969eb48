// The real-size Parakeet v2 writer, with one encoder block instead of 24
// (the widths are the real ones; the full set is for benchmarks only).

#include "tools/FixtureModels/ParakeetRealSizeFixture.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Files.hpp"
#include "Platform/ML/Model.hpp"
#include "Sonavek/ASR/Parakeet/ASRConfig.hpp"
#include "Sonavek/ASR/Parakeet/AsrManager.hpp"
#include "Sonavek/ASR/Parakeet/AsrModels.hpp"
#include "Sonavek/ASR/Parakeet/TDT/Decoder/TdtDecoderState.hpp"
#include "Sonavek/Shared/Catalogue/Repo.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace fs = std::filesystem;
namespace realsize = fixtures::parakeet::realsize;
using platform::ml::ArrayDataType;
using platform::ml::MultiArray;

namespace {

// Counts matches, including overlapping ones, because each search restarts one character past the
// previous hit.
size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// Returns true for an empty array, and false at the first NaN or infinity.
bool allFinite(const MultiArray& a) {
  for (int64_t i = 0; i < a.count(); ++i)
    if (!std::isfinite(a.value(i))) return false;
  return true;
}

/// One set for the suite: writing it costs about a second.
class ParakeetRealSizeFixtureTest : public ::testing::Test {
 protected:
  // Runs once before the suite, so every test shares one written set. summary_ keeps the parameter
  // counts the writer reports, which the first test checks.
  static void SetUpTestSuite() {
    base_ = new fs::path(platform::paths::temporaryDirectory() / "real-size-one-block");
    summary_ = realsize::writeModelSet(folder(), {1, 7});
  }
  static void TearDownTestSuite() {
    std::error_code ec;
    // The error_code overload of remove_all is used, so a failed removal is ignored instead of
    // throwing during teardown.
    fs::remove_all(*base_, ec);
    delete base_;
  }
  // The set lives in the folder named for the v2 repository, under the suite's base path.
  static fs::path folder() { return *base_ / sonavek::folderName(sonavek::Repo::parakeetV2); }
  static realsize::Summary summary_;

 private:
  static fs::path* base_;
};

realsize::Summary ParakeetRealSizeFixtureTest::summary_;
fs::path* ParakeetRealSizeFixtureTest::base_ = nullptr;

}  // namespace

TEST_F(ParakeetRealSizeFixtureTest, ParameterCountsAreTheRecognisersAndTheWriterAgreesWithThem) {
  // The benchmark encoder of bench/ml has the same shape.
  EXPECT_EQ(realsize::encoderParameterCount(24), 584156160);
  // The writer's reported encoder count must equal the formula for a single block.
  EXPECT_EQ(summary_.encoderParameters, realsize::encoderParameterCount(1));
  // Embedding of 1024 tokens and the blank, two LSTM layers of 640.
  EXPECT_EQ(summary_.decoderParameters, 1025 * 640 + 2 * (2 * 2560 * 640 + 2560));
  // Both projections to 640, then 1025 token and 5 duration logits.
  EXPECT_EQ(summary_.jointParameters, (640 * 1024 + 640) + (640 * 640 + 640) + (1030 * 640 + 1030));
}

TEST_F(ParakeetRealSizeFixtureTest, EncoderProductsAreStoredAsInt8WithAScalePerOutputChannel) {
  const std::string program = platform::files::readText(folder() / "Encoder.mlmodelc" / "model.mil");
  // One block: its two feed-forward modules (2 products each), four attention
  // products and two pointwise convolutions; and the subsampling's output.
  EXPECT_EQ(occurrences(program, "= constexpr_affine_dequantize("), 11u);
  // Every dequantize names axis 0, which gives one scale per output channel.
  EXPECT_EQ(occurrences(program, "axis = int32(0))"), 11u);
  // Half-precision products would need twice the bytes.
  const auto bytes = fs::file_size(folder() / "Encoder.mlmodelc" / "weights" / "weight.bin");
  // The weight file must hold between 1.0 and 1.1 bytes per encoder parameter.
  EXPECT_LT(static_cast<double>(bytes), 1.1 * static_cast<double>(summary_.encoderParameters));
  EXPECT_GT(static_cast<double>(bytes), 1.0 * static_cast<double>(summary_.encoderParameters));
}

TEST_F(ParakeetRealSizeFixtureTest, TheSetLoadsAndEachModelGivesTheShapesTheDecoderReads) {
  // Loads the set as the package does for v2 with an int8 encoder. All four models must be
  // present.
  const auto models = sonavek::AsrModels::load(folder(), std::nullopt, sonavek::AsrModelVersion::v2,
                                               sonavek::ParakeetEncoderPrecision::int8);
  ASSERT_TRUE(models.encoder && models.preprocessor && models.decoder && models.joint);

  // 15 s of quiet noise, the window the package always hands in.
  MultiArray audio({1, 240000}, ArrayDataType::float32);
  // The phase is scrambled by i*i mod 1009. i*i stays far inside int64, reaching about 5.8e10 at
  // 240000.
  for (int64_t i = 0; i < audio.count(); ++i) audio.setValue(i, 0.01 * std::sin(0.37 * double(i * i % 1009)));
  MultiArray length({1}, ArrayDataType::int32);
  length.setValue(0, 240000);
  platform::ml::DictionaryFeatureProvider in;
  in.set("audio_signal", platform::ml::FeatureValue(audio));
  in.set("audio_length", platform::ml::FeatureValue(length));
  const auto mel = models.preprocessor->prediction(in);
  // 240000 samples give 1501 mel frames of 128 bins. The encoder's 188 frames are 1501 / 8 rounded
  // up.
  EXPECT_EQ(mel.multiArray("mel")->shape(), (platform::ml::Shape{1, 128, 1501}));
  const auto encoded = models.encoder->prediction(mel);
  const MultiArray encoder = *encoded.multiArray("encoder");
  EXPECT_EQ(encoder.shape(), (platform::ml::Shape{1, 1024, 188}));
  EXPECT_EQ(encoded.multiArray("encoder_length")->value(0), 188);
  EXPECT_TRUE(allFinite(encoder));

  // The state has two layers, matching the leading dimension 2 of h_out and c_out.
  auto state = sonavek::TdtDecoderState::make(2);
  MultiArray token({1, 1}, ArrayDataType::int32), one({1}, ArrayDataType::int32);
  // Token 1024 is the blank, which is the 1025th embedding row.
  token.setValue(0, 1024);
  one.setValue(0, 1);
  platform::ml::DictionaryFeatureProvider step;
  step.set("targets", platform::ml::FeatureValue(token));
  step.set("target_length", platform::ml::FeatureValue(one));
  step.set("h_in", platform::ml::FeatureValue(state.hiddenState));
  step.set("c_in", platform::ml::FeatureValue(state.cellState));
  const auto decoded = models.decoder->prediction(step);
  EXPECT_EQ(decoded.multiArray("decoder")->shape(), (platform::ml::Shape{1, 640, 1}));
  EXPECT_EQ(decoded.multiArray("h_out")->shape(), (platform::ml::Shape{2, 1, 640}));
  EXPECT_EQ(decoded.multiArray("c_out")->shape(), (platform::ml::Shape{2, 1, 640}));
  // The recurrent state moves (a cell of zero weights would not).
  EXPECT_GT(std::fabs(decoded.multiArray("c_out")->value(700)), 0.0);

  MultiArray frame({1, 1024, 1}, ArrayDataType::float32);
  // Takes encoder frame 5. In the [1, 1024, 188] layout, element (h, t) sits at h*188 + t.
  for (int64_t h = 0; h < 1024; ++h) frame.setValue(h, encoder.value(h * 188 + 5));
  platform::ml::DictionaryFeatureProvider joint;
  joint.set("encoder_step", platform::ml::FeatureValue(frame));
  joint.set("decoder_step", platform::ml::FeatureValue(*decoded.multiArray("decoder")));
  const auto decision = models.joint->prediction(joint);
  const double id = decision.multiArray("token_id")->value(0);
  const double p = decision.multiArray("token_prob")->value(0);
  const double duration = decision.multiArray("duration")->value(0);
  // The id is one of 1024 tokens or the blank. The duration indexes five logits, so it runs from 0
  // to 4, and the probability must lie in (0, 1].
  EXPECT_GE(id, 0);
  EXPECT_LE(id, 1024);
  EXPECT_GT(p, 0.0);
  EXPECT_LE(p, 1.0);
  EXPECT_GE(duration, 0);
  EXPECT_LE(duration, 4);
  EXPECT_EQ(models.vocabulary.size(), 1024u);
}

TEST_F(ParakeetRealSizeFixtureTest, ThePackageTranscribesWithIt) {
  auto models = sonavek::AsrModels::load(folder(), std::nullopt, sonavek::AsrModelVersion::v2,
                                         sonavek::ParakeetEncoderPrecision::int8);
  sonavek::AsrManager manager(sonavek::ASRConfig::defaultConfig(), std::move(models));
  // 32000 samples at 16 kHz make 2 s, the duration the transcription must report.
  std::vector<float> samples(32000);
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = 0.2f * std::sin(0.05f * static_cast<float>(i));
  auto state = sonavek::TdtDecoderState::make(2);
  const auto result = manager.transcribe(samples, state, std::nullopt);
  EXPECT_DOUBLE_EQ(result.duration, 2.0);
}

TEST(ParakeetRealSizeCommandTest, WritesTheSetAndRefusesBadArguments) {
  const fs::path dir = platform::paths::temporaryDirectory() / "real-size-cli";
  // --blocks 0 is accepted and must still write all four models and the vocabulary.
  EXPECT_EQ(realsize::runCommand({"parakeet-real-size", dir.string(), "--blocks", "0"}), 0);
  for (const char* f : {"Preprocessor.mlmodelc", "Encoder.mlmodelc", "Decoder.mlmodelc", "JointDecision.mlmodelc"})
    EXPECT_TRUE(fs::exists(dir / f / "model.mil")) << f;
  EXPECT_TRUE(fs::exists(dir / "parakeet_vocab.json"));
  // No .partial weight file may remain after a successful write.
  EXPECT_FALSE(fs::exists(dir / "Encoder.mlmodelc" / "weights" / "weight.bin.partial"));

  const std::vector<std::vector<std::string>> usageErrors{
      {"parakeet-real-size"},
      {"parakeet-real-size", dir.string(), "--blocks"},
      {"parakeet-real-size", dir.string(), "--blocks", "two"},
      {"parakeet-real-size", dir.string(), "--blocks", "2x"},
      {"parakeet-real-size", dir.string(), "--layers", "2"},
      // Counts outside 0 to 64 are wrong arguments too, refused before writing.
      {"parakeet-real-size", dir.string(), "--blocks", "65"},
      {"parakeet-real-size", dir.string(), "--blocks", "-1"},
  };
  // Each usage error gives status 2. args.back() names the failing case in the test output.
  for (const auto& args : usageErrors) EXPECT_EQ(realsize::runCommand(args), 2) << args.back();
  // A command owned by another fixture, or no arguments at all, gives an empty optional.
  EXPECT_FALSE(realsize::runCommand({"parakeet", "v2", dir.string()}).has_value());
  EXPECT_FALSE(realsize::runCommand({}).has_value());
  std::error_code ec;
  fs::remove_all(dir, ec);
}

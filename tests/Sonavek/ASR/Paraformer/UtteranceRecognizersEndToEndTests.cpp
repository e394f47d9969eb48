// Paraformer and SenseVoice end to end on the tone-language fixture sets:
// served by the fake hub, loaded through the managers' `load`, and rendered
// word sequences transcribed from WAV files for every precision.

#include "Sonavek/ASR/Paraformer/ParaformerManager.hpp"
#include "Sonavek/ASR/Paraformer/ParaformerModels.hpp"
#include "Sonavek/ASR/SenseVoice/SenseVoiceManager.hpp"
#include "Sonavek/ASR/SenseVoice/SenseVoiceModels.hpp"
#include "Sonavek/Shared/Catalogue/Repo.hpp"
#include "tests/Sonavek/Shared/Download/HubTestFixture.hpp"
#include "tests/support/AudioFiles.hpp"
#include "tools/FixtureModels/ParakeetFixture.hpp"
#include "tools/FixtureModels/UtteranceFixtures.hpp"

#include "Platform/ML/FeatureProvider.hpp"

#include <gmock/gmock.h>

#include <random>
#include <set>

namespace sonavek {
namespace {

namespace fs = std::filesystem;
namespace utterancefx = fixtures::utterance;
using platform::ml::ArrayDataType;
using platform::ml::DictionaryFeatureProvider;
using platform::ml::MultiArray;

// Draws count words uniformly, with replacement, from the fixture vocabulary; the distribution
// spans every index from 0 to size-1 inclusive, and the caller's seeded engine makes each test's
// sequences the same on every run. A count of zero gives an empty list.
std::vector<std::string> utteranceRandomWords(std::mt19937& rng, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    out.push_back(utterancefx::words()[std::uniform_int_distribution<size_t>(0, utterancefx::words().size() - 1)(rng)].text);
  }
  return out;
}

// Renders the words as mono samples at the renderer's default rate and writes them to a new
// temporary WAV, so each call yields its own file; an empty list renders no words, which the tests
// use as a silent recording.
fs::path utteranceWav(const std::vector<std::string>& words) {
  const fs::path path = testaudio::tempPath("utterance", ".wav");
  fixtures::parakeet::writeWav(path, utterancefx::render(words));
  return path;
}

/// The same words at 44.1 kHz in two channels (the right one a little quieter).
fs::path utteranceStereoWav(const std::vector<std::string>& words) {
  const auto mono = utterancefx::render(words, 44100);
  // The frame callback gets the sample index and channel: channel 0 keeps the mono sample and any
  // other channel gets 0.8 of it, so to match the mono result the recognisers have to handle both
  // the second channel and the 44.1 kHz rate.
  return testaudio::writeFile(
      testaudio::frames(mono.size(), 2, [&](size_t i, uint32_t c) { return mono[i] * (c == 0 ? 1.0f : 0.8f); }), 2,
      44100);
}

class UtteranceEndToEnd : public testkit::HubTest {
 protected:
  // Deletes both recognisers' model directories after every test, so a set downloaded in one test
  // cannot make a later test find it already complete; the error_code overload keeps a missing
  // directory from throwing, and the base teardown runs last.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(ParaformerModels::modelsDirectory(), ec);
    fs::remove_all(SenseVoiceModels::modelsDirectory(), ec);
    HubTest::TearDown();
  }
};

TEST_F(UtteranceEndToEnd, FrontEndHearsScaledBurstsOnTheirFramesOnly) {
  const fs::path folder = root / "paraformer";
  utterancefx::writeParaformerSet(folder);
  const auto models = ParaformerModels::load(folder, ParaformerPrecision::fp16);
  const std::vector<std::string> words = {"ni", "shan", "ni"};
  const auto audio = utterancefx::render(words);
  // Runs one scaled copy of the audio through the three models by hand: the preprocessor's
  // features are zero-padded into a fixed 128-frame speech input, speech_lengths tells the encoder
  // how many frames are real, and only the alphas of those real frames are returned, so padding
  // never shows up in the checks.
  const auto alphasOf = [&](float scale) {
    std::vector<float> scaled = audio;
    for (auto& s : scaled) s *= scale;
    MultiArray waveform({1, static_cast<int64_t>(scaled.size())}, ArrayDataType::float32);
    std::copy(scaled.begin(), scaled.end(), waveform.data<float>());
    auto features = *models.preprocessor->prediction(DictionaryFeatureProvider::fromArrays({{"waveform", waveform}}))
                         .multiArray("features");
    // One feature frame per 960 samples plus one, e.g. 19,200 samples give 21 frames; the shape is
    // checked on every call, scaled or not.
    EXPECT_EQ(features.shape(), (platform::ml::Shape{1, static_cast<int64_t>(audio.size() / 960 + 1), 560}));
    MultiArray speech({1, 128, 560}, ArrayDataType::float32);
    speech.fill(0);
    std::copy_n(features.data<float>(), features.count(), speech.data<float>());
    MultiArray lengths({1}, ArrayDataType::int32);
    lengths.data<int32_t>()[0] = static_cast<int32_t>(features.shape()[1]);
    auto encOut = *models.encoder->prediction(DictionaryFeatureProvider::fromArrays({{"speech", speech}, {"speech_lengths", lengths}}))
                       .multiArray("enc_out");
    auto alphas = *models.cifAlphas->prediction(DictionaryFeatureProvider::fromArrays({{"enc_out", encOut}})).multiArray("alphas");
    return std::vector<float>(alphas.data<float>(), alphas.data<float>() + features.shape()[1]);
  };
  // Scaled as the recognisers scale: a quarter on each of the four frames of
  // a burst (frames 2-5, 9-12, 16-19), nothing elsewhere.
  const auto heard = alphasOf(32768.0f);
  const std::set<size_t> burstFrames = {2, 3, 4, 5, 9, 10, 11, 12, 16, 17, 18, 19};
  for (size_t t = 0; t < heard.size(); ++t) {
    // A frame's expected weight is 0.25 exactly when it is in burstFrames, so the four frames of a
    // burst add up to 1 and every other frame must stay within 1e-3 of zero.
    EXPECT_NEAR(heard[t], burstFrames.count(t) ? 0.25f : 0.0f, 1e-3f) << "frame " << t;
  }
  // Left unscaled, the same audio is silence.
  for (const float a : alphasOf(1.0f)) EXPECT_NEAR(a, 0.0f, 1e-4f);
}

// The fixture set is served by the fake hub under the Paraformer repository's path, so
// ParaformerManager::load has to fetch it into modelsDirectory, which TearDown removes again.
TEST_F(UtteranceEndToEnd, ParaformerTranscribesRenderedWordsInEveryPrecision) {
  const fs::path served = root / "served-paraformer";
  utterancefx::writeParaformerSet(served);
  hub.addFolder(remotePath(Repo::paraformerLargeZh), "", served.string());
  std::mt19937 rng(4848);
  std::vector<std::vector<std::string>> sequences = {
      {"ni", "hao"},
      {"ni", "ni", "hao", "hao", "hao", "ni"},  // repeats stay separate tokens
      {"wo", "men", "shi", "da", "jia", "yi", "er", "san", "shan", "jie"},
  };
  // Random words at real lengths, up to the 512 frames one call takes (7 frames a word).
  for (const int n : {17, 40, 72}) sequences.push_back(utteranceRandomWords(rng, n));
  for (const auto precision : {ParaformerPrecision::fp16, ParaformerPrecision::int8}) {
    SCOPED_TRACE(std::string(rawValue(precision)));
    const ParaformerManager manager = ParaformerManager::load(precision);
    for (const auto& words : sequences) {
      EXPECT_EQ(manager.transcribe(utteranceWav(words)), utterancefx::paraformerText(words)) << words.size() << " words";
    }
    // sequences[1] holds the repeated words, so the stereo file checks the second channel and the
    // 44.1 kHz rate on the case where merged repeats would show.
    EXPECT_EQ(manager.transcribe(utteranceStereoWav(sequences[1])), utterancefx::paraformerText(sequences[1]))
        << "44.1 kHz stereo";
    EXPECT_EQ(manager.transcribe(utteranceWav({})), "") << "silence fires nothing";
  }
  // The first load downloaded the set; the second found it complete.
  EXPECT_THAT(logs.infos("ParaformerModels"),
              ::testing::Contains("Paraformer models already present at: " + ParaformerModels::modelsDirectory().string()));
}

// Package-form files are not a complete set, so loading them must compile each model; the test
// then requires the temporary folder to list the same entries as before and the fixture folder to
// hold no compiled .mlmodelc output.
TEST_F(UtteranceEndToEnd, ParaformerPackagesLoadByCompilingAndLeaveNothingBehind) {
  const fs::path folder = root / "packages";
  utterancefx::writeParaformerSet(folder, utterancefx::Form::package);
  EXPECT_FALSE(ParaformerModels::modelsExist(folder, ParaformerPrecision::fp16)) << "packages are not a complete set";
  const auto entries = [] {
    std::set<fs::path> out;
    for (const auto& e : fs::directory_iterator(platform::paths::temporaryDirectory())) out.insert(e.path());
    return out;
  };
  // The WAV is written before the first snapshot, so its own temporary file does not count as
  // something a load left behind.
  const fs::path wav = utteranceWav({"jia", "da", "jia", "hao"});
  const auto before = entries();
  for (const auto precision : {ParaformerPrecision::fp16, ParaformerPrecision::int8}) {
    const ParaformerManager manager(ParaformerModels::load(folder, precision));
    EXPECT_EQ(manager.transcribe(wav), "家大家好");
  }
  EXPECT_EQ(entries(), before) << "no compiled copy left in the temporary folder";
  for (const auto& e : fs::directory_iterator(folder)) EXPECT_NE(e.path().extension(), ".mlmodelc") << e.path();
}

// Each case downloads the encoder of its precision from the served SenseVoice set, loads it and
// builds a manager with its language and text-norm ids; the expected text depends only on the
// words and the language.
TEST_F(UtteranceEndToEnd, SenseVoiceTranscribesRenderedWordsInEveryPrecisionAndLanguage) {
  const fs::path served = root / "served-sensevoice";
  utterancefx::writeSenseVoiceSet(served);
  hub.addFolder(remotePath(Repo::senseVoiceSmall), "", served.string());
  std::mt19937 rng(8484);
  std::vector<std::vector<std::string>> sequences = {
      {"ni", "hao"},
      {"san", "san", "yi", "yi", "yi", "san"},
      utteranceRandomWords(rng, 30),
      // 564 frames: the 1024-frame bucket.
      utteranceRandomWords(rng, 80),
  };
  // textNorm reaches the manager but not senseVoiceText, so both text-norm values must produce the
  // same text; fp32 appears with two languages so that only the language varies between those
  // cases.
  const struct {
    SenseVoiceEncoderPrecision precision;
    int32_t language;
    int32_t textNorm;
  } cases[] = {
      {SenseVoiceEncoderPrecision::fp16, SenseVoiceConfig::defaultLanguage, SenseVoiceConfig::defaultTextNorm},
      {SenseVoiceEncoderPrecision::int8, 4, 14},
      {SenseVoiceEncoderPrecision::fp32, 3, 15},
      {SenseVoiceEncoderPrecision::fp32, 4, 15},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(rawValue(c.precision)) + " language " + std::to_string(c.language));
    const SenseVoiceManager manager(SenseVoiceModels::load(SenseVoiceModels::download(c.precision), c.precision),
                                    c.language, c.textNorm);
    for (const auto& words : sequences) {
      EXPECT_EQ(manager.transcribe(utteranceWav(words)), utterancefx::senseVoiceText(words, c.language)) << words.size();
    }
    EXPECT_EQ(manager.transcribe(utteranceStereoWav(sequences[1])), utterancefx::senseVoiceText(sequences[1], c.language))
        << "44.1 kHz stereo";
    EXPECT_EQ(manager.transcribe(utteranceWav({})), "") << "the tag frames alone leave nothing";
  }
  // `load` with its defaults: the fp16 encoder, Chinese pieces.
  const SenseVoiceManager defaults = SenseVoiceManager::load();
  EXPECT_EQ(defaults.transcribe(utteranceWav({"wo", "shan"})), "我山");
  // Checks the fixture rather than the manager: language 4 gives other text for the same two
  // words, so the line above would fail if load picked language 4 instead of its default.
  EXPECT_EQ(utterancefx::senseVoiceText({"wo", "shan"}, 4), "five no");
}

}  // namespace
}  // namespace sonavek

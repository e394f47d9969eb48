// The model store and the seven-stage chain on the tone fixture: loading,
// voice packs, and audio whose tones are the phonemes fed in.
#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Files.hpp"
#include "Platform/ML/PredictionFailureHook.hpp"
#include "Sonavek/Shared/Catalogue/Repo.hpp"
#include "Sonavek/TTS/KokoroAne/Assets/KokoroAneModelStore.hpp"
#include "Sonavek/TTS/KokoroAne/KokoroAneError.hpp"
#include "Sonavek/TTS/KokoroAne/Pipeline/KokoroAneSynthesizer.hpp"
#include "tests/Sonavek/Shared/Download/LogCapture.hpp"
#include "tests/support/ToneDetector.hpp"
#include "tools/FixtureModels/KokoroFixture.hpp"

#include <gtest/gtest.h>

#include <random>

using namespace sonavek;
namespace fs = std::filesystem;
namespace fk = fixtures::kokoro;

namespace {

// Written once per process on first use and shared by every test in this file. Tests never change
// it; each one works on its own copy.
const fs::path& fixtureModelsRoot() {
  static const fs::path root = [] {
    const auto dir = platform::paths::temporaryDirectory() / ("kokoro-chain-" + platform::uuidString());
    fk::writeAll(dir);
    return dir;
  }();
  return root;
}

// A loaded english store over a private copy of the fixture set.
class KokoroChainTest : public ::testing::Test {
 protected:
  // Copies the shared fixture set so that tests which delete or overwrite model files touch only
  // their own tree.
  void SetUp() override {
    root = platform::paths::temporaryDirectory() / ("kokoro-store-" + platform::uuidString());
    fs::copy(fixtureModelsRoot(), root, fs::copy_options::recursive);
  }
  // Uses the error_code overload, so a failed cleanup does not throw out of TearDown.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  // The repository folder of the given variant inside this test's copy.
  fs::path folder(KokoroAneVariant v = KokoroAneVariant::english) const { return root / folderName(repo(v)); }
  // Creates and loads the english store on the first call only. Later calls in the same test reuse
  // it. Tests that build their own store do not go through here.
  KokoroAneModelStore& loadedStore() {
    if (!store) {
      store = std::make_unique<KokoroAneModelStore>(root, KokoroAneComputeUnits::default_, KokoroAneVariant::english);
      store->loadIfNeeded();
    }
    return *store;
  }
  // Encodes through the loaded store's vocabulary, so calling it also loads the store.
  std::vector<int32_t> ids(const std::string& phonemes) { return loadedStore().vocabulary().encode(phonemes); }

  fs::path root;
  std::unique_ptr<KokoroAneModelStore> store;
  // Captures log lines for the whole test, so the store's info and warning lines can be checked.
  testkit::LogCapture logs;
};

// Counts only the symbols with a positive frequency, the numbering the tone detector uses. For a
// table {a 0 Hz, b 440 Hz, c 0 Hz, d 550 Hz}, d gets 1. A symbol that makes no tone returns
// SIZE_MAX, which matches no detected index.
size_t toneIndexOf(const std::string& symbol) {
  size_t k = 0;
  for (const auto& s : fk::symbols(KokoroAneVariant::english)) {
    if (s.frequencyHz <= 0) continue;
    if (s.text == symbol) return k;
    ++k;
  }
  return SIZE_MAX;
}

// 24000 Hz is the rate the synthesizer reports.
std::vector<testsupport::DetectedTone> tonesOf(const std::vector<float>& samples, double rate = 24000) {
  return testsupport::detectTones(samples, rate, fk::toneFrequencies(KokoroAneVariant::english));
}

}  // namespace

// Before loadIfNeeded, model, vocabulary and voicePack all throw KokoroAneError, each naming what
// is missing.
TEST_F(KokoroChainTest, StoreLoadsLazilyWithPerStageUnitsAndCachesPacks) {
  KokoroAneModelStore s(root, KokoroAneComputeUnits::default_, KokoroAneVariant::english);
  EXPECT_FALSE(s.isLoaded());
  EXPECT_THROW(s.model(KokoroAneStage::albert), KokoroAneError);
  try {
    s.vocabulary();
    ADD_FAILURE();
  } catch (const KokoroAneError& e) {
    EXPECT_EQ(e.message(), "KokoroAne model 'vocab.json' not loaded. Call initialize() first.");
  }
  try {
    s.voicePack("af_heart");
    ADD_FAILURE();
  } catch (const KokoroAneError& e) {
    EXPECT_EQ(e.message(), "KokoroAne model 'voice pack (repo not initialized)' not loaded. Call initialize() first.");
  }
  s.loadIfNeeded();
  EXPECT_TRUE(s.isLoaded());
  EXPECT_EQ(s.repoDirectory(), folder());
  // The computeUnits of each stage's model equal the per-stage value from default_.
  for (auto stage : allKokoroAneStages()) {
    const auto m = s.model(stage);
    EXPECT_EQ(m->configuration().computeUnits, KokoroAneComputeUnits::default_.units(stage));
    EXPECT_TRUE(m->configuration().allowLowPrecisionAccumulationOnGPU);
  }
  const auto infos = logs.infos("KokoroAneModelStore");
  // Log order: the header, seven "loaded" lines at 1 to 7 (the fifth is the noise model), the
  // summary at 8, the vocabulary at 9 and the default pack at 10.
  ASSERT_GE(infos.size(), 11u);
  EXPECT_EQ(infos[0], "Loading 7 KokoroAne CoreML models from " + folder().string() + "...");
  EXPECT_EQ(infos[1].rfind("  loaded KokoroAlbert.mlmodelc in ", 0), 0u);
  EXPECT_EQ(infos[5].rfind("  loaded KokoroNoise_v2.mlmodelc in ", 0), 0u);
  EXPECT_EQ(infos[8].rfind("All 7 KokoroAne models loaded in ", 0), 0u);
  EXPECT_EQ(infos[9], "Loaded vocab (" + std::to_string(fk::symbols(KokoroAneVariant::english).size()) + " entries)");
  EXPECT_EQ(infos[10], "Loaded voice pack 'af_heart'");

  // The default pack is cached; the same name in capitals is another entry
  // (and another file, which does not exist here: no hub answers).
  const auto heart = s.voicePack("af_heart");
  EXPECT_EQ(s.voicePack("af_heart"), heart);
  EXPECT_NE(s.voicePack("am_adam"), heart);
  // A second load touches nothing.
  fs::remove_all(folder());
  s.loadIfNeeded();
  EXPECT_EQ(s.voicePack("am_adam")->storage.size(), 130560u);

  // cleanup unloads everything and empties the pack cache. The model set has to be rewritten
  // because the folder was deleted above.
  s.cleanup();
  EXPECT_FALSE(s.isLoaded());
  EXPECT_THROW(s.voicePack("af_heart"), KokoroAneError);
  fk::writeModelSet(folder(), KokoroAneVariant::english);
  s.loadIfNeeded();
  EXPECT_TRUE(s.isLoaded());
}

// The provider deletes the tail bundle when the store asks for the folder. Six models load, the
// seventh fails, and the six are discarded.
TEST_F(KokoroChainTest, ABundleMissingAfterSixLoadsLeavesTheStoreEmpty) {
  KokoroAneModelStore s(root, KokoroAneComputeUnits::cpuOnly, KokoroAneVariant::english);
  const auto modelFolder = folder();
  // The folder as a hub that never supplied the tail would leave it.
  s.setModelFolderProviderForTesting([&] {
    fs::remove_all(modelFolder / "KokoroTail.mlmodelc");
    return modelFolder;
  });
  try {
    s.loadIfNeeded();
    ADD_FAILURE();
  } catch (const KokoroAneError& e) {
    EXPECT_EQ(e.message(), "KokoroAne model 'KokoroTail.mlmodelc' not loaded. Call initialize() first.");
  }
  EXPECT_FALSE(s.isLoaded());
  EXPECT_THROW(s.model(KokoroAneStage::albert), KokoroAneError);
  const auto infos = logs.infos("KokoroAneModelStore");
  // Exactly six "loaded" lines, the models before the tail.
  EXPECT_EQ(std::count_if(infos.begin(), infos.end(), [](const std::string& l) { return l.rfind("  loaded ", 0) == 0; }),
            6);
  // A broken vocabulary drops the loaded models too.
  fk::writeModelSet(modelFolder, KokoroAneVariant::english);
  // Every model is present here; only the vocabulary is broken, and that alone leaves the store
  // unloaded.
  platform::files::writeAtomically(modelFolder / "vocab.json", std::string("[]"));
  s.setModelFolderProviderForTesting([&] { return modelFolder; });
  EXPECT_THROW(s.loadIfNeeded(), KokoroAneError);
  EXPECT_FALSE(s.isLoaded());
}

TEST_F(KokoroChainTest, PhonemesComeBackAsTonesWithThePredictedLengths) {
  auto& s = loadedStore();
  // Three recogniser words (three two one) and another symbol, with blanks,
  // punctuation and an unknown symbol that is dropped.
  const std::string phonemes = std::string(fk::wordSymbol(3)) + " " + fk::wordSymbol(2) + ", " + fk::wordSymbol(1) +
                               "Q " + "ɭ";
  const auto inputIds = s.vocabulary().encode(phonemes);
  // "Q" is not in the vocabulary and is dropped. The 8 remaining symbols plus a boundary id at
  // each end give 10.
  ASSERT_EQ(inputIds.size(), 10u);  // 8 known symbols and the two boundaries
  const auto pack = s.voicePack("af_heart");
  // The row passed to slice is the id count minus the two boundaries: 10 ids, row 8. The same rule
  // gives row 510 for 512 ids and row 0 for 2 ids below.
  const auto [styleS, timbre] = pack->slice(8);
  const auto result = KokoroAneSynthesizer::synthesize(inputIds, styleS, timbre, 1.0f, s);
  EXPECT_EQ(result.sampleRate, 24000);
  EXPECT_EQ(result.encoderTokens, 10);
  // The fixture predicts two frames for each token at speed 1, so 10 tokens give 20 frames. One
  // token lasts 0.24 s.
  EXPECT_EQ(result.acousticFrames, 20);
  ASSERT_EQ(result.samples.size(), 20u * fk::samplesPerFrame);
  EXPECT_GT(result.timings.totalMs(), 0.0);

  const auto tones = tonesOf(result.samples);
  const std::vector<std::string> sounding = {fk::wordSymbol(3), fk::wordSymbol(2), fk::wordSymbol(1), "ɭ"};
  // Token positions: boundary, 3, blank, 2, comma, blank, 1, blank, ɭ, boundary.
  const std::vector<int> positions = {1, 3, 6, 8};
  ASSERT_EQ(tones.size(), sounding.size());
  for (size_t i = 0; i < tones.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(tones[i].index, toneIndexOf(sounding[i]));
    // Each tone starts at its token position times 0.24 s; position 3 starts at 0.72 s.
    EXPECT_NEAR(tones[i].start, positions[i] * 0.24, 0.03);
    EXPECT_NEAR(tones[i].length, 0.24, 0.04);
    // The level for row 8 is voiceLevel at 7. Every case in these tests reads voiceLevel at the
    // row minus one.
    EXPECT_NEAR(tones[i].level, fk::voiceLevel("af_heart", 7), 0.01);
  }
}

TEST_F(KokoroChainTest, SpeedAndStyleChangeLengthAndLevelAsDesigned) {
  auto& s = loadedStore();
  // Boundary, symbol, blank, symbol, boundary: 5 ids and 10 frames at speed 1.
  const auto inputIds = ids(fk::wordSymbol(10) + " " + fk::wordSymbol(11));
  const auto heart = s.voicePack("af_heart");
  const auto adam = s.voicePack("am_adam");
  struct Case {
    std::string label;
    std::shared_ptr<const KokoroAneVoicePack> pack;
    long long row;
    float speed;
    bool swapHalves;
    int frames;
    float level;
  };
  // Speed 2 halves the frames from 10 to 5. A different row or voice keeps 10 frames and changes
  // only the level.
  const Case cases[] = {
      {"speed 1", heart, 3, 1.0f, false, 10, fk::voiceLevel("af_heart", 2)},
      {"speed 2 halves the frames", heart, 3, 2.0f, false, 5, fk::voiceLevel("af_heart", 2)},
      {"another row", heart, 400, 1.0f, false, 10, fk::voiceLevel("af_heart", 399)},
      {"another voice", adam, 3, 1.0f, false, 10, fk::voiceLevel("am_adam", 2)},
      // The prosody half holds 1.0 and the timbre half the level: swapped,
      // the level is 1.0 and the durations shrink with the level.
      {"swapped halves", heart, 3, 1.0f, true, 5, 1.0f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto [styleS, timbre] = c.pack->slice(c.row);
    if (c.swapHalves) std::swap(styleS, timbre);
    const auto result = KokoroAneSynthesizer::synthesize(inputIds, styleS, timbre, c.speed, s);
    EXPECT_EQ(result.acousticFrames, c.frames);
    EXPECT_EQ(result.samples.size(), static_cast<size_t>(c.frames) * fk::samplesPerFrame);
    const auto tones = tonesOf(result.samples);
    ASSERT_EQ(tones.size(), 2u);
    EXPECT_EQ(tones[0].index, toneIndexOf(fk::wordSymbol(10)));
    EXPECT_EQ(tones[1].index, toneIndexOf(fk::wordSymbol(11)));
    EXPECT_NEAR(tones[0].level, c.level, 0.01);
    // Tone length scales with the frame count: 10 frames give 0.24 s for each token, 5 frames give
    // 0.12 s.
    EXPECT_NEAR(tones[1].length, 0.24 * c.frames / 10.0, 0.04);
  }
}

TEST_F(KokoroChainTest, AFullChunkStaysUnderTheCapAndKeepsEverySymbolInOrder) {
  auto& s = loadedStore();
  // A fixed seed keeps the random symbol sequence the same on every run.
  std::mt19937 rng(11);
  const auto& table = fk::symbols(KokoroAneVariant::english);
  std::vector<std::string> sounding;
  for (const auto& sym : table)
    if (sym.frequencyHz > 0) sounding.push_back(sym.text);
  std::uniform_int_distribution<size_t> pick(0, sounding.size() - 1);
  std::string phonemes;
  std::vector<size_t> expected;
  for (int i = 0; i < 255; ++i) {
    size_t k = pick(rng);
    // Two equal symbols in a row would sound as one tone, so the pick moves to the next symbol.
    // That one differs from the previous pick, which was k.
    if (!expected.empty() && k == expected.back()) k = (k + 1) % sounding.size();  // a repeat merges
    expected.push_back(k);
    phonemes += sounding[k] + " ";
  }
  const auto inputIds = ids(phonemes);
  // 255 symbols and 255 spaces make 510 ids, plus two boundaries: 512.
  ASSERT_EQ(inputIds.size(), 512u);
  const auto [styleS, timbre] = s.voicePack("af_heart")->slice(510);
  const auto result = KokoroAneSynthesizer::synthesize(inputIds, styleS, timbre, 1.0f, s);
  // 512 tokens at two frames each give 1024, within the 2000-frame cap.
  EXPECT_EQ(result.acousticFrames, 1024);
  const auto tones = tonesOf(result.samples);
  ASSERT_EQ(tones.size(), expected.size());
  for (size_t i = 0; i < tones.size(); ++i) {
    ASSERT_EQ(tones[i].index, expected[i]) << i;
    // The sounding symbols sit at the odd positions 1, 3, 5 and so on, so tone i starts at (1 +
    // 2i) × 0.24 s.
    EXPECT_NEAR(tones[i].start, (1 + 2 * static_cast<double>(i)) * 0.24, 0.03) << i;
  }
  // The phase runs on across frames: no sample-to-sample jump inside a tone
  // larger than a sine at the highest tone can make.
  double largest = 0;
  for (size_t n = 1; n < result.samples.size(); ++n) {
    // A token is two frames, so every 2 × samplesPerFrame samples is a token boundary, where the
    // signal may jump between tones.
    const bool steady = (n % (2 * fk::samplesPerFrame)) != 0;  // token boundaries may step
    if (steady) largest = std::max(largest, static_cast<double>(std::fabs(result.samples[n] - result.samples[n - 1])));
  }
  // A sine of frequency f and amplitude a at rate r moves at most 2π·f/r·a between samples. Here f
  // is 7000 Hz, r is 24000 and a is 0.71.
  EXPECT_LT(largest, 2 * M_PI * 7000.0 / 24000.0 * 0.71);
}

// Two ids with no phonemes between them still run all stages and give 4 frames of silence, with no
// detected tone.
TEST_F(KokoroChainTest, EmptyPhonemesStillRunWithTwoIds) {
  auto& s = loadedStore();
  const auto [styleS, timbre] = s.voicePack("af_heart")->slice(0);
  const auto result = KokoroAneSynthesizer::synthesize({0, 0}, styleS, timbre, 1.0f, s);
  EXPECT_EQ(result.encoderTokens, 2);
  EXPECT_EQ(result.acousticFrames, 4);
  EXPECT_TRUE(tonesOf(result.samples).empty());
}

// Each duration is rounded to the nearest integer with halves away from zero, then raised to at
// least 1. So 0.4 → 1, 1.5 → 2, 2.5 → 3 and -3 → 1, total 7. total is an out-parameter.
TEST(KokoroDurationsTest, RoundingFloorAndCap) {
  int64_t total = 0;
  EXPECT_EQ(KokoroAneSynthesizer::frameCounts({0.4f, 1.5f, 2.5f, -3.0f}, total), (std::vector<int32_t>{1, 2, 3, 1}));
  EXPECT_EQ(total, 7);
  // 1000 × 2 = 2000 frames, exactly at the cap, is accepted; one more frame is rejected with both
  // numbers in the description.
  EXPECT_EQ(KokoroAneSynthesizer::frameCounts(std::vector<float>(1000, 2.0f), total).size(), 1000u);
  EXPECT_EQ(total, 2000);
  try {
    std::vector<float> d(1000, 2.0f);
    d.push_back(1.0f);
    KokoroAneSynthesizer::frameCounts(d, total);
    ADD_FAILURE();
  } catch (const KokoroAneError& e) {
    EXPECT_EQ(e.description(), "acousticFramesExceedCap(2001, 2000)");
  }
  // NaN, infinities and values too large for an int32 count are a predictionFailed error blamed on
  // the postAlbert stage, not a cap error.
  for (float bad : {NAN, INFINITY, -INFINITY, 3e9f, -3e9f}) {
    try {
      KokoroAneSynthesizer::frameCounts({1.0f, bad}, total);
      ADD_FAILURE() << bad;
    } catch (const KokoroAneError& e) {
      EXPECT_EQ(e.kind(), KokoroAneError::Kind::predictionFailed);
      EXPECT_EQ(e.message().rfind("KokoroAne stage 'postAlbert' failed: ", 0), 0u) << e.message();
    }
  }
}

TEST_F(KokoroChainTest, EveryFailureEndsTheRunWithItsError) {
  auto& s = loadedStore();
  const auto inputIds = ids(fk::wordSymbol(0) + " " + fk::wordSymbol(1));
  auto [styleS, timbre] = s.voicePack("af_heart")->slice(3);
  // Turns a run into a comparable string: a cancellation gives "cancelled", any other exception
  // gives its message, and success gives "no error".
  const auto errorOf = [&](auto&& run) -> std::string {
    try {
      run();
    } catch (const platform::CancellationError&) {
      return "cancelled";
    } catch (const std::exception& e) {
      return platform::messageOf(e);
    }
    return "no error";
  };
  // Style lengths, before any model runs (style_s reported first).
  EXPECT_EQ(errorOf([&] {
              // Both style vectors are the wrong length, but only style_s is reported, so style_s
              // is checked first.
              KokoroAneSynthesizer::synthesize(inputIds, std::vector<float>(127), std::vector<float>(3), 1.0f, s);
            }),
            "KokoroAne voice pack is invalid: style_s must be length 128, got 127");
  EXPECT_EQ(errorOf([&] { KokoroAneSynthesizer::synthesize(inputIds, styleS, std::vector<float>(129), 1.0f, s); }),
            "KokoroAne voice pack is invalid: style_timbre must be length 128, got 129");
  // The frame cap: the alignment model never runs.
  {
    // The hook never fails and only counts the alignment model's predictions. The count of 0 shows
    // that the frame cap stops the run before that model runs.
    platform::ml::ScopedPredictionFailure watch("KokoroAlignment", [](int64_t) { return false; });
    std::string many;
    // 255 symbols give 512 ids, and speed 0.5 gives each token 4 frames: 2048, over the cap of
    // 2000.
    for (int i = 0; i < 255; ++i) many += fk::wordSymbol(static_cast<size_t>(i % 15)) + " ";
    EXPECT_EQ(errorOf([&] { KokoroAneSynthesizer::synthesize(ids(many), styleS, timbre, 0.5f, s); }),
              "KokoroAne PostAlbert produced T_a=2048 frames > MAX_FRAMES=2000. Chunk the input.");
    EXPECT_EQ(watch.predictionsSeen(), 0);
  }
  // A failing stage.
  {
    // Returning true makes the prosody prediction fail, and the error names the stage.
    platform::ml::ScopedPredictionFailure fail("KokoroProsody", [](int64_t) { return true; });
    EXPECT_EQ(errorOf([&] { KokoroAneSynthesizer::synthesize(inputIds, styleS, timbre, 1.0f, s); })
                  .rfind("KokoroAne stage 'prosody' failed: ", 0),
              0u);
  }
  // Cancelled while the prosody model runs: a cancellation, never predictionFailed.
  {
    std::stop_source source;
    // Requests a stop during the prosody prediction while letting the prediction itself succeed.
    // The run must still end as a cancellation.
    platform::ml::ScopedPredictionFailure cancel("KokoroProsody", [&](int64_t) {
      source.request_stop();
      return false;
    });
    EXPECT_EQ(errorOf([&] {
                KokoroAneSynthesizer::synthesize(inputIds, styleS, timbre, 1.0f, s, source.get_token());
              }),
              "cancelled");
  }
  {
    std::stop_source source;
    // A stop requested before the call also ends the run as a cancellation.
    source.request_stop();
    EXPECT_EQ(errorOf([&] {
                KokoroAneSynthesizer::synthesize(inputIds, styleS, timbre, 1.0f, s, source.get_token());
              }),
              "cancelled");
  }
  // A tail without "audio", and a store without its vocoder.
  const auto tailFolder = root / "broken-tail";
  // A tail whose only output is named "samples", so the store loads it but the run finds no
  // "audio" output.
  fixtures::ModelBuilder tail("KokoroTail");
  platform::ml::ShapeConstraint anyLength;
  anyLength.kind = platform::ml::ShapeConstraint::Kind::range;
  // The first dimension is fixed at 1; the second runs from 1 with no upper bound (-1).
  anyLength.sizeRanges = {{1, 1}, {1, -1}};
  tail.input("x_pre", platform::ml::ArrayDataType::float32, {1, 4}, anyLength);
  tail.op("identity", {"x_pre"}, {"samples"});
  tail.output("samples", platform::ml::ArrayDataType::float32, {1, 4});
  // Replaces the tail in this test's copy of the repository. The store built next loads without
  // complaint and fails only when the tail runs.
  fs::remove_all(folder() / "KokoroTail.mlmodelc");
  tail.writeCompiled(folder());
  KokoroAneModelStore broken(root, KokoroAneComputeUnits::default_, KokoroAneVariant::english);
  broken.loadIfNeeded();
  EXPECT_EQ(errorOf([&] { KokoroAneSynthesizer::synthesize(inputIds, styleS, timbre, 1.0f, broken); }),
            "KokoroAne stage 'tail' returned unexpected shape (expected MLMultiArray for 'audio', got nil).");
  KokoroAneModelStore noVocoder(root, KokoroAneComputeUnits::default_, KokoroAneVariant::english);
  // Restores a complete model set before noVocoder loads.
  fk::writeModelSet(folder(), KokoroAneVariant::english);
  noVocoder.loadIfNeeded();
  // Drops the vocoder after a successful load, so its absence is found only when its turn in the
  // chain comes.
  noVocoder.dropModelForTesting(KokoroAneStage::vocoder);
  platform::ml::ScopedPredictionFailure watchNoise("KokoroNoise_v2", [](int64_t) { return false; });
  EXPECT_EQ(errorOf([&] { KokoroAneSynthesizer::synthesize(inputIds, styleS, timbre, 1.0f, noVocoder); }),
            "KokoroAne model 'KokoroVocoder.mlmodelc' not loaded. Call initialize() first.");
  // The noise model ran once before the missing vocoder stopped the run.
  EXPECT_EQ(watchNoise.predictionsSeen(), 1);
}

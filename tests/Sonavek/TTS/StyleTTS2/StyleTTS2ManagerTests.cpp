// The StyleTTS2 manager on the fixture sets: text to audio heard back by the
// recogniser, the pad-only empty text, chunks, the lexicon fallback, the
// reference recording, cleanup and the grapheme-to-phoneme assets' folder.
#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Files.hpp"
#include "Sonavek/ASR/Parakeet/AsrManager.hpp"
#include "Sonavek/Shared/Audio/AudioWAV.hpp"
#include "Sonavek/TTS/G2P/G2PModel.hpp"
#include "Sonavek/TTS/Shared/PhonemeChunker.hpp"
#include "Sonavek/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "Sonavek/TTS/StyleTTS2/StyleTTS2Manager.hpp"
#include "Sonavek/TTS/StyleTTS2/StyleTTS2TextCleaner.hpp"
#include "tests/Sonavek/ASR/Parakeet/ToneWords.hpp"
#include "tests/Sonavek/Shared/Download/HubTestFixture.hpp"
#include "tests/support/ToneDetector.hpp"
#include "tools/FixtureModels/KokoroG2PFixture.hpp"
#include "tools/FixtureModels/StyleTTS2Fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace sonavek;
namespace fs = std::filesystem;
namespace fst = fixtures::styletts2;

namespace {

const fs::path& st2ManagerFixture() {
  // Written once per process on first call and copied into each test's cache in SetUp.
  static const fs::path folder = [] {
    const auto dir = platform::paths::temporaryDirectory() / ("styletts2-manager-" + platform::uuidString());
    fst::writeModelSet(dir / "styletts2");
    fixtures::kokoro_g2p::writeAssets(dir / "kokoro");
    return dir;
  }();
  return folder;
}

/// The synthesis cache (through XDG_CACHE_HOME) holding the fixture sets, a
/// fake hub as the only reachable hub, CI unset, a fresh shared G2P model,
/// and a one-second reference recording (a 440 Hz tone).
class StyleTTS2ManagerTest : public testkit::HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    previousCache = platform::env::get("XDG_CACHE_HOME");
    previousCI = platform::env::get("CI");
    platform::env::unset("CI");
    platform::env::set("XDG_CACHE_HOME", (root / "cache").string());
    models = root / "cache" / "sonavek" / "Models";
    fs::create_directories(models);
    // The fixture set is copied into the cache folder, so initialize finds the StyleTTS2 stages
    // and Kokoro assets without the hub, as the zero request count later checks.
    fs::copy(st2ManagerFixture(), models, fs::copy_options::recursive);
    // The shared G2P model is reset in both SetUp and TearDown, so no test sees state loaded by
    // another.
    G2PModel::shared().resetForTesting();
    std::vector<float> tone(24000);
    // 24000 samples at 24 kHz of a 440 Hz sine with amplitude 0.5.
    for (size_t i = 0; i < tone.size(); ++i) tone[i] = 0.5f * std::sin(2.0f * 3.14159265f * 440.0f * i / 24000.0f);
    reference = root / "reference.wav";
    const auto bytes = AudioWAV::data(tone, 24000, false);
    platform::files::writeAtomically(reference, bytes.data(), bytes.size());
  }
  void TearDown() override {
    G2PModel::shared().resetForTesting();
    if (previousCache) platform::env::set("XDG_CACHE_HOME", *previousCache);
    else platform::env::unset("XDG_CACHE_HOME");
    // CI is restored only if it was set before; otherwise it stays unset.
    if (previousCI) platform::env::set("CI", *previousCI);
    HubTest::TearDown();
  }
  static std::string errorOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return platform::messageOf(e);
    }
    return "no error";
  }

  fs::path models, reference;
  std::optional<std::string> previousCache, previousCI;
};

// Expected output length for a given id count: the fixture's frames per token times samples per
// frame per id, minus the 50-sample tail trim.
size_t st2Samples(size_t ids) { return ids * fst::framesPerToken * fst::samplesPerFrame - 50; }

}  // namespace

TEST_F(StyleTTS2ManagerTest, NothingBeforeInitialize) {
  StyleTTS2Manager manager;
  EXPECT_FALSE(manager.isAvailable());
  const std::string text = "StyleTTS2 manager has not been initialized. Call initialize() first.";
  // Every entry point, including both id overloads and referenceMel, throws the same
  // notInitialized message.
  EXPECT_EQ(errorOf([&] { manager.synthesize("one", reference); }), text);
  EXPECT_EQ(errorOf([&] { manager.synthesizeIpa("ɐ", reference); }), text);
  EXPECT_EQ(errorOf([&] { manager.synthesize(std::vector<int32_t>{70}, reference); }), text);
  EXPECT_EQ(errorOf([&] { manager.synthesize(std::vector<int32_t>{70}, std::vector<float>(80, 0.0f), 1); }), text);
  EXPECT_EQ(errorOf([&] { manager.referenceMel(reference); }), text);
}

TEST_F(StyleTTS2ManagerTest, TextIsHeardBackByTheRecogniser) {
  StyleTTS2Manager manager;
  manager.initialize();
  EXPECT_TRUE(manager.isAvailable());
  EXPECT_EQ(hub.requestCount(), 0u);
  const auto infos = logs.infos("StyleTTS2Manager");
  ASSERT_FALSE(infos.empty());
  // After initialize, the last StyleTTS2Manager info line must be the ready line naming the
  // compute units. The entry count taken afterwards shows a second initialize logs nothing.
  EXPECT_EQ(infos.back(), "StyleTTS2 ready (compute units: all)");
  // A second initialisation does nothing.
  const size_t lines = logs.entries().size();
  manager.initialize();
  EXPECT_EQ(logs.entries().size(), lines);

  const auto samples = manager.synthesize("one two three", reference);
  // pad, three tones and two blanks.
  EXPECT_EQ(samples.size(), st2Samples(6));
  const auto wav = AudioWAV::data(samples, 24000, true);
  const auto file = root / "speech.wav";
  platform::files::writeAtomically(file, wav.data(), wav.size());
  // The speech file is written with the true flag and transcribed by the recogniser on the
  // tone-word ASR fixtures; the transcript must be the original three words.
  auto asr = std::make_shared<AsrManager>(ASRConfig::defaultConfig(),
                                          tonewords::toneAsrModels(fixtures::parakeet::Version::v2));
  TdtDecoderState state = TdtDecoderState::make(asr->decoderLayerCount());
  EXPECT_EQ(asr->transcribe(file, state).text, "one two three");

  // The same through IPA and through ids.
  EXPECT_EQ(manager.synthesizeIpa("ɐ ɒ æ", reference), samples);
  EXPECT_EQ(manager.synthesize(std::vector<int32_t>{0, 70, 16, 71, 16, 72}, reference), samples);
  const auto mel = manager.referenceMel(reference);
  // The mel of the one-second reference has 81 frames of 80 bins each, flattened. Passing it
  // straight in must match synthesis from the file.
  EXPECT_EQ(mel.frames, 81);
  EXPECT_EQ(mel.mel.size(), 80u * 81u);
  EXPECT_EQ(manager.synthesize(std::vector<int32_t>{0, 70, 16, 71, 16, 72}, mel.mel, mel.frames), samples);
}

TEST_F(StyleTTS2ManagerTest, EmptyTextIsThePadAlone) {
  StyleTTS2Manager manager;
  manager.initialize();
  // Whitespace-only text encodes to the pad id alone, so the output is one id's worth of samples,
  // all zero.
  const auto samples = manager.synthesize("  ", reference);
  ASSERT_EQ(samples.size(), st2Samples(1));
  for (float v : samples) ASSERT_EQ(v, 0.0f);
}

TEST_F(StyleTTS2ManagerTest, LongPhonemesGoInChunksOfAtMost255) {
  StyleTTS2Manager manager;
  manager.initialize();
  std::string text, phonemes;
  const std::vector<std::string> words = {"one", "two", "three", "four", "five"};
  for (int i = 0; i < 150; ++i) {
    text += (i ? " " : "") + words[static_cast<size_t>(i) % 5];
    phonemes += (i ? " " : "") + fixtures::kokoro_g2p::wordPronunciation(words[static_cast<size_t>(i) % 5]);
  }
  // The 150 words' phonemes split into two chunks at 255 characters. Each chunk encodes, with its
  // leading pad, to at most 256 ids, and the expected length is the sum of each chunk's own sample
  // count.
  const auto chunks = PhonemeChunker::chunk(phonemes, 255, PhonemeChunker::defaultBoundaryPunctuation());
  ASSERT_EQ(chunks.size(), 2u);
  size_t expected = 0;
  for (const auto& chunk : chunks) {
    const auto ids = StyleTTS2TextCleaner::encode(chunk, true);
    EXPECT_LE(ids.size(), 256u);
    EXPECT_EQ(ids.front(), 0);
    expected += st2Samples(ids.size());
  }
  const auto samples = manager.synthesize(text, reference);
  EXPECT_EQ(samples.size(), expected);
  std::vector<double> tones;
  for (int32_t id = 0; id < 177; ++id)
    if (fst::toneOf(id) > 0) tones.push_back(fst::toneOf(id));
  // Each word produces one tone, so the detector must find 150 tones among all ids the fixture
  // gives a tone.
  EXPECT_EQ(testsupport::detectTones(samples, 24000, tones).size(), 150u);
}

TEST_F(StyleTTS2ManagerTest, AnUnreadableLexiconLeavesTheModelAlone) {
  // A malformed lexicon file must produce exactly one warning, and initialize must still succeed
  // using the G2P model alone.
  std::ofstream(models / "kokoro" / "us_lexicon_cache.json") << "{ not json";
  StyleTTS2Manager manager;
  manager.initialize();
  const auto warnings = logs.warnings("StyleTTS2Manager");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("Lexicon cache load failed (", 0), 0u) << warnings[0];
  EXPECT_NE(warnings[0].find("); falling back to G2P-only path"), std::string::npos);
  // "one" now comes from the model: its three letters.
  const auto samples = manager.synthesize("one", reference);
  EXPECT_EQ(samples.size(), st2Samples(4));
}

TEST_F(StyleTTS2ManagerTest, ReferenceRecordings) {
  StyleTTS2Manager manager;
  manager.initialize();
  const auto bad = root / "bad.wav";
  // A text file posing as WAV, and a path that does not exist, both give the reference-audio error
  // prefix.
  std::ofstream(bad) << "not audio at all";
  const auto message = errorOf([&] { manager.synthesize("one", bad); });
  EXPECT_EQ(message.rfind("StyleTTS2 reference audio could not be loaded: ", 0), 0u) << message;
  EXPECT_EQ(errorOf([&] { manager.referenceMel(root / "missing.wav"); })
                .rfind("StyleTTS2 reference audio could not be loaded: ", 0),
            0u);
  // A reference loud in every band (noise) raises the level.
  std::vector<float> loud(24000);
  uint32_t x = 68;
  for (auto& v : loud) {
    // Linear congruential noise: x >> 8 is a 24-bit value, and dividing by 2^23 then subtracting 1
    // maps it to [-1, 1), scaled to ±0.9.
    x = x * 1664525u + 1013904223u;
    v = 0.9f * (static_cast<float>(x >> 8) / 8388608.0f - 1.0f);
  }
  const auto loudFile = root / "loud.wav";
  const auto bytes = AudioWAV::data(loud, 24000, false);
  platform::files::writeAtomically(loudFile, bytes.data(), bytes.size());
  // Both calls pass the same extra arguments 0, 0, so only the reference differs; the noisy
  // reference must give the higher peak.
  const auto quiet = manager.synthesize("one", reference, 0, 0);
  const auto strong = manager.synthesize("one", loudFile, 0, 0);
  float q = 0, s = 0;
  for (float v : quiet) q = std::max(q, std::abs(v));
  for (float v : strong) s = std::max(s, std::abs(v));
  EXPECT_GT(s, q);
}

TEST_F(StyleTTS2ManagerTest, CleanupThenInitializeAgain) {
  StyleTTS2Manager manager;
  manager.initialize();
  // After cleanup the manager is unavailable and synthesis throws notInitialized; initializing
  // again restores it, and "one" gives two ids (pad and tone).
  manager.cleanup();
  EXPECT_FALSE(manager.isAvailable());
  EXPECT_EQ(errorOf([&] { manager.synthesize("one", reference); }), StyleTTS2Error::notInitialized().message());
  manager.initialize();
  EXPECT_TRUE(manager.isAvailable());
  EXPECT_EQ(manager.synthesize("one", reference).size(), st2Samples(2));
  // downloadAndCreate must return a manager that is already available.
  const auto created = StyleTTS2Manager::downloadAndCreate();
  EXPECT_TRUE(created->isAvailable());
}

TEST_F(StyleTTS2ManagerTest, TheFrontEndIsFetchedWhereItIsLoadedFrom) {
  // A manager with a folder of its own: the stages there, and the grapheme-
  // to-phoneme assets and the lexicon too, fetched from the hub into it
  // because they are missing there; the default root is left alone.
  const fs::path own = root / "own";
  fs::create_directories(own);
  // The stages move into the manager's own folder and the Kokoro assets are removed from the
  // default root, so the front end must come from the hub, which now serves the Kokoro repository.
  fs::rename(models / "styletts2", own / "styletts2");
  fs::remove_all(models / "kokoro");
  hub.addFolder("Quellmark/kokoro-82m-coreml", "", (st2ManagerFixture() / "kokoro").string());
  StyleTTS2Manager manager(own, platform::ml::ComputeUnits::cpuOnly);
  manager.initialize();
  EXPECT_TRUE(fs::exists(own / "kokoro" / "G2PEncoder.mlmodelc"));
  EXPECT_TRUE(fs::exists(own / "kokoro" / "us_lexicon_cache.json"));
  // The front end must land only in the manager's own folder; nothing is recreated under the
  // default root.
  EXPECT_FALSE(fs::exists(models / "kokoro"));
  EXPECT_EQ(manager.synthesize("one", reference).size(), st2Samples(2));
}

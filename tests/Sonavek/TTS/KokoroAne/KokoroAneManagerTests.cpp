// The Kokoro manager on the fixture sets: English text in, WAV bytes out,
// heard back by the recogniser fixture; Japanese from phonemes only; the
// custom lexicon, a missing lexicon, chunking and availability.
#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Files.hpp"
#include "Sonavek/ASR/Parakeet/AsrManager.hpp"
#include "Sonavek/Shared/Catalogue/Repo.hpp"
#include "Sonavek/TTS/G2P/G2PModel.hpp"
#include "Sonavek/TTS/KokoroAne/KokoroAneError.hpp"
#include "Sonavek/TTS/KokoroAne/KokoroAneManager.hpp"
#include "Sonavek/TTS/Shared/PhonemeChunker.hpp"
#include "Platform/Text/Text.hpp"
#include "tests/Sonavek/ASR/Parakeet/ToneWords.hpp"
#include "tests/Sonavek/Shared/Download/HubTestFixture.hpp"
#include "tests/support/ToneDetector.hpp"
#include "tools/FixtureModels/KokoroFixture.hpp"
#include "tools/FixtureModels/KokoroG2PFixture.hpp"

#include <gtest/gtest.h>

#include <cstring>

using namespace sonavek;
namespace fs = std::filesystem;
namespace fk = fixtures::kokoro;

namespace {

// Written once per process and copied into each test's cache directory.
const fs::path& fixtureModels() {
  static const fs::path root = [] {
    const auto dir = platform::paths::temporaryDirectory() / ("kokoro-manager-" + platform::uuidString());
    fk::writeAll(dir);
    return dir;
  }();
  return root;
}

/// The synthesis cache (through XDG_CACHE_HOME) holding the fixture sets, a
/// fake hub as the only reachable hub, CI unset, a fresh shared G2P model.
class KokoroManagerTest : public testkit::HubTest {
 protected:
  // HubTest::SetUp first provides root, hub and logs. The previous environment is saved, CI is
  // unset and the cache points at root/cache, so the manager finds the copied models under
  // cache/sonavek/Models. The shared G2P model is reset so no state carries over from another
  // test.
  void SetUp() override {
    HubTest::SetUp();
    previousCache = platform::env::get("XDG_CACHE_HOME");
    previousCI = platform::env::get("CI");
    platform::env::unset("CI");
    platform::env::set("XDG_CACHE_HOME", (root / "cache").string());
    models = root / "cache" / "sonavek" / "Models";
    fs::create_directories(models);
    fs::copy(fixtureModels(), models, fs::copy_options::recursive);
    G2PModel::shared().resetForTesting();
  }
  // Undoes SetUp in reverse order. CI is set back only if it was set before, since SetUp unset it.
  void TearDown() override {
    G2PModel::shared().resetForTesting();
    if (previousCache) platform::env::set("XDG_CACHE_HOME", *previousCache);
    else platform::env::unset("XDG_CACHE_HOME");
    if (previousCI) platform::env::set("CI", *previousCI);
    HubTest::TearDown();
  }

  // The message of whatever f throws, or "no error".
  static std::string errorOf(const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception& e) {
      return platform::messageOf(e);
    }
    return "no error";
  }

  fs::path models;
  std::optional<std::string> previousCache, previousCI;
};

// Reads a little-endian 32-bit value. The top byte is cast before the 24-bit shift so a byte of
// 0x80 or more does not overflow a signed int.
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}

// Skips a 44-byte header and reads each 16-bit sample with memcpy, since the byte data has no
// alignment guarantee.
int16_t peakSample(const std::vector<uint8_t>& wav) {
  int16_t peak = 0;
  for (size_t i = 44; i + 1 < wav.size(); i += 2) {
    int16_t s;
    std::memcpy(&s, wav.data() + i, 2);
    peak = std::max<int16_t>(peak, static_cast<int16_t>(std::abs(s)));
  }
  return peak;
}

// Joins the words with single spaces.
std::string words(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& w : list) out += (out.empty() ? "" : " ") + w;
  return out;
}

}  // namespace

// Not available until initialize. The models are already in the cache, so initialize makes no hub
// request.
TEST_F(KokoroManagerTest, EnglishTextIsHeardBackByTheRecogniser) {
  KokoroAneManager manager(KokoroAneVariant::english);
  EXPECT_FALSE(manager.isAvailable());
  manager.initialize();
  EXPECT_TRUE(manager.isAvailable());
  EXPECT_EQ(hub.requestCount(), 0u);

  // Header offsets: 22 is the channel count, 24 the sample rate and 34 the bits per sample.
  // English output is normalised to a peak of 32767.
  const auto wav = manager.synthesize("3 2 1 yes");
  ASSERT_GT(wav.size(), 44u);
  EXPECT_EQ(std::string(wav.begin(), wav.begin() + 4), "RIFF");
  EXPECT_EQ(le32(wav, 24), 24000u);                   // sample rate
  EXPECT_EQ(wav[22], 1);                              // mono
  EXPECT_EQ(wav[34], 16);                             // bits a sample
  EXPECT_EQ(peakSample(wav), 32767);                  // normalised
  const auto file = root / "speech.wav";
  platform::files::writeAtomically(file, wav.data(), wav.size());

  // The recogniser fixture maps each tone back to a word, so the transcript must equal the spoken
  // text.
  auto asr = std::make_shared<AsrManager>(ASRConfig::defaultConfig(),
                                          tonewords::toneAsrModels(fixtures::parakeet::Version::v2));
  TdtDecoderState state = TdtDecoderState::make(asr->decoderLayerCount());
  EXPECT_EQ(asr->transcribe(file, state).text, "three two one yes");
}

// Word k = (7i + 3) mod 12: i = 0 gives "three", i = 1 gives "yes". Adjacent words differ by 7 mod
// 12, never 0, so no two neighbours repeat and merge into one tone.
TEST_F(KokoroManagerTest, LongTextIsSpokenInChunksWithEveryWordInOrder) {
  KokoroAneManager manager(KokoroAneVariant::english);
  const std::vector<std::string> vocabulary = {"zero", "one", "two", "three", "four", "five", "six",
                                               "seven", "eight", "nine", "yes", "no"};
  std::vector<std::string> said;
  std::vector<size_t> indexes;
  for (int i = 0; i < 300; ++i) {
    const size_t k = (static_cast<size_t>(i) * 7 + 3) % vocabulary.size();
    said.push_back(vocabulary[k]);
    indexes.push_back(*fixtures::parakeet::wordIndex(vocabulary[k]));
  }
  const std::string phonemes = manager.phonemes(words(said));
  // Each word is one symbol: 300 symbols and 299 spaces make 599 graphemes, more than one
  // 510-symbol chunk.
  ASSERT_EQ(platform::text::graphemeCount(phonemes), 599u);
  const auto result = manager.synthesizeDetailed(words(said));
  // Two chunks, each with its two boundary ids.
  const auto chunks = PhonemeChunker::chunk(phonemes, 510, PhonemeChunker::defaultBoundaryPunctuation());
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(result.encoderTokens, static_cast<int>(platform::text::graphemeCount(chunks[0]) +
                                                   platform::text::graphemeCount(chunks[1]) + 4));
  EXPECT_EQ(result.sampleRate, 24000);
  const auto tones = testsupport::detectTones(result.samples, 24000, fk::toneFrequencies(KokoroAneVariant::english));
  // All 300 tones come back in order across the chunk seam.
  ASSERT_EQ(tones.size(), said.size());
  for (size_t i = 0; i < tones.size(); ++i) ASSERT_EQ(tones[i].index, indexes[i]) << i;
}

TEST_F(KokoroManagerTest, CustomLexiconTakesEffectOnTheNextCall) {
  KokoroAneManager manager(KokoroAneVariant::english);
  EXPECT_EQ(manager.phonemes("yes, no."), fk::wordSymbol(10) + ", " + fk::wordSymbol(11) + ".");
  // The lexicon applies to the next call on the same manager, without rebuilding it.
  manager.setEnglishCustomLexicon({{"yes", fk::wordSymbol(12) + fk::wordSymbol(13)}});
  EXPECT_EQ(manager.phonemes("yes, no."), fk::wordSymbol(12) + fk::wordSymbol(13) + ", " + fk::wordSymbol(11) + ".");
  // Words outside the lexicon come from the neural model, letter by letter.
  std::string expected;
  // "qz" is in no lexicon, so the G2P fixture produces it one letter phoneme at a time.
  for (char c : std::string("qz")) expected += *fixtures::kokoro_g2p::letterPhoneme(c);
  EXPECT_EQ(manager.phonemes("qz"), expected);
}

TEST_F(KokoroManagerTest, WithoutALexiconFolderEveryWordComesFromTheModel) {
  // Without the lexicon file every word comes from the model, and no warning is logged.
  fs::remove(models / "kokoro" / "us_lexicon_cache.json");
  KokoroAneManager manager(KokoroAneVariant::english);
  std::string expected;
  for (char c : std::string("yes")) expected += *fixtures::kokoro_g2p::letterPhoneme(c);
  EXPECT_EQ(manager.phonemes("yes"), expected);
  EXPECT_TRUE(logs.warnings("KokoroAneManager").empty());
  const auto wav = manager.synthesize("yes");
  EXPECT_GT(wav.size(), 44u);
  // A broken lexicon file is a warning of the manager, and the call still works.
  platform::files::writeAtomically(models / "kokoro" / "us_lexicon_cache.json", std::string("{"));
  KokoroAneManager broken(KokoroAneVariant::english);
  EXPECT_EQ(broken.phonemes("yes"), expected);
  const auto warnings = logs.warnings("KokoroAneManager");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].rfind("English lexicon unavailable (Processing failed: Failed to load lexicon cache: ", 0), 0u);
}

TEST_F(KokoroManagerTest, JapaneseSpeaksPhonemesOnlyAndUnnormalised) {
  KokoroAneManager manager(KokoroAneVariant::japanese);
  const std::string message =
      "KokoroAne input processing failed: Japanese variant has no text G2P frontend; call "
      "synthesizeFromPhonemes(_:voice:speed:) with pre-computed IPA (see #698).";
  // The Japanese variant rejects text in both synthesize and phonemes with the same message.
  EXPECT_EQ(errorOf([&] { manager.synthesize("こんにちは"); }), message);
  EXPECT_EQ(errorOf([&] { manager.phonemes("hello"); }), message);
  const auto wav = manager.synthesizeFromPhonemes(fk::wordSymbol(1) + " " + fk::wordSymbol(2));
  // Not normalised: the peak is the voice's level, well below full scale.
  const double peak = peakSample(wav) / 32767.0;
  EXPECT_NEAR(peak, fk::voiceLevel("jf_alpha", 2), 0.01);
}

TEST_F(KokoroManagerTest, EmptyPhonemesAreAnErrorNotSilence) {
  for (const auto variant : {KokoroAneVariant::english, KokoroAneVariant::japanese}) {
    KokoroAneManager manager(variant);
    // For both variants, empty or whitespace-only phonemes fail as empty input on both entry
    // points.
    for (const std::string phonemes : {"", "  ", "\n"}) {
      EXPECT_EQ(errorOf([&] { manager.synthesizeFromPhonemes(phonemes); }),
                "KokoroAne input processing failed: (empty input)")
          << "[" << phonemes << "]";
      EXPECT_EQ(errorOf([&] { manager.synthesizeFromPhonemesDetailed(phonemes); }),
                "KokoroAne input processing failed: (empty input)");
    }
  }
}

TEST_F(KokoroManagerTest, TooManyPhonemesFailAfterTheVoicePackLoaded) {
  KokoroAneManager manager(KokoroAneVariant::english, std::string("am_adam"));
  // 511 phonemes is one more than a chunk allows, so synthesizing from phonemes refuses them.
  const std::string phonemes(511, 'x');
  try {
    manager.synthesizeFromPhonemes(phonemes);
    ADD_FAILURE();
  } catch (const KokoroAneError& e) {
    EXPECT_EQ(e.description(), "phonemeSequenceTooLong(511)");
  }
  const auto infos = logs.infos("KokoroAneModelStore");
  // The length error comes after the voice pack was loaded, as the log shows.
  EXPECT_NE(std::find(infos.begin(), infos.end(), "Loaded voice pack 'am_adam'"), infos.end());
  // A voice that neither the disk nor the hub has fails initialize.
  EXPECT_NE(errorOf([&] { manager.initialize(std::vector<std::string>{"af_missing"}); }), "no error");
  EXPECT_EQ(hub.fileRequests("Quellmark/kokoro-82m-coreml", "ANE/af_missing.bin").size(), 1u);
  // After cleanup the manager reports itself unavailable.
  manager.cleanup();
  EXPECT_FALSE(manager.isAvailable());
}

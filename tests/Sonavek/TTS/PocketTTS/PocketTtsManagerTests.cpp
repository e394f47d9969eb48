// The PocketTTS manager: readiness, the default voice, files, cloning, and
// the fixture voice heard back by the recogniser fixture in every placement.

#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Files.hpp"
#include "Platform/ML/PredictionFailureHook.hpp"
#include "Sonavek/ASR/Parakeet/AsrManager.hpp"
#include "Sonavek/Shared/Audio/AudioWAV.hpp"
#include "Sonavek/Shared/Catalogue/Repo.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTTSError.hpp"
#include "Sonavek/TTS/PocketTTS/PocketTtsManager.hpp"
#include "tests/Sonavek/ASR/Parakeet/ToneWords.hpp"
#include "tests/Sonavek/Shared/Download/HubTestFixture.hpp"
#include "tests/Sonavek/TTS/PocketTTS/PocketTtsTestSupport.hpp"
#include "tests/support/ToneDetector.hpp"
#include "tools/FixtureModels/PocketTtsFixture.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace sonavek;
namespace fs = std::filesystem;

namespace {
namespace pocketmanager {

using pockettest::errorText;
using pockettest::repositoryCopy;

/// A rendered recording: the tone of `word` at `level` for `seconds`.
std::vector<float> recording(const std::string& word, float level, double seconds) {
  // wordIndex's result is dereferenced directly, so the word must be in the recogniser fixture's
  // tone table.
  const double hz = fixtures::parakeet::toneWords()[*fixtures::parakeet::wordIndex(word)].frequencyHz;
  // At 24000 samples per second, 2.0 seconds gives 48000 samples.
  std::vector<float> out(static_cast<std::size_t>(seconds * 24000));
  for (std::size_t n = 0; n < out.size(); ++n) {
    out[n] = level * static_cast<float>(std::sin(2 * M_PI * hz * static_cast<double>(n) / 24000.0));
  }
  return out;
}

// Each test gets a private copy of the fixture language pack under root/Models, so a test can
// delete bundles from it without touching the copy returned by repositoryCopy.
class PocketManagerTest : public testkit::HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    fs::create_directories(root / "Models");
    fs::copy(repositoryCopy(), root / "Models" / folderName(Repo::pocketTts), fs::copy_options::recursive);
  }
  // A manager for the narrator voice, English and fp16 under root, using gpu placement unless the
  // test passes another.
  std::unique_ptr<PocketTtsManager> manager(PocketTtsModelPlacement placement = PocketTtsModelPlacement::gpu) {
    return std::make_unique<PocketTtsManager>("narrator", PocketTtsLanguage::english, root, PocketTtsPrecision::fp16,
                                              placement);
  }
  fs::path languageRoot() const { return root / "Models" / folderName(Repo::pocketTts) / "v2.1" / "english"; }
};

const std::vector<PocketTtsModelPlacement> allPlacements = {
    PocketTtsModelPlacement::gpu, PocketTtsModelPlacement::ane, PocketTtsModelPlacement::aneState};

TEST_F(PocketManagerTest, EverySynthesisCallWaitsForInitialize) {
  auto m = manager();
  EXPECT_FALSE(m->isAvailable());
  PocketTtsVoiceData voice;
  const std::vector<std::function<void()>> calls = {
      [&] { m->synthesize("yes"); },
      [&] { m->synthesize("yes", voice); },
      [&] { m->synthesizeDetailed("yes"); },
      [&] { m->synthesizeStreaming("yes"); },
      [&] { m->synthesizeStreaming("yes", voice); },
      [&] { m->makeSession(); },
      [&] { m->makeSession(voice); },
      [&] { m->synthesizeToFile("yes", root / "out.wav"); },
  };
  // Every entry point, streaming and session calls included, throws the same not-initialized text,
  // and the file call creates no file.
  for (const auto& call : calls) EXPECT_EQ(errorText(call), "Model PocketTTS model not initialized not found");
  EXPECT_FALSE(fs::exists(root / "out.wav"));

  m->initialize();
  EXPECT_TRUE(m->isAvailable());
  // initialize logs exactly one notice.
  EXPECT_EQ(logs.messages("PocketTtsManager", platform::system::LogType::defaultType),
            std::vector<std::string>{"PocketTtsManager initialized"});
  m->cleanup();
  // cleanup makes the manager unavailable again, and calls are rejected as before initialize.
  EXPECT_FALSE(m->isAvailable());
  EXPECT_EQ(errorText([&] { m->synthesize("yes"); }), "Model PocketTTS model not initialized not found");
  // The models stay loaded: with a bundle gone, initialize still succeeds
  // without fetching or loading.
  fs::remove_all(languageRoot() / "flowlm_step.mlmodelc");
  m->initialize();
  EXPECT_TRUE(m->isAvailable());
  EXPECT_EQ(hub.requestCount(), 0u);
}

TEST_F(PocketManagerTest, EmptyTextIsAnErrorNotSilence) {
  auto m = manager();
  m->initialize();
  const auto out = root / "speech.wav";
  platform::files::writeAtomically(out, std::string("old audio"));
  PocketTtsVoiceData voice;
  // Text made only of whitespace counts as empty, the same as the empty string.
  for (const std::string text : {"", "   ", "\n\t "}) {
    const std::vector<std::function<void()>> calls = {
        [&] { m->synthesize(text); },
        [&] { m->synthesize(text, voice); },
        [&] { m->synthesizeDetailed(text); },
        [&] { m->synthesizeStreaming(text); },
        [&] { m->synthesizeStreaming(text, voice); },
        [&] { m->synthesizeToFile(text, out); },
    };
    for (const auto& call : calls) EXPECT_EQ(errorText(call), "Processing failed: the text is empty") << "[" << text << "]";
  }
  // The failed file calls left the existing file unchanged.
  EXPECT_EQ(readFile(out), "old audio");
}

TEST_F(PocketManagerTest, TheDefaultVoiceIsReadAtCallTime) {
  auto m = manager();
  m->initialize();
  // An unknown default voice is accepted when it is set and only fails the calls that use it.
  m->setDefaultVoice("nobody");
  EXPECT_NE(errorText([&] { m->synthesize("Yes."); }), "no error");
  EXPECT_NE(errorText([&] { m->makeSession(); }), "no error");
  // A voice named in the call overrides the default; cancel ends the session.
  EXPECT_EQ(errorText([&] { m->makeSession(std::string("narrator"))->cancel(); }), "no error");
  m->setDefaultVoice("narrator");
  EXPECT_EQ(errorText([&] { m->makeSession()->cancel(); }), "no error");
}

TEST_F(PocketManagerTest, SynthesizeToFileKeepsTheOldFileUnlessTheNewOneIsComplete) {
  const auto out = root / "speech.wav";
  platform::files::writeAtomically(out, std::string("old audio"));
  auto m = manager();
  // Before initialize the file call fails and the old file stays in place.
  EXPECT_EQ(errorText([&] { m->synthesizeToFile("Yes.", out); }), "Model PocketTTS model not initialized not found");
  EXPECT_EQ(readFile(out), "old audio");
  m->initialize();
  {
    // The hook fails the mimi_decoder prediction for which it is passed 2, so synthesis fails part
    // way through the audio.
    platform::ml::ScopedPredictionFailure failure("mimi_decoder", [](int64_t n) { return n == 2; });
    EXPECT_NE(errorText([&] { m->synthesizeToFile("Yes.", out); }), "no error");
  }
  EXPECT_EQ(readFile(out), "old audio");
  {
    std::stop_source stop;
    // This hook lets the prediction succeed but requests a stop during it, so the call ends with
    // CancellationError instead of writing the file.
    platform::ml::ScopedPredictionFailure cancel("mimi_decoder", [&](int64_t n) {
      if (n == 2) stop.request_stop();
      return false;
    });
    EXPECT_THROW(m->synthesizeToFile("Yes.", out, std::nullopt, 0.7f, true, 50, stop.get_token()),
                 platform::CancellationError);
  }
  EXPECT_EQ(readFile(out), "old audio");
  m->synthesizeToFile("Yes.", out);
  EXPECT_EQ(readFile(out).substr(0, 4), "RIFF");
  std::size_t entries = 0;
  // Counts every entry ending in .wav or named with speech, so a temporary file left by either
  // failure would push the count above 1.
  for (const auto& e : fs::directory_iterator(root)) entries += e.path().extension() == ".wav" || e.path().filename().string().find("speech") != std::string::npos;
  EXPECT_EQ(entries, 1u);  // no temporary file left beside it
  const auto notices = logs.messages("PocketTtsManager", platform::system::LogType::defaultType);
  // The notice gives only the file name, not its directory.
  EXPECT_EQ(notices.back(), "Saved synthesized audio to: speech.wav");
}

TEST_F(PocketManagerTest, CloningWorksBeforeInitialize) {
  auto m = manager();
  EXPECT_FALSE(m->isVoiceCloningAvailable());
  // Cloning works without initialize. The 2.0 s clip is 48000 samples, and promptLength 25 means
  // 1920 samples per frame.
  const auto voice = m->cloneVoice(recording("yes", 0.3f, 2.0));
  EXPECT_EQ(voice.promptLength, 25);
  EXPECT_FALSE(m->isAvailable());
  const auto file = root / "clip.wav";
  const auto wav = AudioWAV::data(recording("no", 0.2f, 1.5), 24000, false);
  platform::files::writeAtomically(file, wav.data(), wav.size());
  const auto saved = m->cloneVoiceToFile(file, root / "voice.bin");
  // The file written by cloneVoiceToFile loads back equal to the voice it returned.
  EXPECT_EQ(PocketTtsManager::loadClonedVoice(root / "voice.bin"), saved);
  m->initialize();
  // Cloning availability follows initialize, and then whether the mimi_encoderv2 bundle is present
  // at the pack root, which is checked on each call.
  EXPECT_TRUE(m->isVoiceCloningAvailable());
  fs::remove_all(root / "Models" / folderName(Repo::pocketTts) / "mimi_encoderv2.mlmodelc");
  EXPECT_FALSE(m->isVoiceCloningAvailable());
}

TEST_F(PocketManagerTest, BatchCallsDrawFreshSeedsSessionsTakeTheirs) {
  auto m = manager();
  m->initialize();
  // With the same text and settings, each batch call draws a fresh seed: the two results have
  // equal length but different samples.
  const auto a = m->synthesizeDetailed("Yes.", std::nullopt, 0.7f, false);
  const auto b = m->synthesizeDetailed("Yes.", std::nullopt, 0.7f, false);
  EXPECT_EQ(a.samples.size(), b.samples.size());
  EXPECT_NE(a.samples, b.samples);
  // Opens a session with the given seed, reads eight frames, then cancels it.
  auto speak = [&](std::uint64_t seed) {
    auto session = m->makeSession(std::nullopt, 0.7f, seed);
    auto frames = session->frames();
    session->enqueue("Yes nine no three one.");
    std::vector<float> out;
    for (int i = 0; i < 8; ++i) {
      const auto f = frames.next();
      out.insert(out.end(), f->samples.begin(), f->samples.end());
    }
    session->cancel();
    return out;
  };
  // The same session seed gives the same samples.
  EXPECT_EQ(speak(9), speak(9));
}

TEST_F(PocketManagerTest, TheRecogniserHearsTheVoiceInEveryPlacement) {
  auto asr = std::make_shared<AsrManager>(ASRConfig::defaultConfig(),
                                          tonewords::toneAsrModels(fixtures::parakeet::Version::v2));
  for (auto placement : allPlacements) {
    auto m = manager(placement);
    m->initialize();
    const auto file = root / ("three-" + std::string(rawValue(placement)) + ".wav");
    m->synthesizeToFile("one two three", file);
    const auto bytes = readFile(file);
    // The file must be longer than the 44-byte WAV header, so it holds audio.
    ASSERT_GT(bytes.size(), 44u);
    // Bytes 24 and 25 are the low half of the WAV header's little-endian sample-rate field; it
    // must read 24000.
    EXPECT_EQ(static_cast<unsigned char>(bytes[24]) | (static_cast<unsigned char>(bytes[25]) << 8), 24000);
    TdtDecoderState state = TdtDecoderState::make(asr->decoderLayerCount());
    // Every token sounds in full, the full stop the text gains as well
    // (the recogniser's "period").
    EXPECT_EQ(asr->transcribe(file, state).text, "one two three.") << rawValue(placement);

    // A voice cloned from a rendered recording speaks at the recording's level.
    const auto voice = m->cloneVoice(recording("seven", 0.3f, 2.0));
    auto frames = m->synthesizeStreaming("No one two three four.", voice);
    std::vector<float> audio;
    while (auto f = frames.next()) audio.insert(audio.end(), f->samples.begin(), f->samples.end());
    std::vector<double> frequencies;
    for (const auto& w : fixtures::parakeet::toneWords()) frequencies.push_back(w.frequencyHz);
    const auto tones = testsupport::detectTones(audio, 24000, frequencies);
    // Six tones: five words plus the full stop the text ends with.
    ASSERT_EQ(tones.size(), 6u) << rawValue(placement);
    EXPECT_EQ(fixtures::parakeet::toneWords()[tones[0].index].text, "no");
    // Each tone's level stays within 0.03 of the recording's level of 0.3.
    for (const auto& t : tones) EXPECT_NEAR(t.level, 0.3, 0.03) << rawValue(placement);
  }
}

}  // namespace pocketmanager
}  // namespace

// The command-line round trip: `speak` writes a WAV with the Kokoro fixture
// voice, and `quorrin` on the recogniser fixture transcribes it; the Mandarin
// voice's WAV is heard back symbol by symbol by the tone detector.
#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Files.hpp"
#include "Platform/Text/Text.hpp"
#include "Sonavek/Shared/Audio/AudioWAV.hpp"
#include "Sonavek/Shared/Catalogue/Repo.hpp"
#include "Sonavek/Shared/ML/MLModelConfigurationUtils.hpp"
#include "tests/Sonavek/TTS/Supertonic3/Supertonic3TestSupport.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/ToneDetector.hpp"
#include "tools/FixtureModels/KokoroFixture.hpp"
#include "tools/FixtureModels/ParakeetFixture.hpp"
#include "tools/FixtureModels/PocketTtsFixture.hpp"
#include "tools/FixtureModels/StyleTTS2Fixture.hpp"
#include "tools/FixtureModels/Supertonic3Fixture.hpp"
#include "tests/support/BuildFiles.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using testsupport::ChildProcess;

// The tool exists only where the developer tools are built.
#ifdef SPEAK_PATH
namespace {

/// A data home of the test's own holding the recogniser's fixture set, so
/// that what the test hears back does not depend on what other tests left in
/// the shared one.
std::string dataHomeWithRecogniser(const fs::path& tmp) {
  const auto home = tmp / "data";
  fixtures::parakeet::writeModelSet(home / "Sonavek" / "Models" / sonavek::folderName(sonavek::Repo::parakeetV2),
                                    fixtures::parakeet::Version::v2);
  return home.string();
}

}  // namespace

TEST(SpeakRoundTrip, SpeakWritesAWavThatQuorrinTranscribes) {
  const auto tmp = platform::paths::temporaryDirectory() / ("speak-" + platform::uuidString());
  const auto cache = tmp / "cache";
  fixtures::kokoro::writeAll(cache / "sonavek" / "Models");
  const std::map<std::string, std::optional<std::string>> env = {
      {"XDG_CACHE_HOME", cache.string()},
      {"XDG_DATA_HOME", dataHomeWithRecogniser(tmp)},
      {"REGISTRY_URL", "http://127.0.0.1:" + std::to_string(testsupport::closedLocalPort())}};
  const auto wav = tmp / "yes.wav";
  {
    ChildProcess speak(SPEAK_PATH, {"kokoro", "--text", "3 2 1 yes", wav.string()}, env);
    const auto line = speak.readLine();
    const auto exit = speak.wait();
    ASSERT_TRUE(exit.exited);
    ASSERT_EQ(exit.code, 0) << speak.stderrText();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "2.16 s");  // 9 tokens (two boundaries, four words, three blanks) of 0.24 s
  }
  {
    // Bad arguments: the usage line and status 2.
    ChildProcess speak(SPEAK_PATH, {"kokoro", "--text", "x", "--phonemes", "y", wav.string()}, env);
    EXPECT_EQ(speak.wait().code, 2);
    EXPECT_NE(speak.stderrText().find("usage: speak kokoro"), std::string::npos);
  }
  ChildProcess quorrin(QUORRIN_PATH, {}, env);
  ASSERT_EQ(quorrin.readLine(), std::optional<std::string>("READY")) << quorrin.stderrText();
  ASSERT_TRUE(quorrin.write("say-1\t" + wav.string() + "\nQUIT\n"));
  const auto answer = quorrin.readLine();
  ASSERT_TRUE(answer) << quorrin.stderrText();
  EXPECT_NE(answer->find(R"("runid":"say-1")"), std::string::npos) << *answer;
  EXPECT_NE(answer->find(R"("text":"three two one yes")"), std::string::npos) << *answer;
  EXPECT_EQ(quorrin.wait().code, 0);
  std::error_code ec;
  fs::remove_all(tmp, ec);
}

TEST(SpeakRoundTrip, PocketTtsPrintsFramesAsTheyComeAndQuorrinTranscribes) {
  const auto tmp = platform::paths::temporaryDirectory() / ("speak-pocket-" + platform::uuidString());
  const auto cache = tmp / "cache";
  const auto repo = cache / "sonavek" / "Models" / sonavek::folderName(sonavek::Repo::pocketTts);
  fixtures::pockettts::writePack(repo / "v2.1" / "english", 6);
  fixtures::pockettts::mimiEncoderModel().writeCompiled(repo);
  const std::map<std::string, std::optional<std::string>> env = {
      {"XDG_CACHE_HOME", cache.string()},
      {"XDG_DATA_HOME", dataHomeWithRecogniser(tmp)},
      {"REGISTRY_URL", "http://127.0.0.1:" + std::to_string(testsupport::closedLocalPort())}};
  // A recording to clone: the "two" tone at a quarter of full scale.
  const auto recording = tmp / "recording.wav";
  {
    const double hz = fixtures::parakeet::toneWords()[*fixtures::parakeet::wordIndex("two")].frequencyHz;
    std::vector<float> samples(48000);
    for (size_t n = 0; n < samples.size(); ++n) samples[n] = 0.25f * static_cast<float>(std::sin(2 * M_PI * hz * n / 24000.0));
    const auto wav = sonavek::AudioWAV::data(samples, 24000, false);
    platform::files::writeAtomically(recording, wav.data(), wav.size());
  }
  for (const std::vector<std::string>& voice : {std::vector<std::string>{}, std::vector<std::string>{"--clone", recording.string()}}) {
    const auto wav = tmp / "three.wav";
    std::vector<std::string> args = {"pocket-tts", "--frames", "--text", "one two three"};
    args.insert(args.end(), voice.begin(), voice.end());
    args.push_back(wav.string());
    ChildProcess speak(SPEAK_PATH, args, env);
    int frames = 0;
    std::optional<std::string> line;
    while ((line = speak.readLine()) && line->rfind("frame ", 0) == 0) {
      EXPECT_EQ(*line, "frame 0/1 " + std::to_string(frames)) << speak.stderrText();
      ++frames;
    }
    const auto exit = speak.wait();
    ASSERT_EQ(exit.code, 0) << speak.stderrText();
    ASSERT_TRUE(line);
    EXPECT_GT(frames, 20);
    char expected[32];
    std::snprintf(expected, sizeof expected, "%.2f s", frames * 0.08);
    EXPECT_EQ(*line, expected);

    ChildProcess quorrin(QUORRIN_PATH, {}, env);
    ASSERT_EQ(quorrin.readLine(), std::optional<std::string>("READY")) << quorrin.stderrText();
    ASSERT_TRUE(quorrin.write("say-2\t" + wav.string() + "\nQUIT\n"));
    const auto answer = quorrin.readLine();
    ASSERT_TRUE(answer) << quorrin.stderrText();
    EXPECT_NE(answer->find(R"("text":"one two three.")"), std::string::npos) << *answer;
    EXPECT_EQ(quorrin.wait().code, 0);
  }
  {
    ChildProcess speak(SPEAK_PATH, {"pocket-tts", "--voice", "a", "--clone", "b", "--text", "x", "o.wav"}, env);
    EXPECT_EQ(speak.wait().code, 2);
    EXPECT_NE(speak.stderrText().find("usage: speak kokoro"), std::string::npos);
  }
  fs::remove_all(tmp);
}

// Short texts are padded in front with spaces before the model reads them;
// the padding must cost no audio, and every word must be heard in full, in
// batch synthesis, with frames printed and through a seeded session, in
// every placement. Each text meets each placement and each mode once (a
// Latin square of nine runs: every pair of the three is covered, and the
// synthesis tests run every text in every placement in process).
TEST(SpeakRoundTrip, PocketTtsShortTextsComeBackWordForWordInEveryModeAndPlacement) {
  const auto tmp = platform::paths::temporaryDirectory() / ("speak-pocket-short-" + platform::uuidString());
  const auto cache = tmp / "cache";
  fixtures::pockettts::writePack(cache / "sonavek" / "Models" / sonavek::folderName(sonavek::Repo::pocketTts) / "v2.1" /
                                     "english",
                                 6);
  const std::map<std::string, std::optional<std::string>> env = {
      {"XDG_CACHE_HOME", cache.string()}, {"XDG_DATA_HOME", (tmp / "data").string()},
      {"REGISTRY_URL", "http://127.0.0.1:" + std::to_string(testsupport::closedLocalPort())}};
  struct Mode {
    const char* name;
    std::vector<std::string> options;
  };
  const std::vector<Mode> modes = {{"batch", {}}, {"frames", {"--frames"}}, {"session", {"--seed", "3"}}};
  const std::vector<std::string> texts = {"one", "one two", "one two three"};
  struct Spoken {
    std::string label, text;
    fs::path wav;
  };
  std::vector<Spoken> spoken;
  const char* placements[] = {"gpu", "ane", "ane-state"};
  for (std::size_t p = 0; p < 3; ++p) {
    const char* placement = placements[p];
    for (std::size_t m = 0; m < modes.size(); ++m) {
      const auto& mode = modes[m];
      const std::string& text = texts[(p + m) % texts.size()];
      const std::string label = std::string(placement) + "/" + mode.name + "/" + text;
      const auto wav = tmp / (std::to_string(spoken.size()) + ".wav");
      std::vector<std::string> args = {"pocket-tts", "--placement", placement};
      args.insert(args.end(), mode.options.begin(), mode.options.end());
      args.insert(args.end(), {"--text", text, wav.string()});
      ChildProcess speak(SPEAK_PATH, args, env);
      int frames = 0;
      std::optional<std::string> line;
      while ((line = speak.readLine()) && line->rfind("frame ", 0) == 0) ++frames;
      const auto exit = speak.wait();
      ASSERT_EQ(exit.code, 0) << label << ": " << speak.stderrText();
      ASSERT_TRUE(line) << label;
      // Each word and the full stop the text gains sound for three frames
      // and rest for three; end of speech, found at the next step, lets
      // three more frames and two for its detection through: nothing is
      // spent on the padding.
      const std::size_t words = static_cast<std::size_t>(std::count(text.begin(), text.end(), ' ') + 1);
      char expected[32];
      std::snprintf(expected, sizeof expected, "%.2f s", static_cast<double>(6 * (words + 1) + 5) * 0.08);
      EXPECT_EQ(*line, expected) << label;
      if (mode.options == std::vector<std::string>{"--frames"}) {
        EXPECT_EQ(static_cast<std::size_t>(frames), 6 * (words + 1) + 5) << label;
      }
      spoken.push_back({label, text, wav});
    }
  }
  const auto models = tmp / "data" / "Sonavek" / "Models" / sonavek::folderName(sonavek::Repo::parakeetV2);
  fixtures::parakeet::writeModelSet(models, fixtures::parakeet::Version::v2);
  ChildProcess quorrin(QUORRIN_PATH, {}, env);
  ASSERT_EQ(quorrin.readLine(), std::optional<std::string>("READY")) << quorrin.stderrText();
  std::string requests;
  for (std::size_t i = 0; i < spoken.size(); ++i) requests += "r" + std::to_string(i) + "\t" + spoken[i].wav.string() + "\n";
  ASSERT_TRUE(quorrin.write(requests + "QUIT\n"));
  for (std::size_t i = 0; i < spoken.size(); ++i) {
    const auto answer = quorrin.readLine();
    ASSERT_TRUE(answer) << quorrin.stderrText();
    EXPECT_NE(answer->find("\"runid\":\"r" + std::to_string(i) + "\""), std::string::npos) << *answer;
    // The words, then the full stop the normaliser added, heard as the
    // recogniser's "period".
    EXPECT_NE(answer->find("\"text\":\"" + spoken[i].text + ".\""), std::string::npos) << spoken[i].label << ": " << *answer;
  }
  EXPECT_EQ(quorrin.wait().code, 0);
  std::error_code ec;
  fs::remove_all(tmp, ec);
}

// A folder option names the folder used: with the synthesis cache empty and
// the hub out of reach, every voice speaks from the folder it was given.
TEST(SpeakRoundTrip, FolderOptionsAreTheFoldersUsed) {
  const auto tmp = platform::paths::temporaryDirectory() / ("speak-folders-" + platform::uuidString());
  const auto elsewhere = tmp / "elsewhere";
  fixtures::kokoro::writeAll(elsewhere / "models");
  fixtures::styletts2::writeModelSet(elsewhere / "models" / "styletts2");
  fixtures::pockettts::writePack(elsewhere / "pocket" / "Models" / sonavek::folderName(sonavek::Repo::pocketTts) / "v2.1" /
                                     "english",
                                 6);
  const std::map<std::string, std::optional<std::string>> env = {
      {"XDG_CACHE_HOME", (tmp / "empty-cache").string()},
      {"REGISTRY_URL", "http://127.0.0.1:" + std::to_string(testsupport::closedLocalPort())}};
  const auto wav = tmp / "out.wav";
  const std::vector<std::vector<std::string>> cases = {
      {"kokoro", "--models", (elsewhere / "models").string(), "--text", "3 2 1 yes", wav.string()},
      {"pocket-tts", "--cache", (elsewhere / "pocket").string(), "--text", "one two", wav.string()},
      {"pocket-tts", "--cache", (elsewhere / "pocket").string(), "--placement", "ane-state", "--text", "one", wav.string()},
      // The first case's WAV is the reference.
      {"styletts2", "--models", (elsewhere / "models").string(), "--reference", wav.string(), "--text", "one two",
       (tmp / "st2.wav").string()},
  };
  for (const auto& args : cases) {
    ChildProcess speak(SPEAK_PATH, args, env);
    const auto line = speak.readLine();
    const auto exit = speak.wait();
    ASSERT_TRUE(exit.exited);
    EXPECT_EQ(exit.code, 0) << args[0] << " " << args[1] << ": " << speak.stderrText();
    EXPECT_TRUE(line && line->ends_with(" s")) << args[0];
  }
  EXPECT_FALSE(fs::exists(tmp / "empty-cache" / "sonavek" / "Models" / "kokoro"));
  std::error_code ec;
  fs::remove_all(tmp, ec);
}

// A voice name the local files rule out is refused with the names that
// exist; where voices are fetched one by one, the failed fetch says which are
// here.
TEST(SpeakRoundTrip, UnknownVoicesAreNamedWithTheVoicesThatExist) {
  const auto tmp = platform::paths::temporaryDirectory() / ("speak-voices-" + platform::uuidString());
  const auto cache = tmp / "cache";
  fixtures::kokoro::writeAll(cache / "sonavek" / "Models");
  fixtures::pockettts::writePack(cache / "sonavek" / "Models" / sonavek::folderName(sonavek::Repo::pocketTts) / "v2.1" /
                                     "english",
                                 6);
  const std::map<std::string, std::optional<std::string>> env = {
      {"XDG_CACHE_HOME", cache.string()}, {"REGISTRY_URL", "http://127.0.0.1:" + std::to_string(testsupport::closedLocalPort())}};
  const auto wav = tmp / "out.wav";
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"pocket-tts", "--voice", "narator", "--text", "one", wav.string()}, 2,
       "speak: unknown voice \"narator\" (the english pack has: narrator)"},
      {{"kokoro", "--voice", "af_hert", "--text", "yes", wav.string()}, 1, "(voices there: af_heart, am_adam)"},
  };
  for (const auto& c : cases) {
    ChildProcess speak(SPEAK_PATH, c.args, env);
    const auto exit = speak.wait();
    EXPECT_EQ(exit.code, c.code) << c.args[0];
    EXPECT_NE(speak.stderrText().find(c.message), std::string::npos) << speak.stderrText();
    EXPECT_FALSE(fs::exists(wav));
  }
  // The voices that exist still speak.
  ChildProcess speak(SPEAK_PATH, {"pocket-tts", "--voice", "narrator", "--text", "one", wav.string()}, env);
  EXPECT_EQ(speak.wait().code, 0) << speak.stderrText();
  std::error_code ec;
  fs::remove_all(tmp, ec);
}

// Supertonic-3: the fixture voice speaks the cleaned, tagged text as tones,
// which the detector reads back from the 16-bit WAV.
TEST(SpeakRoundTrip, EveryVoiceRefusesEmptyAndOverlongTextBeforeLoading) {
  const auto tmp = platform::paths::temporaryDirectory() / ("speak-bound-" + platform::uuidString());
  fs::create_directories(tmp);
  // No models anywhere: a text that is refused never gets as far as loading.
  const std::map<std::string, std::optional<std::string>> env = {
      {"XDG_CACHE_HOME", (tmp / "cache").string()},
      {"REGISTRY_URL", "http://127.0.0.1:" + std::to_string(testsupport::closedLocalPort())}};
  const auto wav = tmp / "out.wav";
  const std::string tooLong(10'001, 'a');
  std::string tooLongAccented;  // 10,001 characters of two bytes each
  for (int i = 0; i < 10'001; ++i) tooLongAccented += "\u00E9";
  const struct {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"kokoro", "--text", ""}, "speak: --text is empty; there is nothing to speak"},
      {{"kokoro", "--phonemes", "  "}, "speak: --phonemes is empty; there is nothing to speak"},
      {{"pocket-tts", "--text", ""}, "speak: --text is empty; there is nothing to speak"},
      {{"supertonic3", "--text", "\n"}, "speak: --text is empty; there is nothing to speak"},
      {{"styletts2", "--reference", wav.string(), "--ipa", ""}, "speak: --ipa is empty; there is nothing to speak"},
      {{"kokoro", "--text", tooLong},
       "speak: --text is too long: 10001 characters, the limit is 10000; split it into shorter texts"},
      {{"kokoro", "--phonemes", tooLongAccented},
       "speak: --phonemes is too long: 10001 characters, the limit is 10000; split it into shorter texts"},
      {{"pocket-tts", "--text", tooLong},
       "speak: --text is too long: 10001 characters, the limit is 10000; split it into shorter texts"},
      {{"supertonic3", "--text", tooLong},
       "speak: --text is too long: 10001 characters, the limit is 10000; split it into shorter texts"},
      {{"styletts2", "--reference", wav.string(), "--text", tooLong},
       "speak: --text is too long: 10001 characters, the limit is 10000; split it into shorter texts"},
  };
  for (const auto& c : cases) {
    auto args = c.args;
    args.push_back(wav.string());
    ChildProcess speak(SPEAK_PATH, args, env);
    const auto exit = speak.wait();
    ASSERT_TRUE(exit.exited);
    EXPECT_EQ(exit.code, 2) << c.message;
    // What was wrong, then the usage, which states the bound.
    const std::string errors = speak.stderrText();
    EXPECT_EQ(errors.substr(0, errors.find('\n') + 1), c.message + "\n");
    EXPECT_NE(errors.find("may hold at most 10000 characters"), std::string::npos) << errors;
    EXPECT_FALSE(fs::exists(wav)) << c.message;
  }
  std::error_code ec;
  fs::remove_all(tmp, ec);
}

TEST(SpeakRoundTrip, SpeakSupertonic3WritesTheTaggedTextAsTones) {
  const auto tmp = platform::paths::temporaryDirectory() / ("speak-st3-" + platform::uuidString());
  const auto cache = tmp / "cache";
  fixtures::supertonic3::writeRepository(cache / "sonavek" / "Models" / sonavek::folderName(sonavek::Repo::supertonic3));
  const std::map<std::string, std::optional<std::string>> env = {
      {"XDG_CACHE_HOME", cache.string()}, {"REGISTRY_URL", "http://127.0.0.1:" + std::to_string(testsupport::closedLocalPort())}};
  const auto wav = tmp / "hi.wav";
  ChildProcess speak(SPEAK_PATH,
                     {"supertonic3", "--voice", "f2", "--estimator", "ane-int4", "--steps", "2", "--speed", "1", "--text",
                      "Hi there, friend.", wav.string()},
                     env);
  const auto line = speak.readLine();
  const auto exit = speak.wait();
  ASSERT_TRUE(exit.exited);
  ASSERT_EQ(exit.code, 0) << speak.stderrText();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "4.53 s");  // "<en>Hi there, friend.</en>": 26 positions of 2.5 steps of 3072 samples
  std::ifstream in(wav, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GT(bytes.size(), 44u);
  uint32_t rate = 0;
  std::memcpy(&rate, bytes.data() + 24, 4);
  EXPECT_EQ(rate, 44100u);
  std::vector<float> samples((bytes.size() - 44) / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    int16_t v = 0;
    std::memcpy(&v, bytes.data() + 44 + 2 * i, 2);
    samples[i] = static_cast<float>(v) / 32767.0f;
  }
  const auto expected = st3readback::idsOf("<en>Hi there, friend.</en>");
  const auto heard = st3readback::hear(samples, expected);
  EXPECT_EQ(heard.ids, expected);
  for (const double level : heard.levels) {  // a little below the style's level (edge windows)
    EXPECT_GT(level, 0.82 * fixtures::supertonic3::voiceLevel("F2"));
    EXPECT_LT(level, 1.0 * fixtures::supertonic3::voiceLevel("F2"));
  }

  ChildProcess bad(SPEAK_PATH, {"supertonic3", "--voice", "Z9", "--text", "x", wav.string()}, env);
  EXPECT_EQ(bad.wait().code, 2);
  EXPECT_NE(bad.stderrText().find("unknown voice"), std::string::npos);
  std::error_code ec;
  std::filesystem::remove_all(tmp, ec);
}

TEST(SpeakRoundTrip, MandarinTextWithAUserLexiconIsHeardBackByTheToneDetector) {
  const auto tmp = platform::paths::temporaryDirectory() / ("speak-zh-" + platform::uuidString());
  const auto cache = tmp / "cache";
  fixtures::kokoro::writeAll(cache / "sonavek" / "Models");
  const auto lexicon = cache / "sonavek" / "Models" / "kokoro-82m-coreml" / "ANE-zh" / "user_lexicon.txt";
  const std::map<std::string, std::optional<std::string>> env = {
      {"XDG_CACHE_HOME", cache.string()}, {"REGISTRY_URL", "http://127.0.0.1:" + std::to_string(testsupport::closedLocalPort())}};
  const auto wav = tmp / "zh.wav";
  // 12 → 十二, the phrase 银行, 行 and 长 read by the character after each,
  // and the user's 重庆.
  const std::string phonemes = "ㄕ十2ㄦ4ㄖㄣ2ㄑㄩ4阴2ㄏㄤ2,ㄏㄤ2ㄓㄤ3ㄕ十4ㄔ中2ㄑ应4ㄖㄣ2";
  {
    ChildProcess speak(SPEAK_PATH,
                       {"kokoro", "--variant", "mandarin", "--lexicon", lexicon.string(), "--text",
                        "12人去银行，行长是重庆人", wav.string()},
                       env);
    const auto line = speak.readLine();
    const auto exit = speak.wait();
    ASSERT_TRUE(exit.exited);
    ASSERT_EQ(exit.code, 0) << speak.stderrText();
    ASSERT_TRUE(line);
    // Every symbol and the two boundaries last 0.24 s.
    char expected[32];
    std::snprintf(expected, sizeof expected, "%.2f s", 0.24 * static_cast<double>(platform::text::graphemeCount(phonemes) + 2));
    EXPECT_EQ(*line, expected);
  }
  const auto bytes = platform::files::readBytes(wav);
  ASSERT_GT(bytes.size(), 44u);
  std::vector<float> samples((bytes.size() - 44) / 2);
  for (size_t i = 0; i < samples.size(); ++i) {
    int16_t s;
    std::memcpy(&s, bytes.data() + 44 + 2 * i, 2);
    samples[i] = static_cast<float>(s) / 32767.0f;
  }
  const auto& symbols = fixtures::kokoro::symbols(sonavek::KokoroAneVariant::mandarin);
  const auto frequencies = fixtures::kokoro::toneFrequencies(sonavek::KokoroAneVariant::mandarin);
  std::vector<std::string> said, heard;
  for (const auto& g : platform::text::graphemes(phonemes)) {
    const auto it = std::find_if(symbols.begin(), symbols.end(), [&](const auto& s) { return s.text == g; });
    ASSERT_NE(it, symbols.end()) << g;
    if (it->frequencyHz > 0) said.push_back(g);
  }
  for (const auto& tone : testsupport::detectTones(samples, 24000, frequencies)) {
    const auto it = std::find_if(symbols.begin(), symbols.end(),
                                 [&](const auto& s) { return s.frequencyHz == frequencies[tone.index]; });
    heard.push_back(it->text);
  }
  EXPECT_EQ(heard, said);
  {
    // The lexicon belongs to the Mandarin voice only.
    ChildProcess speak(SPEAK_PATH, {"kokoro", "--lexicon", lexicon.string(), "--text", "yes", wav.string()}, env);
    EXPECT_EQ(speak.wait().code, 2);
    EXPECT_NE(speak.stderrText().find("[--lexicon FILE]"), std::string::npos);
  }
  std::error_code ec;
  fs::remove_all(tmp, ec);
}
#endif

// The SenseVoice recogniser over small models: the encoder's logits open
// with prompt frames chosen by "language" and "textnorm", then read each
// feature frame's word mark, so the CTC collapse and the tag removal decide
// the text.

#include "Sonavek/ASR/Parakeet/ASRError.hpp"
#include "Sonavek/ASR/SenseVoice/SenseVoiceManager.hpp"
#include "tests/Sonavek/Shared/Download/LogCapture.hpp"
#include "tests/support/AudioFiles.hpp"
#include "tools/FixtureModels/ModelBuilder.hpp"

#include "Platform/Core/Environment.hpp"

#include <gmock/gmock.h>

#include <algorithm>
#include <thread>

namespace sonavek {
namespace {

namespace fs = std::filesystem;
using platform::ml::ArrayDataType;
using platform::ml::ShapeConstraint;

// Logits are the first 13 feature values of each frame, so ids run from 0 to 12.
constexpr int kSenseVoiceVocab = 13;
// A frame rendered from this id is silent, so all its logits are zero and id 0, the blank, is
// read, as the first case below shows.
constexpr int kSenseVoiceBlankFrame = -1;

class SenseVoiceManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fresh folder per test keeps compiled models from different tests apart.
    dir_ = platform::paths::temporaryDirectory() / ("sensevoice-manager-" + platform::uuidString());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  /// Features are the scaled samples, 560 to a frame; `width` other than 560
  /// or another output name make a faulty model.
  std::shared_ptr<platform::ml::Model> preprocessor(int64_t width = 560, const std::string& out = "features") {
    // Width and output name go into the model name so each variant compiles to its own file in the
    // folder.
    fixtures::ModelBuilder b("SvPre" + std::to_string(width) + out);
    ShapeConstraint anyLength;
    anyLength.kind = ShapeConstraint::Kind::range;
    anyLength.sizeRanges = {{1, 1}, {1, -1}};
    b.input("waveform", ArrayDataType::float32, {1, 560}, anyLength);
    // Reshape turns the waveform into rows of width values; with 280 the features come out 280
    // wide, which the manager rejects as malformed.
    b.op("reshape", {"waveform"}, {out}, {{"shape", std::vector<int64_t>{1, -1, width}}});
    b.output(out, ArrayDataType::float32, {1, 1, width});
    return platform::ml::Model::load(b.writeCompiled(dir_));
  }

  /// One frame per prompt value (language 0 or 1, then textnorm 0…15)
  /// ahead of one frame per feature frame, which reads the frame's first
  /// values. Without prompts the logits are shorter than the frames + 4.
  std::shared_ptr<platform::ml::Model> encoder(bool prompts = true, const std::string& out = "ctc_logits") {
    fixtures::ModelBuilder b("SvEnc" + std::to_string(prompts) + out);
    std::vector<platform::ml::Shape> buckets;
    // Frame-count buckets run from 128 to 1800, and 1800 is also where long input is cut.
    for (const int64_t bucket : {128, 256, 512, 1024, 1800}) buckets.push_back({1, bucket, 560});
    b.inputEnumerated("speech", ArrayDataType::float32, buckets);
    b.input("speech_lengths", ArrayDataType::int32, {1});
    b.input("language", ArrayDataType::int32, {1});
    b.input("textnorm", ArrayDataType::int32, {1});
    b.op("slice", {"speech"}, {"marks"}, {{"axis", int64_t{2}}, {"begin", int64_t{0}}, {"end", int64_t{kSenseVoiceVocab}}});
    // Scaling keeps a marked value positive, so the marked id still has the highest logit in its
    // frame.
    b.op("scale", {"marks"}, {prompts ? "frames" : out}, {{"scale", 1.0 / 32768.0}, {"bias", 0.0}});
    if (prompts) {
      // language l → frames (7 + l, 9); textnorm 15 → (10, blank), 14 → (11, blank), others blank.
      std::vector<float> languages(2 * 2 * kSenseVoiceVocab, 0.0f);
      for (int l = 0; l < 2; ++l) {
        // Weights are laid out as [language][prompt frame][id]; for language 1 the first frame
        // marks id 8 at (1 * 2 + 0) * 13 + 8 = 34.
        languages[static_cast<size_t>((l * 2 + 0) * kSenseVoiceVocab + 7 + l)] = 1.0f;
        languages[static_cast<size_t>((l * 2 + 1) * kSenseVoiceVocab + 9)] = 1.0f;
      }
      std::vector<float> norms(16 * 2 * kSenseVoiceVocab, 0.0f);
      // Textnorm 15 marks id 10 at 15 * 2 * 13 + 10 = 400; its second row stays zero, which
      // decodes as blank.
      norms[static_cast<size_t>((15 * 2) * kSenseVoiceVocab + 10)] = 1.0f;
      norms[static_cast<size_t>((14 * 2) * kSenseVoiceVocab + 11)] = 1.0f;
      b.weight("languageFrames", {2, 2, kSenseVoiceVocab}, languages);
      b.weight("normFrames", {16, 2, kSenseVoiceVocab}, norms);
      b.op("gather", {"languageFrames", "language"}, {"languagePrompt"});
      b.op("gather", {"normFrames", "textnorm"}, {"normPrompt"});
      // Prompts lead the frames along axis 1, giving 2 + 2 + frames rows.
      b.op("concat", {"languagePrompt", "normPrompt", "frames"}, {out}, {{"axis", int64_t{1}}});
    }
    // 132 is the smallest bucket of 128 frames plus the 4 prompt rows.
    b.output(out, ArrayDataType::float32, {1, 132, kSenseVoiceVocab});
    return platform::ml::Model::load(b.writeCompiled(dir_));
  }

  // Ids 1 and 2 have no piece; ids 7 to 12 are tags that the manager drops from the text.
  static std::map<int64_t, std::string> tagVocabulary() {
    return {{0, "<blank>"},   {3, "你"},         {4, "好"},         {5, "\u2581hello"}, {6, "\u2581world"},
            {7, "<|zh|>"},    {8, "<|en|>"},     {9, "<|NEUTRAL|>"}, {10, "<|withitn|>"}, {11, "<|woitn|>"},
            {12, "<|Speech|>"}};
  }
  SenseVoiceModels models(std::map<int64_t, std::string> vocabulary = tagVocabulary()) {
    return SenseVoiceModels{preprocessor(), encoder(), std::move(vocabulary)};
  }

  /// One 560-sample frame per entry: a mark at the id, or silence (blank).
  static std::vector<float> render(const std::vector<int>& frameIds) {
    std::vector<float> audio;
    for (const int id : frameIds) {
      std::vector<float> frame(560, 0.0f);
      // A 0.5 sample at index id marks that id; every other sample is zero.
      if (id != kSenseVoiceBlankFrame) frame[static_cast<size_t>(id)] = 0.5f;
      audio.insert(audio.end(), frame.begin(), frame.end());
    }
    return audio;
  }

  fs::path dir_;
};

TEST_F(SenseVoiceManagerTest, CollapsesFramesAndRemovesTags) {
  const SenseVoiceManager manager(models());
  // The defaults are language 0 and textnorm 15, which select the zh and withitn prompt rows.
  EXPECT_EQ(manager.language(), 0);
  EXPECT_EQ(manager.textNorm(), 15);
  constexpr int blank = kSenseVoiceBlankFrame;
  struct Case {
    std::vector<int> frames;
    std::string text;
  };
  const Case cases[] = {
      // Best ids 5, 5, 0, 5, 6, 6 keep 5, 5, 6.
      {{5, 5, blank, 5, 6, 6}, "hello hello world"},
      {{3, 3, 3, 4, blank, 4, 4}, "你好好"},
      {{12, 5, 6}, "hello world"},  // a tag among the words goes, the ends are trimmed
      {{5, 12, 12, 6, blank}, "hello world"},
      {{blank, blank}, ""},  // only the prompts' tags: nothing left
      {{12}, ""},
  };
  // Pieces starting with the word mark become space-separated words and Chinese pieces join
  // directly; a blank frame between equal ids keeps both, while adjacent repeats collapse.
  for (const auto& c : cases) EXPECT_EQ(manager.transcribe(render(c.frames)), c.text) << c.text;
}

TEST_F(SenseVoiceManagerTest, PromptsReachTheEncoder) {
  // Tag ids given plain pieces show which prompt frames the encoder made.
  auto vocabulary = tagVocabulary();
  vocabulary[7] = "zh";
  vocabulary[8] = "en";
  vocabulary[9] = "/";
  vocabulary[10] = "+itn ";
  vocabulary[11] = "-itn ";
  const SenseVoiceModels m = models(vocabulary);
  struct Case {
    int32_t language, textNorm;
    std::string text;
  };
  // With plain pieces the prompt rows show up: language 0 and textnorm 15 decode to "zh", "/",
  // "+itn " and a blank, then the mark before hello adds the second space; textnorm 3 has no
  // marked rows, leaving "en/ hello".
  const Case cases[] = {{0, 15, "zh/+itn  hello"}, {1, 14, "en/-itn  hello"}, {1, 3, "en/ hello"}};
  for (const auto& c : cases) {
    EXPECT_EQ(SenseVoiceManager(m, c.language, c.textNorm).transcribe(render({5})), c.text) << c.text;
  }
  EXPECT_EQ(SenseVoiceManager(m).transcribe(render({5})), "zh/+itn  hello") << "defaults 0 and 15";
}

TEST_F(SenseVoiceManagerTest, LongInputIsTruncatedWithAWarning) {
  const SenseVoiceManager manager(models());
  // 2000 frames pass the 1800-frame limit; frame 1799 is the last one read, so the ids at 100 and
  // 1799 survive and those at 1800 and 1999 do not.
  std::vector<int> frames(2000, kSenseVoiceBlankFrame);
  frames[100] = 3;
  frames[1799] = 5;
  frames[1800] = 4;  // past the limit: never read
  frames[1999] = 6;
  testkit::LogCapture logs;
  EXPECT_EQ(manager.transcribe(render(frames)), "你 hello");
  EXPECT_EQ(logs.warnings("SenseVoiceManager"),
            std::vector<std::string>{"Audio exceeds max length; truncating 2000 \u2192 1800 frames"});
  EXPECT_EQ(manager.transcript(render(frames)).text, "你 hello");
  // The caller learns how many frames there were and how many counted.
  for (const int count : {2000, 1801, 1800, 1799}) {
    const UtteranceTranscript transcript = manager.transcript(render(std::vector<int>(count, kSenseVoiceBlankFrame)));
    EXPECT_EQ(transcript.featureFrames, count);
    // For example, 1801 frames give 1800 used and 1 dropped, while all 1799 of a shorter input are
    // used.
    EXPECT_EQ(transcript.framesUsed, std::min(count, 1800)) << count;
    EXPECT_EQ(transcript.framesDropped(), std::max(count - 1800, 0)) << count;
  }
}

TEST_F(SenseVoiceManagerTest, ShortLogitsAreReadToTheirEnd) {
  // Without prompt frames the logits hold the 128 frames only, not 132.
  const SenseVoiceManager manager(SenseVoiceModels{preprocessor(), encoder(false), tagVocabulary()});
  // 128 frames fill the smallest bucket exactly; without prompts its logits stop at 128 rows, and
  // both ends are still read.
  std::vector<int> frames(128, kSenseVoiceBlankFrame);
  frames[0] = 3;
  frames[127] = 4;
  EXPECT_EQ(manager.transcribe(render(frames)), "你好");
}

TEST_F(SenseVoiceManagerTest, FileInputIsConvertedFirst) {
  const SenseVoiceManager manager(models());
  // Written as a mono 16 kHz file and read back by path; the leading space is trimmed, and the
  // blank frame keeps both "world"s.
  const auto path = testaudio::writeFile(render({6, kSenseVoiceBlankFrame, 6, 3}), 1, 16000.0);
  EXPECT_EQ(manager.transcribe(path), "world world你");
  fs::remove(path);
  // A missing file throws rather than returning empty text.
  EXPECT_THROW(manager.transcribe(dir_ / "absent.wav"), std::exception);
}

TEST_F(SenseVoiceManagerTest, MissingAndMalformedOutputsFail) {
  struct Case {
    SenseVoiceModels models;
    std::string detail;
  };
  // Each case breaks one model: a renamed preprocessor output, a renamed encoder output, or
  // 280-wide features.
  const Case cases[] = {
      {{preprocessor(560, "feats"), encoder(), tagVocabulary()}, "SenseVoice preprocessor produced no `features`"},
      {{preprocessor(), encoder(true, "logits"), tagVocabulary()}, "SenseVoice encoder produced no `ctc_logits`"},
      {{preprocessor(280), encoder(), tagVocabulary()}, "SenseVoice preprocessor produced malformed `features`"},
  };
  for (const auto& c : cases) {
    try {
      SenseVoiceManager(c.models).transcribe(render({3, 4, 3, 4}));
      ADD_FAILURE() << c.detail;
    } catch (const ASRError& e) {
      // All three report processingFailed, with text naming the output.
      EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed) << c.detail;
      EXPECT_EQ(e.text(), c.detail);
    }
  }
}

// Eight threads share one const manager and alternate between the two inputs; each writes only its
// own results slot, and all are joined before checking.
TEST_F(SenseVoiceManagerTest, ConcurrentCallsShareOneManager) {
  const SenseVoiceManager manager(models());
  const std::vector<std::vector<float>> inputs = {render({3, 4}), render({5, -1, 5, 6})};
  const std::string expected[] = {"你好", "hello hello world"};
  std::vector<std::string> results(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < results.size(); ++t) {
    threads.emplace_back([&, t] { results[t] = manager.transcribe(inputs[t % 2]); });
  }
  for (auto& thread : threads) thread.join();
  for (size_t t = 0; t < results.size(); ++t) EXPECT_EQ(results[t], expected[t % 2]) << t;
}

}  // namespace
}  // namespace sonavek

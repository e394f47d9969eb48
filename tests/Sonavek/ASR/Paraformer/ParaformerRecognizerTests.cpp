// The Paraformer recogniser: integrate-and-fire arithmetic, and the manager
// over small models whose encoder rows carry each word's id and firing
// weight, so the tokens are decided by the integrate-and-fire step.

#include "Sonavek/ASR/Paraformer/ParaformerCif.hpp"
#include "Sonavek/ASR/Paraformer/ParaformerManager.hpp"
#include "Sonavek/ASR/Parakeet/ASRError.hpp"
#include "tests/Sonavek/Shared/Download/LogCapture.hpp"
#include "tests/support/AudioFiles.hpp"
#include "tools/FixtureModels/ModelBuilder.hpp"

#include "Platform/Core/Environment.hpp"

#include <gmock/gmock.h>

#include <algorithm>
#include <random>
#include <thread>

namespace sonavek {
namespace {

namespace fs = std::filesystem;
using platform::ml::ArrayDataType;
using platform::ml::ShapeConstraint;
using ::testing::ElementsAre;
using ::testing::FloatNear;
using ::testing::Pointwise;

// ---- integrate-and-fire ---------------------------------------------------

TEST(ParaformerCif, FiresOncePerWholeUnitOfWeight) {
  // Rows are one-hot, so each embedding reads as the weight taken from each row.
  const auto oneHot = [](size_t rows) {
    std::vector<std::vector<float>> out(rows, std::vector<float>(rows, 0.0f));
    for (size_t i = 0; i < rows; ++i) out[i][i] = 1.0f;
    return out;
  };
  struct Case {
    std::vector<float> alphas;
    std::vector<std::vector<float>> expected;
  };
  const Case cases[] = {
      // 1.2 after the fourth frame: 0.1 of row 3 closes the token, 0.2 starts
      // the next, and 0.65 at the tail is too little to fire it.
      {{0.3f, 0.3f, 0.3f, 0.3f}, {{0.3f, 0.3f, 0.3f, 0.1f}}},
      // Nothing fires during the frames; the tail's 0.45 lifts 0.7 over one.
      {{0.5f, 0.2f}, {{0.5f, 0.2f}}},
      // One fire per frame: the remainder 1.5 fires once more at the tail.
      {{2.5f}, {{1.0f}, {1.5f}}},
      // Exactly one fires at once, with nothing carried over.
      {{0.75f, 0.25f, 0.0f}, {{0.75f, 0.25f, 0.0f}}},
      // 0.5 left at the tail reaches 0.95: discarded.
      {{1.0f, 0.5f}, {{1.0f, 0.0f}}},
      {{0.0f, 0.0f}, {}},
  };
  for (const auto& c : cases) {
    const auto fired = ParaformerCif::integrateAndFire(oneHot(c.alphas.size()), c.alphas);
    ASSERT_EQ(fired.size(), c.expected.size()) << ::testing::PrintToString(c.alphas);
    for (size_t t = 0; t < fired.size(); ++t) {
      EXPECT_THAT(fired[t], Pointwise(FloatNear(1e-6f), c.expected[t])) << ::testing::PrintToString(c.alphas);
    }
  }
  EXPECT_TRUE(ParaformerCif::integrateAndFire({}, {}).empty()) << "no rows: the tail alone never fires";
  // A weight that is not a number is never below the threshold: it fires at
  // its frame and again at the tail, and no more.
  EXPECT_EQ(ParaformerCif::integrateAndFire(oneHot(1), {std::nanf("")}).size(), 2u);
}

// ---- the manager over small models ----------------------------------------

constexpr int kParaformerVocab = 8;     // ids 0…7; the logits are the embedding's first 8 values
constexpr int kParaformerWeightAt = 500;  // where a row carries its firing weight
constexpr float kParaformerMark = 0.5f;  // a word's value at its id

/// What to break in one of the four models.
enum class ParaformerBreak { none, missingOutput, malformedOutput };

class ParaformerManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = platform::paths::temporaryDirectory() / ("paraformer-manager-" + platform::uuidString());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  static ShapeConstraint anyLength() {
    ShapeConstraint c;
    c.kind = ShapeConstraint::Kind::range;
    c.sizeRanges = {{1, 1}, {1, -1}};
    return c;
  }

  /// Features are the scaled samples, 560 to a frame.
  std::shared_ptr<platform::ml::Model> preprocessor(ParaformerBreak fault = ParaformerBreak::none) {
    fixtures::ModelBuilder b("Pre" + std::to_string(static_cast<int>(fault)));
    b.input("waveform", ArrayDataType::float32, {1, 560}, anyLength());
    const int64_t width = fault == ParaformerBreak::malformedOutput ? 280 : 560;
    const std::string out = fault == ParaformerBreak::missingOutput ? "feats" : "features";
    b.op("reshape", {"waveform"}, {out}, {{"shape", std::vector<int64_t>{1, -1, width}}});
    b.output(out, ArrayDataType::float32, {1, 1, width});
    return platform::ml::Model::load(b.writeCompiled(dir_));
  }
  /// Each row is the first 512 values of its frame, unscaled again.
  std::shared_ptr<platform::ml::Model> encoder(ParaformerBreak fault = ParaformerBreak::none) {
    fixtures::ModelBuilder b("Enc" + std::to_string(static_cast<int>(fault)));
    b.inputEnumerated("speech", ArrayDataType::float32, {{1, 128, 560}, {1, 256, 560}, {1, 512, 560}});
    b.input("speech_lengths", ArrayDataType::int32, {1});
    const int64_t width = fault == ParaformerBreak::malformedOutput ? 256 : 512;
    const std::string out = fault == ParaformerBreak::missingOutput ? "encoded" : "enc_out";
    b.op("slice", {"speech"}, {"rows"}, {{"axis", int64_t{2}}, {"begin", int64_t{0}}, {"end", width}});
    b.op("scale", {"rows"}, {out}, {{"scale", 1.0 / 32768.0}, {"bias", 0.0}});
    b.output(out, ArrayDataType::float32, {1, 128, width});
    return platform::ml::Model::load(b.writeCompiled(dir_));
  }
  /// A row's weight is its value at `kParaformerWeightAt`.
  std::shared_ptr<platform::ml::Model> cifAlphas(ParaformerBreak fault = ParaformerBreak::none) {
    fixtures::ModelBuilder b("Cif" + std::to_string(static_cast<int>(fault)));
    b.inputEnumerated("enc_out", ArrayDataType::float32, {{1, 128, 512}, {1, 256, 512}, {1, 512, 512}});
    const std::string out = fault == ParaformerBreak::missingOutput ? "weights" : "alphas";
    b.op("slice", {"enc_out"}, {fault == ParaformerBreak::malformedOutput ? out : "column"},
         {{"axis", int64_t{2}}, {"begin", int64_t{kParaformerWeightAt}}, {"end", int64_t{kParaformerWeightAt + 1}}});
    if (fault != ParaformerBreak::malformedOutput) {
      b.op("reshape", {"column"}, {out}, {{"shape", std::vector<int64_t>{1, -1}}});
    }
    b.output(out, ArrayDataType::float32, {1, 128});
    return platform::ml::Model::load(b.writeCompiled(dir_));
  }
  /// The logits of a slot are the first values of its acoustic embedding.
  std::shared_ptr<platform::ml::Model> decoder(ParaformerBreak fault = ParaformerBreak::none) {
    fixtures::ModelBuilder b("Dec" + std::to_string(static_cast<int>(fault)));
    b.input("enc", ArrayDataType::float32, {1, 512, 512});
    b.input("elen", ArrayDataType::int32, {1});
    b.input("ac", ArrayDataType::float32, {1, 128, 512});
    b.input("tn", ArrayDataType::int32, {1});
    const std::string out = fault == ParaformerBreak::missingOutput ? "scores" : "logits";
    b.op("slice", {"ac"}, {fault == ParaformerBreak::malformedOutput ? "wide" : out},
         {{"axis", int64_t{2}}, {"begin", int64_t{0}}, {"end", int64_t{kParaformerVocab}}});
    if (fault == ParaformerBreak::malformedOutput) {
      b.op("slice", {"wide"}, {out}, {{"axis", int64_t{1}}, {"begin", int64_t{0}}, {"end", int64_t{1}}});
    }
    b.output(out, ArrayDataType::float32, {1, 128, kParaformerVocab});
    return platform::ml::Model::load(b.writeCompiled(dir_));
  }

  ParaformerModels models() {
    ParaformerModels m;
    m.preprocessor = preprocessor();
    m.encoder = encoder();
    m.cifAlphas = cifAlphas();
    m.decoder = decoder();
    // No piece for 7: such ids contribute nothing.
    m.vocabulary = {{0, "<blank>"}, {1, "<s>"}, {2, "</s>"}, {3, "你"}, {4, "好"}, {5, "\u2581ni"}, {6, "世"}};
    return m;
  }

  /// One frame of 560 samples: the word's mark at its id, the weight at its place.
  static void appendFrame(std::vector<float>& audio, int id, float weight) {
    std::vector<float> frame(560, 0.0f);
    frame[static_cast<size_t>(id)] = kParaformerMark;
    frame[kParaformerWeightAt] = weight;
    audio.insert(audio.end(), frame.begin(), frame.end());
  }
  /// Words over random frame counts, each word's weights random but adding
  /// up to one, as a trained weight model spreads them over a word.
  static std::vector<float> render(const std::vector<int>& ids, std::mt19937& rng) {
    std::vector<float> audio;
    for (const int id : ids) {
      const int frames = std::uniform_int_distribution<int>(2, 9)(rng);
      std::vector<float> w(static_cast<size_t>(frames));
      float sum = 0.0f;
      for (auto& x : w) sum += (x = std::uniform_real_distribution<float>(0.2f, 1.0f)(rng));
      for (auto& x : w) appendFrame(audio, id, x / sum);
    }
    return audio;
  }

  fs::path dir_;
};

TEST_F(ParaformerManagerTest, RenderedWordsTranscribeExactly) {
  const ParaformerManager manager(models());
  std::mt19937 rng(48);
  struct Case {
    std::vector<int> ids;
    std::string text;
  };
  const Case cases[] = {
      {{3, 4}, "你好"},
      {{3, 4, 4, 6, 3}, "你好好世你"},  // repeats stay separate tokens
      // A leading word marker becomes a space and is trimmed; ids 1, 2 and
      // one without a piece contribute nothing.
      {{5, 1, 3, 7, 2, 6}, "ni你世"},
  };
  for (const auto& c : cases) {
    for (int round = 0; round < 3; ++round) {
      EXPECT_EQ(manager.transcribe(render(c.ids, rng)), c.text) << c.text << " round " << round;
    }
  }
  // Random words at real lengths: 20 to 60 words, up to the 512-frame limit.
  for (int round = 0; round < 4; ++round) {
    std::vector<int> ids;
    std::string expected;
    const int words = std::uniform_int_distribution<int>(20, 55)(rng);
    for (int i = 0; i < words; ++i) {
      const int id = std::uniform_int_distribution<int>(3, 4)(rng);
      ids.push_back(id);
      expected += id == 3 ? "你" : "好";
    }
    EXPECT_EQ(manager.transcribe(render(ids, rng)), expected) << round;
  }
}

TEST_F(ParaformerManagerTest, FileInputIsConvertedFirst) {
  const ParaformerManager manager(models());
  std::mt19937 rng(7);
  const auto audio = render({6, 4, 3}, rng);
  const auto path = testaudio::writeFile(audio, 1, 16000.0);
  EXPECT_EQ(manager.transcribe(path), "世好你");
  fs::remove(path);
  EXPECT_THROW(manager.transcribe(dir_ / "absent.wav"), std::exception);
}

TEST_F(ParaformerManagerTest, NothingFiredSkipsTheDecoder) {
  ParaformerModels m = models();
  m.decoder = decoder(ParaformerBreak::missingOutput);  // would throw if it ran
  const ParaformerManager manager(m);
  std::vector<float> audio;
  for (int i = 0; i < 30; ++i) appendFrame(audio, 3, 0.0f);
  EXPECT_EQ(manager.transcribe(audio), "");
  appendFrame(audio, 3, 0.54f);  // 0.54 + 0.45 stays below one
  EXPECT_EQ(manager.transcribe(audio), "");
}

TEST_F(ParaformerManagerTest, LongInputIsTruncatedWithWarnings) {
  const ParaformerManager manager(models());
  struct Case {
    int frames;
    float weight;
    std::vector<std::string> warnings;
    size_t tokens;
  };
  const Case cases[] = {
      // 600 frames of half a word each: the first 512 give 256 tokens.
      {600, 0.5f, {"audio too long (600 frames); truncating to 512", "too many tokens (256); truncating to 128"}, 128},
      {513, 0.5f, {"audio too long (513 frames); truncating to 512", "too many tokens (256); truncating to 128"}, 128},
      {512, 0.5f, {"too many tokens (256); truncating to 128"}, 128},
      // One word a frame: 140 tokens, of which the decoder takes 128.
      {140, 1.0f, {"too many tokens (140); truncating to 128"}, 128},
      {128, 1.0f, {}, 128},
  };
  for (const auto& c : cases) {
    testkit::LogCapture logs;
    std::vector<float> audio;
    for (int i = 0; i < c.frames; ++i) appendFrame(audio, 4, c.weight);
    const std::string text = manager.transcribe(audio);
    EXPECT_EQ(text.size(), c.tokens * std::string("好").size()) << c.frames;
    EXPECT_EQ(logs.warnings("ParaformerManager"), c.warnings) << c.frames;
    // The caller learns how many frames there were and how many counted.
    const UtteranceTranscript transcript = manager.transcript(audio);
    EXPECT_EQ(transcript.text, text) << c.frames;
    EXPECT_EQ(transcript.featureFrames, c.frames);
    EXPECT_EQ(transcript.framesUsed, std::min(c.frames, 512)) << c.frames;
    EXPECT_EQ(transcript.framesDropped(), std::max(c.frames - 512, 0)) << c.frames;
  }
}

TEST_F(ParaformerManagerTest, MissingAndMalformedOutputsFail) {
  struct Case {
    int model;
    ParaformerBreak fault;
    std::string detail;
  };
  const Case cases[] = {
      {0, ParaformerBreak::missingOutput, "Paraformer preprocessor produced no `features`"},
      {1, ParaformerBreak::missingOutput, "Paraformer encoder produced no `enc_out`"},
      {2, ParaformerBreak::missingOutput, "Paraformer CifAlphas produced no `alphas`"},
      {3, ParaformerBreak::missingOutput, "Paraformer decoder produced no `logits`"},
      // Outputs narrower or shorter than the frames and tokens they must hold.
      {0, ParaformerBreak::malformedOutput, "Paraformer preprocessor produced malformed `features`"},
      {1, ParaformerBreak::malformedOutput, "Paraformer encoder produced malformed `enc_out`"},
      {2, ParaformerBreak::malformedOutput, "Paraformer CifAlphas produced malformed `alphas`"},
      {3, ParaformerBreak::malformedOutput, "Paraformer decoder produced malformed `logits`"},
  };
  std::vector<float> audio;
  for (int i = 0; i < 8; ++i) appendFrame(audio, 3 + i % 2, 0.5f);  // four tokens
  for (const auto& c : cases) {
    ParaformerModels m = models();
    if (c.model == 0) m.preprocessor = preprocessor(c.fault);
    if (c.model == 1) m.encoder = encoder(c.fault);
    if (c.model == 2) m.cifAlphas = cifAlphas(c.fault);
    if (c.model == 3) m.decoder = decoder(c.fault);
    try {
      ParaformerManager(m).transcribe(audio);
      ADD_FAILURE() << c.detail;
    } catch (const ASRError& e) {
      EXPECT_EQ(e.kind(), ASRError::Kind::processingFailed) << c.detail;
      EXPECT_EQ(e.text(), c.detail);
    }
  }
}

TEST_F(ParaformerManagerTest, ConcurrentCallsShareOneManager) {
  const ParaformerManager manager(models());
  std::mt19937 rng(3);
  const std::vector<std::vector<float>> inputs = {render({3, 4, 6}, rng), render({6, 6, 4, 3}, rng)};
  const std::string expected[] = {"你好世", "世世好你"};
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

/*
 * Checks the pure helpers of CoherePipeline without loading any model. Covered are decoder variant
 * names, encoder frame counting, attention masks per element type, buffer zeroing and logit
 * copying, and the repetition and n-gram rules applied to scores. Also covered are merging of
 * overlapping token streams, long-audio windowing, detokenisation with byte fallback and
 * vocab.json loading. Most tests are tables whose row names state the rule each case proves.
 */
#include "Sonavek/ASR/Cohere/CoherePipeline.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Files.hpp"
#include "Platform/DSP/Float16.hpp"

#include <gmock/gmock.h>

#include <filesystem>
#include <limits>

namespace sonavek {
namespace {

using platform::ml::ArrayDataType;
using platform::ml::MultiArray;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

TEST(CoherePipelineRulesTest, VariantsAndEncoderValidFrames) {
  EXPECT_EQ(CoherePipeline::compiledFileName(CoherePipeline::DecoderVariant::v2),
            "cohere_decoder_cache_external_v2.mlmodelc");
  EXPECT_EQ(CoherePipeline::compiledFileName(CoherePipeline::DecoderVariant::v1),
            "cohere_decoder_cache_external.mlmodelc");
  EXPECT_TRUE(CoherePipeline::usesStaticSelfMask(CoherePipeline::DecoderVariant::v2));
  EXPECT_FALSE(CoherePipeline::usesStaticSelfMask(CoherePipeline::DecoderVariant::v1));
  EXPECT_EQ(CoherePipeline::name(CoherePipeline::DecoderVariant::v1), "v1");
  struct Row {
    int featureLength, seq, expected;
  };
  // The expectations fit ceil(featureLength * 438 / 3500) held between 1 and seq. For example, 100
  // gives 12.5 and so 13, and 8 gives just over 1 and so 2. 0 is raised to 1, and seq 200 caps the
  // full 3500.
  for (const Row& r : {Row{100, 438, 13}, Row{1, 438, 1}, Row{0, 438, 1}, Row{3500, 438, 438}, Row{3500, 200, 200},
                       Row{8, 438, 2}, Row{3499, 438, 438}}) {
    EXPECT_EQ(CoherePipeline::encoderValidFrames(r.featureLength, r.seq, 3500, 438), r.expected) << r.featureLength;
  }
}

std::vector<float> maskValues(const MultiArray& m) { return m.toFloats(); }

TEST(CoherePipelineRulesTest, MasksPerElementType) {
  // A float16 mask cannot hold -10000 exactly, so the expected blocked value comes from the same
  // half-precision round trip.
  const float blocked16 = platform::dsp::halfToFloat(platform::dsp::floatToHalf(-10000.0f));
  for (auto type : {ArrayDataType::float16, ArrayDataType::float32, ArrayDataType::int32}) {
    const float blocked = type == ArrayDataType::float16 ? blocked16 : -10000.0f;
    // The cross mask is as wide as the encoder output: the first featureLength entries are 0
    // (open) and the rest are blocked. A length above the width opens them all, and a negative one
    // blocks them all.
    const auto cross = CoherePipeline::buildCrossAttentionMask(6, 4, type);
    EXPECT_EQ(cross.shape(), (platform::ml::Shape{1, 1, 1, 6}));
    EXPECT_EQ(cross.dataType(), type);
    EXPECT_THAT(maskValues(cross), ElementsAre(0, 0, 0, 0, blocked, blocked));
    EXPECT_THAT(maskValues(CoherePipeline::buildCrossAttentionMask(3, 7, type)), ElementsAre(0, 0, 0));
    EXPECT_THAT(maskValues(CoherePipeline::buildCrossAttentionMask(3, -1, type)), ElementsAre(blocked, blocked, blocked));

    // The static self-attention mask is always 108 wide and opens every position up to and
    // including the current one. The growing form is position + 1 wide and fully open.
    const auto staticMask = CoherePipeline::buildSelfAttentionMask(5, true, type);
    EXPECT_EQ(staticMask.shape(), (platform::ml::Shape{1, 1, 1, 108}));
    const auto v = maskValues(staticMask);
    for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(v[i], i <= 5 ? 0.0f : blocked) << i;
    EXPECT_EQ(maskValues(CoherePipeline::buildSelfAttentionMask(107, true, type)), std::vector<float>(108, 0.0f));
    const auto growing = CoherePipeline::buildSelfAttentionMask(5, false, type);
    EXPECT_EQ(growing.shape(), (platform::ml::Shape{1, 1, 1, 6}));
    EXPECT_EQ(maskValues(growing), std::vector<float>(6, 0.0f));
  }
}

TEST(CoherePipelineRulesTest, ZeroFillAndLogitsCopy) {
  for (auto type : {ArrayDataType::float16, ArrayDataType::float32, ArrayDataType::int32, ArrayDataType::float64}) {
    MultiArray a({2, 3}, type);
    a.fill(7);
    CoherePipeline::zeroFill(a);
    EXPECT_EQ(a.toFloats(), std::vector<float>(6, 0.0f));
    a.assign(std::vector<float>{1, -2, 3.5f, 4, 5, 6});
    // copyLogitsFloat32 converts from any element type. The int32 buffer already truncated 3.5 to
    // 3 when it was assigned.
    const auto copied = CoherePipeline::copyLogitsFloat32(a);
    EXPECT_EQ(copied.size(), 6u);
    EXPECT_EQ(copied[1], -2.0f);
    EXPECT_EQ(copied[2], type == ArrayDataType::int32 ? 3.0f : 3.5f);
  }
}

TEST(CoherePipelineRulesTest, RepetitionPenaltyTable) {
  struct Row {
    const char* name;
    std::vector<float> scores;
    std::vector<int> history;
    float penalty;
    std::vector<float> expected;
  };
  // Seen ids have their scores divided by the penalty when zero or positive and multiplied when
  // negative. Each id is penalised once however often it repeats, and ids outside the scores are
  // skipped. For example, {2, -2, 1} with history {0, 1, 0, 1} and penalty 2 gives {1, -4, 1}.
  const std::vector<Row> rows = {
      {"off at 1", {2, -2, 1}, {0, 1}, 1.0f, {2, -2, 1}},
      {"off without history", {2, -2, 1}, {}, 2.0f, {2, -2, 1}},
      {"positive divided, negative multiplied, once per distinct id", {2, -2, 1}, {0, 1, 0, 1}, 2.0f, {1, -4, 1}},
      {"zero counts as positive", {0, 1}, {0}, 2.0f, {0, 1}},
      {"ids outside the scores are ignored", {2, 2}, {-1, 5, 1}, 2.0f, {2, 1}},
  };
  for (auto r : rows) {
    CoherePipeline::applyRepetitionPenalty(r.scores, r.history, r.penalty);
    EXPECT_EQ(r.scores, r.expected) << r.name;
  }
}

TEST(CoherePipelineRulesTest, NoRepeatNgramTable) {
  const float b = -1e9f;
  struct Row {
    const char* name;
    std::vector<int> history;
    int n;
    std::vector<float> expected;  // over 14 scores of 1
  };
  // Builds the expected scores: all 1, except banned ids, which get -1e9.
  auto scoresWith = [&](std::vector<int> banned) {
    std::vector<float> s(14, 1.0f);
    for (int id : banned) s[static_cast<size_t>(id)] = b;
    return s;
  };
  // The last n - 1 ids are searched for earlier in the history, and every id that followed a match
  // is banned. For n = 3 on 5, 11, 12, 11, 12, the tail (11, 12) is found at index 1 followed by
  // 11. Its final occurrence has no follower.
  const std::vector<Row> rows = {
      {"n = 3 on 5, 11, 12, 11, 12 bans only 11", {5, 11, 12, 11, 12}, 3, scoresWith({11})},
      {"n below 1 is off", {5, 5, 5}, 0, scoresWith({})},
      {"history shorter than n - 1", {5}, 3, scoresWith({})},
      {"n = 1 bans every id of the history", {2, 7, 2}, 1, scoresWith({2, 7})},
      {"n = 2 bans what followed the last id", {4, 6, 4, 8, 4}, 2, scoresWith({6, 8})},
      {"banned ids outside the scores are ignored", {20, 1, 20}, 2, scoresWith({1})},
      {"no earlier match", {1, 2, 3}, 3, scoresWith({})},
  };
  for (const auto& r : rows) {
    std::vector<float> scores(14, 1.0f);
    CoherePipeline::applyNoRepeatNgram(scores, r.history, r.n);
    EXPECT_EQ(scores, r.expected) << r.name;
  }
}

TEST(CoherePipelineRulesTest, MergeTokenStreams) {
  struct Row {
    const char* name;
    std::vector<int> prefix, suffix, expected;
  };
  // The longest common run between the prefix tail and the suffix head is the splice point. The
  // whole prefix is kept, and the suffix resumes after the run, dropping its own copy of the run
  // and anything before it. Runs shorter than 4 fall back to plain concatenation.
  const std::vector<Row> rows = {
      {"run of 4 drops it from the suffix", {1, 2, 10, 11, 12, 13, 99}, {10, 11, 12, 13, 14, 15},
       {1, 2, 10, 11, 12, 13, 99, 14, 15}},
      {"run of 3 is too short", {1, 2, 11, 12, 13, 99}, {10, 11, 12, 13, 14, 15},
       {1, 2, 11, 12, 13, 99, 10, 11, 12, 13, 14, 15}},
      {"equal runs: the one found first", {7, 8, 9, 10, 1, 2, 3, 4}, {1, 2, 3, 4, 7, 8, 9, 10, 5},
       {7, 8, 9, 10, 1, 2, 3, 4, 5}},
      {"a run deep in the head drops everything before it", {5, 6, 7, 8}, {1, 2, 5, 6, 7, 8, 9}, {5, 6, 7, 8, 9}},
      {"empty prefix", {}, {1, 2}, {1, 2}},
      {"empty suffix", {1, 2}, {}, {1, 2}},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(CoherePipeline::mergeTokenStreams(r.prefix, r.suffix, 32, 4), r.expected) << r.name;
  }
  // Only the last 32 ids of the prefix and the first 32 of the suffix count.
  std::vector<int> prefix{1, 2, 3, 4};
  prefix.insert(prefix.end(), 32, 50);
  // All 32 compared prefix ids are 50, so 1, 2, 3, 4 are never seen and the result is plain
  // concatenation. A window of 0 likewise just concatenates.
  EXPECT_EQ(CoherePipeline::mergeTokenStreams(prefix, {1, 2, 3, 4, 9}, 32, 4).size(), prefix.size() + 5);
  EXPECT_EQ(CoherePipeline::mergeTokenStreams({1, 2}, {3}, 0, 4), (std::vector<int>{1, 2, 3}));
}

TEST(CoherePipelineRulesTest, LongAudioWindows) {
  using W = std::vector<std::pair<int64_t, int64_t>>;
  // Windows are (start, length) pairs of 560000 samples stepping by 480000, so neighbours overlap
  // by 80000. A new window starts only while samples remain past the previous end, and the last
  // window holds the rest. For example, 1040000 ends exactly with the second window, while 1040001
  // adds {960000, 80001}.
  EXPECT_EQ(CoherePipeline::longAudioWindows(560000), (W{{0, 560000}}));
  EXPECT_EQ(CoherePipeline::longAudioWindows(100), (W{{0, 100}}));
  EXPECT_EQ(CoherePipeline::longAudioWindows(560001), (W{{0, 560000}, {480000, 80001}}));
  EXPECT_EQ(CoherePipeline::longAudioWindows(1000000), (W{{0, 560000}, {480000, 520000}}));
  EXPECT_EQ(CoherePipeline::longAudioWindows(1040000), (W{{0, 560000}, {480000, 560000}}));
  EXPECT_EQ(CoherePipeline::longAudioWindows(1040001), (W{{0, 560000}, {480000, 560000}, {960000, 80001}}));
}

TEST(CoherePipelineRulesTest, ByteFallbackAndDetokenisation) {
  // The word mark: a piece starting with it begins a new word.
  const std::string mark = "\xE2\x96\x81";
  const CoherePipeline::Vocabulary vocab = {
      {0, "unk"}, {1, "ns"}, {2, "pad"}, {3, "eos"}, {4, "start"}, {5, "<|pnc|>"}, {6, ""},
      {10, mark + "Hello"}, {11, mark + "world"}, {12, "<0xC3>"}, {13, "<0xA9>"}, {14, mark + "caf"},
      {15, "<0x41>"}, {16, "<0x41"}, {17, "<0x041>"}, {18, "<0xzz>"}, {19, "\tx\n"}, {20, "<0xe2>"},
      {21, "<0x96>"}, {22, "<0x81>"}, {23, mark}};
  struct Row {
    const char* name;
    std::vector<int> ids;
    std::string expected;
  };
  // Word marks become blanks, and blanks and tabs at the ends are trimmed. Consecutive <0xHH>
  // pieces are gathered and decoded as UTF-8 together, and a byte that cannot stand alone becomes
  // U+FFFD. Ids 0 to 4, pieces starting with <|, empty pieces and ids absent from the vocabulary
  // give nothing.
  const std::vector<Row> rows = {
      {"word marks become blanks, the ends trimmed", {10, 11}, "Hello world"},
      {"a byte run is decoded together", {14, 12, 13}, "caf\xC3\xA9"},
      {"a lone byte is U+FFFD", {12, 10}, "\xEF\xBF\xBD Hello"},
      {"byte piece for A", {15}, "A"},
      {"five or seven characters are ordinary pieces", {16, 17}, "<0x41<0x041>"},
      {"non-hex digits are an ordinary piece", {18}, "<0xzz>"},
      {"ids 0 to 4, <| pieces, empty pieces and unknown ids are left out", {0, 1, 2, 3, 4, 5, 6, 99, 15}, "A"},
      {"line breaks are not trimmed, tabs are", {19}, "x\n"},
      {"a word mark spelled in bytes is a blank too", {15, 20, 21, 22, 15}, "A A"},
      {"only marks", {23, 23}, ""},
      {"no ids", {}, ""},
  };
  for (const auto& r : rows) EXPECT_EQ(CoherePipeline::convertTokensToText(r.ids, vocab), r.expected) << r.name;
  EXPECT_EQ(CoherePipeline::convertTokensToText({10}, {}), "");
  // A byte piece is exactly six characters: <0x, two hex digits of either case, then >. A sign in
  // place of a digit, or other brackets, is rejected.
  EXPECT_EQ(CoherePipeline::parseByteFallback("<0xff>"), std::optional<uint8_t>(255));
  EXPECT_EQ(CoherePipeline::parseByteFallback("<0xFF>"), std::optional<uint8_t>(255));
  EXPECT_FALSE(CoherePipeline::parseByteFallback("<0x+f>"));
  EXPECT_FALSE(CoherePipeline::parseByteFallback("[0x41]"));
}

// Each test gets its own uniquely named temporary folder. TearDown removes it through an
// error_code, so a failed cleanup cannot throw.
class CohereVocabularyFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = platform::paths::temporaryDirectory() / ("cohere-vocab-" + platform::uuidString());
    std::filesystem::create_directories(dir);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  void write(const std::string& text) { platform::files::writeAtomically(dir / "vocab.json", text); }
  std::filesystem::path dir;
};

TEST_F(CohereVocabularyFileTest, KeysAndValuesTable) {
  // Keys are read as whole integers, so a leading plus or minus and leading zeros are accepted
  // ("0010" is 10). Keys with trailing letters, non-numbers, the empty key, an overflowing number
  // and a leading blank are skipped without failing the load.
  write(R"({"0": "<unk>", "+7": "seven", "-2": "minus", "12a": "skip", "x": "skip", "": "skip",
            "99999999999999999999": "skip", "0010": "ten", " 5": "skip"})");
  const auto vocab = CoherePipeline::loadVocabulary(dir);
  EXPECT_EQ(vocab, (CoherePipeline::Vocabulary{{0, "<unk>"}, {7, "seven"}, {-2, "minus"}, {10, "ten"}}));

  // A non-string value, a top-level array or a null value rejects the whole file as modelNotFound,
  // unlike a bad key.
  for (const char* bad : {R"({"1": 5})", R"(["a"])", R"({"1": "a", "2": null})"}) {
    write(bad);
    try {
      CoherePipeline::loadVocabulary(dir);
      ADD_FAILURE() << bad;
    } catch (const CohereAsrError& e) {
      EXPECT_EQ(e.message(), "Model not found: Invalid vocab.json format") << bad;
    }
  }
  // Malformed JSON fails with some std::exception, and a missing file fails with
  // platform::SystemError rather than CohereAsrError.
  write("{not json");
  EXPECT_THROW(CoherePipeline::loadVocabulary(dir), std::exception);
  std::filesystem::remove(dir / "vocab.json");
  EXPECT_THROW(CoherePipeline::loadVocabulary(dir), platform::SystemError);
}

}  // namespace
}  // namespace sonavek

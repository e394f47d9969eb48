// The Mandarin G2P driver on the fixture asset set: normalising, segments and
// targets, lexicon words, phrases, singles and literals, erhua and sandhi per
// stretch, the polyphone model's choices and failures.
#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Files.hpp"
#include "Platform/Text/Text.hpp"
#include "Sonavek/TTS/KokoroAne/G2P/Mandarin/MandarinG2P.hpp"
#include "Sonavek/TTS/KokoroAne/KokoroAneError.hpp"
#include "tests/Sonavek/Shared/Download/LogCapture.hpp"
#include "tools/FixtureModels/MandarinAssetsFixture.hpp"
#include "tools/FixtureModels/ModelBuilder.hpp"

#include <gtest/gtest.h>

using namespace sonavek;
namespace fs = std::filesystem;
namespace zhAssets = fixtures::mandarin_assets;

namespace {

// The fixture assets are written once, on first use, to a unique folder shared by every test in
// this file.
const fs::path& mandarinAssets() {
  static const fs::path folder = [] {
    const auto dir = platform::paths::temporaryDirectory() / ("mandarin-g2p-" + platform::uuidString());
    zhAssets::writeAssets(dir);
    return dir;
  }();
  return folder;
}

MandarinPinyinDict fixtureDict() {
  return MandarinPinyinDict::load(mandarinAssets() / "g2p" / "pinyin_single.bin",
                                  mandarinAssets() / "g2p" / "pinyin_phrases.bin");
}

/// A polyphone model that always prefers the label `favoured` of the
/// fixture catalogue (or lacks its "logits" output).
std::shared_ptr<MandarinG2pwModel> constantG2pw(const std::string& favoured, bool withLogits = true) {
  const auto dir = platform::paths::temporaryDirectory() / ("mandarin-g2pw-" + platform::uuidString());
  fs::create_directories(dir);
  MandarinPolyphoneCatalog catalog(zhAssets::polyphonicChars());
  const auto labels = static_cast<int64_t>(catalog.labels().size());
  std::vector<float> scores(static_cast<size_t>(labels), 0.0f);
  // The favoured label alone scores 1; if it is not in the catalogue, every score stays 0.
  for (size_t k = 0; k < catalog.labels().size(); ++k)
    if (catalog.labels()[k] == favoured) scores[k] = 1.0f;
  using fixtures::ArrayDataType;
  fixtures::ShapeConstraint ids;
  ids.kind = fixtures::ShapeConstraint::Kind::range;
  ids.sizeRanges = {{1, 1}, {1, 512}};
  fixtures::ModelBuilder b("g2pw");
  b.input("input_ids", ArrayDataType::int32, {1, 8}, ids);
  b.input("attention_mask", ArrayDataType::int32, {1, 8}, ids);
  b.input("token_type_ids", ArrayDataType::int32, {1, 8}, ids);
  b.input("target_position", ArrayDataType::int32, {1});
  b.weight("scores", {1, labels}, scores);
  // Scaling by 0 with bias 0 turns any target position into row 0, so every call returns the same
  // score row.
  b.op("scale", {"target_position"}, {"row"}, fixtures::Attributes({{"scale", 0.0}, {"bias", 0.0}}));
  // Without the "logits" name the driver cannot find its output, which drives the fallback path
  // below.
  const std::string out = withLogits ? "logits" : "other";
  b.op("gather", {"scores", "row"}, {out}, fixtures::Attributes({{"axis", int64_t{0}}}));
  b.output(out, ArrayDataType::float32, {1, labels});
  b.writeCompiled(dir);
  // Only the four special tokens are written, which is enough for the tokenizer to load.
  platform::files::writeAtomically(dir / "vocab.txt", std::string("[PAD]\n[UNK]\n[CLS]\n[SEP]\n"));
  return std::make_shared<MandarinG2pwModel>(platform::ml::Model::load(dir / "g2pw.mlmodelc"),
                                             MandarinBertTokenizer::load(dir / "vocab.txt"), std::move(catalog));
}

// An error comes back as "error: " followed by its message, so each case compares a single string.
std::string g2pOutcome(const MandarinG2P& g2p, const std::string& text) {
  try {
    return g2p.phonemize(text);
  } catch (const KokoroAneError& e) {
    return "error: " + e.message();
  }
}

}  // namespace

TEST(MandarinG2PTest, NormalisingAndHanDetection) {
  // Full-width punctuation becomes ASCII, the line breaks become one blank, and blanks at both
  // ends are dropped.
  EXPECT_EQ(MandarinG2P::normalizeText("  你好，\n\n世界！ "), "你好, 世界!");
  EXPECT_EQ(MandarinG2P::normalizeText("「好」『行』、（是）；：／？。"), "\u201C好\u201D\u201C行\u201D,(是);:/?.");
  EXPECT_EQ(MandarinG2P::normalizeText(" \t\n "), "");
  // U+3007 and the supplementary-plane U+20000 count as Han, and one Han character anywhere is
  // enough; kana alone or an empty string is not.
  EXPECT_TRUE(MandarinG2P::looksLikeHanzi("\u3007"));
  EXPECT_TRUE(MandarinG2P::looksLikeHanzi("A中"));
  EXPECT_TRUE(MandarinG2P::looksLikeHanzi("\U00020000"));
  EXPECT_FALSE(MandarinG2P::looksLikeHanzi("ひらがなカタカナ"));
  EXPECT_FALSE(MandarinG2P::looksLikeHanzi(""));
}

TEST(MandarinG2PTest, PhonemizesOnTheFixtureAssets) {
  const auto lexicon = MandarinCustomLexicon::load(mandarinAssets() / "user_lexicon.txt");
  const MandarinG2P plain(fixtureDict(), lexicon);
  const MandarinG2P withHmm(fixtureDict(), MandarinJiebaHmm(MandarinJiebaHmmTables::load(mandarinAssets() / "g2p")),
                            nullptr);
  struct Case {
    std::string label, text, expected;
  };
  // A character with no reading, such as 世 and 界, is copied through unchanged.
  const Case cases[] = {
      {"singles then a phrase", "我去银行", "我3ㄑㄩ4阴2ㄏㄤ2"},
      {"sandhi inside a phrase, punctuation, unreadable characters", "你好，世界", "ㄋㄧ2ㄏㄠ3,世界"},
      {"corner quotes", "「你好」", "\u201Cㄋㄧ2ㄏㄠ3\u201D"},
      {"a number, and 二 is not erhua", "12人", "ㄕ十2ㄦ4ㄖㄣ2"},
      {"erhua on 儿", "花儿", "ㄏ穵ㄦ1"},
      {"而 stays a syllable", "然而", "ㄖㄢ2ㄦ2"},
      {"bu before a fourth tone", "不是", "ㄅㄨ2ㄕ十4"},
      {"a lexicon word after a single", "去重庆", "ㄑㄩ4ㄔ中2ㄑ应4"},
      {"a lexicon word's symbols copied", "长城", "ㄔㄤ2ㄔㄥ2"},
      {"a polyphone's first reading", "行", "ㄒ应2"},
      {"Latin letters as one literal, the blank as punctuation", "AI 好", "AI ㄏㄠ3"},
      {"blanks collapse", "你好   我", "ㄋㄧ2ㄏㄠ3 我3"},
      {"sandhi across phrases in one stretch", "你好你好", "ㄋㄧ2ㄏㄠ2ㄋㄧ2ㄏㄠ3"},
      {"only white space", " \n ", "error: KokoroAne input processing failed: (empty input)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(g2pOutcome(plain, c.text), c.expected);
  }
  // The lexicon belongs to its driver; the HMM only re-cuts runs no phrase covered.
  EXPECT_EQ(g2pOutcome(withHmm, "去重庆"), "ㄑㄩ4ㄓ中4ㄑ应4");  // no lexicon here: 重 takes its first reading
  EXPECT_EQ(g2pOutcome(withHmm, "我去银行"), "我3ㄑㄩ4阴2ㄏㄤ2");
  EXPECT_TRUE(withHmm.hasJiebaHmm());
  EXPECT_FALSE(plain.hasJiebaHmm());
}

TEST(MandarinG2PTest, SegmentsAndTargets) {
  const MandarinG2P g2p(fixtureDict(), MandarinCustomLexicon::parse("重庆 chong2 qing4\n"));
  const auto chars = platform::text::graphemes("ok行银行重庆好.");
  // The segmenter returns segments in order together with the polyphone targets found among single
  // characters.
  const auto result = g2p.segment(chars);
  using S = MandarinG2P::Segment;
  const std::vector<S> expected = {
      {S::Literal{"ok"}},
      {S::Pinyin{{"xíng"}, 1, "行"}},
      {S::Pinyin{{"yín", "háng"}, 2, "银行"}},
      {S::Syllables{{{"chong", 2, false}, {"qing", 4, false}}, {"重", "庆"}}},
      {S::Pinyin{{"hǎo"}, 1, "好"}},
      {S::Punctuation{"."}},
  };
  EXPECT_EQ(result.segments, expected);
  // Each target pairs a segment index with a grapheme index: 行 is segment 1 at grapheme 2, and 好
  // is segment 4 at grapheme 7; the 行 inside the phrase 银行 is not a target.
  EXPECT_EQ(result.targets, (std::vector<MandarinG2P::PolyphoneTarget>{{1, 2}, {4, 7}}));
}

TEST(MandarinG2PTest, ThePolyphoneModelDecidesOrFallsBack) {
  testkit::LogCapture logs;
  // This model always favours the label ㄏㄤˊ, whatever the context.
  const MandarinG2P decided(fixtureDict(), std::nullopt, constantG2pw("ㄏㄤˊ"));
  // The choice is copied in the catalogue's letters and ends the stretch: 我
  // keeps its third tone before it.
  EXPECT_EQ(decided.phonemize("我行"), "我3ㄏㄤ2");
  EXPECT_EQ(decided.phonemize("银行"), "阴2ㄏㄤ2");  // a phrase: no target
  const MandarinG2P failing(fixtureDict(), std::nullopt, constantG2pw("ㄏㄤˊ", false));
  EXPECT_EQ(failing.phonemize("我去"), "我3ㄑㄩ4");  // no target, the model is not run
  EXPECT_TRUE(logs.warnings("MandarinG2P").empty());
  // When the output is missing, the dictionary's first reading is used and exactly one warning is
  // logged.
  EXPECT_EQ(failing.phonemize("我行"), "我3ㄒ应2");
  const auto warnings = logs.warnings("MandarinG2P");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0], "g2pW disambiguation failed (g2pW model output 'logits' is missing) \u2014 falling back to dict pick");
}

// 儿 merges into the syllable before it by setting that syllable's erhua flag; it stays its own
// syllable at the start, after another 儿, and when the character is unknown, and 二 never merges.
TEST(MandarinErhuaTest, MergesOnlyTheSuffixCharacter) {
  using Sy = MandarinPinyinNormalizer::Syllable;
  struct Case {
    std::string label;
    std::vector<Sy> syllables;
    std::vector<std::string> characters;
    std::vector<Sy> merged;
  };
  const Case cases[] = {
      {"hua er", {{"hua", 1, false}, {"er", 2, false}}, {"花", "儿"}, {{"hua", 1, true}}},
      {"er er", {{"er", 2, false}, {"er", 2, false}}, {"儿", "儿"}, {{"er", 2, false}, {"er", 2, false}}},
      {"er at the start", {{"er", 2, false}, {"hao", 3, false}}, {"儿", "好"}, {{"er", 2, false}, {"hao", 3, false}}},
      {"shi er", {{"shi", 2, false}, {"er", 4, false}}, {"十", "二"}, {{"shi", 2, false}, {"er", 4, false}}},
      {"unknown character", {{"hua", 1, false}, {"er", 2, false}}, {"", ""}, {{"hua", 1, false}, {"er", 2, false}}},
      {"two merges", {{"hua", 1, false}, {"er", 2, false}, {"niao", 3, false}, {"er", 2, false}},
       {"花", "儿", "鸟", "儿"}, {{"hua", 1, true}, {"niao", 3, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto s = c.syllables;
    auto chars = c.characters;
    // Both lists are changed in place: a merged 儿 is removed from the syllables and from the
    // characters alike.
    MandarinErhua::merge(s, chars);
    EXPECT_EQ(s, c.merged);
    EXPECT_EQ(chars.size(), s.size());
  }
}

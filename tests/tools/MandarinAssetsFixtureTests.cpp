// The Mandarin asset set reads back through the package's own parsers, and
// its parts agree with each other.
#include "Platform/Core/Environment.hpp"
#include "Platform/Text/Text.hpp"
#include "Sonavek/TTS/KokoroAne/G2P/Mandarin/MandarinBopomofoMap.hpp"
#include "Sonavek/TTS/KokoroAne/G2P/Mandarin/MandarinCustomLexicon.hpp"
#include "Sonavek/TTS/KokoroAne/G2P/Mandarin/MandarinG2pwModel.hpp"
#include "Sonavek/TTS/KokoroAne/G2P/Mandarin/MandarinJiebaHmm.hpp"
#include "Sonavek/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinDict.hpp"
#include "Sonavek/TTS/KokoroAne/G2P/Mandarin/MandarinPinyinNormalizer.hpp"
#include "Sonavek/TTS/KokoroAne/G2P/Mandarin/MandarinPolyphoneCatalog.hpp"
#include "tools/FixtureModels/MandarinAssetsFixture.hpp"

#include <gtest/gtest.h>

using namespace sonavek;
namespace fm = fixtures::mandarin_assets;

// Each test writes the assets into its own uuid-named folder, so tests never share files.
TEST(MandarinAssetsFixture, ReadsBackThroughTheParsers) {
  const auto folder = platform::paths::temporaryDirectory() / ("mandarin-assets-" + platform::uuidString());
  fm::writeAssets(folder);

  const auto dict = MandarinPinyinDict::load(folder / "g2p" / "pinyin_single.bin", folder / "g2p" / "pinyin_phrases.bin");
  EXPECT_EQ(dict.singles.size(), fm::singles().size());
  EXPECT_EQ(dict.phrases.at("银行"), (std::vector<std::string>{"yín", "háng"}));
  EXPECT_EQ(dict.singles.at(0x884C), (std::vector<std::string>{"xíng", "háng"}));
  // 2 means the longest phrase in the fixture has two characters.
  EXPECT_EQ(dict.maxPhraseCharCount, 2);
  // Every reading is pinyin that the voice can spell, and every phrase
  // character has a single reading of its own.
  for (const auto& [cp, readings] : dict.singles)
    for (const auto& r : readings) {
      // Each reading is split into a base and a tone, and the bopomofo encoder must accept the
      // pair.
      const auto s = MandarinPinyinNormalizer::normalize(r);
      EXPECT_TRUE(MandarinBopomofoMap::encode(s.base, s.tone, false)) << r;
    }
  for (const auto& [phrase, syllables] : dict.phrases) {
    const auto chars = platform::text::graphemes(phrase);
    // A phrase needs exactly one syllable per character.
    ASSERT_EQ(chars.size(), syllables.size()) << phrase;
    // Only the first code point of each grapheme is used as the key into the singles.
    for (const auto& c : chars) EXPECT_TRUE(dict.singles.count(static_cast<uint32_t>(platform::text::decode(c)[0]))) << c;
  }

  const MandarinJiebaHmm hmm(MandarinJiebaHmmTables::load(folder / "g2p"));
  // The HMM tables must keep the two-character words together and split off the single characters
  // around them.
  EXPECT_EQ(hmm.segment("我去银行"), (std::vector<std::string>{"我", "去", "银行"}));
  EXPECT_EQ(hmm.segment("中国人去"), (std::vector<std::string>{"中国", "人", "去"}));

  const auto catalog = MandarinPolyphoneCatalog::load(folder / "g2pw" / "POLYPHONIC_CHARS.txt");
  EXPECT_EQ(catalog.chars(), (std::vector<std::string>{"行", "长", "了", "重", "好"}));
  EXPECT_EQ(catalog.labels().size(), 10u);
  // Every polyphone has at least two readings in the dictionary too.
  for (const auto& c : catalog.chars())
    EXPECT_GE(dict.singles.at(static_cast<uint32_t>(platform::text::decode(c)[0])).size(), 2u) << c;

  // The at() call above throws for a polyphone that has no single entry, which fails the test.
  const auto lexicon = MandarinCustomLexicon::load(folder / "user_lexicon.txt");
  EXPECT_EQ(lexicon.count(), 2u);
  EXPECT_EQ(lexicon.maxKeyCharCount(), 2);
}

TEST(MandarinAssetsFixture, ThePolyphoneModelReadsTheNextCharacter) {
  const auto folder = platform::paths::temporaryDirectory() / ("mandarin-g2pw-" + platform::uuidString());
  fm::writeAssets(folder);
  const auto g2pw = folder / "g2pw";
  const auto model = platform::ml::Model::load(g2pw / "g2pw.mlmodelc");
  const auto& description = model->modelDescription();
  for (const char* name : {"input_ids", "attention_mask", "token_type_ids"})
    EXPECT_EQ(description.input(name)->shape, (platform::ml::Shape{1, 512})) << name;
  const auto catalog = MandarinPolyphoneCatalog::load(g2pw / "POLYPHONIC_CHARS.txt");
  // The logits hold one score per catalogue label.
  EXPECT_EQ(description.output("logits")->shape, (platform::ml::Shape{1, static_cast<int64_t>(catalog.labels().size())}));
  MandarinG2pwModel g2p(model, MandarinBertTokenizer::load(g2pw / "vocab.txt"), catalog, 512);
  const auto reading = [&](const std::vector<std::string>& chars, int target) {
    const auto chosen = g2p.disambiguate(chars, {target});
    // A target that disambiguate leaves out of its result reads as "none".
    return chosen.count(target) ? chosen.at(target) : std::string("none");
  };
  // Every context decides, and the same polyphone elsewhere takes its first
  // reading of the catalogue.
  for (const auto& c : fm::polyphoneContexts()) {
    SCOPED_TRACE(c.polyphone + c.next);
    // With a character after it, the context must choose the fixture's reading.
    EXPECT_EQ(reading({"我", c.polyphone, c.next}, 1), c.reading);
    const std::string first = *catalog.bopomofo(catalog.candidates(c.polyphone)->front());
    // With no following character, at the end or before 我, the polyphone falls back to the
    // bopomofo of its first catalogue candidate.
    EXPECT_EQ(reading({"我", c.polyphone}, 1), first);
    EXPECT_EQ(reading({c.polyphone, "我"}, 0), first);
  }
  // The same character reads differently before 长 and before 人, so it is the next character that
  // decides.
  EXPECT_EQ(reading({"行", "长"}, 0), "ㄏㄤˊ");
  EXPECT_EQ(reading({"行", "人"}, 0), "ㄒㄧㄥˊ");
  EXPECT_EQ(reading({"我", "人"}, 0), "none");  // not a polyphone
}

/*
 * Checks the language and script tables, the per-script test on token pieces, the top-k pick that
 * skips tokens outside a script, and the duration-bin lookup. Script ranges are probed at their
 * edges through a local UTF-8 encoder. The top-k cases trace both the chosen token and its softmax
 * share.
 */
#include "Sonavek/ASR/Parakeet/TDT/Decoder/TdtDurationMapping.hpp"
#include "Sonavek/ASR/Parakeet/TDT/Decoder/TokenLanguageFilter.hpp"

#include "Sonavek/ASR/Parakeet/ASRError.hpp"

#include <gtest/gtest.h>

#include <cmath>

using namespace sonavek;

namespace {
// Prefix for word-initial pieces; the cases below show it fits latin, cyrillic and greek on its
// own.
const std::string kMark = "\xE2\x96\x81";
}

TEST(LanguageTest, RawValuesAndScripts) {
  EXPECT_EQ(languageFromRawValue("sr"), Language::serbian);
  EXPECT_EQ(script(Language::serbian), Script::cyrillic);
  // Raw values are exact lower-case codes, so neither an upper-case form nor a three-letter code
  // resolves.
  EXPECT_FALSE(languageFromRawValue("EN").has_value());
  EXPECT_FALSE(languageFromRawValue("eng").has_value());
  const auto& all = allLanguages();
  ASSERT_EQ(all.size(), 28u);
  EXPECT_EQ(all.front(), Language::english);
  EXPECT_EQ(all.back(), Language::greek);
  EXPECT_EQ(rawValue(Language::greek), "el");
  EXPECT_EQ(script(Language::greek), Script::greek);
  // Every language survives a round trip through its raw value.
  for (Language l : all) EXPECT_EQ(languageFromRawValue(rawValue(l)), l);
}

TEST(TokenLanguageFilterTest, ScriptTest) {
  struct Case {
    std::string piece;
    Script script;
    bool fits;
  };
  // ASCII digits and punctuation fit cyrillic, while ASCII letters fit neither cyrillic nor greek;
  // a CJK character is rejected by latin.
  const Case cases[] = {
      {kMark + "hello", Script::latin, true},
      {kMark + "\xD0\xBF\xD1\x80\xD0\xB8", Script::latin, false},  // при
      {kMark + "\xD0\xBF\xD1\x80\xD0\xB8", Script::cyrillic, true},
      {kMark, Script::latin, true},
      {kMark, Script::cyrillic, true},
      {kMark, Script::greek, true},
      {"12,5", Script::cyrillic, true},
      {"abc", Script::greek, false},
      {"abc", Script::cyrillic, false},
      {"\xC3\xA9", Script::latin, true},        // é
      {"\xC5\x91", Script::latin, true},        // ő
      {"\xC3\x9F", Script::latin, true},        // ß
      {"\xD1\x8C", Script::cyrillic, true},     // ь
      {"\xCE\xB1\xCE\xB2", Script::greek, true},  // αβ
      {"\xE4\xB8\xAD", Script::latin, false},   // 中
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TokenLanguageFilter::matches(c.piece, c.script), c.fits) << c.piece;
  }
}

TEST(TokenLanguageFilterTest, ScriptTableEdges) {
  // Each range's first and last scalar fit; its neighbours outside do not.
  const auto utf8 = [](char32_t c) {
    // Encodes one scalar as one to three UTF-8 bytes, which covers every scalar below 0x10000 used
    // here; for example 0x24F gives 0xC9 0x8F.
    std::string s;
    if (c < 0x80) {
      s += static_cast<char>(c);
    } else if (c < 0x800) {
      s += static_cast<char>(0xC0 | (c >> 6));
      s += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      s += static_cast<char>(0xE0 | (c >> 12));
      s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      s += static_cast<char>(0x80 | (c & 0x3F));
    }
    return s;
  };
  struct Case {
    Script script;
    std::vector<char32_t> fit;
    std::vector<char32_t> misfit;
  };
  // Cyrillic accepts the ASCII non-letter runs 0x20–0x40, 0x5B–0x60 and 0x7B–0x7F but rejects A–Z
  // and a–z; greek's cases show the same split at 0x20, 0x7F, 'A' and 'z'.
  const Case cases[] = {
      {Script::latin, {0x20, 0x7F, 0xA0, 0x24F, 0x300, 0x36F, 0x1E00, 0x1EFF},
       {0x1F, 0x80, 0x9F, 0x250, 0x2FF, 0x370, 0x1DFF, 0x1F00}},
      {Script::cyrillic, {0x20, 0x40, 0x5B, 0x60, 0x7B, 0x7F, 0x400, 0x4FF},
       {0x1F, 'A', 'Z', 'a', 'z', 0x80, 0xE9, 0x3FF, 0x500}},
      {Script::greek, {0x20, 0x7F, 0x300, 0x3FF, 0x1F00, 0x1FFF},
       {'A', 'z', 0x80, 0x2FF, 0x400, 0x1EFF, 0x2000}},
  };
  for (const auto& c : cases) {
    // Failures print the scalar in hex so a broken edge can be read against the ranges above.
    for (char32_t x : c.fit) EXPECT_TRUE(TokenLanguageFilter::matches(utf8(x), c.script)) << std::hex << static_cast<uint32_t>(x);
    for (char32_t x : c.misfit) EXPECT_FALSE(TokenLanguageFilter::matches(utf8(x), c.script)) << std::hex << static_cast<uint32_t>(x);
  }
}

TEST(TokenLanguageFilterTest, TopKChoice) {
  // Id 5 has the top logit but a cyrillic piece, so the latin filter passes over it to id 9.
  const Vocabulary vocab{{5, "\xD0\xB4\xD0\xB0"}, {9, kMark + "si"}, {12, "no"}};
  const auto best = TokenLanguageFilter::filterTopK({5, 9, 12}, {3.0f, 2.0f, 1.0f}, vocab,
                                                    Script::latin);
  ASSERT_TRUE(best.has_value());
  EXPECT_EQ(best->tokenId, 9);
  // The probability is a softmax over every candidate, rejected ones included: e^2 / (e^3 + e^2 +
  // e^1) = 0.3679 / 1.5032 ≈ 0.2447.
  const double expected = std::exp(-1.0) / (1 + std::exp(-1.0) + std::exp(-2.0));
  EXPECT_NEAR(best->probability, expected, 1e-5);
  EXPECT_NEAR(best->probability, 0.2447, 1e-4);

  // Only the first min(ids, logits) candidates count.
  const auto two = TokenLanguageFilter::filterTopK({5, 5, 12}, {3.0f, 2.0f}, vocab, Script::latin);
  // With two logits only the two id-5 candidates count, and both are cyrillic, so nothing fits.
  EXPECT_FALSE(two.has_value());
  // Ids missing from the vocabulary, a lone unfit id, an empty vocabulary and empty input all give
  // no result.
  EXPECT_FALSE(TokenLanguageFilter::filterTopK({1, 2}, {1, 2}, vocab, Script::latin));
  EXPECT_FALSE(TokenLanguageFilter::filterTopK({5}, {1}, vocab, Script::latin));
  EXPECT_FALSE(TokenLanguageFilter::filterTopK({9, 12}, {1, 2}, {}, Script::latin));
  EXPECT_FALSE(TokenLanguageFilter::filterTopK({}, {}, vocab, Script::latin));

  // On equal logits the earlier candidate wins, and each has e^2 / (e^2 + e^2) = 0.5.
  const auto tie = TokenLanguageFilter::filterTopK({12, 9}, {2.0f, 2.0f}, vocab, Script::latin);
  ASSERT_TRUE(tie);
  EXPECT_EQ(tie->tokenId, 12);
  EXPECT_NEAR(tie->probability, 0.5, 1e-6);
}

TEST(TdtDurationMappingTest, MapsBinsAndRejectsOthers) {
  const std::vector<int> bins{0, 1, 2, 3, 4};
  EXPECT_EQ(TdtDurationMapping::mapDurationBin(4, bins), 4);
  EXPECT_EQ(TdtDurationMapping::mapDurationBin(0, bins), 0);
  // Indices one past the end and below zero both throw an ASRError whose message carries the
  // failure prefix and the bad index.
  for (int bad : {5, -1}) {
    try {
      TdtDurationMapping::mapDurationBin(bad, bins);
      FAIL() << bad;
    } catch (const ASRError& e) {
      EXPECT_EQ(e.message(),
                "ASR processing failed: Duration bin index out of range: " + std::to_string(bad));
    }
  }
}

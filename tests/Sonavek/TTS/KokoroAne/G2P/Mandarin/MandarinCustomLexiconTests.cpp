// The Mandarin custom lexicon: its file, every error, longest matches and
// merging.
#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Files.hpp"
#include "Sonavek/TTS/KokoroAne/G2P/Mandarin/MandarinCustomLexicon.hpp"
#include "Sonavek/TTS/KokoroAne/KokoroAneError.hpp"

#include <gtest/gtest.h>

using namespace sonavek;

namespace {

using LexToken = MandarinCustomLexicon::Token;

// Builds an unmarked pinyin syllable token, the form parse gives for a plain "base+tone" token.
LexToken pinyin(const std::string& base, int tone) { return LexToken::syllable({base, tone, false}); }

// Returns "ok" or the error text, and also checks that every parse failure has the
// inputProcessingFailed kind.
std::string lexiconOutcome(const std::string& text) {
  try {
    MandarinCustomLexicon::parse(text);
    return "ok";
  } catch (const KokoroAneError& e) {
    EXPECT_EQ(e.kind(), KokoroAneError::Kind::inputProcessingFailed);
    return e.message();
  }
}

std::vector<std::string> lexChars(const std::string& s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size(); i += 3) out.push_back(s.substr(i, 3));  // Han characters: three bytes each
  return out;
}

}  // namespace

TEST(MandarinCustomLexiconTest, ParsesTheFile) {
  EXPECT_EQ(MandarinCustomLexicon::parse(""), MandarinCustomLexicon::empty());
  // Comment lines, empty lines, lines of blanks and CRLF endings add no entries.
  EXPECT_EQ(MandarinCustomLexicon::parse("# only comments\n\n  \t\n# more\r\n"), MandarinCustomLexicon::empty());
  EXPECT_EQ(MandarinCustomLexicon::empty().maxKeyCharCount(), 0);
  EXPECT_TRUE(MandarinCustomLexicon::empty().isEmpty());

  // Tabs, runs of spaces, the ideographic space U+3000 and blanks at either end all separate
  // tokens; "@" marks a bopomofo token kept without the "@", and "LÜ4" is read as "lv" with tone
  // 4.
  const auto lexicon = MandarinCustomLexicon::parse(
      "# user words\n"
      "银行\tyin2 hang2\r\n"
      "  重庆   chong2\u3000@ㄑ应4  \n"
      "绿 LÜ4\n"
      "标点 @,ㄅ1\n");
  EXPECT_EQ(lexicon.count(), 4u);
  // The longest key counts characters, not bytes: two for 银行 and 重庆.
  EXPECT_EQ(lexicon.maxKeyCharCount(), 2);
  EXPECT_EQ(lexicon.entries().at("银行"), (std::vector<LexToken>{pinyin("yin", 2), pinyin("hang", 2)}));
  EXPECT_EQ(lexicon.entries().at("重庆"), (std::vector<LexToken>{pinyin("chong", 2), LexToken::bopomofo("ㄑ应4")}));
  EXPECT_EQ(lexicon.entries().at("绿"), std::vector<LexToken>{pinyin("lv", 4)});
  // Everything after the "@" is kept, even a leading comma.
  EXPECT_EQ(lexicon.entries().at("标点"), std::vector<LexToken>{LexToken::bopomofo(",ㄅ1")});
}

TEST(MandarinCustomLexiconTest, EveryError) {
  const std::string p = "KokoroAne input processing failed: MandarinCustomLexicon: ";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"\n# c\n  银行  \n", p + "line 3 has no tokens: '银行'"},
      {"a yi1\n银行 yin2\n\n\n银行 hang2\n", p + "duplicate word '银行' on line 5"},
      {"字 @\n", p + "'字' has a bare '@' token"},
      {"字 @ㄗx\n", p + "'字' bopomofo token contains char 'x' that is not in the v1.1-zh vocab"},
      {"字 zi\n", p + "'字' has invalid pinyin token 'zi' (expected base+tone-digit, e.g. 'zi4')"},
      {"字 zi6\n", p + "'字' has invalid pinyin token 'zi6' (expected base+tone-digit, e.g. 'zi4')"},
      {"嗯 ng2\n", p + "'嗯' token 'ng2' parsed but MandarinBopomofoMap can't encode it"},
      // Words are checked in file order: the first bad word is reported.
      {"乙 zi\n甲 ng2\n", p + "'乙' has invalid pinyin token 'zi' (expected base+tone-digit, e.g. 'zi4')"},
      // A duplicate is found while reading, before any token is checked.
      {"乙 zi\n乙 zi4\n", p + "duplicate word '乙' on line 2"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(lexiconOutcome(text), message) << text;

  // fromTexts takes words already split into tokens and rejects an empty word, an empty token list
  // and an empty token.
  const auto fromTextsError = [&](const std::map<std::string, std::vector<std::string>>& entries) {
    try {
      MandarinCustomLexicon::fromTexts(entries);
      return std::string("ok");
    } catch (const KokoroAneError& e) {
      return e.message();
    }
  };
  EXPECT_EQ(fromTextsError({{"", {"a1"}}}), p + "empty word");
  EXPECT_EQ(fromTextsError({{"字", {}}}), p + "'字' has no tokens");
  EXPECT_EQ(fromTextsError({{"字", {"zi4", ""}}}), p + "'字' has an empty token");
  EXPECT_EQ(fromTextsError({{"字", {"zi4"}}}), "ok");

  const auto dir = platform::paths::temporaryDirectory() / ("zh-lexicon-" + platform::uuidString());
  std::filesystem::create_directories(dir);
  // The first line is a valid entry, but load rejects the whole file once a later line is not
  // valid UTF-8.
  platform::files::writeAtomically(dir / "bad.txt", std::string("字 zi4\n\xC3\x28\n"));
  try {
    MandarinCustomLexicon::load(dir / "bad.txt");
    ADD_FAILURE();
  } catch (const KokoroAneError& e) {
    EXPECT_EQ(e.message(), p + "file is not valid UTF-8 at " + (dir / "bad.txt").string());
  }
  platform::files::writeAtomically(dir / "good.txt", std::string("银行 yin2 hang2\n"));
  EXPECT_EQ(MandarinCustomLexicon::load(dir / "good.txt").count(), 1u);
  // A missing file raises the platform's SystemError, not a KokoroAneError.
  EXPECT_THROW(MandarinCustomLexicon::load(dir / "missing.txt"), platform::SystemError);
}

TEST(MandarinCustomLexiconTest, LongestMatchAndMerge) {
  const auto lexicon = MandarinCustomLexicon::parse("银 yin2\n银行 yin2 hang2\n银行卡号 @ㄧ1\n");
  // From index 0, 银行卡号 needs four characters and only three are given, so the two-character 银行
  // wins over 银.
  const auto match = lexicon.longestMatch(lexChars("银行卡"), 0);
  ASSERT_TRUE(match);
  EXPECT_EQ(match->first, 2);
  EXPECT_EQ(match->second, (std::vector<LexToken>{pinyin("yin", 2), pinyin("hang", 2)}));
  EXPECT_EQ(lexicon.longestMatch(lexChars("银子"), 0)->first, 1);
  EXPECT_EQ(lexicon.longestMatch(lexChars("我银行"), 1)->first, 2);
  EXPECT_EQ(lexicon.longestMatch(lexChars("银行卡号码"), 0)->first, 4);
  EXPECT_EQ(lexicon.longestMatch(lexChars("我们"), 0), std::nullopt);
  // A start at the end (2) or past it (5) gives nullopt rather than failing.
  EXPECT_EQ(lexicon.longestMatch(lexChars("银行"), 2), std::nullopt);
  EXPECT_EQ(lexicon.longestMatch(lexChars("银行"), 5), std::nullopt);
  EXPECT_EQ(MandarinCustomLexicon::empty().longestMatch(lexChars("银行"), 0), std::nullopt);

  const auto other = MandarinCustomLexicon::parse("银 @ㄧ阴2\n中国 zhong1 guo2\n");
  // On a shared key the argument's entry wins (银 takes other's bopomofo); the union has 4 words,
  // and the longest key is recomputed to 4 characters.
  const auto merged = lexicon.merged(other);
  EXPECT_EQ(merged.count(), 4u);
  EXPECT_EQ(merged.entries().at("银"), std::vector<LexToken>{LexToken::bopomofo("ㄧ阴2")});
  EXPECT_EQ(merged.maxKeyCharCount(), 4);
  EXPECT_EQ(other.merged(MandarinCustomLexicon::empty()), other);
}

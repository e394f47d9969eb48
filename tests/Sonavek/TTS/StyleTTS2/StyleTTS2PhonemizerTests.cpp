// The StyleTTS2 phonemizer on the fixture lexicon and grapheme-to-phoneme
// models: the resolution order, spelling, shorthand, graphemes passed on,
// the failure and its log lines.
#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Files.hpp"
#include "Sonavek/TTS/G2P/G2PModel.hpp"
#include "Sonavek/TTS/Shared/LexiconAssetCache.hpp"
#include "Sonavek/TTS/StyleTTS2/StyleTTS2Error.hpp"
#include "Sonavek/TTS/StyleTTS2/StyleTTS2Phonemizer.hpp"
#include "Sonavek/TTS/StyleTTS2/StyleTTS2TextCleaner.hpp"
#include "tests/Sonavek/Shared/Download/LogCapture.hpp"
#include "tools/FixtureModels/KokoroG2PFixture.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace sonavek;
namespace fs = std::filesystem;
namespace fg = fixtures::kokoro_g2p;
using platform::system::LogType;

namespace {

/// A synthesis cache (through XDG_CACHE_HOME) whose "kokoro" folder holds
/// the fixture front end, CI unset, a fresh shared G2P model, and the
/// fixture lexicon loaded as the manager loads it.
class StyleTTS2PhonemizerTest : public ::testing::Test {
 protected:
  // Each test gets its own root, named from a fresh UUID. The cache variable is set before the
  // shared model is reset, so the model next loads from this root's kokoro folder. The lexicons
  // are loaded through the same cache, filtered by the cleaner's symbol set.
  void SetUp() override {
    root = platform::paths::temporaryDirectory() / ("styletts2-phonemizer-" + platform::uuidString());
    previousCache = platform::env::get("XDG_CACHE_HOME");
    previousCI = platform::env::get("CI");
    // The previous CI value is saved above so that TearDown can put it back.
    platform::env::unset("CI");
    platform::env::set("XDG_CACHE_HOME", root.string());
    kokoro = root / "sonavek" / "Models" / "kokoro";
    fs::create_directories(kokoro);
    fg::writeAssets(kokoro);
    G2PModel::shared().resetForTesting();
    const auto& symbols = StyleTTS2TextCleaner::symbols();
    LexiconAssetCache cache;
    cache.ensureLoaded(kokoro, std::set<std::string>(symbols.begin(), symbols.end()));
    std::tie(lower, caseSensitive) = cache.lexicons();
  }
  // The shared model is reset again so that no later test sees this root. CI is restored only if
  // it was set before, because SetUp left it unset.
  void TearDown() override {
    G2PModel::shared().resetForTesting();
    if (previousCache) platform::env::set("XDG_CACHE_HOME", *previousCache);
    else platform::env::unset("XDG_CACHE_HOME");
    if (previousCI) platform::env::set("CI", *previousCI);
    std::error_code ec;
    // The error code form of remove_all keeps a failed cleanup from throwing during teardown.
    fs::remove_all(root, ec);
  }

  // Turns a StyleTTS2Error into "error: " plus its message, so a failure compares as a string like
  // any other result.
  static std::string run(const StyleTTS2Phonemizer& p, const std::string& text) {
    try {
      return p.phonemize(text);
    } catch (const StyleTTS2Error& e) {
      return "error: " + e.message();
    }
  }

  fs::path root, kokoro;
  std::optional<std::string> previousCache, previousCI;
  StyleTTS2Phonemizer::Lexicon lower, caseSensitive;
  // Collects the log lines written during the test, which are read back by category and level.
  testkit::LogCapture logs;
};

/// The fixture model's pronunciation of a word: its letters transliterated.
std::string st2G2p(const std::string& word) {
  std::string out;
  for (char c : word)
    if (auto p = fg::letterPhoneme(c)) out += *p;
  return out;
}

std::string st2Word(const std::string& w) { return fg::wordPronunciation(w); }
// Dereferences the optional without a check, so it is only called for letters the fixture defines.
std::string st2Letter(char c) { return *fg::letterPhoneme(c); }

}  // namespace

TEST_F(StyleTTS2PhonemizerTest, ResolutionOrderOnTheFixtureLexicon) {
  // Copies, so the entries added here do not reach the fixture maps the other tests use.
  auto cs = caseSensitive;
  auto lo = lower;
  lo["paris"] = {"p", "ɑ"};
  cs["Paris"] = {"p", "æ"};
  lo["house"] = {"h", "ˈ", "W", "s"};
  // Written as a different sequence from "house", but after the shorthand W becomes aʊ both spell
  // the same string, hˈaʊs.
  lo["plain"] = {"h", "ˈ", "a", "ʊ", "s"};
  lo["ai"] = {"ɐ", "ɪ"};
  lo["nasa"] = {};  // an empty entry counts as none
  const StyleTTS2Phonemizer p(lo, cs);
  struct Case {
    std::string text, expected;
  };
  const Case cases[] = {
      // Punctuation words stand alone, blanks on both sides.
      {"one, two!", st2Word("one") + " , " + st2Word("two") + " !"},
      {"  three  \n", st2Word("three")},
      {"...", ". . ."},
      {"\u201Cyes\u201D \u2014 no", "\u201C " + st2Word("yes") + " \u201D \u2014 " + st2Word("no")},
      // Numbers are written as words first.
      {"3 yes", st2Word("three") + " " + st2Word("yes")},
      // Initialisms with letter entries are spelled, shorthand expanded.
      {"AI", st2Letter('A') + " " + st2Letter('I')},
      {"US", st2Letter('U') + " " + st2Letter('S')},
      // The lower-case key, and the case-sensitive entry winning over it.
      {"Three", st2Word("three")},
      {"paris", "pɑ"},
      {"Paris", "pæ"},
      {"PARIS", "pɑ"},
      {"Don't!", st2G2p("Don't") + " !"},
      // Misaki shorthand in a lexicon entry.
      {"house", "hˈaʊs"},
      {"plain", "hˈaʊs"},
      // Acronyms of two to five capitals are spelled; longer ones, mixed
      // case and words with an empty entry go to the model.
      {"NO", st2Word("no")},
      {"QX", st2Letter('Q') + " " + st2Letter('X')},
      {"NASDQ", st2Letter('N') + " " + st2Letter('A') + " " + st2Letter('S') + " " + st2Letter('D') + " " + st2Letter('Q')},
      {"NASDAQ", st2G2p("NASDAQ")},
      {"NaSA", st2G2p("NaSA")},
      {"nasa", st2G2p("nasa")},
      {"well-known cab", st2G2p("well-known") + " " + st2G2p("cab")},
      // A word the model cannot spell passes on as written.
      {"one \u00E9\u00E9", st2Word("one") + " \u00E9\u00E9"},
  };
  // "PARIS" has no case-sensitive entry, so it falls back to the lower-case key and gives pɑ,
  // while "Paris" hits its own entry.
  for (const auto& c : cases) EXPECT_EQ(run(p, c.text), c.expected) << c.text;
  EXPECT_EQ(p.encode(" \n "), std::vector<int32_t>{0});
  EXPECT_EQ(run(p, ""), "");
  // The fixture pronunciation of "one" is a single dictionary symbol, so encoding gives id 0
  // followed by that one id.
  EXPECT_EQ(p.encode("one"), (std::vector<int32_t>{0, StyleTTS2TextCleaner::dictionary().at(st2Word("one"))}));
}

// Punctuation splits off as its own token, while apostrophes, hyphens and non-ASCII letters stay
// inside words. Keys are lower-cased with punctuation other than the apostrophe dropped, and É
// lower-cases to é with any combining accent kept. Shorthand expands only the capitals A O I Y W.
TEST_F(StyleTTS2PhonemizerTest, SplittingAndKeys) {
  using Words = std::vector<std::string>;
  EXPECT_EQ(StyleTTS2Phonemizer::splitWords("Hello, world!"), (Words{"Hello", ",", "world", "!"}));
  EXPECT_EQ(StyleTTS2Phonemizer::splitWords("don't well-known\t(x)"), (Words{"don't", "well-known", "(", "x", ")"}));
  EXPECT_EQ(StyleTTS2Phonemizer::splitWords("a...b"), (Words{"a", ".", ".", ".", "b"}));
  EXPECT_EQ(StyleTTS2Phonemizer::splitWords("caf\u00E9 42"), (Words{"caf\u00E9", "42"}));
  EXPECT_EQ(StyleTTS2Phonemizer::normalizeKey("Don't!"), "don't");
  EXPECT_EQ(StyleTTS2Phonemizer::normalizeKey("U.S."), "us");
  EXPECT_EQ(StyleTTS2Phonemizer::normalizeKey("E\u0301T\u00C9"), "e\u0301t\u00E9");
  EXPECT_EQ(StyleTTS2Phonemizer::expandMisakiShorthand("AOIYWaoiyw"), "eɪoʊaɪɔɪaʊaoiyw");
}

// With no case-sensitive map the letter entries are gone, so "AI" cannot be spelled. The notice is
// logged and the lower-case "ai" entry gives ɐɪ.
TEST_F(StyleTTS2PhonemizerTest, InitialismWithoutLetterEntriesLogsAndFallsBack) {
  auto lo = lower;
  lo["ai"] = {"ɐ", "ɪ"};
  const StyleTTS2Phonemizer p(lo, {});
  EXPECT_EQ(run(p, "AI"), "ɐɪ");
  EXPECT_EQ(logs.messages("StyleTTS2Phonemizer", LogType::defaultType),
            std::vector<std::string>{"Letter-name override 'AI' unspellable (missing per-letter lexicon entries); "
                                     "falling back to the bundled pronunciation"});
  // Neither in the lexicon: on to the model.
  const StyleTTS2Phonemizer bare(lower, {});
  EXPECT_EQ(run(bare, "US"), st2G2p("US"));
}

// The count of five tokens includes the comma. "cab" is the one model fallback, and "éé", which
// the model cannot spell, is logged at the default level and passed on as written.
TEST_F(StyleTTS2PhonemizerTest, StatisticsAndNotices) {
  const StyleTTS2Phonemizer p(lower, caseSensitive);
  EXPECT_EQ(run(p, "yes cab, \u00E9\u00E9 QX"),
            st2Word("yes") + " " + st2G2p("cab") + " , \u00E9\u00E9 " + st2Letter('Q') + " " + st2Letter('X'));
  EXPECT_EQ(logs.messages("StyleTTS2Phonemizer", LogType::debug),
            std::vector<std::string>{"Phonemized 5 tokens \u2014 lexicon hits: 2, G2P fallback: 1"});
  EXPECT_EQ(logs.messages("StyleTTS2Phonemizer", LogType::defaultType),
            std::vector<std::string>{"G2P returned nil for '\u00E9\u00E9'; passing graphemes"});
}

// The quote is cut by characters, not bytes: each "ééé " group is 4 characters and 7 UTF-8 bytes,
// so 40 characters are 10 groups, or 70 bytes.
TEST_F(StyleTTS2PhonemizerTest, NothingResolvedFailsQuotingTheFirst40Characters) {
  const StyleTTS2Phonemizer p(lower, caseSensitive);
  EXPECT_EQ(run(p, " \u00E9\u00E9 "),
            "error: StyleTTS2 phonemization failed: no words resolved by lexicon or G2P (input=' \u00E9\u00E9 ')");
  std::string longText;
  for (int i = 0; i < 12; ++i) longText += "\u00E9\u00E9\u00E9 ";
  EXPECT_EQ(run(p, longText), "error: StyleTTS2 phonemization failed: no words resolved by lexicon or G2P (input='" +
                                  longText.substr(0, 40 / 4 * (3 * 2 + 1)) + "')");
  // Reached only if phonemize throws. The kind must be phonemizationFailed, not just any error.
  try {
    p.phonemize("\u00E9");
    ADD_FAILURE();
  } catch (const StyleTTS2Error& e) {
    EXPECT_EQ(e.kind(), StyleTTS2Error::Kind::phonemizationFailed);
  }
}

// Nothing is found in the lexicons, so no statistics line is written. "AI" still triggers the
// letter-name notice once.
TEST_F(StyleTTS2PhonemizerTest, EmptyMapsSendEveryWordToTheModel) {
  const StyleTTS2Phonemizer p({}, {});
  EXPECT_EQ(run(p, "AI one, QX"), st2G2p("AI") + " " + st2G2p("one") + " , " + st2G2p("QX"));
  EXPECT_TRUE(logs.messages("StyleTTS2Phonemizer", LogType::debug).empty()) << "no statistics line";
  EXPECT_EQ(logs.messages("StyleTTS2Phonemizer", LogType::defaultType).size(), 1u) << "the override notice";
}

TEST_F(StyleTTS2PhonemizerTest, AFailingModelIsLoggedAndTheWordPassedOn) {
  // The model's folder is deleted after the lexicons were loaded in SetUp, so lexicon words still
  // resolve while the reset model fails to load.
  fs::remove_all(kokoro);
  G2PModel::shared().resetForTesting();
  const StyleTTS2Phonemizer p(lower, caseSensitive);
  EXPECT_EQ(run(p, "yes cab"), st2Word("yes") + " cab");
  const auto warnings = logs.warnings("StyleTTS2Phonemizer");
  ASSERT_EQ(warnings.size(), 1u);
  // rfind starting at 0 tests for a prefix. The message must begin with the failing word and the
  // load error kind.
  EXPECT_EQ(warnings[0].rfind("G2P failed for 'cab': vocabLoadFailed(", 0), 0u) << warnings[0];
  EXPECT_NE(warnings[0].find("; passing graphemes"), std::string::npos);
}

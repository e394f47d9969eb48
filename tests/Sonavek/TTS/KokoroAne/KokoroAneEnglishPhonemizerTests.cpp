// The Kokoro English phonemizer: splitting, keys, the resolution order,
// spelling, punctuation, and the fallback's warnings and errors.
#include "Sonavek/TTS/KokoroAne/G2P/English/KokoroAneEnglishPhonemizer.hpp"
#include "Sonavek/TTS/KokoroAne/KokoroAneError.hpp"
#include "tests/Sonavek/Shared/Download/LogCapture.hpp"

#include <gtest/gtest.h>

using namespace sonavek;

namespace {

using Tokens = std::vector<std::string>;

// Records every key passed to the fallback. "nothing" yields nullopt, "empty" yields no phonemes,
// "boom" throws, and any other key yields "<", the key and ">".
struct PhonemizerRecorder {
  std::vector<std::string> calls;
  KokoroAneEnglishPhonemizer::Fallback fallback() {
    return [this](const std::string& key) -> std::optional<std::vector<std::string>> {
      calls.push_back(key);
      if (key == "nothing") return std::nullopt;
      if (key == "empty") return std::vector<std::string>{};
      if (key == "boom") throw std::runtime_error("model exploded");
      return std::vector<std::string>{"<", key, ">"};
    };
  }
};

// A phonemizer with small fixed tables: lower-case words, case-sensitive entries including single
// letters, a custom lexicon, and "," "." "!" as the default punctuation.
KokoroAneEnglishPhonemizer phonemizer(std::set<std::string> punctuation = {",", ".", "!"}) {
  KokoroAneEnglishPhonemizer p;
  p.wordToPhonemes = {{"hello", {"h", "ə"}}, {"world", {"w", "ɜ"}}, {"don't", {"d", "o"}}, {"nasa", {}},
                      {"polish", {"p", "o"}}, {"rocknroll", {"r"}}, {"'tis", {"t", "ɪ"}}};
  p.caseSensitiveWordToPhonemes = {{"N", {"ɛ", "n"}}, {"A", {"e"}}, {"S", {"ɛ", "s"}}, {"B", {"b"}},
                                   {"C", {"s"}},      {"D", {"d"}}, {"E", {"i"}},      {"F", {"f"}},
                                   {"U", {"j", "u"}}, {"Polish", {}}};
  p.customLexicon = {{"US", "ʌs"}, {"tomato", "təmɑto"}};
  p.allowedPunctuation = std::move(punctuation);
  return p;
}

// Reduces a call to one string. KokoroAneError becomes "error: " and its message; any other
// exception becomes "thrown: " and its what(), so the fallback's own exception can be told apart.
std::string run(const KokoroAneEnglishPhonemizer& p, const std::string& text, PhonemizerRecorder& r) {
  try {
    return p.phonemize(text, r.fallback());
  } catch (const KokoroAneError& e) {
    return "error: " + e.message();
  } catch (const std::exception& e) {
    return "thrown: " + std::string(e.what());
  }
}

}  // namespace

// Apostrophes inside a word stay in it, as do leading ones in 'tis and 'Twas. Other leading and
// trailing apostrophes, the curly apostrophe and punctuation become separate tokens. Hyphens stay
// inside a word, and runs of spaces give no empty tokens.
TEST(KokoroEnglishPhonemizerTest, SplittingAndKeys) {
  const std::vector<std::pair<std::string, Tokens>> splits = {
      {"don't", {"don't"}},
      {"dogs' toys", {"dogs", "'", "toys"}},
      {"'tis 'Twas", {"'tis", "'Twas"}},
      {"'90s", {"'", "90s"}},
      {"'hello", {"'", "hello"}},
      {"rock-n-roll", {"rock-n-roll"}},
      {"don\u2019t", {"don", "\u2019", "t"}},
      {"Hello,  world.", {"Hello", ",", "world", "."}},
      {"a'", {"a", "'"}},
      {"3-4 e\u0301t\u00e9", {"3-4", "e\u0301t\u00e9"}},
  };
  for (const auto& [text, tokens] : splits) EXPECT_EQ(KokoroAneEnglishPhonemizer::splitWords(text), tokens) << text;
  // Keys are lower-cased with hyphens and punctuation removed; the apostrophe stays. A word made
  // only of punctuation gives an empty key.
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"Don't", "don't"}, {"well-known", "wellknown"}, {"Café!", "café"}, {"--", ""}, {"R2-D2", "r2d2"}};
  for (const auto& [word, key] : keys) EXPECT_EQ(KokoroAneEnglishPhonemizer::normalizeKey(word), key) << word;
}

TEST(KokoroEnglishPhonemizerTest, ResolutionOrderAndPunctuation) {
  struct Case {
    std::string text, expected;
    std::vector<std::string> fallbackCalls;
  };
  // Each word is resolved in this order: custom lexicon, case-sensitive entry, lower-case entry,
  // spelling capitals by their letter entries, then the fallback. Results are joined with spaces,
  // and allowed punctuation attaches to the preceding word. A fallback nullopt skips the word,
  // while a fallback exception escapes unchanged.
  const Case cases[] = {
      {"Hello, world.", "hə, wɜ.", {}},
      {", hello", ", hə", {}},
      {"!!!", "!!!", {}},
      {"hello ; world", "hə wɜ", {}},                   // ";" not allowed: dropped
      {"Don't 'Tis rock-n-roll", "do tɪ r", {}},
      {"tomato US", "təmɑto ʌs", {}},                  // custom lexicon first, over an initialism
      {"NASA", "ɛn e ɛs e", {}},                       // empty lower-case entry: spelled
      {"ABCDE", "e b s d i", {}},
      {"ABCDEF", "<abcdef>", {"abcdef"}},             // six capitals: the fallback
      {"Polish", "<polish>", {"polish"}},             // empty case-sensitive entry skips the lower-case map
      {"polish", "po", {}},
      {"-- hello", "hə", {}},                          // empty key: no fallback call
      {"Zebra nothing hello", "<zebra> hə", {"zebra", "nothing"}},
      {"empty", "error: KokoroAne input processing failed: produced no phonemes for input 'empty'", {"empty"}},
      {"  --  ", "error: KokoroAne input processing failed: produced no phonemes for input '--'", {}},
      {" \n\t ", "error: KokoroAne input processing failed: (empty input)", {}},
      {"hello boom world", "thrown: model exploded", {"boom"}},
  };
  // A fresh recorder per case, so each case's fallback calls are compared alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    PhonemizerRecorder r;
    EXPECT_EQ(run(phonemizer(), c.text, r), c.expected);
    EXPECT_EQ(r.calls, c.fallbackCalls);
  }
  PhonemizerRecorder r;
  // With an empty punctuation set every punctuation token is dropped.
  EXPECT_EQ(run(phonemizer({}), "Hello, world.", r), "hə wɜ");
}

TEST(KokoroEnglishPhonemizerTest, WarningsOfTheFallbackAndOfUnspellableInitialisms) {
  testkit::LogCapture logs;
  PhonemizerRecorder r;
  run(phonemizer(), "nothing AI", r);  // AI is a listed initialism, and I has no letter entry
  run(phonemizer(), "boom", r);
  const auto warnings = logs.warnings("KokoroAneEnglishPhonemizer");
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings[0], "G2P returned nil for word 'nothing' \u2014 skipping");
  EXPECT_EQ(warnings[1],
            "Letter-name override 'AI' unspellable (missing per-letter lexicon entries); falling back to the bundled "
            "pronunciation");
  EXPECT_EQ(warnings[2], "G2P failed on word 'boom': model exploded");
  // The fallback was called once for each of the three words, in order.
  EXPECT_EQ(r.calls, (std::vector<std::string>{"nothing", "ai", "boom"}));
}

/*
 * Exercises the Regex wrapper on UTF-8 text: match ranges are byte offsets into the input, while
 * classes, case folding, boundaries and look-arounds work on code points and clusters. A Regex is
 * built once from a pattern and options, then firstMatch, matches, replaceAll and split run over
 * any text, and each RegexMatch carries the byte range and groups of one hit. Bad patterns throw
 * platform::Error and one object is shared across threads. Invalid bytes are matched as U+FFFD but
 * left unchanged in output.
 */
#include "Platform/Text/Regex.hpp"

#include "Platform/Core/Error.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace platform::text;

namespace {
const std::string namasteWord = "\u0928\u092E\u0938\u094D\u0924\u0947";  // नमस्ते
const std::string familyOfThree = "\U0001F468\u200D\U0001F469\u200D\U0001F467";

// Reduces matches to their texts, so whole lists compare in one assertion.
std::vector<std::string> texts(const std::vector<RegexMatch>& matches) {
  std::vector<std::string> out;
  for (const auto& m : matches) out.push_back(m.text());
  return out;
}
}  // namespace

TEST(RegexTest, MatchRangesAreUtf8ByteRanges) {
  const std::string thumb = "\U0001F44D\U0001F3FF";
  const std::string text = thumb + " caf\u00E9 " + namasteWord + " 42";
  const Regex word("\\w+");
  const auto all = word.matches(text);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].text(), "caf\u00E9");
  // The thumb and the tone take four bytes each and a space follows, so "café" starts at byte 9,
  // and its two-byte é ends it at 14.
  EXPECT_EQ(all[0].range(), (TextRange{9, 14}));
  EXPECT_EQ(all[1].text(), namasteWord);  // marks and the virama are word characters
  EXPECT_EQ(text.substr(all[1].range().begin, all[1].range().length()), namasteWord);
  EXPECT_EQ(all[2].text(), "42");
  EXPECT_EQ(all[2].range().end, text.size());

  // "." is one code point, whatever its UTF-8 length.
  const auto dots = Regex("^.").firstMatch(familyOfThree);
  ASSERT_TRUE(dots);
  // The first code point of the family is a four-byte emoji, so "." spans bytes 0 to 4.
  EXPECT_EQ(dots->range(), (TextRange{0, 4}));
  // \X is one grapheme cluster.
  EXPECT_EQ(Regex("\\X").matchCount("e\u0301" + familyOfThree), 2u);
}

TEST(RegexTest, FirstMatchFromAnOffsetStillSeesTheTextBefore) {
  const Regex re("(?<=\u00E9)t");  // a "t" after "é"
  const std::string text = "\u00E9t\u00E9 \u00E9t";
  const auto first = re.firstMatch(text);
  ASSERT_TRUE(first);
  // In "ét é ét" each é takes two bytes, so the two t's sit at bytes 2 and 8.
  EXPECT_EQ(first->range(), (TextRange{2, 3}));
  const auto next = re.firstMatch(text, first->range().end);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->range(), (TextRange{8, 9}));
  // Starting right at the "t": the look-behind sees the "é" before the start.
  EXPECT_EQ(re.firstMatch(text, 8)->range(), (TextRange{8, 9}));
  // From 9 only the end is left, and an offset past the end gives no match instead of an error.
  EXPECT_FALSE(re.firstMatch(text, 9));
  EXPECT_FALSE(re.firstMatch(text, 1000));
}

TEST(RegexTest, LookAroundAndWordBoundariesOnNonAscii) {
  // The phrase-fix shape: the literal source between letter-or-digit guards.
  const Regex fix("(?i)(?<![A-Za-z0-9])" + Regex::escapedPattern("c++") + "(?![A-Za-z0-9])");
  // Only the standalone "C++" qualifies: in "abc++" a letter precedes it and in "c++x" a letter
  // follows it, so the text comes back unchanged.
  EXPECT_EQ(fix.replaceAll("I like C++, not abc++ or c++x.", "C++"), "I like C++, not abc++ or c++x.");
  // escapedTemplate makes $1 literal, so each match becomes the exact text "C$1++".
  EXPECT_EQ(fix.replaceAll("c++ and C++", Regex::escapedTemplate("C$1++")), "C$1++ and C$1++");

  const Regex hai("\\bhai\\b");
  EXPECT_TRUE(hai.isMatch("theek hai yaar"));
  EXPECT_FALSE(hai.isMatch("haina"));
  EXPECT_FALSE(hai.isMatch("\u00E9hai"));  // é is a word character: no boundary before "hai"

  const Regex negativeBehind("(?<!\u0915)\u094D");  // a virama not after क
  // In "क्ष स्त" the first virama follows क and is excluded; the second follows स, so one match
  // remains.
  EXPECT_EQ(negativeBehind.matchCount("\u0915\u094D\u0937 \u0938\u094D\u0924"), 1u);
  EXPECT_EQ(Regex("\\p{Devanagari}+").matches("abc " + namasteWord + " def")[0].text(), namasteWord);
  EXPECT_EQ(texts(Regex("\\p{L}+").matches("na\u00EFve \u043C\u0438\u0440 ok")),
            (std::vector<std::string>{"na\u00EFve", "\u043C\u0438\u0440", "ok"}));
}

TEST(RegexTest, CaseInsensitiveOnNonAscii) {
  const Regex option("\u00E9cole \u03C3\u03BF\u03C6\u03AF\u03B1", {.caseInsensitive = true});
  // With the option set, the accented Latin and Greek capitals match their lowercase pattern
  // letters.
  EXPECT_TRUE(option.isMatch("L'\u00C9COLE \u03A3\u039F\u03A6\u038A\u0391"));
  const Regex inlineFlag("(?i)stra\u00DFe");
  // Full folding lets ß match the two letters SS, and the capital ẞ too.
  EXPECT_TRUE(inlineFlag.isMatch("STRASSE"));
  EXPECT_TRUE(inlineFlag.isMatch("Stra\u1E9Ee"));
  EXPECT_FALSE(Regex("\u00E9cole").isMatch("\u00C9COLE"));
  // ï is a word character, so "ïi" has no boundary before its i and is left as it is.
  EXPECT_EQ(Regex("(?i)\\bi\\b").replaceAll("i think \u00EFi I said i", "I"), "I think \u00EFi I said I");
}

TEST(RegexTest, Options) {
  const std::string text = "one\ntwo\nthree";
  // Without multiline, ^ and $ anchor to the whole text, which holds newlines, so nothing matches.
  EXPECT_EQ(Regex("^\\w+$").matchCount(text), 0u);
  EXPECT_EQ(texts(Regex("^\\w+$", {.multiline = true}).matches(text)),
            (std::vector<std::string>{"one", "two", "three"}));
  EXPECT_EQ(Regex("one.two").matchCount(text), 0u);
  EXPECT_EQ(Regex("one.two", {.dotMatchesLineSeparators = true}).matchCount(text), 1u);
  EXPECT_TRUE(Regex("\\d+").fullMatch("\u0967\u0968\u0969"));  // Devanagari digits are \d
  EXPECT_FALSE(Regex("\\d+").fullMatch("123a"));
}

TEST(RegexTest, CaptureGroupsDistinguishAbsentFromEmpty) {
  const Regex re("(a)|(b)()");
  // The second alternative matches the b at byte 1, leaving group 1 unset and group 3 empty at
  // byte 2.
  const auto m = re.firstMatch("xb");
  ASSERT_TRUE(m);
  EXPECT_EQ(re.groupCount(), 3u);
  EXPECT_EQ(m->groupCount(), 3u);
  EXPECT_EQ(m->group(0), "b");
  EXPECT_EQ(m->group(1), std::nullopt);  // took no part
  EXPECT_EQ(m->group(2), "b");
  EXPECT_EQ(m->group(3), "");            // matched empty text
  EXPECT_EQ(m->groupRange(3), (TextRange{2, 2}));
  EXPECT_EQ(m->group(4), std::nullopt);  // no such group
  // groupOrEmpty turns a group that took no part into an empty string.
  EXPECT_EQ(m->groupOrEmpty(1), "");

  const Regex named("(?<word>\\p{L}+)-(?<num>\\d+)");
  EXPECT_EQ(named.groupNumber("num"), 2u);
  EXPECT_EQ(named.groupNumber("nope"), std::nullopt);
  const auto nm = named.firstMatch("\u0928\u092E-\u0967\u0968");
  ASSERT_TRUE(nm);
  EXPECT_EQ(nm->group(1), "\u0928\u092E");
  // न and म take three bytes each and the hyphen one, so the Devanagari digits span bytes 7 to 13.
  EXPECT_EQ(nm->groupRange(2), (TextRange{7, 13}));
}

TEST(RegexTest, ReplacementTemplates) {
  // Devanagari words hold marks (vowel signs, virama): letters alone would split them.
  const Regex swap("([\\p{L}\\p{M}]+) ([\\p{L}\\p{M}]+)");
  struct Case {
    std::string tmpl, result;
  } cases[] = {
      {"$2 $1", "\u0935\u0930\u094D\u0932\u094D\u0921 h\u00E9llo!"},
      {"[$0]", "[h\u00E9llo \u0935\u0930\u094D\u0932\u094D\u0921]!"},
      {"${2}${1}", "\u0935\u0930\u094D\u0932\u094D\u0921h\u00E9llo!"},
      {"$12", "h\u00E9llo2!"},  // only group 1 exists: "$12" is group 1 then "2"
      {"$9", "!"},              // a group that does not exist gives nothing
      {"\\$1 costs \\\\", "$1 costs \\!"},
      {"$", "$!"},
      {"a$", "a$!"},
  };
  // The pieces are héllo and the Devanagari word, and the "!" after the match is kept in every
  // result.
  const std::string text = "h\u00E9llo \u0935\u0930\u094D\u0932\u094D\u0921!";
  for (const auto& c : cases) {
    EXPECT_EQ(swap.replaceAll(text, c.tmpl), c.result) << c.tmpl;
  }
  // An optional group that did not take part expands to nothing in the template.
  EXPECT_EQ(Regex("(x)?y").replaceAll("y xy", "<$1>"), "<> <x>");
  EXPECT_EQ(Regex("(?<w>\\w+)").replaceAll("ab cd", "${w}${w}"), "abab cdcd");
  EXPECT_EQ(Regex("o").replaceFirst("foo", "0"), "f0o");
  // Every non-overlapping match, left to right.
  EXPECT_EQ(Regex("aa").replaceAll("aaaaa", "b"), "bba");
  // Empty matches insert between characters, not inside a code point.
  EXPECT_EQ(Regex("").replaceAll("\u00E9\u0915", "|"), "|\u00E9|\u0915|");
}

TEST(RegexTest, ReplaceWithCallback) {
  const Regex number("(\\d+)(?:\\.(\\d+))?");
  const std::string out = number.replaceAll("v1.25 and \u0967 and 7", [](const RegexMatch& m) -> std::optional<std::string> {
    // Returning nullopt leaves the matched text in place.
    if (m.text() == "7") return std::nullopt;  // keep this one as it is
    // group(2) is absent for a match without a fractional part, so such a match gets "|-".
    return "<" + m.groupOrEmpty(1) + (m.group(2) ? "|" + *m.group(2) : std::string("|-")) + ">";
  });
  // The Devanagari one is matched by \d, and the 7 is kept by the callback.
  EXPECT_EQ(out, "v<1|25> and <\u0967|-> and 7");
  // A callback returning a plain string works too.
  EXPECT_EQ(Regex("\\s+").replaceAll("a \t\n b", [](const RegexMatch&) { return std::string(" "); }), "a b");
}

TEST(RegexTest, SplitKeepsEmptyPieces) {
  // The trailing newline has no second newline after it, so it stays in the last piece.
  EXPECT_EQ(Regex("\\n\\s*\\n").split("para one\n\n  \npara " + namasteWord + "\n"),
            (std::vector<std::string>{"para one", "para " + namasteWord + "\n"}));
  // Leading, trailing and adjacent separators each yield an empty piece, five pieces in all.
  EXPECT_EQ(Regex(",").split(",a,,b,"), (std::vector<std::string>{"", "a", "", "b", ""}));
  EXPECT_EQ(Regex("x").split("abc"), (std::vector<std::string>{"abc"}));
  // Empty input still gives one empty piece, as input without a match gives one whole piece.
  EXPECT_EQ(Regex("x").split(""), (std::vector<std::string>{""}));
}

TEST(RegexTest, EscapedPatternMatchesLiterally) {
  const std::string literals[] = {
      "a.b*c", "(x)[y]{z}", "1+1=2?", "$100 ^ \\d", "c++ | c#", "a-b & c", "\\E\\Q", "caf\u00E9 " + familyOfThree, "  spaced  ",
  };
  for (const auto& lit : literals) {
    const Regex re(Regex::escapedPattern(lit));
    const std::string text = "<< " + lit + " >>";
    const auto m = re.firstMatch(text);
    ASSERT_TRUE(m) << lit;
    EXPECT_EQ(m->text(), lit);
    // The escaped text must also stay literal inside a character class, checked with the literal's
    // first byte.
    EXPECT_TRUE(Regex("[" + Regex::escapedPattern(lit) + "]").isMatch(lit.substr(0, 1))) << lit;
  }
  EXPECT_FALSE(Regex(Regex::escapedPattern("a.c")).isMatch("abc"));
  // escapedTemplate keeps $0, the backslash and the rupee sign literal in the output.
  EXPECT_EQ(Regex("x").replaceAll("x", Regex::escapedTemplate("$0 \\1 \u20B9")), "$0 \\1 \u20B9");
}

TEST(RegexTest, BadPatternThrowsAClearError) {
  struct Case {
    std::string pattern;
    std::string reason;
  } cases[] = {
      {"(ab", "mismatched parentheses"},
      {"[ab", "missing closing bracket"},
      {"a{2,1}", "max below min"},
      {"(?<=a+)b", "look-behind"},
      {"\\p{NoSuchProperty}", "bad Unicode property"},
  };
  for (const auto& c : cases) {
    try {
      Regex re(c.pattern);
      ADD_FAILURE() << "no error for " << c.pattern;
    } catch (const platform::Error& e) {
      // Each failure carries the invalidPattern case and a message naming both the reason and the
      // pattern. Its description starts with invalidPattern(".
      EXPECT_EQ(e.caseName(), "invalidPattern");
      EXPECT_NE(e.message().find(c.reason), std::string::npos) << e.message();
      EXPECT_NE(e.message().find(c.pattern), std::string::npos) << e.message();
      EXPECT_EQ(e.description().rfind("invalidPattern(\"", 0), 0u) << e.description();
    }
  }
}

TEST(RegexTest, OneRegexServesSeveralThreads) {
  const Regex re("(?i)([\\p{L}\\p{M}]+)\u0020(\\d+)");
  const std::string text = "\u00C9t\u00E9 2024, " + namasteWord + " 7, abc 99";
  // Computed on this thread before any worker starts, so every worker compares against one fixed
  // result.
  const std::string expected = re.replaceAll(text, "$2:$1");
  std::vector<std::thread> threads;
  // One counter per thread, so no two threads write the same element.
  std::vector<int> failures(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // Each of the four threads runs 200 rounds of replace and match on the shared object.
        if (re.replaceAll(text, "$2:$1") != expected || re.matches(text).size() != 3) ++failures[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures, std::vector<int>(4, 0));
  // The expected text shows each word swapped with its number, three matches in all.
  EXPECT_EQ(expected, "2024:\u00C9t\u00E9, 7:" + namasteWord + ", 99:abc");
}

TEST(RegexTest, InvalidUtf8IsSafe) {
  const std::string text = "a\xFF" "b \xE2\x82 c";
  const Regex re("\\p{L}");
  EXPECT_EQ(texts(re.matches(text)), (std::vector<std::string>{"a", "b", "c"}));
  // Bytes between matches are kept as they are.
  EXPECT_EQ(re.replaceAll(text, "x"), "x\xFF" "x \xE2\x82 x");
  // U+FFFD matches the invalid byte at 1 and the truncated sequence at 4, reported by their byte
  // ranges in the input.
  const auto bad = Regex("\uFFFD").matches(text);
  ASSERT_EQ(bad.size(), 2u);
  EXPECT_EQ(bad[1].range(), (TextRange{4, 6}));
}

#include "Sonavek/TTS/Shared/PhonemeChunker.hpp"

#include "Platform/Text/Text.hpp"

#include <gtest/gtest.h>

#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace chunker = sonavek::PhonemeChunker;

TEST(PhonemeChunkerTest, CutsAfterBlanksAndBoundariesElseAtTheLimit) {
  struct Case {
    std::string text;
    int maxLength;
    std::vector<std::string> pieces;
  } cases[] = {
      {"", 5, {}},
      {"   \n\t ", 3, {}},                                 // blanks only, longer than the limit
      {"  ", 5, {}},                                       // blanks only, within the limit
      {" abcde ", 7, {"abcde"}},                           // exactly the limit: whole, trimmed
      {"abcdefghij", 10, {"abcdefghij"}},
      {"abcdefghijk", 10, {"abcdefghij", "k"}},
      {"abcdefghijklmnopqrstuvwxy", 10, {"abcdefghij", "klmnopqrst", "uvwxy"}},  // hard cuts
      {"abc defghijklmno", 10, {"abc", "defghijklm", "no"}},  // three letters, a blank, twelve letters
      {"ab,cdefghijkl", 5, {"ab,", "cdefg", "hijkl"}},     // a boundary stays at the end of its piece
      {",abcdefgh", 5, {",abcd", "efgh"}},                 // a boundary at the piece's start is no cut point
      {"abcd,efgh", 5, {"abcd,", "efgh"}},                 // a boundary just before the limit is
      {"abcde,fgh", 5, {"abcde", ",fgh"}},                 // one at the limit is not reached
      {"a\u2014bcdefg", 4, {"a\u2014", "bcde", "fg"}},     // em dash
      {"ab\u2026cdef", 3, {"ab\u2026", "cde", "f"}},       // ellipsis
      {"   ab cd ef gh", 5, {"ab", "cd", "ef gh"}},         // leading white space skipped
      {"ab   \n  cdefg", 4, {"ab", "cdef", "g"}},          // white space after a cut skipped
      {"h\u0259\u02C8lo\u028A w\u025D\u02D0ld", 6, {"h\u0259\u02C8lo\u028A", "w\u025D\u02D0ld"}},
      {"e\u0301e\u0301e\u0301e\u0301", 2, {"e\u0301e\u0301", "e\u0301e\u0301"}},  // clusters, not code points
  };
  for (const auto& c : cases) {
    EXPECT_EQ(chunker::chunk(c.text, c.maxLength, chunker::defaultBoundaryPunctuation()), c.pieces)
        << "\"" << c.text << "\" max " << c.maxLength;
  }
}

TEST(PhonemeChunkerTest, UsesTheBoundarySetItIsGiven) {
  EXPECT_EQ(chunker::chunk("ab|cdef", 4, {"|"}), (std::vector<std::string>{"ab|", "cdef"}));
  EXPECT_EQ(chunker::chunk("ab,cdef", 4, {}), (std::vector<std::string>{"ab,c", "def"}));
  EXPECT_EQ(chunker::defaultBoundaryPunctuation(),
            (std::set<std::string, std::less<>>{",", ".", ";", ":", "!", "?", "\u2026", "\u2014"}));
}

TEST(PhonemeChunkerTest, RefusesALimitBelowOne) {
  EXPECT_THROW(chunker::chunk("abc", 0, chunker::defaultBoundaryPunctuation()), std::invalid_argument);
  EXPECT_THROW(chunker::chunk("", -3, chunker::defaultBoundaryPunctuation()), std::invalid_argument);
}

TEST(PhonemeChunkerTest, RandomPhonemeTextKeepsEveryCharacterInPiecesWithinTheLimit) {
  std::mt19937 random(106);
  const std::vector<std::string> symbols = {"a", "\u0259", "\u02C8", "\u02D0", "t\u0361\u0283", " ", " ", "  ",
                                            ",", ".", "\u2014", "\n", "\U0001F44D", "e\u0301"};
  std::uniform_int_distribution<std::size_t> pick(0, symbols.size() - 1);
  for (const int maxLength : {1, 2, 7, 50, 510}) {
    for (int round = 0; round < 20; ++round) {
      std::string text;
      for (int i = 0; i < 1500; ++i) text += symbols[pick(random)];
      const auto pieces = chunker::chunk(text, maxLength, chunker::defaultBoundaryPunctuation());
      std::string kept;
      for (const auto& piece : pieces) {
        ASSERT_FALSE(piece.empty());
        EXPECT_LE(platform::text::graphemeCount(piece), static_cast<std::size_t>(maxLength));
        EXPECT_FALSE(platform::text::isWhitespace(platform::text::decode(piece).front())) << piece;
        EXPECT_FALSE(platform::text::isWhitespace(platform::text::decode(piece).back())) << piece;
        kept += piece;
      }
      // Nothing but white space is lost, and order is kept.
      std::string expected;
      for (const auto& cluster : platform::text::graphemes(text)) {
        if (!platform::text::isWhitespace(platform::text::decode(cluster).front())) expected += cluster;
      }
      std::string keptWithoutSpace;
      for (const auto& cluster : platform::text::graphemes(kept)) {
        if (!platform::text::isWhitespace(platform::text::decode(cluster).front())) keptWithoutSpace += cluster;
      }
      EXPECT_EQ(keptWithoutSpace, expected);
    }
  }
}

/*
 * Tests ParakeetVocabulary's JSON parsing and its token-id key parser on inline text. An array
 * maps position to id, and an object maps integer-like keys to ids. A wrong value type gives an
 * empty optional, while input that is malformed or neither an array nor an object throws
 * platform::Error.
 */
#include "Sonavek/ASR/Parakeet/ParakeetVocabulary.hpp"

#include "Platform/Core/Error.hpp"

#include <gtest/gtest.h>

using namespace sonavek;

TEST(ParakeetVocabularyTest, ArrayAndObjectForms) {
  EXPECT_EQ(*ParakeetVocabulary::parse(R"(["a", "\u2581b"])"),
            (Vocabulary{{0, "a"}, {1, "\xE2\x96\x81" "b"}}));
  EXPECT_EQ(*ParakeetVocabulary::parse("[]"), Vocabulary{});
  EXPECT_EQ(*ParakeetVocabulary::parse(R"({"5":"five","+6":"six","-1":"neg","ab":"skip"})"),
            (Vocabulary{{5, "five"}, {6, "six"}, {-1, "neg"}}));
  EXPECT_EQ(*ParakeetVocabulary::parse("{}"), Vocabulary{});
}

TEST(ParakeetVocabularyTest, UnexpectedFormatsAndParseErrors) {
  // A non-string entry makes the whole parse return empty instead of skipping that entry.
  EXPECT_FALSE(ParakeetVocabulary::parse(R"(["a", 1])").has_value());
  EXPECT_FALSE(ParakeetVocabulary::parse(R"({"1":"a","2":3})").has_value());
  EXPECT_FALSE(ParakeetVocabulary::parse(R"({"x":3})").has_value());
  for (const char* bad : {"42", "\"text\"", "[\"a\"", "", "null"}) {
    EXPECT_THROW(ParakeetVocabulary::parse(bad), platform::Error) << bad;
  }
}

// Keys that parse to the same id keep the entry that comes later in the text, even for a literally
// repeated key.
TEST(ParakeetVocabularyTest, DuplicateIdsTakeTheLaterEntry) {
  EXPECT_EQ(ParakeetVocabulary::parse(R"({"5":"first","+5":"second"})")->at(5), "second");
  EXPECT_EQ(ParakeetVocabulary::parse(R"({"+5":"first","5":"second"})")->at(5), "second");
  EXPECT_EQ(ParakeetVocabulary::parse(R"({"05":"first","5":"second","005":"third"})")->at(5),
            "third");
  EXPECT_EQ(ParakeetVocabulary::parse(R"({"7":"first","7":"second"})")->at(7), "second");
}

// Accepts only an optional sign followed by ASCII digits within int64. Whitespace, decimals,
// exponents, hex, doubled signs, out-of-range values and non-ASCII input all give nullopt.
TEST(ParakeetVocabularyTest, StrictIntegerKeys) {
  using ParakeetVocabulary::parseTokenIdKey;
  EXPECT_EQ(parseTokenIdKey("0"), 0);
  EXPECT_EQ(parseTokenIdKey("-0"), 0);
  EXPECT_EQ(parseTokenIdKey("+42"), 42);
  EXPECT_EQ(parseTokenIdKey("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(parseTokenIdKey("-9223372036854775808"), INT64_MIN);
  for (const char* bad : {"", "+", "-", " 1", "1 ", "1.0", "1e3", "0x10", "++1", "9223372036854775808",
                          "-9223372036854775809", "\xD9\xA1"}) {
    EXPECT_FALSE(parseTokenIdKey(bad).has_value()) << bad;
  }
}

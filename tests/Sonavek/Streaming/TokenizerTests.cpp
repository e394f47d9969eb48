// The streaming vocabulary on small hand-made files.

#include "Sonavek/Streaming/Tokenizer.hpp"

#include "Platform/Core/Environment.hpp"
#include "Platform/Core/Error.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace sonavek {
namespace {

std::filesystem::path vocabFile(const std::string& name, const std::string& text) {
  const auto dir = platform::paths::temporaryDirectory() / "tokenizer-tests";
  std::filesystem::create_directories(dir);
  const auto path = dir / name;
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before its path is returned; binary mode writes the text byte for byte, and an
  // existing file of the same name is truncated, so each test picks its own names.
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

TEST(StreamingTokenizerTest, MemberNamesBecomeIdsOnlyInStrictDecimalForm) {
  // Of the twelve keys only "7", "+8", "09" and "-3" become ids: a leading sign or leading zeros
  // are accepted, while a blank, a decimal point, an exponent, a hex prefix, an empty key, a value
  // past 64 bits, a bare "+" and a trailing blank are each skipped rather than thrown.
  const Tokenizer t(vocabFile("keys.json", R"({"7":"a","+8":"b","09":"c","-3":"d"," 5":"e","5.0":"f","1e3":"g",)"
                                           R"("0x7":"h","":"i","99999999999999999999":"j","+":"k","12 ":"l"})"));
  EXPECT_EQ(t.vocabulary().size(), 4u);
  // The ids 5, 1000 and 12 are what " 5", "1e3" and "12 " would give if read leniently; they must
  // stay absent.
  const std::vector<std::pair<int64_t, std::optional<std::string>>> cases{
      {7, "a"}, {8, "b"}, {9, "c"}, {-3, "d"}, {5, std::nullopt}, {1000, std::nullopt}, {12, std::nullopt}};
  for (const auto& [id, piece] : cases) {
    EXPECT_EQ(t.piece(id), piece) << id;
    // rawToken and piece agree here because none of these pieces carries the word-start mark.
    EXPECT_EQ(t.rawToken(id), piece) << id;
  }
}

TEST(StreamingTokenizerTest, DecodeJoinsKnownPiecesAndTrimsOnlyBlanks) {
  const Tokenizer t(vocabFile("pieces.json", "{\"1\":\"\\u2581he\",\"2\":\"llo\",\"3\":\"\\u2581a\",\"4\":\"\\u2581\","
                                             "\"5\":\"\\u2581b\",\"6\":\"x\\n\",\"7\":\"\\t\\u00a0\",\"8\":\"\\u2581the\","
                                             "\"9\":\"\\r\\n\\u2028\"}"));
  const std::vector<std::pair<std::vector<int64_t>, std::string>> cases{
      {{}, ""},
      {{1, 2}, "hello"},
      {{1, 42, 2}, "hello"},               // an absent id adds nothing
      {{1, -5, 2, 1000000}, "hello"},
      {{3, 4, 5}, "a  b"},                 // no collapsing of blanks
      {{1, 2, 4}, "hello"},                // a trailing mark is trimmed
      {{1, 2, 6}, "hellox\n"},             // a line break at the end stays
      {{7, 1, 7}, "he"},                   // tab and no-break space are trimmed
      {{9, 8}, "\r\n\u2028 the"},          // line breaks at the start stay
  };
  // Trimming removes blanks, tabs and no-break spaces at both ends but keeps line breaks, CR and
  // U+2028; inner blanks are never collapsed.
  for (const auto& [ids, text] : cases) EXPECT_EQ(t.decode(ids), text);
  // rawToken keeps the mark that decode turns into a blank.
  EXPECT_EQ(t.rawToken(8), "\u2581the");
}

TEST(StreamingTokenizerTest, AnEmptyObjectGivesAnEmptyTable) {
  const Tokenizer t(vocabFile("empty.json", "{}"));
  EXPECT_TRUE(t.vocabulary().empty());
  // Ids missing from an empty table give an empty string, not an error.
  EXPECT_EQ(t.decode({1, 2, 3}), "");
  EXPECT_EQ(t.rawToken(0), std::nullopt);
}

TEST(StreamingTokenizerTest, MissingAndMalformedFilesAreThrown) {
  // A file that is empty, is not a top-level object, has a non-string value, is cut short or nests
  // an object is rejected as a whole.
  const std::vector<std::pair<std::string, std::string>> bad{
      {"empty-file.json", ""},          {"number.json", "42"},
      {"string.json", "\"a\""},         {"array.json", R"(["a","b"])"},
      {"value.json", R"({"1":"a","2":3})"}, {"broken.json", R"({"1":"a")"},
      {"nested.json", R"({"1":{"x":"y"}})"},
  };
  for (const auto& [name, text] : bad) {
    EXPECT_THROW(Tokenizer(vocabFile(name, text)), platform::Error) << name;
  }
  // A path that does not exist raises the same error type as a malformed file.
  EXPECT_THROW(Tokenizer(platform::paths::temporaryDirectory() / "no-such-vocab.json"), platform::Error);
}

}  // namespace
}  // namespace sonavek

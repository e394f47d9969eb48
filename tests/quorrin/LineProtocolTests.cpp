/*
 * Covers the text rules of a line protocol. A request line is split into a run id and a path at
 * tabs, and the exact word QUIT is recognised. Text meant for answer lines is escaped, strings are
 * encoded as JSON, and one-line success and failure answers are built. The answer checks parse
 * their output with nlohmann::json, so a line that is not valid JSON or UTF-8 fails the test. Line
 * breaks, including Unicode ones, must never survive raw inside an answer.
 */
#include "quorrin/LineProtocol.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

using quorrin::RequestFields;

namespace {

struct SplitCase {
  std::string line;
  std::optional<RequestFields> expected;
};

class SplitRequestLine : public ::testing::TestWithParam<SplitCase> {};

// Each case compares the split result with the expected fields, or with no result where the line
// is refused.
TEST_P(SplitRequestLine, FollowsTheTabRules) {
  EXPECT_EQ(quorrin::splitRequestLine(GetParam().line), GetParam().expected) << "line: " << GetParam().line;
}

// Leading tabs are skipped. The run id then runs to the next tab, and everything after that tab is
// the path, further tabs included. An empty run id or an empty path refuses the line. QUIT
// followed by a path is an ordinary request, and NUL bytes are kept in both fields.
INSTANTIATE_TEST_SUITE_P(
    Cases, SplitRequestLine,
    ::testing::Values(SplitCase{"r1\t/a.wav", RequestFields{"r1", "/a.wav"}},
                      SplitCase{"", std::nullopt},
                      SplitCase{"\t", std::nullopt},
                      SplitCase{"\t\t\t", std::nullopt},
                      SplitCase{"no tab here", std::nullopt},
                      SplitCase{"r1\t", std::nullopt},
                      SplitCase{"\tr1\t", std::nullopt},
                      SplitCase{"QUIT\t", std::nullopt},
                      // Tabs before the run id are skipped.
                      SplitCase{"\tr1\t/a.wav", RequestFields{"r1", "/a.wav"}},
                      SplitCase{"\t\tr1\t/a.wav", RequestFields{"r1", "/a.wav"}},
                      // The path keeps every further tab, even a leading one.
                      SplitCase{"r1\t\t/a.wav", RequestFields{"r1", "\t/a.wav"}},
                      SplitCase{"r1\t/a.wav\tmore text", RequestFields{"r1", "/a.wav\tmore text"}},
                      SplitCase{"r1\t/a b.wav\t", RequestFields{"r1", "/a b.wav\t"}},
                      SplitCase{"QUIT\t/a.wav", RequestFields{"QUIT", "/a.wav"}},
                      SplitCase{std::string("r\0" "1\t/a\0.wav", 11), RequestFields{std::string("r\0" "1", 3),
                                                                                     std::string("/a\0.wav", 7)}}));

// Only the exact bytes "QUIT" count; other case, blanks, tabs or extra letters do not.
TEST(QuitLine, IsExactlyTheCapitalWord) {
  EXPECT_TRUE(quorrin::isQuit("QUIT"));
  for (const char* other : {"quit", " QUIT", "QUIT ", "QUIT\t", "Quit", "QUITS", ""}) {
    EXPECT_FALSE(quorrin::isQuit(other)) << other;
  }
}

// A quote becomes an apostrophe, while a backslash and a line feed each become a blank. So \"x\"
// turns into a blank followed by 'x.
TEST(EscapeLineText, ReplacesBackslashQuoteAndLineFeed) {
  EXPECT_EQ(quorrin::escapeLineText("say \"hi\"\\now\nthen"), "say 'hi' now then");
  EXPECT_EQ(quorrin::escapeLineText("processingFailed(\"bad \\\"x\\\"\")"), "processingFailed('bad  'x '')");
}

// All 32 bytes from 0x00 to 0x1F become blanks, while DEL (0x7F) is kept.
TEST(EscapeLineText, TurnsEveryOtherControlCharacterIntoABlank) {
  std::string all;
  for (int c = 0; c < 0x20; ++c) all.push_back(static_cast<char>(c));
  EXPECT_EQ(quorrin::escapeLineText(all), std::string(0x20, ' '));
  EXPECT_EQ(quorrin::escapeLineText("a\tb\rc\x7f" "d"), "a b c\x7f" "d");
}

TEST(EscapeLineText, KeepsUnicodeAndRepairsIllFormedUtf8) {
  EXPECT_EQ(quorrin::escapeLineText("café – ok"), "café – ok");
  // An invalid byte is replaced by U+FFFD, encoded as EF BF BD.
  EXPECT_EQ(quorrin::escapeLineText("a\xff" "b"), "a\xEF\xBF\xBD" "b");
}

TEST(JsonString, UsesStandardEscaping) {
  EXPECT_EQ(quorrin::jsonString("r7"), "\"r7\"");
  EXPECT_EQ(quorrin::jsonString("a\"b\\c\td\ne\x01"), "\"a\\\"b\\\\c\\td\\ne\\u0001\"");
  EXPECT_EQ(quorrin::jsonString("\xc3"), "\"\xEF\xBF\xBD\"");
}

// Keys come in the order runid, secs, text, with no blanks. Seconds are rounded to three decimals,
// so 12.34567 gives 12.346 and 0.0004 gives 0.000.
TEST(AnswerLines, SuccessLineHasItsKeysInOrderWithoutBlanks) {
  EXPECT_EQ(quorrin::successLine("r7", 0.842, "hello world"), R"~({"runid":"r7","secs":0.842,"text":"hello world"})~");
  EXPECT_EQ(quorrin::successLine("r", 0.0, ""), R"~({"runid":"r","secs":0.000,"text":""})~");
  EXPECT_EQ(quorrin::successLine("r", 12.34567, "x"), R"~({"runid":"r","secs":12.346,"text":"x"})~");
  EXPECT_EQ(quorrin::successLine("r", 0.0004, "x"), R"~({"runid":"r","secs":0.000,"text":"x"})~");
}

// A failure line has secs written as a plain 0 and an empty text. The error goes through
// escapeLineText, so its quotes become apostrophes.
TEST(AnswerLines, FailureLineHasZeroSecondsEmptyTextAndTheError) {
  EXPECT_EQ(quorrin::failureLine("r8", "invalidAudioData"),
            R"~({"runid":"r8","secs":0,"text":"","error":"invalidAudioData"})~");
  EXPECT_EQ(quorrin::failureLine("r8", "processingFailed(\"x\")"),
            R"~({"runid":"r8","secs":0,"text":"","error":"processingFailed('x')"})~");
}

// The run id is JSON-encoded and reads back byte for byte, except invalid bytes, which become
// U+FFFD. The text is escaped, so none of quote, backslash or the control bytes remain.
TEST(AnswerLines, AreAlwaysOneLineOfValidJsonThatReadsBackTheFields) {
  std::string nasty = "q\"b\\n\nl\r\t\x01\x1f\xff\xfe end";
  for (const auto& line : {quorrin::successLine(nasty, 1.5, nasty), quorrin::failureLine(nasty, nasty)}) {
    EXPECT_EQ(line.find('\n'), std::string::npos);
    const auto json = nlohmann::json::parse(line);  // throws on invalid JSON or UTF-8
    EXPECT_EQ(json["runid"], "q\"b\\n\nl\r\t\x01\x1f\xEF\xBF\xBD\xEF\xBF\xBD end");
    EXPECT_EQ(json["text"].get<std::string>().find_first_of("\"\\\n\r\t\x01"), std::string::npos);
  }
}

TEST(AnswerLines, EscapeUnicodeLineBreaksSoThatLineSplittersKeepOneAnswerALine) {
  // U+0085, U+2028, U+2029: legal in JSON strings, but line breaks to many
  // readers. Each must leave the answer as a six-character escape.
  const std::string breaks = "a\xC2\x85" "b\xE2\x80\xA8" "c\xE2\x80\xA9" "d";
  EXPECT_EQ(quorrin::escapeLineText(breaks), "a\\u0085b\\u2028c\\u2029d");
  EXPECT_EQ(quorrin::jsonString(breaks), "\"a\\u0085b\\u2028c\\u2029d\"");
  // Neighbours that share the lead bytes stay as they are.
  EXPECT_EQ(quorrin::escapeLineText("\xC2\xA0\xE2\x80\x93\xE2\x80\xA7"), "\xC2\xA0\xE2\x80\x93\xE2\x80\xA7");
  // Neither answer may contain the raw byte sequences, yet parsing each answer must give back the
  // original characters.
  for (const auto& line : {quorrin::successLine(breaks, 1.0, breaks), quorrin::failureLine(breaks, breaks)}) {
    for (const char* raw : {"\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"}) EXPECT_EQ(line.find(raw), std::string::npos) << line;
    const auto json = nlohmann::json::parse(line);
    EXPECT_EQ(json["runid"], breaks);
    EXPECT_EQ(json.contains("error") ? json["error"] : json["text"], breaks);
  }
}

}  // namespace

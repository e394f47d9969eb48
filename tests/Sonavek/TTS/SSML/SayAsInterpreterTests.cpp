/*
 * Checks SayAsInterpreter::interpret, which turns element content, a kind and an optional format
 * into spoken words. Each SayAsCase holds those three inputs and the expected words, and
 * expectCases runs them all and prints every input on failure. The expectations show that text a
 * kind cannot read comes back trimmed for kinds such as cardinal, date and time. Unknown or empty
 * kinds return the text with its blanks.
 */
#include "Sonavek/TTS/SSML/SayAsInterpreter.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using sonavek::SayAsInterpreter::interpret;

namespace {
namespace sayastest {

// An empty format means the element had no format attribute.
struct SayAsCase {
  std::string content;
  std::string kind;
  std::optional<std::string> format;
  std::string words;
};

// EXPECT_EQ does not stop the loop, so every case is reported in one run.
void expectCases(const std::vector<SayAsCase>& cases) {
  for (const auto& c : cases) {
    // The string_view points into the case's own string, which outlives the call.
    const auto format = c.format ? std::optional<std::string_view>(*c.format) : std::nullopt;
    EXPECT_EQ(interpret(c.content, c.kind, format), c.words)
        << "content \"" << c.content << "\" as \"" << c.kind << "\" format " << c.format.value_or("(none)");
  }
}

}  // namespace sayastest
}  // namespace

using sayastest::expectCases;

// The kind "characters" puts one space between characters, so the blank in "A B" becomes three
// spaces. "digits" and "telephone" keep only the digits and give an empty string when there are
// none. Dates default to month-day-year, and an unknown format such as "qqq" falls back to that
// order. A month of 13 leaves the trimmed content unchanged, and an overlong middle group still
// yields a date from 1, 2 and 2024.
TEST(SayAsInterpreterTest, ReadsEveryKind) {
  // Time drops the seconds of "h:m:s" and reads minutes below ten with "oh", as in "9:05". Forms
  // it does not take, such as a trailing "pm", come back as written. Fractions with a zero or
  // non-numeric denominator return the input.
  expectCases({
      // characters and spell-out
      {"NASA", "characters", {}, "N A S A"},
      {"A B", "characters", {}, "A   B"},
      {"", "characters", {}, ""},
      {" x1! ", "spell-out", {}, "x 1 !"},
      // cardinal and number
      {"1,234", "cardinal", {}, "one thousand two hundred thirty-four"},
      {"-7", "cardinal", {}, "minus seven"},
      {"42", "number", {}, "forty-two"},
      {"12-5", "cardinal", {}, "12-5"},
      {"  abc ", "cardinal", {}, "abc"},
      // ordinal
      {"21st", "ordinal", {}, "twenty-first"},
      {"3", "ordinal", {}, "third"},
      {"x", "ordinal", {}, "x"},
      // digits
      {"2024", "digits", {}, "two zero two four"},
      {"1-800", "digits", {}, "one eight zero zero"},
      {"abc", "digits", {}, ""},
      // telephone
      {"+1 (555) 010-9999", "telephone", {}, "one five five five zero one zero nine nine nine nine"},
      {" none ", "telephone", {}, ""},
      // date
      {"12/25/2024", "date", {}, "December twenty-fifth twenty twenty-four"},
      {"25/12/2024", "date", "dmy", "twenty-fifth December twenty twenty-four"},
      {"2024-12-25", "date", "ymd", "twenty twenty-four December twenty-fifth"},
      {"25/12/2024", "date", "DMY", "twenty-fifth December twenty twenty-four"},
      {"1999", "date", "y", "nineteen ninety-nine"},
      {"3/14", "date", "md", "March fourteenth"},
      {"14/3", "date", "dm", "fourteenth March"},
      {"7", "date", "m", "July"},
      {"2", "date", "d", "second"},
      {"12/25/2024", "date", "qqq", "December twenty-fifth twenty twenty-four"},
      {" 13/01/2024 ", "date", "mdy", "13/01/2024"},
      {"2024", "date", "mdy", "2024"},
      {"no digits", "date", {}, "no digits"},
      {"1/2/99999999999999999999/2024", "date", {}, "January second twenty twenty-four"},
      // time: clock times
      {"3:00", "time", {}, "three o'clock"},
      {"9:05", "time", {}, "nine oh five"},
      {"10:30", "time", {}, "ten thirty"},
      {"14:45", "time", {}, "fourteen forty-five"},
      {"10:30:15", "time", {}, "ten thirty"},
      {"10:30 pm", "time", {}, "10:30 pm"},
      {" 1030 ", "time", {}, "1030"},
      // time: durations
      {"5'30\"", "time", {}, "five minutes thirty seconds"},
      {"1'01\"", "time", {}, "one minute one second"},
      {"45\"", "time", {}, "forty-five seconds"},
      {"0'10\"", "time", {}, "ten seconds"},
      {"o'clock", "time", {}, "o'clock"},
      // fraction
      {"1/2", "fraction", {}, "one half"},
      {"3/4", "fraction", {}, "three quarters"},
      {"2/3", "fraction", {}, "two thirds"},
      {"1/3", "fraction", {}, "one third"},
      {"5/8", "fraction", {}, "five eighths"},
      {"2/2", "fraction", {}, "two halves"},
      {"1 1/2", "fraction", {}, "one and one half"},
      {"2+3/4", "fraction", {}, "two and three quarters"},
      {"1 / 2", "fraction", {}, "one half"},
      {"3/0", "fraction", {}, "3/0"},
      {"3/x", "fraction", {}, "3/x"},
      // dispatch: case and blanks around the kind; unknown kinds keep their blanks
      {"12", " Cardinal ", {}, "twelve"},
      {"12", "ORDINAL", {}, "twelfth"},
      {" $5 ", "currency", {}, " $5 "},
      {"\t7\t", "", {}, "\t7\t"},
  });
}

// The teens 11 to 13 take eleventh, twelfth and thirteenth, not first, second and third. Tens
// ending in y become "ieth", as in twentieth and fortieth. Only the last word of a compound number
// turns ordinal, so 101 reads "one hundred first".
TEST(SayAsInterpreterTest, OrdinalSuffixesOverTeensTensAndHundreds) {
  expectCases({
      {"0", "ordinal", {}, "zeroth"},       {"1", "ordinal", {}, "first"},
      {"10", "ordinal", {}, "tenth"},       {"11", "ordinal", {}, "eleventh"},
      {"12", "ordinal", {}, "twelfth"},     {"13", "ordinal", {}, "thirteenth"},
      {"19", "ordinal", {}, "nineteenth"},  {"20", "ordinal", {}, "twentieth"},
      {"22", "ordinal", {}, "twenty-second"}, {"23", "ordinal", {}, "twenty-third"},
      {"24", "ordinal", {}, "twenty-fourth"}, {"25", "ordinal", {}, "twenty-fifth"},
      {"28", "ordinal", {}, "twenty-eighth"}, {"29", "ordinal", {}, "twenty-ninth"},
      {"40", "ordinal", {}, "fortieth"},    {"100", "ordinal", {}, "one hundredth"},
      {"101", "ordinal", {}, "one hundred first"}, {"111", "ordinal", {}, "one hundred eleventh"},
      {"112", "ordinal", {}, "one hundred twelfth"}, {"113", "ordinal", {}, "one hundred thirteenth"},
      {"1000", "ordinal", {}, "one thousandth"},
  });
}

// Four-digit years are read as two pairs, so 1984 gives nineteen eighty-four. The second pair
// reads "oh" below ten and "hundred" at 00. The tested years 2000 to 2009 read as "two thousand"
// plus the rest, and pairs return at 2010. Years of three or five digits are read as cardinals.
TEST(SayAsInterpreterTest, YearsAndFractionsAtTheirBoundaries) {
  // Denominators are read as ordinals, with 2 read as half and 4 as quarter, plural unless the
  // numerator is one, so 0/4 gives "zero quarters". A denominator one past the largest signed
  // 64-bit value, more than one whole-number part, or a non-numeric whole part leaves the text
  // unchanged.
  expectCases({
      {"999", "date", "y", "nine hundred ninety-nine"},
      {"1000", "date", "y", "ten hundred"},
      {"1800", "date", "y", "eighteen hundred"},
      {"1900", "date", "y", "nineteen hundred"},
      {"1905", "date", "y", "nineteen oh five"},
      {"1984", "date", "y", "nineteen eighty-four"},
      {"2000", "date", "y", "two thousand"},
      {"2001", "date", "y", "two thousand one"},
      {"2007", "date", "y", "two thousand seven"},
      {"2009", "date", "y", "two thousand nine"},
      {"2010", "date", "y", "twenty ten"},
      {"9999", "date", "y", "ninety-nine ninety-nine"},
      {"10000", "date", "y", "ten thousand"},
      {"1/1", "fraction", {}, "one first"},
      {"0/4", "fraction", {}, "zero quarters"},
      {"1/4", "fraction", {}, "one quarter"},
      {"3/2", "fraction", {}, "three halves"},
      {"1/12", "fraction", {}, "one twelfth"},
      {"7/100", "fraction", {}, "seven one hundredths"},
      {"1/9223372036854775808", "fraction", {}, "1/9223372036854775808"},
      {"1 2 3/4", "fraction", {}, "1 2 3/4"},
      {"x 3/4", "fraction", {}, "x 3/4"},
  });
}

// Mend: "3.5" used to be read as the integer 35.
TEST(SayAsInterpreterTest, CardinalRefusesDecimalPointsButReadsGroupedThousands) {
  // A point followed by digits leaves the trimmed content as written, commas group thousands, and
  // a trailing point with nothing after it is dropped, so "5." reads five.
  expectCases({
      {" 3.5 ", "cardinal", {}, "3.5"},
      {"1,234.5", "number", {}, "1,234.5"},
      {"10.0", "cardinal", {}, "10.0"},
      {"12,345,678", "cardinal", {}, "twelve million three hundred forty-five thousand six hundred seventy-eight"},
      {"5.", "cardinal", {}, "five"},
  });
}

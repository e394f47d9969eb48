/*
 * Checks combinedText on a table: each section whose text is not blank becomes its label in
 * brackets, kept verbatim even when empty or space-padded, then a newline and its
 * whitespace-trimmed text; kept sections are joined by a blank line, and no sections or only blank
 * ones give an empty string.
 */
#include "ParlowenHotkeyCore/MeetingTranscriptCombiner.hpp"

#include <gtest/gtest.h>

using parlowen::MeetingTranscriptSection;
using parlowen::MeetingTranscriptCombiner::combinedText;

TEST(MeetingTranscriptCombinerTest, Cases) {
  struct Case {
    std::vector<MeetingTranscriptSection> sections;
    std::string expected;
  } cases[] = {
      {{{"Meeting audio", "hello everyone"}, {"My mic", "thanks, let's start"}},
       "[Meeting audio]\nhello everyone\n\n[My mic]\nthanks, let's start"},
      {{{"Meeting audio", " \n\t "}, {"My mic", "only me"}}, "[My mic]\nonly me"},
      {{{"A", "\n\nline one\nline two\n\n"}}, "[A]\nline one\nline two"},
      {{{"", "x"}}, "[]\nx"},
      {{{"My mic ", "x"}}, "[My mic ]\nx"},
      {{}, ""},
      {{{"A", "  "}, {"B", "\n"}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(combinedText(c.sections), c.expected);
}

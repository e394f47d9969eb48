/*
 * Checks correction capture: the snapshot delays and character cap, the environment switch,
 * scheduling, and whether the field's current text plausibly edits the pasted text. It also checks
 * whether a correction should be emitted and how text is cut to the cap in characters rather than
 * bytes.
 */
#include "ParlowenHotkeyCore/CorrectionCapturePolicy.hpp"

#include "Platform/Text/Text.hpp"

#include <gtest/gtest.h>

using parlowen::CorrectionCapturePolicy;

// Snapshots are taken at 8 and then 25 seconds, and captured text is held to 2000 characters.
TEST(CorrectionCapturePolicyTest, Constants) {
  EXPECT_EQ(CorrectionCapturePolicy::snapshotDelaysSeconds[0], 8);
  EXPECT_EQ(CorrectionCapturePolicy::snapshotDelaysSeconds[1], 25);
  EXPECT_EQ(CorrectionCapturePolicy::maxCapturedCharacters, 2000);
}

// An empty environment leaves capture on. Only "0", "false" and "no", in any letter case, switch
// it off. A value with a leading space, an empty value, or another key leaves it on.
TEST(CorrectionCapturePolicyTest, Switch) {
  EXPECT_TRUE(CorrectionCapturePolicy::isEnabled({}));
  struct Case {
    std::string value;
    bool enabled;
  } cases[] = {{"OFF", false}, {" off", true}, {"0", false}, {"false", false}, {"no", false}, {"No", false},
               {"yes", true},  {"2", true},    {"", true},   {"1", true}};
  for (const auto& c : cases) {
    EXPECT_EQ(CorrectionCapturePolicy::isEnabled({{"PARLOWEN_CORRECTION_CAPTURE", c.value}}), c.enabled) << c.value;
  }
  EXPECT_TRUE(CorrectionCapturePolicy::isEnabled({{"OTHER", "0"}}));
}

// Scheduling needs both flags true.
TEST(CorrectionCapturePolicyTest, Scheduling) {
  EXPECT_TRUE(CorrectionCapturePolicy::shouldSchedule(true, true));
  EXPECT_FALSE(CorrectionCapturePolicy::shouldSchedule(false, true));
  EXPECT_FALSE(CorrectionCapturePolicy::shouldSchedule(true, false));
}

// Keeping three of five pasted words is still an edit, but two of five is not. Text of only
// punctuation, or empty text, on either side is never an edit. A long tail appended after the kept
// words still counts.
TEST(CorrectionCapturePolicyTest, PlausibleEdit) {
  struct Case {
    std::string pasted;
    std::string current;
    bool plausible;
  } cases[] = {
      {"Send the report to the client today", "Send the final report to the client tomorrow", true},
      {"one two three four five", "one two three six seven", true},
      {"one two three four five", "one two six seven eight", false},
      {"hello there", "...", false},
      {"hello there", "", false},
      {"...", "hello there", false},
      {"note this", "note this. And then a long paragraph the user appended afterwards with many words", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CorrectionCapturePolicy::isPlausibleEditedVersion(c.pasted, c.current), c.plausible) << c.current;
  }
}

// With no current text nothing is emitted. A change only in letter case or whitespace is not a
// correction, and unrelated text is not an edit, so only the one-word change is emitted.
TEST(CorrectionCapturePolicyTest, Emit) {
  const std::string pasted = "Send the report to the client today";
  EXPECT_FALSE(CorrectionCapturePolicy::shouldEmit(pasted, std::nullopt));
  EXPECT_FALSE(CorrectionCapturePolicy::shouldEmit(pasted, "SEND the report to the client today"));
  EXPECT_FALSE(CorrectionCapturePolicy::shouldEmit(pasted, "  Send the  report\nto the client today "));
  EXPECT_TRUE(CorrectionCapturePolicy::shouldEmit(pasted, "Send the report to the client tomorrow"));
  EXPECT_FALSE(CorrectionCapturePolicy::shouldEmit(pasted, "something else entirely"));
}

// 2500 two-byte characters are cut to 2000 characters, which is 4000 bytes, so no character is
// split. Text under the cap comes back unchanged.
TEST(CorrectionCapturePolicyTest, BoundedCountsCharacters) {
  std::string longText;
  for (int i = 0; i < 2500; ++i) longText += "\xC3\xA9";  // é, two bytes, one character
  const auto bounded = CorrectionCapturePolicy::bounded(longText);
  EXPECT_EQ(platform::text::graphemeCount(bounded), 2000u);
  EXPECT_EQ(bounded, longText.substr(0, 4000));
  EXPECT_EQ(CorrectionCapturePolicy::bounded("0123456789"), "0123456789");
}

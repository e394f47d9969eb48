#include "ParlowenHotkeyCore/LivePartialPolicy.hpp"

#include <gtest/gtest.h>

using namespace parlowen;
using L = LivePartialPolicy;

namespace {

TEST(LivePartialPolicyTests, SwitchTable) {
  struct Case {
    Environment env;
    bool expected;
  };
  const std::vector<Case> cases = {
      {{{"PARLOWEN_HOTKEY_LIVE_PARTIALS", " \tYES  "}}, true},
      {{{"PARLOWEN_HOTKEY_LIVE_PARTIALS", "yes\n"}}, false},
      {{{"PARLOWEN_HOTKEY_LIVE_PARTIALS", "enabled"}}, false},
      {{{"PARLOWEN_HOTKEY_LIVE_PARTIALS", "On"}}, true},
      {{{"PARLOWEN_HOTKEY_LIVE_PARTIALS", "1"}}, true},
      {{{"PARLOWEN_HOTKEY_LIVE_PARTIALS", "  "}}, false},
      {{{"OTHER", "1"}}, false},
      {{}, false},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(L::isEnabled(cases[i].env), cases[i].expected) << i;
}

TEST(LivePartialPolicyTests, CaptionTextTable) {
  const std::string ellipsis = "\u2026";
  struct Case {
    std::string name, input;
    std::int64_t max;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"collapsed", "  hello \n  world\t", 88, "hello world"},
      {"blank", " \n\t ", 88, ""},
      {"m of 1", "one two three", 1, "one two three"},
      {"fits exactly", "abcde fghij", 11, "abcde fghij"},
      // The tail of 11 is "o three four"; its blank at 1 is below 12 / 3, so the partial word goes.
      {"drops a partial first word", "one two three four", 12, ellipsis + "three four"},
      // The tail of 9 is "lmnop qrs"; its blank at 5 is not below 10 / 3, so the whole tail stays.
      {"keeps the tail", "abcdefghijklmnop qrs", 10, ellipsis + "lmnop qrs"},
      // A blank at exactly m / 3 (5 for m 15) keeps the whole tail of 14.
      {"blank at the third", "xxxxxxxxxabcde fghijklm", 15, ellipsis + "abcde fghijklm"},
      {"no blank in tail", "abcdefghijklmnopqrstuvwxyz", 5, ellipsis + "wxyz"},
      // Eleven user-perceived characters; the tail of 5 is "éé ok" with its blank at 2, not below 2.
      {"graphemes count once", "caf\u00E9 e\u0301e\u0301e\u0301 ok", 6, ellipsis + "e\u0301e\u0301 ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(L::captionText(c.input, c.max), c.expected);
  }
}

TEST(LivePartialPolicyTests, LongTextKeepsAtMostTheLimit) {
  std::string text;
  for (int i = 0; text.size() < 200; ++i) text += "word" + std::to_string(i) + " ";
  const std::string caption = L::captionText(text, L::maxCaptionCharacters);
  EXPECT_TRUE(caption.starts_with("\u2026"));
  const std::string body = caption.substr(3);
  EXPECT_LE(body.size(), 87u);
  EXPECT_TRUE(text.find(body) != std::string::npos);
  // The tail starts at a word: the character before it in the text is a blank.
  EXPECT_EQ(text[text.find(body) - 1], ' ');
}

TEST(LivePartialPolicyTests, RenderAndPoll) {
  EXPECT_FALSE(L::shouldRenderCaption(" \n "));
  EXPECT_TRUE(L::shouldRenderCaption(" a "));
  EXPECT_TRUE(L::shouldPoll(true, true, true));
  EXPECT_FALSE(L::shouldPoll(true, true, false));
  EXPECT_FALSE(L::shouldPoll(false, true, true));
  EXPECT_FALSE(L::enabled);
  EXPECT_EQ(L::maxCaptionCharacters, 88);
}

}  // namespace

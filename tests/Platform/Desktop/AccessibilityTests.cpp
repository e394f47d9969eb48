#include "Platform/Desktop/AccessibleRoles.hpp"
#include "Platform/Desktop/AccessibleText.hpp"
#include "Platform/Desktop/AtspiAccessibility.hpp"
#include "Platform/Desktop/ClipboardPasteboard.hpp"
#include "Platform/Desktop/DesktopServices.hpp"
#include "Platform/Desktop/SyntheticKeyLedger.hpp"
#include "Platform/Desktop/X11Workspace.hpp"
#include "Platform/Desktop/XTestKeySynthesizer.hpp"
#include "tests/Platform/Desktop/DesktopSession.hpp"
#include "tests/Platform/Desktop/FieldWindow.hpp"
#include "tests/support/ChildProcess.hpp"
#include "tests/support/BuildFiles.hpp"

#include <atspi/atspi.h>
#include <gtest/gtest.h>

#include <random>

using platform::app::AccessibilityElement;
using platform::app::TextRange16;
namespace axattribute = platform::app::axattribute;
namespace axerror = platform::app::axerror;
namespace keycode = platform::app::keycode;
namespace modifier = platform::app::modifier;
using platform::desktop::AtspiAccessibility;
using desktoptest::FieldWindow;
namespace accessibletext = platform::desktop::accessibletext;

namespace {

// "a", a waving hand (two UTF-16 units), "e" with a combining acute accent
// (two characters, one unit each), "b": 5 characters in 6 units.
const std::string kMixed = "a\xF0\x9F\x91\x8B" "e\xCC\x81" "b";

/// A backend over the session: the front application from the workspace,
/// trusted when XTest answers.
struct Harness {
  platform::desktop::X11Workspace workspace;
  std::shared_ptr<platform::desktop::SyntheticKeyLedger> ledger =
      std::make_shared<platform::desktop::SyntheticKeyLedger>();
  platform::desktop::XTestKeySynthesizer keys{ledger, [] { return false; }};
  AtspiAccessibility accessibility{[this]() -> std::optional<int> {
                                     auto front = workspace.frontmostApplication();
                                     if (!front) return std::nullopt;
                                     return front->pid;
                                   },
                                   [this] { return keys.available(); }};

  bool waitForFront(int pid) {
    return desktoptest::waitUntil([&] {
      auto front = workspace.frontmostApplication();
      return front && front->pid == pid;
    });
  }

  /// The focused element once the front application has one on the bus.
  AccessibilityElement focused() {
    AccessibilityElement element;
    int error = 0;
    const bool found = desktoptest::waitUntil(
        [&] {
          auto answer = accessibility.focusedElement();
          if (answer.ok()) element = *answer.value;
          error = answer.error;
          return answer.ok();
        },
        std::chrono::seconds(20), [] { g_main_context_iteration(nullptr, FALSE); });
    if (!found) {
      auto front = workspace.frontmostApplication();
      ADD_FAILURE() << "no focused element: error " << error << ", front pid " << (front ? front->pid : -1);
    }
    return element;
  }
};

}  // namespace

TEST(AccessibleText, convertsCharacterPositionsToAndFromUtf16Units) {
  EXPECT_EQ(accessibletext::characterCount(kMixed), 5);
  struct Case {
    int64_t characters;
    int64_t units;
  };
  // Before a, before the hand, after it, after e, after the accent, at the end.
  for (const auto& c : std::vector<Case>{{0, 0}, {1, 1}, {2, 3}, {3, 4}, {4, 5}, {5, 6}}) {
    SCOPED_TRACE(c.characters);
    EXPECT_EQ(accessibletext::utf16Offset(kMixed, c.characters), c.units);
    EXPECT_EQ(accessibletext::characterOffset(kMixed, c.units), c.characters);
  }
  EXPECT_EQ(accessibletext::utf16Offset(kMixed, 99), 6) << "clamped to the text";
  EXPECT_EQ(accessibletext::characterOffset(kMixed, 2), std::nullopt) << "between the halves of a pair";
  EXPECT_EQ(accessibletext::characterOffset(kMixed, 7), std::nullopt);
  EXPECT_EQ(accessibletext::characterOffset(kMixed, -1), std::nullopt);
  // A stray byte counts as one character of one unit.
  EXPECT_EQ(accessibletext::characterCount("a\xFF" "b"), 3);
  EXPECT_EQ(accessibletext::characterOffset("a\xF0\x9F" "b", 3), 3) << "a cut-off sequence is stray bytes";
}

TEST(AccessibleText, randomTextsRoundTripEveryCharacterBoundary) {
  std::mt19937 rng(17);
  const std::vector<std::string> pieces{"a", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xCC\x81", "\n"};
  for (int round = 0; round < 50; ++round) {
    std::string text;
    std::u16string units;
    std::vector<int64_t> boundaries{0};
    const int n = static_cast<int>(rng() % 200);
    for (int i = 0; i < n; ++i) {
      const auto& p = pieces[rng() % pieces.size()];
      text += p;
      boundaries.push_back(boundaries.back() + (p.size() == 4 ? 2 : 1));
    }
    for (size_t c = 0; c < boundaries.size(); ++c) {
      ASSERT_EQ(accessibletext::utf16Offset(text, static_cast<int64_t>(c)), boundaries[c]);
      ASSERT_EQ(accessibletext::characterOffset(text, boundaries[c]), static_cast<int64_t>(c));
    }
  }
}

TEST(AccessibleRoles, theRolesTheRulesBlockOnAndTextFieldsAndAreas) {
  struct Case {
    AtspiRole role;
    bool multiLine;
    const char* name;
  };
  for (const auto& c : std::vector<Case>{{ATSPI_ROLE_TEXT, false, "AXTextField"},
                                         {ATSPI_ROLE_ENTRY, false, "AXTextField"},
                                         {ATSPI_ROLE_TEXT, true, "AXTextArea"},
                                         {ATSPI_ROLE_PUSH_BUTTON, false, "AXButton"},
                                         {ATSPI_ROLE_CHECK_BOX, false, "AXCheckBox"},
                                         {ATSPI_ROLE_IMAGE, false, "AXImage"},
                                         {ATSPI_ROLE_MENU_BAR, false, "AXMenuBar"},
                                         {ATSPI_ROLE_MENU_ITEM, false, "AXMenuItem"},
                                         {ATSPI_ROLE_COMBO_BOX, false, "AXPopUpButton"},
                                         {ATSPI_ROLE_RADIO_BUTTON, false, "AXRadioButton"},
                                         {ATSPI_ROLE_TABLE, false, "AXTable"},
                                         {ATSPI_ROLE_TOOL_BAR, false, "AXToolbar"},
                                         {ATSPI_ROLE_FRAME, false, "AXWindow"},
                                         {ATSPI_ROLE_CANVAS, false, "AXUnknown"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(platform::desktop::accessibleRoleName(c.role, c.multiLine), c.name);
  }
}

TEST(AtspiAccessibility, readsTheFocusedFieldOfTheFrontApplicationInUtf16Units) {
  REQUIRE_X_SESSION();
  Harness h;
  ASSERT_TRUE(h.accessibility.connected()) << "the session has an accessibility bus";
  EXPECT_TRUE(h.accessibility.isProcessTrusted(false));
  for (const bool multiline : {false, true}) {
    SCOPED_TRACE(multiline ? "multi-line" : "single-line");
    FieldWindow field({.windowClass = "ParlowenRead", .multiline = multiline, .text = kMixed});
    ASSERT_TRUE(field.ready());
    ASSERT_TRUE(h.waitForFront(field.pid()));
    const auto element = h.focused();
    ASSERT_TRUE(element);
    EXPECT_EQ(h.accessibility.stringAttribute(element, axattribute::role).value,
              std::string(multiline ? "AXTextArea" : "AXTextField"));
    EXPECT_EQ(h.accessibility.stringAttribute(element, axattribute::value).value, kMixed);
    EXPECT_EQ(h.accessibility.isAttributeSettable(element, axattribute::value).value, true);
    EXPECT_EQ(h.accessibility.isAttributeSettable(element, axattribute::selectedTextRange).value, true);
    EXPECT_EQ(h.accessibility.focusedElement().value, element) << "a second look-up names the same element";

    // Selections around the hand and the accent, and a caret, read back in units.
    for (const auto& range : std::vector<TextRange16>{{1, 2}, {3, 2}, {0, 6}, {5, 0}, {0, 0}, {6, 0}}) {
      SCOPED_TRACE(testing::Message() << range.location << "+" << range.length);
      ASSERT_EQ(h.accessibility.setSelectedRange(element, range), axerror::success);
      EXPECT_EQ(h.accessibility.selectedRange(element).value, range);
    }
    // Inside the pair, or past the end: refused, the selection stays.
    EXPECT_EQ(h.accessibility.setSelectedRange(element, {2, 1}), axerror::illegalArgument);
    EXPECT_EQ(h.accessibility.setSelectedRange(element, {5, 2}), axerror::illegalArgument);
    EXPECT_EQ(h.accessibility.setSelectedRange(element, {-1, 1}), axerror::illegalArgument);
    EXPECT_EQ(h.accessibility.selectedRange(element).value, (TextRange16{6, 0}));

    // The value is set whole through the editable text.
    ASSERT_EQ(h.accessibility.setValue(element, "new \xF0\x9F\x91\x8B value"), axerror::success);
    EXPECT_TRUE(field.waitForContent("new \xF0\x9F\x91\x8B value")) << field.content();
    EXPECT_EQ(h.accessibility.stringAttribute(element, axattribute::value).value,
              std::string("new \xF0\x9F\x91\x8B value"));
  }
}

TEST(AtspiAccessibility, aPasteOverASelectionReplacesExactlyThatRangeWhileTheMainThreadSleeps) {
  REQUIRE_X_SESSION();
  Harness h;
  platform::desktop::ClipboardPasteboard pasteboard;
  for (const bool multiline : {false, true}) {
    SCOPED_TRACE(multiline ? "multi-line" : "single-line");
    FieldWindow field({.windowClass = "ParlowenReplace", .multiline = multiline, .text = kMixed});
    ASSERT_TRUE(field.ready());
    ASSERT_TRUE(h.waitForFront(field.pid()));
    const auto element = h.focused();
    ASSERT_TRUE(element);
    struct Case {
      TextRange16 range;
      std::string pasted;
      std::string expected;
      TextRange16 after;  ///< the caret behind the pasted text
    };
    // The hand, then the accented e (two characters), then an empty range (an insertion).
    const std::string pasted = multiline ? "X\nY" : "XY";
    const int64_t p = static_cast<int64_t>(pasted.size());  // ASCII: one unit a byte
    const std::vector<Case> cases{
        {{1, 2}, pasted, "a" + pasted + "e\xCC\x81" "b", {1 + p, 0}},
        {{1 + p, 2}, "\xF0\x9F\x98\x80", "a" + pasted + "\xF0\x9F\x98\x80" "b", {3 + p, 0}},
        {{0, 0}, "<", "<a" + pasted + "\xF0\x9F\x98\x80" "b", {1, 0}},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.expected);
      ASSERT_EQ(h.accessibility.setSelectedRange(element, c.range), axerror::success);
      pasteboard.clearContents();
      ASSERT_TRUE(pasteboard.setString(c.pasted));
      ASSERT_TRUE(h.keys.postKeyStroke(keycode::v, modifier::command));
      // Only sleeping: the clipboard is served from its own thread.
      EXPECT_TRUE(field.waitForContent(c.expected)) << "field holds \"" << field.content() << "\"";
      EXPECT_EQ(h.accessibility.stringAttribute(element, axattribute::value).value, c.expected);
      EXPECT_EQ(h.accessibility.selectedRange(element).value, c.after);
    }
  }
}

TEST(AtspiAccessibility, focusEventsHeardOnTheMainContextNameTheFocusedField) {
  REQUIRE_X_SESSION();
  Harness h;
  ASSERT_TRUE(h.accessibility.connected());
  FieldWindow first({.windowClass = "ParlowenFocusA", .multiline = false, .text = "a"});
  ASSERT_TRUE(first.ready());
  ASSERT_TRUE(h.waitForFront(first.pid()));
  const auto element = h.focused();
  ASSERT_TRUE(element);
  FieldWindow second({.windowClass = "ParlowenFocusB", .multiline = false, .text = "b"});
  ASSERT_TRUE(second.ready());
  ASSERT_TRUE(h.waitForFront(second.pid()));
  ASSERT_TRUE(h.focused());
  EXPECT_EQ(h.accessibility.lastFocusedElement(getpid()).error, axerror::noValue);
  // The first field takes the focus back, long after its program started
  // (a program learns of listeners only some time after it starts): running
  // the main context delivers that event.
  ASSERT_TRUE(h.workspace.activateIgnoringOtherApps(first.pid()));
  ASSERT_TRUE(h.waitForFront(first.pid()));
  EXPECT_TRUE(desktoptest::waitUntil([&] { return h.accessibility.lastFocusedElement(first.pid()).ok(); },
                                     std::chrono::seconds(10),
                                     [] { g_main_context_iteration(nullptr, FALSE); }));
  EXPECT_EQ(h.accessibility.lastFocusedElement(first.pid()).value, element);
}

TEST(AtspiAccessibility, applicationsOnTheBusAcceptTheBooleanAttributeAndGoneElementsAreInvalid) {
  REQUIRE_X_SESSION();
  Harness h;
  FieldWindow field({.windowClass = "ParlowenApp", .multiline = false, .text = "kept"});
  ASSERT_TRUE(field.ready());
  ASSERT_TRUE(h.waitForFront(field.pid()));
  const auto element = h.focused();
  ASSERT_TRUE(element);
  const auto app = h.accessibility.applicationElement(field.pid());
  EXPECT_EQ(h.accessibility.setBooleanAttribute(app, axattribute::manualAccessibility, true), axerror::success);
  EXPECT_EQ(h.accessibility.stringAttribute(app, axattribute::role).value, std::string("AXApplication"));
  EXPECT_EQ(h.accessibility.setBooleanAttribute(element, axattribute::manualAccessibility, true),
            axerror::attributeUnsupported);
  EXPECT_EQ(h.accessibility.applicationElement(field.pid()), app);
  EXPECT_FALSE(h.accessibility.applicationElement(field.pid() + 1) == app);

  // A running process that is not on the accessibility bus.
  testsupport::ChildProcess sleeper("/bin/sleep", {"30"});
  EXPECT_EQ(h.accessibility.setBooleanAttribute(h.accessibility.applicationElement(sleeper.pid()),
                                                axattribute::manualAccessibility, true),
            axerror::cannotComplete);

  field.close();
  for (const auto& answer : {h.accessibility.stringAttribute(element, axattribute::value).error,
                             h.accessibility.stringAttribute(element, axattribute::role).error,
                             h.accessibility.selectedRange(element).error,
                             h.accessibility.setSelectedRange(element, {0, 0}),
                             h.accessibility.setValue(element, "x"),
                             h.accessibility.setBooleanAttribute(app, axattribute::manualAccessibility, true)}) {
    EXPECT_EQ(answer, axerror::invalidElement);
  }
}

TEST(AtspiAccessibility, aFieldWithTheTerminalRoleGetsTheTerminalPasteAndNoUndo) {
  REQUIRE_X_SESSION();
  auto s = platform::desktop::makeDesktopServices();
  auto accessibility = std::dynamic_pointer_cast<AtspiAccessibility>(s.accessibility);
  ASSERT_TRUE(accessibility);
  EXPECT_TRUE(accessibility->isProcessTrusted(true));
  // Not a terminal by its window class, only by its accessible role.
  FieldWindow terminal({.windowClass = "ParlowenConsole", .multiline = true, .text = "$ ", .terminal = true});
  ASSERT_TRUE(terminal.ready());
  ASSERT_TRUE(desktoptest::waitUntil(
      [&] {
        auto front = s.workspace->frontmostApplication();
        return front && front->pid == terminal.pid() && accessibility->focusedIsTerminal();
      },
      std::chrono::seconds(20)));
  EXPECT_FALSE(s.keys->postKeyStroke(keycode::z, modifier::command)) << "no Ctrl+Z into a terminal";

  FieldWindow plain({.windowClass = "ParlowenPlain", .multiline = true, .text = ""});
  ASSERT_TRUE(plain.ready());
  ASSERT_TRUE(desktoptest::waitUntil([&] {
    auto front = s.workspace->frontmostApplication();
    return front && front->pid == plain.pid() && s.accessibility->focusedElement().ok();
  }));
  EXPECT_FALSE(accessibility->focusedIsTerminal());
  EXPECT_TRUE(s.keys->postKeyStroke(keycode::z, modifier::command));
}

TEST(AtspiAccessibility, withoutAnAccessibilityBusLookUpsFailButTrustStandsOnTheKeys) {
  REQUIRE_X_SESSION();
  // A process of its own, so AT-SPI starts up without a bus to find.
  testsupport::ChildProcess probe(PARLOWEN_DESKTOP_TEST_PATH, {"--gtest_filter=AtspiWithoutBus.*"},
                                  std::map<std::string, std::optional<std::string>>{
                                      {"PARLOWEN_ATSPI_NO_BUS", "1"},
                                      // An address nobody listens on, so the display's
                                      // announcement of the session's bus is not used.
                                      {"AT_SPI_BUS_ADDRESS", "unix:path=/nonexistent/parlowen-a11y-bus"},
                                  });
  const auto out = probe.readRest(std::chrono::seconds(60));
  const auto exit = probe.wait(std::chrono::seconds(60));
  EXPECT_TRUE(exit.exited && exit.code == 0) << out << probe.stderrText();
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST(AtspiWithoutBus, answersCannotCompleteAndStaysTrusted) {
  if (!std::getenv("PARLOWEN_ATSPI_NO_BUS")) GTEST_SKIP() << "run by the test above in a process of its own";
  ASSERT_TRUE(std::getenv("DISPLAY"));
  Harness h;
  EXPECT_FALSE(h.accessibility.connected());
  EXPECT_TRUE(h.accessibility.isProcessTrusted(false)) << "trust is XTest's";
  EXPECT_EQ(h.accessibility.focusedElement().error, axerror::cannotComplete);
  EXPECT_FALSE(h.accessibility.focusedIsTerminal());
  EXPECT_EQ(h.accessibility.setBooleanAttribute(h.accessibility.applicationElement(getpid()),
                                                axattribute::manualAccessibility, true),
            axerror::cannotComplete);
}

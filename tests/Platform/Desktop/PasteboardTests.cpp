#include "Platform/Desktop/ClipboardPasteboard.hpp"
#include "Platform/Desktop/SyntheticKeyLedger.hpp"
#include "Platform/Desktop/X11Workspace.hpp"
#include "Platform/Desktop/XConnection.hpp"
#include "Platform/Desktop/XTestKeySynthesizer.hpp"
#include "tests/Platform/Desktop/DesktopSession.hpp"
#include "tests/Platform/Desktop/FieldWindow.hpp"

#include <X11/Xlib.h>

#include <gtest/gtest.h>

#include <random>
#include <thread>

// The platform's names stay in this namespace: a using-directive at file scope
// would make X11's Window and KeyCode ambiguous for a later file of the batch.
namespace pasteboard_desktop_tests {
using namespace platform::app;
using platform::desktop::ClipboardPasteboard;
using desktoptest::FieldWindow;

namespace {
std::vector<uint8_t> randomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> b(n);
  for (auto& x : b) x = static_cast<uint8_t>(rng());
  return b;
}
}  // namespace

TEST(ClipboardPasteboard, anotherClientReadsOurTextInEveryTextTarget) {
  REQUIRE_X_SESSION();
  ClipboardPasteboard ours, other;
  ASSERT_TRUE(ours.connected());
  const std::string text = "Grüße, café 👋 e\u0301 — done";
  ours.clearContents();
  ASSERT_TRUE(ours.setString(text));
  EXPECT_EQ(ours.string(), text);
  EXPECT_EQ(other.string(), text);
  EXPECT_EQ(other.string("UTF8_STRING"), text);
  EXPECT_EQ(other.string("TEXT"), text);
  EXPECT_EQ(other.string("STRING"), std::string("Gr\xFC\xDF" "e, caf\xE9 ? e? \? done"));
  const auto items = other.items();
  ASSERT_EQ(items.size(), 1u);
  std::vector<std::string> types;
  for (const auto& r : items[0].representations) types.push_back(r.first);
  EXPECT_EQ(types, (std::vector<std::string>{"UTF8_STRING", pasteboardtype::string, "STRING"}));
}

TEST(ClipboardPasteboard, changeCountMovesOnceForEachNewOwnerAndEachOfOurWrites) {
  REQUIRE_X_SESSION();
  ClipboardPasteboard ours, other;
  const int64_t start = ours.changeCount();
  EXPECT_EQ(ours.clearContents(), start + 1);
  ASSERT_TRUE(ours.setString("one"));
  EXPECT_EQ(ours.changeCount(), start + 2);
  EXPECT_EQ(ours.changeCount(), start + 2) << "reading it changes nothing";
  // Another client takes the clipboard (one new owner) and adds content.
  other.clearContents();
  other.setString("two");
  EXPECT_EQ(ours.changeCount(), start + 3);
  EXPECT_EQ(ours.string(), "two");
  // We take it back.
  ASSERT_TRUE(ours.writeItems(ours.items()));
  EXPECT_EQ(ours.changeCount(), start + 4);
  EXPECT_EQ(other.string(), "two");
}

TEST(ClipboardPasteboard, snapshotOfAnotherOwnersTargetsRestoresByteForByteAlsoWhenLarge) {
  REQUIRE_X_SESSION();
  ClipboardPasteboard ours, other;
  PasteboardItem original;
  original.setData("text/html", {'<', 'b', '>', 'x', '<', '/', 'b', '>'});
  original.setData("application/x-parlowen-blob", randomBytes(3 * 1024 * 1024 + 17, 7));  // goes incrementally
  ASSERT_TRUE(other.writeItems({original}));
  const auto snapshot = ours.items();
  ASSERT_EQ(snapshot.size(), 1u);
  EXPECT_EQ(snapshot[0], original);
  // The user copies something else; the snapshot goes back, byte for byte.
  other.clearContents();
  other.setString("something else");
  ASSERT_TRUE(ours.writeItems(snapshot));
  const auto again = other.items();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0], original);
}

TEST(ClipboardPasteboard, anOwnerThatNeverAnswersIsGivenUpOn) {
  REQUIRE_X_SESSION();
  platform::desktop::XConnection silent;
  Display* d = silent.display();
  const ::Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(d, XInternAtom(d, "CLIPBOARD", False), w, CurrentTime);
  XSync(d, False);
  ClipboardPasteboard ours(std::chrono::milliseconds(200));
  EXPECT_EQ(ours.string(), std::nullopt);
  EXPECT_TRUE(ours.items().empty());
  XDestroyWindow(d, w);
  XSync(d, False);
}

TEST(ClipboardPasteboard, textAndSyntheticPasteLandInTheFieldWhileTheMainThreadSleeps) {
  REQUIRE_X_SESSION();
  auto ledger = std::make_shared<platform::desktop::SyntheticKeyLedger>();
  platform::desktop::XTestKeySynthesizer keys(ledger, [] { return false; });
  ClipboardPasteboard pasteboard;
  platform::desktop::X11Workspace workspace;
  for (const bool multiline : {false, true}) {
    SCOPED_TRACE(multiline ? "multi-line" : "single-line");
    FieldWindow field({.windowClass = "ParlowenPaste", .multiline = multiline, .text = ""});
    ASSERT_TRUE(field.ready());
    ASSERT_TRUE(field.waitForContent(""));
    const std::string text = multiline ? "first line\nsecond 👋 line" : "héllo wörld 👋";
    pasteboard.clearContents();
    ASSERT_TRUE(pasteboard.setString(text));
    ASSERT_TRUE(desktoptest::waitUntil([&] {
      const auto front = workspace.frontmostApplication();
      return front && front->pid == field.pid();
    }));
    // The window can be reported frontmost a moment before its field takes
    // the keyboard (a busy machine): a stroke that pasted nothing at all is
    // sent again. Anything pasted must be the text, exactly once.
    bool landed = false;
    for (int attempt = 0; attempt < 3 && !landed; ++attempt) {
      ASSERT_TRUE(keys.postKeyStroke(keycode::v, modifier::command));
      // Only sleeping here: the clipboard is served from its own thread.
      landed = desktoptest::waitUntil([&] { return !field.content().empty(); }, std::chrono::seconds(4));
    }
    EXPECT_TRUE(desktoptest::waitUntil([&] { return field.content() == text; }))
        << "field holds \"" << field.content() << "\"";
  }
}

}  // namespace pasteboard_desktop_tests

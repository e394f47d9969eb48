// The verified paste on the fake desktop, in virtual time: the settle wait,
// the pasteboard swap and restore, the keystroke, the verification windows
// and probes, the focused-element readers, and the two mended behaviours
// (text already in the field, two pastes within one restore delay).

#include "DictationFixtures.hpp"

#include "Platform/AppFakes/FakeDesktop.hpp"

#include <gtest/gtest.h>

namespace paste_tests {

using namespace parlowen;
using parlowen::testing::DictationRig;
using parlowen::testing::RecordingAppDelegate;
using platform::app::TextRange16;
using platform::app::fake::FakeApplication;
using platform::app::fake::FakeTextField;
using platform::app::fake::PasteBehaviour;

/// The recording double with the paste and the focused-element look-up given
/// their real bodies; manual accessibility and correction capture stay recorded.
class PasteDelegate : public RecordingAppDelegate {
 public:
  using RecordingAppDelegate::RecordingAppDelegate;
  PasteAttemptResult pasteWithResult(const std::string& text, std::optional<int32_t> targetPID,
                                     const std::string& targetBundleID, const std::string& runID) override {
    return AppDelegate::pasteWithResult(text, targetPID, targetBundleID, runID);
  }
  std::optional<platform::app::AccessibilityElement> focusedTextElement() override {
    return AppDelegate::focusedTextElement();
  }
  // Scans from the newest event back, so it returns the most recent paste result, or null when no
  // paste was reported.
  const EventFields* lastPasteEvent() const {
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (it->first == "paste_attempt_result") return &it->second;
    }
    return nullptr;
  }
  size_t callCount(const std::string& name) const {
    size_t n = 0;
    for (const auto& c : calls) n += c.name == name;
    return n;
  }
};

// Accepts a double or an int64 field. A missing or non-numeric field gives -1, which no expected
// value uses.
double number(const EventFields& f, const std::string& key) {
  const auto it = f.find(key);
  if (it == f.end()) return -1;
  if (const auto* d = std::get_if<double>(&it->second)) return *d;
  if (const auto* i = std::get_if<int64_t>(&it->second)) return static_cast<double>(*i);
  return -1;
}
std::string textOf(const EventFields& f, const std::string& key) {
  const auto it = f.find(key);
  return it != f.end() && std::holds_alternative<std::string>(it->second) ? std::get<std::string>(it->second) : "<none>";
}

struct PasteRig : DictationRig {
  // Each rig starts with pid 4242 in front, holding one empty field, and with "mine" on the
  // pasteboard as the user's content that must come back.
  PasteRig() {
    d = make<PasteDelegate>();
    app = desktop().launch(4242, "com.example.editor", "Editor");
    field = app->addField("");
    desktop().bringToFront(app);
    desktop().pasteboard().userCopies("mine");
  }
  platform::app::fake::FakeDesktop& desktop() { return *fakes.desktop; }
  double now() const { return fakes.loop->now(); }
  PasteAttemptResult paste(const std::string& text, const std::string& runID = "run-1") {
    return d->pasteWithResult(text, app->pid, *app->bundleIdentifier, runID);
  }
  std::shared_ptr<PasteDelegate> d;
  std::shared_ptr<FakeApplication> app;
  std::shared_ptr<FakeTextField> field;
};

// The result of every return taken before the pasteboard or the keyboard is touched.
const PasteAttemptResult earlyExit{false, PasteVerificationStatus::failed, true};

// The editor is already in front, so there is no settle wait. The first probe, 80 ms after the
// keystroke, already sees the text. "see you soon" counts 12 characters.
TEST(Paste, AVerifiedPasteLandsReportsItsEventAndGivesThePasteboardBackAfterThreeQuarters) {
  PasteRig rig;
  rig.field->setText("Dear team, ");
  const double start = rig.now();
  const PasteAttemptResult result = rig.paste("see you soon");
  EXPECT_EQ(result, (PasteAttemptResult{true, PasteVerificationStatus::verified, false}));
  EXPECT_EQ(rig.field->text(), "Dear team, see you soon");
  EXPECT_DOUBLE_EQ(rig.now() - start, 0.08) << "one probe, 80 ms after the keystroke";
  ASSERT_EQ(rig.desktop().keys().posted.size(), 1u);
  EXPECT_EQ(rig.desktop().keys().posted[0],
            std::make_pair(platform::app::keycode::v, platform::app::modifier::command));
  ASSERT_TRUE(rig.d->shell.ignoreSyntheticInputUntil);
  // Synthetic input is ignored for 0.35 s from the keystroke, and 0.08 s of that has already
  // passed when the paste returns.
  EXPECT_NEAR(std::chrono::duration<double>(*rig.d->shell.ignoreSyntheticInputUntil -
                                            rig.fakes.loop->clock().now()).count(),
              0.35 - 0.08, 1e-9);

  const EventFields* e = rig.d->lastPasteEvent();
  ASSERT_TRUE(e);
  EXPECT_EQ(textOf(*e, "run_id"), "run-1");
  EXPECT_EQ(number(*e, "target_pid"), 4242);
  EXPECT_EQ(textOf(*e, "target_bundle_id"), "com.example.editor");
  EXPECT_EQ(textOf(*e, "target_confidence"), "editable");
  EXPECT_EQ(textOf(*e, "verification"), "verified");
  EXPECT_EQ(number(*e, "text_chars"), 12);
  EXPECT_EQ(number(*e, "clipboard_restore_delay_seconds"), 0.75);
  EXPECT_EQ(number(*e, "settle_seconds"), 0);
  EXPECT_EQ(number(*e, "verify_seconds"), 0.08);
  EXPECT_EQ(number(*e, "paste_wall_seconds"), 0.08);

  EXPECT_EQ(rig.desktop().pasteboard().string(), "see you soon");
  // The 0.75 s restore delay counts from the paste's return: 0.08 + 0.74 s after the keystroke,
  // the pasted text is still on the pasteboard.
  rig.advance(0.74);
  EXPECT_EQ(rig.desktop().pasteboard().string(), "see you soon");
  rig.advance(0.02);
  EXPECT_EQ(rig.desktop().pasteboard().string(), "mine");
  EXPECT_EQ(rig.d->callCount("scheduleCorrectionCapture"), 1u);
  EXPECT_FALSE(rig.d->pipeline.pendingPasteboardRestore);
}

// A target that comes to front late is waited for and pasted into. One that never comes to front
// ends the wait without any paste: after 0.2 s for the editor bundle and 0.35 s for the other
// bundle. The 0.011 s tolerance allows for the wait's polling step.
TEST(Paste, TheSettleWaitEndsWhenTheTargetIsInFrontOrGivesUpAfterItsDelay) {
  struct Case {
    std::string name;
    std::string bundle;
    FakeApplication::Front front;
    double frontDelay;
    double settle;  // seconds waited
    bool pasted;
  };
  const std::vector<Case> cases{
      {"late by 0.1 s", "com.example.editor", FakeApplication::Front::late, 0.1, 0.1, true},
      {"never", "com.example.editor", FakeApplication::Front::never, 0, 0.2, false},
      {"never, high risk", "com.anthropic.claudefordesktop", FakeApplication::Front::never, 0, 0.35, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PasteRig rig;
    auto other = rig.desktop().launch(777, c.bundle, "Other");
    auto field = other->addField("");
    other->front = c.front;
    other->frontDelay = platform::app::Seconds(c.frontDelay);
    const int writes = rig.desktop().pasteboard().writes();
    const double start = rig.now();
    const auto result = rig.d->pasteWithResult("hello", other->pid, c.bundle, "run-2");
    if (c.pasted) {
      EXPECT_TRUE(result.pasted);
      EXPECT_NEAR(number(*rig.d->lastPasteEvent(), "settle_seconds"), c.settle, 0.011);
      EXPECT_EQ(field->text(), "hello");
    } else {
      EXPECT_EQ(result, earlyExit);
      EXPECT_NEAR(rig.now() - start, c.settle, 0.011);
      EXPECT_EQ(rig.desktop().pasteboard().writes(), writes) << "the pasteboard is not touched";
      EXPECT_TRUE(rig.desktop().keys().posted.empty());
      EXPECT_FALSE(rig.d->lastPasteEvent());
      EXPECT_EQ(field->text(), "");
    }
  }
}

// Each arrangement must end in `earlyExit`: no pasteboard write, no keystroke, and no event at
// all.
TEST(Paste, EarlyExitsTouchNothing) {
  struct Case {
    std::string name;
    std::function<void(PasteRig&)> arrange;
    std::optional<int32_t> pid;
    std::string bundle;
  };
  const std::vector<Case> cases{
      {"not trusted", [](PasteRig& r) { r.desktop().accessibility().trusted = false; }, 4242, "com.example.editor"},
      {"no target", [](PasteRig&) {}, std::nullopt, "com.example.editor"},
      {"not running", [](PasteRig&) {}, 9999, ""},
      {"another bundle", [](PasteRig&) {}, 4242, "com.example.other"},
      {"a button has the focus", [](PasteRig& r) {
         r.field->role = "AXButton";
         r.field->selectionReadable = false;
         r.field->valueSettable = false;
       }, 4242, "com.example.editor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PasteRig rig;
    c.arrange(rig);
    const int writes = rig.desktop().pasteboard().writes();
    EXPECT_EQ(rig.d->pasteWithResult("hello", c.pid, c.bundle, "run-3"), earlyExit);
    EXPECT_EQ(rig.desktop().pasteboard().writes(), writes);
    EXPECT_EQ(rig.desktop().pasteboard().string(), "mine");
    EXPECT_TRUE(rig.desktop().keys().posted.empty());
    EXPECT_TRUE(rig.d->events.empty());
  }
}

// A refused keystroke means no paste, even though the field already shows the same text. Nothing
// is probed and no correction capture is scheduled, yet the user's pasteboard still comes back
// later.
TEST(Paste, AKeystrokeTheDesktopRefusedIsNoPaste) {
  PasteRig rig;
  rig.field->setText("hello");
  rig.desktop().keys().canPost = false;
  const double start = rig.now();
  const PasteAttemptResult result = rig.paste("hello");
  EXPECT_EQ(result, (PasteAttemptResult{false, PasteVerificationStatus::failed, true}))
      << "not posted, though the field already shows the text";
  EXPECT_DOUBLE_EQ(rig.now() - start, 0) << "nothing to probe for";
  EXPECT_EQ(rig.field->text(), "hello");
  EXPECT_EQ(rig.d->callCount("scheduleCorrectionCapture"), 0u);
  rig.advance(10);
  EXPECT_EQ(rig.desktop().pasteboard().string(), "mine") << "the pasteboard is given back";
}

// The window grows with the text length and is capped, since 1200 and 1500 characters agree. Below
// 240 characters it is 0.24 s, and the other bundle raises it to 1.04 s. A failed verification
// stretches the restore delay to 8 s.
TEST(Paste, TheVerificationWindowFollowsTheTextLengthAndTheApplicationsMinimum) {
  struct Case {
    size_t characters;
    std::string bundle;
    double verify;  // last probe: the first multiple of 80 ms at or past the window
  };
  const std::vector<Case> cases{
      {100, "com.example.editor", 0.24},  {239, "com.example.editor", 0.24},  {240, "com.example.editor", 0.8},
      {600, "com.example.editor", 1.2},   {1200, "com.example.editor", 1.84}, {1500, "com.example.editor", 1.84},
      {100, "com.anthropic.claudefordesktop", 1.04},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.characters) + " " + c.bundle);
    PasteRig rig;
    auto app = rig.desktop().launch(500, c.bundle, "Target");
    app->addField("");
    app->paste = PasteBehaviour::ignore;
    rig.desktop().bringToFront(app);
    // Characters as the user sees them: "é" written decomposed is one.
    std::string text;
    // Odd positions append "e" followed by a combining acute accent. That is three bytes but one
    // character, so `text_chars` equals `characters`.
    for (size_t i = 0; i < c.characters; ++i) text += (i % 2 ? "e\xCC\x81" : "a");
    const auto result = rig.d->pasteWithResult(text, app->pid, c.bundle, "run-4");
    EXPECT_TRUE(result.pasted);
    EXPECT_EQ(result.verification, PasteVerificationStatus::failed);
    EXPECT_TRUE(result.copyFallbackRecommended);
    const EventFields* e = rig.d->lastPasteEvent();
    ASSERT_TRUE(e);
    EXPECT_EQ(number(*e, "text_chars"), static_cast<double>(c.characters));
    EXPECT_NEAR(number(*e, "verify_seconds"), c.verify, 1e-9);
    EXPECT_EQ(number(*e, "clipboard_restore_delay_seconds"), 8);
  }
}

TEST(Paste, AFieldShowingTheTextWithOtherCaseAndSpacingVerifies) {
  PasteRig rig;
  rig.app->paste = PasteBehaviour::ignore;
  // The editor takes the paste its own way: lower case, blank runs collapsed.
  rig.field->changeValueAfterReads(1, "note: hello big world");
  const auto result = rig.paste("Hello   BIG\n\nWorld");
  EXPECT_EQ(result.verification, PasteVerificationStatus::verified);
  EXPECT_FALSE(result.copyFallbackRecommended);
  // Normalizing lowers non-ASCII letters as well, collapses runs of blanks into one space, and
  // trims both ends.
  EXPECT_EQ(AppDelegate::normalizedPasteVerificationText("  Ünïcode\t\tTEXT \n "), "ünïcode text");
}

// A doubtful paste leaves its text on the pasteboard for 8 s: it is still there at 7.9 s and gone
// at 8.1 s. A copy made by the user in the meantime is not overwritten. An empty pasteboard is
// given back empty, and several items with several types come back in their order.
TEST(Paste, TheRestoreWaitsEightSecondsWhenInDoubtAndYieldsToTheUsersCopy) {
  {
    PasteRig rig;
    rig.app->paste = PasteBehaviour::ignore;
    rig.paste("lost words");
    rig.advance(7.9);
    EXPECT_EQ(rig.desktop().pasteboard().string(), "lost words") << "left there to copy by hand";
    rig.advance(0.2);
    EXPECT_EQ(rig.desktop().pasteboard().string(), "mine");
  }
  {
    PasteRig rig;
    rig.paste("hello");
    rig.desktop().pasteboard().userCopies("copied meanwhile");
    rig.advance(10);
    EXPECT_EQ(rig.desktop().pasteboard().string(), "copied meanwhile");
  }
  {
    PasteRig rig;
    rig.desktop().pasteboard().clearContents();
    rig.paste("hello");
    rig.advance(10);
    EXPECT_TRUE(rig.desktop().pasteboard().items().empty()) << "an empty pasteboard stays empty";
  }
  {
    // Every item and type the user had comes back, in order.
    PasteRig rig;
    platform::app::PasteboardItem a, b;
    a.setString("plain");
    a.setData("text/html", {'<', 'b', '>'});
    b.setData("image/png", {1, 2, 3});
    rig.desktop().pasteboard().clearContents();
    rig.desktop().pasteboard().writeItems({a, b});
    rig.paste("hello");
    rig.advance(1);
    EXPECT_EQ(rig.desktop().pasteboard().items(), (std::vector<platform::app::PasteboardItem>{a, b}));
  }
}

// Text that matches before the paste, whether the whole field or just before the cursor, does not
// count as landing when the application drops the paste. A real second paste of the same text does
// verify, because the field changes.
TEST(Paste, TextAlreadyInTheFieldDoesNotVerifyAPasteThatNeverLanded) {
  struct Case {
    std::string name;
    std::string before;
    PasteBehaviour behaviour;
    PasteVerificationStatus expected;
  };
  const std::vector<Case> cases{
      {"the text was there, the paste was dropped", "hello world", PasteBehaviour::ignore,
       PasteVerificationStatus::failed},
      {"the text was before the cursor, the paste was dropped", "say hello", PasteBehaviour::ignore,
       PasteVerificationStatus::failed},
      {"the same text pasted a second time", "hello", PasteBehaviour::apply, PasteVerificationStatus::verified},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PasteRig rig;
    rig.field->setText(c.before);
    rig.app->paste = c.behaviour;
    const auto result = rig.paste("hello");
    EXPECT_EQ(result.verification, c.expected);
    EXPECT_EQ(result.copyFallbackRecommended, c.expected != PasteVerificationStatus::verified);
  }
  // A paste that lands late is seen by a later probe.
  PasteRig rig;
  rig.field->setText("hello");
  // The paste lands 0.15 s after the keystroke, so the 80 ms probe misses it and the 160 ms probe
  // sees "hellohello".
  rig.app->paste = PasteBehaviour::late;
  rig.app->pasteDelay = platform::app::Seconds(0.15);
  const auto result = rig.paste("hello");
  EXPECT_EQ(result.verification, PasteVerificationStatus::verified);
  EXPECT_EQ(rig.field->text(), "hellohello");
}

// The second paste must not save the first paste's text as the user's content: the restore still
// yields "mine". If the user copied between the two pastes, that copy is what returns instead.
TEST(Paste, TwoPastesWithinOneRestoreDelayGiveTheUsersContentsBack) {
  {
    PasteRig rig;
    rig.app->paste = PasteBehaviour::ignore;  // in doubt: the first restore waits 8 s
    rig.paste("first draft");
    rig.advance(1);
    rig.app->paste = PasteBehaviour::apply;
    rig.paste("second text");
    rig.advance(10);
    EXPECT_EQ(rig.desktop().pasteboard().string(), "mine");
  }
  {
    // The user copied between the pastes: that copy is what comes back.
    PasteRig rig;
    rig.app->paste = PasteBehaviour::ignore;
    rig.paste("first draft");
    rig.advance(1);
    rig.desktop().pasteboard().userCopies("theirs");
    rig.paste("second text");
    rig.advance(10);
    EXPECT_EQ(rig.desktop().pasteboard().string(), "theirs");
  }
}

// Correction capture needs both a run ID and a verified paste. For the codex bundle, manual
// accessibility is enabled with the pid and the run ID as the first recorded call, and the capture
// receives the run ID, the text and "element".
TEST(Paste, CorrectionCaptureOnlyForAVerifiedPasteWithARunAndManualAccessibilityForItsApplications) {
  {
    PasteRig rig;
    rig.paste("hello", "");
    EXPECT_EQ(rig.d->callCount("scheduleCorrectionCapture"), 0u);
    rig.app->paste = PasteBehaviour::ignore;
    rig.paste("again", "run-5");
    EXPECT_EQ(rig.d->callCount("scheduleCorrectionCapture"), 0u);
    EXPECT_EQ(rig.d->callCount("enableManualAccessibility"), 0u);
  }
  PasteRig rig;
  auto app = rig.desktop().launch(600, "com.openai.codex", "Codex");
  app->addField("");
  rig.desktop().bringToFront(app);
  rig.d->pasteWithResult("hi", app->pid, "com.openai.codex", "run-6");
  ASSERT_EQ(rig.d->callCount("enableManualAccessibility"), 1u);
  EXPECT_EQ(rig.d->calls[0], (parlowen::testing::Call{"enableManualAccessibility", {"600", "run-6"}}));
  ASSERT_EQ(rig.d->callCount("scheduleCorrectionCapture"), 1u);
  for (const auto& call : rig.d->calls) {
    if (call.name == "scheduleCorrectionCapture") {
      EXPECT_EQ(call.arguments, (std::vector<std::string>{"run-6", "hi", "element"}));
    }
  }
}

// With nothing focused, the paste is unverified and its confidence is no_target, after the 0.24 s
// window. Whether a copy fallback is advised depends on the bundle: yes for the editor, no for the
// browser bundle.
TEST(Paste, WithoutAFocusedElementThePasteIsUnverifiedAndTheApplicationDecides) {
  struct Case {
    std::string bundle;
    bool fallback;
  };
  for (const auto& c : std::vector<Case>{{"com.example.editor", true}, {"com.google.Chrome", false}}) {
    SCOPED_TRACE(c.bundle);
    PasteRig rig;
    auto app = rig.desktop().launch(700, c.bundle, "Target");
    rig.desktop().bringToFront(app);  // no field: nothing has the focus
    const auto result = rig.d->pasteWithResult("hello", app->pid, c.bundle, "run-7");
    EXPECT_TRUE(result.pasted);
    EXPECT_EQ(result.verification, PasteVerificationStatus::unverified);
    EXPECT_EQ(result.copyFallbackRecommended, c.fallback);
    EXPECT_EQ(textOf(*rig.d->lastPasteEvent(), "target_confidence"), "no_target");
    EXPECT_NEAR(number(*rig.d->lastPasteEvent(), "verify_seconds"), 0.24, 1e-9);
  }
}

// Each failed look-up is retried after 0.05 s, at most twice. When the third attempt also fails,
// the cached element is used only if its selection is readable; otherwise nothing is returned,
// with an empty source.
TEST(FocusedElement, TheLookUpRetriesTwiceThenFallsBackToAReadableCachedElement) {
  struct Case {
    int failures;
    bool cachedReadable;
    std::string source;
    double waited;
  };
  const std::vector<Case> cases{
      {0, true, "system_focused", 0},         {1, true, "system_focused_retry_1", 0.05},
      {2, true, "system_focused_retry_2", 0.1}, {3, true, "cached_start_focus", 0.1},
      {3, false, "", 0.1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    PasteRig rig;
    // Taken before any failures are injected, so it stands for the element captured when the
    // recording started.
    const auto cached = rig.d->focusedTextElement();
    ASSERT_TRUE(cached);
    rig.field->selectionReadable = c.cachedReadable;
    rig.desktop().accessibility().focusFailures = c.failures;
    const double start = rig.now();
    const auto found = rig.d->focusedTextElementWithSource(cached);
    EXPECT_EQ(found.source, c.source);
    EXPECT_EQ(found.element.has_value(), !c.source.empty());
    EXPECT_NEAR(rig.now() - start, c.waited, 1e-9);
  }
}

TEST(FocusedElement, ConfidenceAndTheReaders) {
  PasteRig rig;
  rig.field->setText("héllo 👋");
  const auto element = rig.d->focusedTextElement();
  ASSERT_TRUE(element);
  EXPECT_EQ(rig.d->axStringValue(*element), "héllo 👋");
  EXPECT_EQ(rig.d->axStringAttribute(*element, "AXRole"), "AXTextArea");
  // "héllo " is six UTF-16 units and the emoji is a surrogate pair, so the cursor at the end sits
  // at 8 with no selection.
  EXPECT_EQ(rig.d->axSelectedRange(*element), (TextRange16{8, 0})) << "UTF-16 units";
  EXPECT_EQ(rig.d->focusedPasteTargetConfidence(), PasteTargetConfidence::editable);
  rig.field->selectionReadable = false;
  rig.field->valueSettable = false;
  rig.field->role = "AXStaticText";
  // An unreadable selection, an unsettable value and a static-text role make the target ambiguous.
  // A button role makes it blocked, and no focused element means noTarget.
  EXPECT_EQ(rig.d->focusedPasteTargetConfidence(), PasteTargetConfidence::ambiguous);
  rig.field->role = "AXButton";
  EXPECT_EQ(rig.d->focusedPasteTargetConfidence(), PasteTargetConfidence::blocked);
  rig.field->valueReadable = false;
  EXPECT_FALSE(rig.d->axStringValue(*element));
  rig.app->focused.reset();
  EXPECT_EQ(rig.d->focusedPasteTargetConfidence(), PasteTargetConfidence::noTarget);
}

// With no value read before, a single probe verifies when the text ends right at the cursor. Empty
// text at the cursor also verifies. Absent text, or a bundle other than the front application's,
// fails. With a value read before that still matches, nothing verifies.
TEST(Paste, ThePartsInsertionPointRuleStandsWithoutAValueBefore) {
  PasteRig rig;
  rig.field->setText("x hello");
  // One probe without a value read before: the cursor right after the text verifies.
  EXPECT_EQ(rig.d->verifyPasteLanded("lo", 4242, "com.example.editor"), PasteVerificationStatus::verified);
  rig.field->select(TextRange16{7, 0});
  EXPECT_EQ(rig.d->verifyPasteLanded("", 4242, "com.example.editor"), PasteVerificationStatus::verified);
  EXPECT_EQ(rig.d->verifyPasteLanded("absent", 4242, "com.example.editor"), PasteVerificationStatus::failed);
  EXPECT_EQ(rig.d->verifyPasteLanded("hello", 4242, "com.example.other"), PasteVerificationStatus::failed);
  // With a value before that did not change, nothing verifies.
  EXPECT_EQ(rig.d->verifyPasteLandedSince("hello", 4242, "", std::string("x hello")), PasteVerificationStatus::failed);
}

}  // namespace paste_tests

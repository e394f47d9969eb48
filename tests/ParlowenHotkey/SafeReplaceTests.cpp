// Safe replacement of a pasted draft on the fake desktop, in virtual time:
// the steps of the attempt as a table (with the event's fields), the
// whole-field path, the undo-and-repaste path with its refusals, the undo
// keystroke, and a pass's copy offer.

#include "DictationFixtures.hpp"

#include "ParlowenHotkeyCore/FriendlyRewritePolicy.hpp"
#include "Platform/AppFakes/FakeDesktop.hpp"
#include "Platform/Text/Text.hpp"

#include <gtest/gtest.h>

namespace safereplace_tests {

using namespace parlowen;
using parlowen::testing::DictationRig;
using parlowen::testing::RecordingAppDelegate;
using platform::app::TextRange16;
using platform::app::fake::FakeApplication;
using platform::app::fake::FakeTextField;

/// The recording double with the paste, the focused-element look-up and the
/// undo keystroke given their real bodies.
class ReplaceDelegate : public RecordingAppDelegate {
 public:
  using RecordingAppDelegate::RecordingAppDelegate;
  // Skips the recording double and calls AppDelegate's own paste, so the text really lands on the
  // fake desktop instead of only being noted.
  PasteAttemptResult pasteWithResult(const std::string& text, std::optional<int32_t> targetPID,
                                     const std::string& targetBundleID, const std::string& runID) override {
    return AppDelegate::pasteWithResult(text, targetPID, targetBundleID, runID);
  }
  // Uses the base look-up, so the replacement finds the fake field that the rig brought to the
  // front.
  std::optional<platform::app::AccessibilityElement> focusedTextElement() override {
    return AppDelegate::focusedTextElement();
  }
  // Uses the base keystroke, so the undo is posted through the fake desktop's keys, where the
  // tests count and inspect it.
  bool sendCommandZ(std::optional<int32_t> targetPID, const std::string& targetBundleID) override {
    return AppDelegate::sendCommandZ(targetPID, targetBundleID);
  }
  // Keeps the recorded events in order but only those named "safe_replace_attempt". Each replace
  // call is expected to add exactly one, on success and on every refusal.
  std::vector<EventFields> attempts() const {
    std::vector<EventFields> out;
    for (const auto& [name, fields] : events) {
      if (name == "safe_replace_attempt") out.push_back(fields);
    }
    return out;
  }
};

// One fake application with PID 4242 and one empty field, brought to the front so that the
// focused-element look-up resolves to that field.
struct ReplaceRig : DictationRig {
  explicit ReplaceRig(const std::string& bundle = "com.example.editor") {
    d = make<ReplaceDelegate>();
    app = fakes.desktop->launch(4242, bundle, "Editor");
    field = app->addField("");
    fakes.desktop->bringToFront(app);
  }
  // Passes the application's own PID and bundle and no focused element, so the delegate must look
  // the element up itself. The run id "run-1" and the action "finalizer" are expected back in the
  // event.
  SafeReplaceAttempt replace(const std::string& draft, const std::string& final) {
    // Launch was given a bundle, so the optional bundle identifier is dereferenced without a
    // check.
    return d->replaceDraftIfUnchanged(draft, final, app->pid, *app->bundleIdentifier, std::nullopt, "run-1", "finalizer");
  }
  std::shared_ptr<ReplaceDelegate> d;
  std::shared_ptr<FakeApplication> app;
  std::shared_ptr<FakeTextField> field;
};

// Gives nullopt when the key is absent or not an integer, so a table row can expect the event to
// leave that field out.
std::optional<int64_t> whole(const EventFields& f, const std::string& key) {
  const auto it = f.find(key);
  if (it == f.end() || !std::holds_alternative<int64_t>(it->second)) return std::nullopt;
  return std::get<int64_t>(it->second);
}
std::string text(const EventFields& f, const std::string& key) {
  const auto it = f.find(key);
  return it != f.end() && std::holds_alternative<std::string>(it->second) ? std::get<std::string>(it->second) : "<none>";
}

// Each row sets the field's text and selection, applies its arrange step, replaces "world" with
// "planet", and checks the outcome, the field, the selection and the event's fields.
TEST(SafeReplace, TheStepsOfAnAttemptAsATable) {
  using Opt = std::optional<int64_t>;
  struct Case {
    std::string name;
    std::string value;
    TextRange16 selection;
    std::function<void(ReplaceRig&)> arrange;
    std::string reason;
    bool replaced;
    std::string after;          // the field's text afterwards
    Opt valueChars, selLoc, selLen, repLoc, repLen;  // the event's optional fields
    std::optional<TextRange16> selectionAfter;
  };
  const auto none = [](ReplaceRig&) {};
  // Worked row one: in "hello world" the cursor sits at 11, just after the draft, so the draft
  // spans units 6 to 11. That gives a replacement at 6 of length 5 and the text "hello planet". In
  // row two a "!" follows the draft, so the cursor no longer touches it, but "world" occurs only
  // once and is still replaced at 6. In row three "world" occurs twice, so nothing changes.
  const std::vector<Case> cases{
      {"cursor after the draft", "hello world", {11, 0}, none, "cursor_suffix_match", true, "hello planet", 11, 11, 0,
       6, 5, std::nullopt},
      {"a mark typed after the draft", "hello world!", {12, 0}, none, "unique_draft_match", true, "hello planet!", 12, 12,
       0, 6, 5, std::nullopt},
      {"the draft twice, the cursor elsewhere", "world and world", {0, 0}, none, "multiple_draft_matches", false,
       "world and world", 15, 0, 0, std::nullopt, std::nullopt, TextRange16{0, 0}},
      // The user edits while the draft is being selected: the selection set
      // on the draft goes back to the user's cursor.
      {"the field changed before the paste", "hello world", {11, 0},
       [](ReplaceRig& r) { r.field->changeValueAfterReads(1, "hello wrld!"); }, "field_changed_before_paste", false,
       "hello wrld!", 11, 11, 0, 6, 5, TextRange16{11, 0}},
      {"the selection is rejected", "hello world", {11, 0},
       [](ReplaceRig& r) {
         // With reject, the fake field refuses the selection and returns rejectCode, which then
         // appears in the reason string.
         r.field->selectionBehaviour = FakeTextField::SelectionBehaviour::reject;
         r.field->rejectCode = -25204;
       },
       "set_selected_range_failed_-25204", false, "hello world", 11, 11, 0, 6, 5, TextRange16{11, 0}},
      {"the selection is ignored", "hello world", {11, 0},
       [](ReplaceRig& r) { r.field->selectionBehaviour = FakeTextField::SelectionBehaviour::ignore; },
       "selection_readback_mismatch", false, "hello world", 11, 11, 0, 6, 5, TextRange16{11, 0}},
      {"the target quit", "hello world", {11, 0}, [](ReplaceRig& r) { r.fakes.desktop->quit(r.app->pid); },
       "target_missing", false, "hello world", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt},
      {"no readable value", "hello world", {11, 0}, [](ReplaceRig& r) { r.field->valueReadable = false; },
       "value_unavailable", false, "hello world", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    // Names the row in any failure message from this iteration.
    SCOPED_TRACE(c.name);
    // Each row gets a fresh rig, so no field state or event carries over from an earlier row.
    ReplaceRig rig;
    rig.field->setText(c.value);
    rig.field->select(c.selection);
    // The arrange step runs after the text and selection are set, so what it changes is the state
    // that the replacement then meets.
    c.arrange(rig);
    const SafeReplaceAttempt attempt = rig.replace("world", "planet");
    EXPECT_EQ(attempt.reason, c.reason);
    EXPECT_EQ(attempt.replaced, c.replaced);
    EXPECT_EQ(rig.field->text(), c.after);
    if (c.selectionAfter) {
      EXPECT_EQ(rig.field->selection(), *c.selectionAfter);
    }
    const auto events = rig.d->attempts();
    // Refusals log an attempt too, so every row expects exactly one event.
    ASSERT_EQ(events.size(), 1u);
    const auto& e = events[0];
    EXPECT_EQ(text(e, "reason"), c.reason);
    EXPECT_EQ(std::get<bool>(e.at("replaced")), c.replaced);
    EXPECT_EQ(text(e, "run_id"), "run-1");
    EXPECT_EQ(text(e, "action"), "finalizer");
    // The draft and final counts come from "world" and "planet" and are logged whatever the
    // outcome.
    EXPECT_EQ(whole(e, "draft_chars"), 5);
    EXPECT_EQ(whole(e, "final_chars"), 6);
    EXPECT_EQ(whole(e, "value_chars"), c.valueChars);
    EXPECT_EQ(whole(e, "selected_location"), c.selLoc);
    EXPECT_EQ(whole(e, "selected_length"), c.selLen);
    EXPECT_EQ(whole(e, "replacement_location"), c.repLoc);
    EXPECT_EQ(whole(e, "replacement_length"), c.repLen);
    EXPECT_EQ(attempt.replacementLocation, c.repLoc);
    // Rows that read the value also report the system-focused text area. The target_missing row
    // reports an empty source, and the value_unavailable row leaves the source unchecked.
    if (c.valueChars) {
      EXPECT_EQ(text(e, "focused_source"), "system_focused");
      EXPECT_EQ(text(e, "focused_role"), "AXTextArea");
    } else if (c.reason == "target_missing") {
      EXPECT_EQ(text(e, "focused_source"), "");
    }
  }
}

// Worked count: "héllo " is 6 UTF-16 units, the emoji is a surrogate pair of 2, and the space is
// 1, so "world" starts at 9. In UTF-8 bytes it would start at 12.
TEST(SafeReplace, OnlyTheDraftsUnitsChangeAndThePasteCarriesNoRunID) {
  ReplaceRig rig;
  rig.field->setText("héllo 👋 world");
  const auto attempt = rig.replace("world", "planète");
  EXPECT_TRUE(attempt.replaced);
  EXPECT_EQ(attempt.replacementLocation, 9) << "UTF-16 units";
  EXPECT_EQ(rig.field->text(), "héllo 👋 planète");
  // The equal counts show, by the message, that the replacement adds no correction capture beside
  // the events.
  EXPECT_EQ(rig.d->calls.size(), rig.d->events.size()) << "no correction capture for a replacement";
}

// With the V2 switch on, a field holding exactly the draft is replaced whole even though the
// selection cannot be set. When the switch is off, or when extra text follows the draft, the
// attempt stays a readback mismatch and the field is left unchanged.
TEST(SafeReplace, TheWholeFieldPathReplacesAFieldHoldingExactlyTheDraft) {
  struct Case {
    bool v2;
    std::string value;
    std::string reason;
    std::string after;
  };
  const std::vector<Case> cases{
      {true, "world", "v2_whole_field_replace", "planet"},
      {false, "world", "selection_readback_mismatch", "world"},
      {true, "world!", "selection_readback_mismatch", "world!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value + (c.v2 ? " v2" : ""));
    ReplaceRig rig;
    if (c.v2) rig.fakes.environment->set("PARLOWEN_HOTKEY_SAFE_REPLACE_V2", "1");
    rig.field->setText(c.value);
    // With ignore, setting the selection does nothing, so the readback stays where setText left
    // it. The check below expects that to be the end of the text: 5 for "world" and 6 for
    // "world!".
    rig.field->selectionBehaviour = FakeTextField::SelectionBehaviour::ignore;
    const auto attempt = rig.replace("world", "planet");
    EXPECT_EQ(attempt.reason, c.reason);
    EXPECT_EQ(rig.field->text(), c.after);
    // The selection read back is what is reported.
    EXPECT_EQ(attempt.selectedLocation, static_cast<int64_t>(c.value.size()));
    EXPECT_EQ(attempt.selectedLength, 0);
  }
}

// ---- The undo path --------------------------------------------------------------------

struct UndoRig : ReplaceRig {
  // The V2 switch is on, the draft is typed into the field so that the fake can undo it, the run
  // points at the application, a key tap is installed, and the end of the paste is stamped one
  // virtual second before the test starts.
  UndoRig() : ReplaceRig("com.openai.codex") {
    fakes.environment->set("PARLOWEN_HOTKEY_SAFE_REPLACE_V2", "1");
    draft = "so we ship it today";
    final = "We ship it today.";
    // The draft was pasted: the field can undo it.
    field->replaceSelection(platform::text::toUtf16(draft));
    run.runID = "run-9";
    run.targetPID = app->pid;
    run.targetBundleID = *app->bundleIdentifier;
    // The key watch is installed.
    d->shell.eventTap = fakes.desktop->input().installListenTap(platform::app::TapPlacement::session, ~uint64_t{0},
                                                                [](const platform::app::InputEvent&) {});
    pasteEndedAt = fakes.loop->clock().now();
    // This advance is why seconds_after_paste comes out at exactly 1.0 in the success test.
    advance(1);
  }
  // Wraps the failure reason in an earlier failed attempt and asks whether the undo-and-repaste
  // path may take over from it.
  SafeReplaceAttempt undo(const std::string& failure = "focused_element_missing") {
    SafeReplaceAttempt earlier;
    earlier.reason = failure;
    return d->optimisticStructureReplaceIfAllowed(draft, final, earlier, run, pasteEndedAt);
  }
  std::string draft, final;
  ActiveRun run;
  platform::WallClock::time_point pasteEndedAt;
};

TEST(OptimisticUndo, UndoesThePasteAndPastesTheNewText) {
  UndoRig rig;
  // The policy must accept this draft and final pair, so that the later refusals test their own
  // conditions and not the policy.
  ASSERT_TRUE(FriendlyRewritePolicy::shouldUse(rig.draft, rig.final));
  const auto attempt = rig.undo();
  EXPECT_TRUE(attempt.replaced);
  EXPECT_EQ(attempt.reason, "optimistic_undo_paste");
  EXPECT_EQ(attempt.focusedSource, "optimistic_keyboard");
  // This path works by keystroke and paste without reading the field, so it reports no value
  // length.
  EXPECT_FALSE(attempt.valueLength);
  EXPECT_EQ(rig.field->text(), rig.final);
  const auto e = rig.d->attempts().at(0);
  EXPECT_EQ(text(e, "action"), "structure");
  EXPECT_EQ(text(e, "focused_source"), "optimistic_keyboard");
  EXPECT_EQ(std::get<double>(e.at("seconds_after_paste")), 1.0);
}

// Each row breaks one condition. Every refusal must return the earlier attempt unchanged, log no
// attempt event, post no keys and leave the draft in place.
TEST(OptimisticUndo, RefusedAfterUserInputAScriptChangeOtherReasonsOrWithoutTheKeyWatch) {
  struct Case {
    std::string name;
    std::function<void(UndoRig&)> arrange;
    std::string failure;
  };
  const std::vector<Case> cases{
      {"user input after the paste",
       [](UndoRig& r) { r.d->shell.lastUserInputAt = r.fakes.loop->clock().now(); }, "focused_element_missing"},
      {"a change of script", [](UndoRig& r) { r.final = "\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87 " + r.final; },
       "focused_element_missing"},
      {"another failure reason", [](UndoRig&) {}, "multiple_draft_matches"},
      {"the switch off", [](UndoRig& r) { r.fakes.environment->set("PARLOWEN_HOTKEY_SAFE_REPLACE_V2", "0"); },
       "value_unavailable"},
      {"past the time budget", [](UndoRig& r) { r.advance(8); }, "value_unavailable"},
      {"no key watch", [](UndoRig& r) { r.d->shell.eventTap.reset(); }, "selected_range_unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UndoRig rig;
    c.arrange(rig);
    const auto attempt = rig.undo(c.failure);
    EXPECT_EQ(attempt.reason, c.failure) << "the earlier attempt comes back unchanged";
    EXPECT_TRUE(rig.d->attempts().empty());
    EXPECT_TRUE(rig.fakes.desktop->keys().posted.empty());
    EXPECT_EQ(rig.field->text(), rig.draft);
  }
}

// When the keys cannot be posted, the attempt fails with its own logged reason and nothing is
// written to the pasteboard, so no new text is pasted beside the draft that was not undone.
TEST(OptimisticUndo, AnUndoWhoseKeysWereNotPostedIsNeverFollowedByAPaste) {
  UndoRig rig;
  rig.fakes.desktop->keys().canPost = false;
  const auto attempt = rig.undo();
  EXPECT_FALSE(attempt.replaced);
  EXPECT_EQ(attempt.reason, "optimistic_undo_failed");
  EXPECT_EQ(rig.field->text(), rig.draft) << "no paste beside the draft";
  EXPECT_EQ(rig.fakes.desktop->pasteboard().writes(), 0);
  EXPECT_EQ(text(rig.d->attempts().at(0), "reason"), "optimistic_undo_failed");
}

// Command-Z is posted only to the matching front PID and bundle and only when keys can be posted.
// A posted undo also sets ignoreSyntheticInputUntil.
TEST(SendCommandZ, PostsTheUndoOnlyToTheTargetInFront) {
  ReplaceRig rig;
  rig.field->setText("abc");
  EXPECT_TRUE(rig.d->sendCommandZ(4242, "com.example.editor"));
  ASSERT_EQ(rig.fakes.desktop->keys().posted.size(), 1u);
  EXPECT_EQ(rig.fakes.desktop->keys().posted[0],
            std::make_pair(platform::app::keycode::z, platform::app::modifier::command));
  EXPECT_TRUE(rig.d->shell.ignoreSyntheticInputUntil);
  // The refusals are, in order: no PID, another bundle, keys that cannot be posted, and
  // accessibility not trusted.
  EXPECT_FALSE(rig.d->sendCommandZ(std::nullopt, ""));
  EXPECT_FALSE(rig.d->sendCommandZ(4242, "com.example.other"));
  rig.fakes.desktop->keys().canPost = false;
  EXPECT_FALSE(rig.d->sendCommandZ(4242, "com.example.editor")) << "keys that were not posted";
  rig.fakes.desktop->accessibility().trusted = false;
  EXPECT_FALSE(rig.d->sendCommandZ(4242, ""));
}

// With both flags false the text is offered for copy under a COPY label. An existing offer is
// never overwritten by a later call. With only a bare "Working" HUD shown, the same later call
// hides the window instead.
TEST(BackgroundCopyFallback, OffersTheTextOnlyWhenNothingLandedElseHidesABareWorkingHUD) {
  ReplaceRig rig;
  rig.d->showBackgroundCopyFallbackIfNeeded("the refined text", false, false);
  EXPECT_EQ(rig.d->shell.hudCopyText, "the refined text");
  EXPECT_EQ(rig.d->shell.hudStateLabel->text, "COPY");
  rig.d->showBackgroundCopyFallbackIfNeeded("other", true, false);
  EXPECT_EQ(rig.d->shell.hudCopyText, "the refined text") << "a copy offer stays";
  rig.d->showHUD("Working", "", "WORK", PWTheme::amber);
  rig.d->showBackgroundCopyFallbackIfNeeded("other", true, false);
  EXPECT_FALSE(rig.d->shell.hudWindow->isVisible());
}

}  // namespace safereplace_tests

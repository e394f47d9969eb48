// The finalizer, fallback rescue, term polish and structure passes: their
// acceptance rules and their main-queue completions, on a delegate with the
// real history whose field replacement, paste and copy offer are scripted.

#include "BackgroundPassFixtures.hpp"

#include "ParlowenHotkeyCore/FriendlyRewritePolicy.hpp"
#include "Platform/Text/Text.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace fs = std::filesystem;
using namespace parlowen;
using namespace parlowen::testing;
using platform::Json;
using Inputs = AppDelegate::BackgroundPolishInputs;

namespace {

// ---- Acceptance rules ---------------------------------------------------------

TEST(FinalizerAcceptance, RuleTable) {
  PassRig rig;
  // The dictionary entry makes "Kubernetes" a protected term; the two "protected term" rows depend
  // on it, since dropping the word refuses a final that every other rule accepts.
  rig.writeDictionary("Kubernetes");
  auto d = rig.makePass();
  // 4 words of 10 "é" each written as e + combining acute: 43 user-perceived
  // characters, 123 bytes.
  std::string accented;
  for (int w = 0; w < 4; ++w) {
    if (w) accented += " ";
    // Each "é" is two code points, so a code-point count would give 83 and a threshold of 27,
    // refusing both the 14- and 13-character finals; only a count of user-perceived characters
    // (43, threshold 14) splits them as the table expects.
    for (int i = 0; i < 10; ++i) accented += "e\u0301";
  }
  const std::string longDraft = repeatedWords(8, "abcdefghijklmn");  // 8 words, 119 characters
  // Each row pairs a draft and a candidate final with the verdict shouldUseFinalizer must return.
  // For drafts of 6, 7 and 9 words a 2-word final is refused and a 3-word one accepted, while a
  // draft under 6 words accepts even one word. The final must also keep at least the draft's
  // character count divided by three, rounded down (119 / 3 = 39, 43 / 3 = 14).
  const struct {
    std::string draft, final;
    bool accepted;
    const char* why;
  } cases[] = {
      {"", "", false, "an empty final"},
      {"same text", "  same text \n", false, "equal once trimmed"},
      {"", "anything at all", true, "an empty draft takes any text"},
      {" \n", "x", true, "a blank draft takes any text"},
      {repeatedWords(9), "two words", false, "9 words need 3"},
      {repeatedWords(9), "now three words", true, "9 words: 3 is enough"},
      {repeatedWords(7), "now three words", true, "7 words: more than 2"},
      {repeatedWords(7), "two words", false, "7 words: 2 is not more than 2"},
      {repeatedWords(6), "two words", false, "6 words: 2 is not more than 2"},
      {repeatedWords(5), "one", true, "under 6 words nothing is required"},
      {longDraft, "abcdefg abcdefg abcdefg abcdef", false, "a collapse: 30 < 119 / 3"},
      {longDraft, "abcdefghi abcdefghi abcdefghi abcdefghi", true, "39 characters is 119 / 3"},
      {accented, "ab cd ef gh ij", true, "14 characters is 43 / 3 (characters, not bytes)"},
      {accented, "ab cd ef gh i", false, "13 characters"},
      {"deploy Kubernetes now please", "deploy cooper now please", false, "a protected term lost"},
      {"deploy Kubernetes now please", "deploy Kubernetes right now", true, "the protected term kept"},
      {"namaste doston kaise ho", "नमस्ते दोस्तों कैसे हो", false, "Latin draft, Devanagari final"},
      {"नमस्ते दोस्तों कैसे हो", "namaste doston kaise ho", true, "Devanagari draft, Latin final"},
      {"", "नमस्ते दोस्तों", true, "an empty draft has no script to change"},
  };
  // The reason text is streamed into each expectation so a failing row names itself in the test
  // output.
  for (const auto& c : cases) {
    EXPECT_EQ(d->shouldUseFinalizer(c.draft, c.final), c.accepted) << c.why;
  }
  // The variable is set after makePass and still changes the verdict, so the mixed-script switch
  // is read at each call; "1" lets a Latin draft become Devanagari and "0" brings back the refusal
  // seen in the table.
  rig.fakes.environment->set("PARLOWEN_HOTKEY_ALLOW_MIXED_SCRIPT_REPLACE", "1");
  EXPECT_TRUE(d->shouldUseFinalizer("namaste doston kaise ho", "नमस्ते दोस्तों कैसे हो"));
  rig.fakes.environment->set("PARLOWEN_HOTKEY_ALLOW_MIXED_SCRIPT_REPLACE", "0");
  EXPECT_FALSE(d->shouldUseFinalizer("namaste doston kaise ho", "नमस्ते दोस्तों कैसे हो"));
}

TEST(FallbackRescueAcceptance, RuleTable) {
  PassRig rig;
  // The same protected term as the finalizer table, so a rescue that drops "Kubernetes" is refused
  // even when it is long enough.
  rig.writeDictionary("Kubernetes");
  auto d = rig.makePass();
  // The word floor is half the draft's words, rounded down: 7 / 2 = 3, so 3 rescued words pass and
  // 2 fail. Half of 13 characters is below the fixed 20-character floor, so 20 governs here and
  // the 23-character rescue clears it.
  const std::string sevenWords = "a b c d e f g";  // 13 characters
  const std::string eightWords = repeatedWords(8, "abcde");  // 47 characters: needs 4 words and 23 characters
  // An empty or blank draft accepts even a one-character rescue, skipping the 20-character floor,
  // but a non-blank draft refuses a rescue under 20 characters even when it is longer than the
  // draft ("ten chars!" against a 15-character text).
  const struct {
    std::string draft, final;
    bool accepted;
    const char* why;
  } cases[] = {
      {"draft", " ", false, "an empty rescue"},
      {"the same draft", "the same draft\n", false, "equal once trimmed"},
      {"", "x", true, "an empty draft takes any rescue"},
      {" \t", "x", true, "a blank draft takes any rescue"},
      {sevenWords, "three rescued wordsssss", true, "7 / 2 gives 3 words; 23 characters"},
      {sevenWords, "two rescuedwordsssssss", false, "2 words of a 7-word draft"},
      {"ten chars!", "fifteen chars!!", false, "under the 20-character floor, though longer than the draft"},
      {"ten chars!", "twenty characters!!!", true, "20 characters"},
      {eightWords, repeatedWords(4, "abcde"), true, "4 words and 23 characters: both floors met"},
      {eightWords, "abcdefghij abcdefghij abc", false, "3 words of 8"},
      {eightWords, "ab cd ef gh ij kl mn", false, "20 characters of 47"},
      {"please restart Kubernetes today now", "please restart the cluster today", false, "a protected term lost"},
      {"please restart Kubernetes today now", "please restart Kubernetes today", true, "the term kept"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(d->shouldUseFallbackRescue(c.draft, c.final), c.accepted) << c.why;
  }
}

// ---- Finalizer completion -------------------------------------------------------

TEST(FinalizerCompletion, OutcomesRowsAndScreen) {
  // The draft has four words, so the finalizer rule asks nothing of the better text; only the
  // "refused by the rule" row, whose result equals the draft, is turned down as equal once
  // trimmed.
  const std::string draft = "one two three four";
  const std::string better = "One, two, three, four.";
  // With a no-speech marker as the result text, the row keeps that marker as corrected_text and
  // sets blank_or_no_speech instead of falling back to the draft.
  DictationPayload noSpeech = passPayload("[BLANK_AUDIO]");
  // Each row scripts the tool result, the replace attempt the delegate will report and whether the
  // draft was pasted, then lists the history row and screen calls finishFinalizer must produce. A
  // row with no attempt never reaches replaceDraftIfUnchanged, so its text was skipped before any
  // field change.
  const struct {
    const char* name;
    PassResult result;
    std::optional<SafeReplaceAttempt> attempt;
    bool pasted;
    std::string status, errorType;
    std::string rowText;
    bool blank;
    std::vector<std::string> screen;  // the calls between the row and the end, by name
  } cases[] = {
      {"replaced", resultWith(passPayload(better)), passAttempt(true, "unique_draft_match"), true,
       "finalizer_replaced", "", better, false, {"showBackgroundPolishHUD", "replaceDraftIfUnchanged", "hideHUD"}},
      {"typed meanwhile, pasted draft", resultWith(passPayload(better)), passAttempt(false, "draft_not_found"),
       true, "finalizer_saved", "safe_replace_draft_not_found", better, false,
       {"showBackgroundPolishHUD", "replaceDraftIfUnchanged", "showBackgroundCopyFallbackIfNeeded"}},
      {"never pasted", resultWith(passPayload(better)), passAttempt(false, "target_missing"), false,
       "finalizer_saved", "safe_replace_target_missing", better, false,
       {"showBackgroundPolishHUD", "replaceDraftIfUnchanged", "showBackgroundCopyFallbackIfNeeded"}},
      {"tool error", resultWith(std::nullopt, "boom"), std::nullopt, true, "finalizer_skipped", "finalizer_error",
       draft, false, {}},
      {"no speech", resultWith(noSpeech), std::nullopt, true, "finalizer_skipped", "blank_or_no_speech",
       "[BLANK_AUDIO]", true, {}},
      {"refused by the rule", resultWith(passPayload(draft)), std::nullopt, true, "finalizer_skipped", "", draft,
       false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PassRig rig;
    // Notifications for a saved finalizer result are turned on here; the next test shows they stay
    // off without this variable.
    rig.fakes.environment->set("PARLOWEN_HOTKEY_NOTIFY_FINALIZER", "1");
    auto d = rig.makePass();
    // The scripted attempt is what replaceDraftIfUnchanged returns; its replaced flag decides
    // between finalizer_replaced and finalizer_saved, and its reason becomes the safe_replace_
    // error type.
    if (c.attempt) d->attempts.push_back(*c.attempt);
    const ActiveRun run = rig.run();
    // finishFinalizer is called directly, as the main-queue completion would be, so the row and
    // the calls can be checked at once.
    d->finishFinalizer(passInputs(run, draft, c.pasted), c.result);

    const auto rows = rig.rows();
    ASSERT_EQ(rows.size(), 1u) << "exactly one history row";
    const Json& row = rows[0];
    EXPECT_EQ(row["status"], c.status);
    EXPECT_EQ(row["error_type"], c.errorType);
    EXPECT_EQ(row["corrected_text"], c.rowText);
    EXPECT_EQ(row["blank_or_no_speech"], c.blank);
    // Both timings come from the rig's run and are copied into the row whatever the outcome.
    EXPECT_EQ(row["timings"]["asr_started_at"], "2026-03-01T09:05:04Z");
    EXPECT_EQ(row["timings"]["audio_saved_at"], "2026-03-01T09:05:02Z");
    const bool used = c.attempt.has_value();
    if (used) {
      EXPECT_EQ(row["paste_success"], c.attempt->replaced);
      EXPECT_EQ(row["timings"]["paste_started_at"], "2026-03-01T09:05:03Z") << "the draft's paste end";
      // Any attempted replacement sets the latest transcript to the better text, even when the
      // field was left unchanged; skips leave it unset.
      EXPECT_EQ(*d->pipeline.latestTranscript, better);
      // calls[0] is the working HUD, so calls[1] is the replace, carrying the draft, the new text,
      // the rig's target process and bundle ids, the run id and the pass name.
      EXPECT_EQ(d->calls[1], (Call{"replaceDraftIfUnchanged",
                                   {draft, better, "77", "org.example.editor", run.runID, "finalizer"}}));
    } else {
      EXPECT_FALSE(row.contains("paste_success"));
      EXPECT_FALSE(row["timings"].contains("paste_started_at"));
      EXPECT_FALSE(d->pipeline.latestTranscript.has_value());
    }
    std::vector<std::string> screen = d->names();
    screen.pop_back();  // the idle symbol
    EXPECT_EQ(screen, c.screen);
    if (used && !c.attempt->replaced) {
      // The copy offer receives the text, whether the draft was pasted and a third flag given as
      // "false"; the "never pasted" row switches the second argument to "not_pasted".
      EXPECT_EQ(d->calls[2].arguments, (std::vector<std::string>{better, c.pasted ? "pasted" : "not_pasted", "false"}));
      EXPECT_EQ(rig.fakes.notifier->delivered(),
                (std::vector<std::pair<std::string, std::string>>{
                    {d->globals().appName + " final text saved", "A better local finalizer result is in history."}}));
    } else {
      EXPECT_TRUE(rig.fakes.notifier->delivered().empty()) << "a replaced or skipped result never notifies";
    }
    expectPassEnded(*d, run);
  }
}

TEST(FinalizerCompletion, NotificationOffByDefaultAndARetainedClipStays) {
  PassRig rig;
  // With retention on, the recording must survive the completion.
  rig.fakes.environment->set("PARLOWEN_HOTKEY_RETAIN_AUDIO", "1");
  auto d = rig.makePass();
  const ActiveRun run = rig.run();
  // Two words need nothing more, so "one two three" is accepted; no attempt is queued and the row
  // ends as finalizer_saved, and because the notify variable is unset nothing is delivered.
  d->finishFinalizer(passInputs(run, "one two"), resultWith(passPayload("one two three")));
  EXPECT_EQ(rig.rows().at(0)["status"], "finalizer_saved");
  EXPECT_TRUE(rig.fakes.notifier->delivered().empty());
  EXPECT_TRUE(fs::exists(run.audioURL)) << "a retained clip is kept";
  // The completion clears the finalizing flag that starting a pass sets, as the job test at the
  // end shows.
  EXPECT_FALSE(d->localServices.isFinalizing);
}

TEST(FinalizerCompletion, SkipHidesOnlyAWorkingHUDWithoutCopyOffer) {
  // A failed finalizer hides the HUD only when it shows the working state and carries no copy
  // offer; a HUD in the COPY state, or one with pending copy text, stays up.
  const struct {
    std::string state;
    std::optional<std::string> copyText;
    bool hides;
  } cases[] = {{"WORK", std::nullopt, true}, {"WORK", "offered", false}, {"COPY", std::nullopt, false}};
  for (const auto& c : cases) {
    PassRig rig;
    auto d = rig.makePass();
    // The label is created here so that the completion can read the HUD's state text.
    d->shell.hudStateLabel = std::make_shared<platform::app::Label>();
    d->shell.hudStateLabel->text = c.state;
    d->shell.hudCopyText = c.copyText;
    const ActiveRun run = rig.run();
    // The tool error makes every row a skip, so only the HUD state differs between rows.
    d->finishFinalizer(passInputs(run, "draft"), resultWith(std::nullopt, "failed"));
    EXPECT_EQ(d->called("hideHUD"), c.hides) << c.state << " " << c.copyText.value_or("-");
    expectPassEnded(*d, run);
  }
}

// ---- Fallback rescue completion ---------------------------------------------------

TEST(FallbackRescueCompletion, ReplacePasteOrSave) {
  // The rescue has 6 words and 33 characters; against the 3-word, 21-character draft it clears
  // half the words (1) and the 20-character floor, so every row passes the rule and only the
  // handling of the field differs.
  const std::string rescued = "the rescued text of the dictation";
  const std::string draft = "the rescued dictation";
  const SafeReplaceAttempt replaced = passAttempt(true, "unique_draft_match");
  // The rows trace the decision. A pasted draft is swapped in place. A draft whose paste was
  // posted but not verified is swapped if found, pasted over when the replace reports
  // draft_not_found, and saved on any other refusal. A draft that was never posted, or is blank,
  // gets a fresh paste. A paste counts when it landed without a copy recommendation, even when
  // unverified.
  const struct {
    const char* name;
    std::string draft;
    bool pasted, posted;
    std::optional<SafeReplaceAttempt> attempt;
    PasteAttemptResult paste;
    std::string status, errorType;
    std::vector<std::string> calls;  // by name, up to the end of the pass
    std::optional<std::string> copyOfferPasted;  // the copy offer's draft-was-pasted argument
  } cases[] = {
      {"empty never-pasted draft, paste lands", "", false, false, std::nullopt,
       PasteAttemptResult{true, PasteVerificationStatus::verified, false}, "fallback_rescue_pasted", "",
       {"pasteWithResult", "hideHUD", "playPasteDoneSound"}, std::nullopt},
      {"empty draft, target gone", "", false, false, std::nullopt, PasteAttemptResult{},
       "fallback_rescue_saved", "safe_paste_unavailable", {"pasteWithResult", "showBackgroundCopyFallbackIfNeeded"},
       "not_pasted"},
      {"a posted paste that landed without a copy recommendation counts", "", false, false, std::nullopt,
       PasteAttemptResult{true, PasteVerificationStatus::unverified, false}, "fallback_rescue_pasted", "",
       {"pasteWithResult", "hideHUD", "playPasteDoneSound"}, std::nullopt},
      {"pasted draft replaced", draft, true, true, replaced, {}, "fallback_rescue_replaced", "",
       {"replaceDraftIfUnchanged", "hideHUD"}, std::nullopt},
      {"pasted draft, field changed", draft, true, true, passAttempt(false, "draft_not_found"), {},
       "fallback_rescue_saved", "safe_replace_draft_not_found",
       {"replaceDraftIfUnchanged", "showBackgroundCopyFallbackIfNeeded"}, "pasted"},
      {"a pasted draft of white space is pasted over, not swapped", " \n", true, true, std::nullopt,
       PasteAttemptResult{true, PasteVerificationStatus::verified, false}, "fallback_rescue_pasted", "",
       {"pasteWithResult", "hideHUD", "playPasteDoneSound"}, std::nullopt},
      // The unverified paste: the keystroke went out, the draft may stand in the field.
      {"posted but unverified: replaced, not pasted twice", draft, false, true, replaced, {},
       "fallback_rescue_replaced", "", {"replaceDraftIfUnchanged", "hideHUD"}, std::nullopt},
      {"posted but the draft is not in the field: pasted", draft, false, true,
       passAttempt(false, "draft_not_found"), PasteAttemptResult{true, PasteVerificationStatus::verified, false},
       "fallback_rescue_pasted", "", {"replaceDraftIfUnchanged", "pasteWithResult", "hideHUD", "playPasteDoneSound"},
       std::nullopt},
      {"posted, any other refusal: saved and offered", draft, false, true,
       passAttempt(false, "multiple_draft_matches"), {}, "fallback_rescue_saved",
       "safe_replace_multiple_draft_matches", {"replaceDraftIfUnchanged", "showBackgroundCopyFallbackIfNeeded"},
       "not_pasted"},
      {"never posted: pasted even when the field holds the words", draft, false, false, replaced,
       PasteAttemptResult{true, PasteVerificationStatus::verified, false}, "fallback_rescue_pasted", "",
       {"pasteWithResult", "hideHUD", "playPasteDoneSound"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PassRig rig;
    auto d = rig.makePass();
    if (c.attempt) d->attempts.push_back(*c.attempt);
    // A default-constructed paste result did not land, which saves the row with
    // safe_paste_unavailable and offers a copy marked "not_pasted".
    d->paste = c.paste;
    const ActiveRun run = rig.run();
    // passInputs takes the draft, whether it was pasted and whether its paste keystroke was
    // posted.
    d->finishFallbackRescue(passInputs(run, c.draft, c.pasted, c.posted), resultWith(passPayload(rescued)));

    auto names = d->names();
    ASSERT_FALSE(names.empty());
    names.pop_back();
    EXPECT_EQ(names, c.calls);
    // Every recorded call has its arguments checked: the paste carries the rescued text and
    // target, the replace names the fallbackRescue pass, and a copy offer may appear only in rows
    // that expect one.
    for (const auto& call : d->calls) {
      if (call.name == "pasteWithResult") {
        EXPECT_EQ(call, (Call{"pasteWithResult", {rescued, "77", "org.example.editor", run.runID}}));
      } else if (call.name == "replaceDraftIfUnchanged") {
        EXPECT_EQ(call.arguments, (std::vector<std::string>{c.draft, rescued, "77", "org.example.editor", run.runID,
                                                            "fallbackRescue"}));
      } else if (call.name == "showBackgroundCopyFallbackIfNeeded") {
        ASSERT_TRUE(c.copyOfferPasted);
        EXPECT_EQ(call.arguments, (std::vector<std::string>{rescued, *c.copyOfferPasted, "false"}));
      }
    }
    const auto rows = rig.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["status"], c.status);
    EXPECT_EQ(rows[0]["error_type"], c.errorType);
    EXPECT_EQ(rows[0]["corrected_text"], rescued);
    // paste_success is true exactly when no error type was recorded, so the replaced and pasted
    // outcomes count as success and every saved outcome does not.
    EXPECT_EQ(rows[0]["paste_success"], c.errorType.empty());
    // paste_ended_at is written on every row of this test, whichever branch ran.
    EXPECT_TRUE(rows[0]["timings"].contains("paste_ended_at"));
    // The rescued text becomes the latest transcript even when it was only saved.
    EXPECT_EQ(*d->pipeline.latestTranscript, rescued);
    expectPassEnded(*d, run);
  }
}

TEST(FallbackRescueCompletion, SkipsWithTheErrorEventCutAtSixHundredScalars) {
  // 2,000 scalars mixing one-, two- and four-byte characters.
  std::string longError;
  const char* pieces[] = {"e", "\u00e9", "\U0001F600", "x"};
  // The pieces take 1, 2, 4 and 1 bytes, so each four-scalar cycle is 8 bytes; 600 scalars are 150
  // cycles and 1,200 bytes, and the cut must fall on a scalar boundary to keep the four-byte
  // character whole.
  for (int i = 0; i < 2000; ++i) longError += pieces[i % 4];
  std::string first600;
  for (int i = 0; i < 600; ++i) first600 += pieces[i % 4];
  // "draft é text" is 12 scalars but 13 bytes; the event's draft_chars must report 12.
  const std::string draft = "draft \u00e9 text";
  const struct {
    const char* name;
    PassResult result;
    std::string errorType;
    std::optional<std::string> eventError;
    // final_chars is -1 when the tool returned no payload; the other rows expect no event, so
    // their 0 is never compared.
    int64_t finalChars;
    bool blank;
  } cases[] = {
      {"2000-scalar error", resultWith(std::nullopt, longError), "fallback_rescue_error", first600, -1, false},
      {"an empty error gives the type but no event", resultWith(std::nullopt, ""), "fallback_rescue_error",
       std::nullopt, -1, false},
      {"no speech", resultWith(passPayload("(Music)")), "blank_or_no_speech", std::nullopt, 0, true},
      {"refused by the rule", resultWith(passPayload("tiny")), "", std::nullopt, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PassRig rig;
    auto d = rig.makePass();
    const ActiveRun run = rig.run();
    // Every row here ends in a skip, so neither a paste nor a replace is attempted.
    d->finishFallbackRescue(passInputs(run, draft), c.result);
    std::vector<EventFields> errors;
    for (const auto& [name, fields] : d->events)
      if (name == "fallback_rescue_error") errors.push_back(fields);
    if (c.eventError) {
      ASSERT_EQ(errors.size(), 1u);
      EXPECT_EQ(errors[0], (EventFields{{"run_id", run.runID},
                                        {"error", *c.eventError},
                                        {"draft_chars", int64_t{12}},
                                        {"final_chars", c.finalChars},
                                        {"audio_path", run.audioURL.string()}}));
      // Counting scalars catches a byte-based cut, which would leave 600 bytes ending in a partial
      // character.
      EXPECT_EQ(platform::text::codePointCount(std::get<std::string>(errors[0].at("error"))), 600u);
    } else {
      EXPECT_TRUE(errors.empty());
    }
    const auto rows = rig.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["status"], "fallback_rescue_skipped");
    EXPECT_EQ(rows[0]["error_type"], c.errorType);
    EXPECT_EQ(rows[0]["blank_or_no_speech"], c.blank);
    // A skip records the tool's text whenever it has one, even the no-speech marker or "tiny"
    // (refused as under the 20-character floor), and the draft when the tool failed.
    EXPECT_EQ(rows[0]["corrected_text"], c.result.payload ? c.result.payload->text : draft);
    EXPECT_FALSE(rows[0].contains("paste_success"));
    EXPECT_FALSE(d->called("pasteWithResult"));
    EXPECT_FALSE(d->called("replaceDraftIfUnchanged"));
    expectPassEnded(*d, run);
  }
}

// ---- Term polish ------------------------------------------------------------------

TEST(TermPolish, DraftFileBesideTheRecording) {
  const struct {
    fs::path audio, draft;
  } cases[] = {
      {"/clips/x.wav", "/clips/x.draft.txt"},
      {"/clips/x", "/clips/x.draft.txt"},
      {"a/b.c.wav", "a/b.c.draft.txt"},
      {"/clips/run.WAV", "/clips/run.draft.txt"},
  };
  // The extension, whatever its case, is replaced by ".draft.txt", or that suffix is appended when
  // there is none; only the last extension goes, so "b.c.wav" keeps "b.c".
  for (const auto& c : cases) EXPECT_EQ(AppDelegate::termPolishDraftFile(c.audio), c.draft) << c.audio;
}

TEST(TermPolishCompletion, OutcomesAndTheDraftFileRemovedOnEveryPath) {
  const std::string draft = "deploy cooper netties with J S O N";
  const std::string polished = "deploy Kubernetes with JSON";
  const struct {
    const char* name;
    PassResult result;
    std::optional<SafeReplaceAttempt> attempt;
    std::string status, errorType;
    bool createDraftFile;
  } cases[] = {
      {"replaced", resultWith(passPayload(polished)), passAttempt(true, "cursor_suffix_match"),
       "term_polish_replaced", "", true},
      {"saved", resultWith(passPayload(polished)), passAttempt(false, "selection_not_draft"),
       "term_polish_saved", "safe_replace_selection_not_draft", true},
      {"tool error", resultWith(std::nullopt, "failed"), std::nullopt, "term_polish_skipped", "term_polish_error",
       true},
      {"no speech", resultWith(passPayload("<|nospeech|>")), std::nullopt, "term_polish_skipped",
       "blank_or_no_speech", true},
      {"a protected term dropped", resultWith(passPayload("deploy Kubectl with JSON")), std::nullopt,
       "term_polish_skipped", "", true},
      {"the draft file already gone", resultWith(std::nullopt, "x"), std::nullopt, "term_polish_skipped",
       "term_polish_error", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PassRig rig;
    // "cooper netties" is passed along with "Kubernetes", and the result must contain the term
    // though the draft never spells it, so the "Kubectl" result is refused with no error type.
    rig.writeDictionary("Kubernetes", {"cooper netties"});
    auto d = rig.makePass();
    if (c.attempt) d->attempts.push_back(*c.attempt);
    const ActiveRun run = rig.run();
    const fs::path draftFile = AppDelegate::termPolishDraftFile(run.audioURL);
    // The draft file is written only when the row asks for it; the last row shows the completion
    // copes with a file that is already gone.
    if (c.createDraftFile) std::ofstream(draftFile) << draft;
    d->finishTermPolish(passInputs(run, draft), c.result);
    const auto rows = rig.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["status"], c.status);
    EXPECT_EQ(rows[0]["error_type"], c.errorType);
    EXPECT_EQ(d->called("showBackgroundPolishHUD"), c.attempt.has_value()) << "the working HUD only with a text";
    if (c.attempt) {
      EXPECT_EQ(rows[0]["paste_success"], c.attempt->replaced);
      // A landed replacement hides the HUD; a refused one leaves it up for the copy offer.
      EXPECT_EQ(d->called("hideHUD"), c.attempt->replaced);
      EXPECT_EQ(d->called("showBackgroundCopyFallbackIfNeeded"), !c.attempt->replaced);
      EXPECT_EQ(*d->pipeline.latestTranscript, polished);
    }
    // Every path, errors and refusals included, deletes the draft file beside the recording.
    EXPECT_FALSE(fs::exists(draftFile));
    expectPassEnded(*d, run);
  }
}

// ---- Structure --------------------------------------------------------------------

TEST(StructurePass, TheStructuredPayload) {
  PassRig rig;
  auto d = rig.makePass();
  // A long lowercase run-on sentence the friendly rewrite will change, so structure returns a
  // payload.
  DictationPayload draft = passPayload("so i think we should ship the fix today and then we can test it tomorrow morning");
  draft.fallbackReason = "none";
  // A quality key set before the pass must survive beside the keys the pass adds.
  draft.quality["hindi_risk"] = false;
  const PassResult result = d->structure(draft);
  ASSERT_TRUE(result.payload);
  EXPECT_FALSE(result.error);
  // The expected text and rules come from the policy itself, so the test checks that the pass
  // copies them, not the wording of the rewrite.
  const auto rewrite = FriendlyRewritePolicy::rewrite(draft.text);
  ASSERT_TRUE(rewrite.changed);
  const DictationPayload& p = *result.payload;
  EXPECT_EQ(p.text, rewrite.text);
  EXPECT_EQ(p.rawText, draft.rawText);
  EXPECT_EQ(p.engine, "parakeet");
  EXPECT_EQ(p.processor, "structure");
  EXPECT_EQ(p.route, "structure");
  EXPECT_EQ(p.fallbackReason, "none");
  EXPECT_TRUE(p.safeUpdate);
  LooseList rules;
  for (const auto& r : rewrite.rules) rules.emplace_back(r);
  EXPECT_EQ(p.quality, (LooseObject{{"hindi_risk", false},
                                    {"structure_rules", rules},
                                    {"structure_changed", true},
                                    {"structure_input", "exact_pasted_text"}}));
  // Rounding to three decimals leaves the value unchanged only when it is already a whole number
  // of milliseconds.
  EXPECT_EQ(p.seconds, std::round(p.seconds * 1000) / 1000) << "whole milliseconds";
  EXPECT_EQ(p.seconds, std::chrono::duration<double>(result.endedAt - result.startedAt).count())
      << "virtual time stands still during the rewrite";

  // A draft the rewrite leaves as it is gives neither payload nor error, which the completion
  // treats as a skip with no error type rather than as a failure.
  const PassResult unchanged = d->structure(passPayload("Ship it."));
  EXPECT_FALSE(unchanged.payload);
  EXPECT_FALSE(unchanged.error);
}

TEST(StructureCompletion, OutcomesAndTheUndoHUD) {
  const std::string draftText = "so i think we should ship the fix today and then we can test it tomorrow morning";
  // The rewrite must change this draft, or the replace rows would become skips.
  const std::string structured = FriendlyRewritePolicy::rewrite(draftText).text;
  ASSERT_NE(structured, draftText);
  // This first replace reason opens the optimistic path; when the second try also fails, this
  // reason is what the row reports.
  const SafeReplaceAttempt missingElement = passAttempt(false, "focused_element_missing");
  // In the script row the last character is swapped for a Devanagari one, turning a Latin draft
  // into mixed script; in the "SO" row the all-caps word counts as a protected term the rewrite
  // does not keep. Both are refused only by the pass's own checks.
  const struct {
    const char* name;
    std::string draft;
    std::optional<std::string> final;  // none: the rewrite's own result
    std::optional<SafeReplaceAttempt> first, second;
    bool pasted;
    std::string status, errorType;
    std::vector<std::string> calls;
  } cases[] = {
      {"replaced at once", draftText, std::nullopt, passAttempt(true, "unique_draft_match"), std::nullopt,
       true, "structure_replaced", "", {"replaceDraftIfUnchanged", "hideHUD"}},
      {"undo and paste", draftText, std::nullopt, missingElement, passAttempt(true, "optimistic_undo_paste"),
       true, "structure_replaced", "",
       {"replaceDraftIfUnchanged", "optimisticStructureReplaceIfAllowed", "showHUD"}},
      {"second attempt failed: the first reason", draftText, std::nullopt, missingElement,
       passAttempt(false, "optimistic_paste_failed"), false, "structure_saved",
       "safe_replace_focused_element_missing",
       {"replaceDraftIfUnchanged", "optimisticStructureReplaceIfAllowed", "showBackgroundCopyFallbackIfNeeded"}},
      {"unchanged draft", "Ship it.", std::nullopt, std::nullopt, std::nullopt, true, "structure_skipped", "", {}},
      // The rewrite's own acceptance holds for these two; only the pass's checks refuse them.
      {"script change", draftText, structured.substr(0, structured.size() - 1) + "\u0964", std::nullopt,
       std::nullopt, true, "structure_skipped", "", {}},
      {"protected term lost", "SO i think we should ship the fix today and then we can test it tomorrow morning",
       std::nullopt, std::nullopt, std::nullopt, true, "structure_skipped", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PassRig rig;
    rig.writeDictionary("Kubernetes");
    auto d = rig.makePass();
    if (c.first) d->attempts.push_back(*c.first);
    // The optimistic attempt is what optimisticStructureReplaceIfAllowed returns; it is consulted
    // only after the first replace is refused.
    d->optimistic = c.second;
    const ActiveRun run = rig.run();
    const Inputs in = passInputs(run, c.draft, c.pasted);
    // Each row runs the real structure step and may then overwrite its text, so the completion
    // sees a payload the rewrite itself produced.
    PassResult result = d->structure(in.draftPayload);
    if (c.final) {
      ASSERT_TRUE(result.payload);
      result.payload->text = *c.final;
    }
    // This makes sure the skip comes from the pass's own checks: the rewrite policy alone would
    // accept these texts.
    if (c.status == "structure_skipped" && result.payload) {
      ASSERT_TRUE(FriendlyRewritePolicy::shouldUse(c.draft, result.payload->text)) << result.payload->text;
    }
    d->finishStructure(in, result);
    auto names = d->names();
    names.pop_back();
    EXPECT_EQ(names, c.calls);
    const auto rows = rig.rows();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["status"], c.status);
    EXPECT_EQ(rows[0]["error_type"], c.errorType);
    EXPECT_EQ(rows[0]["blank_or_no_speech"], false);
    if (c.status == "structure_skipped") {
      EXPECT_FALSE(rows[0].contains("paste_success"));
      // A skip records the structured text when there is one and the draft otherwise, and leaves
      // the latest transcript unset.
      EXPECT_EQ(rows[0]["corrected_text"], result.payload ? result.payload->text : c.draft);
      EXPECT_FALSE(d->pipeline.latestTranscript);
    } else {
      // Both replaced outcomes, direct or by undo and paste, count as a successful paste; a saved
      // one does not.
      EXPECT_EQ(rows[0]["paste_success"], c.status == "structure_replaced");
      EXPECT_EQ(rows[0]["processor"], "structure");
      EXPECT_EQ(*d->pipeline.latestTranscript, result.payload->text);
    }
    if (c.second && c.second->reason == "optimistic_undo_paste") {
      // Only the undo-and-paste row shows a HUD: titled "Structured", in the UNDO state, hiding
      // after 4 seconds, with the original draft kept as the undo text.
      ASSERT_EQ(d->huds.size(), 1u);
      EXPECT_EQ(d->huds[0].title, "Structured");
      EXPECT_EQ(d->huds[0].subtitle, "");
      EXPECT_EQ(d->huds[0].state, "UNDO");
      EXPECT_EQ(d->huds[0].accent, PWTheme::mint);
      EXPECT_EQ(d->huds[0].autoHide, 4.0);
      EXPECT_EQ(d->undoTexts[0], c.draft);
      // calls[2] is that showHUD, coming after the replace and the optimistic attempt, and it
      // carries the title, the state and the target from the rig.
      EXPECT_EQ(d->calls[2].arguments, (std::vector<std::string>{"Structured", "UNDO", "77", "org.example.editor"}));
    }
    expectPassEnded(*d, run);
  }
}

// ---- The job table and the job runner -----------------------------------------------

TEST(BackgroundPassJobs, TheFourPassesAreRegisteredAndRunThroughTheRunner) {
  PassRig rig;
  auto d = rig.makePass();
  for (const auto action : {BackgroundPolishAction::finalizer, BackgroundPolishAction::fallbackRescue,
                            BackgroundPolishAction::termPolish, BackgroundPolishAction::structure}) {
    // rawValue names the missing action in the failure message.
    EXPECT_TRUE(d->localServices.backgroundPolishJobs.contains(action)) << rawValue(action);
  }
  // The structure job end to end: selected, worked on the utility queue, completed on the main queue.
  rig.fakes.environment->set("PARLOWEN_HOTKEY_HINDI_POLISH", "0");
  rig.fakes.environment->set("PARLOWEN_HOTKEY_FALLBACK_RESCUE", "0");
  // The flag is cleared before starting; startBackgroundPolishIfNeeded sets it and the completion
  // clears it again.
  d->localServices.isFinalizing = false;
  d->attempts.push_back(passAttempt(true, "unique_draft_match"));
  const ActiveRun run = rig.run();
  const std::string draftText = "so i think we should ship the fix today and then we can test it tomorrow morning";
  // It returns true once a job was chosen and submitted; the scripted attempt lets the eventual
  // replace succeed.
  ASSERT_TRUE(d->startBackgroundPolishIfNeeded(run, passPayload(draftText), historyInstant(2), historyInstant(3),
                                               true, std::nullopt, true));
  EXPECT_TRUE(d->localServices.isFinalizing);
  EXPECT_TRUE(rig.rows().empty()) << "the completion waits for the main loop";
  // Draining the fake loop runs the posted completion, after which exactly one row exists.
  rig.fakes.loop->runUntilIdle();
  ASSERT_EQ(rig.rows().size(), 1u);
  EXPECT_EQ(rig.rows()[0]["status"], "structure_replaced");
  expectPassEnded(*d, run);

  // Finishing hands a job over directly, without the gates.
  const ActiveRun second = rig.run("20260301-090500-PAS002");
  // The flag is set as if a pass were running, and submitting still succeeds.
  d->localServices.isFinalizing = true;
  // "Ship it." is left unchanged by the rewrite, so this job ends as a skip.
  EXPECT_TRUE(d->submitBackgroundPolishJob(BackgroundPolishAction::structure, passInputs(second, "Ship it.")));
  rig.fakes.loop->runUntilIdle();
  EXPECT_EQ(rig.rows().back()["status"], "structure_skipped");
  expectPassEnded(*d, second);
  // Submitting an action with no registered job returns false instead of running anything.
  d->localServices.backgroundPolishJobs.erase(BackgroundPolishAction::structure);
  EXPECT_FALSE(d->submitBackgroundPolishJob(BackgroundPolishAction::structure, passInputs(second, "x")));
}

}  // namespace

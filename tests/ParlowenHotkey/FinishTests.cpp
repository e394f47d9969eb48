// Finishing a dictation as a table of recognition results: the history row,
// retention, HUD, notification, status symbol and the flags handed to the
// background pass start; the paste itself is the recording double's answer.

#include "DictationFixtures.hpp"

#include "ParlowenHotkeyCore/HUDSignalStylePolicy.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace finish_tests {

namespace fs = std::filesystem;
using namespace parlowen;
using nlohmann::ordered_json;
using parlowen::testing::DictationRig;
using parlowen::testing::RecordingAppDelegate;

/// The recording double with `finish` given its real body; HUD calls kept;
/// the pass jobs record what they were handed.
class FinishDelegate : public RecordingAppDelegate {
 public:
  using RecordingAppDelegate::RecordingAppDelegate;
  struct HUDShown {
    std::string title, subtitle, state;
    std::optional<double> autoHide;
    std::optional<std::string> copyText;
  };
  std::vector<HUDShown> huds;
  int hides = 0;
  std::vector<std::pair<BackgroundPolishAction, BackgroundPolishInputs>> passesStarted;
  std::vector<MenuBarState> symbols;

  // Forwards to AppDelegate::finish, so the real finishing body runs while the other overrides
  // below still record the HUD, hide, symbol and pass calls it makes.
  void finish(const ActiveRun& run, platform::WallClock::time_point audioSavedAt, const PassResult& result) override {
    AppDelegate::finish(run, audioSavedAt, result);
  }
  void showHUD(const std::string& title, const std::string& subtitle, const std::string& state, const Color& accent,
               std::optional<double> level, std::optional<double> autoHide, std::optional<std::string> copyText,
               std::optional<std::string> undoText, std::optional<int32_t> undoTargetPID,
               const std::string& undoTargetBundleID) override {
    // The HUD is recorded first and then forwarded to AppDelegate::showHUD, so the real panel is
    // built as well. Accent, level and the undo fields are forwarded but not kept.
    huds.push_back(HUDShown{title, subtitle, state, autoHide, copyText});
    AppDelegate::showHUD(title, subtitle, state, accent, level, autoHide, copyText, undoText, undoTargetPID,
                         undoTargetBundleID);
  }
  // The pasted case expects exactly one hide and no HUD, so each hide is counted.
  void hideHUD() override {
    ++hides;
    AppDelegate::hideHUD();
  }
  // Forwards to RecordingAppDelegate rather than AppDelegate, so the double's own status item
  // handling stays in place.
  void applyMenuBarSymbol(const std::shared_ptr<platform::app::StatusItem>& item, MenuBarState state) override {
    symbols.push_back(state);
    RecordingAppDelegate::applyMenuBarSymbol(item, state);
  }
  // Replaces the three background pass jobs with stubs that record the action and inputs and
  // return an empty completion, so no real pass runs. FinishRig calls this before any finish; a
  // test that clears the job map afterwards gets no pass at all.
  void installPassJobs() {
    for (const auto action : {BackgroundPolishAction::fallbackRescue, BackgroundPolishAction::finalizer,
                              BackgroundPolishAction::structure}) {
      // The action is captured by value so that each stub reports its own action after the loop
      // has moved on.
      localServices.backgroundPolishJobs[action] = [this, action](AppDelegate&, const BackgroundPolishInputs& inputs) {
        passesStarted.emplace_back(action, inputs);
        return BackgroundPolishCompletion{};
      };
    }
  }
  // Counts the double's recorded calls with this name; a name never called gives 0.
  size_t callCount(const std::string& name) const {
    size_t n = 0;
    for (const auto& c : calls) n += c.name == name;
    return n;
  }
  // Returns the arguments of the first matching call only, or an empty vector when there is none,
  // so a second call with other arguments is not seen here.
  std::vector<std::string> callArguments(const std::string& name) const {
    for (const auto& c : calls) {
      if (c.name == name) return c.arguments;
    }
    return {};
  }
};

// A DictationRig whose delegate is a FinishDelegate with stub pass jobs, so each finish can be
// inspected through the fakes and the recorded calls.
struct FinishRig : DictationRig {
  FinishRig() {
    d = make<FinishDelegate>();
    d->installPassJobs();
    // Starting with isTranscribing set lets the tests check that finish clears it in every
    // outcome.
    d->pipeline.isTranscribing = true;
  }
  // The PID and bundle ID match the app launched in the focused element test. The runID is the
  // first argument expected by retainAudioForDebugIfNeeded.
  ActiveRun run() const {
    ActiveRun r;
    r.runID = "20261213-010203-abcdef";
    r.audioURL = dataRoot() / "clip.wav";
    r.targetPID = 4242;
    r.targetBundleID = "com.example.editor";
    r.targetName = "Editor";
    return r;
  }
  // Parses each non-empty line of logs/history.jsonl. When no row was written the file does not
  // open, getline fails at once, and the result is empty. ordered_json keeps the keys in file
  // order.
  std::vector<ordered_json> historyRows() const {
    std::vector<ordered_json> rows;
    std::ifstream in(dataRoot() / "logs" / "history.jsonl");
    for (std::string line; std::getline(in, line);) {
      if (!line.empty()) rows.push_back(ordered_json::parse(line));
    }
    return rows;
  }
  std::shared_ptr<FinishDelegate> d;
};

// Text and raw text are the same and the route is an ordinary one. Cases change single fields
// afterwards to reach each outcome.
DictationPayload payloadWith(const std::string& text) {
  DictationPayload p;
  p.text = text;
  p.rawText = text;
  p.engine = "fake";
  p.processor = "none";
  p.route = "kestrow_inference";
  return p;
}

TEST(Finish, EveryOutcomeHasItsRowRetentionHUDNotificationAndSymbol) {
  struct Case {
    std::string name;
    std::optional<DictationPayload> payload;
    std::optional<std::string> error;
    PasteAttemptResult paste;
    std::map<std::string, std::string> env;
    // An empty retention means retainAudioForDebugIfNeeded must not be called at all.
    std::string status, errorType, retention;  // retention "": none
    std::string hudTitle, hudState;
    std::optional<double> hudHide;
    // nullopt means no notification may be delivered. Otherwise the suffix is appended to the app
    // name to give the expected title, e.g. appName + " paste skipped".
    std::optional<std::string> notification;  // title suffix
    std::string notificationText;
    MenuBarState symbol;
    bool cleanedUp;
  };
  // Empty text alone would be retryable. The silent-audio flag turns it into the mic-too-low
  // outcome instead.
  auto quiet = payloadWith("");
  quiet.quality["audio_probably_silent"] = true;
  auto blocked = payloadWith("ASR failure detected: model");
  auto noSpeech = payloadWith("[BLANK_AUDIO]");
  noSpeech.rawText = "[BLANK_AUDIO]";
  // Text came back, so not retryable, but the server skipped its fallback: the rescue is wanted.
  auto rescueWanted = payloadWith("half a sentence");
  rescueWanted.route = "fast_server_process_fallback_skipped";
  rescueWanted.fallbackReason = "truncated";
  // landed is a verified paste, doubtful an unverified one with its last flag set, and gone is
  // value-initialized, which the table pairs with the target-gone outcome.
  const PasteAttemptResult landed{true, PasteVerificationStatus::verified, false};
  const PasteAttemptResult doubtful{true, PasteVerificationStatus::unverified, true};
  const PasteAttemptResult gone{};
  // In this table only the two cases that carry an error string end on MenuBarState::recording;
  // every other case ends idle. In the error-only case the error text replaces "Unknown error" as
  // the notification body.
  const std::vector<Case> cases{
      {"no payload", std::nullopt, std::nullopt, landed, {}, "failed", "asr_error", "asr_error",
       "Transcription failed", "FAIL", 3.0, " transcription failed", "Unknown error", MenuBarState::idle, true},
      {"no payload with an error", std::nullopt, "server down", landed, {}, "failed", "asr_error", "asr_error",
       "Transcription failed", "FAIL", 3.0, " transcription failed", "server down", MenuBarState::recording, true},
      {"rescue wanted, switched off", rescueWanted, std::nullopt, landed, {{"PARLOWEN_HOTKEY_FALLBACK_RESCUE", "0"}},
       "blocked_low_quality", "fallback_rescue_unavailable", "fallback_rescue_unavailable", "Low quality capture",
       "SKIP", 2.5, std::nullopt, "", MenuBarState::idle, true},
      {"no speech, quiet microphone", quiet, std::nullopt, landed, {}, "no_speech", "mic_input_too_low", "no_speech",
       "Mic input too low", "SKIP", 2.5, " mic input too low", "Nothing pasted.", MenuBarState::idle, true},
      {"no speech", noSpeech, std::nullopt, landed, {}, "no_speech", "blank_or_no_speech", "no_speech",
       "No speech detected", "SKIP", 2.5, " heard no speech", "Nothing pasted.", MenuBarState::idle, true},
      {"blocked", blocked, std::nullopt, landed, {}, "blocked_low_quality", "low_quality_transcript", "low_quality",
       "Low quality capture", "SKIP", 2.5, std::nullopt, "", MenuBarState::idle, true},
      {"pasted", payloadWith("hello there my friends of the world"), std::nullopt, landed, {}, "paste_attempted", "",
       "", "", "", std::nullopt, std::nullopt, "", MenuBarState::idle, true},
      {"posted but in doubt", payloadWith("hello there my friends of the world"), std::nullopt, doubtful, {},
       "copy_fallback", "paste_unverified", "paste_unverified", "hello there my friends of the world", "COPY", 8.0,
       std::nullopt, "", MenuBarState::idle, true},
      {"target gone", payloadWith("hello there my friends of the world"), "stream incomplete", gone, {},
       "copy_fallback", "paste_target_error", "paste_target_error", "hello there my friends of the world", "COPY",
       8.0, " paste skipped", "The original target app was no longer available.", MenuBarState::recording, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rig per case keeps the history file, the call records and the HUD list from carrying
    // over between outcomes.
    FinishRig rig;
    // The environment is set before finish runs so that finish sees the switches.
    for (const auto& [k, v] : c.env) rig.fakes.environment->set(k, v);
    rig.d->localServices.backgroundPolishJobs.clear();  // no pass starts after a paste here
    rig.d->pasteResult = c.paste;
    // A retained path is given so the retention call has a destination whatever the case.
    rig.d->retainedAudio = rig.dataRoot() / "kept.wav";
    const auto t0 = rig.fakes.loop->clock().now();
    // Recognition is given as starting at t0 and ending one second later.
    rig.d->finish(rig.run(), t0, PassResult{c.payload, c.error, t0, t0 + std::chrono::seconds(1)});

    const auto rows = rig.historyRows();
    // Every outcome in this table writes exactly one history row.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0]["status"], c.status);
    // value with a default treats a missing error_type as empty, which is what the pasted case
    // expects.
    EXPECT_EQ(rows[0].value("error_type", ""), c.errorType);
    if (c.retention.empty()) {
      EXPECT_EQ(rig.d->callCount("retainAudioForDebugIfNeeded"), 0u);
    } else {
      EXPECT_EQ(rig.d->callArguments("retainAudioForDebugIfNeeded"),
                (std::vector<std::string>{rig.run().runID, c.retention}));
    }
    // An empty expected title marks the pasted case, where no HUD is shown and the HUD is hidden
    // once.
    if (c.hudTitle.empty()) {
      EXPECT_TRUE(rig.d->huds.empty());
      EXPECT_EQ(rig.d->hides, 1);
    } else {
      ASSERT_FALSE(rig.d->huds.empty());
      EXPECT_EQ(rig.d->huds.back().title, c.hudTitle);
      EXPECT_EQ(rig.d->huds.back().state, c.hudState);
      EXPECT_EQ(rig.d->huds.back().autoHide, c.hudHide);
      // A COPY HUD carries the payload text as its copy text, so the user can still paste it by
      // hand.
      if (c.hudState == "COPY") {
        EXPECT_EQ(rig.d->huds.back().copyText, c.payload->text);
      }
    }
    const auto sent = rig.fakes.notifier->delivered();
    if (c.notification) {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].first, rig.d->globals().appName + *c.notification);
      EXPECT_EQ(sent[0].second, c.notificationText);
    } else {
      EXPECT_TRUE(sent.empty());
    }
    ASSERT_FALSE(rig.d->symbols.empty());
    EXPECT_EQ(rig.d->symbols.back(), c.symbol);
    EXPECT_FALSE(rig.d->pipeline.isTranscribing);
    // cleanedUp is true in every case here, so the clip is cleaned up exactly once in each
    // outcome.
    EXPECT_EQ(rig.d->callCount("cleanupAudioIfNeeded"), c.cleanedUp ? 1u : 0u);
    EXPECT_EQ(rig.d->callCount("stopSlowProcessingFeedback"), 1u);
    // A paste is attempted only for paste_attempted and copy_fallback; copy_fallback still calls
    // pasteWithResult because it follows a paste that did not land.
    EXPECT_EQ(rig.d->callCount("pasteWithResult"), c.status == "paste_attempted" || c.status == "copy_fallback" ? 1u : 0u);
  }
}

// An empty text with no error and no silence flag counts as retryable. finish then starts the
// rescue, or the finalizer when the rescue is switched off, and writes no row itself. With both
// switched off it falls back to showing HUDs and writing a row.
TEST(Finish, ARetryableEmptyResultGoesToTheRescueOrTheFinalizerInsteadOfAPaste) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::optional<BackgroundPolishAction> started;
    std::string lastHUD;
  };
  const std::vector<Case> cases{
      {"rescue", {}, BackgroundPolishAction::fallbackRescue, "Trying local rescue path."},
      {"finalizer when the rescue is off", {{"PARLOWEN_HOTKEY_FALLBACK_RESCUE", "0"}}, BackgroundPolishAction::finalizer,
       "Trying local rescue path."},
      {"neither", {{"PARLOWEN_HOTKEY_FALLBACK_RESCUE", "0"}, {"PARLOWEN_HOTKEY_FINALIZER", "0"}}, std::nullopt,
       "Nothing pasted. The clip is in history."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FinishRig rig;
    for (const auto& [k, v] : c.env) rig.fakes.environment->set(k, v);
    const auto t0 = rig.fakes.loop->clock().now();
    const auto end = t0 + std::chrono::seconds(2);
    // Recognition ends two seconds after t0; that end time is what the started pass receives as
    // pasteEndedAt.
    rig.d->finish(rig.run(), t0, PassResult{payloadWith(""), std::nullopt, t0, end});
    // In all three cases the first HUD announces the rescue with an 8-second hide, before finish
    // knows which pass, if any, will run.
    EXPECT_EQ(rig.d->huds.front().subtitle, "Trying local rescue path.");
    EXPECT_EQ(rig.d->huds.front().autoHide, 8.0);
    EXPECT_EQ(rig.d->callCount("pasteWithResult"), 0u);
    EXPECT_FALSE(rig.d->pipeline.isTranscribing);
    if (c.started) {
      ASSERT_EQ(rig.d->passesStarted.size(), 1u);
      EXPECT_EQ(rig.d->passesStarted[0].first, *c.started);
      const auto& inputs = rig.d->passesStarted[0].second;
      EXPECT_FALSE(inputs.draftWasPasted);
      EXPECT_FALSE(inputs.draftPasteKeystrokePosted);
      EXPECT_EQ(inputs.pasteEndedAt, end) << "the recognition end stands for the paste end";
      // isFinalizing is set while a pass owns the run, and the row and the cleanup are left to
      // that pass.
      EXPECT_TRUE(rig.d->localServices.isFinalizing);
      EXPECT_TRUE(rig.historyRows().empty()) << "the pass writes the row";
      EXPECT_EQ(rig.d->callCount("cleanupAudioIfNeeded"), 0u) << "the pass needs the clip";
      // Only the finalizer is pinned to a single HUD; the rescue branch does not check the HUD
      // count.
      if (*c.started == BackgroundPolishAction::finalizer) {
        EXPECT_EQ(rig.d->huds.size(), 1u) << "the Working HUD stays";
      }
    } else {
      EXPECT_TRUE(rig.d->passesStarted.empty());
      // When no pass may run, a second HUD follows the first and the last one ends the run; the
      // row then records that the rescue was unavailable.
      EXPECT_EQ(rig.d->huds[1].subtitle, "Running full local pass.");
      EXPECT_EQ(rig.d->huds.back().subtitle, c.lastHUD);
      EXPECT_EQ(rig.historyRows().at(0)["error_type"], "fallback_rescue_unavailable");
    }
  }
}

TEST(Finish, APastedDraftHandsTheFocusedElementOnAndKeepsTheClipForAStartedPass) {
  FinishRig rig;
  auto app = rig.fakes.desktop->launch(4242, "com.example.editor", "Editor");
  auto field = app->addField("");
  rig.fakes.desktop->bringToFront(app);
  // The element comes from the fake accessibility layer once the editor is frontmost, so finish
  // has a real focused element to cache.
  rig.d->focusedElement = rig.fakes.desktop->accessibility().focusedElement().value;
  rig.d->pasteResult = PasteAttemptResult{true, PasteVerificationStatus::verified, false};
  ActiveRun run = rig.run();
  run.focusedElement = rig.d->focusedElement;
  // A text the structure pass wants: it starts and keeps the clip.
  const std::string text = "so um i think we should meet tomorrow and discuss it";
  const auto t0 = rig.fakes.loop->clock().now();
  // Start and end are the same instant, since recognition timing plays no part in this test.
  rig.d->finish(run, t0, PassResult{payloadWith(text), std::nullopt, t0, t0});
  EXPECT_EQ(rig.d->pipeline.latestTranscript, text);
  EXPECT_EQ(rig.d->pipeline.learnPastedText, text);
  EXPECT_EQ(rig.d->callCount("playPasteDoneSound"), 1u);
  // The event list is scanned to the end, so the last post_paste_focus_cached event decides the
  // result.
  const auto cached = rig.d->events;
  bool focusEvent = false;
  for (const auto& [name, fields] : cached) {
    if (name == "post_paste_focus_cached") focusEvent = std::get<bool>(fields.at("available"));
  }
  EXPECT_TRUE(focusEvent);
  // Whether the structure pass starts is left to its own policy, so both outcomes are checked. A
  // started pass receives the pasted flags and the focused element and keeps the clip; otherwise
  // the clip is cleaned up once.
  if (!rig.d->passesStarted.empty()) {
    EXPECT_TRUE(rig.d->passesStarted[0].second.draftWasPasted);
    EXPECT_TRUE(rig.d->passesStarted[0].second.draftPasteKeystrokePosted);
    EXPECT_EQ(rig.d->passesStarted[0].second.run.focusedElement, rig.d->focusedElement);
    EXPECT_EQ(rig.d->callCount("cleanupAudioIfNeeded"), 0u);
  } else {
    EXPECT_EQ(rig.d->callCount("cleanupAudioIfNeeded"), 1u);
  }
}

TEST(Finish, ADualLanguageRouteIsMarkedEvenWhenNothingIsPasted) {
  FinishRig rig;
  auto p = payloadWith("[BLANK_AUDIO]");
  p.route = "hindi_polish";
  const auto t0 = rig.fakes.loop->clock().now();
  rig.d->finish(rig.run(), t0, PassResult{p, std::nullopt, t0, t0});
  // Confirms the premise first: the policy must treat this route as dual-language, or the flag
  // check below would test nothing.
  ASSERT_TRUE(HUDSignalStylePolicy::isDualLanguageRoute("hindi_polish"));
  // The flag is set from the route even though the blank-audio text leads to the no-speech HUD
  // rather than a paste.
  EXPECT_TRUE(rig.d->shell.hudDualLanguageRoute);
  EXPECT_EQ(rig.d->huds.back().title, "No speech detected");
}

}  // namespace finish_tests

/*
 * Drives `startBackgroundPolishIfNeeded`, which walks `BackgroundPolishPolicy::defaultOrder` and
 * starts the first kind that is switched on, has a job installed and passes its gate. The order
 * shown is Hindi polish, fallback rescue, structure, term polish, second pass, then finalizer.
 * `SelectionDelegate` records events, menu-bar symbols and HUDs instead of showing them.
 * `SelectionRig` installs a fake job for every kind; each job logs a `JobRecord` and returns a
 * completion that marks the record done and clears `isFinalizing`. A start sets `isFinalizing`.
 * The job runs on the immediate utility queue, but its completion waits until the fake main loop
 * runs. The paste-done sound checks at the end use a plain history rig.
 */
#include "HistoryFixtures.hpp"

#include "Platform/Audio/AudioFile.hpp"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace parlowen;
using parlowen::testing::HistoryRig;
using parlowen::testing::historyInstant;
using platform::Json;
using Action = BackgroundPolishAction;

namespace {

// Inherits the real deciders and replaces only the user-visible side effects with recorders that
// the checks read back.
class SelectionDelegate : public AppDelegate {
 public:
  using AppDelegate::AppDelegate;
  std::vector<std::pair<std::string, EventFields>> events;
  std::vector<std::string> symbols;
  std::vector<Action> huds;

  void appendNativeEvent(const std::string& event, const EventFields& fields) override {
    events.emplace_back(event, fields);
  }
  void applyMenuBarSymbol(const std::shared_ptr<platform::app::StatusItem>&, MenuBarState state) override {
    // Any state other than processing or idle is recorded as "recording".
    symbols.push_back(state == MenuBarState::processing ? "processing" : state == MenuBarState::idle ? "idle" : "recording");
  }
  void showBackgroundPolishHUD(BackgroundPolishAction action, const ActiveRun&) override { huds.push_back(action); }
  // Returns the fields of every event with this name, in the order they were appended.
  std::vector<EventFields> eventsNamed(const std::string& name) const {
    std::vector<EventFields> out;
    for (const auto& [n, f] : events)
      if (n == name) out.push_back(f);
    return out;
  }
};

/// What one recording job saw, and where its completion ran.
struct JobRecord {
  Action action;
  AppDelegate::BackgroundPolishInputs inputs;
  // Set only once the returned completion has run on the main loop.
  bool completed = false;
};

struct SelectionRig : HistoryRig {
  std::shared_ptr<SelectionDelegate> make() {
    // Also stores the delegate in the rig, then overwrites its job table with the fake jobs.
    auto made = std::make_shared<SelectionDelegate>(services, makeAppGlobals(services), project);
    delegate = made;
    // One fake job per kind in the default order. Removing one from `backgroundPolishJobs` makes
    // the walk skip that kind.
    for (const auto action : BackgroundPolishPolicy::defaultOrder) {
      made->localServices.backgroundPolishJobs[action] = [this, action](AppDelegate&,
                                                                       const AppDelegate::BackgroundPolishInputs& in) {
        jobs.push_back(JobRecord{action, in, false});
        // The completion captures an index rather than a reference, because later `push_back`
        // calls can reallocate `jobs`. Clearing `jobs` before a pending completion runs would
        // leave that index dangling.
        const size_t index = jobs.size() - 1;
        return AppDelegate::BackgroundPolishCompletion([this, index](AppDelegate& d) {
          jobs[index].completed = true;
          d.localServices.isFinalizing = false;
        });
      };
    }
    return made;
  }
  std::vector<JobRecord> jobs;
};

/// A draft that every gate but Hindi polish's passes: a fallback the server
/// skipped with a reason, a learned alias, a rewrite that changes the text.
DictationPayload everyGateDraft() {
  DictationPayload payload;
  payload.text = "it was okay. But we still need to check the cooper netties logs";
  payload.rawText = payload.text;
  payload.route = "fast_server_process_fallback_skipped";
  payload.fallbackReason = "timeout";
  payload.processor = "local";
  return payload;
}

// The run ID here reappears in the expected event fields, so the two must change together.
ActiveRun selectionRun(const fs::path& audio) {
  ActiveRun run;
  run.runID = "20260301-090500-SEL001";
  run.audioURL = audio;
  run.targetPID = 77;
  run.targetBundleID = "org.example.editor";
  run.targetName = "Editor";
  run.startedAt = historyInstant(0);
  return run;
}

// One term whose alias, "cooper netties", occurs in the draft text. Without this file the
// term-polish gate has nothing to replace.
void writeKubernetes(const HistoryRig& rig) {
  fs::create_directories(rig.project / "config");
  std::ofstream(rig.project / "config" / "dictionary.json")
      << Json{{"terms", Json::array({{{"canonical", "Kubernetes"}, {"aliases", {"cooper netties"}}}})}}.dump();
}

// The two instants become the job's `audioSavedAt` and `pasteEndedAt`. The first `true` is
// reported as `draftWasPasted` and the last as `draftPasteKeystrokePosted`. `after` is passed
// through, and the result tells whether any job started.
bool select(SelectionDelegate& d, const ActiveRun& run, const DictationPayload& draft,
            std::optional<Action> after = std::nullopt) {
  return d.startBackgroundPolishIfNeeded(run, draft, historyInstant(2), historyInstant(3), true, after, true);
}

}  // namespace

// Switches accumulate: a single rig is shared by all rows, so each row adds one more "0" on top of
// the earlier ones. AUDIO_RISK_ALL makes the Hindi gate pass. HUDs appear only for Hindi polish,
// fallback rescue and structure. The second-pass start is announced quietly with its reason, and
// term polish and the finalizer start with neither a HUD nor an event.
TEST(PassSelection, WalkOrderAnnouncementsSymbolsAndHandOver) {
  // Each row switches one more kind off; the first kind still on starts.
  const struct {
    const char* switchOff;  // switched off before this row, nullptr: none
    std::optional<Action> started;
    std::vector<Action> huds;
    std::optional<std::string> quietReason;
  } rows[] = {
      {nullptr, Action::hindiPolish, {Action::hindiPolish}, std::nullopt},
      {"PARLOWEN_HOTKEY_HINDI_POLISH", Action::fallbackRescue, {Action::fallbackRescue}, std::nullopt},
      {"PARLOWEN_HOTKEY_FALLBACK_RESCUE", Action::structure, {Action::structure}, std::nullopt},
      {"PARLOWEN_HOTKEY_STRUCTURE", Action::termPolish, {}, std::nullopt},
      {"PARLOWEN_HOTKEY_TERM_POLISH", Action::processSecondPass, {}, "speculative_hindi_risk_probe"},
      {"PARLOWEN_HOTKEY_PROCESS_SECOND_PASS", Action::finalizer, {}, std::nullopt},
      {"PARLOWEN_HOTKEY_FINALIZER", std::nullopt, {}, std::nullopt},
  };
  SelectionRig rig;
  writeKubernetes(rig);
  rig.fakes.environment->set("PARLOWEN_HOTKEY_HINDI_POLISH_AUDIO_RISK_ALL", "1");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.switchOff ? row.switchOff : "every switch on");
    if (row.switchOff) rig.fakes.environment->set(row.switchOff, "0");
    // The shared rig keeps its job log across rows, so the log is cleared. A new delegate is also
    // made, which resets the recorded HUDs, events and symbols.
    rig.jobs.clear();
    auto d = rig.make();
    const ActiveRun run = selectionRun(rig.data / "missing.wav");
    const bool started = select(*d, run, everyGateDraft());
    EXPECT_EQ(started, row.started.has_value());
    EXPECT_EQ(d->huds, row.huds);
    const auto quiet = d->eventsNamed("background_polish_started");
    if (row.quietReason) {
      ASSERT_EQ(quiet.size(), 1u);
      EXPECT_EQ(quiet[0], (EventFields{{"run_id", run.runID},
                                       {"action", std::string("processSecondPass")},
                                       {"visible", false},
                                       {"reason", *row.quietReason}}));
    } else {
      EXPECT_TRUE(quiet.empty());
    }
    if (!row.started) {
      EXPECT_TRUE(rig.jobs.empty());
      EXPECT_FALSE(d->localServices.isFinalizing) << "a walk that starts nothing changes nothing";
      EXPECT_TRUE(d->symbols.empty());
      continue;
    }
    EXPECT_TRUE(d->localServices.isFinalizing);
    // Every start seen here shows the processing symbol, the quiet second-pass start included. The
    // speculative Hindi start further down is the exception.
    EXPECT_EQ(d->symbols, std::vector<std::string>{"processing"});
    ASSERT_EQ(rig.jobs.size(), 1u) << "the job ran on the (immediate) utility queue";
    const auto& job = rig.jobs[0];
    EXPECT_EQ(job.action, *row.started);
    EXPECT_EQ(job.inputs.run, run);
    EXPECT_EQ(job.inputs.draftPayload, everyGateDraft());
    EXPECT_EQ(job.inputs.audioSavedAt, historyInstant(2));
    EXPECT_EQ(job.inputs.pasteEndedAt, historyInstant(3));
    EXPECT_TRUE(job.inputs.draftWasPasted);
    EXPECT_TRUE(job.inputs.draftPasteKeystrokePosted);
    // `force` is set only when Hindi polish starts, here because AUDIO_RISK_ALL is on.
    EXPECT_EQ(job.inputs.force, *row.started == Action::hindiPolish);
    EXPECT_FALSE(job.completed) << "the completion waits for the main loop";
    // Running the loop delivers the completion, which marks the job done and clears
    // `isFinalizing`.
    rig.fakes.loop->runUntilIdle();
    EXPECT_TRUE(rig.jobs[0].completed);
    EXPECT_FALSE(d->localServices.isFinalizing);
  }
}

// Passing a kind as `after` resumes the walk at the next kind. After Hindi polish, fallback rescue
// starts and no Hindi decision is logged. After the finalizer, the last kind, nothing is left to
// start.
TEST(PassSelection, AfterHindiPolishTheLadderIsNotRun) {
  SelectionRig rig;
  writeKubernetes(rig);
  auto d = rig.make();
  EXPECT_TRUE(select(*d, selectionRun(rig.data / "missing.wav"), everyGateDraft(), Action::hindiPolish));
  ASSERT_EQ(rig.jobs.size(), 1u);
  EXPECT_EQ(rig.jobs[0].action, Action::fallbackRescue);
  EXPECT_TRUE(d->eventsNamed("background_hindi_polish_decision").empty());
  rig.jobs.clear();
  EXPECT_FALSE(select(*d, selectionRun(rig.data / "missing.wav"), everyGateDraft(), Action::finalizer));
  EXPECT_TRUE(rig.jobs.empty());
}

// Each case leaves only Hindi polish switched on and expects one skip decision with its reason.
// The pre-paste router route is checked before the on/off switch, and "no" counts as off. A string
// `hindi_risk` is reported as `quality_hindi_risk` false. `audio_seconds` is null when the clip
// cannot be read.
TEST(PassSelection, HindiSkipReasonsAndTheirFields) {
  const fs::path clipName = "clip.wav";
  const struct {
    const char* what;
    std::string text;
    std::string route;
    std::vector<std::pair<const char*, const char*>> environment;
    bool readableAudio;
    const char* reason;
  } cases[] = {
      {"handled before the paste, even switched off", "a long enough english draft", "hindi_preflight_oriserve_apex",
       {{"PARLOWEN_HOTKEY_HINDI_POLISH", "0"}}, true, "pre_paste_hindi_router_handled"},
      {"switched off", "a long enough english draft", "cli", {{"PARLOWEN_HOTKEY_HINDI_POLISH", "no"}}, true,
       "flag_disabled"},
      {"two words", "ship it", "cli", {}, false, "too_short_text"},
      {"no risk, unreadable audio", "a long enough english draft", "cli", {}, false, "no_draft_or_audio_risk"},
      {"no risk, a detector switched off", "a long enough english draft", "fast_server_native",
       {{"PARLOWEN_HOTKEY_HINDI_POLISH_AUDIO_RISK_DETECTOR", "0"},
        {"PARLOWEN_HOTKEY_HINDI_POLISH_AUDIO_RISK_MAX_SECONDS", "30"}},
       true, "no_draft_or_audio_risk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SelectionRig rig;
    for (const auto& [name, value] : c.environment) rig.fakes.environment->set(name, value);
    // Only Hindi polish can start here.
    for (const char* other : {"PARLOWEN_HOTKEY_FALLBACK_RESCUE", "PARLOWEN_HOTKEY_STRUCTURE",
                              "PARLOWEN_HOTKEY_TERM_POLISH", "PARLOWEN_HOTKEY_PROCESS_SECOND_PASS",
                              "PARLOWEN_HOTKEY_FINALIZER"}) {
      rig.fakes.environment->set(other, "0");
    }
    const fs::path audio = rig.data / clipName;
    if (c.readableAudio) {
      platform::audio::AudioFileWriter writer(audio, platform::audio::AudioFileType::wav,
                                              platform::audio::AudioFileEncoding::pcm16, 16000, 1);
      // 8000 samples at 16 kHz is the 0.5 s expected in `audio_seconds`.
      const std::vector<float> samples(8000, 0.1f);
      writer.write(samples.data(), samples.size());
    } else {
      std::ofstream(audio) << "not audio";
    }
    auto d = rig.make();
    DictationPayload draft;
    draft.text = c.text;
    draft.route = c.route;
    draft.quality = {{"hindi_risk", "yes"}};
    EXPECT_FALSE(select(*d, selectionRun(audio), draft));
    const auto decisions = d->eventsNamed("background_hindi_polish_decision");
    ASSERT_EQ(decisions.size(), 1u);
    const EventFields expected = {
        {"run_id", std::string("20260301-090500-SEL001")},
        {"decision", std::string("skip")},
        {"reason", std::string(c.reason)},
        {"route", c.route},
        {"draft_words", wordCount(c.text)},
        {"audio_seconds", c.readableAudio ? EventFieldValue(0.5) : EventFieldValue(nullptr)},
        {"quality_hindi_risk", false},
        {"audio_risk_detector", d->envFlag("PARLOWEN_HOTKEY_HINDI_POLISH_AUDIO_RISK_DETECTOR", true)},
        {"audio_risk_max_seconds", d->hindiPolishAudioRiskMaxSeconds()},
    };
    EXPECT_EQ(decisions[0], expected);
    EXPECT_TRUE(rig.jobs.empty());
    EXPECT_FALSE(d->localServices.isFinalizing);
  }
}

// Under default settings, a fast-server draft with no other risk starts Hindi polish as a probe,
// even with a missing clip. It is unforced and gets no HUD and no menu-bar symbol. Its only sign
// is a quiet started event, yet `isFinalizing` is still set.
TEST(PassSelection, SpeculativeHindiStartIsQuiet) {
  SelectionRig rig;
  auto d = rig.make();
  DictationPayload draft;
  draft.text = "we should ship the build today";
  draft.route = "fast_server_native";
  const ActiveRun run = selectionRun(rig.data / "missing.wav");
  EXPECT_TRUE(select(*d, run, draft));
  ASSERT_EQ(rig.jobs.size(), 1u);
  EXPECT_EQ(rig.jobs[0].action, Action::hindiPolish);
  EXPECT_FALSE(rig.jobs[0].inputs.force);
  EXPECT_TRUE(d->huds.empty());
  EXPECT_TRUE(d->symbols.empty()) << "no menu-bar symbol for the speculative start";
  EXPECT_TRUE(d->localServices.isFinalizing);
  EXPECT_EQ(d->eventsNamed("background_polish_started"),
            (std::vector<EventFields>{{{"run_id", run.runID},
                                       {"action", std::string("hindiPolish")},
                                       {"visible", false},
                                       {"reason", std::string("speculative_audio_risk_probe")}}}));
}

// When STRUCTURE is set, it decides alone ("1" beats LIGHT_POLISH "0", "0" beats LIGHT_POLISH
// "1"). When it is unset, LIGHT_POLISH decides, and with both unset structure runs.
TEST(PassSelection, StructureAndLightPolishSwitches) {
  const struct {
    std::optional<std::string> structure, lightPolish;
    bool started;
  } cases[] = {{std::nullopt, std::nullopt, true}, {std::nullopt, "0", false}, {"1", "0", true},
               {"0", "1", false},                 {std::nullopt, "1", true}};
  for (const auto& c : cases) {
    SelectionRig rig;
    for (const char* other : {"PARLOWEN_HOTKEY_HINDI_POLISH", "PARLOWEN_HOTKEY_FALLBACK_RESCUE",
                              "PARLOWEN_HOTKEY_TERM_POLISH", "PARLOWEN_HOTKEY_PROCESS_SECOND_PASS",
                              "PARLOWEN_HOTKEY_FINALIZER"}) {
      rig.fakes.environment->set(other, "0");
    }
    if (c.structure) rig.fakes.environment->set("PARLOWEN_HOTKEY_STRUCTURE", *c.structure);
    if (c.lightPolish) rig.fakes.environment->set("PARLOWEN_HOTKEY_LIGHT_POLISH", *c.lightPolish);
    auto d = rig.make();
    EXPECT_EQ(select(*d, selectionRun(rig.data / "missing.wav"), everyGateDraft()), c.started)
        << c.structure.value_or("-") << " " << c.lightPolish.value_or("-");
  }
  // A user-defaults switch counts when the environment has none.
  SelectionRig rig;
  for (const char* other : {"PARLOWEN_HOTKEY_HINDI_POLISH", "PARLOWEN_HOTKEY_FALLBACK_RESCUE",
                            "PARLOWEN_HOTKEY_TERM_POLISH", "PARLOWEN_HOTKEY_PROCESS_SECOND_PASS",
                            "PARLOWEN_HOTKEY_FINALIZER"}) {
    rig.fakes.environment->set(other, "0");
  }
  // With no environment value, a boolean in the user defaults turns structure off.
  rig.fakes.settings->setBool("PARLOWEN_HOTKEY_STRUCTURE", false);
  EXPECT_FALSE(select(*rig.make(), selectionRun(rig.data / "missing.wav"), everyGateDraft()));
}

// Term polish starts only when an alias occurs and the canonical term does not. A Hinglish marker
// word blocks it, and so does blank text.
TEST(PassSelection, TermPolishGate) {
  const struct {
    const char* text;
    bool started;
  } cases[] = {{"we still run it on cooper netties today", true},
               {"yaar we still run it on cooper netties today", false},
               {"we still run it on kubernetes today", false},
               {"   ", false}};
  for (const auto& c : cases) {
    SelectionRig rig;
    writeKubernetes(rig);
    for (const char* other : {"PARLOWEN_HOTKEY_HINDI_POLISH", "PARLOWEN_HOTKEY_FALLBACK_RESCUE",
                              "PARLOWEN_HOTKEY_STRUCTURE", "PARLOWEN_HOTKEY_PROCESS_SECOND_PASS",
                              "PARLOWEN_HOTKEY_FINALIZER"}) {
      rig.fakes.environment->set(other, "0");
    }
    auto d = rig.make();
    DictationPayload draft;
    draft.text = c.text;
    EXPECT_EQ(select(*d, selectionRun(rig.data / "missing.wav"), draft), c.started) << c.text;
  }
}

// Hindi polish would pass its gate here, but it has no job. No Hindi decision event is logged, so
// the walk checks for a job before it evaluates that gate.
TEST(PassSelection, AKindWithoutAJobNeverStarts) {
  SelectionRig rig;
  writeKubernetes(rig);
  rig.fakes.environment->set("PARLOWEN_HOTKEY_HINDI_POLISH_AUDIO_RISK_ALL", "1");
  auto d = rig.make();
  d->localServices.backgroundPolishJobs.erase(Action::hindiPolish);
  d->localServices.backgroundPolishJobs.erase(Action::fallbackRescue);
  EXPECT_TRUE(select(*d, selectionRun(rig.data / "missing.wav"), everyGateDraft()));
  ASSERT_EQ(rig.jobs.size(), 1u);
  EXPECT_EQ(rig.jobs[0].action, Action::structure);
  EXPECT_TRUE(d->eventsNamed("background_hindi_polish_decision").empty());
}

// "Pop" is played although "Glass" comes first in the available list, so the choice follows the
// delegate's own preference order. Each call plays once at volume 0.32. With no sounds available,
// each call beeps instead. SUCCESS_SOUND=0 silences both.
TEST(PasteDoneSound, FirstAvailableSoundBeepOrNothing) {
  {
    HistoryRig rig;
    rig.fakes.sounds->available = {"Glass", "Pop"};
    auto d = rig.makeHistory();
    d->playPasteDoneSound();
    d->playPasteDoneSound();
    ASSERT_EQ(rig.fakes.sounds->plays.size(), 2u);
    EXPECT_EQ(rig.fakes.sounds->plays[0].name, "Pop");
    EXPECT_FLOAT_EQ(rig.fakes.sounds->plays[0].volume, 0.32f);
    EXPECT_EQ(rig.fakes.sounds->beeps, 0);
  }
  {
    HistoryRig rig;
    auto d = rig.makeHistory();
    d->playPasteDoneSound();
    d->playPasteDoneSound();
    EXPECT_EQ(rig.fakes.sounds->beeps, 2);
    EXPECT_TRUE(rig.fakes.sounds->plays.empty());
  }
  {
    HistoryRig rig;
    rig.fakes.sounds->available = {"Tink"};
    rig.fakes.environment->set("PARLOWEN_HOTKEY_SUCCESS_SOUND", "0");
    auto d = rig.makeHistory();
    d->playPasteDoneSound();
    EXPECT_TRUE(rig.fakes.sounds->plays.empty());
    EXPECT_EQ(rig.fakes.sounds->beeps, 0);
  }
}

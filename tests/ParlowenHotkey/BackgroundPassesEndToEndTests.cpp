// The background passes driven through a dictation: finishing pastes the
// draft into a text field of the fake desktop, the pass runs on the fake
// local runtime (its tool and its server, real children, rendered tone
// words), and its result reaches the field only through the real safe
// replacement. Worker queues are held so the user can act between the paste
// and the pass.

#include "DictationFixtures.hpp"

#include "ParlowenHotkey/KestrowRoutes.hpp"
#include "ParlowenHotkeyCore/FriendlyRewritePolicy.hpp"
#include "Platform/AppFakes/FakeDesktop.hpp"
#include "Platform/System/ChildProcesses.hpp"
#include "tests/support/runtime/FakeRuntime.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace passes_e2e {

namespace fs = std::filesystem;
using namespace parlowen;
using nlohmann::ordered_json;
using parlowen::testing::HalfwayRandom;
using parlowen::testing::RecordingAppDelegate;
using platform::app::fake::FakeApplication;
using platform::app::fake::FakeServices;
using platform::app::fake::FakeTextField;
using platform::app::fake::PasteBehaviour;
using platform::app::fake::WorkerMode;

/// The recording double with finishing, the paste, the focused element, the
/// undo keystroke, the clean-up, the HUD and the server client given their
/// real bodies; HUDs and requests are also noted.
class EndToEndDelegate : public RecordingAppDelegate {
 public:
  using RecordingAppDelegate::RecordingAppDelegate;
  // What each HUD showed, for checks on the last state and its copy or undo offer.
  struct HUDShown {
    std::string title, state;
    std::optional<std::string> copyText, undoText;
  };
  std::vector<HUDShown> huds;
  // Number of hideHUD calls.
  int hides = 0;
  struct Request {
    std::string path;
    double timeout;
  };
  // Path and timeout of every request to the local server, in order.
  std::vector<Request> requests;

  // These overrides skip the recording double and run AppDelegate's own bodies, so finishing,
  // pasting, the focus lookup, the undo keystroke and audio retention act on the fake desktop.
  void finish(const ActiveRun& run, platform::WallClock::time_point audioSavedAt, const PassResult& result) override {
    AppDelegate::finish(run, audioSavedAt, result);
  }
  PasteAttemptResult pasteWithResult(const std::string& text, std::optional<int32_t> targetPID,
                                     const std::string& targetBundleID, const std::string& runID) override {
    return AppDelegate::pasteWithResult(text, targetPID, targetBundleID, runID);
  }
  std::optional<platform::app::AccessibilityElement> focusedTextElement() override {
    return AppDelegate::focusedTextElement();
  }
  bool sendCommandZ(std::optional<int32_t> targetPID, const std::string& targetBundleID) override {
    return AppDelegate::sendCommandZ(targetPID, targetBundleID);
  }
  void cleanupAudioIfNeeded(const fs::path& audioURL) override {
    // Recorded first so the call appears in `calls`, then really performed, so whether the clip
    // still exists shows the outcome.
    RecordingAppDelegate::cleanupAudioIfNeeded(audioURL);
    AppDelegate::cleanupAudioIfNeeded(audioURL);
  }
  std::optional<fs::path> retainAudioForDebugIfNeeded(const ActiveRun& run, const std::string& reason) override {
    return AppDelegate::retainAudioForDebugIfNeeded(run, reason);
  }
  void showHUD(const std::string& title, const std::string& subtitle, const std::string& state,
               const platform::app::Color& accent, std::optional<double> level, std::optional<double> autoHide,
               std::optional<std::string> copyText, std::optional<std::string> undoText,
               std::optional<int32_t> undoTargetPID, const std::string& undoTargetBundleID) override {
    // Noted before the real HUD is shown.
    huds.push_back(HUDShown{title, state, copyText, undoText});
    AppDelegate::showHUD(title, subtitle, state, accent, level, autoHide, copyText, undoText, undoTargetPID,
                         undoTargetBundleID);
  }
  void hideHUD() override {
    ++hides;
    AppDelegate::hideHUD();
  }
  /// Events with list fields join the flat ones, their fields as JSON text.
  void appendNativeEventJSON(const std::string& event, const platform::Json& fields) override {
    // Only the flat form is kept, with the whole JSON dumped into one "json" field.
    events.emplace_back(event, EventFields{{"json", fields.dump()}});
  }
  KestrowJSONResult postKestrowJSON(const std::string& path, const platform::Json& body, double timeout) override {
    // Noted before forwarding, so a request that fails is still counted.
    requests.push_back(Request{path, timeout});
    return AppDelegate::postKestrowJSON(path, body, timeout);
  }

  size_t callCount(const std::string& name) const {
    size_t n = 0;
    // Each matching name adds one, since the comparison converts to 0 or 1.
    for (const auto& c : calls) n += c.name == name;
    return n;
  }
  std::vector<std::string> eventNames() const {
    std::vector<std::string> out;
    for (const auto& [name, fields] : events) out.push_back(name);
    return out;
  }
  // Searches from the newest event, so a name logged twice gives its latest fields; null when the
  // name was never logged.
  const EventFields* lastEvent(const std::string& name) const {
    for (auto it = events.rbegin(); it != events.rend(); ++it) {
      if (it->first == name) return &it->second;
    }
    return nullptr;
  }
};

std::string fieldText(const EventFields& fields, const std::string& key) {
  const auto it = fields.find(key);
  return it != fields.end() && std::holds_alternative<std::string>(it->second) ? std::get<std::string>(it->second)
                                                                              : "<none>";
}

/// A fake desktop with an editor in front and its field focused, and a fake
/// runtime whose project and data roots are the delegate's.
struct PassDictationRig {
  // Each test's runtime folder is named after the running test, so tests never share journals or
  // history.
  explicit PassDictationRig(const std::string& bundle = "com.example.editor")
      : rt("pass-e2e-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()),
           testsupport::FakeRuntime::Options{.configFolder = true}),
        fakes(WorkerMode::manual) {
    auto& env = *fakes.environment;
    env.set("PARLOWEN_ROOT", rt.projectRoot().string());
    env.set("PARLOWEN_APP_DATA_ROOT", dataRoot().string());
    env.set("HOME", (rt.root() / "home").string());
    env.set("FAKE_KESTROW_JOURNAL", rt.journalPath().string());
    env.set("FAKE_KESTROW_SCENARIO", rt.scenarioPath().string());
    env.set("TMPDIR", platform::paths::temporaryDirectory().string());
    fakes.bundle->resources = rt.resources();
    fakes.sounds->available = {"Tink"};
    // A free port for the server that startServer launches; only tests that call startServer have
    // a server at all.
    config.kestrowPort = testsupport::freeLocalPort();
    app = fakes.desktop->launch(4242, bundle, "Editor");
    field = app->addField("");
    fakes.desktop->bringToFront(app);
    // The pasteboard starts out holding the user's own copy "mine" before any paste.
    fakes.desktop->pasteboard().userCopies("mine");
    fs::create_directories(dataRoot() / "clips");
  }
  fs::path dataRoot() const { return rt.root() / "data"; }
  void setEnv(const std::string& name, const std::string& value) { fakes.environment->set(name, value); }
  /// Switches the named kinds of pass off.
  void switchOff(std::initializer_list<const char*> names) {
    // A value of "0" switches the named pass off.
    for (const char* name : names) setEnv(name, "0");
  }

  std::shared_ptr<EndToEndDelegate> make() {
    auto services = fakes.services();
    services.childProcesses = platform::system::makeSystemChildProcesses();
    AppGlobals globals = makeAppGlobals(services);
    // The rig's configuration, with its chosen port, replaces the local services settings from
    // makeAppGlobals.
    globals.localServices = config;
    d = std::make_shared<EndToEndDelegate>(services, globals, rt.projectRoot());
    d->random = std::make_shared<HalfwayRandom>();
    return d;
  }
  void startServer() { server = rt.startKestrowServer(config.kestrowPort); }

  /// A run whose recording holds the tone words, at `relative` under the data root.
  ActiveRun run(const std::vector<std::string>& words, const std::string& relative = "clips/20261213-040000-E2E001.wav") {
    ActiveRun r;
    r.audioURL = dataRoot() / relative;
    // The run ID is the file name without its extension: "a/b.c.wav" gives "b.c".
    r.runID = fs::path(relative).stem().string();
    fs::create_directories(r.audioURL.parent_path());
    // Each render gets a fresh name, so two runs in one test do not overwrite each other's source
    // clip.
    fs::copy_file(rt.renderWords("rendered-" + std::to_string(++renders), words), r.audioURL);
    r.targetPID = app->pid;
    r.targetBundleID = *app->bundleIdentifier;
    r.targetName = app->name;
    r.startedAt = fakes.loop->clock().now();
    return r;
  }
  /// Finishing a dictation whose recognition gave `draft`.
  void dictate(const ActiveRun& r, const DictationPayload& draft) {
    d->pipeline.isTranscribing = true;
    const auto now = fakes.loop->clock().now();
    // The draft arrives with no error, and recognition's start and end at the same instant.
    d->finish(r, now, PassResult{draft, std::nullopt, now, now});
  }
  /// Runs the held passes and their completions until nothing is left.
  void runPasses() {
    // A completion can queue another pass (the Hindi polish hands over to the finalizer), so the
    // loop and the workers take turns until no worker runs.
    fakes.loop->runUntilIdle();
    while (fakes.loop->runWorkers() > 0) fakes.loop->runUntilIdle();
  }
  std::vector<ordered_json> rows() const {
    std::vector<ordered_json> out;
    std::ifstream in(dataRoot() / "logs" / "history.jsonl");
    for (std::string line; std::getline(in, line);) {
      // Blank lines are skipped.
      if (!line.empty()) out.push_back(ordered_json::parse(line));
    }
    return out;
  }
  std::vector<std::string> statuses() const {
    std::vector<std::string> out;
    for (const auto& row : rows()) out.push_back(row["status"].get<std::string>());
    return out;
  }
  /// The subcommands the tool was run with, in order.
  std::vector<std::string> toolRuns() const {
    std::vector<std::string> out;
    // The first argument of each tool run is its subcommand.
    for (const auto& e : rt.journal("cli")) out.push_back(e["argv"][0].get<std::string>());
    return out;
  }
  void writeDictionary(const std::string& canonical) const {
    // Writes one term with no aliases into the config folder the runtime was created with.
    std::ofstream(rt.projectRoot() / "config" / "dictionary.json")
        << ordered_json{{"terms", ordered_json::array({ordered_json{{"canonical", canonical},
                                                                    {"aliases", ordered_json::array()}}})}}
               .dump();
  }

  testsupport::FakeRuntime rt;
  FakeServices fakes;
  LocalServiceConfiguration config;
  std::shared_ptr<FakeApplication> app;
  std::shared_ptr<FakeTextField> field;
  std::shared_ptr<EndToEndDelegate> d;
  std::unique_ptr<testsupport::FakeServer> server;
  int renders = 0;
};

DictationPayload draftPayload(const std::string& text, const std::string& route = "fast_server") {
  DictationPayload p;
  p.text = text;
  p.rawText = text;
  p.engine = "fake-kestrow.parakeet";
  p.processor = "none";
  p.route = route;
  return p;
}

/// Every pass ends alike: the flag down and the idle symbol last.
void expectAtRest(const EndToEndDelegate& d) {
  EXPECT_FALSE(d.localServices.isFinalizing);
  std::vector<std::string> symbols;
  for (const auto& c : d.calls)
    if (c.name == "applyMenuBarSymbol") symbols.push_back(c.arguments.at(0));
  // ASSERT, because `back()` below needs a non-empty list.
  ASSERT_FALSE(symbols.empty());
  EXPECT_EQ(symbols.back(), "idle");
}

// ---- Finalizer ----------------------------------------------------------------------

TEST(PassDictation, TheFinalizerReplacesThePastedDraftInTheField) {
  for (const bool retained : {false, true}) {
    SCOPED_TRACE(retained ? "clip retained" : "clip deleted");
    PassDictationRig rig;
    // Only the finalizer is left on, so its row is the pass's only row.
    rig.switchOff({"PARLOWEN_HOTKEY_HINDI_POLISH", "PARLOWEN_HOTKEY_PROCESS_SECOND_PASS", "PARLOWEN_HOTKEY_STRUCTURE"});
    if (retained) rig.setEnv("PARLOWEN_HOTKEY_RETAIN_AUDIO", "1");
    auto d = rig.make();
    rig.field->setText("Notes: ");
    const ActiveRun run = rig.run({"one", "two", "three"});
    // The draft "one too three" differs from the recognised "one two three", so the finalizer has
    // something to replace.
    rig.dictate(run, draftPayload("one too three"));
    EXPECT_EQ(rig.field->text(), "Notes: one too three") << "the draft is pasted first";
    EXPECT_TRUE(d->localServices.isFinalizing) << "the finalizer is under way";
    EXPECT_TRUE(fs::exists(run.audioURL)) << "the pass still needs the clip";
    rig.runPasses();

    EXPECT_EQ(rig.field->text(), "Notes: one two three");
    EXPECT_EQ(rig.toolRuns(), std::vector<std::string>{"finalize-audio"});
    const auto rows = rig.rows();
    ASSERT_EQ(rows.size(), 2u) << "the draft's row and exactly one of the pass";
    EXPECT_EQ(rows[0]["status"], "paste_attempted");
    const auto& row = rows[1];
    EXPECT_EQ(row["status"], "finalizer_replaced");
    EXPECT_EQ(row["error_type"], "");
    EXPECT_EQ(row["corrected_text"], "one two three");
    EXPECT_EQ(row["processor"], "finalizer");
    EXPECT_EQ(row["paste_success"], true);
    EXPECT_EQ(row["timings"]["paste_started_at"], rows[0]["timings"]["paste_ended_at"]) << "from the draft's paste";
    EXPECT_EQ(*d->pipeline.latestTranscript, "one two three");
    const EventFields* attempt = d->lastEvent("safe_replace_attempt");
    ASSERT_TRUE(attempt);
    EXPECT_EQ(fieldText(*attempt, "action"), "finalizer");
    EXPECT_EQ(fieldText(*attempt, "reason"), "cursor_suffix_match");
    EXPECT_TRUE(rig.fakes.notifier->delivered().empty());
    expectAtRest(*d);
    // The clip survives only when retention is switched on.
    EXPECT_EQ(fs::exists(run.audioURL), retained);
  }
}

TEST(PassDictation, TheFinalizerKeepsItsTextWhenTheUserEditedTheDraft) {
  for (const bool notify : {false, true}) {
    SCOPED_TRACE(notify ? "notification on" : "notification off");
    PassDictationRig rig;
    rig.switchOff({"PARLOWEN_HOTKEY_HINDI_POLISH", "PARLOWEN_HOTKEY_PROCESS_SECOND_PASS", "PARLOWEN_HOTKEY_STRUCTURE"});
    if (notify) rig.setEnv("PARLOWEN_HOTKEY_NOTIFY_FINALIZER", "1");
    auto d = rig.make();
    const ActiveRun run = rig.run({"one", "two", "three"});
    rig.dictate(run, draftPayload("one too three"));
    ASSERT_EQ(rig.field->text(), "one too three");
    rig.field->setText("one too thee, I mean it");  // typed while the pass runs
    rig.runPasses();

    EXPECT_EQ(rig.field->text(), "one too thee, I mean it") << "the user's text is left alone";
    const auto rows = rig.rows();
    ASSERT_EQ(rows.size(), 2u);
    // The pass's text is saved in history even though it was not applied to the field.
    EXPECT_EQ(rows[1]["status"], "finalizer_saved");
    EXPECT_EQ(rows[1]["error_type"], "safe_replace_draft_not_found");
    EXPECT_EQ(rows[1]["corrected_text"], "one two three");
    EXPECT_EQ(rows[1]["paste_success"], false);
    for (const auto& hud : d->huds) EXPECT_FALSE(hud.copyText) << "no copy offer for a pasted draft: " << hud.title;
    const auto delivered = rig.fakes.notifier->delivered();
    if (notify) {
      ASSERT_EQ(delivered.size(), 1u);
      EXPECT_EQ(delivered[0].first, d->globals().appName + " final text saved");
    } else {
      EXPECT_TRUE(delivered.empty());
    }
    expectAtRest(*d);
    EXPECT_FALSE(fs::exists(run.audioURL));
  }
}

// ---- Fallback rescue --------------------------------------------------------------------

TEST(PassDictation, AnEmptyResultIsRescuedAndPasted) {
  PassDictationRig rig;
  auto d = rig.make();
  rig.field->setText("Dear team, ");
  const ActiveRun run = rig.run({"one", "two", "three"});
  // An empty draft is not pasted; the rescue runs instead and pastes its own text.
  rig.dictate(run, draftPayload(""));
  EXPECT_EQ(rig.field->text(), "Dear team, ") << "nothing pasted yet";
  ASSERT_FALSE(d->huds.empty());
  EXPECT_EQ(d->huds.back().state, "WORK");
  rig.runPasses();

  EXPECT_EQ(rig.field->text(), "Dear team, one two three");
  EXPECT_EQ(rig.toolRuns(), std::vector<std::string>{"dictate-audio"});
  const auto rows = rig.rows();
  ASSERT_EQ(rows.size(), 1u) << "the rescue writes the only row";
  EXPECT_EQ(rows[0]["status"], "fallback_rescue_pasted");
  EXPECT_EQ(rows[0]["corrected_text"], "one two three");
  EXPECT_EQ(rows[0]["paste_success"], true);
  EXPECT_EQ(d->callCount("playPasteDoneSound"), 1u);
  EXPECT_GE(d->hides, 1);
  EXPECT_EQ(d->huds.back().state, "WORK") << "no HUD after the working one";
  expectAtRest(*d);
  EXPECT_FALSE(fs::exists(run.audioURL));
}

TEST(PassDictation, ARescueWhoseTargetQuitIsOfferedForCopying) {
  PassDictationRig rig;
  auto d = rig.make();
  const ActiveRun run = rig.run({"four", "five"});
  rig.dictate(run, draftPayload(""));
  // Quitting the editor before the rescue runs leaves it no target to paste into.
  rig.fakes.desktop->quit(rig.app->pid);
  rig.runPasses();

  const auto rows = rig.rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["status"], "fallback_rescue_saved");
  EXPECT_EQ(rows[0]["error_type"], "safe_paste_unavailable");
  EXPECT_EQ(rows[0]["paste_success"], false);
  ASSERT_FALSE(d->huds.empty());
  // The rescued text is offered for copying instead.
  EXPECT_EQ(d->huds.back().state, "COPY");
  EXPECT_EQ(d->huds.back().copyText, "four five");
  EXPECT_EQ(d->callCount("playPasteDoneSound"), 0u);
  expectAtRest(*d);
}

// Finishing hands a draft that the rescue's gate takes to the rescue before
// any paste, so these two start the rescue as the selection does after a
// real paste of the draft: one whose keystroke went out but was not
// verified, and one whose keystroke never went out.
TEST(PassDictation, ARescueAfterAnUnverifiedPasteReplacesTheDraftAndANeverPostedOneIsPasted) {
  // The server skipped its own fallback: the rescue's gate takes the draft.
  DictationPayload draft = draftPayload("one two", "fast_server_process_fallback_skipped");
  draft.fallbackReason = "timeout";
  const std::vector<std::string> words{"one", "two", "three", "four", "five"};
  // Feeds the paste outcome the way finishing would: the pasted flag is true only for a verified
  // paste, and the last argument is whether the keystroke went out at all. An unverified paste
  // gives false and true; a paste never posted gives false and false.
  const auto startRescue = [&](PassDictationRig& rig, const ActiveRun& run, const PasteAttemptResult& paste) {
    const auto now = rig.fakes.loop->clock().now();
    return rig.d->startBackgroundPolishIfNeeded(run, draft, now, now, paste.pasted && !paste.copyFallbackRecommended,
                                                std::nullopt, paste.pasted);
  };
  {
    SCOPED_TRACE("posted, landed after the verification");
    PassDictationRig rig;
    rig.switchOff({"PARLOWEN_HOTKEY_HINDI_POLISH"});
    auto d = rig.make();
    // The fake app applies the paste two seconds late, after the verification has already given
    // up.
    rig.app->paste = PasteBehaviour::late;
    rig.app->pasteDelay = platform::app::Seconds(2);
    const ActiveRun run = rig.run(words);
    const PasteAttemptResult paste = d->pasteWithResult(draft.text, run.targetPID, run.targetBundleID, run.runID);
    EXPECT_TRUE(paste.pasted);
    EXPECT_TRUE(paste.copyFallbackRecommended) << "not verified";
    ASSERT_TRUE(startRescue(rig, run, paste));
    // Advancing three seconds lets the late paste land before the rescue runs.
    rig.fakes.loop->advance(platform::app::Seconds(3));
    ASSERT_EQ(rig.field->text(), "one two") << "the draft did land";
    // Later pastes apply at once.
    rig.app->paste = PasteBehaviour::apply;
    rig.runPasses();
    EXPECT_EQ(rig.field->text(), "one two three four five") << "swapped, not pasted beside the draft";
    EXPECT_EQ(rig.statuses(), std::vector<std::string>{"fallback_rescue_replaced"});
    expectAtRest(*d);
  }
  {
    SCOPED_TRACE("never posted, the words typed by the user");
    PassDictationRig rig;
    rig.switchOff({"PARLOWEN_HOTKEY_HINDI_POLISH"});
    auto d = rig.make();
    // Keystrokes cannot be posted, so the draft's paste never goes out; the user types the same
    // words instead.
    rig.fakes.desktop->keys().canPost = false;
    rig.field->setText("one two");
    const ActiveRun run = rig.run(words);
    const PasteAttemptResult paste = d->pasteWithResult(draft.text, run.targetPID, run.targetBundleID, run.runID);
    EXPECT_FALSE(paste.pasted);
    ASSERT_TRUE(startRescue(rig, run, paste));
    rig.fakes.desktop->keys().canPost = true;
    rig.runPasses();
    // The rescue's text lands right after the typed words, with no space, and no replacement was
    // attempted.
    EXPECT_EQ(rig.field->text(), "one twoone two three four five") << "the user's words are never swapped";
    EXPECT_EQ(rig.statuses(), std::vector<std::string>{"fallback_rescue_pasted"});
    EXPECT_EQ(d->lastEvent("safe_replace_attempt"), nullptr);
    expectAtRest(*d);
  }
}

// ---- Structure ---------------------------------------------------------------------------

const std::string structureDraft = "so i think we should ship the fix today and then we can test it tomorrow morning";

TEST(PassDictation, TheStructurePassRewritesThePastedDraft) {
  // The expected text comes from the same in-process rewrite policy, and the ASSERT makes sure the
  // draft really changes.
  const std::string structured = FriendlyRewritePolicy::rewrite(structureDraft).text;
  ASSERT_NE(structured, structureDraft);
  PassDictationRig rig;
  rig.switchOff({"PARLOWEN_HOTKEY_HINDI_POLISH"});
  auto d = rig.make();
  const ActiveRun run = rig.run({"one"});
  rig.dictate(run, draftPayload(structureDraft));
  ASSERT_EQ(rig.field->text(), structureDraft);
  rig.runPasses();
  EXPECT_EQ(rig.field->text(), structured);
  EXPECT_EQ(rig.statuses(), (std::vector<std::string>{"paste_attempted", "structure_replaced"}));
  EXPECT_TRUE(rig.toolRuns().empty()) << "the structure pass runs in-process";
  expectAtRest(*d);
}

TEST(PassDictation, TheStructurePassUndoesAndRepastesWhenTheFieldHidesItsSelection) {
  const std::string structured = FriendlyRewritePolicy::rewrite(structureDraft).text;
  PassDictationRig rig("com.google.Chrome");
  rig.switchOff({"PARLOWEN_HOTKEY_HINDI_POLISH"});
  rig.setEnv("PARLOWEN_HOTKEY_SAFE_REPLACE_V2", "1");
  auto d = rig.make();
  d->shell.eventTap = rig.fakes.services().input->installListenTap(platform::app::TapPlacement::session, 0, nullptr);
  rig.field->setText("Notes: ");
  const ActiveRun run = rig.run({"one"});
  rig.dictate(run, draftPayload(structureDraft));
  ASSERT_EQ(rig.field->text(), "Notes: " + structureDraft);
  // Once the field stops reporting its selection, the replacement cannot find the draft there. It
  // undoes the paste and pastes again instead, as the recorded reason shows.
  rig.field->selectionReadable = false;
  rig.runPasses();

  EXPECT_EQ(rig.field->text(), "Notes: " + structured) << "the draft's paste undone, the structured text pasted";
  EXPECT_EQ(rig.statuses(), (std::vector<std::string>{"paste_attempted", "structure_replaced"}));
  ASSERT_FALSE(d->huds.empty());
  EXPECT_EQ(d->huds.back().title, "Structured");
  EXPECT_EQ(d->huds.back().state, "UNDO");
  // The undo offer holds the draft, so the user can go back to it.
  EXPECT_EQ(d->huds.back().undoText, structureDraft);
  const EventFields* attempt = d->lastEvent("safe_replace_attempt");
  ASSERT_TRUE(attempt);
  EXPECT_EQ(fieldText(*attempt, "reason"), "optimistic_undo_paste");
  expectAtRest(*d);
}

// ---- Hindi polish -------------------------------------------------------------------------

ordered_json hindiResultObject(const std::string& text, const std::string& processor, bool risk, bool safe,
                               std::vector<std::string> reasons = {}) {
  // Quality flags are added only when set: no risk and no reasons leave an empty object.
  ordered_json quality = ordered_json::object();
  if (risk) quality["hindi_risk"] = true;
  if (!reasons.empty()) quality["risk_reasons"] = reasons;
  return ordered_json{{"raw_text", text},          {"text", text},           {"quality", quality},
                      {"engine", "fake-kestrow"},  {"processor", processor}, {"fallback_reason", ""},
                      {"seconds", 0.5},            {"route", processor == "hindi-stream" ? "hindi_stream" : "hindi_polish"},
                      {"safe_update", safe}};
}
ordered_json toolPrintsResult(const ordered_json& result) {
  // The tool prints a log line first and then the result as one JSON line, so the parsing has to
  // skip the leading log line.
  return ordered_json{{"stdout", "[kestrow] hindi polish\n" + result.dump() + "\n"}};
}

const std::string hinglishDraft = "please send report kya hai";

TEST(PassDictation, AForcedHindiPolishReplacesTheDraftAndCleansUp) {
  PassDictationRig rig;
  auto d = rig.make();
  rig.rt.writeScenario({{"hindi-polish-audio", ordered_json::array({toolPrintsResult(hindiResultObject(
                                                   "please send report kya baat hai", "hindi-polish", true, true))})}});
  // A nested path with a dot in its stem: the draft file becomes "b.c.hindi-draft.txt" in the same
  // folder as the clip.
  const ActiveRun run = rig.run({"one", "two", "three"}, "a/b.c.wav");
  rig.dictate(run, draftPayload(hinglishDraft));
  ASSERT_EQ(rig.field->text(), hinglishDraft);
  // The tint is off before the pass and turns on only after a replaced Hindi result.
  EXPECT_FALSE(d->shell.hudDualLanguageRoute);
  rig.runPasses();

  EXPECT_EQ(rig.field->text(), "please send report kya baat hai");
  EXPECT_EQ(rig.statuses(), (std::vector<std::string>{"paste_attempted", "hindi_polish_replaced"}));
  EXPECT_TRUE(d->shell.hudDualLanguageRoute) << "the dual-language tint";
  const auto cli = rig.rt.journal("cli");
  ASSERT_EQ(cli.size(), 1u);
  const fs::path draftFile = rig.dataRoot() / "a" / "b.c.hindi-draft.txt";
  EXPECT_EQ(cli[0]["argv"], (std::vector<std::string>{"hindi-polish-audio", run.audioURL.string(), "--draft-file",
                                                      draftFile.string(), "--json", "--force"}));
  EXPECT_EQ(cli[0]["draft"], hinglishDraft);
  // Both server variables get the base address with the rig's port and no path.
  const std::string base = "http://127.0.0.1:" + std::to_string(rig.config.kestrowPort);
  EXPECT_EQ(cli[0]["env"].value("PARLOWEN_HINDI_POLISH_SERVER_URL", ""), base);
  EXPECT_EQ(cli[0]["env"].value("PARLOWEN_KESTROW_SERVER_URL", ""), base);
  EXPECT_EQ(cli[0]["env"].value("PARLOWEN_HINGLISH_FINALIZER_BACKEND", ""), "oriserve");
  EXPECT_EQ(cli[0]["env"].value("PARLOWEN_ORISERVE_BACKEND", ""), "apex_mlx");
  EXPECT_FALSE(fs::exists(draftFile));
  EXPECT_FALSE(fs::exists(run.audioURL));
  expectAtRest(*d);
}

TEST(PassDictation, ASpeculativeHindiPolishThatHearsNoHindiHandsOverToTheFinalizer) {
  PassDictationRig rig;
  // The finalizer stays on while the structure pass and the second pass are off, so the handover
  // below lands in the finalizer.
  rig.switchOff({"PARLOWEN_HOTKEY_PROCESS_SECOND_PASS", "PARLOWEN_HOTKEY_STRUCTURE"});
  auto d = rig.make();
  const ActiveRun run = rig.run({"one", "two", "three", "four"});
  rig.dictate(run, draftPayload("one too three four", "fast_server_native"));
  const EventFields* started = d->lastEvent("background_polish_started");
  ASSERT_TRUE(started);
  EXPECT_EQ(fieldText(*started, "action"), "hindiPolish");
  EXPECT_EQ(fieldText(*started, "reason"), "speculative_audio_risk_probe");
  rig.runPasses();

  // The Hindi pass hears only tone words and hands over, and the finalizer then runs as the second
  // tool run.
  EXPECT_EQ(rig.toolRuns(), (std::vector<std::string>{"hindi-polish-audio", "finalize-audio"}));
  // Five arguments: the subcommand, the audio, --draft-file, its path and --json.
  EXPECT_EQ(rig.rt.journal("cli").at(0)["argv"].size(), 5u) << "no --force for a speculative run";
  EXPECT_EQ(rig.statuses(), (std::vector<std::string>{"paste_attempted", "finalizer_replaced"}))
      << "no row of the Hindi polish";
  EXPECT_EQ(rig.field->text(), "one two three four");
  EXPECT_FALSE(d->shell.hudDualLanguageRoute);
  EXPECT_FALSE(fs::exists(AppDelegate::hindiPolishDraftFile(run.audioURL)));
  EXPECT_FALSE(fs::exists(run.audioURL)) << "kept for the finalizer, then deleted";
  expectAtRest(*d);
}

TEST(PassDictation, AKeptHindiStreamResultWinsOverAFullPolishThatFailed) {
  const ordered_json stream = hindiResultObject("please send report kya hai ji", "hindi-stream", true, true,
                                                {"english_low_confidence"});
  const struct {
    const char* name;
    ordered_json tool;
    std::string reason;
  } cases[] = {
      {"failed", {{"exit", 1}, {"stderr", "model missing"}}, "full_process_failed"},
      {"blank", toolPrintsResult(hindiResultObject(" ", "hindi-polish", true, true)), "full_empty_or_parse_failed"},
      {"rejected", toolPrintsResult(hindiResultObject("hai hai hai hai hai hai hai hai", "hindi-polish", true, true)),
       "full_policy_rejected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PassDictationRig rig;
    auto d = rig.make();
    // The case supplies the tool's full polish answer, while the server's stream finish returns
    // the stream result to keep.
    rig.rt.writeScenario({{"hindi-polish-audio", ordered_json::array({c.tool})},
                          {"/hindi-stream/finish", ordered_json::array({ordered_json{{"body", stream}}})}});
    // The server has to be up for the stream finish request.
    rig.startServer();
    ActiveRun run = rig.run({"one", "two"});
    // With a chunk folder on the run, the pass asks the server's stream stage first, as the stream
    // events below show.
    run.streamChunkDirectory = rig.dataRoot() / "logs" / "stream_chunks" / run.runID;
    rig.dictate(run, draftPayload(hinglishDraft));
    rig.runPasses();

    EXPECT_EQ(rig.field->text(), "please send report kya hai ji");
    EXPECT_EQ(rig.statuses(), (std::vector<std::string>{"paste_attempted", "hindi_polish_replaced"}));
    std::vector<std::string> streamEvents;
    for (const auto& name : d->eventNames())
      if (name.rfind("background_hindi_stream", 0) == 0) streamEvents.push_back(name);
    // In order: the stream result is compared, the full polish runs, and the stream result is
    // kept; the event's reason says why the full result lost.
    EXPECT_EQ(streamEvents, (std::vector<std::string>{"background_hindi_stream_safe_full_compare",
                                                      "background_hindi_stream_fallback_full",
                                                      "background_hindi_stream_safe_full_compare_kept_stream"}));
    const EventFields* kept = d->lastEvent("background_hindi_stream_safe_full_compare_kept_stream");
    ASSERT_TRUE(kept);
    EXPECT_EQ(fieldText(*kept, "reason"), c.reason);
    EXPECT_EQ(rig.toolRuns(), std::vector<std::string>{"hindi-polish-audio"});
    EXPECT_FALSE(fs::exists(AppDelegate::hindiPolishDraftFile(run.audioURL)));
    expectAtRest(*d);
  }
}

TEST(PassDictation, AHindiResultThatDropsAProtectedTermIsNeverApplied) {
  PassDictationRig rig;
  rig.writeDictionary("Kubernetes");
  // Only the Hindi polish can act, so no other pass may touch the field.
  rig.switchOff({"PARLOWEN_HOTKEY_PROCESS_SECOND_PASS", "PARLOWEN_HOTKEY_STRUCTURE", "PARLOWEN_HOTKEY_FINALIZER",
                 "PARLOWEN_HOTKEY_TERM_POLISH"});
  auto d = rig.make();
  const std::string draft = "please send Kubernetes report kya hai";
  // The scripted result replaces the dictionary term with another word.
  rig.rt.writeScenario({{"hindi-polish-audio", ordered_json::array({toolPrintsResult(hindiResultObject(
                                                   "please send cooper report kya baat hai", "hindi-polish", true,
                                                   true))})}});
  const ActiveRun run = rig.run({"one", "two"});
  rig.dictate(run, draftPayload(draft));
  rig.runPasses();
  EXPECT_EQ(rig.field->text(), draft);
  EXPECT_EQ(rig.statuses(), (std::vector<std::string>{"paste_attempted", "hindi_polish_skipped"}));
  EXPECT_EQ(d->lastEvent("safe_replace_attempt"), nullptr) << "the field is never touched";
  EXPECT_FALSE(fs::exists(AppDelegate::hindiPolishDraftFile(run.audioURL)));
  EXPECT_FALSE(fs::exists(run.audioURL)) << "no later pass: the clip goes";
  expectAtRest(*d);
}

// ---- The Hindi stream stage on the fake server -----------------------------------------------

TEST(HindiStreamStage, RequestOnTheServerAndItsOutcomes) {
  const std::string draft = "please send report kya hai";
  const ordered_json compared = hindiResultObject("please send report kya hai ji", "hindi-stream", true, true,
                                                  {"english_low_confidence"});
  // With no scripted answer, the server recognises the clip itself and its safe result is used
  // with no tool run. An unsafe or failed stream answer falls back to the full tool. A compared
  // answer runs the tool yet keeps the stream text. With the fallback off, even an unsafe stream
  // answer is returned.
  const struct {
    const char* name;
    std::optional<std::string> fallbackSwitch;
    std::optional<ordered_json> streamAnswer;  // none: the server recognises the clip
    std::vector<std::string> events;
    std::vector<std::string> toolRuns;
    std::string text;  // "" for an error
  } cases[] = {
      {"final: the server's own safe result", std::nullopt, std::nullopt, {}, {}, "one two three"},
      {"unsafe", std::nullopt, ordered_json{{"body", hindiResultObject("x y z", "hindi-stream", true, false)}},
       {"background_hindi_stream_fallback_full"}, {"hindi-polish-audio"}, "one two three"},
      {"failed", std::nullopt, ordered_json{{"status", 500}, {"body", {{"detail", "down"}}}},
       {"background_hindi_stream_fallback_full"}, {"hindi-polish-audio"}, "one two three"},
      {"compared", std::nullopt, ordered_json{{"body", compared}},
       // The tool hears the tone words, far from the draft: the stream result is kept.
       {"background_hindi_stream_safe_full_compare", "background_hindi_stream_fallback_full",
        "background_hindi_stream_safe_full_compare_kept_stream"},
       {"hindi-polish-audio"}, "please send report kya hai ji"},
      {"unsafe with the full fallback off", "0",
       ordered_json{{"body", hindiResultObject("x y z", "hindi-stream", true, false)}}, {}, {}, "x y z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PassDictationRig rig;
    // Set only for the case that switches the full fallback off.
    if (c.fallbackSwitch) rig.setEnv("PARLOWEN_HOTKEY_HINDI_STREAM_FALLBACK_FULL", *c.fallbackSwitch);
    auto d = rig.make();
    ordered_json scenario = ordered_json::object();
    if (c.streamAnswer) scenario["/hindi-stream/finish"] = ordered_json::array({*c.streamAnswer});
    rig.rt.writeScenario(scenario);
    rig.startServer();
    ActiveRun run = rig.run({"one", "two", "three"});
    run.streamChunkDirectory = rig.dataRoot() / "logs" / "stream_chunks" / run.runID;
    // hindiPolish is called directly, so its result can be checked without a completion.
    const PassResult result = d->hindiPolish(run, draftPayload(draft), true);

    std::vector<ordered_json> finishes;
    for (const auto& e : rig.rt.journal("request"))
      if (e["path"] == "/hindi-stream/finish") finishes.push_back(e["body"]);
    ASSERT_EQ(finishes.size(), 1u);
    // The request sends 5.5 for both the tail and the wait limits, and 0 for the witness timeout,
    // along with the run, the draft and the audio path.
    EXPECT_EQ(finishes[0], (ordered_json{{"run_id", run.runID},
                                         {"draft_text", draft},
                                         {"max_release_tail_seconds", 5.5},
                                         {"wait_timeout_seconds", 5.5},
                                         {"audio_path", run.audioURL.string()},
                                         {"witness_timeout_seconds", 0}}));
    ASSERT_FALSE(d->requests.empty());
    EXPECT_EQ(d->requests[0].path, kestrowroutes::hindiStreamFinish);
    // The client's own timeout, 6.5, is one second more than the 5.5 wait sent in the body.
    EXPECT_EQ(d->requests[0].timeout, 6.5);
    std::vector<std::string> events;
    for (const auto& name : d->eventNames())
      if (name.rfind("background_hindi_stream", 0) == 0) events.push_back(name);
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(rig.toolRuns(), c.toolRuns);
    if (c.text.empty()) {
      EXPECT_FALSE(result.payload);
    } else {
      ASSERT_TRUE(result.payload) << result.error.value_or("");
      EXPECT_EQ(result.payload->text, c.text);
    }
    if (std::string(c.name) == "failed") {
      const EventFields* fallback = d->lastEvent("background_hindi_stream_fallback_full");
      ASSERT_TRUE(fallback);
      // An HTTP 500 from the server becomes this error text on the fallback event.
      EXPECT_EQ(fieldText(*fallback, "stream_error"), "Kestrow returned HTTP 500.");
    }
  }
}

}  // namespace passes_e2e

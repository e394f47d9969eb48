/*
 * Scripts and records the neighbours of the background passes' completions, so tests can drive
 * those completions against a real history, clean-up and job table. PassDelegate answers the field
 * replacement, the paste and the server requests from queues the test fills. Each overridden
 * neighbour appends one Call to `calls` in call order, and JSON events also go into the flat event
 * list. PassRig builds that delegate with the finalizing flag already raised and makes runs whose
 * clip exists on disk, which expectPassEnded relies on when it checks the flag, the last symbol
 * and the clip. The free helpers build payloads, inputs and results at fixed instants from
 * historyInstant.
 */
#pragma once
// A delegate for the background passes' completions: the real history, the
// clean-up and the job table, with the field replacement, the paste, the copy
// offer, the HUD and the local server's replies scripted and recorded.

#include "HistoryFixtures.hpp"
#include "RecordingAppDelegate.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>

namespace parlowen::testing {

namespace fs = std::filesystem;
using Json = platform::Json;

// Builds a scripted answer for the field replacement; only `replaced` and `reason` are set, and
// every other field keeps SafeReplaceAttempt's defaults.
inline SafeReplaceAttempt passAttempt(bool replaced, const std::string& reason) {
  SafeReplaceAttempt attempt;
  attempt.replaced = replaced;
  attempt.reason = reason;
  return attempt;
}

/// Records the calls a completion makes to its neighbours and answers them
/// from a script; the history, the clean-up and the job table are real.
class PassDelegate : public HistoryDelegate {
 public:
  using HistoryDelegate::HistoryDelegate;
  // Every overridden neighbour appends one Call here in call order, with its arguments flattened
  // to text (a missing pid becomes "none"), so tests can compare whole sequences through `names()`
  // or check only the last entry.
  std::vector<Call> calls;
  /// Answers of `replaceDraftIfUnchanged`, in order; refused "draft_not_found" when empty.
  std::deque<SafeReplaceAttempt> attempts;
  /// Answer of `optimisticStructureReplaceIfAllowed`; none gives the attempt back.
  std::optional<SafeReplaceAttempt> optimistic;
  // Returned as it is by every `pasteWithResult` call, so all pastes in one test get the same
  // result.
  PasteAttemptResult paste;
  // The undo text of each `showHUD` call, one entry per call, kept apart because the Call records
  // only the title, the state and the undo target.
  std::vector<std::optional<std::string>> undoTexts;
  /// One request to the local server and the time-out it was given.
  struct Request {
    std::string path;
    platform::Json body;
    double timeout;
  };
  // Every call to postKestrowJSON, noted before the reply is looked up, so a request with no
  // scripted reply is still recorded.
  std::vector<Request> requests;
  /// Answers by route, in order; an error "no reply scripted" when none is left.
  std::map<std::string, std::deque<KestrowJSONResult>> replies;

  // A successful reply: the object is moved into a shared immutable JSON value and the error is
  // left empty.
  static KestrowJSONResult replyObject(platform::Json object) {
    return KestrowJSONResult{std::make_shared<const platform::Json>(std::move(object)), std::nullopt};
  }
  // A failed reply carries no object, only the error text.
  static KestrowJSONResult replyError(std::string error) { return KestrowJSONResult{nullptr, std::move(error)}; }

  KestrowJSONResult postKestrowJSON(const std::string& path, const platform::Json& body, double timeout) override {
    requests.push_back(Request{path, body, timeout});
    // `operator[]` creates an empty queue for a route never scripted, so that route falls through
    // to the error below instead of throwing.
    auto& queue = replies[path];
    if (queue.empty()) return replyError("no reply scripted for " + path);
    // Replies are consumed: a route asked twice with one reply scripted gets the reply first, then
    // the error.
    auto next = queue.front();
    queue.pop_front();
    return next;
  }
  /// JSON events join the flat ones, with their fields as text.
  std::vector<std::pair<std::string, platform::Json>> jsonEvents;
  void appendNativeEventJSON(const std::string& event, const platform::Json& fields) override {
    // Each JSON event is kept twice: whole in `jsonEvents`, and as a flat event whose single
    // "json" field holds the dump, so assertions on flat events see it too.
    jsonEvents.emplace_back(event, fields);
    events.emplace_back(event, EventFields{{"json", fields.dump()}});
  }
  // Event names in order, leaving out "history_append", so a check on a pass's events is not
  // interleaved with history writes.
  std::vector<std::string> eventNames() const {
    std::vector<std::string> out;
    for (const auto& [name, fields] : events)
      if (name != "history_append") out.push_back(name);
    return out;
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.name);
    return out;
  }
  // True if any recorded call has this name; order and count are ignored.
  bool called(const std::string& name) const {
    for (const auto& c : calls)
      if (c.name == name) return true;
    return false;
  }

  SafeReplaceAttempt replaceDraftIfUnchanged(const std::string& draft, const std::string& final,
                                             std::optional<int32_t> pid, const std::string& bundleID,
                                             const std::optional<platform::app::AccessibilityElement>&,
                                             const std::string& runID, const std::string& action) override {
    // The element argument is not recorded; the pid becomes its decimal text or "none".
    calls.push_back(Call{"replaceDraftIfUnchanged",
                         {draft, final, pid ? std::to_string(*pid) : "none", bundleID, runID, action}});
    // An empty script answers as if the pasted draft was not found in the field, so a test that
    // scripts nothing gets a refusal.
    if (attempts.empty()) return passAttempt(false, "draft_not_found");
    auto next = attempts.front();
    attempts.pop_front();
    return next;
  }
  SafeReplaceAttempt optimisticStructureReplaceIfAllowed(const std::string& draft, const std::string& final,
                                                         const SafeReplaceAttempt& replacement, const ActiveRun& run,
                                                         platform::WallClock::time_point) override {
    // The scripted answer wins when set; otherwise the attempt passed in is returned as it came.
    calls.push_back(Call{"optimisticStructureReplaceIfAllowed", {draft, final, replacement.reason, run.runID}});
    return optimistic.value_or(replacement);
  }
  void showBackgroundCopyFallbackIfNeeded(const std::string& text, bool draftWasPasted,
                                          bool replacementSucceeded) override {
    // The two flags are recorded as the words "pasted"/"not_pasted" and "true"/"false".
    calls.push_back(Call{"showBackgroundCopyFallbackIfNeeded",
                         {text, draftWasPasted ? "pasted" : "not_pasted", replacementSucceeded ? "true" : "false"}});
  }
  PasteAttemptResult pasteWithResult(const std::string& text, std::optional<int32_t> pid,
                                     const std::string& bundleID, const std::string& runID) override {
    calls.push_back(Call{"pasteWithResult", {text, pid ? std::to_string(*pid) : "none", bundleID, runID}});
    return paste;
  }
  void hideHUD() override { calls.push_back(Call{"hideHUD", {}}); }
  void showBackgroundPolishHUD(BackgroundPolishAction action, const ActiveRun&) override {
    // Only the action's raw value is recorded; the run is ignored.
    calls.push_back(Call{"showBackgroundPolishHUD", {std::string(rawValue(action))}});
  }
  void applyMenuBarSymbol(const std::shared_ptr<platform::app::StatusItem>&, MenuBarState state) override {
    // Only tells idle apart from every other state, which is all expectPassEnded needs.
    calls.push_back(Call{"applyMenuBarSymbol", {state == MenuBarState::idle ? "idle" : "other"}});
  }
  void playPasteDoneSound() override { calls.push_back(Call{"playPasteDoneSound", {}}); }
  void showHUD(const std::string& title, const std::string& subtitle, const std::string& state,
               const platform::app::Color& accent, std::optional<double> level, std::optional<double> autoHide,
               std::optional<std::string> copyText, std::optional<std::string> undoText,
               std::optional<int32_t> undoPID, const std::string& undoBundleID) override {
    // Records the call and its undo text, then forwards to HistoryDelegate::showHUD so the base's
    // own handling still runs.
    calls.push_back(Call{"showHUD", {title, state, undoPID ? std::to_string(*undoPID) : "none", undoBundleID}});
    undoTexts.push_back(undoText);
    HistoryDelegate::showHUD(title, subtitle, state, accent, level, autoHide, copyText, undoText, undoPID,
                             undoBundleID);
  }
};

struct PassRig : HistoryRig {
  // The clips folder has to exist before `run` writes a recording into it.
  PassRig() { fs::create_directories(data / "clips"); }
  std::shared_ptr<PassDelegate> makePass() {
    // The delegate is also kept as the rig's `delegate`. The flag is raised here because a
    // completion is expected to lower it, which expectPassEnded asserts.
    auto made = std::make_shared<PassDelegate>(services, makeAppGlobals(services), project);
    delegate = made;
    made->localServices.isFinalizing = true;
    return made;
  }
  /// A run whose recording exists on disk.
  ActiveRun run(const std::string& id = "20260301-090500-PAS001") const {
    ActiveRun r;
    r.runID = id;
    r.audioURL = data / "clips" / (id + ".wav");
    // A few bytes are enough for the clip to exist; expectPassEnded later asserts that it was
    // deleted.
    std::ofstream(r.audioURL) << "RIFF";
    r.targetPID = 77;
    r.targetBundleID = "org.example.editor";
    r.targetName = "Editor";
    r.startedAt = historyInstant(0);
    return r;
  }
  // No history file yet gives no rows rather than an error.
  std::vector<Json> rows() const { return fs::exists(historyFile()) ? readJSONLines(historyFile()) : std::vector<Json>{}; }
  void writeDictionary(const std::string& canonical, const std::vector<std::string>& aliases = {}) const {
    fs::create_directories(project / "config");
    // Writes a single term; writing again replaces any earlier dictionary.
    std::ofstream(project / "config" / "dictionary.json")
        << Json{{"terms", Json::array({{{"canonical", canonical}, {"aliases", aliases}}})}}.dump();
  }
};

inline DictationPayload passPayload(const std::string& text) {
  DictationPayload p;
  p.rawText = text;
  p.text = text;
  p.engine = "parakeet";
  p.processor = "local";
  p.route = "fast_server";
  return p;
}

inline AppDelegate::BackgroundPolishInputs passInputs(const ActiveRun& run, const std::string& draft, bool pasted = true, bool posted = true) {
  // The draft's payload comes stamped at historyInstant(2) and (3), between the run's start at
  // historyInstant(0) and the pass span of 4 to 9.5 from resultWith, so the timings stay in order.
  return AppDelegate::BackgroundPolishInputs{run, passPayload(draft), historyInstant(2), historyInstant(3), pasted, posted, false};
}

inline PassResult resultWith(std::optional<DictationPayload> payload, std::optional<std::string> error = std::nullopt) {
  return PassResult{std::move(payload), std::move(error), historyInstant(4), historyInstant(9.5)};
}

inline std::string repeatedWords(int count, const std::string& word = "word") {
  std::string out;
  // Words are joined by single spaces with none leading or trailing: repeatedWords(3) gives "word
  // word word", and a count of zero or less gives "".
  for (int i = 0; i < count; ++i) out += (i ? " " : "") + word;
  return out;
}

/// Every pass ends alike: the flag down, the idle symbol, the clip deleted.
inline void expectPassEnded(const PassDelegate& d, const ActiveRun& run) {
  EXPECT_FALSE(d.localServices.isFinalizing);
  // ASSERT, so that `back()` below is never reached on an empty list.
  ASSERT_FALSE(d.calls.empty());
  // The idle symbol has to be the very last call, after any HUD, paste or sound.
  EXPECT_EQ(d.calls.back(), (Call{"applyMenuBarSymbol", {"idle"}}));
  EXPECT_FALSE(fs::exists(run.audioURL)) << "the temporary clip is deleted";
}

}  // namespace parlowen::testing

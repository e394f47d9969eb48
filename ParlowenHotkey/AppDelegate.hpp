#pragma once

#include "ParlowenHotkey/AppGlobals.hpp"
#include "ParlowenHotkey/DictationPayload.hpp"
#include "ParlowenHotkey/EventFields.hpp"
#include "ParlowenHotkey/EventLog.hpp"
#include "ParlowenHotkey/HistoryEntry.hpp"
#include "ParlowenHotkey/MeetingAudioSource.hpp"
#include "ParlowenHotkey/MenuBarState.hpp"
#include "ParlowenHotkey/PWTheme.hpp"
#include "ParlowenHotkey/PassResult.hpp"
#include "ParlowenHotkey/PasteAttemptResult.hpp"
#include "ParlowenHotkey/ProtectedTerms.hpp"
#include "ParlowenHotkey/ProcessResult.hpp"
#include "ParlowenHotkey/RandomSource.hpp"
#include "ParlowenHotkey/RunRecords.hpp"
#include "ParlowenHotkey/SafeReplaceAttempt.hpp"
#include "ParlowenHotkey/StreamingAudioRecorder.hpp"
#include "ParlowenHotkeyCore/ApprovedPhraseFixPolicy.hpp"
#include "ParlowenHotkeyCore/BackgroundPolishPolicy.hpp"
#include "ParlowenHotkeyCore/MenuBarPlacementPolicy.hpp"
#include "ParlowenHotkeyCore/OnboardingPolicy.hpp"
#include "Platform/App/AppServices.hpp"
#include "Platform/App/ArchiveWriter.hpp"
#include "Platform/Core/Json.hpp"
#include "Platform/Net/Url.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace platform::system {
class SpawnedProcess;
}

namespace parlowen {

class OnboardingWindowController;
class PWHUDSignalView;
class PWLiquidGlassOverlayView;
class PWRefractedBackdropGlassView;

/// The one application delegate: it holds all of the application's state
/// and brings the subsystems up in a fixed order. The shell, the dictation
/// pipeline, the local recognition services and history, learning and
/// diagnostics are groups of its operations; each group owns one group of
/// fields below. Everything reaches the desktop through `services()`, so
/// tests build a delegate on fakes and run it in virtual time.
///
/// Every field is read and written on the main thread; work on other queues
/// captures what it needs and hops back to the main loop before writing.
///
/// Operations of later subsystems (the convention for calls across the
/// application's parts):
///   - Every operation that a part of the application calls but that
///     another, later part owns is declared here from the start, `virtual`,
///     with an inert body: it does nothing, or answers what "nothing
///     happened" means (false, no value, empty). The inert bodies live in
///     `AppDelegate+Pending.cpp`, each under the name of the part that
///     will give it its body.
///   - The owning part replaces the inert body with the real one, moving it
///     out of `AppDelegate+Pending.cpp` into its own file; the declaration,
///     its arguments and `virtual` stay as they are.
///   - Tests see each such call with its arguments through a recording test
///     double, a subclass that overrides the operations (see
///     tests/ParlowenHotkey/RecordingAppDelegate.hpp). So every part checks
///     its own calls without the later parts, and keeps doing so once they
///     have their bodies.
///   - A field whose type belongs to a later part joins the delegate with
///     that part.
class AppDelegate : public std::enable_shared_from_this<AppDelegate> {
 public:
  /// Sets every field to its initial value and resolves the two roots from
  /// the environment, the bundle and `workingDirectory`. Shows, starts and
  /// registers nothing.
  AppDelegate(platform::app::AppServices services, AppGlobals globals,
              std::filesystem::path workingDirectory = std::filesystem::current_path());
  virtual ~AppDelegate();
  AppDelegate(const AppDelegate&) = delete;
  AppDelegate& operator=(const AppDelegate&) = delete;

  /// The launch sequence, on the main thread, once the main loop runs.
  void applicationDidFinishLaunching();
  /// The menu's quit: tears the timers and hotkeys down, then ends the main
  /// loop. A recording or transcription in progress is not awaited.
  void quit();

  const platform::app::AppServices& services() const { return services_; }
  const AppGlobals& globals() const { return globals_; }

  // Switches over the delegate's own environment and settings.
  bool envFlag(const std::string& name, bool defaultValue) const;
  bool runtimeFlag(const std::string& name, bool defaultValue) const;
  double envDouble(const std::string& name, double defaultValue, double minValue) const;
  std::optional<double> envOptionalDouble(const std::string& name, std::optional<double> defaultValue,
                                          double minValue) const;

  /// The build stamp written into history rows; computed on first read.
  const std::string& appBuildStamp();
  static bool isLoopbackHost(const std::optional<std::string>& host);
  double currentSystemLoadRatio() const;
  /// The phrase-fix files to read, the shipped copy first.
  std::vector<std::filesystem::path> phraseFixConfigPaths() const;

  // ---- Child processes and the local server's JSON client ------------------
  /// Runs `executable` (a path, never searched for) with `arguments` in
  /// `currentDirectory` (else the project root) with
  /// `runtimeEnvironment(environmentOverrides)`, and waits for its end.
  /// Output that is not UTF-8 is given as "". A launch failure gives status
  /// 1, "" and its description. The child is killed past its time limit
  /// (`childProcessTimeLimitSeconds()` unless given) and when the delegate
  /// quits; both count as failures. Blocks: never call it on the main thread.
  ProcessResult runProcess(const std::string& executable, const std::vector<std::string>& arguments,
                           const std::optional<std::filesystem::path>& currentDirectory,
                           const std::map<std::string, std::string>& environmentOverrides,
                           std::optional<double> timeLimitSeconds = std::nullopt);
  /// The environment of every child: this process's own, the runtime's
  /// switches and paths, the sidecar's places in the bundle, then `overrides`.
  std::map<std::string, std::string> runtimeEnvironment(const std::map<std::string, std::string>& overrides) const;
  /// "PARLOWEN_CHILD_PROCESS_TIME_LIMIT_SECONDS" (`envDouble`, at least 1), default 600.
  double childProcessTimeLimitSeconds() const;
  /// Runs the runtime's command-line tool (`kestrowInterpreter()`) with
  /// `arguments` in the project root, as `runProcess` does. Without an
  /// interpreter it runs nothing and gives status 1 with
  /// `unvalidatedRootRefusal` as its error.
  ProcessResult runKestrowTool(const std::vector<std::string>& arguments,
                               const std::map<std::string, std::string>& environmentOverrides = {},
                               std::optional<double> timeLimitSeconds = std::nullopt);
  /// Why `programs` of the project root are not run: the root is only the
  /// folder the program was started from. Logged once per process for each
  /// `programs`; the caller reports it in its own event.
  std::string unvalidatedRootRefusal(const std::string& programs) const;

  /// The answer of one JSON request: a reply object, or an error text.
  struct KestrowJSONResult {
    std::shared_ptr<const platform::Json> reply;
    std::optional<std::string> error;
  };
  /// One POST of `payload` to the runtime's server, bounded by `timeout` + 0.5 s.
  virtual KestrowJSONResult postKestrowJSONOnce(const std::string& path, const platform::Json& payload, double timeout);
  /// The same, with one retry (time-out max(2t, t + 4)) after a transient time-out.
  virtual KestrowJSONResult postKestrowJSON(const std::string& path, const platform::Json& payload, double timeout);
  static bool isTransientTimeout(const std::string& error);
  /// Why nothing may be sent to the loopback `port`: another user's process
  /// listens there. Absent when the port is free or ours.
  std::optional<std::string> loopbackListenerRefusal(int port) const;

  // ---- Local recognition server and whisper server (AppDelegate+LocalServer.cpp,
  //      AppDelegate+WhisperServer.cpp) ------------------------------------------
  // `runID` is the dictation's run id, or none for background work. Every
  // operation here that waits (probes, starts, waits, restarts, clean-up,
  // the two ensure calls) blocks: never call it on the main thread.
  /// The transcription endpoint: "PARLOWEN_WHISPER_CPP_SERVER_URL" if set
  /// (even empty), else "PARLOWEN_NATIVE_WHISPER_SERVER_URL", when it is a
  /// loopback URL; otherwise the runtime server's "/inference".
  virtual platform::net::Url nativeWhisperServerEndpoint() const;
  /// Whether something accepts TCP connections on the endpoint's port (the
  /// whisper port when it names none); loopback hosts only.
  virtual bool isWhisperSidecarReachable(const platform::net::Url& endpoint) const;
  /// One readiness probe: "/health" on the runtime server's port, else a
  /// transcription of a short tone. Sets or clears the readiness mark.
  virtual bool probeNativeASRServer(const platform::net::Url& endpoint, const std::string& reason,
                                    const std::optional<std::string>& runID);
  /// Starts the runtime server (script, else interpreter) unless a start was
  /// attempted less than 12 s ago.
  virtual void startNativeASRServerIfNeeded(const std::string& reason, const std::optional<std::string>& runID);
  virtual bool waitForNativeASRServer(const platform::net::Url& endpoint, double timeout, const std::string& reason,
                                      const std::optional<std::string>& runID);
  void restartNativeASRServer(const std::string& reason, const std::optional<std::string>& runID);
  void terminateNativeASRServerIfOwned(const std::string& reason, const std::optional<std::string>& runID);
  /// Signals the listeners of the runtime server's port that are
  /// recognisably its server; reports and leaves every other one alone.
  void killNativeASRPortOwnersIfSafe(const std::string& reason, const std::optional<std::string>& runID);
  /// The check before a transcription: probe, else start, wait, and at most one restart.
  virtual void ensureNativeASRServerReady(const platform::net::Url& endpoint, const std::optional<std::string>& runID);
  /// A throttled background warm-up; returns at once.
  void scheduleNativeASRWarmup(const std::string& reason, bool force);
  void handleWorkspaceDidWake();
  void handleWorkspaceSessionDidBecomeActive();
  void handleApplicationDidBecomeActive();
  /// Starts the whisper server's script unless a start was attempted less than 12 s ago.
  virtual void startWhisperSidecarIfNeeded(const std::string& reason, const std::optional<std::string>& runID);
  virtual bool waitForWhisperSidecar(const platform::net::Url& endpoint, double timeout);
  virtual void ensureWhisperSidecarReady(const platform::net::Url& endpoint, const std::optional<std::string>& runID);
  /// A readiness probe succeeded less than the freshness period ago.
  bool isNativeASRReadinessFresh() const;
  virtual bool nativeASRServerWarmInFlight() const;
  /// The pid of the server this application started last, while it is held.
  std::optional<int> nativeASRServerPID() const;

  // ---- Stream warm-ups and streaming sessions (AppDelegate+StreamWarmups.cpp,
  //      AppDelegate+EnglishStream.cpp, AppDelegate+HindiStream.cpp) ----------
  /// The decision of a scheduled English warm-up, on the main thread once its
  /// delay has passed; the request itself runs on a utility worker.
  void warmEnglishStreamSidecarIfNeeded(const std::string& reason, bool force, int retryCount);
  /// The finish time-out F of the English session: the override (at least
  /// 0.75 s), else 4 s for a ready engine or 90 s, raised to 0.12 s per audio
  /// second + 2 s.
  double englishStreamFinishTimeoutSeconds(std::optional<double> audioSeconds) const;
  /// Closes the run's English session and turns its answer into a payload.
  /// Blocks for up to F + 1 s (and one retry): never on the main thread.
  virtual PassResult englishStreamTranscribe(const ActiveRun& run, const std::filesystem::path& chunkDirectory);
  /// The caption timer's tick for `runID`, on the main thread.
  void pollLivePartial(const std::string& runID);

  // ---- HUD panel (AppDelegate+HUD.cpp) --------------------------------------
  using Color = platform::app::Color;
  /// Shows or updates the HUD. `state` is the tag: "REC" and "WORK" show the
  /// signal only, "UNDO" with an undo text a single Undo button, any other
  /// tag a one-line notice (a wrapped one with a Copy or Undo button when
  /// `copyText` or `undoText` is given). `level` (0…1) feeds the signal (none
  /// keeps the current one); `autoHide` hides the HUD after that many seconds
  /// unless another text replaced it meanwhile.
  virtual void showHUD(const std::string& title, const std::string& subtitle, const std::string& state,
                       const Color& accent, std::optional<double> level = std::nullopt,
                       std::optional<double> autoHide = std::nullopt,
                       std::optional<std::string> copyText = std::nullopt,
                       std::optional<std::string> undoText = std::nullopt,
                       std::optional<int32_t> undoTargetPID = std::nullopt, const std::string& undoTargetBundleID = "");
  /// Hides the HUD and the caption and forgets the button's texts.
  virtual void hideHUD();
  /// Shows, updates or (for a blank text) hides the caption above the HUD.
  virtual void renderHUDCaption(const std::string& text);
  /// The 0.08 s recording refresh of the HUD for run `runID`.
  virtual void startRecordingHUDTimer(const std::string& runID);
  /// The working HUD of a background pass; nothing while a copy offer is armed.
  virtual void showBackgroundPolishHUD(BackgroundPolishAction action, const ActiveRun& run);
  /// Samples the machine and picks the accent and motion of a background pass.
  virtual Color backgroundPolishAccent(BackgroundPolishAction action);
  /// Picks the accent and sets the colour shift, motion speed and motion
  /// interval from the thermal state, the load and (optionally) a weak capture.
  virtual Color configureSystemHUDSignals(bool includeWeakCapture);
  /// What the slow-processing timer does when it fires for `runID`, armed at
  /// `armedAt`: the "Still working" notice while that run is still transcribing.
  void slowProcessingFeedbackFired(const std::string& runID, platform::SteadyClock::time_point armedAt);
  /// The HUD button's action: undo with the undo text, or copy the copy text.
  void copyHUDTranscript();
  // Internal steps of the HUD, public for the preview and tests.
  void positionHUD();
  void positionHUDCaption();
  void configureHUDActionButton(bool undoOnly, const std::string& title);
  void setHUDActionButtonTitle(const std::string& title);
  void configureUndoActionButtonAppearance(const Color& accent, bool undoOnly);
  void configureHUDGlassFallback(bool visualOnly, double height, const Color& accent);
  void clearHUDVisualBackground();
  void refreshHUDBackdropIfNeeded(const std::string& state, double width, double height, bool visualOnly,
                                  const Color& accent);
  void startHUDMotionTimer();
  /// The HUD preview launch mode: shows one state, then quits.
  virtual void runHUDPreview();

  // ---- Records, phrase fixes and system health (AppDelegate+Records.cpp,
  // AppDelegate+SystemHealth.cpp) -------------------------------------------
  /// The event log and the JSON-lines appender of the application's records.
  const EventLog& eventLog() const { return *eventLog_; }
  /// Writes `object` as one line of `file`; see `EventLog::appendJSONLine`.
  bool appendJSONLine(const platform::Json& object, const std::filesystem::path& file) const;
  /// The user's approved phrase fixes, longest source first, read from
  /// `phraseFixConfigPaths()` and cached by their files' signature. Callable
  /// from any thread: every caller gets a whole list read from some state of
  /// the files.
  virtual std::vector<ApprovedPhraseFixEntry> approvedPhraseFixes();
  /// The stage of the local-output log for a history status, if it has one.
  static std::optional<std::string> localOutputStage(const std::string& status);
  /// After a history row: logs the text that landed in another application
  /// (a staged status, a paste verdict of true, a non-blank landed text).
  virtual void appendLocalOutputEventIfNeeded(const platform::Json& historyRow, const std::string& status,
                                              std::optional<bool> pasteSuccess);
  /// The sampling timer's tick: samples only while no dictation is in
  /// progress and no permission prompt is open.
  void sampleSystemHealthIfIdle();
  /// Rewrites the menu's "System: " line (nothing while it is absent).
  void updateSystemHealthMenuItem();
  /// "pressure", "thermal_state", "load_ratio_1m_per_cpu", "cpu_count",
  /// "sample_age_seconds", "sample_cost_ms", "sampling_enabled".
  virtual platform::Json systemHealthSnapshot() const;

  // ---- Dictation history (AppDelegate+History.cpp, AppDelegate+HistoryWindow.cpp)
  /// Writes the one history row of a finished run or background pass to
  /// "<data root>/logs/history.jsonl", logs "history_append", hands the row
  /// to the local-output log and prunes the kept dictation clips of a run
  /// kept for a reason. Nothing at all while PARLOWEN_HOTKEY_HISTORY is off.
  /// The paste keys are written only when both paste times are given.
  virtual void appendHotkeyHistory(const ActiveRun& run, const std::optional<DictationPayload>& payload,
                                   const std::string& status, const std::string& errorType,
                                   platform::WallClock::time_point audioSavedAt,
                                   platform::WallClock::time_point asrStartedAt,
                                   platform::WallClock::time_point asrEndedAt,
                                   std::optional<platform::WallClock::time_point> pasteStartedAt,
                                   std::optional<platform::WallClock::time_point> pasteEndedAt,
                                   const std::optional<std::filesystem::path>& retainedAudioURL, bool blankOrNoSpeech,
                                   std::optional<bool> pasteSuccess);
  /// Frames divided by the sample rate; none when the file does not open as
  /// audio or its rate is not positive. Callable from any thread.
  static std::optional<double> audioDurationSeconds(const std::filesystem::path& file);
  /// "<data root>/logs/history.jsonl".
  std::filesystem::path historyFile() const;
  /// The `limit` newest usable rows, newest first.
  std::vector<HistoryEntry> loadHistoryEntries(std::size_t limit) const;
  /// Reloads the 40 newest rows into the history window's text (when it
  /// exists) and the latest-history cache, and refreshes the menu.
  virtual void refreshHistoryTextView();
  /// The history window's "Refresh" button.
  void refreshTranscriptHistory();
  /// Builds the history window on first use, refreshes it and brings it to the front.
  void showOrRefreshHistoryWindow();
  /// The transcript of this session, else the cached one, else the newest
  /// usable one of the 12 newest rows (which then fills the cache).
  std::optional<std::string> latestTranscriptFromMemoryOrHistory();

  // ---- Feedback and clipboard corrections (AppDelegate+Feedback.cpp) --------
  /// A correction the user copied as "wrong -> right".
  struct ClipboardCorrection {
    std::string source;
    std::string replacement;
    bool operator==(const ClipboardCorrection&) const = default;
  };
  /// "<data root>/logs/feedback.jsonl".
  std::filesystem::path feedbackFile() const;
  /// One feedback row (with the newest history row's context) and its
  /// "feedback_marked" event; false when the row was not written.
  bool appendFeedbackEvent(const std::string& kind, const std::string& text);
  /// The correction in `text` (separators "=>", "->", "=" in that order), its
  /// sides compared without case in the user's locale.
  std::optional<ClipboardCorrection> parseClipboardCorrection(const std::string& text) const;
  static std::optional<ClipboardCorrection> parseClipboardCorrection(std::string_view text,
                                                                     std::string_view localeID);
  /// The user's locale from LC_ALL, LC_COLLATE and LANG of the environment.
  std::string userLocaleID() const;
  /// The runtime's interpreter: PARLOWEN_PYTHON when set, else the project's
  /// ".venv/bin/python" when the project root was validated; else none.
  std::optional<std::string> kestrowInterpreter() const;

  // ---- Correction capture and edit learning (AppDelegate+CorrectionCapture.cpp)
  /// One scheduled look at the field of a pasted run, on the main thread.
  void correctionCaptureSnapshot(const std::string& runID, const std::string& pastedText,
                                 const platform::app::AccessibilityElement& element, bool isFinal);
  /// Sends the user's edit of a pasted text to the runtime's "/learn-edit" on
  /// a utility worker and returns at once; "learn_edit" is logged with the reply.
  virtual void postLearnEdit(const std::string& pasted, const std::string& edited);

  // ---- Background learning (AppDelegate+BackgroundLearning.cpp) -------------
  /// One attempt: learns terms from the history on a utility worker when the
  /// application and the machine are idle.
  void runBackgroundLearningIfIdle();

  // ---- Diagnostics (AppDelegate+Diagnostics.cpp) ---------------------------
  /// Packs the diagnostics archive into "<data root>/logs/diagnostics" and
  /// gives its path; throws `platform::Error` on every failure. Blocks on
  /// the archive writer: the export calls it on a utility worker.
  std::filesystem::path createDiagnosticsArchive();
  /// The archive's packing once the summary is written: the steps that read
  /// and write only files, so callable from a worker.
  static std::filesystem::path packDiagnosticsArchive(const std::filesystem::path& logsDirectory,
                                                      const std::string& archiveName, const std::string& summaryText,
                                                      platform::app::ArchiveWriter& writer);
  /// The 16-line installation summary, on the main thread.
  std::string diagnosticsSummaryText();
  /// Counts, latency percentiles and the last 30 runs of the last 500 history lines.
  std::string historyDiagnosticsSummary() const;
  static std::string historyDiagnosticsSummary(const std::filesystem::path& historyFile);
  /// The last `limit` non-empty lines of a JSON-lines file, each sanitized and
  /// written back compact with sorted keys; lines that are not JSON objects
  /// or arrays are dropped. "" when the file cannot be read.
  static std::string sanitizedJSONLinesTail(const std::filesystem::path& sourceURL, std::size_t limit);
  /// `value` with every text that could hold the user's words, paths or
  /// command lines replaced by "<redacted>": all of a redacted key's value,
  /// and strings under any key outside the allow-list of names, codes,
  /// identifiers and times. Numbers, Booleans and null stay.
  static platform::Json sanitizeDiagnosticsValue(const platform::Json& value, const std::string& key);
  /// The nearest-rank percentile `p` of `values` with three decimals; "n/a" for none.
  static std::string percentileString(std::vector<double> values, double p);

  // ---- Background pass deciders (AppDelegate+PassDeciders.cpp) -------------
  // Rules over a pasted draft that start or refuse the background passes.
  // The environment is read on every call (never the user defaults); a
  // quality value of the wrong type counts as absent. Callable from the main
  // thread and the passes' workers.
  /// The rescue wanted: the server skipped its fallback with a reason, or an
  /// empty result from audio neither flagged silent, nor under 0.15 s
  /// (`audioURL`; none or unreadable counts as long enough), nor quieter
  /// than the speech level.
  bool shouldRunFallbackRescue(const DictationPayload& payload,
                               const std::optional<std::filesystem::path>& audioURL) const;
  bool isRetryableEmptyPayload(const DictationPayload& payload,
                               const std::optional<std::filesystem::path>& audioURL) const;
  /// The 13 roman-Hindi marker words, lower case.
  static const std::array<const char*, 13>& hinglishMarkerWords();
  /// A marker word is one of the text's words (case ignored).
  static bool likelyNeedsHinglishFinalizer(std::string_view text);
  bool shouldRunFinalizer(const DictationPayload& payload) const;
  /// An unfinished English stream, a degenerate result, or a text that begins
  /// with "ASR failure detected": never pasted.
  static bool isBlockedTranscriptionPayload(const DictationPayload& payload);
  static bool shouldRunProcessSecondPass(const DictationPayload& payload);
  /// Only when the rule-based rewrite would change the draft.
  static bool shouldRunStructure(const DictationPayload& payload);
  bool shouldForceHindiPolish(const DictationPayload& payload) const;
  bool shouldProbeHindiAudioRisk(const DictationPayload& payload, const ActiveRun& run) const;
  /// PARLOWEN_HOTKEY_HINDI_POLISH_AUDIO_RISK_MAX_SECONDS written whole as a
  /// decimal number; else 90.
  double hindiPolishAudioRiskMaxSeconds() const;
  // Risk signals of the quality map, shared by the second pass and Hindi polish.
  static std::string riskLanguage(const LooseObject* quality);
  static std::vector<std::string> riskReasons(const LooseObject* quality);
  static std::vector<std::string> contentTokens(std::string_view text);
  static double contentRetentionRatio(std::string_view draft, std::string_view final);
  static std::vector<std::string> qualityStringArray(const LooseValue* value);
  static bool isHindiRiskPayload(const DictationPayload& payload);

  // ---- Protected terms (AppDelegate+ProtectedTerms.cpp, ProtectedTerms.hpp) --
  /// "<project root>/config/dictionary.json", then "<data root>/config/memory_terms.json".
  std::vector<std::filesystem::path> protectedTermPaths() const;
  /// The vocabulary of both files, cached by their signature: a shared,
  /// read-only snapshot that any thread may keep using while another call
  /// replaces the cache. The files are read only when they changed, and
  /// never under the cache's lock.
  std::shared_ptr<const ProtectedTermVocabulary> protectedTermVocabulary();
  /// The alias map (term key to canonical key) of `protectedTermVocabulary()`.
  std::map<std::string, std::string> protectedTermAliases();
  /// The text holds a known mishearing of a learned term.
  bool shouldRunLearnedTermPolish(std::string_view text);
  /// The canonical keys of the vocabulary terms in `text`, and its pattern terms.
  std::set<std::string> protectedWorkTerms(std::string_view text);
  /// The draft's protected work terms that `final` lacks; empty when the
  /// draft has none.
  std::set<std::string> droppedProtectedWorkTerms(std::string_view draft, std::string_view final);

  // ---- Background pass selection (AppDelegate+PassSelection.cpp) -----------
  /// Walks `BackgroundPolishPolicy::actions(after)` and starts the first kind
  /// whose gate passes and whose job is in `localServices.backgroundPolishJobs`;
  /// false when none started (nothing changed then but the Hindi skip
  /// decisions logged). Every switch is read afresh through `runtimeFlag`.
  /// Main thread; no network or child-process work of its own.
  bool startBackgroundPolishIfNeeded(const ActiveRun& run, const DictationPayload& draftPayload,
                                     platform::WallClock::time_point audioSavedAt,
                                     platform::WallClock::time_point pasteEndedAt, bool draftWasPasted,
                                     std::optional<BackgroundPolishAction> after,
                                     bool draftPasteKeystrokePosted);
  /// The "background_hindi_polish_decision" event.
  void logHindiPolishDecision(const ActiveRun& run, const DictationPayload& draftPayload, const std::string& decision,
                              const std::string& reason);

  // ---- Status item and menu (AppDelegate+Menu.cpp) -------------------------
  // `setupMenu` (declared below with the other shell operations) builds or
  // rebuilds, replacing the previous item, the status item and its menu,
  // seeding the item's position first; it audits the item 0.5 s later.
  /// Recomputes the titles, enabled states and check marks of the dynamic entries.
  virtual void updateMenuState();
  /// The menu is about to open: the Permissions line is brought up to date.
  void menuWillOpen();
  /// The orb glyph of `state`: 18 × 18 points, black on clear, a template image.
  platform::app::Image menuBarOrbImage(MenuBarState state) const;
  /// `base` plus a uniform draw in [-jitter, jitter], wrapped into [0, 1).
  double hueWithJitter(double base, double jitter);
  /// The screen at the origin (else the first one) and its notch, if any.
  std::optional<MenuBarPlacementPolicy::ScreenGeometry> menuBarScreenGeometry() const;
  void seedMenuBarPositionIfNeeded(const std::string& autosaveName);
  MenuBarPlacementPolicy::Observation observeStatusItem() const;
  void verifyMenuBarVisibility(int attempt);

  // ---- Permissions (AppDelegate+Permissions.cpp) ----------------------------
  /// The push-to-talk key stored by onboarding: `controlSpace` only for exactly "controlSpace".
  OnboardingPolicy::Hotkey onboardingHotkeyChoice() const;
  /// Answers at once when the microphone is decided, else asks and answers on the main loop.
  void preflightMicrophone(std::function<void(bool)> completion);
  /// The Permissions line's action.
  void openInputMonitoringSettings();
  /// Opens the privacy settings pane at `anchor`; nothing when no address can be formed.
  void openPrivacyPane(const std::string& anchor);
  /// The probe of one onboarding permission (never prompts).
  bool permissionGranted(OnboardingPolicy::Permission permission);

  // ---- Login item and diagnostics consent (AppDelegate+Consent.cpp) ---------
  /// Writes one key of the user's settings. A write that fails (a settings
  /// file that can be neither read nor kept aside is left as it is) is
  /// logged and written as the event "settings_write_failed" with "key" and
  /// "error" instead of reaching the caller; the result is then false.
  bool saveSetting(const std::string& key, const platform::app::SettingValue& value);
  void setLaunchAtLogin(bool on);
  void toggleLaunchAtLogin();
  void maybeNudgeLoginItemApprovalOnce();
  bool diagnosticsOptedIn() const;
  void toggleDiagnostics();
  /// "diagnostics.json" in the data root.
  std::filesystem::path diagnosticsConsentPath() const;
  /// The consent dialog, shown once the step settles.
  void showDiagnosticsConsentDialog();
  /// Applies a choice the user made (`action`: "dialog", "toggle") to the
  /// consent file. A file that cannot be read is first kept beside it (beside
  /// the file a link leads to) as "diagnostics.json.corrupt" (numbered when
  /// that name is taken; not copied again when the copy kept last holds it)
  /// and `change` starts from an empty object; the copy is logged once the
  /// file is written afresh. When no copy can be made, or the file cannot be
  /// written, it is left as it is, the failure is reported
  /// (`reportDiagnosticsConsentWriteFailure`, naming the copy kept if any)
  /// and the result is false.
  bool changeDiagnosticsConsent(const std::string& action, const std::function<void(platform::Json&)>& change);
  /// Logs a consent file that was not written and writes the event
  /// "diagnostics_consent_write_failed" with "action" ("consent_step",
  /// "dialog", "toggle") and "error".
  void reportDiagnosticsConsentWriteFailure(const std::string& action, const std::string& error);

  // ---- Dictation start (AppDelegate+DictationStart.cpp) ----------------------
  /// The key-down entry of every dictation: ignored while busy; checks
  /// Accessibility and the microphone, then starts a dictation run.
  virtual void startDictation();
  /// Starts a run of `mode`: its folders, recorder, events, HUD, sound,
  /// streams and automatic stop. Reports its failures itself.
  void startRecordingNow(RunMode mode);
  /// Why a run's audio is kept ("meeting", "env_retain_audio", "test_mode",
  /// "eval_capture"); none for a temporary clip. None counts as dictation.
  std::optional<std::string> hotkeyAudioRetentionReason(std::optional<RunMode> mode);
  /// Whether a run of `mode` records numbered chunks (never for meetings).
  bool useStreamingCapture(RunMode mode) const;
  /// The streaming recorder's settings from the switches.
  StreamingAudioRecorder::Settings streamingCaptureSettings() const;
  void playRecordingStartSound();
  /// "streaming_recorder_write_error" when the recorder had write errors.
  void logStreamingRecorderHealth(const std::string& runID, const std::shared_ptr<StreamingAudioRecorder>& recorder);

  // ---- Hotkeys (AppDelegate+FallbackHotkey.cpp, AppDelegate+SingleKeyHotkey.cpp)
  /// The registered Control-Option-Space chord: signature "PRLW", id 1.
  static constexpr const char* hotKeySignatureText = "PRLW";
  static constexpr uint32_t hotKeyID = 1;
  /// Pressed starts a dictation, released stops it.
  void handleHotKeyEvent(const platform::app::HotkeyEvent& event);
  void handleEventTap(const platform::app::InputEvent& event);
  void handleGlobalMonitorEvent(const platform::app::InputEvent& event);
  /// Whether the flags event is the chosen hold key held alone.
  bool isSingleKeyHotkeyEvent(platform::app::KeyCode keyCode, platform::app::EventFlags flags) const;
  /// Whether the chosen hold key is Control (else Fn), read afresh each time.
  bool singleKeyChoiceIsControl() const;
  void beginControlHoldCandidate();
  void cancelControlHoldCandidate();
  void endControlHold();
  void logIgnoredSingleKeyFlagIfNeeded(platform::app::KeyCode keyCode, platform::app::EventFlags flags);

  // ---- Stop and transcription routing (AppDelegate+StopRouting.cpp) --------
  /// Runs the three recognition routes in order (English stream, local
  /// server, command-line tool) and gives the result for `finish`. Blocks
  /// for as long as the route takes: never on the main thread.
  virtual PassResult transcribe(const ActiveRun& run);
  /// Arms the one-shot 5 s "Still working" timer of `runID`.
  virtual void startSlowProcessingFeedback(const std::string& runID);

  // ---- Paste with verification (AppDelegate+Paste.cpp) ----------------------
  /// How a focused element was found: "system_focused",
  /// "system_focused_retry_1", "system_focused_retry_2",
  /// "cached_start_focus", or "" with no element.
  struct FocusedElementWithSource {
    std::optional<platform::app::AccessibilityElement> element;
    std::string source;
  };
  /// The focused element, asked up to three times 0.05 s apart, else the
  /// cached one when its value and selection can still be read.
  FocusedElementWithSource focusedTextElementWithSource(
      const std::optional<platform::app::AccessibilityElement>& cachedFallback);
  std::optional<std::string> axStringValue(const platform::app::AccessibilityElement& element);
  std::optional<std::string> axStringAttribute(const platform::app::AccessibilityElement& element,
                                               const std::string& attribute);
  std::optional<platform::app::TextRange16> axSelectedRange(const platform::app::AccessibilityElement& element);
  PasteTargetConfidence focusedPasteTargetConfidence();
  /// Copies of every item with the data of every type that could be read.
  std::vector<platform::app::PasteboardItem> snapshotPasteboard(const platform::app::Pasteboard& pasteboard) const;
  /// One verification probe of a paste of `text` into `targetPID`.
  PasteVerificationStatus verifyPasteLanded(const std::string& text, int32_t targetPID,
                                            const std::string& targetBundleID);
  /// Lower-cased, white-space runs made one blank, trimmed.
  static std::string normalizedPasteVerificationText(std::string_view text);
  /// One probe against the value the field held before the keystroke: the
  /// text counts only when the value changed and holds it more often than
  /// before. Without a value before, the same as `verifyPasteLanded`.
  PasteVerificationStatus verifyPasteLandedSince(const std::string& text, int32_t targetPID,
                                                 const std::string& targetBundleID,
                                                 const std::optional<std::string>& valueBefore);

  // ---- Recovery and meetings (AppDelegate+Recovery.cpp, AppDelegate+Meeting.cpp)
  /// The newest "wav" clip of the failures folder by modification date.
  std::optional<std::filesystem::path> newestFailureClip() const;
  /// Seconds the server may take to recover a clip of `duration` seconds:
  /// 1.5 times its length, at least 60; 90 when the length is unknown.
  static double recoveryTimeoutSeconds(std::optional<double> duration);
  void startMeetingRecording();
  /// The system audio (when switched on and at least 1 s long), then the microphone.
  std::vector<MeetingAudioSource> meetingTranscriptionSources(const ActiveRun& run);
  /// One run of the command-line tool per source, in order. Blocks: never on the main thread.
  PassResult transcribeMeeting(const ActiveRun& run);
  void finishMeeting(const ActiveRun& run, platform::WallClock::time_point audioSavedAt, const PassResult& result);

  // ---- Recognition payloads (AppDelegate+Payloads.cpp) ----------------------
  DictationPayload payloadFromTranscript(const LocalWhisperServerTranscript& transcript);
  /// The JSON object in a tool's output (log lines around it ignored).
  std::optional<DictationPayload> parsePayload(const std::string& output);
  std::optional<DictationPayload> payloadFromJSON(const LooseObject& object);

  // ---- Operations of later parts (inert until their part lands) ----------
  // History, learning and diagnostics.
  virtual void appendNativeEvent(const std::string& event, const EventFields& fields);
  virtual void sampleSystemHealth();
  virtual void scheduleSystemHealthSampling();
  virtual void scheduleBackgroundLearning();
  // Dictation pipeline.
  virtual bool isCaptureEvalAudioEnabled();
  virtual void purgeStreamChunksIfNeeded();
  virtual void purgeExpiredFailureAudio();
  virtual void warmAudioHardwareWithoutRecording();
  virtual void pruneRetainedHotkeyAudioIfNeeded();
  /// Keeps a failed run's audio for recovery: the clip copied to
  /// "logs/hotkey_audio/failures" as "<run id>-<reason>.wav" and its chunk
  /// folder marked. Gives where the audio stays, if anywhere.
  virtual std::optional<std::filesystem::path> retainAudioForDebugIfNeeded(const ActiveRun& run,
                                                                           const std::string& reason);
  /// A run's last clean-up: its clip deleted and unneeded chunk folders purged,
  /// unless a retention switch is on.
  virtual void cleanupAudioIfNeeded(const std::filesystem::path& audioURL);
  /// "PARLOWEN_HOTKEY_RETAIN_AUDIO", "PARLOWEN_HOTKEY_TEST_MODE" or the
  /// capture-eval switch: nothing of a dictation's audio is deleted.
  bool audioRetentionSwitchOn();
  // Shell.
  virtual void setupMenu();
  virtual void applyMenuBarSymbol(const std::shared_ptr<platform::app::StatusItem>& item, MenuBarState state);
  virtual void runOnboardingPreview(const std::string& directory);
  virtual void presentOnboardingIfPermissionsMissing();
  virtual void maybePromptDiagnosticsConsentOnce();
  virtual void ensureLaunchAtLoginDefaultOn();
  virtual void refreshPermissions(bool requestKeyboard);
  virtual void registerHotKey();
  virtual void stopSlowProcessingFeedback();
  virtual void updateCaptureSignal(double level);
  virtual PasteAttemptResult pasteWithResult(const std::string& text, std::optional<int32_t> targetPID,
                                             const std::string& targetBundleID, const std::string& runID);
  virtual bool sendCommandZ(std::optional<int32_t> targetPID, const std::string& targetBundleID);
  /// Swaps the pasted `draft` for `final` in the target's field, only where
  /// the field provably still holds it; `action` names the calling pass.
  virtual SafeReplaceAttempt replaceDraftIfUnchanged(const std::string& draft, const std::string& final,
                                                     std::optional<int32_t> targetPID,
                                                     const std::string& targetBundleID,
                                                     const std::optional<platform::app::AccessibilityElement>& cachedFocusedElement,
                                                     const std::string& runID, const std::string& action);
  /// The structure pass's second attempt (undo the paste, paste `final`);
  /// gives a new attempt or `replacement` unchanged.
  virtual SafeReplaceAttempt optimisticStructureReplaceIfAllowed(const std::string& draft, const std::string& final,
                                                                 const SafeReplaceAttempt& replacement,
                                                                 const ActiveRun& run,
                                                                 platform::WallClock::time_point pasteEndedAt);
  /// The copy offer of a pass whose text could not be placed, or the working HUD hidden.
  virtual void showBackgroundCopyFallbackIfNeeded(const std::string& text, bool draftWasPasted,
                                                  bool replacementSucceeded);
  // Local recognition services.
  virtual void warmWhisperSidecarIfNeeded();
  virtual void warmNativeASRServerIfNeeded();
  virtual void registerNativeASRWarmupObservers();
  virtual void scheduleEnglishStreamWarmup(const std::string& reason, bool force, int retryCount);
  virtual void warmHindiStreamSidecarIfNeeded();
  virtual void pingKestrowWarmup(const std::string& reason);
  virtual void stopLivePartialTimer();
  virtual void playPasteDoneSound();
  // Actions of the menu whose parts have not landed yet.
  virtual void toggleDictation();
  virtual void toggleMeetingRecording();
  virtual void toggleCaptureEvalAudio();
  virtual void showTranscriptHistory();
  virtual void copyLatestTranscript();
  virtual void recoverLastFailedDictation();
  virtual void markLatestTranscriptBad();
  virtual void learnClipboardCorrection();
  virtual void openHistoryFolder();
  virtual void exportDiagnostics();
  virtual void installSingleKeyEventTap();
  // Dictation pipeline, after the start.
  virtual void stopDictationAndTranscribe();
  virtual void stopMeetingRecordingAndTranscribe();
  virtual std::optional<platform::app::AccessibilityElement> focusedTextElement();
  /// Classifies, pastes and records a recognition result, on the main thread.
  virtual void finish(const ActiveRun& run, platform::WallClock::time_point audioSavedAt, const PassResult& result);
  virtual void startEnglishStreamIfNeeded(const ActiveRun& run);
  virtual void startHindiStreamIfNeeded(const ActiveRun& run);
  virtual void startLivePartialTimerIfNeeded(const ActiveRun& run);
  // History and learning.
  virtual void captureEditForLearningIfNeeded();
  /// After a verified paste: snapshots of `element` 8 s and 25 s later; the
  /// last one logs "correction_capture" when the user edited the text.
  virtual void scheduleCorrectionCapture(const std::string& runID, const std::string& pastedText,
                                         const std::optional<platform::app::AccessibilityElement>& element);
  /// Before a paste into an application that needs it: switches its
  /// accessibility support on, once per process that accepted.
  virtual void enableManualAccessibility(int32_t pid, const std::string& runID);

  // ---- Fields -------------------------------------------------------------
  /// A registered fallback hotkey, named as it was registered.
  struct HotKeyRegistration {
    uint32_t signature = 0;
    uint32_t id = 0;
    bool operator==(const HotKeyRegistration&) const = default;
  };
  using Date = platform::WallClock::time_point;
  using TimerRef = std::shared_ptr<platform::app::Timer>;

  /// What a started background pass works on: copies of the selection's
  /// inputs. `draftPasteKeystrokePosted` tells whether the draft's paste
  /// keystroke went out; `force` is the Hindi pass's forced start.
  struct BackgroundPolishInputs {
    ActiveRun run;
    DictationPayload draftPayload;
    Date audioSavedAt;
    Date pasteEndedAt;
    bool draftWasPasted = false;
    bool draftPasteKeystrokePosted = false;
    bool force = false;
  };
  /// The main-queue end of a pass; it must clear `isFinalizing`, reset the
  /// menu-bar symbol and delete the run's temporary audio.
  using BackgroundPolishCompletion = std::function<void(AppDelegate&)>;
  /// A pass's slow work, run on the utility queue with the delegate kept
  /// alive (touch no delegate state there); gives its completion.
  using BackgroundPolishJob = std::function<BackgroundPolishCompletion(AppDelegate&, const BackgroundPolishInputs&)>;
  /// Hands `inputs` to the job of `action` in `localServices.backgroundPolishJobs`
  /// (its work on the utility queue, then its completion on the main queue);
  /// false when that kind has no job. The selection's start sequence ends
  /// here, and finishing a dictation starts the rescue and the finalizer here
  /// directly, after setting `isFinalizing`, the symbol and its HUD itself.
  bool submitBackgroundPolishJob(BackgroundPolishAction action, BackgroundPolishInputs inputs);

  // ---- Background passes (AppDelegate+FinalizerPass.cpp, +FallbackRescuePass,
  //      +TermPolishPass, +StructurePass, +ProcessSecondPass, +HindiPolishPass) -
  // Each pass's work runs on the utility queue and touches no delegate state;
  // its `finish…` runs on the main queue, writes exactly one history row and
  // ends with `endBackgroundPass`.
  using BackgroundPassWork = std::function<PassResult(AppDelegate&, const BackgroundPolishInputs&)>;
  using BackgroundPassFinish = void (AppDelegate::*)(const BackgroundPolishInputs&, const PassResult&);
  /// The job runner: `work`, then one completion on the main queue calling
  /// `finish` with copies of the inputs and the result.
  static BackgroundPolishJob backgroundPassJob(BackgroundPassWork work, BackgroundPassFinish finish);
  /// Fills the job table with the passes this application has; the initialiser calls it.
  void registerBackgroundPassJobs();
  /// Runs the runtime's tool on the run's recording (interpreter, project
  /// root, a limit that grows with the clip) and reads its payload: a non-zero
  /// status gives standard error (else standard output) as the error, output
  /// without a text `appName` + `noTextError`. Blocks; utility queue only.
  PassResult runToolPass(const ActiveRun& run, const std::vector<std::string>& arguments,
                         const std::map<std::string, std::string>& environmentOverrides,
                         const std::string& noTextError);
  /// The runtime's tool re-transcribes the recording ("finalize-audio") with
  /// the local server's base address. Blocks; utility queue only.
  virtual PassResult finalize(const ActiveRun& run);
  void finishFinalizer(const BackgroundPolishInputs& job, const PassResult& result);
  /// Whether the finalizer's text may replace the draft; characters are
  /// user-perceived characters.
  bool shouldUseFinalizer(const std::string& draft, const std::string& final);
  /// The tool's ordinary dictation ("dictate-audio") without clean-up and
  /// without the server's fallback. Blocks; utility queue only.
  virtual PassResult fallbackRescue(const ActiveRun& run);
  void finishFallbackRescue(const BackgroundPolishInputs& job, const PassResult& result);
  bool shouldUseFallbackRescue(const std::string& draft, const std::string& final);
  /// The recording's path with its extension replaced by (or, without one,
  /// extended with) "draft.txt".
  static std::filesystem::path termPolishDraftFile(const std::filesystem::path& audioURL);
  /// Writes the draft file, then has the tool repair the draft's terms
  /// ("term-polish-audio"). Blocks; utility queue only.
  virtual PassResult termPolish(const ActiveRun& run, const DictationPayload& draftPayload);
  void finishTermPolish(const BackgroundPolishInputs& job, const PassResult& result);
  /// The rule-based rewrite of the pasted text as a structured payload; no
  /// payload when the rewrite changes nothing.
  PassResult structure(const DictationPayload& draftPayload);
  void finishStructure(const BackgroundPolishInputs& job, const PassResult& result);
  // Settings of the second-pass and Hindi passes, read from the environment
  // on each use: a number written whole (no leading blank), a count as a
  // signed decimal integer; anything else gives the default.
  double passSettingNumber(const std::string& name, double defaultValue) const;
  int64_t passSettingCount(const std::string& name, int64_t defaultValue) const;
  /// A number of seconds, never under `minimum` (not a number gives `minimum`).
  double passSettingSeconds(const std::string& name, double defaultValue, double minimum) const;
  /// "/hindi-risk" (2 s), then, for a clip at risk, "/process-second-pass"
  /// and perhaps the short Hinglish rescue. Blocks; utility queue only.
  PassResult processSecondPass(const ActiveRun& run, const DictationPayload& draftPayload);
  bool shouldUseProcessSecondPassCandidate(const DictationPayload& draftPayload, const DictationPayload& finalPayload,
                                           const LooseObject& riskPayload, const ActiveRun& run);
  /// A forced "/hindi-polish" for a very short risky clip whose second-pass
  /// text has no Indic script; none unless its result is accepted. Blocks.
  std::optional<DictationPayload> shortHinglishRescueIfUseful(const ActiveRun& run,
                                                              const DictationPayload& draftPayload,
                                                              const DictationPayload& processPayload,
                                                              const LooseObject& riskPayload);
  bool shouldUseShortHinglishRescue(const std::string& draft, const std::string& current,
                                    const DictationPayload& rescue);
  void finishProcessSecondPass(const BackgroundPolishInputs& job, const PassResult& result);
  /// The recording's path with its extension replaced by "hindi-draft.txt".
  static std::filesystem::path hindiPolishDraftFile(const std::filesystem::path& audioURL);
  /// "PARLOWEN_HOTKEY_HINDI_STREAM_FINISH_TIMEOUT", at least 0.5, default 5.5.
  double hindiStreamFinishTimeoutSeconds() const;
  /// "PARLOWEN_HOTKEY_HINDI_STREAM_WITNESS_TIMEOUT"; 0 when negative or not a number.
  double hindiStreamWitnessTimeoutSeconds() const;
  /// Has the server finish the run's Hindi stream ("/hindi-stream/finish"). Blocks.
  PassResult hindiStreamPolish(const ActiveRun& run, const DictationPayload& draftPayload);
  /// The stream stage (for a run with chunks), then the tool's full polish
  /// with the draft file, compared with a kept stream result. Blocks.
  virtual PassResult hindiPolish(const ActiveRun& run, const DictationPayload& draftPayload, bool force);
  bool shouldUseHindiPolish(const std::string& draft, const DictationPayload& finalPayload);
  /// Applies a risky accepted result, else records it and hands over to the
  /// kinds after the Hindi polish.
  void finishHindiPolish(const BackgroundPolishInputs& job, const PassResult& result);
  /// `isFinalizing` false, the idle symbol, the draft file removed and, when
  /// asked, the recording cleaned up.
  void finishHindiAction(const ActiveRun& run, bool cleanupAudio);
  /// An event whose fields need JSON values the flat fields cannot hold (lists).
  virtual void appendNativeEventJSON(const std::string& event, const platform::Json& fields);
  /// The end of every pass on every path: `isFinalizing` false, the idle
  /// symbol, the recording deleted unless it is retained.
  void endBackgroundPass(const ActiveRun& run);
  /// Hides the HUD when it shows the working state and no copy offer.
  void hideWorkingHUDUnlessCopyOffer();
  /// Refreshes the history window when it exists and is visible.
  void refreshVisibleHistoryWindow();

  /// Application shell.
  struct Shell {
    std::shared_ptr<platform::app::StatusItem> statusItem;
    std::shared_ptr<platform::app::MenuItem> dictateMenuItem;
    std::shared_ptr<platform::app::MenuItem> meetingMenuItem;
    std::shared_ptr<platform::app::MenuItem> modeMenuItem;
    std::shared_ptr<platform::app::MenuItem> permissionMenuItem;
    std::shared_ptr<platform::app::MenuItem> systemHealthMenuItem;
    std::shared_ptr<platform::app::MenuItem> copyLatestMenuItem;
    std::shared_ptr<platform::app::MenuItem> captureEvalAudioMenuItem;
    std::shared_ptr<platform::app::MenuItem> launchAtLoginMenuItem;
    bool diagnosticsConsentSettled = false;
    /// The consent step's failed write was reported; cleared by a write that succeeds.
    bool diagnosticsConsentWriteFailureReported = false;
    std::optional<HotKeyRegistration> hotKeyRef;
    /// The single-key tap; on this platform the tap is also what delivers
    /// its events to the main loop (no separate run-loop source).
    std::shared_ptr<platform::app::EventTap> eventTap;
    std::shared_ptr<platform::app::GlobalMonitor> singleKeyGlobalMonitor;
    TimerRef permissionRetryTimer;
    std::shared_ptr<platform::app::Window> hudWindow;
    /// The panel's content: the views below, each placed at its frame.
    std::shared_ptr<platform::app::StackView> hudContentView;
    std::shared_ptr<platform::app::Label> hudTitleLabel;
    std::shared_ptr<platform::app::Label> hudSubtitleLabel;  ///< hidden; holds the subtitle
    std::shared_ptr<platform::app::Label> hudStateLabel;     ///< hidden; holds the tag
    std::shared_ptr<PWHUDSignalView> hudSignalView;
    /// The glass background; on this platform a translucent fill (no blur).
    std::shared_ptr<platform::app::Box> hudBackgroundView;
    /// A slot for a native glass view; nothing creates one.
    std::shared_ptr<platform::app::View> hudNativeGlassView;
    std::shared_ptr<PWLiquidGlassOverlayView> hudGlassOverlayView;
    std::shared_ptr<PWRefractedBackdropGlassView> hudRefractedGlassView;
    std::shared_ptr<platform::app::Button> hudActionButton;
    std::optional<std::string> hudBackdropCaptureKey;
    std::optional<std::string> hudCopyText;
    std::optional<std::string> hudUndoText;
    std::optional<int32_t> hudUndoTargetPID;
    std::string hudUndoTargetBundleID;
    TimerRef hudTimer;
    TimerRef hudMotionTimer;
    std::shared_ptr<platform::app::Window> hudCaptionWindow;
    std::shared_ptr<platform::app::Label> hudCaptionLabel;
    TimerRef slowProcessingFeedbackTimer;
    std::optional<std::string> slowProcessingRunID;
    double hudColorShift = 0;
    bool hudDualLanguageRoute = false;
    std::shared_ptr<OnboardingWindowController> onboardingController;
    int hudMotionVariant = 0;
    int hudLastMotionVariant = -1;
    double hudRecipeSeed = 0;
    double hudMotionSpeed = 0.28;
    double hudMotionFrameInterval = 0.06;  // the globals' default interval, set by the initialiser
    TimerRef hudPreviewTimer;
    platform::app::Color recordingHUDAccent = PWTheme::cyan;
    bool hotkeyHeld = false;
    bool controlHoldActive = false;
    bool controlHoldStartedRecording = false;
    int controlHoldToken = 0;
    std::optional<Date> lastUserInputAt;
    std::optional<Date> ignoreSyntheticInputUntil;
    std::optional<Date> lastIgnoredSingleKeyLogAt;
    std::string lastPermissionSignature;
  };

  /// Dictation pipeline.
  struct Pipeline {
    double capturePeakLevel = 0;
    double captureMeanLevel = 0;
    int captureLevelSamples = 0;
    std::shared_ptr<platform::audio::Sound> recordingStartSound;
    std::optional<std::string> latestTranscript;
    std::unique_ptr<platform::audio::FileRecorder> recorder;
    std::shared_ptr<StreamingAudioRecorder> streamingRecorder;
    double lastCaptureStartupMs = 0;
    std::shared_ptr<SystemAudioRecorder> systemAudioRecorder;
    std::optional<ActiveRun> activeRun;
    /// Every run from its start to its last clean-up (`cleanupAudioIfNeeded`):
    /// their chunk folders are spared by the purge.
    std::set<std::string> runIDsInFlight;
    bool isTranscribing = false;
    bool permissionRequestPending = false;
    bool earlyPressNotified = false;
    /// The pasteboard restore a paste left scheduled: the change count its
    /// own write left and the contents it will put back. A paste that finds
    /// the pasteboard as that write left it takes over the contents.
    struct PasteboardRestore {
      int64_t changeCount = 0;
      std::vector<platform::app::PasteboardItem> snapshot;
    };
    std::optional<PasteboardRestore> pendingPasteboardRestore;
    std::optional<std::string> learnPastedText;
    std::optional<platform::app::AccessibilityElement> learnPastedElement;
  };

  /// Local recognition services and background refinement.
  struct LocalServices {
    TimerRef livePartialTimer;
    std::optional<std::string> livePartialRunID;
    bool livePartialInFlight = false;
    std::shared_ptr<platform::audio::Sound> pasteDoneSound;
    bool isFinalizing = false;
    /// The job of each kind of background pass, filled by the passes; a kind
    /// without a job never starts.
    std::map<BackgroundPolishAction, BackgroundPolishJob> backgroundPolishJobs;
    /// The English warm-up's throttle stamp and in-flight flag: decided and
    /// stamped as one step under `englishStreamWarmMutex`, cleared by the
    /// worker under it. Monotonic, so a change of the wall clock neither
    /// blocks warm-ups nor lets them run back to back.
    std::mutex englishStreamWarmMutex;
    std::optional<platform::SteadyClock::time_point> englishStreamWarmAttemptedAt;
    bool englishStreamWarmInFlight = false;
    /// Set by warm-up workers, read by the dictation start and the finish
    /// time-out; only ever goes from false to true.
    std::atomic<bool> englishEngineReady{false};
    /// Taken by compare-and-set, so the notice goes out once.
    std::atomic<bool> engineFailureNotified{false};
    /// Under `protectedTermAliasMutex_`.
    std::shared_ptr<const ProtectedTermVocabulary> protectedTermAliasCache;
    std::string protectedTermAliasCacheSignature;
  };

  /// History, learning and diagnostics.
  struct History {
    std::shared_ptr<platform::app::Window> historyWindow;
    std::shared_ptr<platform::app::TextView> historyTextView;
    std::optional<std::string> latestHistoryTranscriptCache;
    TimerRef systemHealthTimer;
    bool systemHealthSamplingEnabled = true;
    double latestSystemLoadRatio = 0;
    std::optional<Date> latestSystemLoadSampleAt;
    double latestSystemHealthSampleCostMs = 0;
    platform::app::ThermalState latestThermalState = platform::app::ThermalState::nominal;
    TimerRef learningTimer;
    bool isLearningTerms = false;
    std::optional<std::vector<ApprovedPhraseFixEntry>> approvedPhraseFixCache;
    std::string approvedPhraseFixCacheSignature;
    std::set<int32_t> manualAccessibilityEnabledPIDs;
    std::map<std::string, std::string> correctionCaptureSnapshots;
    std::map<std::string, std::string> correctionCaptureBaseline;
    /// Packs the diagnostics archive; tests put a double in its place.
    std::shared_ptr<platform::app::ArchiveWriter> diagnosticsArchiveWriter = platform::app::makeZipArchiveWriter();
  };

  Shell shell;
  Pipeline pipeline;
  /// Every random draw of the application (colour shifts, speeds, seeds).
  std::shared_ptr<RandomSource> random = std::make_shared<SystemRandomSource>();
  LocalServices localServices;
  History history;

  /// Where the local runtime lives; fixed by the initialiser.
  const std::filesystem::path& projectRoot() const { return projectRoot_; }
  /// Where everything the application produces goes; fixed by the initialiser.
  const std::filesystem::path& appDataRoot() const { return appDataRoot_; }
  bool usesBundledRuntime() const { return usesBundledRuntime_; }
  /// Whether the project root carries the markers or was named by
  /// "PARLOWEN_ROOT": only then are its own programs run.
  bool projectRootValidated() const { return projectRootValidated_; }
  static constexpr const char* launchAtLoginUserDisabledKey = "ParlowenLaunchAtLoginUserDisabled";
  /// Interval of the permission-retry timer, seconds.
  static constexpr double permissionRetryInterval = 3.0;

 protected:
  platform::app::AppServices services_;
  const AppGlobals globals_;

 private:
  std::filesystem::path projectRoot_;
  std::filesystem::path appDataRoot_;
  bool usesBundledRuntime_ = false;
  bool projectRootValidated_ = false;
  /// The refusals of `unvalidatedRootRefusal` already logged.
  mutable std::mutex refusalsLoggedMutex_;
  mutable std::set<std::string> refusalsLogged_;
  std::optional<std::string> appBuildStamp_;
  /// What the status item shows, as set last (the item itself is write-only).
  bool menuBarImageShown_ = false;
  std::string menuBarTitle_;
  /// Triggered when the delegate quits: ends every child still being run.
  std::stop_source childProcessStop_;
  std::unique_ptr<EventLog> eventLog_;
  /// Guards `history.approvedPhraseFixCache` and its signature, which the
  /// recognition worker and the background passes read at the same time.
  std::mutex approvedPhraseFixMutex_;
  /// Guards `localServices.protectedTermAliasCache` and its signature.
  std::mutex protectedTermAliasMutex_;

  /// The server lifecycles' state, read and written from the main thread and
  /// workers alike: always under `serverLifecycleMutex_`, never held across a
  /// child, a request or a sleep. Time points are monotonic, so a change of
  /// the wall clock neither blocks a start nor repeats one.
  struct ServerLifecycle {
    std::shared_ptr<platform::system::SpawnedProcess> nativeASRServerProcess;
    std::optional<platform::SteadyClock::time_point> nativeASRServerStartAttemptedAt;
    std::optional<platform::SteadyClock::time_point> nativeASRServerReadyProbedAt;
    std::optional<platform::SteadyClock::time_point> nativeASRServerWarmAttemptedAt;
    bool nativeASRServerWarmInFlight = false;
    std::optional<platform::SteadyClock::time_point> whisperSidecarStartAttemptedAt;
  };
  mutable std::mutex serverLifecycleMutex_;
  ServerLifecycle serverLifecycle_;
  std::vector<std::shared_ptr<platform::app::Observation>> nativeASRWarmupObservations_;
  bool isDictationBusy() const;
  /// One kind's gate and, when it passes, its start sequence.
  bool startBackgroundPolishKindIfNeeded(BackgroundPolishAction action, BackgroundPolishInputs inputs);
  void setNativeASRReadyProbedAt(std::optional<platform::SteadyClock::time_point> at);
};

}  // namespace parlowen

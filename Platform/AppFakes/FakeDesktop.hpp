#pragma once

#include "Platform/App/Accessibility.hpp"
#include "Platform/App/GlobalHotkeys.hpp"
#include "Platform/App/InputMonitoring.hpp"
#include "Platform/App/KeySynthesizer.hpp"
#include "Platform/App/Pasteboard.hpp"
#include "Platform/App/Workspace.hpp"
#include "Platform/AppFakes/VirtualRunLoop.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

/// The desktop in a test: fake applications with text fields, the
/// pasteboard, accessibility, synthetic keys, input watching, hotkeys and the
/// workspace, all on one virtual run loop. Call on the loop's main thread
/// unless a method says otherwise.
namespace platform::app::fake {

/// Counts every write, also those a test makes as the user.
class FakePasteboard final : public Pasteboard {
 public:
  int64_t changeCount() const override { return changeCount_; }
  int64_t clearContents() override;
  bool setString(const std::string& text, const std::string& type = pasteboardtype::string) override;
  std::optional<std::string> string(const std::string& type = pasteboardtype::string) const override;
  std::vector<PasteboardItem> items() const override { return items_; }
  bool writeItems(const std::vector<PasteboardItem>& items) override;

  /// The user (or another program) copies `text`: a clear and a write.
  void userCopies(const std::string& text);
  /// Writes through this interface (clears included).
  int writes() const { return writes_; }
  /// Refuse writes from now on.
  bool refuseWrites = false;

 private:
  std::vector<PasteboardItem> items_;
  int64_t changeCount_ = 0;
  int writes_ = 0;
};

/// A text field of a fake application: a UTF-16 value and selection, with
/// an undo history of its own.
class FakeTextField {
 public:
  explicit FakeTextField(const std::string& text = "", std::string role = "AXTextArea");

  std::string text() const;
  void setText(const std::string& text);  ///< as the user typing: no undo entry, cursor at the end
  const std::u16string& value() const { return value_; }
  TextRange16 selection() const { return selection_; }
  void select(TextRange16 range) { selection_ = range; }

  /// What a selection change from another program does.
  enum class SelectionBehaviour { accept, reject, ignore };
  SelectionBehaviour selectionBehaviour = SelectionBehaviour::accept;
  int rejectCode = axerror::cannotComplete;  ///< answered by `reject`
  /// A value change from another program is refused with this code when set.
  std::optional<int> refuseValueCode;
  bool valueSettable = true;
  bool valueReadable = true;
  bool selectionReadable = true;
  std::string role;
  /// The element is gone: every call answers `invalidElement`.
  bool vanished = false;

  /// After `reads` more reads of the value, the value becomes `text` (as if
  /// the user typed between two reads).
  void changeValueAfterReads(int reads, const std::string& text);

  /// Replaces the selection by `text` (a paste), leaving the cursor after it.
  void replaceSelection(const std::u16string& text);
  /// Puts `text` as the whole value (a value set), selection at the end.
  void replaceAll(const std::u16string& text);
  /// Undoes the last paste or value set; false with nothing to undo.
  bool undo();
  size_t undoDepth() const { return undo_.size(); }

  /// A read of the value through accessibility (counts for `changeValueAfterReads`).
  std::u16string readValue();

 private:
  std::u16string value_;
  TextRange16 selection_;
  std::vector<std::pair<std::u16string, TextRange16>> undo_;
  std::optional<std::pair<int, std::u16string>> pendingChange_;
};

/// What happens to a Command-V sent to a fake application.
enum class PasteBehaviour { apply, ignore, late };

/// A fake application: process id, bundle identifier, name and fields.
class FakeApplication {
 public:
  FakeApplication(int pid, std::string bundleIdentifier, std::string name);
  RunningApplication running() const;

  int pid;
  std::optional<std::string> bundleIdentifier;
  std::string name;
  std::vector<std::shared_ptr<FakeTextField>> fields;
  std::shared_ptr<FakeTextField> focused;  ///< none: no focused element

  /// How it comes to the front when activated: at once, after `frontDelay`, or never.
  enum class Front { immediately, late, never } front = Front::immediately;
  Seconds frontDelay{0.1};
  PasteBehaviour paste = PasteBehaviour::apply;
  Seconds pasteDelay{0.5};  ///< for a late paste
  bool quit = false;
  /// Boolean attributes of the application element, and the answer to setting one.
  std::map<std::string, bool> booleanAttributes;
  int setBooleanResult = axerror::success;
  int activations = 0;

  /// Adds a field and focuses it.
  std::shared_ptr<FakeTextField> addField(const std::string& text = "", const std::string& role = "AXTextArea");
};

class FakeDesktop;

class FakeAccessibility final : public Accessibility {
 public:
  explicit FakeAccessibility(FakeDesktop& desktop) : desktop_(desktop) {}
  bool isProcessTrusted(bool prompt) override;
  AXAnswer<AccessibilityElement> focusedElement() override;
  AccessibilityElement applicationElement(int pid) override;
  AXAnswer<std::string> stringAttribute(const AccessibilityElement& element, const std::string& attribute) override;
  AXAnswer<TextRange16> selectedRange(const AccessibilityElement& element) override;
  AXAnswer<bool> isAttributeSettable(const AccessibilityElement& element, const std::string& attribute) override;
  int setSelectedRange(const AccessibilityElement& element, TextRange16 range) override;
  int setValue(const AccessibilityElement& element, const std::string& text) override;
  int setBooleanAttribute(const AccessibilityElement& element, const std::string& attribute, bool value) override;

  bool trusted = true;
  int trustChecks = 0;
  int prompts = 0;
  /// The focused element cannot be had for this many more look-ups.
  int focusFailures = 0;

  /// The field an element names, none for applications or vanished fields.
  static std::shared_ptr<FakeTextField> fieldOf(const AccessibilityElement& element);

 private:
  FakeDesktop& desktop_;
};

/// Keystrokes reach the application in front: Command-V pastes the
/// pasteboard's text over its focused field's selection (or is ignored, or
/// lands late), Command-Z undoes the last change; every key also reaches the
/// fake input as a key-down.
class FakeKeys final : public KeySynthesizer {
 public:
  explicit FakeKeys(FakeDesktop& desktop) : desktop_(desktop) {}
  bool postKeyStroke(KeyCode keyCode, EventFlags flags) override;
  bool canPost = true;
  std::vector<std::pair<KeyCode, EventFlags>> posted;

 private:
  FakeDesktop& desktop_;
};

class FakeInput final : public InputMonitoring {
 public:
  explicit FakeInput(FakeDesktop& desktop) : desktop_(desktop) {}
  bool preflightListenAccess() override { return listenAccess; }
  bool requestListenAccess() override;
  std::shared_ptr<EventTap> installListenTap(TapPlacement placement, uint64_t eventMask, InputHandler handler) override;
  std::shared_ptr<GlobalMonitor> addGlobalMonitor(uint64_t eventMask, InputHandler handler) override;

  bool listenAccess = true;
  bool grantOnRequest = false;
  int requests = 0;
  std::map<TapPlacement, bool> placementFails;
  bool monitorFails = false;

  /// Delivers `kind` with `keyCode` and `flags` to the taps and monitors
  /// `after` from now, on the main loop.
  void send(InputEventKind kind, KeyCode keyCode, EventFlags flags, Seconds after = Seconds{0});
  struct Step {
    Seconds at;  ///< from now
    InputEventKind kind;
    KeyCode keyCode = 0;
    EventFlags flags = 0;
  };
  void replay(const std::vector<Step>& steps);
  /// The desktop switches the taps off and tells their handlers.
  void disableTaps(InputEventKind reason);
  size_t liveTaps() const;

 private:
  struct TapEntry;
  void deliver(const InputEvent& event);
  FakeDesktop& desktop_;
  std::vector<std::weak_ptr<TapEntry>> taps_;
  struct MonitorEntry;
  std::vector<std::weak_ptr<MonitorEntry>> monitors_;
};

class FakeHotkeys final : public GlobalHotkeys {
 public:
  explicit FakeHotkeys(FakeDesktop& desktop) : desktop_(desktop) {}
  int registerHotkey(uint16_t keyCode, uint32_t modifiers, uint32_t signature, uint32_t id) override;
  int installHandler(std::function<void(const HotkeyEvent&)> handler) override;
  int unregisterHotkey(uint32_t signature, uint32_t id) override;

  int registerStatus = 0;
  int handlerStatus = 0;
  struct Registration {
    uint16_t keyCode;
    uint32_t modifiers;
    uint32_t signature;
    uint32_t id;
  };
  std::vector<Registration> registered;
  /// The user presses or releases a registered hotkey (delivered on the main loop).
  void press(uint32_t signature, uint32_t id);
  void release(uint32_t signature, uint32_t id);

 private:
  FakeDesktop& desktop_;
  std::function<void(const HotkeyEvent&)> handler_;
};

class FakeWorkspace final : public Workspace {
 public:
  explicit FakeWorkspace(FakeDesktop& desktop) : desktop_(desktop) {}
  std::optional<RunningApplication> frontmostApplication() override;
  std::optional<RunningApplication> runningApplication(int pid) override;
  bool activateIgnoringOtherApps(int pid) override;
  bool openURL(const std::string& url) override;
  bool openFolder(const std::filesystem::path& folder) override;
  void revealFile(const std::filesystem::path& file) override;
  std::shared_ptr<Observation> observe(WorkspaceNotification notification,
                                       std::function<void(const std::optional<RunningApplication>&)> handler) override;
  std::vector<Screen> screens() override { return screenList; }
  bool preflightScreenCaptureAccess() override { return screenCaptureAccess; }
  bool requestScreenCaptureAccess() override;
  std::optional<Image> captureScreenBelowWindow(Rect area, int64_t windowNumber) override;

  std::vector<Screen> screenList{Screen{{{0, 0}, {1440, 900}}, {{0, 0}, {1440, 875}}, std::nullopt, std::nullopt}};
  bool screenCaptureAccess = false;
  int screenCaptureRequests = 0;
  std::vector<std::string> openedURLs;
  std::vector<std::filesystem::path> openedFolders;
  std::vector<std::filesystem::path> revealedFiles;
  std::vector<std::pair<Rect, int64_t>> captures;

  /// Sends a notification to its observers (on the main loop).
  void post(WorkspaceNotification notification, std::optional<RunningApplication> app = std::nullopt);

 private:
  struct ObserverEntry;
  FakeDesktop& desktop_;
  std::vector<std::weak_ptr<ObserverEntry>> observers_;
};

/// The world the desktop fakes share.
class FakeDesktop {
 public:
  explicit FakeDesktop(std::shared_ptr<VirtualRunLoop> loop);
  VirtualRunLoop& loop() { return *loop_; }
  const std::shared_ptr<VirtualRunLoop>& loopPointer() const { return loop_; }

  /// A new running application (not in front).
  std::shared_ptr<FakeApplication> launch(int pid, const std::string& bundleIdentifier, const std::string& name);
  std::shared_ptr<FakeApplication> application(int pid) const;
  /// Puts `app` in front at once (the user clicked it).
  void bringToFront(const std::shared_ptr<FakeApplication>& app);
  /// The application in front now (late activations that fell due applied).
  std::shared_ptr<FakeApplication> front();
  /// The application quits.
  void quit(int pid);
  /// Applies what fell due by now: late activations and late pastes.
  void settle();

  FakePasteboard& pasteboard() { return *pasteboard_; }
  FakeAccessibility& accessibility() { return *accessibility_; }
  FakeKeys& keys() { return *keys_; }
  FakeInput& input() { return *input_; }
  FakeHotkeys& hotkeys() { return *hotkeys_; }
  FakeWorkspace& workspace() { return *workspace_; }

  std::shared_ptr<FakePasteboard> pasteboardPointer() { return pasteboard_; }
  std::shared_ptr<FakeAccessibility> accessibilityPointer() { return accessibility_; }
  std::shared_ptr<FakeKeys> keysPointer() { return keys_; }
  std::shared_ptr<FakeInput> inputPointer() { return input_; }
  std::shared_ptr<FakeHotkeys> hotkeysPointer() { return hotkeys_; }
  std::shared_ptr<FakeWorkspace> workspacePointer() { return workspace_; }

 private:
  friend class FakeKeys;
  friend class FakeWorkspace;
  struct Pending {
    std::chrono::nanoseconds at;
    std::function<void()> apply;
  };
  void schedule(Seconds after, std::function<void()> apply);

  std::shared_ptr<VirtualRunLoop> loop_;
  std::map<int, std::shared_ptr<FakeApplication>> apps_;
  int frontPid_ = 0;
  std::vector<Pending> pending_;
  std::shared_ptr<FakePasteboard> pasteboard_;
  std::shared_ptr<FakeAccessibility> accessibility_;
  std::shared_ptr<FakeKeys> keys_;
  std::shared_ptr<FakeInput> input_;
  std::shared_ptr<FakeHotkeys> hotkeys_;
  std::shared_ptr<FakeWorkspace> workspace_;
};

}  // namespace platform::app::fake

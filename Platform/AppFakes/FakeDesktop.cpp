/*
 * Implements the desktop fakes that tests drive on one virtual run loop: a pasteboard, UTF-16 text
 * fields with undo, applications, accessibility, synthetic keys, input taps and monitors, hotkeys
 * and the workspace. FakeDesktop owns the applications, the front pid and a list of delayed
 * actions (late activations and late pastes) sorted by virtual time. `settle` runs the actions
 * that are due, and it is called before the front application or a field is read, so a read never
 * sees stale state. Input events, hotkey presses and workspace notifications are posted to the
 * loop instead of being called inline. Subscribers are held only through weak pointers, so when a
 * caller drops the returned handle, delivery to it stops.
 */
#include "Platform/AppFakes/FakeDesktop.hpp"

#include "Platform/Text/Text.hpp"

#include <algorithm>

namespace platform::app::fake {

using platform::text::fromUtf16;
using platform::text::toUtf16;

// ---- pasteboard

int64_t FakePasteboard::clearContents() {
  // A clear counts as a write and returns the new change count. From 0, a clear returns 1.
  items_.clear();
  ++writes_;
  return ++changeCount_;
}

bool FakePasteboard::setString(const std::string& text, const std::string& type) {
  // A refused write changes nothing: not the items, not the write count and not the change count.
  if (refuseWrites) return false;
  // The text goes into the first item, and an item is created only when there is none. If
  // `writeItems` stored two items, only the first item's entry for `type` is replaced.
  if (items_.empty()) items_.emplace_back();
  items_.front().setString(text, type);
  ++writes_;
  ++changeCount_;
  return true;
}

std::optional<std::string> FakePasteboard::string(const std::string& type) const {
  // Items are searched in order, and the first one holding `type` wins. Its bytes are copied into
  // the string as they are.
  for (const auto& item : items_)
    if (const auto* d = item.data(type)) return std::string(d->begin(), d->end());
  return std::nullopt;
}

bool FakePasteboard::writeItems(const std::vector<PasteboardItem>& items) {
  if (refuseWrites) return false;
  // Items are appended rather than replaced, so the caller clears first to get a fresh pasteboard.
  items_.insert(items_.end(), items.begin(), items.end());
  ++writes_;
  ++changeCount_;
  return true;
}

void FakePasteboard::userCopies(const std::string& text) {
  // `clearContents` does not check `refuseWrites`, and the write is forced through by lifting the
  // flag for a moment. So a user copy always costs two writes and two change-count steps, and the
  // test's refusal setting is restored afterwards.
  clearContents();
  const bool refused = refuseWrites;
  refuseWrites = false;
  setString(text);
  refuseWrites = refused;
}

// ---- text field

FakeTextField::FakeTextField(const std::string& text, std::string role) : role(std::move(role)) { setText(text); }

std::string FakeTextField::text() const { return fromUtf16(value_); }

void FakeTextField::setText(const std::string& text) {
  value_ = toUtf16(text);
  // The cursor goes to the end, counted in UTF-16 units. "héllo" gives {5, 0}, and a character
  // outside the BMP counts as 2.
  selection_ = {static_cast<int64_t>(value_.size()), 0};
}

void FakeTextField::changeValueAfterReads(int reads, const std::string& text) {
  // A negative count is stored as 0.
  pendingChange_ = std::make_pair(std::max(0, reads), toUtf16(text));
  // With no reads left to wait for, the value changes at once and the selection is left as it was.
  if (reads <= 0) {
    value_ = pendingChange_->second;
    pendingChange_.reset();
  }
}

void FakeTextField::replaceSelection(const std::u16string& text) {
  // The value and selection are saved before the change, so `undo` restores both.
  undo_.emplace_back(value_, selection_);
  const auto size = static_cast<int64_t>(value_.size());
  const int64_t start = std::clamp<int64_t>(selection_.location, 0, size);
  // The selection is clamped to the value, and a negative length acts as 0. For "abcdef" with
  // selection {4, 5}: start is 4, end is clamp(9, 4, 6) = 6, so "ef" is replaced.
  const int64_t end = std::clamp<int64_t>(selection_.location + std::max<int64_t>(0, selection_.length), start, size);
  value_.replace(static_cast<size_t>(start), static_cast<size_t>(end - start), text);
  // The cursor lands just after the inserted text, with no selection.
  selection_ = {start + static_cast<int64_t>(text.size()), 0};
}

void FakeTextField::replaceAll(const std::u16string& text) {
  undo_.emplace_back(value_, selection_);
  value_ = text;
  selection_ = {static_cast<int64_t>(value_.size()), 0};
}

bool FakeTextField::undo() {
  // Undo works as a stack: each call pops one paste or value set, newest first.
  if (undo_.empty()) return false;
  value_ = undo_.back().first;
  selection_ = undo_.back().second;
  undo_.pop_back();
  return true;
}

std::u16string FakeTextField::readValue() {
  const auto current = value_;
  // Each read counts down, and the read that reaches zero still returns the old value; only the
  // next read sees the new one. After changeValueAfterReads(2, "x"), reads return old, old, then
  // "x".
  if (pendingChange_ && --pendingChange_->first <= 0) {
    value_ = pendingChange_->second;  // the next read sees the change
    selection_ = {static_cast<int64_t>(value_.size()), 0};
    pendingChange_.reset();
  }
  return current;
}

// ---- applications

FakeApplication::FakeApplication(int pid, std::string bundleIdentifier, std::string name)
    : pid(pid), bundleIdentifier(std::move(bundleIdentifier)), name(std::move(name)) {}

RunningApplication FakeApplication::running() const { return {pid, bundleIdentifier, name}; }

// The new field takes the focus from any earlier field.
std::shared_ptr<FakeTextField> FakeApplication::addField(const std::string& text, const std::string& role) {
  auto field = std::make_shared<FakeTextField>(text, role);
  fields.push_back(field);
  focused = field;
  return field;
}

// ---- accessibility

namespace {

// Holds the field weakly, so an element never keeps a field alive. Identity is compared by owner,
// which still works after the field is destroyed: two refs to the same field stay the same
// element.
struct FieldRef final : AccessibilityElementRef {
  explicit FieldRef(std::shared_ptr<FakeTextField> f) : field(f) {}
  std::weak_ptr<FakeTextField> field;
  bool sameElement(const AccessibilityElementRef& other) const override {
    const auto* o = dynamic_cast<const FieldRef*>(&other);
    return o && !field.owner_before(o->field) && !o->field.owner_before(field);
  }
};

// Application elements are identified only by pid, so elements made for the same pid are equal.
struct AppRef final : AccessibilityElementRef {
  explicit AppRef(int pid) : pid(pid) {}
  int pid;
  bool sameElement(const AccessibilityElementRef& other) const override {
    const auto* o = dynamic_cast<const AppRef*>(&other);
    return o && o->pid == pid;
  }
};

// Gives null for an empty element and for any ref that is not an application.
const AppRef* appRefOf(const AccessibilityElement& element) {
  return element ? dynamic_cast<const AppRef*>(element.ref()) : nullptr;
}

}  // namespace

std::shared_ptr<FakeTextField> FakeAccessibility::fieldOf(const AccessibilityElement& element) {
  if (!element) return nullptr;
  const auto* ref = dynamic_cast<const FieldRef*>(element.ref());
  // `lock` gives null once nothing owns the field. The `vanished` flag is not looked at here, so
  // each caller checks it itself.
  return ref ? ref->field.lock() : nullptr;
}

bool FakeAccessibility::isProcessTrusted(bool prompt) {
  ++trustChecks;
  // A prompt is counted only when one is asked for while not trusted. Asking never changes
  // `trusted`.
  if (prompt && !trusted) ++prompts;
  return trusted;
}

AXAnswer<AccessibilityElement> FakeAccessibility::focusedElement() {
  // Trust is checked first, then the failure countdown, then the front application. With
  // focusFailures = 2, two look-ups answer cannotComplete and the third works.
  if (!trusted) return {axerror::apiDisabled, std::nullopt};
  if (focusFailures > 0) {
    --focusFailures;
    return {axerror::cannotComplete, std::nullopt};
  }
  // `front` settles first, so a late activation that has fallen due already counts.
  auto app = desktop_.front();
  if (!app || !app->focused || app->focused->vanished) return {axerror::noValue, std::nullopt};
  // Each call makes a new element, so compare elements with `sameElement`.
  return {axerror::success, AccessibilityElement(std::make_shared<FieldRef>(app->focused))};
}

AccessibilityElement FakeAccessibility::applicationElement(int pid) {
  return AccessibilityElement(std::make_shared<AppRef>(pid));
}

AXAnswer<std::string> FakeAccessibility::stringAttribute(const AccessibilityElement& element,
                                                         const std::string& attribute) {
  if (!trusted) return {axerror::apiDisabled, std::nullopt};
  // Settling first makes late pastes and activations that are due by now visible to this read.
  desktop_.settle();
  if (const auto* app = appRefOf(element)) {
    auto a = desktop_.application(app->pid);
    if (!a || a->quit) return {axerror::invalidElement, std::nullopt};
    // An application element offers only its role.
    if (attribute == axattribute::role) return {axerror::success, std::string("AXApplication")};
    return {axerror::attributeUnsupported, std::nullopt};
  }
  auto field = fieldOf(element);
  if (!field || field->vanished) return {axerror::invalidElement, std::nullopt};
  if (attribute == axattribute::role) {
    if (field->role.empty()) return {axerror::noValue, std::nullopt};
    return {axerror::success, field->role};
  }
  if (attribute == axattribute::value) {
    if (!field->valueReadable) return {axerror::noValue, std::nullopt};
    // Only value reads go through `readValue`, so role reads and selection reads do not count
    // toward `changeValueAfterReads`.
    return {axerror::success, fromUtf16(field->readValue())};
  }
  return {axerror::attributeUnsupported, std::nullopt};
}

AXAnswer<TextRange16> FakeAccessibility::selectedRange(const AccessibilityElement& element) {
  if (!trusted) return {axerror::apiDisabled, std::nullopt};
  desktop_.settle();
  auto field = fieldOf(element);
  if (!field || field->vanished) return {axerror::invalidElement, std::nullopt};
  if (!field->selectionReadable) return {axerror::noValue, std::nullopt};
  return {axerror::success, field->selection()};
}

AXAnswer<bool> FakeAccessibility::isAttributeSettable(const AccessibilityElement& element,
                                                      const std::string& attribute) {
  if (!trusted) return {axerror::apiDisabled, std::nullopt};
  if (const auto* app = appRefOf(element)) {
    auto a = desktop_.application(app->pid);
    if (!a || a->quit) return {axerror::invalidElement, std::nullopt};
    // An application attribute is settable only if it is already in the map, either preloaded by
    // the test or set earlier.
    return {axerror::success, a->booleanAttributes.count(attribute) > 0};
  }
  auto field = fieldOf(element);
  if (!field || field->vanished) return {axerror::invalidElement, std::nullopt};
  if (attribute == axattribute::value) return {axerror::success, field->valueSettable};
  // The selected range always reports settable, even for a field that rejects or ignores selection
  // changes. What happens only shows when it is set.
  if (attribute == axattribute::selectedTextRange) return {axerror::success, true};
  return {axerror::success, false};
}

int FakeAccessibility::setSelectedRange(const AccessibilityElement& element, TextRange16 range) {
  if (!trusted) return axerror::apiDisabled;
  desktop_.settle();
  auto field = fieldOf(element);
  if (!field || field->vanished) return axerror::invalidElement;
  const auto size = static_cast<int64_t>(field->value().size());
  // The range is checked in UTF-16 units against the current value. For a value of length 5, {3,
  // 2} passes and {3, 3} is illegalArgument.
  if (range.location < 0 || range.length < 0 || range.location + range.length > size) return axerror::illegalArgument;
  switch (field->selectionBehaviour) {
    case FakeTextField::SelectionBehaviour::accept: field->select(range); return axerror::success;
    case FakeTextField::SelectionBehaviour::reject: return field->rejectCode;
    case FakeTextField::SelectionBehaviour::ignore: return axerror::success;  // says yes, changes nothing
  }
  return axerror::failure;
}

int FakeAccessibility::setValue(const AccessibilityElement& element, const std::string& text) {
  if (!trusted) return axerror::apiDisabled;
  desktop_.settle();
  auto field = fieldOf(element);
  if (!field || field->vanished) return axerror::invalidElement;
  // A refusal code takes precedence over `valueSettable`.
  if (field->refuseValueCode) return *field->refuseValueCode;
  if (!field->valueSettable) return axerror::attributeUnsupported;
  // `replaceAll` pushes an undo entry, so a later Command-Z brings back the previous value.
  field->replaceAll(toUtf16(text));
  return axerror::success;
}

int FakeAccessibility::setBooleanAttribute(const AccessibilityElement& element, const std::string& attribute,
                                           bool value) {
  if (!trusted) return axerror::apiDisabled;
  const auto* ref = appRefOf(element);
  // Field elements get attributeUnsupported, while empty or unknown elements get invalidElement.
  if (!ref) return fieldOf(element) ? axerror::attributeUnsupported : axerror::invalidElement;
  auto app = desktop_.application(ref->pid);
  if (!app || app->quit) return axerror::invalidElement;
  // A test can make setting fail with a chosen code, and the attribute is then left unchanged.
  if (app->setBooleanResult != axerror::success) return app->setBooleanResult;
  app->booleanAttributes[attribute] = value;
  return axerror::success;
}

// ---- keys

bool FakeKeys::postKeyStroke(KeyCode keyCode, EventFlags flags) {
  if (!canPost) return false;
  // Only keystrokes that could be posted are recorded.
  posted.emplace_back(keyCode, flags);
  // The desktop reports synthetic keys to input watchers like any other.
  desktop_.input().send(InputEventKind::keyDown, keyCode, flags);
  auto app = desktop_.front();
  // Without an application in front or without Command, the key only reaches the input watchers.
  if (!app || !(flags & modifier::command)) return true;
  // The application is held weakly, so a late paste does not keep it alive.
  std::weak_ptr<FakeApplication> weak = app;
  if (keyCode == keycode::v) {
    auto paste = [weak, this] {
      auto a = weak.lock();
      // This is checked again when the paste runs, because during a delay the application may quit
      // or its field may vanish.
      if (!a || a->quit || !a->focused || a->focused->vanished) return;
      // The application reads the pasteboard when it handles the key.
      if (auto text = desktop_.pasteboard().string()) a->focused->replaceSelection(toUtf16(*text));
    };
    switch (app->paste) {
      case PasteBehaviour::apply: paste(); break;
      case PasteBehaviour::ignore: break;
      // The delayed paste runs when `settle` finds it due, through a read or the loop's own
      // callback.
      case PasteBehaviour::late: desktop_.schedule(app->pasteDelay, paste); break;
    }
  } else if (keyCode == keycode::z) {
    // Command-Z undoes at once, whatever the paste behaviour. Other Command keys do nothing.
    if (app->focused && !app->focused->vanished) app->focused->undo();
  }
  return true;
}

// ---- input

struct FakeInput::TapEntry final : EventTap {
  TapPlacement placement;
  uint64_t mask;
  InputHandler handler;
  // Taps start disabled and get ordinary events only after `setEnabled(true)`.
  bool enabled = false;
  bool isValid() const override { return true; }
  bool isEnabled() const override { return enabled; }
  void setEnabled(bool e) override { enabled = e; }
};

struct FakeInput::MonitorEntry final : GlobalMonitor {
  uint64_t mask;
  InputHandler handler;
};

bool FakeInput::requestListenAccess() {
  ++requests;
  // The request is counted either way, and access is granted only when `grantOnRequest` is set.
  if (grantOnRequest) listenAccess = true;
  return listenAccess;
}

std::shared_ptr<EventTap> FakeInput::installListenTap(TapPlacement placement, uint64_t eventMask, InputHandler handler) {
  // A placement missing from the map reads as not failing.
  if (!listenAccess || placementFails[placement]) return nullptr;
  auto tap = std::make_shared<TapEntry>();
  tap->placement = placement;
  tap->mask = eventMask;
  tap->handler = std::move(handler);
  // Only a weak pointer is kept here; the caller's pointer owns the tap, so dropping it stops
  // delivery and lowers `liveTaps`.
  taps_.push_back(tap);
  return tap;
}

std::shared_ptr<GlobalMonitor> FakeInput::addGlobalMonitor(uint64_t eventMask, InputHandler handler) {
  if (monitorFails) return nullptr;
  auto m = std::make_shared<MonitorEntry>();
  m->mask = eventMask;
  m->handler = std::move(handler);
  monitors_.push_back(m);
  return m;
}

size_t FakeInput::liveTaps() const {
  // Counts the taps whose handles are still held somewhere.
  return static_cast<size_t>(std::count_if(taps_.begin(), taps_.end(), [](const auto& w) { return !w.expired(); }));
}

void FakeInput::deliver(const InputEvent& event) {
  const bool notice =
      event.kind == InputEventKind::tapDisabledByTimeout || event.kind == InputEventKind::tapDisabledByUserInput;
  // Disable notices have no mask bit: they skip the mask test.
  const uint64_t bit = notice ? 0 : eventMaskBit(event.kind);
  // The loop walks a copy, so a handler that installs a tap does not disturb the iteration. New
  // taps miss this event.
  for (const auto& weak : std::vector(taps_)) {
    auto tap = weak.lock();
    if (!tap) continue;
    // A disable notice reaches every live tap, enabled or not, and switches the tap off before its
    // handler runs, so the handler can enable it again.
    if (notice) {
      tap->enabled = false;
      tap->handler(event);
    } else if (tap->enabled && (tap->mask & bit)) {
      tap->handler(event);
    }
  }
  // Monitors never see disable notices.
  if (notice) return;
  for (const auto& weak : std::vector(monitors_)) {
    if (auto m = weak.lock(); m && (m->mask & bit)) m->handler(event);
  }
}

void FakeInput::send(InputEventKind kind, KeyCode keyCode, EventFlags flags, Seconds after) {
  auto& loop = desktop_.loop();
  loop.postAfter(after, [this, kind, keyCode, flags, &loop] {
    // The timestamp is read from the loop's clock when the event is delivered, not when it was
    // sent.
    deliver(InputEvent{kind, keyCode, flags, loop.clock().monotonicNow()});
  });
}

void FakeInput::replay(const std::vector<Step>& steps) {
  // Each step's `at` counts from the call to `replay`, not from the previous step. Steps at 0.1
  // and 0.3 arrive 0.2 s apart.
  for (const auto& s : steps) send(s.kind, s.keyCode, s.flags, s.at);
}

// Only the two tapDisabled kinds act as notices; any other kind is delivered as an ordinary event
// with key code 0.
void FakeInput::disableTaps(InputEventKind reason) { send(reason, 0, 0); }

// ---- hotkeys

int FakeHotkeys::registerHotkey(uint16_t keyCode, uint32_t modifiers, uint32_t signature, uint32_t id) {
  // A nonzero status refuses the registration without recording it.
  if (registerStatus != 0) return registerStatus;
  registered.push_back({keyCode, modifiers, signature, id});
  return 0;
}

int FakeHotkeys::installHandler(std::function<void(const HotkeyEvent&)> handler) {
  if (handlerStatus != 0) return handlerStatus;
  handler_ = std::move(handler);
  return 0;
}

int FakeHotkeys::unregisterHotkey(uint32_t signature, uint32_t id) {
  const auto before = registered.size();
  std::erase_if(registered, [&](const Registration& r) { return r.signature == signature && r.id == id; });
  // Every matching registration is removed, and -9876 is answered when none matched.
  return registered.size() < before ? 0 : -9876;  // not registered
}

void FakeHotkeys::press(uint32_t signature, uint32_t id) {
  desktop_.loop().post([this, signature, id] {
    // The registration is checked when the event is delivered, so unregistering before the loop
    // runs drops the press, and so does having no handler.
    const bool known = std::any_of(registered.begin(), registered.end(),
                                   [&](const Registration& r) { return r.signature == signature && r.id == id; });
    if (known && handler_) handler_(HotkeyEvent{HotkeyEventKind::pressed, signature, id});
  });
}

void FakeHotkeys::release(uint32_t signature, uint32_t id) {
  desktop_.loop().post([this, signature, id] {
    const bool known = std::any_of(registered.begin(), registered.end(),
                                   [&](const Registration& r) { return r.signature == signature && r.id == id; });
    if (known && handler_) handler_(HotkeyEvent{HotkeyEventKind::released, signature, id});
  });
}

// ---- workspace

struct FakeWorkspace::ObserverEntry final : Observation {
  WorkspaceNotification notification;
  std::function<void(const std::optional<RunningApplication>&)> handler;
};

std::optional<RunningApplication> FakeWorkspace::frontmostApplication() {
  auto app = desktop_.front();
  if (!app) return std::nullopt;
  return app->running();
}

std::optional<RunningApplication> FakeWorkspace::runningApplication(int pid) {
  auto app = desktop_.application(pid);
  // Applications that quit are not reported, although the desktop still knows them.
  if (!app || app->quit) return std::nullopt;
  return app->running();
}

bool FakeWorkspace::activateIgnoringOtherApps(int pid) {
  auto app = desktop_.application(pid);
  if (!app || app->quit) return false;
  // The activation is counted even when the application never comes to the front.
  ++app->activations;
  switch (app->front) {
    case FakeApplication::Front::immediately: desktop_.bringToFront(app); break;
    case FakeApplication::Front::late: {
      std::weak_ptr<FakeApplication> weak = app;
      desktop_.schedule(app->frontDelay, [this, weak] {
        if (auto a = weak.lock(); a && !a->quit) desktop_.bringToFront(a);
      });
      break;
    }
    case FakeApplication::Front::never: break;
  }
  // True means only that the activation was accepted, not that the application is now in front.
  return true;
}

bool FakeWorkspace::openURL(const std::string& url) {
  openedURLs.push_back(url);
  return true;
}

bool FakeWorkspace::openFolder(const std::filesystem::path& folder) {
  openedFolders.push_back(folder);
  return true;
}

void FakeWorkspace::revealFile(const std::filesystem::path& file) { revealedFiles.push_back(file); }

std::shared_ptr<Observation> FakeWorkspace::observe(WorkspaceNotification notification,
                                                    std::function<void(const std::optional<RunningApplication>&)> handler) {
  auto entry = std::make_shared<ObserverEntry>();
  entry->notification = notification;
  entry->handler = std::move(handler);
  observers_.push_back(entry);
  return entry;
}

bool FakeWorkspace::requestScreenCaptureAccess() {
  ++screenCaptureRequests;
  return screenCaptureAccess;
}

std::optional<Image> FakeWorkspace::captureScreenBelowWindow(Rect area, int64_t windowNumber) {
  // The request is recorded even when access is refused or the area is empty.
  captures.emplace_back(area, windowNumber);
  if (!screenCaptureAccess || area.size.width < 1 || area.size.height < 1) return std::nullopt;
  Image image;
  // Sizes are truncated: a width of 99.7 gives 99 pixels.
  image.width = static_cast<int>(area.size.width);
  image.height = static_cast<int>(area.size.height);
  // The image has four bytes per pixel, all 128.
  image.rgba.assign(static_cast<size_t>(image.width) * image.height * 4, 128);  // a mid-grey desktop
  return image;
}

void FakeWorkspace::post(WorkspaceNotification notification, std::optional<RunningApplication> app) {
  // Those observing when it is posted hear it (if they still observe then).
  std::vector<std::weak_ptr<ObserverEntry>> observers;
  for (const auto& weak : observers_) {
    // Observers are chosen when the notification is posted, so one added later does not hear it.
    // Because they are held weakly, one released before delivery does not hear it either.
    if (auto o = weak.lock(); o && o->notification == notification) observers.push_back(o);
  }
  // A single loop task delivers the notification to every chosen observer, in the order they
  // subscribed.
  desktop_.loop().post([observers, app] {
    for (const auto& weak : observers) {
      if (auto o = weak.lock()) o->handler(app);
    }
  });
}

// ---- desktop

FakeDesktop::FakeDesktop(std::shared_ptr<VirtualRunLoop> loop)
    : loop_(std::move(loop)),
      pasteboard_(std::make_shared<FakePasteboard>()),
      accessibility_(std::make_shared<FakeAccessibility>(*this)),
      keys_(std::make_shared<FakeKeys>(*this)),
      input_(std::make_shared<FakeInput>(*this)),
      hotkeys_(std::make_shared<FakeHotkeys>(*this)),
      workspace_(std::make_shared<FakeWorkspace>(*this)) {}

std::shared_ptr<FakeApplication> FakeDesktop::launch(int pid, const std::string& bundleIdentifier,
                                                     const std::string& name) {
  auto app = std::make_shared<FakeApplication>(pid, bundleIdentifier, name);
  // Launching with a pid already in use replaces that application's entry, while existing pointers
  // keep the old object. The new application is not put in front.
  apps_[pid] = app;
  return app;
}

std::shared_ptr<FakeApplication> FakeDesktop::application(int pid) const {
  const auto it = apps_.find(pid);
  return it == apps_.end() ? nullptr : it->second;
}

void FakeDesktop::bringToFront(const std::shared_ptr<FakeApplication>& app) {
  // Nothing happens, and no notification is sent, for a quit application or one already in front.
  if (!app || app->quit || frontPid_ == app->pid) return;
  frontPid_ = app->pid;
  workspace_->post(WorkspaceNotification::applicationDidActivate, app->running());
}

std::shared_ptr<FakeApplication> FakeDesktop::front() {
  // Settling first applies late activations that are due.
  settle();
  auto app = application(frontPid_);
  return app && !app->quit ? app : nullptr;
}

void FakeDesktop::quit(int pid) {
  // A quit application stays in the map, marked as quit, so `application(pid)` still returns it.
  if (auto app = application(pid)) app->quit = true;
  // Quitting the front application resets the front pid to 0.
  if (frontPid_ == pid) frontPid_ = 0;
}

void FakeDesktop::schedule(Seconds after, std::function<void()> apply) {
  // Due time is the virtual elapsed time plus `after`. At 1 s elapsed, a 0.5 s delay is due at 1.5
  // s.
  const auto at = loop_->virtualClock().elapsed() + std::chrono::duration_cast<std::chrono::nanoseconds>(after);
  pending_.push_back({at, std::move(apply)});
  // The sort is stable, so actions due at the same moment run in the order they were scheduled.
  std::stable_sort(pending_.begin(), pending_.end(), [](const Pending& a, const Pending& b) { return a.at < b.at; });
  // Also applied by the loop when nothing reads the desktop meanwhile.
  loop_->postAfter(after, [this] { settle(); });
}

void FakeDesktop::settle() {
  const auto now = loop_->virtualClock().elapsed();
  // Runs every due action in time order. Each entry is taken out before it runs, so an action that
  // schedules another or settles again leaves the list consistent, and a newly added action that
  // is already due still runs in this loop.
  while (!pending_.empty() && pending_.front().at <= now) {
    auto apply = std::move(pending_.front().apply);
    pending_.erase(pending_.begin());
    apply();
  }
}

}  // namespace platform::app::fake

/*
 * Implements the platform accessibility layer on AT-SPI. An element is an AtspiElementRef holding
 * either a referenced AtspiAccessible or just a process id for the application, which is looked up
 * on the desktop at each use. Every public call first runs State::ready, which sets up AT-SPI once
 * and registers a focus listener that remembers the last focused element. Element calls then check
 * liveness on the bus before reading role, text, selection or editability, and map failed calls to
 * the layer's codes by error text. Text positions move between AT-SPI characters and UTF-16 units
 * through the accessibletext helpers.
 */
#include "Platform/Desktop/AtspiAccessibility.hpp"

#include "Platform/Desktop/AccessibleRoles.hpp"
#include "Platform/Desktop/AccessibleText.hpp"

#include <atspi/atspi.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <signal.h>
#include <string_view>

namespace platform::desktop {

namespace ax = platform::app::axerror;
namespace axattribute = platform::app::axattribute;
using platform::app::AccessibilityElement;
using platform::app::AccessibilityElementRef;
using platform::app::AXAnswer;
using platform::app::TextRange16;

namespace {

/// A GObject reference we own.
struct ObjectUnref {
  void operator()(void* object) const {
    if (object) g_object_unref(object);
  }
};
template <typename T>
using Owned = std::unique_ptr<T, ObjectUnref>;

/// A GError slot that frees what it caught.
class ErrorSlot {
 public:
  ErrorSlot() = default;
  ErrorSlot(const ErrorSlot&) = delete;
  ErrorSlot& operator=(const ErrorSlot&) = delete;
  ~ErrorSlot() { clear(); }
  // Frees any earlier error before handing out the slot, so one ErrorSlot can serve several calls
  // in a row. GLib needs the GError* to be null before a call fills it.
  GError** out() {
    clear();
    return &error_;
  }
  explicit operator bool() const { return error_ != nullptr; }
  const GError* get() const { return error_; }
  void clear() {
    if (error_) g_error_free(error_);
    error_ = nullptr;
  }

 private:
  GError* error_ = nullptr;
};

/// Maps a failed AT-SPI call to the layer's codes by the D-Bus error it
/// carries: a vanished application or object is a gone element, a call
/// nobody answered did not complete, a missing method or interface is not
/// supported by the application.
int codeFor(const GError* error) {
  // The checks run in order, so a message matching both a gone-object phrase and a timeout phrase
  // counts as a gone element. A null error, or one with no known phrase, is a plain failure.
  if (!error || !error->message) return ax::failure;
  const std::string_view m = error->message;
  const auto has = [&](std::string_view s) { return m.find(s) != std::string_view::npos; };
  if (has("ServiceUnknown") || has("UnknownObject") || has("Unknown object") || has("no longer exists") ||
      has("was not provided by any") || has("defunct") || has("Disconnected") || has("NameHasNoOwner"))
    return ax::invalidElement;
  if (has("NoReply") || has("Timeout") || has("timed out") || has("did not receive a reply") ||
      has("Did not receive a reply"))
    return ax::cannotComplete;
  if (has("UnknownMethod") || has("UnknownInterface") || has("No such interface") || has("No such method") ||
      has("doesn't exist"))
    return ax::notImplemented;
  return ax::failure;
}

/// AT-SPI is set up once for the process, on first use; false when the
/// accessibility bus cannot be reached.
bool atspiReady() {
  static const bool ready = [] {
    const int rc = atspi_init();
    // atspi_init gives 0 on first setup and 1 when already set up. Any other result, or no
    // accessibility bus, caches false for the rest of the process with no retry.
    return (rc == 0 || rc == 1) && atspi_get_a11y_bus() != nullptr;
  }();
  return ready;
}

class AtspiElementRef final : public AccessibilityElementRef {
 public:
  /// An element (`accessible`, a reference of its own is taken).
  explicit AtspiElementRef(AtspiAccessible* accessible)
      : accessible_(static_cast<AtspiAccessible*>(g_object_ref(accessible))) {}
  /// The application element of process `pid`, looked up at each use.
  explicit AtspiElementRef(int pid) : pid_(pid) {}

  AtspiAccessible* accessible() const { return accessible_.get(); }
  bool isApplication() const { return !accessible_; }
  int pid() const { return pid_; }

  bool sameElement(const AccessibilityElementRef& other) const override {
    const auto* o = dynamic_cast<const AtspiElementRef*>(&other);
    if (!o) return false;
    // Two application refs match by pid, and an application ref never matches an element ref.
    // Element refs match by object pointer, or by the same object path on the same bus name, so
    // two proxies for one remote object compare equal.
    if (isApplication() || o->isApplication()) return isApplication() == o->isApplication() && pid_ == o->pid_;
    if (accessible_.get() == o->accessible_.get()) return true;
    const AtspiObject* a = ATSPI_OBJECT(accessible_.get());
    const AtspiObject* b = ATSPI_OBJECT(o->accessible_.get());
    if (!a->path || !b->path || !a->app || !b->app || !a->app->bus_name || !b->app->bus_name) return false;
    return std::strcmp(a->path, b->path) == 0 && std::strcmp(a->app->bus_name, b->app->bus_name) == 0;
  }

 private:
  Owned<AtspiAccessible> accessible_;
  int pid_ = 0;
};

const AtspiElementRef* refOf(const AccessibilityElement& element) {
  return element ? dynamic_cast<const AtspiElementRef*>(element.ref()) : nullptr;
}

// Signal 0 only probes. Success, or EPERM for a process owned by another user, means it is
// running.
bool processRuns(int pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

/// The accessible application of process `pid` on the accessibility bus.
Owned<AtspiAccessible> findApplication(int pid) {
  if (pid <= 0) return nullptr;
  Owned<AtspiAccessible> desktop(atspi_get_desktop(0));
  if (!desktop) return nullptr;
  // The list of applications is kept up to date by events; read it afresh,
  // the main loop may not have run since an application arrived.
  atspi_accessible_clear_cache(desktop.get());
  ErrorSlot error;
  const int count = atspi_accessible_get_child_count(desktop.get(), error.out());
  if (error) return nullptr;
  for (int i = 0; i < count; ++i) {
    Owned<AtspiAccessible> app(atspi_accessible_get_child_at_index(desktop.get(), i, error.out()));
    // A child that fails to read is skipped rather than ending the search. The first application
    // whose pid matches is returned, carrying its reference.
    if (error || !app) continue;
    const auto appPid = atspi_accessible_get_process_id(app.get(), error.out());
    if (!error && static_cast<int>(appPid) == pid) return app;
  }
  return nullptr;
}

/// The element's states, read afresh.
Owned<AtspiStateSet> statesOf(AtspiAccessible* accessible) {
  return Owned<AtspiStateSet>(atspi_accessible_get_state_set(accessible));
}

bool hasState(AtspiStateSet* states, AtspiStateType state) {
  return states && atspi_state_set_contains(states, state);
}

/// Whether the element is still there (0), else the code of what went
/// wrong. Cached facts such as its role and interfaces would otherwise
/// answer for the element of an application that has left the bus.
int liveness(AtspiAccessible* accessible) {
  // Clearing the cache makes the later role, state and interface reads ask the application again.
  atspi_accessible_clear_cache(accessible);
  const AtspiObject* object = ATSPI_OBJECT(accessible);
  DBusConnection* bus = atspi_get_a11y_bus();
  if (!object->app || !object->app->bus_name || !bus) return ax::invalidElement;
  DBusError error;
  dbus_error_init(&error);
  // Asks the bus daemon whether the application's bus name still has an owner. A failed query
  // counts as not completed rather than as a gone element.
  const bool present = dbus_bus_name_has_owner(bus, object->app->bus_name, &error);
  const bool failed = dbus_error_is_set(&error);
  dbus_error_free(&error);
  if (failed) return ax::cannotComplete;
  return present ? ax::success : ax::invalidElement;
}

/// The whole text of a text interface.
AXAnswer<std::string> wholeText(AtspiText* text) {
  ErrorSlot error;
  const int count = atspi_text_get_character_count(text, error.out());
  if (error) return {codeFor(error.get()), std::nullopt};
  // Reads from offset 0 to the character count, that is, the whole text. A null string from a
  // successful call becomes empty text.
  gchar* s = atspi_text_get_text(text, 0, count, error.out());
  if (error) {
    g_free(s);
    return {codeFor(error.get()), std::nullopt};
  }
  std::string result = s ? s : "";
  g_free(s);
  return {ax::success, std::move(result)};
}

}  // namespace

struct AtspiAccessibility::State {
  std::function<std::optional<int>()> frontPid;
  std::function<bool()> trusted;
  AtspiEventListener* listener = nullptr;
  std::mutex m;
  /// The element the last focus event named, and its process.
  Owned<AtspiAccessible> lastFocused;
  int lastFocusedPid = 0;

  // Only focus gains (detail1 nonzero) are recorded, so a focus loss leaves the last element in
  // place. The mutex guards the pair against lastFocusedElement, and the event is freed on every
  // path.
  static void onFocus(AtspiEvent* event, void* data) {
    auto* self = static_cast<State*>(data);
    if (event->source && event->detail1 != 0) {
      ErrorSlot error;
      const auto pid = atspi_accessible_get_process_id(event->source, error.out());
      if (!error) {
        std::lock_guard lock(self->m);
        self->lastFocused.reset(static_cast<AtspiAccessible*>(g_object_ref(event->source)));
        self->lastFocusedPid = static_cast<int>(pid);
      }
    }
    g_boxed_free(ATSPI_TYPE_EVENT, event);
  }

  /// Starts listening to focus events once the bus is there.
  bool ready() {
    if (!atspiReady()) return false;
    if (!listener) {
      // Registered at most once, on the first ready call that finds the bus. State is the callback
      // data, so the destructor deregisters the listener before State goes.
      listener = atspi_event_listener_new(&State::onFocus, this, nullptr);
      ErrorSlot error;
      atspi_event_listener_register(listener, "object:state-changed:focused", error.out());
    }
    return true;
  }

  ~State() {
    if (listener) {
      ErrorSlot error;
      atspi_event_listener_deregister(listener, "object:state-changed:focused", error.out());
      g_object_unref(listener);
    }
  }
};

AtspiAccessibility::AtspiAccessibility(std::function<std::optional<int>()> frontPid, std::function<bool()> trusted)
    : state_(std::make_shared<State>()) {
  // Either callback may be empty. focusedElement then finds no front process, and isProcessTrusted
  // answers false.
  state_->frontPid = std::move(frontPid);
  state_->trusted = std::move(trusted);
}

AtspiAccessibility::~AtspiAccessibility() = default;

bool AtspiAccessibility::connected() { return state_->ready(); }

bool AtspiAccessibility::isProcessTrusted(bool) {
  // No system prompt exists on this desktop: asking changes nothing.
  return state_->trusted && state_->trusted();
}

AXAnswer<AccessibilityElement> AtspiAccessibility::focusedElement() {
  if (!state_->ready()) return {ax::cannotComplete, std::nullopt};
  // An empty frontPid callback, or one returning no pid, gives noValue.
  const auto pid = state_->frontPid ? state_->frontPid() : std::nullopt;
  if (!pid) return {ax::noValue, std::nullopt};
  auto app = findApplication(*pid);
  if (app) {
    Owned<AtspiCollection> collection(atspi_accessible_get_collection_iface(app.get()));
    if (collection) {
      Owned<AtspiStateSet> states(atspi_state_set_new(nullptr));
      atspi_state_set_add(states.get(), ATSPI_STATE_FOCUSED);
      // The rule matches elements whose states include FOCUSED and places no condition on
      // attributes, roles or interfaces. The query asks for at most one match, in canonical order,
      // traversing into children.
      Owned<AtspiMatchRule> rule(atspi_match_rule_new(states.get(), ATSPI_Collection_MATCH_ALL, nullptr,
                                                      ATSPI_Collection_MATCH_NONE, nullptr,
                                                      ATSPI_Collection_MATCH_NONE, nullptr,
                                                      ATSPI_Collection_MATCH_NONE, FALSE));
      ErrorSlot error;
      GArray* matches = atspi_collection_get_matches(collection.get(), rule.get(),
                                                     ATSPI_Collection_SORT_ORDER_CANONICAL, 1, TRUE, error.out());
      std::optional<AccessibilityElement> found;
      if (matches) {
        // Every returned accessible is unreferenced, since the array holds a reference to each.
        // Only the first non-null one is wrapped, and its ref takes its own reference before that
        // unref.
        for (guint i = 0; i < matches->len; ++i) {
          auto* a = g_array_index(matches, AtspiAccessible*, i);
          if (a && !found) found = AccessibilityElement(std::make_shared<AtspiElementRef>(a));
          if (a) g_object_unref(a);
        }
        g_array_free(matches, TRUE);
      }
      if (found) return {ax::success, std::move(found)};
    }
  }
  // When the query finds nothing, the listener's last element for the same pid stands in. Without
  // one, a found application gives noValue and an application not on the bus gives cannotComplete.
  auto last = lastFocusedElement(*pid);
  if (last.ok()) return last;
  return {app ? ax::noValue : ax::cannotComplete, std::nullopt};
}

AXAnswer<AccessibilityElement> AtspiAccessibility::lastFocusedElement(int pid) {
  if (!state_->ready()) return {ax::cannotComplete, std::nullopt};
  std::lock_guard lock(state_->m);
  // The remembered element counts only for the pid it was recorded with; its liveness is not
  // checked here.
  if (!state_->lastFocused || state_->lastFocusedPid != pid) return {ax::noValue, std::nullopt};
  return {ax::success, AccessibilityElement(std::make_shared<AtspiElementRef>(state_->lastFocused.get()))};
}

AccessibilityElement AtspiAccessibility::applicationElement(int pid) {
  return AccessibilityElement(std::make_shared<AtspiElementRef>(pid));
}

AXAnswer<std::string> AtspiAccessibility::stringAttribute(const AccessibilityElement& element,
                                                          const std::string& attribute) {
  if (!state_->ready()) return {ax::cannotComplete, std::nullopt};
  const auto* ref = refOf(element);
  if (!ref) return {ax::illegalArgument, std::nullopt};
  // An application ref is only a pid, so once its application is found it answers just the role.
  if (ref->isApplication()) {
    if (!findApplication(ref->pid())) return {ax::invalidElement, std::nullopt};
    if (attribute == axattribute::role) return {ax::success, std::string("AXApplication")};
    return {ax::attributeUnsupported, std::nullopt};
  }
  AtspiAccessible* a = ref->accessible();
  if (const int code = liveness(a)) return {code, std::nullopt};
  if (attribute == axattribute::role) {
    ErrorSlot error;
    const AtspiRole role = atspi_accessible_get_role(a, error.out());
    if (error) return {codeFor(error.get()), std::nullopt};
    auto states = statesOf(a);
    // An object that still answers its role but is marked defunct counts as gone.
    if (hasState(states.get(), ATSPI_STATE_DEFUNCT)) return {ax::invalidElement, std::nullopt};
    return {ax::success, accessibleRoleName(role, hasState(states.get(), ATSPI_STATE_MULTI_LINE))};
  }
  if (attribute == axattribute::value) {
    Owned<AtspiText> text(atspi_accessible_get_text_iface(a));
    if (!text) return {ax::attributeUnsupported, std::nullopt};
    return wholeText(text.get());
  }
  // These two attributes are not strings, so asking for them as strings is an argument error
  // rather than unsupported.
  if (attribute == axattribute::selectedTextRange || attribute == axattribute::focusedElement)
    return {ax::illegalArgument, std::nullopt};
  return {ax::attributeUnsupported, std::nullopt};
}

AXAnswer<TextRange16> AtspiAccessibility::selectedRange(const AccessibilityElement& element) {
  if (!state_->ready()) return {ax::cannotComplete, std::nullopt};
  const auto* ref = refOf(element);
  if (!ref) return {ax::illegalArgument, std::nullopt};
  if (ref->isApplication()) return {ax::attributeUnsupported, std::nullopt};
  AtspiAccessible* a = ref->accessible();
  if (const int code = liveness(a)) return {code, std::nullopt};
  Owned<AtspiText> text(atspi_accessible_get_text_iface(a));
  if (!text) return {ax::attributeUnsupported, std::nullopt};
  // The whole text is read on each call, to convert character offsets into UTF-16 units.
  const auto whole = wholeText(text.get());
  if (!whole.ok()) return {whole.error, std::nullopt};
  ErrorSlot error;
  int start = 0;
  int end = 0;
  const int selections = atspi_text_get_n_selections(text.get(), error.out());
  if (error) return {codeFor(error.get()), std::nullopt};
  if (selections > 0) {
    AtspiRange* range = atspi_text_get_selection(text.get(), 0, error.out());
    if (error || !range) {
      g_free(range);
      return {error ? codeFor(error.get()) : ax::noValue, std::nullopt};
    }
    // Only the first selection is used, with its ends put in order, so a backward selection gives
    // the same range.
    start = std::min(range->start_offset, range->end_offset);
    end = std::max(range->start_offset, range->end_offset);
    g_free(range);
  } else {
    // Without a selection, the range is the caret with length zero. A negative caret offset means
    // there is none.
    start = end = atspi_text_get_caret_offset(text.get(), error.out());
    if (error) return {codeFor(error.get()), std::nullopt};
    if (start < 0) return {ax::noValue, std::nullopt};
  }
  // Example: in "a😀b" with characters 1 to 2 selected, location is 1 and length is 2, because the
  // emoji takes two UTF-16 units.
  const int64_t location = accessibletext::utf16Offset(*whole.value, start);
  const int64_t length = accessibletext::utf16Offset(*whole.value, end) - location;
  return {ax::success, TextRange16{location, length}};
}

AXAnswer<bool> AtspiAccessibility::isAttributeSettable(const AccessibilityElement& element,
                                                       const std::string& attribute) {
  if (!state_->ready()) return {ax::cannotComplete, std::nullopt};
  const auto* ref = refOf(element);
  if (!ref) return {ax::illegalArgument, std::nullopt};
  if (ref->isApplication()) {
    if (!findApplication(ref->pid())) return {ax::invalidElement, std::nullopt};
    // On an application, only the manual accessibility attribute reports as settable.
    return {ax::success, attribute == axattribute::manualAccessibility};
  }
  AtspiAccessible* a = ref->accessible();
  if (const int code = liveness(a)) return {code, std::nullopt};
  if (attribute == axattribute::value) {
    Owned<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(a));
    auto states = statesOf(a);
    // Needs both the editable text interface and the EDITABLE state, the same test setValue makes
    // before writing.
    return {ax::success, editable && hasState(states.get(), ATSPI_STATE_EDITABLE)};
  }
  if (attribute == axattribute::selectedTextRange) {
    Owned<AtspiText> text(atspi_accessible_get_text_iface(a));
    // Any element with a text interface counts as having a settable selection.
    return {ax::success, text != nullptr};
  }
  // Every other attribute reports as not settable rather than unsupported.
  return {ax::success, false};
}

int AtspiAccessibility::setSelectedRange(const AccessibilityElement& element, TextRange16 range) {
  if (!state_->ready()) return ax::cannotComplete;
  const auto* ref = refOf(element);
  if (!ref) return ax::illegalArgument;
  if (ref->isApplication()) return ax::attributeUnsupported;
  if (range.location < 0 || range.length < 0) return ax::illegalArgument;
  AtspiAccessible* a = ref->accessible();
  if (const int code = liveness(a)) return code;
  Owned<AtspiText> text(atspi_accessible_get_text_iface(a));
  if (!text) return ax::attributeUnsupported;
  const auto whole = wholeText(text.get());
  if (!whole.ok()) return whole.error;
  // Converting back rejects ends past the text or inside a surrogate pair. In "a😀b", location 2
  // falls between the emoji's halves and gives an argument error.
  const auto start = accessibletext::characterOffset(*whole.value, range.location);
  const auto end = accessibletext::characterOffset(*whole.value, range.location + range.length);
  if (!start || !end) return ax::illegalArgument;
  ErrorSlot error;
  gboolean done = FALSE;
  if (*start == *end) {
    // An empty range is a caret; a selection left standing would hide it.
    const int selections = atspi_text_get_n_selections(text.get(), error.out());
    if (error) return codeFor(error.get());
    // Selections are removed from the highest index down, so each removal leaves the lower indices
    // in place. Each following error.out() clears the slot, so only the caret call's error is
    // checked.
    for (int i = selections - 1; i >= 0; --i) atspi_text_remove_selection(text.get(), i, error.out());
    done = atspi_text_set_caret_offset(text.get(), static_cast<gint>(*start), error.out());
  } else {
    const int selections = atspi_text_get_n_selections(text.get(), error.out());
    if (error) return codeFor(error.get());
    // An existing first selection is moved; otherwise a new selection is added.
    done = selections > 0 ? atspi_text_set_selection(text.get(), 0, static_cast<gint>(*start),
                                                     static_cast<gint>(*end), error.out())
                          : atspi_text_add_selection(text.get(), static_cast<gint>(*start),
                                                     static_cast<gint>(*end), error.out());
  }
  if (error) return codeFor(error.get());
  // A call that set no error but returned false counts as not completed.
  return done ? ax::success : ax::cannotComplete;
}

int AtspiAccessibility::setValue(const AccessibilityElement& element, const std::string& text) {
  if (!state_->ready()) return ax::cannotComplete;
  const auto* ref = refOf(element);
  if (!ref) return ax::illegalArgument;
  if (ref->isApplication()) return ax::attributeUnsupported;
  AtspiAccessible* a = ref->accessible();
  if (const int code = liveness(a)) return code;
  ErrorSlot error;
  Owned<AtspiEditableText> editable(atspi_accessible_get_editable_text_iface(a));
  auto states = statesOf(a);
  if (!editable || !hasState(states.get(), ATSPI_STATE_EDITABLE)) return ax::attributeUnsupported;
  // Replaces the element's whole contents with the given UTF-8 text.
  const gboolean done = atspi_editable_text_set_text_contents(editable.get(), text.c_str(), error.out());
  if (error) return codeFor(error.get());
  return done ? ax::success : ax::cannotComplete;
}

int AtspiAccessibility::setBooleanAttribute(const AccessibilityElement& element, const std::string&, bool) {
  if (!state_->ready()) return ax::cannotComplete;
  const auto* ref = refOf(element);
  if (!ref) return ax::illegalArgument;
  // Only applications accept a boolean attribute. The name and value are ignored, so any boolean
  // set succeeds once the application is on the bus.
  if (!ref->isApplication()) return ax::attributeUnsupported;
  // Applications here expose their interface once they are on the
  // accessibility bus; there is no switch to turn.
  if (findApplication(ref->pid())) return ax::success;
  // A running process not yet on the bus gives cannotComplete; a process that has exited makes the
  // element invalid.
  return processRuns(ref->pid()) ? ax::cannotComplete : ax::invalidElement;
}

// Runs the full focusedElement lookup, then reads the role with no liveness check. Any failure
// counts as not a terminal.
bool AtspiAccessibility::focusedIsTerminal() {
  const auto focused = focusedElement();
  if (!focused.ok()) return false;
  const auto* ref = refOf(*focused.value);
  if (!ref || ref->isApplication()) return false;
  ErrorSlot error;
  const AtspiRole role = atspi_accessible_get_role(ref->accessible(), error.out());
  return !error && role == ATSPI_ROLE_TERMINAL;
}

}  // namespace platform::desktop

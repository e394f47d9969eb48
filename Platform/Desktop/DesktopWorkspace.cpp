/*
 * Wraps another Workspace, passing application and screen queries straight to it, and adds what
 * the desktop supplies: logind wake and session-active notices, URLs and folders opened by
 * spawning an opener program, files revealed through the FileManager1 D-Bus interface, and capture
 * from the root window. Handlers, the bus connection and the signal subscriptions live in one
 * shared Signals object. The GDBus callbacks get its raw pointer, while each Subscription returned
 * by observe holds it weakly, so dropping an observation after the workspace is gone does nothing.
 * The constructor subscribes to PrepareForSleep first, then looks up this process's session, and
 * it watches that session's properties only if the lookup succeeds.
 */
#include "Platform/Desktop/DesktopWorkspace.hpp"

#include "Platform/Desktop/XConnection.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <mutex>

namespace platform::desktop {

using namespace platform::app;

// Handlers are keyed by notification and then by a rising id, so each observe call gets its own
// slot and removing by id erases exactly one. m guards handlers and next. sessionActive starts
// true and keeps that value if logind cannot be asked.
struct DesktopWorkspace::Signals {
  std::mutex m;
  std::map<WorkspaceNotification, std::map<uint64_t, std::function<void(const std::optional<RunningApplication>&)>>>
      handlers;
  uint64_t next = 1;
  GDBusConnection* bus = nullptr;
  std::vector<guint> subscriptions;
  std::string sessionPath;
  bool sessionActive = true;
  DesktopWorkspace* owner = nullptr;

  // Subscriptions are only pushed once bus is non-null, so the loop never unsubscribes on a null
  // bus.
  ~Signals() {
    for (guint id : subscriptions) g_dbus_connection_signal_unsubscribe(bus, id);
    if (bus) g_object_unref(bus);
  }

  // Handlers are copied under the lock and called after it is released, so a handler may call
  // observe or drop a Subscription, both of which take m, without deadlock. handlers[n] inserts an
  // empty map for a notification nobody observes.
  void deliver(WorkspaceNotification n, const std::optional<RunningApplication>& app) {
    std::vector<std::function<void(const std::optional<RunningApplication>&)>> now;
    {
      std::lock_guard lock(m);
      for (auto& [id, h] : handlers[n]) now.push_back(h);
    }
    for (auto& h : now) h(app);
  }

  // Only a change from inactive to active delivers sessionDidBecomeActive. A repeated active
  // report, or any inactive report, only records the state.
  void sessionActiveNow(bool active) {
    const bool wasActive = sessionActive;
    sessionActive = active;
    if (active && !wasActive) deliver(WorkspaceNotification::sessionDidBecomeActive, std::nullopt);
  }

  // Reads the session's Active property with a blocking call that times out after one second. It
  // returns empty when the call fails or the value is not a boolean, so callers keep the previous
  // state.
  std::optional<bool> readSessionActive() {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.login1", sessionPath.c_str(), "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.freedesktop.login1.Session", "Active"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr);
    if (!reply) return std::nullopt;
    GVariant* v = nullptr;
    g_variant_get(reply, "(v)", &v);
    std::optional<bool> out;
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN)) out = g_variant_get_boolean(v);
    g_variant_unref(v);
    g_variant_unref(reply);
    return out;
  }
};

namespace {

void onPrepareForSleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                       gpointer data) {
  // Signals whose body is not exactly one boolean are ignored.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
  gboolean sleeping = TRUE;
  g_variant_get(parameters, "(b)", &sleeping);
  // false: the machine has just woken up.
  if (!sleeping) static_cast<DesktopWorkspace::Signals*>(data)->deliver(WorkspaceNotification::didWake, std::nullopt);
}

// PropertiesChanged carries the interface name, the changed values and the invalidated names. A
// new Active value is applied directly. If Active was only invalidated, it is read back over the
// bus and applied only when that read succeeds.
void onSessionProperties(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                         gpointer data) {
  auto* s = static_cast<DesktopWorkspace::Signals*>(data);
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(sa{sv}as)"))) return;
  const char* iface = nullptr;
  GVariant* changed = nullptr;
  const char** invalidated = nullptr;
  // &s borrows iface from parameters, while changed is a new reference and invalidated a newly
  // allocated array of borrowed strings. Both are released at the end.
  g_variant_get(parameters, "(&s@a{sv}^a&s)", &iface, &changed, &invalidated);
  gboolean active = FALSE;
  if (g_variant_lookup(changed, "Active", "b", &active)) {
    s->sessionActiveNow(active);
  } else if (invalidated) {
    for (const char** p = invalidated; *p; ++p)
      if (std::string(*p) == "Active") {
        if (auto now = s->readSessionActive()) s->sessionActiveNow(*now);
      }
  }
  g_free(invalidated);
  g_variant_unref(changed);
}

// The handle returned by observe: destroying it removes its handler, unless the Signals object is
// already gone.
class Subscription final : public Observation {
 public:
  Subscription(std::weak_ptr<DesktopWorkspace::Signals> signals, WorkspaceNotification n, uint64_t id)
      : signals_(std::move(signals)), n_(n), id_(id) {}
  ~Subscription() override {
    if (auto s = signals_.lock()) {
      std::lock_guard lock(s->m);
      s->handlers[n_].erase(id_);
    }
  }

 private:
  std::weak_ptr<DesktopWorkspace::Signals> signals_;
  WorkspaceNotification n_;
  uint64_t id_;
};

// An empty address means the system bus. Any other address is dialled as an authenticated
// message-bus client. Failure gives null, and the error is discarded.
GDBusConnection* loginBus(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* bus = nullptr;
  if (address.empty()) {
    bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  } else {
    bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
  }
  g_clear_error(&error);
  return bus;
}

/// Links into another platform's system settings: nothing to open here.
bool isSettingsLink(const std::string& url) {
  // rfind with position 0 can only match at the start, so this is a starts-with test for either
  // prefix. openURL then returns false without spawning anything.
  return url.rfind("x-apple.systempreferences:", 0) == 0 || url.rfind("x-apple-", 0) == 0;
}

// Requires a URI scheme before the first colon: a letter, then letters, digits, '+', '-' or '.'.
// For example "mailto:a" passes, "1x:y" fails on its first character, "a b:c" fails on the space,
// and text without a colon fails.
bool hasScheme(const std::string& url) {
  const auto colon = url.find(':');
  if (colon == std::string::npos || colon == 0) return false;
  if (!std::isalpha(static_cast<unsigned char>(url[0]))) return false;
  for (size_t i = 0; i < colon; ++i) {
    const char c = url[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

}  // namespace

DesktopWorkspace::DesktopWorkspace(std::shared_ptr<Workspace> inner, Options options)
    : inner_(std::move(inner)), options_(std::move(options)), signals_(std::make_shared<Signals>()) {
  signals_->owner = this;
  signals_->bus = loginBus(options_.loginBusAddress);
  GDBusConnection* bus = signals_->bus;
  if (!bus) return;  // no logind to listen to: no wake or session notices
  signals_->subscriptions.push_back(g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "/org/freedesktop/login1",
      nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onPrepareForSleep, signals_.get(), nullptr));
  // Asks logind which session owns this process's pid. If that fails, only wake notices are
  // delivered and sessionActive stays true.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "GetSessionByPID",
      g_variant_new("(u)", static_cast<guint32>(::getpid())), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
      1000, nullptr, nullptr);
  if (!reply) return;
  const char* path = nullptr;
  // &o borrows the path from reply, so it is copied into sessionPath before reply is released.
  g_variant_get(reply, "(&o)", &path);
  signals_->sessionPath = path;
  g_variant_unref(reply);
  // The state is seeded before subscribing, so the first PropertiesChanged is compared against the
  // real value.
  if (auto active = signals_->readSessionActive()) signals_->sessionActive = *active;
  // Filtered to this session's object path, and through arg0 to changes of the Session interface
  // only.
  signals_->subscriptions.push_back(g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.login1", "org.freedesktop.DBus.Properties", "PropertiesChanged",
      signals_->sessionPath.c_str(), "org.freedesktop.login1.Session", G_DBUS_SIGNAL_FLAGS_NONE, onSessionProperties,
      signals_.get(), nullptr));
}

// Subscriptions hold Signals only weakly, so releasing signals_ normally runs its destructor,
// which unsubscribes and releases the bus.
DesktopWorkspace::~DesktopWorkspace() = default;

std::optional<RunningApplication> DesktopWorkspace::frontmostApplication() { return inner_->frontmostApplication(); }
std::optional<RunningApplication> DesktopWorkspace::runningApplication(int pid) {
  return inner_->runningApplication(pid);
}
bool DesktopWorkspace::activateIgnoringOtherApps(int pid) { return inner_->activateIgnoringOtherApps(pid); }
std::vector<Screen> DesktopWorkspace::screens() { return inner_->screens(); }

// Runs the opener found on PATH with the argument as its single parameter and does not wait for
// it. The result only says whether the process started, not whether anything was opened.
bool DesktopWorkspace::spawnOpener(const std::string& argument) {
  // Never through a shell: the argument is one word of the command line.
  gchar* argv[] = {const_cast<gchar*>(options_.opener.c_str()), const_cast<gchar*>(argument.c_str()), nullptr};
  GError* error = nullptr;
  const gboolean ok = g_spawn_async(nullptr, argv, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &error);
  g_clear_error(&error);
  return ok;
}

// Settings links and text with no scheme, such as a bare file path, are refused before anything is
// spawned.
bool DesktopWorkspace::openURL(const std::string& url) {
  if (isSettingsLink(url) || !hasScheme(url)) return false;
  return spawnOpener(url);
}

// Only existing directories are opened; an error from is_directory counts as not a directory. The
// path is made absolute before it is handed to the opener.
bool DesktopWorkspace::openFolder(const std::filesystem::path& folder) {
  std::error_code ec;
  if (!std::filesystem::is_directory(folder, ec)) return false;
  const auto absolute = std::filesystem::absolute(folder, ec);
  if (ec) return false;
  return spawnOpener(absolute.string());
}

// Asks FileManager1.ShowItems over the session bus for the file's URI, with a three-second
// timeout. No bus, no URI or no reply all fall back to opening the parent folder, which does
// nothing if that folder does not exist.
void DesktopWorkspace::revealFile(const std::filesystem::path& file) {
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(file, ec);
  if (ec) return;
  bool shown = false;
  if (GDBusConnection* session = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
    if (gchar* uri = g_filename_to_uri(absolute.c_str(), nullptr, nullptr)) {
      const gchar* uris[] = {uri, nullptr};
      GVariant* reply = g_dbus_connection_call_sync(
          session, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
          "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
      if (reply) {
        shown = true;
        g_variant_unref(reply);
      }
      g_free(uri);
    }
    g_object_unref(session);
  }
  if (!shown) openFolder(absolute.parent_path());
}

// The handler stays registered only while the returned handle is alive.
std::shared_ptr<Observation> DesktopWorkspace::observe(
    WorkspaceNotification notification, std::function<void(const std::optional<RunningApplication>&)> handler) {
  std::lock_guard lock(signals_->m);
  const uint64_t id = signals_->next++;
  signals_->handlers[notification][id] = std::move(handler);
  return std::make_shared<Subscription>(signals_, notification, id);
}

// Every current applicationDidActivate handler receives the configured self application.
void DesktopWorkspace::applicationActivated() {
  signals_->deliver(WorkspaceNotification::applicationDidActivate, options_.self);
}

// Reads the root window through its own X connection. The area has a bottom-left origin, so y is
// flipped against the default screen's height: on a 1080-pixel screen, an area with minY 100 and
// height 50 has maxY 150 and an X top edge of 930. Edges are floored and sizes rounded up, so
// fractional areas grow to whole pixels. The trap turns an X error, such as a rectangle reaching
// past the screen, into nullopt.
std::optional<Image> DesktopWorkspace::captureScreenBelowWindow(Rect area, int64_t) {
  XConnection x11;
  Display* d = x11.display();
  if (!d || area.size.width < 1 || area.size.height < 1) return std::nullopt;
  const int screenHeight = DisplayHeight(d, DefaultScreen(d));
  const int x = static_cast<int>(std::floor(area.minX()));
  const int y = static_cast<int>(std::floor(screenHeight - area.maxY()));
  const int w = static_cast<int>(std::ceil(area.size.width));
  const int h = static_cast<int>(std::ceil(area.size.height));
  XErrorTrap trap(d);
  XImage* image = XGetImage(d, x11.root(), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes,
                            ZPixmap);
  if (trap.sync() != 0 || !image) {
    if (image) XDestroyImage(image);
    return std::nullopt;
  }
  Image out;
  out.width = w;
  out.height = h;
  out.rgba.resize(static_cast<size_t>(w) * h * 4);
  for (int row = 0; row < h; ++row)
    for (int col = 0; col < w; ++col) {
      const unsigned long p = XGetPixel(image, col, row);
      uint8_t* o = &out.rgba[(static_cast<size_t>(row) * w + col) * 4];
      // Each channel is masked and shifted down by its mask's trailing zero count. With red_mask
      // 0xFF0000 the shift is 16, so the red byte lands in 0..255. A zero mask is replaced by 1 so
      // the count is defined, and that channel reads 0. Alpha is always opaque.
      o[0] = static_cast<uint8_t>((p & image->red_mask) >> __builtin_ctzl(image->red_mask ? image->red_mask : 1));
      o[1] = static_cast<uint8_t>((p & image->green_mask) >> __builtin_ctzl(image->green_mask ? image->green_mask : 1));
      o[2] = static_cast<uint8_t>((p & image->blue_mask) >> __builtin_ctzl(image->blue_mask ? image->blue_mask : 1));
      o[3] = 255;
    }
  XDestroyImage(image);
  return out;
}

// Reduce motion is the inverse of GTK's gtk-enable-animations. The wrapped facts answer only when
// there is no default GtkSettings.
bool DesktopProcessFacts::reduceMotion() const {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return inner_->reduceMotion();
  gboolean animations = TRUE;
  g_object_get(settings, "gtk-enable-animations", &animations, nullptr);
  return !animations;
}

}  // namespace platform::desktop

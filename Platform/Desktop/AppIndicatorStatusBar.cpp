/*
 * Implements the platform status item on an Ayatana AppIndicator; AppIndicatorStatusBar only hands
 * out IndicatorItem objects. Each item owns its indicator and turns the shared Menu model into a
 * fresh GTK menu whenever the model reports a change. It also hooks the exported dbusmenu root so
 * the model's willOpen runs before the host shows the menu. Images are written as numbered PNG
 * files into a per-process folder and passed by name, keeping only the newest file, while
 * trayHostRegistered asks the session watcher whether frame() has any position to give.
 */
#include "Platform/Desktop/AppIndicatorStatusBar.hpp"

#include "Platform/App/CairoCanvas.hpp"
#include "Platform/Core/Environment.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

namespace platform::desktop {

using namespace platform::app;
namespace fs = std::filesystem;

namespace {

/// The folder for the icon files: the user's runtime folder, else the temporary folder.
fs::path iconFolder() {
  // XDG_RUNTIME_DIR counts only when it is set and non-empty. The folder name carries the process
  // id, so two running instances write to separate folders.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  fs::path base = runtime && *runtime ? fs::path(runtime) : fs::temp_directory_path();
  return base / ("ParlowenHotkey-tray-" + std::to_string(::getpid()));
}

// Keeps letters, digits, '-' and '_' and turns every other byte into '_', so "My Tray!" becomes
// "My_Tray_". Each byte of a multibyte character becomes its own '_', and an empty name falls back
// to the fixed id.
std::string safeId(const std::string& name) {
  std::string id;
  for (char c : name) id += (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') ? c : '_';
  return id.empty() ? "ParlowenHotkey" : id;
}

class IndicatorItem final : public StatusItem, public std::enable_shared_from_this<IndicatorItem> {
 public:
  explicit IndicatorItem(const std::string& autosaveName) : autosaveName_(autosaveName) {
    // The result of gtk_init_check is ignored, so the item is built even if GTK could not open a
    // display.
    gtk_init_check(nullptr, nullptr);
    id_ = safeId(autosaveName);
    // The icon name starts empty; setImage supplies one.
    indicator_ = app_indicator_new(id_.c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    // An indicator needs a menu before the host shows it.
    setGtkMenu(gtk_menu_new());
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  }

  // The about-to-show handler is disconnected from the root before the root reference is dropped,
  // so no later signal can reach a destroyed item. The indicator is made passive before its last
  // unref, and the icon file is removed with any error ignored.
  ~IndicatorItem() override {
    if (root_) g_signal_handlers_disconnect_by_data(root_, this);
    g_clear_object(&root_);
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
    std::error_code ec;
    if (!iconFile_.empty()) fs::remove(iconFile_, ec);
  }

  const std::string& autosaveName() const override { return autosaveName_; }
  bool isVisible() const override {
    // The indicator's own status is read back as well, so visible_ and the indicator must agree.
    return visible_ && app_indicator_get_status(indicator_) == APP_INDICATOR_STATUS_ACTIVE;
  }
  void setVisible(bool visible) override {
    visible_ = visible;
    app_indicator_set_status(indicator_, visible ? APP_INDICATOR_STATUS_ACTIVE : APP_INDICATOR_STATUS_PASSIVE);
  }

  // Every call deletes the previous PNG first. A null or empty image clears the icon and leaves no
  // file behind.
  void setImage(std::optional<Image> image) override {
    std::error_code ec;
    if (!iconFile_.empty()) fs::remove(iconFile_, ec);
    iconFile_.clear();
    if (!image || image->empty()) {
      app_indicator_set_icon_full(indicator_, "", "");
      return;
    }
    const fs::path folder = iconFolder();
    // Errors from creating the folder and setting its permissions are swallowed through ec. A
    // failure then shows up in writePNG, and the method returns with iconFile_ empty.
    fs::create_directories(folder, ec);
    // owner_all replaces the folder's permissions with read, write and execute for the owner only.
    fs::permissions(folder, fs::perms::owner_all, ec);
    // A new name for each image: hosts keep icons by name.
    static std::atomic<int> serial{0};
    // The counter is a static shared by every item in the process. With id "tray", successive
    // images are tray-1.png, tray-2.png, and so on.
    const std::string name = id_ + "-" + std::to_string(++serial);
    // The image is drawn at its own pixel size, at scale 1, onto a Cairo canvas, which writes the
    // PNG.
    CairoCanvas canvas({static_cast<double>(image->width), static_cast<double>(image->height)}, 1);
    canvas.drawImage(*image, {{0, 0}, {static_cast<double>(image->width), static_cast<double>(image->height)}});
    try {
      canvas.writePNG(folder / (name + ".png"));
    } catch (const std::exception&) {
      return;
    }
    iconFile_ = folder / (name + ".png");
    // The theme path points at the folder, and the icon is named without its extension. The
    // current tooltip text (title_) serves as the icon's description.
    app_indicator_set_icon_theme_path(indicator_, folder.c_str());
    app_indicator_set_icon_full(indicator_, name.c_str(), title_.c_str());
  }

  void setTitle(const std::string& title) override {
    label_ = title;
    // The title is passed both as the label and as the guide string hosts may use to size it.
    app_indicator_set_label(indicator_, title.c_str(), title.c_str());
  }
  void setToolTip(const std::string& toolTip) override {
    // The tooltip is kept in title_, which setImage reads as the icon description, so its order
    // relative to setImage matters.
    title_ = toolTip;
    app_indicator_set_title(indicator_, toolTip.c_str());
  }

  // The old model's observer is cleared first, so only the current model triggers rebuilds. The
  // observer holds the item weakly, so a model that outlives the item calls nothing.
  // weak_from_this needs the item to be owned by a shared_ptr, as makeStatusItem ensures.
  void setMenu(std::shared_ptr<Menu> menu) override {
    if (menu_) menu_->setChangeObserver(nullptr);
    menu_ = std::move(menu);
    if (menu_) {
      std::weak_ptr<IndicatorItem> weak = weak_from_this();
      menu_->setChangeObserver([weak] {
        if (auto self = weak.lock()) self->rebuild();
      });
    }
    rebuild();
  }

  // A fixed estimate: a 22-unit square at the top right of the primary monitor (else the first
  // one), in bottom-left origin coordinates. Example: with a 1080-high root and the monitor at y
  // 0, top is 1080 and the square starts at y 1058. Each call makes trayHostRegistered's blocking
  // D-Bus query.
  std::optional<Rect> frame() const override {
    if (!isVisible() || !trayHostRegistered()) return std::nullopt;
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    if (!monitor && display) monitor = gdk_display_get_monitor(display, 0);
    GdkWindow* root = gdk_get_default_root_window();
    if (!monitor || !root) return std::nullopt;
    GdkRectangle g;
    gdk_monitor_get_geometry(monitor, &g);
    const double top = gdk_window_get_height(root) - g.y;  // the monitor's top edge, bottom-left coordinates
    const double side = 22;
    return Rect{{g.x + g.width - side, top - side}, {side, side}};
  }

 private:
  // A whole new GTK menu replaces the old one on every change instead of being patched. A null
  // model yields an empty menu.
  void rebuild() {
    GtkWidget* gtkMenu = gtk_menu_new();
    if (menu_) fill(GTK_MENU_SHELL(gtkMenu), *menu_);
    setGtkMenu(gtkMenu);
  }

  // Recurses into submenus. Checked entries become check items that are already active, and
  // unchecked ones become plain items.
  void fill(GtkMenuShell* shell, const Menu& menu) {
    for (const auto& item : menu.items()) {
      GtkWidget* w = nullptr;
      if (item->isSeparator()) {
        w = gtk_separator_menu_item_new();
      } else {
        if (item->isChecked()) {
          w = gtk_check_menu_item_new_with_label(item->title().c_str());
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(w), TRUE);
        } else {
          w = gtk_menu_item_new_with_label(item->title().c_str());
        }
        // This also applies to items that open submenus, so a disabled parent disables its
        // submenu.
        gtk_widget_set_sensitive(w, item->isEnabled());
        if (item->submenu()) {
          GtkWidget* sub = gtk_menu_new();
          fill(GTK_MENU_SHELL(sub), *item->submenu());
          gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), sub);
        } else {
          // The entry is held weakly: the model owns it.
          auto* holder = new std::weak_ptr<MenuItem>(item);
          // The heap weak_ptr is deleted by the closure's destroy notifier when the handler goes
          // away with its widget. Each rebuild that drops the old menu thus releases that menu's
          // holders.
          g_signal_connect_data(
              w, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                if (auto entry = static_cast<std::weak_ptr<MenuItem>*>(data)->lock()) entry->perform();
              }),
              holder, [](gpointer data, GClosure*) { delete static_cast<std::weak_ptr<MenuItem>*>(data); },
              GConnectFlags(0));
        }
      }
      // GTK menu items start hidden, so each one is shown explicitly.
      gtk_widget_show(w);
      gtk_menu_shell_append(shell, w);
    }
  }

  // watchRoot runs after every menu change, since handing the indicator a new menu can replace the
  // exported root item.
  void setGtkMenu(GtkWidget* gtkMenu) {
    gtk_widget_show(gtkMenu);
    app_indicator_set_menu(indicator_, GTK_MENU(gtkMenu));
    watchRoot();
  }

  /// The host asks the exported menu's root whether to update before showing it.
  void watchRoot() {
    DbusmenuServer* server = nullptr;
    // Without a dbus-menu-server property on the indicator's class, no will-open notice is wired.
    if (!g_object_class_find_property(G_OBJECT_GET_CLASS(indicator_), "dbus-menu-server")) return;
    g_object_get(indicator_, "dbus-menu-server", &server, nullptr);
    if (!server) return;
    DbusmenuMenuitem* root = nullptr;
    // g_object_get hands back new references to both the server and the root. The server's is
    // dropped at once; the root's is either kept in root_ or dropped when that root is already
    // watched.
    g_object_get(server, DBUSMENU_SERVER_PROP_ROOT_NODE, &root, nullptr);
    g_object_unref(server);
    if (root == root_) {
      if (root) g_object_unref(root);
      return;
    }
    if (root_) {
      g_signal_handlers_disconnect_by_data(root_, this);
      g_object_unref(root_);
    }
    root_ = root;
    if (!root_) return;
    // The handler gets the raw this pointer. That stays valid because the destructor and every
    // root swap disconnect all handlers that carry this as data.
    g_signal_connect(root_, DBUSMENU_MENUITEM_SIGNAL_ABOUT_TO_SHOW,
                     G_CALLBACK(+[](DbusmenuMenuitem*, gpointer data) -> gboolean {
                       auto* self = static_cast<IndicatorItem*>(data);
                       if (self->menu_) self->menu_->willOpen();
                       return FALSE;
                     }),
                     this);
  }

  std::string autosaveName_;
  std::string id_;
  std::string title_;
  std::string label_;
  AppIndicator* indicator_ = nullptr;
  DbusmenuMenuitem* root_ = nullptr;
  std::shared_ptr<Menu> menu_;
  fs::path iconFile_;
  // visible_ starts true, matching the constructor making the indicator active.
  bool visible_ = true;
};

}  // namespace

// Opens the session bus and reads the watcher's IsStatusNotifierHostRegistered property, with a
// one-second timeout and without auto-starting the watcher. No bus, no reply, or a value that is
// not a boolean all count as false.
bool trayHostRegistered() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, nullptr);
  g_object_unref(bus);
  if (!reply) return false;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool registered = value && g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  if (value) g_variant_unref(value);
  g_variant_unref(reply);
  return registered;
}

AppIndicatorStatusBar::AppIndicatorStatusBar() { gtk_init_check(nullptr, nullptr); }

// The removal flag is ignored. Each item is created under a shared_ptr, which setMenu's
// weak_from_this relies on.
std::shared_ptr<StatusItem> AppIndicatorStatusBar::makeStatusItem(const std::string& autosaveName, bool) {
  return std::make_shared<IndicatorItem>(autosaveName);
}

void AppIndicatorStatusBar::removeStatusItem(const std::shared_ptr<StatusItem>& item) {
  // Removing only hides the item. It lives until its last shared_ptr goes, and its destructor then
  // removes the indicator and the icon file.
  if (item) item->setVisible(false);
}

}  // namespace platform::desktop

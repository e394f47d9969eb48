/*
 * Acts as the status-notifier watcher on a BusPeer. onCall records each item that registers and
 * broadcasts that it did, and onGetProperty answers the watcher's properties from that record. The
 * read methods run on the caller's thread and make blocking calls on the peer's connection to the
 * first recorded item: they look up its Menu path, then call the menu methods at that path. items_
 * is shared between the peer's thread and callers, so each access takes m_.
 */
#include "tests/support/desktop/FakeTrayHost.hpp"

#include <gio/gio.h>

namespace desktoptest {

namespace {
const char* watcherXml = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

GVariant* callSync(GDBusConnection* c, const std::string& service, const std::string& path, const char* iface,
                   const char* method, GVariant* args, const char* replyType) {
  // The result is null without a connection or on any error, including the 10 s timeout; errors
  // are discarded. A null replyType skips the check of the reply's type.
  if (!c) return nullptr;
  return g_dbus_connection_call_sync(c, service.c_str(), path.c_str(), iface, method, args,
                                     replyType ? G_VARIANT_TYPE(replyType) : nullptr, G_DBUS_CALL_FLAGS_NONE, 10000,
                                     nullptr, nullptr);
}

// Reads one menu layout node (id, properties, children) and recurses into each child, which
// arrives wrapped in a variant.
FakeTrayHost::MenuEntry parseEntry(GVariant* node) {
  FakeTrayHost::MenuEntry e;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &e.id, &props, &children);
  const char* s = nullptr;
  if (g_variant_lookup(props, "label", "&s", &s)) e.label = s;
  gboolean b = TRUE;
  // enabled and visible stay true when the property is absent.
  if (g_variant_lookup(props, "enabled", "b", &b)) e.enabled = b;
  b = TRUE;
  if (g_variant_lookup(props, "visible", "b", &b)) e.visible = b;
  if (g_variant_lookup(props, "type", "&s", &s)) e.separator = std::string(s) == "separator";
  // Any non-empty toggle-type makes the entry checkable, and only toggle-state 1 counts as
  // checked.
  if (g_variant_lookup(props, "toggle-type", "&s", &s)) e.checkable = *s != '\0';
  gint32 state = 0;
  if (g_variant_lookup(props, "toggle-state", "i", &state)) e.checked = state == 1;
  GVariantIter iter;
  g_variant_iter_init(&iter, children);
  GVariant* child = nullptr;
  while ((child = g_variant_iter_next_value(&iter))) {
    GVariant* inner = g_variant_get_variant(child);
    e.children.push_back(parseEntry(inner));
    g_variant_unref(inner);
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  return e;
}
}  // namespace

FakeTrayHost::~FakeTrayHost() { stop(); }

void FakeTrayHost::onCall(GDBusConnection* connection, const char* sender, const char*, const char*, const char* method,
                          GVariant* parameters, GDBusMethodInvocation* invocation, void* data) {
  auto* self = static_cast<FakeTrayHost*>(data);
  const char* arg = nullptr;
  // Both methods take a single string, so it is read before dispatching on the method name.
  g_variant_get(parameters, "(&s)", &arg);
  if (std::string(method) == "RegisterStatusNotifierItem") {
    // Items name either their object path (on the sender) or a bus name.
    std::string service = sender, path = arg;
    // E.g. "/Item" sent from :1.7 gives (:1.7, /Item), while a bus name such as "org.test.Item"
    // gives (org.test.Item, /StatusNotifierItem). An empty argument is kept as an empty path on
    // the sender.
    if (!path.empty() && path[0] != '/') {
      service = path;
      path = "/StatusNotifierItem";
    }
    {
      std::lock_guard lock(self->m_);
      // A repeated registration is appended again, not merged.
      self->items_.emplace_back(service, path);
    }
    // The signal names the item as bus name plus path, the same form the item list property uses.
    const std::string id = service + path;
    g_dbus_connection_emit_signal(connection, nullptr, "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                                  "StatusNotifierItemRegistered", g_variant_new("(s)", id.c_str()), nullptr);
  }
  // Every method gets an empty reply, RegisterStatusNotifierHost included; host registrations are
  // not recorded.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* FakeTrayHost::onGetProperty(GDBusConnection*, const char*, const char*, const char*, const char* property,
                                      GError**, void* data) {
  auto* self = static_cast<FakeTrayHost*>(data);
  const std::string name = property;
  // withHost_ is set by start before the peer's thread exists, so this read takes no lock.
  if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(self->withHost_);
  if (name == "ProtocolVersion") return g_variant_new_int32(0);
  // Any other property name, in practice RegisteredStatusNotifierItems, gets the list of items.
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  std::lock_guard lock(self->m_);
  for (const auto& [service, path] : self->items_) g_variant_builder_add(&b, "s", (service + path).c_str());
  return g_variant_builder_end(&b);
}

bool FakeTrayHost::start(bool withHost) {
  withHost_ = withHost;
  return peer_.start("org.kde.StatusNotifierWatcher", [this](GDBusConnection* connection) {
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(watcherXml, nullptr);
    if (!info) return false;
    static const GDBusInterfaceVTable vtable = {&FakeTrayHost::onCall, &FakeTrayHost::onGetProperty, nullptr, {}};
    const unsigned id = g_dbus_connection_register_object(connection, "/StatusNotifierWatcher", info->interfaces[0],
                                                          &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    return id != 0;
  });
}

void FakeTrayHost::stop() { peer_.stop(); }

std::vector<std::pair<std::string, std::string>> FakeTrayHost::items() const {
  std::lock_guard lock(m_);
  return items_;
}

// Returns nothing when no item has registered, when the call fails, or when the value is neither a
// string nor an object path.
std::optional<std::string> FakeTrayHost::itemProperty(const std::string& name) const {
  const auto all = items();
  if (all.empty()) return std::nullopt;
  GVariant* reply = callSync(peer_.connection(), all[0].first, all[0].second, "org.freedesktop.DBus.Properties", "Get",
                             g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), "(v)");
  if (!reply) return std::nullopt;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::optional<std::string> out;
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
    out = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  g_variant_unref(reply);
  return out;
}

std::vector<FakeTrayHost::MenuEntry> FakeTrayHost::menu() const {
  const auto all = items();
  const auto path = itemProperty("Menu");
  if (all.empty() || !path) return {};
  GVariant* reply = callSync(peer_.connection(), all[0].first, *path, "com.canonical.dbusmenu", "GetLayout",
                             g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
  if (!reply) return {};
  guint32 revision = 0;
  GVariant* layout = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &layout);
  auto root = parseEntry(layout);
  g_variant_unref(layout);
  g_variant_unref(reply);
  // The root node only carries the top-level entries, so its own fields are dropped. The revision
  // is read and ignored.
  return root.children;
}

bool FakeTrayHost::aboutToShow(int id) const {
  const auto all = items();
  const auto path = itemProperty("Menu");
  if (all.empty() || !path) return false;
  GVariant* reply = callSync(peer_.connection(), all[0].first, *path, "com.canonical.dbusmenu", "AboutToShow",
                             g_variant_new("(i)", id), "(b)");
  // True means the call got a reply; the boolean the menu answers with is not looked at.
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

bool FakeTrayHost::click(int id) const {
  const auto all = items();
  const auto path = itemProperty("Menu");
  if (all.empty() || !path) return false;
  // Sends a clicked event with int32 0 as its data and timestamp 0. No reply type is checked, so
  // any reply counts as success.
  GVariant* reply = callSync(peer_.connection(), all[0].first, *path, "com.canonical.dbusmenu", "Event",
                             g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), nullptr);
  if (!reply) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace desktoptest

/*
 * Serves the notifications interface on a BusPeer. start registers the object described by the
 * introspection XML during the peer's setup, and only then takes the well-known name. Calls arrive
 * on the peer's thread through onCall, which records each Notify under the mutex, so received can
 * copy the list from the test's thread.
 */
#include "tests/support/desktop/FakeNotificationServer.hpp"

#include <gio/gio.h>

namespace desktoptest {

namespace {
const char* notificationsXml = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
  </interface>
</node>)";
}  // namespace

FakeNotificationServer::~FakeNotificationServer() { stop(); }

void FakeNotificationServer::onCall(GDBusConnection*, const char*, const char*, const char*, const char* method,
                                    GVariant* parameters, GDBusMethodInvocation* invocation, void* data) {
  auto* self = static_cast<FakeNotificationServer*>(data);
  const std::string name = method;
  if (name == "GetCapabilities") {
    // Advertises body text only. The array is null-terminated, as the ^as format requires.
    const char* caps[] = {"body", nullptr};
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
  } else if (name == "GetServerInformation") {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "tests", "1", "1.2"));
  } else if (name == "Notify") {
    const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
    guint32 replaces = 0;
    // &s borrows the strings from parameters. They are copied into std::string when the Received
    // entry is built, before the call returns.
    g_variant_get_child(parameters, 0, "&s", &app);
    g_variant_get_child(parameters, 1, "u", &replaces);
    g_variant_get_child(parameters, 2, "&s", &icon);
    g_variant_get_child(parameters, 3, "&s", &summary);
    g_variant_get_child(parameters, 4, "&s", &body);
    unsigned id = 0;
    {
      std::lock_guard lock(self->m_);
      self->received_.push_back({app, summary, body});
      // A nonzero replaces id is echoed back. Otherwise ids are handed out from 1 upwards, so the
      // first new notification gets 1 and the next gets 2.
      id = replaces ? replaces : self->nextId_++;
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
  } else {
    // CloseNotification and any other method get an empty reply; nothing is recorded for them.
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }
}

bool FakeNotificationServer::start() {
  return peer_.start("org.freedesktop.Notifications", [this](GDBusConnection* connection) {
    // Runs on the peer's thread before the name is requested, so the object is already exported
    // when a client can first see the name.
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(notificationsXml, nullptr);
    if (!info) return false;
    static const GDBusInterfaceVTable vtable = {
        reinterpret_cast<GDBusInterfaceMethodCallFunc>(&FakeNotificationServer::onCall), nullptr, nullptr, {}};
    registration_ = g_dbus_connection_register_object(connection, "/org/freedesktop/Notifications",
                                                      info->interfaces[0], &vtable, this, nullptr, nullptr);
    g_dbus_node_info_unref(info);
    // Zero means registration failed. Start then reports false, and the name is not requested.
    return registration_ != 0;
  });
}

void FakeNotificationServer::stop() { peer_.stop(); }

std::vector<FakeNotificationServer::Received> FakeNotificationServer::received() const {
  std::lock_guard lock(m_);
  return received_;
}

}  // namespace desktoptest

#include "Platform/Desktop/LibnotifyNotifier.hpp"

#include <libnotify/notify.h>

namespace platform::desktop {

LibnotifyNotifier::LibnotifyNotifier(std::string applicationName) : applicationName_(std::move(applicationName)) {}

void LibnotifyNotifier::deliver(const std::string& title, const std::string& body) {
  std::lock_guard lock(m_);
  // libnotify keeps one application name for the process; it is set on first use.
  if (!notify_is_initted() && !notify_init(applicationName_.c_str())) return;
  NotifyNotification* notification = notify_notification_new(title.c_str(), body.c_str(), nullptr);
  if (!notification) return;
  notify_notification_set_app_name(notification, applicationName_.c_str());
  GError* error = nullptr;
  // Fails quickly when no server owns the name; there is nothing to tell the user then.
  (void)notify_notification_show(notification, &error);
  g_clear_error(&error);
  g_object_unref(notification);
}

}  // namespace platform::desktop

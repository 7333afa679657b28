// The desktop's notification service over the session bus
// (org.freedesktop.Notifications), for the notification plug-in.
#pragma once

#include <memory>

#include "desk/plugins/notification.h"

namespace desk::gtk {

std::shared_ptr<desk::plugins::NotificationService> bus_notifications();

}  // namespace desk::gtk

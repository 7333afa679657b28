// The notification plug-in: shows notifications through the desktop's
// notification service, keeps track of those it showed (to list and close
// them), keeps the program's channels and action types, and hands action
// clicks to the page's listeners. This platform has no scheduler: pending
// notifications are always none and a scheduled one is refused.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "desk/plugin.h"

namespace desk::plugins {

// One notification as the service is asked to show it.
struct Notice {
  std::string app_name;
  // The application's desktop entry without ".desktop", which is also its
  // icon's name: the icon when the page gives none, and how the desktop
  // ties the notification to the application.
  std::string app_id;
  std::string title;
  std::string body;
  std::string icon;
  int urgency = 1;  // 0 low, 1 normal, 2 critical
  // Action keys and their labels, in order.
  std::vector<std::pair<std::string, std::string>> actions;
};

// The desktop's notification service. Every callback runs on the main
// thread; `on_action` and `on_closed` report only the service's own signals.
class NotificationService {
 public:
  virtual ~NotificationService() = default;
  // Whether a service is there to show notifications.
  virtual void available(std::function<void(bool)> done) = 0;
  // Shows `notice`; `done` gets the service's id, or none with the cause.
  virtual void show(const Notice& notice,
                    std::function<void(std::optional<std::uint32_t> id, std::string error)> done) = 0;
  virtual void close(std::uint32_t id) = 0;
  // Called once, before any show: where the service's signals go.
  virtual void on_signals(std::function<void(std::uint32_t id, std::string action)> on_action,
                          std::function<void(std::uint32_t id)> on_closed) = 0;
};

// The urgency a channel's importance stands for (none, min and low are low;
// default is normal; high and above are critical).
int urgency_for(std::int64_t importance);

Plugin notification_plugin(std::shared_ptr<NotificationService> service);

}  // namespace desk::plugins

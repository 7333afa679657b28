// The `app` core module: the application's name, version and identifier,
// the shell's own version, how this copy was installed, and listeners for
// the application's own events (the run loop's exit request).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desk/call.h"
#include "desk/modules/listener_list.h"
#include "desk/plugin.h"

namespace desk {
class App;
}

namespace desk::plugins {

// The shell's own version, which `desk_version` reports.
inline constexpr std::string_view kDeskVersion = "1.0.0";

// The one application event there is: the run loop was asked to exit.
// Its payload is {code}.
inline constexpr std::string_view kExitRequestedEvent = "exit-requested";

// The package kind this copy was installed from ("deb", "rpm",
// "appimage"), set when the package is built; none in a build tree.
std::optional<std::string> bundle_type();

// The listeners of the application's own events. Any thread.
class AppListeners {
 public:
  explicit AppListeners(App& app) : app_(app) {}

  // Returns the listener's id, or none when the handler's web view already
  // has kMaxListenersPerWebview.
  std::optional<std::uint64_t> add(std::string event, PageCallback handler);
  // Nothing happens for an id that names no listener of this web view.
  void remove(std::string_view event, std::uint64_t id, std::string_view webview);
  void forget_webview(std::string_view webview);

  // Runs every listener of `event` with `payload`; returns how many.
  std::size_t notify(std::string_view event, const nlohmann::json& payload);

 private:
  App& app_;
  ListenerList<> listeners_;
};

// The module's commands, answering from the application's context.
Plugin app_module(std::shared_ptr<AppListeners> listeners);

}  // namespace desk::plugins

/*
 * Builds the `app` module's command table and the listener registry behind its one application
 * event. The read-only commands each wrap a reader of the App's context (or of compile-time
 * constants) into a command that resolves with a JSON string or null. `register_listener` accepts
 * only the exit-request event, binds the page's handler id to the calling page and stores it in an
 * AppListeners. `notify` is how the shell fires that event: it collects the matching handlers
 * first and then runs each one through the App.
 */
#include "desk/modules/app.h"

#include <algorithm>
#include <utility>

#include "desk/app.h"
#include "desk/call.h"
#include "desk/modules/event.h"

// A package build names its kind; a build tree names none.
#ifndef DESK_BUNDLE_TYPE
#define DESK_BUNDLE_TYPE ""
#endif

namespace desk::plugins {

namespace {

using json = nlohmann::json;

// The stamps `bundle_type` accepts; a stamp not in this list, as in a build tree, gives none.
constexpr std::string_view kBundleTypes[] = {"deb", "rpm", "appimage"};

// Succeeds only for kExitRequestedEvent. An unknown name is quoted through a JSON dump that
// replaces invalid UTF-8, so `backButton` appears as "backButton" and quotes or odd bytes in it
// cannot break the message.
bool decode_app_event(const Call& call, std::string& event, std::string& error) {
  if (!call.decode("event", event, error)) return false;
  if (event == kExitRequestedEvent) return true;
  error = "unknown application event " +
          json(event).dump(-1, ' ', true, json::error_handler_t::replace) + "; the only one is `" +
          std::string(kExitRequestedEvent) + "`";
  return false;
}

// Takes a plain function pointer, so the captureless lambdas in `app_module` convert to it; the
// command resolves with the returned text as a JSON string.
std::function<void(App&, Call)> answer_text(std::string (*text)(const App&)) {
  return [text](App& app, Call call) { call.resolve(json(text(app))); };
}

}  // namespace

// The stamp is a compile-time constant, so the answer never changes while the program runs.
std::optional<std::string> bundle_type() {
  constexpr std::string_view stamped = DESK_BUNDLE_TYPE;
  if (std::find(std::begin(kBundleTypes), std::end(kBundleTypes), stamped) ==
      std::end(kBundleTypes))
    return std::nullopt;
  return std::string(stamped);
}

std::optional<std::uint64_t> AppListeners::add(std::string event, PageCallback handler) {
  return listeners_.add(std::move(event), std::move(handler));
}

void AppListeners::remove(std::string_view event, std::uint64_t id, std::string_view webview) {
  listeners_.remove(event, id, webview);
}

void AppListeners::forget_webview(std::string_view webview) { listeners_.forget_webview(webview); }

// Handlers are copied out during the walk and run only after `each` returns, so a handler that
// runs at once and adds or removes listeners is not run inside the walk of the list.
std::size_t AppListeners::notify(std::string_view event, const json& payload) {
  std::vector<PageCallback> runs;
  listeners_.each([&](const ListenerList<>::Listener& l) {
    if (l.event == event) runs.push_back(l.handler);
  });
  for (const PageCallback& handler : runs) app_.run_page_callback(handler, payload);
  return runs.size();
}

Plugin app_module(std::shared_ptr<AppListeners> listeners) {
  Plugin plugin{"app", {}};
  plugin.commands["name"] = answer_text([](const App& app) { return app.context().product.name; });
  plugin.commands["version"] =
      answer_text([](const App& app) { return app.context().product.version.text(); });
  plugin.commands["identifier"] =
      answer_text([](const App& app) { return app.context().configuration.identifier; });
  plugin.commands["desk_version"] =
      answer_text([](const App&) { return std::string(kDeskVersion); });
  // Resolves with null rather than refusing when no package kind was stamped.
  plugin.commands["bundle_type"] = [](App&, Call call) {
    std::optional<std::string> kind = bundle_type();
    call.resolve(kind ? json(*kind) : json(nullptr));
  };
  // The event is decoded before the handler, so the first failure's text is the refusal.
  // `call.callback` binds the handler id to the calling page, and `answer_listen` refuses when
  // that web view is full.
  plugin.commands["register_listener"] = [listeners](App&, Call call) {
    std::string event, error;
    std::uint64_t handler = 0;
    if (!decode_app_event(call, event, error) ||
        !decode_listener_id(call, "handler", handler, error))
      return call.reject(error);
    auto id = listeners->add(std::move(event), call.callback(handler));
    answer_listen(std::move(call), id, "app");
  };
  // The listener's id comes from the `id` key, and only the calling web view's own listener is
  // dropped.
  plugin.commands["remove_listener"] = remove_listener_command(
      decode_app_event, "id",
      [listeners](std::string_view event, std::uint64_t id, std::string_view webview) {
        listeners->remove(event, id, webview);
      });
  return plugin;
}

}  // namespace desk::plugins

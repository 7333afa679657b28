// The `event` core module: pages listen for named events and emit them to
// each other, and the shell emits each window's own events (twk://resize,
// twk://drag-drop, ...) through the same listeners. A listener is a page
// callback; each emit runs it with {event, id, payload}.
#pragma once

#include <cstdint>
#include <functional>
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

// Who an event is for, or which events a listener takes.
struct EventTarget {
  enum class Kind { Any, AnyLabel, App, Window, Webview, WebviewWindow };
  Kind kind = Kind::Any;
  std::string label;  // for the labelled kinds
  bool operator==(const EventTarget&) const = default;

  static EventTarget window(std::string label) { return {Kind::Window, std::move(label)}; }
};

// True when an event sent to `to` reaches a listener that listens on `on`.
// Any on either side matches everything; App matches App; the labelled
// kinds match when their labels are equal (a window and its web view share
// their label).
bool target_matches(const EventTarget& on, const EventTarget& to);

// None for a valid event name, else the text a call naming it is refused
// with. Names are not empty and hold only ASCII letters, digits, '-', '/',
// ':' and '_'.
std::optional<std::string> event_name_error(std::string_view name);

// Reads a target object ({kind, label}); false with `error` set when it is
// not one.
bool parse_event_target(const nlohmann::json& value, EventTarget& out, std::string& error);

// Reads the id argument `key` of a listener command (a handler's or a
// listener's id, an unsigned 64-bit integer); false with `error` set when it
// is not one.
bool decode_listener_id(const Call& call, std::string_view key, std::uint64_t& out,
                        std::string& error);

// The refusal of a listener past kMaxListenersPerWebview; `kind` is "event"
// or "app".
std::string too_many_listeners_text(std::string_view kind, std::string_view webview);

// Answers a call that registered a listener with its id, or with the
// refusal past kMaxListenersPerWebview when `id` is none.
void answer_listen(Call call, std::optional<std::uint64_t> id, std::string_view kind);

// Reads a call's event name; false with `error` set when it names none.
using EventNameDecoder = bool (*)(const Call& call, std::string& event, std::string& error);
// Drops the listener `id` of `event` that web view `webview` registered.
using RemoveListener =
    std::function<void(std::string_view event, std::uint64_t id, std::string_view webview)>;

// The command that removes a listener: reads the event name with
// `decode_event` and the listener's id from `id_key`, drops it with `remove`
// and answers null.
std::function<void(App&, Call)> remove_listener_command(EventNameDecoder decode_event,
                                                        std::string id_key,
                                                        RemoveListener remove);

// The listeners of every page. Any thread.
class EventBus {
 public:
  explicit EventBus(App& app) : app_(app) {}

  // Registers page function `handler` for `event` on `target`; returns the
  // listener's id, or none when its web view already has
  // kMaxListenersPerWebview.
  std::optional<std::uint64_t> listen(std::string event, EventTarget target,
                                      PageCallback handler);
  // Drops the listener `id` of `event` that web view `webview` registered;
  // nothing happens for any other id.
  void unlisten(std::string_view event, std::uint64_t id, std::string_view webview);
  // Drops every listener of `webview` (its page has gone).
  void forget_webview(std::string_view webview);

  // Runs every listener of `event` that `to` reaches; returns how many.
  // The payload is written once, and each document that listens gets it in
  // one script for all of its listeners.
  std::size_t emit(std::string_view event, const nlohmann::json& payload,
                   const EventTarget& to = {});

  std::size_t listener_count() const;

 private:
  App& app_;
  // Each listener's extra is the target it listens on.
  ListenerList<EventTarget> listeners_;
};

// The module's commands over `bus`; the bus must outlive them.
Plugin event_module(std::shared_ptr<EventBus> bus);

// The names of the events the shell emits for each window.
namespace window_events {
inline constexpr std::string_view kResize = "twk://resize";
inline constexpr std::string_view kMove = "twk://move";
inline constexpr std::string_view kFocus = "twk://focus";
inline constexpr std::string_view kBlur = "twk://blur";
inline constexpr std::string_view kThemeChanged = "twk://theme-changed";
inline constexpr std::string_view kScaleChange = "twk://scale-change";
inline constexpr std::string_view kCloseRequested = "twk://close-requested";
inline constexpr std::string_view kDestroyed = "twk://destroyed";
inline constexpr std::string_view kDragEnter = "twk://drag-enter";
inline constexpr std::string_view kDragOver = "twk://drag-over";
inline constexpr std::string_view kDragDrop = "twk://drag-drop";
inline constexpr std::string_view kDragLeave = "twk://drag-leave";
}  // namespace window_events

}  // namespace desk::plugins

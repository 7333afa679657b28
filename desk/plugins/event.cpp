/*
 * Event plug-in: pages listen for named events, unlisten, and emit to listeners, optionally
 * narrowed to a target. EventBus keeps a mutex-guarded list of listeners, each holding a
 * counter-issued id, event name, target, owning webview label and handler number; emit gathers the
 * matches under the lock and then runs each through app_.run_callback outside it. The commands in
 * event_module check the event name, target and ids first and reject with a text before the bus is
 * touched. Listeners belong to the webview that made them, so unlisten only removes that webview's
 * own, and forget_webview drops all of one webview's at once.
 */
#include "desk/plugins/event.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "desk/app.h"
#include "desk/call.h"

namespace desk::plugins {

namespace {

using json = nlohmann::json;

// Searched one entry at a time by exact text, so kind names are case-sensitive.
constexpr std::pair<std::string_view, EventTarget::Kind> kKinds[] = {
    {"Any", EventTarget::Kind::Any},
    {"AnyLabel", EventTarget::Kind::AnyLabel},
    {"App", EventTarget::Kind::App},
    {"Window", EventTarget::Kind::Window},
    {"Webview", EventTarget::Kind::Webview},
    {"WebviewWindow", EventTarget::Kind::WebviewWindow},
};

// Any and App carry no label; every other kind needs one.
bool labelled(EventTarget::Kind kind) {
  return kind != EventTarget::Kind::Any && kind != EventTarget::Kind::App;
}

bool decode_event(const Call& call, std::string& event, std::string& error) {
  if (!call.decode("event", event, error)) return false;
  if (auto bad = event_name_error(event)) {
    error = *bad;
    return false;
  }
  return true;
}

// Decoded as a signed 64-bit integer so a negative value gets its own refusal, e.g. -1 gives
// "invalid value: integer `-1`, expected u64".
bool decode_id(const Call& call, std::string_view key, std::uint64_t& out, std::string& error) {
  std::int64_t value = 0;
  if (!call.decode(key, value, error)) return false;
  if (value < 0) {
    error = invalid_args_text(call.command(), key,
                              "invalid value: integer `" + std::to_string(value) +
                                  "`, expected u64");
    return false;
  }
  out = static_cast<std::uint64_t>(value);
  return true;
}

// The `target` argument; when not `required`, absent or null means every
// listener.
bool decode_target(const Call& call, bool required, EventTarget& out, std::string& error) {
  const json& args = call.args();
  const bool present = args.is_object() && args.contains("target");
  // When required, a key that is present but null still goes on to parse_event_target, which
  // refuses it as not an object.
  if (!present && required) {
    error = invalid_args_text(call.command(), "target",
                              "command " + call.command() + " missing required key target");
    return false;
  }
  if (!required && !call.has("target")) {
    out = {};
    return true;
  }
  std::string reason;
  if (!parse_event_target(call.args()["target"], out, reason)) {
    error = invalid_args_text(call.command(), "target", reason);
    return false;
  }
  return true;
}

// Non-object arguments or a missing key give a null payload rather than a refusal.
json payload_of(const Call& call) {
  if (!call.args().is_object()) return nullptr;
  auto it = call.args().find("payload");
  return it == call.args().end() ? json(nullptr) : *it;
}

}  // namespace

// Symmetric in its two sides: Any on either side matches everything, App matches only App, and all
// other kinds compare labels alone, so a Window "main" listener matches a Webview "main" target,
// while App never matches Window "main".
bool target_matches(const EventTarget& on, const EventTarget& to) {
  using Kind = EventTarget::Kind;
  if (on.kind == Kind::Any || to.kind == Kind::Any) return true;
  if (on.kind == Kind::App || to.kind == Kind::App) return on.kind == to.kind;
  return on.label == to.label;
}

std::optional<std::string> event_name_error(std::string_view name) {
  auto allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '-' || c == '/' || c == ':' || c == '_';
  };
  // Valid names give no error; an empty name always fails.
  if (!name.empty() && std::all_of(name.begin(), name.end(), allowed)) return std::nullopt;
  // The name is shown as a JSON string, so whatever it holds cannot break
  // the text around it.
  return "invalid event name " + json(std::string(name)).dump(-1, ' ', true,
                                                            json::error_handler_t::replace) +
         ": an event name must not be empty and may hold only letters, digits and the "
         "characters `-`, `/`, `:` and `_`";
}

// out is left unchanged on any failure, and a label is read only for the labelled kinds and
// ignored for Any and App.
bool parse_event_target(const json& value, EventTarget& out, std::string& error) {
  if (!value.is_object()) {
    error = "a target must be an object with a `kind` and, for windows and web views, a `label`";
    return false;
  }
  auto kind = value.find("kind");
  if (kind == value.end() || !kind->is_string()) {
    error = "a target needs its `kind` as a text";
    return false;
  }
  const std::string& kind_text = kind->get_ref<const std::string&>();
  auto found = std::find_if(std::begin(kKinds), std::end(kKinds),
                            [&](const auto& k) { return k.first == kind_text; });
  if (found == std::end(kKinds)) {
    error = "unknown target kind " +
            json(kind_text).dump(-1, ' ', true, json::error_handler_t::replace) +
            "; expected Any, AnyLabel, App, Window, Webview or WebviewWindow";
    return false;
  }
  EventTarget target{found->second, {}};
  if (labelled(target.kind)) {
    auto label = value.find("label");
    if (label == value.end() || !label->is_string()) {
      error = "a target of kind " + kind_text + " needs its `label` as a text";
      return false;
    }
    target.label = label->get<std::string>();
  }
  out = std::move(target);
  return true;
}

// Listeners are kept in insertion order, which is the order emit later runs them in.
std::uint64_t EventBus::listen(std::string event, EventTarget target, std::string webview,
                               std::uint64_t handler) {
  std::lock_guard lock(mutex_);
  std::uint64_t id = next_id_++;
  listeners_.push_back({id, std::move(event), std::move(target), std::move(webview), handler});
  return id;
}

// All three fields must match, so an id issued to another webview, or under another event name,
// removes nothing.
void EventBus::unlisten(std::string_view event, std::uint64_t id, std::string_view webview) {
  std::lock_guard lock(mutex_);
  std::erase_if(listeners_, [&](const Listener& l) {
    return l.id == id && l.event == event && l.webview == webview;
  });
}

void EventBus::forget_webview(std::string_view webview) {
  std::lock_guard lock(mutex_);
  std::erase_if(listeners_, [&](const Listener& l) { return l.webview == webview; });
}

// Returns how many listeners were run; runs is a snapshot, so a listener added by a callback does
// not get this emit.
std::size_t EventBus::emit(std::string_view event, const json& payload, const EventTarget& to) {
  struct Run {
    std::string webview;
    std::uint64_t handler;
    std::uint64_t id;
  };
  std::vector<Run> runs;
  {
    std::lock_guard lock(mutex_);
    for (const Listener& l : listeners_)
      if (l.event == event && target_matches(l.target, to))
        runs.push_back({l.webview, l.handler, l.id});
  }
  // Outside the lock: a callback that runs at once may listen or emit.
  for (const Run& run : runs)
    app_.run_callback(run.webview, run.handler,
                      json{{"event", std::string(event)}, {"id", run.id}, {"payload", payload}});
  return runs.size();
}

std::size_t EventBus::listener_count() const {
  std::lock_guard lock(mutex_);
  return listeners_.size();
}

Plugin event_module(std::shared_ptr<EventBus> bus) {
  Plugin plugin{"event", {}};
  plugin.commands["listen"] = [bus](App&, Call call) {
    std::string event, error;
    EventTarget target;
    std::uint64_t handler = 0;
    // The checks short-circuit, so only the first failing check's error is reported.
    if (!decode_event(call, event, error) || !decode_target(call, false, target, error) ||
        !decode_id(call, "handler", handler, error))
      return call.reject(error);
    // The new listener is owned by the calling webview's label, and the page is answered with its
    // id for a later unlisten.
    call.resolve(json(bus->listen(std::move(event), std::move(target),
                                  call.source().webview_label, handler)));
  };
  plugin.commands["unlisten"] = [bus](App&, Call call) {
    std::string event, error;
    std::uint64_t id = 0;
    if (!decode_event(call, event, error) || !decode_id(call, "eventId", id, error))
      return call.reject(error);
    bus->unlisten(event, id, call.source().webview_label);
    call.resolve(json(nullptr));
  };
  plugin.commands["emit"] = [bus](App&, Call call) {
    std::string event, error;
    if (!decode_event(call, event, error)) return call.reject(error);
    // Relies on emit's default target argument; the number of listeners reached is dropped and the
    // call resolves to null either way.
    bus->emit(event, payload_of(call));
    call.resolve(json(nullptr));
  };
  plugin.commands["emit_to"] = [bus](App&, Call call) {
    std::string event, error;
    EventTarget target;
    if (!decode_event(call, event, error) || !decode_target(call, true, target, error))
      return call.reject(error);
    bus->emit(event, payload_of(call), target);
    call.resolve(json(nullptr));
  };
  return plugin;
}

}  // namespace desk::plugins

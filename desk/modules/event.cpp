/*
 * Implements the `event` module: checks event names, targets and listener ids, and keeps the
 * pages' listeners in an EventBus, each stored with the target it listens on. `emit` picks the
 * listeners whose target matches, groups them by web view and document, writes the payload once,
 * and hands each group to the App after the walk of the list ends. The commands listen, unlisten,
 * emit and emit_to decode their arguments and refuse with the first error. A payload estimated
 * past 256 KiB is emitted from a task on a worker instead of on the calling thread.
 */
#include "desk/modules/event.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "desk/app.h"
#include "desk/call.h"

namespace desk::plugins {

namespace {

using json = nlohmann::json;

// Kind names must match these spellings exactly, case included.
constexpr std::pair<std::string_view, EventTarget::Kind> kKinds[] = {
    {"Any", EventTarget::Kind::Any},
    {"AnyLabel", EventTarget::Kind::AnyLabel},
    {"App", EventTarget::Kind::App},
    {"Window", EventTarget::Kind::Window},
    {"Webview", EventTarget::Kind::Webview},
    {"WebviewWindow", EventTarget::Kind::WebviewWindow},
};

// Every kind except Any and App needs a label.
bool labelled(EventTarget::Kind kind) {
  return kind != EventTarget::Kind::Any && kind != EventTarget::Kind::App;
}

// The decode checks the type; event_name_error then checks the characters.
bool decode_event(const Call& call, std::string& event, std::string& error) {
  if (!call.decode("event", event, error)) return false;
  if (auto bad = event_name_error(event)) {
    error = *bad;
    return false;
  }
  return true;
}

// The `target` argument; when not `required`, absent or null means every
// listener.
bool decode_target(const Call& call, bool required, EventTarget& out, std::string& error) {
  // `present` looks only at the raw key, while an optional target is skipped via `call.has`. The
  // default EventTarget is kind Any, which target_matches lets reach every listener.
  const json& args = call.args();
  const bool present = args.is_object() && args.contains("target");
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

// The static null gives a reference that stays valid when the arguments are not an object or hold
// no payload.
const json& payload_of(const Call& call) {
  static const json none;
  if (!call.args().is_object()) return none;
  auto it = call.args().find("payload");
  return it == call.args().end() ? none : *it;
}

// A payload larger than this is written out on a worker: on the main
// thread it would hold the loop.
constexpr std::size_t kInlinePayload = 256 * 1024;

// True when `value` written out would take more than about `limit` bytes;
// looks at no more of it than that.
bool larger_than(const json& value, std::size_t limit) {
  // Walks an explicit stack rather than recursing, and stops as soon as the estimate passes
  // `limit`. A string counts its size plus 2 quotes, an object key its size plus 4, an array item
  // 1, and any other scalar 8. For {"a":"xy"}: the key gives 1+4=5, the string 2+2=4, a total of
  // 9.
  std::size_t seen = 0;
  std::vector<const json*> pending{&value};
  while (!pending.empty()) {
    const json* v = pending.back();
    pending.pop_back();
    if (v->is_string())
      seen += v->get_ref<const std::string&>().size() + 2;
    else if (v->is_object())
      for (auto it = v->begin(); it != v->end(); ++it) {
        seen += it.key().size() + 4;
        pending.push_back(&it.value());
      }
    else if (v->is_array())
      for (const json& item : *v) {
        seen += 1;
        pending.push_back(&item);
      }
    else
      seen += 8;
    if (seen > limit) return true;
  }
  return false;
}

// Emits the call's payload to `to` and answers it; a large payload is
// written out on a worker.
void emit_and_answer(App& app, const std::shared_ptr<EventBus>& bus, Call call, std::string event,
                     EventTarget to) {
  // A small payload is emitted inline and the call is answered with null right away.
  if (!larger_than(payload_of(call), kInlinePayload)) {
    bus->emit(event, payload_of(call), to);
    return call.resolve(json(nullptr));
  }
  // The call moves into shared storage that the task captures, so the payload it holds lives as
  // long as the task. An exception from the emit becomes a refusal rather than escaping the
  // worker.
  auto moved = std::make_shared<Call>(std::move(call));
  app.tasks().spawn([bus, moved, event = std::move(event), to = std::move(to)] {
    try {
      bus->emit(event, payload_of(*moved), to);
      moved->resolve(json(nullptr));
    } catch (const std::exception& e) {
      moved->reject(json("command " + moved->command() + " failed: " + e.what()));
    }
  });
}


}  // namespace

// For example, a listener on Window "main" gets an emit to Webview "main", because labels alone
// decide. App on one side with Window on the other never matches. AnyLabel still compares labels.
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
  if (!name.empty() && std::all_of(name.begin(), name.end(), allowed)) return std::nullopt;
  // The name is shown as a JSON string, so whatever it holds cannot break
  // the text around it.
  return "invalid event name " + json(std::string(name)).dump(-1, ' ', true,
                                                            json::error_handler_t::replace) +
         ": an event name must not be empty and may hold only letters, digits and the "
         "characters `-`, `/`, `:` and `_`";
}

// For Any and App a given `label` is ignored, and the target keeps an empty one.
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

// Decoded as a signed 64-bit integer, so a negative value is refused here: -1 gives "invalid
// value: integer `-1`, expected u64". A boolean fails inside decode with the i64 message.
bool decode_listener_id(const Call& call, std::string_view key, std::uint64_t& out,
                        std::string& error) {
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

// Example: "the web view \"main\" already has N event listeners, the most one web view may have",
// with N taken from kMaxListenersPerWebview.
std::string too_many_listeners_text(std::string_view kind, std::string_view webview) {
  return "the web view " +
         json(std::string(webview)).dump(-1, ' ', true, json::error_handler_t::replace) +
         " already has " + std::to_string(kMaxListenersPerWebview) + " " + std::string(kind) +
         " listeners, the most one web view may have";
}

// A missing id means the add was refused because the calling web view already had its maximum of
// listeners.
void answer_listen(Call call, std::optional<std::uint64_t> id, std::string_view kind) {
  if (!id) return call.reject(too_many_listeners_text(kind, call.source().webview_label));
  call.resolve(json(*id));
}

// The decoder and key are captured by value; `event` uses "eventId" and `app` uses "id". An id
// matching nothing still resolves with null.
std::function<void(App&, Call)> remove_listener_command(EventNameDecoder decode_event,
                                                        std::string id_key,
                                                        RemoveListener remove) {
  return [decode_event, id_key = std::move(id_key), remove = std::move(remove)](App&, Call call) {
    std::string event, error;
    std::uint64_t id = 0;
    if (!decode_event(call, event, error) || !decode_listener_id(call, id_key, id, error))
      return call.reject(error);
    remove(event, id, call.source().webview_label);
    call.resolve(json(nullptr));
  };
}

std::optional<std::uint64_t> EventBus::listen(std::string event, EventTarget target,
                                              PageCallback handler) {
  return listeners_.add(std::move(event), std::move(handler), std::move(target));
}

void EventBus::unlisten(std::string_view event, std::uint64_t id, std::string_view webview) {
  listeners_.remove(event, id, webview);
}

void EventBus::forget_webview(std::string_view webview) { listeners_.forget_webview(webview); }

// Documents are found by a linear search, so they keep the order of their first matching listener.
// `count` counts listeners, not documents. Returning early when nothing matched skips writing the
// payload.
std::size_t EventBus::emit(std::string_view event, const json& payload, const EventTarget& to) {
  // The listeners of each document, in the order they were registered.
  struct Document {
    std::string webview;
    std::uint64_t document;
    std::vector<App::Listening> listeners;
  };
  std::vector<Document> documents;
  std::size_t count = 0;
  // `l.extra` is the target this listener registered with.
  listeners_.each([&](const ListenerList<EventTarget>::Listener& l) {
    if (l.event != event || !target_matches(l.extra, to)) return;
    auto it = std::find_if(documents.begin(), documents.end(), [&](const Document& d) {
      return d.document == l.handler.document && d.webview == l.handler.webview;
    });
    if (it == documents.end())
      it = documents.insert(documents.end(), {l.handler.webview, l.handler.document, {}});
    it->listeners.push_back({l.handler.id, l.id});
    ++count;
  });
  if (documents.empty()) return 0;
  // The payload is dumped once into shared immutable text that every document's script reuses.
  auto text = std::make_shared<const std::string>(
      payload.dump(-1, ' ', true, json::error_handler_t::replace));
  // Outside the lock: a callback that runs at once may listen or emit.
  for (const Document& d : documents)
    app_.run_listeners(d.webview, d.document, event, d.listeners, text);
  return count;
}

std::size_t EventBus::listener_count() const { return listeners_.size(); }

Plugin event_module(std::shared_ptr<EventBus> bus) {
  Plugin plugin{"event", {}};
  // The target is optional here; without one the listener hears emits to any target.
  plugin.commands["listen"] = [bus](App&, Call call) {
    std::string event, error;
    EventTarget target;
    std::uint64_t handler = 0;
    if (!decode_event(call, event, error) || !decode_target(call, false, target, error) ||
        !decode_listener_id(call, "handler", handler, error))
      return call.reject(error);
    auto id = bus->listen(std::move(event), std::move(target), call.callback(handler));
    answer_listen(std::move(call), id, "event");
  };
  plugin.commands["unlisten"] = remove_listener_command(
      decode_event, "eventId",
      [bus](std::string_view event, std::uint64_t id, std::string_view webview) {
        bus->unlisten(event, id, webview);
      });
  // The default target is Any, so this reaches every listener of the event.
  plugin.commands["emit"] = [bus](App& app, Call call) {
    std::string event, error;
    if (!decode_event(call, event, error)) return call.reject(error);
    emit_and_answer(app, bus, std::move(call), std::move(event), {});
  };
  // emit_to refuses when `target` is missing.
  plugin.commands["emit_to"] = [bus](App& app, Call call) {
    std::string event, error;
    EventTarget target;
    if (!decode_event(call, event, error) || !decode_target(call, true, target, error))
      return call.reject(error);
    emit_and_answer(app, bus, std::move(call), std::move(event), std::move(target));
  };
  return plugin;
}

}  // namespace desk::plugins

/*
 * Implements the notification plug-in's commands on top of a NotificationService, with one State
 * shared by all of them that holds the channels, action types, listeners and the notifications
 * shown. notify, show and batch hand their options to show_all, which reads each one with
 * read_options, asks the service to show it, records it with State::keep, and starts the next one
 * only from the service's answer. subscribe routes the service's signals back by mapping a service
 * id to the page's id: action clicks go to "actionPerformed" listeners, and a close drops the
 * record. get_active lists what is kept, and remove_active and cancel close it and forget it.
 */
#include "desk/plugins/notification.h"

#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "desk/app.h"
#include "desk/plugins/reply.h"

namespace desk::plugins {

using nlohmann::json;

// For example, importance 2 or any negative value gives 0, 3 gives 1, and 4 or 5 gives 2.
int urgency_for(std::int64_t importance) {
  if (importance <= 2) return 0;
  if (importance == 3) return 1;
  return 2;
}

namespace {

// The longest title or body shown, and how many shown notifications are
// remembered for get_active (the most recent; older ones stay on screen
// but are no longer listed, closed or reported).
constexpr std::size_t kMaxNoticeText = 64 * 1024;
constexpr std::size_t kMaxKeptNotices = 256;

// What the plug-in keeps, on the main thread only.
struct State {
  App* app = nullptr;
  bool subscribed = false;
  std::map<std::string, json> channels;  // by id, in id order
  std::map<std::string, std::vector<std::pair<std::string, std::string>>> action_types;
  struct Shown {
    std::uint32_t service_id;
    json record;  // what get_active answers for it
    // Set by keep from next_order, because `active` is ordered by the page's id and not by time;
    // keep compares these values to find the oldest entry.
    std::uint64_t order = 0;  // when it was shown
  };
  std::map<std::int64_t, Shown> active;  // by the page's id
  std::int64_t next_id = 1;
  std::uint64_t next_order = 0;

  // Remembers a shown notification, forgetting the oldest beyond the bound.
  void keep(std::int64_t id, Shown shown) {
    // A fresh order even when the id is already kept, so a notification shown again under the same
    // id counts as the newest.
    shown.order = next_order++;
    active[id] = std::move(shown);
    if (active.size() <= kMaxKeptNotices) return;
    // Only the 257th entry triggers this, and the linear scan drops the entry with the smallest
    // order; the service's copy is not closed.
    auto oldest = active.begin();
    for (auto it = active.begin(); it != active.end(); ++it)
      if (it->second.order < oldest->second.order) oldest = it;
    active.erase(oldest);
  }
  struct Listener {
    PageCallback handler;  // reaches only the page that registered it
    std::string event;
  };
  std::map<std::uint64_t, Listener> listeners;
  std::uint64_t next_listener = 1;

  // A linear search, because `active` is keyed by the page's id. Notifications from other
  // programs, or ones forgotten by keep or by a close, give none.
  std::optional<std::int64_t> page_id_of(std::uint32_t service_id) const {
    for (const auto& [id, shown] : active)
      if (shown.service_id == service_id) return id;
    return std::nullopt;
  }
};

// Gives an empty string when the key is missing or is not a string, so callers treat empty and
// absent alike.
std::string text_of(const json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Reads one notification's options into `notice` and the record get_active
// answers; false with `error` set for one this platform cannot show.
bool read_options(const State& state, const json& options, Notice& notice, json& record,
                  std::string& error) {
  if (!options.is_object()) {
    error = "a notification's options must be an object";
    return false;
  }
  // A `schedule` that is null counts as absent.
  if (auto schedule = options.find("schedule"); schedule != options.end() && !schedule->is_null()) {
    error = "scheduled notifications are not supported on this platform";
    return false;
  }
  // `app` is set by subscribe, which every show path runs before show_all.
  if (state.app) notice.app_name = state.app->context().configuration.product_name;
  if (state.app) notice.app_id = state.app->context().product.package_name;
  // Each key is paired with the field it fills; a missing or null key leaves that field empty.
  // Only title and body are bounded: 65536 bytes pass and 65537 are refused.
  for (auto [key, out] : {std::pair{"title", &notice.title}, {"body", &notice.body},
                          {"icon", &notice.icon}}) {
    auto it = options.find(key);
    if (it == options.end() || it->is_null()) continue;
    if (!it->is_string()) {
      error = std::string("a notification's `") + key + "` must be a text";
      return false;
    }
    *out = it->get<std::string>();
    if (out != &notice.icon && out->size() > kMaxNoticeText) {
      error = std::string("a notification's `") + key + "` may be at most " +
              std::to_string(kMaxNoticeText) + " bytes";
      return false;
    }
  }
  // An unknown channel is refused. A channel with no integer `importance` leaves urgency at the
  // Notice default of 1.
  std::string channel = text_of(options, "channelId");
  if (!channel.empty()) {
    auto it = state.channels.find(channel);
    if (it == state.channels.end()) {
      error = "no notification channel with id " + channel;
      return false;
    }
    auto importance = it->second.find("importance");
    if (importance != it->second.end() && importance->is_number_integer())
      notice.urgency = urgency_for(importance->get<std::int64_t>());
  }
  std::string type = text_of(options, "actionTypeId");
  if (!type.empty()) {
    auto it = state.action_types.find(type);
    if (it == state.action_types.end()) {
      error = "no action type with id " + type;
      return false;
    }
    // The labels are copied, so registering the type again later does not change a notification
    // already read.
    notice.actions = it->second;
  }
  // The title and body as read, empty when absent; show_all adds `id`.
  record = {{"title", notice.title}, {"body", notice.body}};
  if (!channel.empty()) record["channelId"] = channel;
  if (!type.empty()) record["actionTypeId"] = type;
  return true;
}

// The page's ids named by `notifications`: numbers, or objects with `id`.
std::vector<std::int64_t> ids_of(const json& args) {
  std::vector<std::int64_t> ids;
  auto list = args.find("notifications");
  if (list == args.end() || !list->is_array()) return ids;
  for (const json& item : *list) {
    if (item.is_number_integer()) ids.push_back(item.get<std::int64_t>());
    else if (item.is_object() && item.contains("id") && item["id"].is_number_integer())
      ids.push_back(item["id"].get<std::int64_t>());
  }
  return ids;
}

void subscribe(const std::shared_ptr<State>& state, NotificationService& service, App& app) {
  // Refreshed on every call, while the signal handlers are registered only once.
  state->app = &app;
  if (state->subscribed) return;
  state->subscribed = true;
  // The service's callbacks hold only a weak reference, so they do nothing once the State is gone.
  std::weak_ptr<State> weak = state;
  service.on_signals(
      [weak](std::uint32_t service_id, std::string action) {
        auto s = weak.lock();
        if (!s || !s->app) return;
        // Only the notifications this program showed, and only while shown.
        std::optional<std::int64_t> id = s->page_id_of(service_id);
        if (!id) return;
        // The value each "actionPerformed" listener gets: the page's id, the action key, and the
        // kept record. Listeners for other events are skipped.
        json value = {{"id", *id}, {"actionId", action}, {"notification", s->active[*id].record}};
        for (const auto& [lid, listener] : s->listeners)
          if (listener.event == "actionPerformed")
            s->app->run_page_callback(listener.handler, value);
      },
      [weak](std::uint32_t service_id) {
        auto s = weak.lock();
        if (!s) return;
        // Drops the record, so get_active no longer lists it and a later close skips it.
        if (std::optional<std::int64_t> id = s->page_id_of(service_id)) s->active.erase(*id);
      });
}

// Shows the notifications in `list` one after the other; `done` gets none
// or the first failure.
void show_all(std::shared_ptr<State> state, std::shared_ptr<NotificationService> service,
              std::vector<json> list, std::size_t at, std::function<void(std::string)> done) {
  // The notifications are shown one after another through the service's callbacks. The first
  // failure stops the rest, while those already shown stay shown and kept.
  if (at == list.size()) return done("");
  Notice notice;
  json record;
  std::string error;
  if (!read_options(*state, list[at], notice, record, error)) return done(error);
  std::int64_t id = 0;
  // An integer `id` from the page is used as given; any other value gets the next generated id.
  if (auto given = list[at].find("id"); given != list[at].end() && given->is_number_integer())
    id = given->get<std::int64_t>();
  else
    id = state->next_id++;
  record["id"] = id;
  service->show(notice, [state, service, list = std::move(list), at, done, id,
                         record](std::optional<std::uint32_t> service_id, std::string error) mutable {
    if (!service_id) return done("could not show the notification: " + error);
    // A notification shown again under the same id replaces the old one.
    if (auto old = state->active.find(id); old != state->active.end())
      service->close(old->second.service_id);
    state->keep(id, State::Shown{*service_id, record});
    // With a service that answers at once, this recursion goes one level deeper for each
    // notification in the list.
    show_all(state, service, std::move(list), at + 1, done);
  });
}

}  // namespace

Plugin notification_plugin(std::shared_ptr<NotificationService> service) {
  Plugin plugin{"notification", {}};
  auto state = std::make_shared<State>();
  // Builds a handler for each permission command. Each one reports only whether the service is
  // available, as a bool or as "granted" or "denied", and none of them asks for anything.
  auto permission = [service](bool as_bool) {
    return [service, as_bool](App&, Call call) {
      // The call is moved to the heap so that the callback, which may run later, owns it.
      auto moved = std::make_shared<Call>(std::move(call));
      service->available([moved, as_bool](bool present) {
        if (as_bool) return moved->resolve(json(present));
        moved->resolve(json(present ? "granted" : "denied"));
      });
    };
  };
  plugin.commands["is_permission_granted"] = permission(true);
  plugin.commands["permission_state"] = permission(false);
  plugin.commands["request_permission"] = permission(false);
  plugin.commands["check_permissions"] = permission(false);

  auto show = [state, service](App& app, Call call) {
    subscribe(state, *service, app);
    const json& args = call.args();
    auto options = args.find("options");
    if (options == args.end()) return call.reject(invalid_args_text(
        call.command(), "options",
        "command " + call.command() + " missing required key options"));
    // An `options` value that is not an object is refused by read_options.
    std::vector<json> list(1, *options);
    auto moved = std::make_shared<Call>(std::move(call));
    show_all(state, service, std::move(list), 0, [moved](std::string error) {
      if (!error.empty()) return moved->reject(error);
      moved->resolve(json(nullptr));
    });
  };
  plugin.commands["notify"] = show;
  plugin.commands["show"] = show;
  plugin.commands["batch"] = [state, service](App& app, Call call) {
    subscribe(state, *service, app);
    const json& args = call.args();
    auto list = args.find("notifications");
    // If any element fails, the whole call is rejected, even though the elements before it were
    // already shown.
    if (list == args.end() || !list->is_array())
      return call.reject(invalid_args_text(call.command(), "notifications", "expected a list"));
    std::vector<json> notices = list->get<std::vector<json>>();
    auto moved = std::make_shared<Call>(std::move(call));
    show_all(state, service, std::move(notices), 0, [moved](std::string error) {
      if (!error.empty()) return moved->reject(error);
      moved->resolve(json(nullptr));
    });
  };
  plugin.commands["get_pending"] = [](App&, Call call) { call.resolve(json::array()); };
  plugin.commands["get_active"] = [state](App&, Call call) {
    json list = json::array();
    // The records come out in page-id order, not in the order they were shown.
    for (const auto& [id, shown] : state->active) list.push_back(shown.record);
    answer(call, list);
  };
  auto close = [state, service](App&, Call call) {
    // Ids that are not kept are ignored, and the call resolves whether or not any id matched.
    for (std::int64_t id : ids_of(call.args())) {
      auto it = state->active.find(id);
      if (it == state->active.end()) continue;
      service->close(it->second.service_id);
      state->active.erase(it);
    }
    call.resolve(json(nullptr));
  };
  plugin.commands["remove_active"] = close;
  plugin.commands["cancel"] = close;

  plugin.commands["create_channel"] = [state](App&, Call call) {
    std::string id, error;
    if (!call.decode("id", id, error)) return call.reject(error);
    // All of the call's arguments are stored, so list_channels returns what the page sent.
    // Creating a channel with the same id replaces the old one.
    json channel = call.args();
    state->channels[id] = channel;
    call.resolve(json(nullptr));
  };
  plugin.commands["delete_channel"] = [state](App&, Call call) {
    std::string id, error;
    if (!call.decode("id", id, error)) return call.reject(error);
    // An unknown id does nothing. Later notifications that name this channel are refused.
    state->channels.erase(id);
    call.resolve(json(nullptr));
  };
  plugin.commands["list_channels"] = [state](App&, Call call) {
    json list = json::array();
    for (const auto& [id, channel] : state->channels) list.push_back(channel);
    answer(call, list);
  };
  plugin.commands["register_action_types"] = [state](App&, Call call) {
    const json& args = call.args();
    auto types = args.find("types");
    auto bad = [&] {
      call.reject(invalid_args_text(call.command(), "types",
                                    "expected a list of {id, actions: [{id, title}]}"));
    };
    if (types == args.end() || !types->is_array()) return bad();
    // The types are read into a local map first, so a bad entry rejects the call without changing
    // anything. A repeated id in the same call appends its actions to the same list.
    std::map<std::string, std::vector<std::pair<std::string, std::string>>> read;
    for (const json& type : *types) {
      if (!type.is_object() || text_of(type, "id").empty()) return bad();
      auto actions = type.find("actions");
      if (actions == type.end() || !actions->is_array()) return bad();
      auto& list = read[text_of(type, "id")];
      for (const json& action : *actions) {
        if (!action.is_object() || text_of(action, "id").empty()) return bad();
        std::string title = text_of(action, "title");
        // A missing or empty title falls back to the action's id.
        list.emplace_back(text_of(action, "id"), title.empty() ? text_of(action, "id") : title);
      }
    }
    // Types with the same id are replaced, and all other types are kept.
    for (auto& [id, list] : read) state->action_types[id] = std::move(list);
    call.resolve(json(nullptr));
  };
  plugin.commands["register_listener"] = [state, service](App& app, Call call) {
    // Subscribing here means clicks are routed even before the first notify.
    subscribe(state, *service, app);
    std::string event, error;
    std::int64_t handler = 0;
    if (!call.decode("event", event, error) || !call.decode("handler", handler, error))
      return call.reject(error);
    std::uint64_t id = state->next_listener++;
    state->listeners[id] = {call.callback(static_cast<std::uint64_t>(handler)), event};
    // Answers with the listener's own number, not the page's handler id.
    call.resolve(json(id));
  };
  return plugin;
}

}  // namespace desk::plugins

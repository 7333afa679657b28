/*
 * Provides the tray module's commands over a shared resource table and a toolkit that shows trays.
 * `new` checks each option through small converters that treat null as "clear", checks the id is
 * unique, shows the tray, adds it to the table and assigns an id. The setters share one wrapper:
 * it finds the tray by rid, changes a copy of its state, then commits and updates it. The free
 * functions build click and wheel event objects and pass them to the page callback a tray holds.
 */
#include "desk/modules/tray.h"

#include "desk/app.h"
#include "desk/call.h"
#include "desk/modules/image.h"

namespace desk::plugins {

namespace {

using json = nlohmann::json;

// A menu named by its rid or by [rid, kind].
bool menu_value(const ResourceTable& table, const Call& call, const json& value,
                std::shared_ptr<MenuNode>& out, std::string& error) {
  if (value.is_null()) {
    out = nullptr;
    return true;
  }
  // An array names the menu by its first element. An empty array is taken as the rid itself and so
  // fails the integer check.
  json rid = value.is_array() && !value.empty() ? value[0] : value;
  if (!rid.is_number_integer()) {
    error = invalid_args_text(call.command(), "menu", "expected the rid of a menu");
    return false;
  }
  auto menu = table.get<MenuNode>(rid.get<Rid>(), "Menu", error);
  // A null result returns false with whatever get wrote to `error`.
  if (!menu) return false;
  // A MenuNode without items is refused, and the message uses its own kind name.
  if (!menu->has_items()) {
    error = wrong_kind_text(menu->rid, menu->kind(), "Menu");
    return false;
  }
  if (!menu_within_bounds(*menu, error)) return false;
  // out changes only after every check passes, so a refused value leaves the caller's menu as it
  // was.
  out = std::move(menu);
  return true;
}

bool icon_value(const ResourceTable& table, const Call& call, const json& value,
                std::optional<RgbaImage>& out, std::string& error) {
  // Null clears the icon.
  if (value.is_null()) {
    out.reset();
    return true;
  }
  if (!value.is_number_integer()) {
    error = invalid_args_text(call.command(), "icon", "expected the rid of an image");
    return false;
  }
  auto image = table.get<ImageResource>(value.get<Rid>(), "Image", error);
  if (!image) return false;
  out = image->image;
  return true;
}

bool text_value(const Call& call, std::string_view key, const json& value, std::string& out,
                std::string& error) {
  // Null clears the text; for the id, an empty text later means a generated one.
  if (value.is_null()) {
    out.clear();
    return true;
  }
  if (!value.is_string()) {
    error = invalid_args_text(call.command(), key, "expected a string");
    return false;
  }
  out = value.get<std::string>();
  return true;
}

// The value under `key`, present or not (null when absent).
json arg(const Call& call, std::string_view key) {
  // A missing key and an explicit null both come back as null, so the converters treat them the
  // same.
  auto it = call.args().find(key);
  return it == call.args().end() ? json() : *it;
}

}  // namespace

json tray_click_event(const std::string& id, std::string_view button, int x, int y) {
  // buttonState is always "Up".
  return json{{"type", "Click"},
              {"id", id},
              {"button", button},
              {"buttonState", "Up"},
              {"position", {{"x", x}, {"y", y}}}};
}

json tray_wheel_event(const std::string& id, int delta, std::string_view orientation) {
  // Any orientation other than "horizontal" counts as vertical. Delta 3 with "horizontal" gives
  // {x: 3, y: 0}; otherwise it gives {x: 0, y: 3}.
  bool horizontal = orientation == "horizontal";
  return json{{"type", "Wheel"},
              {"id", id},
              {"delta", {{"x", horizontal ? delta : 0}, {"y", horizontal ? 0 : delta}}}};
}

void deliver_tray_event(App& app, const TrayState& state, const json& event) {
  // Nothing is delivered when the tray has no handler.
  if (state.handler) app.run_page_callback(*state.handler, event);
}

Plugin tray_module(std::shared_ptr<ResourceTable> table, std::shared_ptr<TrayToolkit> toolkit) {
  Plugin plugin{"tray", {}};
  auto& c = plugin.commands;

  c["new"] = [table, toolkit](App&, Call call) {
    json options = arg(call, "options");
    // Missing or null options mean all defaults; any other non-map value is refused.
    if (options.is_null()) options = json::object();
    if (!options.is_object())
      return call.reject(invalid_args_text(call.command(), "options", "expected a map"));
    auto made = std::make_shared<TrayResource>();
    TrayState& s = made->state;
    std::string error;
    // options.value returns null for a missing key, so absent and null options behave alike.
    auto get = [&](const char* key) { return options.value(key, json()); };
    // The options are checked in order, and the first failure's error becomes the rejection.
    if (!text_value(call, "id", get("id"), s.id, error) ||
        !icon_value(*table, call, get("icon"), s.icon, error) ||
        !menu_value(*table, call, get("menu"), s.menu, error) ||
        !text_value(call, "tooltip", get("tooltip"), s.tooltip, error) ||
        !text_value(call, "title", get("title"), s.title, error))
      return call.reject(error);
    // Both spellings are read. When both are set, the later one, menuOnLeftClick, wins.
    for (const char* key : {"showMenuOnLeftClick", "menuOnLeftClick"}) {
      json flag = get(key);
      if (flag.is_null()) continue;
      if (!flag.is_boolean())
        return call.reject(invalid_args_text(call.command(), key, "expected a boolean"));
      s.menu_on_left_click = flag.get<bool>();
    }
    if (json handler = get("handler"); !handler.is_null()) {
      // Negative ids are refused before the value is read as unsigned.
      if (!handler.is_number_integer() || handler.get<std::int64_t>() < 0)
        return call.reject(invalid_args_text(call.command(), "handler", "expected a callback id"));
      s.handler = call.callback(handler.get<std::uint64_t>());
    }
    // An empty id skips the duplicate check, because a generated id replaces it below.
    if (!s.id.empty() && table->find_if<TrayResource>(
                             [&](const TrayResource& t) { return t.state.id == s.id; }))
      return call.reject("a tray with the id " + s.id + " already exists");
    // The tray is shown before it enters the table, so a failed show leaves nothing in the table.
    made->view = toolkit->show(made, error);
    if (!made->view) return call.reject(error);
    Rid rid = table->add(made);
    // The generated id uses the rid, for example rid 5 gives "tray-5", so it can only be made
    // after add.
    if (s.id.empty()) s.id = "tray-" + std::to_string(rid);
    // update runs only once the id is final.
    made->update();
    call.resolve(json::array({rid, s.id}));
  };

  c["get_by_id"] = [table](App&, Call call) {
    std::string error, id;
    if (!call.decode("id", id, error)) return call.reject(error);
    Rid rid = 0;
    if (table->find_if<TrayResource>([&](const TrayResource& t) { return t.state.id == id; }, &rid))
      return call.resolve(json(rid));
    // Null when no tray has the id.
    call.resolve(json(nullptr));
  };

  c["remove_by_id"] = [table](App&, Call call) {
    std::string error, id;
    if (!call.decode("id", id, error)) return call.reject(error);
    Rid rid = 0;
    if (table->find_if<TrayResource>([&](const TrayResource& t) { return t.state.id == id; }, &rid))
      table->close(rid, error);
    // Resolves null whether or not a tray had the id; close's error is not passed on.
    call.resolve(json(nullptr));
  };

  // A setter: finds the tray, lets `set` change its state, shows it.
  auto setter = [table](auto set) {
    return [table, set](App&, Call call) {
      std::string error;
      Rid rid = 0;
      if (!decode_rid(call, "rid", rid, error)) return call.reject(error);
      auto found = table->get<TrayResource>(rid, "Tray", error);
      if (!found) return call.reject(error);
      // `set` works on a copy, so a refused argument leaves the tray's state untouched. Only a
      // full success is committed and shown.
      TrayState next = found->state;
      if (!set(*table, call, next, error)) return call.reject(error);
      found->state = std::move(next);
      found->update();
      call.resolve(json(nullptr));
    };
  };
  c["set_icon"] = setter([](const ResourceTable& t, const Call& call, TrayState& s, std::string& e) {
    return icon_value(t, call, arg(call, "icon"), s.icon, e);
  });
  c["set_menu"] = setter([](const ResourceTable& t, const Call& call, TrayState& s, std::string& e) {
    return menu_value(t, call, arg(call, "menu"), s.menu, e);
  });
  c["set_tooltip"] = setter([](const ResourceTable&, const Call& call, TrayState& s, std::string& e) {
    return text_value(call, "tooltip", arg(call, "tooltip"), s.tooltip, e);
  });
  c["set_title"] = setter([](const ResourceTable&, const Call& call, TrayState& s, std::string& e) {
    return text_value(call, "title", arg(call, "title"), s.title, e);
  });
  c["set_visible"] = setter([](const ResourceTable&, const Call& call, TrayState& s, std::string& e) {
    return call.decode("visible", s.visible, e);
  });
  c["set_show_menu_on_left_click"] =
      setter([](const ResourceTable&, const Call& call, TrayState& s, std::string& e) {
        // The argument key here is "onLeft", not either option name that `new` accepts.
        return call.decode("onLeft", s.menu_on_left_click, e);
      });
  // These two mean something on another desktop system only.
  c["set_icon_as_template"] = [](App&, Call call) { call.resolve(json(nullptr)); };
  c["set_temp_dir_path"] = [](App&, Call call) { call.resolve(json(nullptr)); };
  return plugin;
}

}  // namespace desk::plugins

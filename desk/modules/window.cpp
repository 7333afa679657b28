/*
 * Builds the window plugin's 26 commands. Each decodes arguments from a Call, asks the shared
 * Windows implementation and resolves with JSON. Commands about one window go through about(),
 * which picks the label and checks it with has() first; the window list, monitor and cursor
 * commands take no label. Twelve commands come from the kFlagCommands table, each asking
 * Windows::flag with its own WindowFlag. Sizes, positions and monitors become JSON through the
 * to_json overloads, and an absent monitor becomes null.
 */
#include "desk/modules/window.h"

#include <utility>

#include "desk/call.h"

namespace desk::plugins {

namespace {

using json = nlohmann::json;

// An absent monitor answers null rather than an error, e.g. a point on no screen.
json monitor_or_null(const std::optional<Monitor>& monitor) {
  return monitor ? to_json(*monitor) : json(nullptr);
}

// A command about one window: decodes the optional label, checks that the
// window exists, then answers with `query`.
template <typename Query>
std::function<void(App&, Call)> about(std::shared_ptr<Windows> windows, Query query) {
  return [windows, query](App&, Call call) {
    std::optional<std::string> label;
    std::string error;
    if (!call.decode_optional("label", label, error)) return call.reject(error);
    // Without a label, or with a null one as the tests show, the caller's own window is used.
    const std::string& name = label ? *label : call.source().window_label;
    if (!windows->has(name)) return call.reject(unknown_window_text(name));
    // The query's JSON is the reply; a query that only acts returns null.
    call.resolve(query(*windows, name));
  };
}

struct FlagCommand {
  const char* name;
  WindowFlag flag;
};

// Each entry becomes a command of that name reading one flag; twelve entries in all.
constexpr FlagCommand kFlagCommands[] = {
    {"is_fullscreen", WindowFlag::Fullscreen},   {"is_minimized", WindowFlag::Minimized},
    {"is_maximized", WindowFlag::Maximized},     {"is_focused", WindowFlag::Focused},
    {"is_decorated", WindowFlag::Decorated},     {"is_resizable", WindowFlag::Resizable},
    {"is_maximizable", WindowFlag::Maximizable}, {"is_minimizable", WindowFlag::Minimizable},
    {"is_closable", WindowFlag::Closable},       {"is_visible", WindowFlag::Visible},
    {"is_enabled", WindowFlag::Enabled},         {"is_always_on_top", WindowFlag::AlwaysOnTop},
};

}  // namespace

json to_json(const PhysicalSize& size) { return {{"width", size.width}, {"height", size.height}}; }

json to_json(const PhysicalPosition& position) { return {{"x", position.x}, {"y", position.y}}; }

// An unnamed monitor gets a null name; the work area nests its own size and position.
json to_json(const Monitor& m) {
  return {{"name", m.name ? json(*m.name) : json(nullptr)},
          {"size", to_json(m.size)},
          {"position", to_json(m.position)},
          {"workArea", {{"size", to_json(m.work_size)}, {"position", to_json(m.work_position)}}},
          {"scaleFactor", m.scale_factor}};
}

std::string unknown_window_text(std::string_view label) {
  // Quoted and escaped by the JSON dump, so x"y prints as "x\"y"; invalid UTF-8 is replaced
  // instead of throwing.
  return "no window labelled " + json(std::string(label)).dump(-1, ' ', true,
                                                              json::error_handler_t::replace);
}

Plugin window_module(std::shared_ptr<Windows> windows) {
  Plugin plugin{"window", {}};
  auto& c = plugin.commands;
  using L = std::string_view;
  c["get_all_windows"] = [windows](App&, Call call) { call.resolve(json(windows->labels())); };
  c["scale_factor"] = about(windows, [](Windows& w, L l) { return json(w.scale_factor(l)); });
  c["inner_position"] = about(windows, [](Windows& w, L l) { return to_json(w.inner_position(l)); });
  c["outer_position"] = about(windows, [](Windows& w, L l) { return to_json(w.outer_position(l)); });
  c["inner_size"] = about(windows, [](Windows& w, L l) { return to_json(w.inner_size(l)); });
  c["outer_size"] = about(windows, [](Windows& w, L l) { return to_json(w.outer_size(l)); });
  for (const FlagCommand& f : kFlagCommands) {
    // Copied out so each lambda holds its own flag by value.
    WindowFlag flag = f.flag;
    c[f.name] = about(windows, [flag](Windows& w, L l) { return json(w.flag(l, flag)); });
  }
  c["title"] = about(windows, [](Windows& w, L l) { return json(w.title(l)); });
  c["theme"] = about(windows, [](Windows& w, L l) { return json(w.theme(l)); });
  c["current_monitor"] =
      about(windows, [](Windows& w, L l) { return monitor_or_null(w.current_monitor(l)); });
  c["primary_monitor"] = [windows](App&, Call call) {
    call.resolve(monitor_or_null(windows->primary_monitor()));
  };
  c["available_monitors"] = [windows](App&, Call call) {
    json list = json::array();
    for (const Monitor& m : windows->monitors()) list.push_back(to_json(m));
    call.resolve(list);
  };
  c["monitor_from_point"] = [windows](App&, Call call) {
    double x = 0, y = 0;
    std::string error;
    // Both keys are required; x is decoded first, so when both are bad the reply names x.
    if (!call.decode("x", x, error) || !call.decode("y", y, error)) return call.reject(error);
    call.resolve(monitor_or_null(windows->monitor_at(x, y)));
  };
  c["cursor_position"] = [windows](App&, Call call) {
    call.resolve(to_json(windows->cursor_position()));
  };
  // Routed through about() so the label is checked before the toggle; it answers null.
  c["internal_toggle_maximize"] = about(windows, [](Windows& w, L l) {
    w.toggle_maximize(l);
    return json(nullptr);
  });
  return plugin;
}

}  // namespace desk::plugins

/*
 * Reads the shell configuration JSON into a desk::ShellConfiguration. Top-level sections are
 * fetched with at(), so a missing key throws from the JSON library. Each window object is read key
 * by key: the named keys are handled first, then two member-pointer tables for booleans and
 * optional numbers. Any other window key, a non-numeric size or a relative address raises a
 * runtime_error through fail(). Plug-in sections are kept as raw JSON under their names.
 */
#include "src/context/configuration.h"

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

namespace twk {
namespace {

using nlohmann::json;
using desk::WindowEntry;

// The window keys, by the shell's names. A key left out of the data keeps
// the default that desk::WindowEntry gives it.
struct FlagKey {
  // The key as it is spelled in the JSON data.
  std::string_view name;
  // A pointer to a bool field, so one assignment in window_entry can set any flag listed in the
  // table.
  bool WindowEntry::*member;
};
// Searched linearly by find_key. A key missing from the window object leaves its field untouched.
constexpr FlagKey kFlagKeys[] = {
    {"center", &WindowEntry::center},
    {"visible", &WindowEntry::visible},
    {"create", &WindowEntry::create},
    {"dragDropEnabled", &WindowEntry::drag_drop_enabled},
    {"resizable", &WindowEntry::resizable},
    {"maximizable", &WindowEntry::maximizable},
    {"minimizable", &WindowEntry::minimizable},
    {"closable", &WindowEntry::closable},
    {"focus", &WindowEntry::focus},
    {"focusable", &WindowEntry::focusable},
    {"decorations", &WindowEntry::decorations},
    {"shadow", &WindowEntry::shadow},
    {"allowLinkPreview", &WindowEntry::allow_link_preview},
    {"fullscreen", &WindowEntry::fullscreen},
    {"transparent", &WindowEntry::transparent},
    {"maximized", &WindowEntry::maximized},
    {"alwaysOnBottom", &WindowEntry::always_on_bottom},
    {"alwaysOnTop", &WindowEntry::always_on_top},
    {"visibleOnAllWorkspaces", &WindowEntry::visible_on_all_workspaces},
    {"contentProtected", &WindowEntry::content_protected},
    {"skipTaskbar", &WindowEntry::skip_taskbar},
    {"hiddenTitle", &WindowEntry::hidden_title},
    {"acceptFirstMouse", &WindowEntry::accept_first_mouse},
    {"incognito", &WindowEntry::incognito},
    {"zoomHotkeysEnabled", &WindowEntry::zoom_hotkeys_enabled},
    {"browserExtensionsEnabled", &WindowEntry::browser_extensions_enabled},
    {"useHttpsScheme", &WindowEntry::use_https_scheme},
    {"javascriptDisabled", &WindowEntry::javascript_disabled},
    {"disableInputAccessoryView", &WindowEntry::disable_input_accessory_view},
};

struct SizeKey {
  std::string_view name;
  // Optional fields stay empty unless the key appears in the data.
  std::optional<double> WindowEntry::*member;
};
// Values go through number(), so a string such as "10" is rejected.
constexpr SizeKey kSizeKeys[] = {
    {"x", &WindowEntry::x},
    {"y", &WindowEntry::y},
    {"minWidth", &WindowEntry::min_width},
    {"minHeight", &WindowEntry::min_height},
    {"maxWidth", &WindowEntry::max_width},
    {"maxHeight", &WindowEntry::max_height},
};

// Every validation failure here carries the same "shell configuration: " prefix.
[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("shell configuration: " + what);
}

// Accepts JSON integers and floats alike, converted to double. Strings, booleans and null are
// rejected with the offending value dumped.
double number(const json& value) {
  if (!value.is_number()) fail("not a number: " + value.dump());
  return value.get<double>();
}

// get<std::string> throws the library's type error before parsing if the value is not a string.
desk::Url absolute_url(const json& value) {
  const auto text = value.get<std::string>();
  auto url = desk::parse_url(text);
  if (!url) fail("not an absolute URL: " + text);
  return *url;
}

template <typename Table>
auto find_key(const Table& table, std::string_view name) -> decltype(&table[0]) {
  for (const auto& key : table)
    if (key.name == name) return &key;
  return nullptr;
}

WindowEntry window_entry(const json& object) {
  WindowEntry window;
  // Keys are handled in the object's iteration order; each maps to one field.
  for (const auto& [key, value] : object.items()) {
    if (key == "label") {
      window.label = value.get<std::string>();
    } else if (key == "url") {
      // The address must be absolute. Otherwise from_url yields nothing and the whole
      // configuration is rejected.
      auto url = desk::WindowUrl::from_url(value.get<std::string>());
      if (!url) fail("window address is not an absolute URL: " + value.dump());
      window.url = *url;
    } else if (key == "title") {
      window.title = value.get<std::string>();
    } else if (key == "width") {
      window.width = number(value);
    } else if (key == "height") {
      window.height = number(value);
    } else if (auto flag = find_key(kFlagKeys, key)) {
      // get<bool> throws if the JSON value is not a boolean.
      window.*(flag->member) = value.get<bool>();
    } else if (auto size = find_key(kSizeKeys, key)) {
      window.*(size->member) = number(value);
    } else {
      // Unknown keys are errors rather than ignored, so a misspelled key fails loudly.
      fail("unknown window key " + key);
    }
  }
  return window;
}

}  // namespace

desk::ShellConfiguration parse_shell_configuration(std::string_view json_text) {
  // json::parse throws on malformed text before any field is read.
  const json data = json::parse(json_text);

  // Built in the order the shell documents for its configuration: identity,
  // windows, build, bundle, then the plug-ins' sections.
  desk::ShellConfiguration config;
  config.product_name = data.at("productName").get<std::string>();
  config.version = data.at("version").get<std::string>();
  config.identifier = data.at("identifier").get<std::string>();

  // Windows keep their order from the array.
  for (const auto& window : data.at("app").at("windows"))
    config.app.windows.push_back(window_entry(window));

  const json& build = data.at("build");
  // devUrl must parse as an absolute URL; frontendDist is taken as plain text.
  config.build.dev_url = absolute_url(build.at("devUrl"));
  config.build.frontend_dist = build.at("frontendDist").get<std::string>();

  const json& bundle = data.at("bundle");
  config.bundle.icon = bundle.at("icon").get<std::vector<std::string>>();
  config.bundle.external_bin = bundle.at("externalBin").get<std::vector<std::string>>();

  // Each plug-in's settings are stored unparsed, keyed by section name.
  for (const auto& [name, settings] : data.at("plugins").items())
    config.plugins.emplace(name, settings);
  return config;
}

}  // namespace twk

/*
 * Tests the application context built from the embedded data: the shell configuration, the
 * resolved capability and the way both parsers reject broken text. One context is built on first
 * use by context() and shared by every test through config() and capability(), so those tests all
 * read the same record. The first test instead builds two fresh records to check that building
 * repeats exactly. The two BrokenDataThrows tests call parse_shell_configuration and
 * resolve_capability directly on hand-made text; the capability one resolves against the catalogue
 * taken from the shared context.
 */
#include "src/context/context.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>

#include "src/context/capability.h"
#include "src/context/configuration.h"

namespace twk {
namespace {

using desk::WindowEntry;
using nlohmann::json;

// The function-local static is built on the first call and reused afterwards, so the embedded JSON
// is parsed once for all the tests here; if building throws, the exception surfaces in whichever
// test called this first.
const desk::EmbeddedContext& context() {
  static const desk::EmbeddedContext built = build_app_context(embedded_assets());
  return built;
}

const desk::ShellConfiguration& config() { return context().configuration; }

// Builds two new records rather than using the shared one, so the check is that the same embedded
// input always yields equal records.
TEST(BuildAppContext, IsTheSameRecordEveryTime) {
  EXPECT_EQ(build_app_context(embedded_assets()), build_app_context(embedded_assets()));
}

// build_app_context moves the given table into assets and never sets app_icon or tray_icon, so
// those stay empty until later start-up steps fill them.
TEST(BuildAppContext, LaterMembersAreEmpty) {
  EXPECT_EQ(context().assets, embedded_assets());
  EXPECT_FALSE(context().app_icon.has_value());
  EXPECT_FALSE(context().tray_icon.has_value());
}

TEST(ShellConfiguration, ProductAndSettings) {
  EXPECT_EQ(config().product_name, "Tarnwick");
  EXPECT_EQ(config().version, "1.1.0");
  EXPECT_EQ(config().identifier, "com.twk.desktop");
  EXPECT_FALSE(config().app.with_global_script_object);

  // dev_url is optional in the record, so ASSERT ends the test before the dereference below could
  // touch an empty value.
  ASSERT_TRUE(config().build.dev_url.has_value());
  // The parsed address keeps both its parts and its original text, and each is checked on its own.
  const desk::Url& dev = *config().build.dev_url;
  EXPECT_EQ(dev.scheme, "http");
  EXPECT_EQ(dev.host, "127.0.0.1");
  EXPECT_EQ(dev.port, 3000);
  EXPECT_EQ(dev.path, "/");
  EXPECT_EQ(dev.text, "http://127.0.0.1:3000/");
  EXPECT_EQ(config().build.frontend_dist, "./frontend-dist");

  // Vector equality compares order as well as content, so the bundle icons must appear in exactly
  // this sequence.
  EXPECT_EQ(config().bundle.icon,
            (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                      "icons/128x128@2x.png", "icons/icon.icns",
                                      "icons/icon.ico"}));
  EXPECT_EQ(config().bundle.external_bin, std::vector<std::string>{"binaries/node"});
}

TEST(ShellConfiguration, MainWindowSetsOnlyItsKeys) {
  ASSERT_EQ(config().app.windows.size(), 1u);
  const WindowEntry& main = config().app.windows[0];
  EXPECT_EQ(main.label, "main");
  // "about:blank" is accepted and classed as CustomProtocol, while a relative URL such as
  // "index.html" is rejected (see BrokenDataThrows).
  EXPECT_EQ(main.url.kind, desk::WindowUrl::Kind::CustomProtocol);
  EXPECT_EQ(main.url.text, "about:blank");
  EXPECT_EQ(main.title, "Tarnwick");
  EXPECT_EQ(main.width, 1280);
  EXPECT_EQ(main.height, 800);
  EXPECT_EQ(main.min_width, 900);
  EXPECT_EQ(main.min_height, 600);
  EXPECT_TRUE(main.center);
  EXPECT_FALSE(main.visible);

  // Everything else keeps the shell's default.
  const struct {
    // The JSON key name serves only as the failure message; the pointer to member selects the
    // field that is read.
    const char* key;
    bool WindowEntry::*member;
    bool value;
  } flags[] = {
      {"create", &WindowEntry::create, true},
      {"dragDropEnabled", &WindowEntry::drag_drop_enabled, true},
      {"resizable", &WindowEntry::resizable, true},
      {"maximizable", &WindowEntry::maximizable, true},
      {"minimizable", &WindowEntry::minimizable, true},
      {"closable", &WindowEntry::closable, true},
      {"focus", &WindowEntry::focus, true},
      {"focusable", &WindowEntry::focusable, true},
      {"decorations", &WindowEntry::decorations, true},
      {"shadow", &WindowEntry::shadow, true},
      {"allowLinkPreview", &WindowEntry::allow_link_preview, true},
      {"fullscreen", &WindowEntry::fullscreen, false},
      {"transparent", &WindowEntry::transparent, false},
      {"maximized", &WindowEntry::maximized, false},
      {"alwaysOnBottom", &WindowEntry::always_on_bottom, false},
      {"alwaysOnTop", &WindowEntry::always_on_top, false},
      {"visibleOnAllWorkspaces", &WindowEntry::visible_on_all_workspaces, false},
      {"contentProtected", &WindowEntry::content_protected, false},
      {"skipTaskbar", &WindowEntry::skip_taskbar, false},
      {"hiddenTitle", &WindowEntry::hidden_title, false},
      {"acceptFirstMouse", &WindowEntry::accept_first_mouse, false},
      {"incognito", &WindowEntry::incognito, false},
      {"zoomHotkeysEnabled", &WindowEntry::zoom_hotkeys_enabled, false},
      {"browserExtensionsEnabled", &WindowEntry::browser_extensions_enabled, false},
      {"useHttpsScheme", &WindowEntry::use_https_scheme, false},
      {"javascriptDisabled", &WindowEntry::javascript_disabled, false},
      {"disableInputAccessoryView", &WindowEntry::disable_input_accessory_view, false},
  };
  // main.*(flag.member) reads the bool through the pointer to member, so one loop checks every
  // flag and names the failing key.
  for (const auto& flag : flags) EXPECT_EQ(main.*(flag.member), flag.value) << flag.key;

  // Compares against a default-constructed entry, so the test keeps up with whatever defaults
  // WindowEntry declares instead of repeating them.
  EXPECT_EQ(main.title_bar_style, WindowEntry{}.title_bar_style);
  EXPECT_EQ(main.scroll_bar_style, WindowEntry{}.scroll_bar_style);
  // Each element is a pointer to an optional member; all four must be empty because the data sets
  // none of them.
  for (auto absent : {&WindowEntry::x, &WindowEntry::y, &WindowEntry::max_width,
                      &WindowEntry::max_height})
    EXPECT_FALSE((main.*absent).has_value());
  // Each member is tested through its conversion to bool inside one expectation, so a failure
  // shows that something was set but not which member.
  EXPECT_FALSE(main.prevent_overflow || main.user_agent || main.window_classname ||
               main.tabbing_identifier || main.additional_browser_args || main.parent ||
               main.proxy_url || main.data_directory || main.data_store_identifier ||
               main.background_color || main.theme || main.traffic_light_position ||
               main.devtools || main.background_throttling || main.window_effects);
}

TEST(ShellConfiguration, PluginSettings) {
  // plugins maps a plugin name to its raw JSON settings, and exactly two plugins are configured.
  ASSERT_EQ(config().plugins.size(), 2u);
  EXPECT_EQ(config().plugins.at("shell"), json::parse(R"({"open": true})"));

  const json& updater = config().plugins.at("updater");
  EXPECT_EQ(updater.at("endpoints"),
            json::array({"https://github.com/twk/tarnwick/releases/latest/download/latest.json"}));
  EXPECT_EQ(updater.at("windows"), json::parse(R"({"installMode": "passive"})"));
  // Objects keep their keys in byte order, whatever order the data gives.
  std::string keys;
  // Joins the keys with a trailing space each, so three keys give "a b c " and the comparison
  // below includes that final space.
  for (const auto& [key, value] : updater.items()) keys += key + " ";
  EXPECT_EQ(keys, "endpoints pubkey windows ");
}

// The pubkey value is base64 over a two-line text: a comment line that ends in the key id in hex,
// then a base64 line that holds the key bytes. The test decodes both layers and checks that the id
// in the comment matches the id stored inside the key.
TEST(ShellConfiguration, UpdaterKeyIsAMinisignPublicKey) {
  const std::string pubkey = config().plugins.at("updater").at("pubkey").get<std::string>();
  ASSERT_EQ(pubkey.size(), 152u);

  gsize size = 0;
  // g_base64_decode returns a new buffer that the caller must release, so its bytes are copied
  // into a std::string before g_free.
  guchar* decoded = g_base64_decode(pubkey.c_str(), &size);
  const std::string file(reinterpret_cast<const char*>(decoded), size);
  g_free(decoded);

  const std::string comment = "untrusted comment: minisign public key ";
  // rfind with a start position of 0 can only match at the front, so this acts as a starts-with
  // test; the decoded text is printed if it fails.
  ASSERT_EQ(file.rfind(comment, 0), 0u) << file;
  const auto line_end = file.find('\n');
  ASSERT_NE(line_end, std::string::npos);
  // Everything between the comment prefix and the first newline is taken as the key id.
  const std::string key_id_hex = file.substr(comment.size(), line_end - comment.size());
  ASSERT_EQ(key_id_hex.size(), 16u);
  std::string key_line = file.substr(line_end + 1);
  ASSERT_FALSE(key_line.empty());
  // The key line must end in a newline, which is stripped so that only base64 characters reach the
  // decoder.
  ASSERT_EQ(key_line.back(), '\n');
  key_line.pop_back();

  guchar* key = g_base64_decode(key_line.c_str(), &size);
  const std::string key_bytes(reinterpret_cast<const char*>(key), size);
  g_free(key);
  ASSERT_EQ(key_bytes.size(), 42u);
  EXPECT_EQ(key_bytes.substr(0, 2), "Ed");
  // The comment names the key id (bytes 2..9, little-endian) in hex.
  std::string id_hex;
  // Walks bytes 9 down to 2 to turn the little-endian id into the big-endian hex of the comment;
  // bytes 01 02 03 04 05 06 07 08 at indices 2 to 9 give "0807060504030201".
  for (int i = 9; i >= 2; --i) {
    char byte[3];
    // "%02X" yields two uppercase digits, and the three-byte buffer holds them plus the
    // terminating NUL.
    g_snprintf(byte, sizeof byte, "%02X", static_cast<unsigned char>(key_bytes[i]));
    id_hex += byte;
  }
  EXPECT_EQ(id_hex, key_id_hex);
}

TEST(ShellConfiguration, BrokenDataThrows) {
  // A minimal configuration with two placeholders; each failing case below changes just one part
  // of it.
  const std::string valid = R"({"productName": "P", "version": "1", "identifier": "i",
      "app": {"windows": [%WINDOW%]},
      "build": {"devUrl": "%DEV%", "frontendDist": "d"},
      "bundle": {"icon": [], "externalBin": []}, "plugins": {}})";
  auto with = [&](std::string window, std::string dev) {
    std::string text = valid;
    // 8 and 5 are the lengths of "%WINDOW%" and "%DEV%", so replace swaps out exactly the
    // placeholder.
    text.replace(text.find("%WINDOW%"), 8, window);
    text.replace(text.find("%DEV%"), 5, dev);
    return text;
  };
  // The unchanged baseline must parse, so each case below fails because of its own change and
  // nothing else.
  ASSERT_NO_THROW(parse_shell_configuration(with(R"({"url": "about:blank"})", "http://x/")));
  for (const std::string& text : {
           // Cases in order: a relative window URL, an address that does not parse, a misspelled
           // window key, a bool width, a number given for a bool, truncated JSON, and an object
           // with no required keys.
           with(R"({"url": "index.html"})", "http://x/"),
           with("{}", "not a url"),
           with(R"({"widht": 3})", "http://x/"),
           with(R"({"width": true})", "http://x/"),
           with(R"({"visible": 0})", "http://x/"),
           std::string("{"),
           std::string("{}"),
       }) {
    EXPECT_ANY_THROW(parse_shell_configuration(text)) << text;
  }
}

const desk::ResolvedCapability& capability() { return context().access.capability; }

// Counts keys per module by cutting the text between the "plugin:" prefix and the '|' that ends
// the module name.
TEST(Capability, KeysPerModule) {
  const std::map<std::string, std::size_t> expected = {
      {"app", 7},     {"dialog", 3},  {"event", 4},    {"fs", 9},
      {"image", 5},   {"menu", 22},   {"notification", 16},
      {"path", 8},    {"process", 2}, {"resources", 1}, {"shell", 5},
      {"tray", 11},   {"updater", 4}, {"webview", 4},  {"window", 26},
  };
  std::map<std::string, std::size_t> counted;
  for (const auto& [key, grants] : capability().allowed_grants) {
    ASSERT_EQ(key.rfind("plugin:", 0), 0u) << key;
    const auto bar = key.find('|');
    ASSERT_NE(bar, std::string::npos) << key;
    // 7 is the length of "plugin:"; for "plugin:fs|read_file" bar is 9, so substr(7, 2) yields
    // "fs".
    ++counted[key.substr(7, bar - 7)];
  }
  EXPECT_EQ(counted, expected);
  // 127 is the sum of the per-module counts above: 7+3+4+9+5+22+16+8+2+1+5+11+4+4+26.
  ASSERT_EQ(capability().allowed_grants.size(), 127u);
  // begin and rbegin give the first and last keys in iteration order, which is byte order of the
  // full key.
  EXPECT_EQ(capability().allowed_grants.begin()->first, "plugin:app|bundle_type");
  EXPECT_EQ(capability().allowed_grants.rbegin()->first, "plugin:window|title");
  // Scope permissions such as "plugin:fs|scope-app-index" appear as keys alongside the commands.
  for (const char* key : {"plugin:fs|read_file", "plugin:fs|scope-app-index",
                          "plugin:shell|execute", "plugin:app|desk_version"})
    EXPECT_TRUE(capability().allowed_grants.contains(key)) << key;
  // A command that is close to a granted one (set_title next to title) is absent, and so is a name
  // with no plugin prefix.
  for (const char* key : {"plugin:window|set_title", "plugin:fs|write_file", "get_server_port"})
    EXPECT_FALSE(capability().allowed_grants.contains(key)) << key;
}

// The commands the main window may call, by the name pages call them under.
TEST(Capability, AllowsExactlyTheGrantedCommands) {
  // The map iterates modules in byte order and each list is already sorted, so the flattened
  // vector follows the same order as allowed_grants; comparing the vectors catches missing keys,
  // extra keys and misordering together.
  const std::map<std::string, std::vector<std::string>> granted = {
      {"app", {"bundle_type", "desk_version", "identifier", "name", "register_listener",
               "remove_listener", "version"}},
      {"dialog", {"message", "open", "save"}},
      {"event", {"emit", "emit_to", "listen", "unlisten"}},
      {"fs", {"exists", "mkdir", "read_dir", "read_file", "read_text_file", "read_text_file_lines",
              "read_text_file_lines_next", "scope-app-index", "scope-app-recursive"}},
      {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
      {"menu", {"append", "create_default", "get", "insert", "is_checked", "is_enabled", "items",
                "new", "popup", "prepend", "remove", "remove_at", "set_accelerator",
                "set_as_app_menu", "set_as_help_menu_for_nsapp", "set_as_window_menu",
                "set_as_windows_menu_for_nsapp", "set_checked", "set_enabled", "set_icon",
                "set_text", "text"}},
      {"notification", {"batch", "cancel", "check_permissions", "create_channel", "delete_channel",
                        "get_active", "get_pending", "is_permission_granted", "list_channels",
                        "notify", "permission_state", "register_action_types", "register_listener",
                        "remove_active", "request_permission", "show"}},
      {"path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                "resolve_directory"}},
      {"process", {"exit", "restart"}},
      {"resources", {"close"}},
      {"shell", {"execute", "kill", "open", "spawn", "stdin_write"}},
      {"tray", {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_menu",
                "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
                "set_visible"}},
      {"updater", {"check", "download", "download_and_install", "install"}},
      {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position",
                   "webview_size"}},
      {"window", {"available_monitors", "current_monitor", "cursor_position", "get_all_windows",
                  "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top",
                  "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
                  "is_maximizable", "is_maximized", "is_minimizable", "is_minimized",
                  "is_resizable", "is_visible", "monitor_from_point", "outer_position",
                  "outer_size", "primary_monitor", "scale_factor", "theme", "title"}},
  };
  std::vector<std::string> expected;
  for (const auto& [module, commands] : granted)
    for (const auto& command : commands) expected.push_back("plugin:" + module + "|" + command);
  std::vector<std::string> keys;
  for (const auto& [key, grants] : capability().allowed_grants) keys.push_back(key);
  EXPECT_EQ(keys, expected);
}

TEST(Capability, EveryKeyHasTheLocalAndTheLoopbackGrant) {
  for (const auto& [key, grants] : capability().allowed_grants) {
    SCOPED_TRACE(key);
    // Every key holds exactly two grants: index 0 for local pages and index 1 for the remote
    // loopback origin, in that order.
    ASSERT_EQ(grants.size(), 2u);
    EXPECT_EQ(grants[0].origin.kind, desk::CallOrigin::Kind::Local);
    EXPECT_FALSE(grants[0].origin.url_pattern.has_value());
    EXPECT_EQ(grants[1].origin.kind, desk::CallOrigin::Kind::Remote);
    EXPECT_EQ(grants[1].origin.pattern_text, "http://127.0.0.1:*");
    ASSERT_TRUE(grants[1].origin.url_pattern.has_value());
    // The compiled pattern keeps the same text as pattern_text, so each is checked separately.
    EXPECT_EQ(grants[1].origin.url_pattern->text(), "http://127.0.0.1:*");
    for (const auto& grant : grants) {
      ASSERT_EQ(grant.window_patterns.size(), 1u);
      EXPECT_EQ(grant.window_patterns[0].text(), "main");
      EXPECT_TRUE(grant.webview_patterns.empty());
      EXPECT_FALSE(grant.scope_ref.has_value());
    }
  }
  // Index 1 is the remote grant; the wildcard stands for the port only, so the https form of the
  // same host does not match.
  const auto& grant = capability().allowed_grants.at("plugin:fs|read_file")[1];
  EXPECT_TRUE(grant.origin.url_pattern->matches("http://127.0.0.1:3000/"));
  EXPECT_FALSE(grant.origin.url_pattern->matches("https://127.0.0.1:3000/"));
  EXPECT_TRUE(grant.window_patterns[0].matches("main"));
  EXPECT_FALSE(grant.window_patterns[0].matches("other"));
}

TEST(Capability, NothingDeniedNoScopesButFs) {
  EXPECT_TRUE(capability().denied_grants.empty());
  EXPECT_TRUE(capability().command_scopes.empty());
  ASSERT_EQ(capability().global_scopes.size(), 1u);
  // fs is the only module with a global scope entry, and that entry is present but holds empty
  // lists.
  EXPECT_EQ(capability().global_scopes.at("fs"), desk::ScopeLists{});
  EXPECT_FALSE(capability().checks_own_commands);
}

TEST(Capability, BrokenDataThrows) {
  const desk::PermissionCatalogue& catalogue = context().access.catalogue;
  // base has no closing brace, so each case appends its permissions array and then "}".
  const std::string base = R"({"windows": ["main"], "local": true,
      "remote": ["http://127.0.0.1:*"], "permissions": )";
  // A valid permission first, so that the throws below come from the permission text alone.
  ASSERT_NO_THROW(resolve_capability(base + R"(["fs:allow-exists"]})", catalogue));
  for (const char* permissions : {
           R"(["fs:allow-nothing"])",     // names nothing
           R"(["nomodule:default"])",     // no such module
           R"(["allow-exists"])",         // a capability's permissions name their module
           R"([1])",
       }) {
    EXPECT_ANY_THROW(resolve_capability(base + permissions + "}", catalogue)) << permissions;
  }
  // Omitting local, remote and permissions must throw rather than resolve to an empty capability.
  EXPECT_ANY_THROW(resolve_capability(R"({"windows": ["main"]})", catalogue));
}

}  // namespace
}  // namespace twk

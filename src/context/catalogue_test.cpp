/*
 * Checks the catalogue built from the embedded catalogue JSON. The areas covered are module order
 * and sizes, the allow/deny pair rule, default sets, the fs module's entries, scopes and sets,
 * expansion through desk::expand_permission, repeatable builds, and rejection of broken input.
 * Every test reads one shared catalogue that catalogue() builds once. The helpers module() and
 * entry() use at(), so a missing key throws and fails the test instead of reading past the map.
 */
#include "src/context/catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <embedded/twk_embedded.h>

namespace twk {
namespace {

using desk::ModuleManifest;
using desk::PermissionEntry;
using Names = std::vector<std::string>;

// The function-local static is built on first use and shared by every test that follows. This is
// why pointer comparisons between entries stay valid across calls.
const desk::PermissionCatalogue& catalogue() {
  // The embedded bytes are reinterpreted as chars so that the pointer and size form the
  // string_view the builder takes.
  static const desk::PermissionCatalogue built = build_permission_catalogue(
      {reinterpret_cast<const char*>(twk_catalogue_json), twk_catalogue_json_size});
  return built;
}

// at() throws std::out_of_range for an unknown module key, which gtest records as a failure.
const ModuleManifest& module(const std::string& key) { return catalogue().modules.at(key); }

// Looks up an identifier inside one module only; an identifier from another module is not found
// here.
const PermissionEntry& entry(const std::string& module_key, const std::string& id) {
  return module(module_key).permissions.at(id);
}

// Turns a command name into its identifier form. For example, "remove_at" becomes "remove-at", so
// "allow-" + hyphenated("remove_at") gives "allow-remove-at".
std::string hyphenated(std::string name) {
  std::replace(name.begin(), name.end(), '_', '-');
  return name;
}

// The modules map iterates in key order, so the expected table must be sorted. "core" comes first
// because it is a prefix of "core:app". A pair-rule module has twice as many entries as commands;
// for example, core:window has 76 commands and 152 entries.
TEST(PermissionCatalogue, ModulesInKeyOrderWithTheirCounts) {
  const struct {
    const char* key;
    std::size_t entries;
    std::size_t sets;
  } expected[] = {
      {"core", 0, 0},           {"core:app", 28, 0},  {"core:event", 8, 0},
      {"core:image", 10, 0},    {"core:menu", 44, 0}, {"core:path", 16, 0},
      {"core:resources", 2, 0}, {"core:tray", 22, 0}, {"core:webview", 36, 0},
      {"core:window", 152, 0},  {"dialog", 10, 0},    {"fs", 140, 151},
      {"notification", 32, 0},  {"process", 4, 0},    {"shell", 10, 0},
      {"updater", 8, 0},
  };
  // Asserted first so the it++ walk below can never run past the end of the map.
  ASSERT_EQ(catalogue().modules.size(), std::size(expected));
  auto it = catalogue().modules.begin();
  std::size_t entries = 0;
  // Each module must match its expected row in position, key and sizes.
  for (const auto& e : expected) {
    const auto& [key, manifest] = *it++;
    EXPECT_EQ(key, e.key);
    EXPECT_EQ(manifest.permissions.size(), e.entries) << key;
    EXPECT_EQ(manifest.permission_sets.size(), e.sets) << key;
    // Totalled across all modules and checked against 522 after the loop:
    // 0+28+8+10+44+16+2+22+36+152+10+140+32+4+10+8.
    entries += manifest.permissions.size();

    // Every module carries a default set named "default" with an empty description. The default is
    // held apart from permission_sets and never listed among them.
    ASSERT_TRUE(manifest.default_set.has_value()) << key;
    EXPECT_EQ(manifest.default_set->identifier, "default");
    EXPECT_EQ(manifest.default_set->description, "");
    EXPECT_FALSE(manifest.permission_sets.contains("default")) << key;
    EXPECT_FALSE(manifest.extra_value.has_value()) << key;
    // Each map key must equal its entry's own identifier. No entry may carry a description or
    // denied scope.
    for (const auto& [id, entry] : manifest.permissions) {
      EXPECT_EQ(entry.identifier, id);
      EXPECT_FALSE(entry.description.has_value()) << key << " " << id;
      EXPECT_FALSE(entry.scope_denied.has_value()) << key << " " << id;
      // Only fs entries may carry allowed scope values.
      if (key != "fs") {
        EXPECT_FALSE(entry.scope_allowed.has_value()) << key << " " << id;
      }
    }
    for (const auto& [id, set] : manifest.permission_sets) {
      EXPECT_EQ(set.identifier, id);
      EXPECT_EQ(set.description, "");
    }
  }
  // The expected entry total, summed over every module.
  EXPECT_EQ(entries, 522u);
}

// The core module has no entries or sets of its own. Its default lists the other core modules'
// defaults by fully qualified reference, in published order rather than key order.
TEST(PermissionCatalogue, CoreHoldsOnlyTheOtherCoreDefaults) {
  const ModuleManifest& core = module("core");
  EXPECT_TRUE(core.permissions.empty());
  EXPECT_TRUE(core.permission_sets.empty());
  EXPECT_EQ(core.default_set->members,
            (Names{"core:path:default", "core:event:default", "core:window:default",
                   "core:webview:default", "core:app:default", "core:image:default",
                   "core:resources:default", "core:menu:default", "core:tray:default"}));
}

// Modules whose every entry is one of a command's allow/deny pair, with
// their number of commands.
const std::map<std::string, std::size_t> kPairRuleModules = {
    {"core:app", 14},    {"core:event", 4},     {"core:image", 5}, {"core:menu", 22},
    {"core:path", 8},    {"core:resources", 1}, {"core:tray", 11}, {"core:webview", 18},
    {"core:window", 76}, {"notification", 16},  {"process", 2},    {"shell", 5},
    {"updater", 4},
};

// For each pair-rule module, every entry is either allow- or deny-. It names exactly one command
// on its own side and none on the other, and its identifier is the prefix plus the hyphenated
// command.
TEST(PermissionCatalogue, EveryCommandHasItsAllowAndDenyEntry) {
  for (const auto& [key, commands] : kPairRuleModules) {
    const ModuleManifest& manifest = module(key);
    std::set<std::string> allowed, denied;
    for (const auto& [id, entry] : manifest.permissions) {
      SCOPED_TRACE(key + " " + id);
      // Anything that is not allow- must be deny-; the ASSERT stops the loop on any other prefix.
      const bool is_allow = id.starts_with("allow-");
      ASSERT_TRUE(is_allow || id.starts_with("deny-"));
      const Names& named = is_allow ? entry.commands_allowed : entry.commands_denied;
      const Names& other = is_allow ? entry.commands_denied : entry.commands_allowed;
      // Exactly one command on the entry's own side; the other side must stay empty.
      ASSERT_EQ(named.size(), 1u);
      EXPECT_TRUE(other.empty());
      // For example, "set_dock_visibility" must appear as "allow-set-dock-visibility".
      EXPECT_EQ((is_allow ? "allow-" : "deny-") + hyphenated(named[0]), id);
      (is_allow ? allowed : denied).insert(named[0]);
    }
    // Equal allow and deny command sets mean each command has both halves. Matching the command
    // count then ties to twice as many entries in the first test.
    EXPECT_EQ(allowed.size(), commands) << key;
    // Equal sets mean no command has only one half of its pair.
    EXPECT_EQ(allowed, denied) << key;
  }
  // Every underscore becomes a hyphen; commands named after other systems'
  // facilities are there like any other.
  const struct {
    const char* module;
    const char* id;
    const char* command;
  } spots[] = {
      {"core:menu", "allow-remove-at", "remove_at"},
      {"core:menu", "deny-remove-at", "remove_at"},
      {"core:menu", "allow-set-as-windows-menu-for-nsapp", "set_as_windows_menu_for_nsapp"},
      {"core:menu", "allow-set-as-help-menu-for-nsapp", "set_as_help_menu_for_nsapp"},
      {"core:app", "allow-set-dock-visibility", "set_dock_visibility"},
      {"core:app", "allow-desk-version", "desk_version"},
      {"core:window", "deny-set-ignore-cursor-events", "set_ignore_cursor_events"},
      {"core:window", "allow-set-visible-on-all-workspaces", "set_visible_on_all_workspaces"},
      {"core:window", "allow-internal-toggle-maximize", "internal_toggle_maximize"},
      {"core:window", "deny-internal-toggle-maximize", "internal_toggle_maximize"},
      {"core:window", "allow-toggle-maximize", "toggle_maximize"},
      {"shell", "allow-stdin-write", "stdin_write"},
      {"updater", "deny-download-and-install", "download_and_install"},
  };
  // These identifiers are written out by hand, so a wrong hyphenation shared by the builder and
  // hyphenated() would still be caught here.
  for (const auto& s : spots) {
    // Each spot is looked up in its own module.
    const PermissionEntry& e = entry(s.module, s.id);
    const Names& named =
        std::string(s.id).starts_with("allow-") ? e.commands_allowed : e.commands_denied;
    // The entry must name exactly the one command, on the side its prefix gives.
    EXPECT_EQ(named, Names{s.command}) << s.id;
  }
}

// Identifiers are scoped per module. "allow-new" exists in three modules as three distinct
// objects, each naming the command "new".
TEST(PermissionCatalogue, SameIdentifierInSeveralModulesIsSeveralEntries) {
  for (const char* key : {"core:image", "core:menu", "core:tray"})
    EXPECT_EQ(entry(key, "allow-new").commands_allowed, Names{"new"}) << key;
  // The differing addresses confirm the three entries are separate objects.
  EXPECT_NE(&entry("core:image", "allow-new"), &entry("core:menu", "allow-new"));
  EXPECT_NE(&entry("core:menu", "allow-new"), &entry("core:tray", "allow-new"));

  // Not cleared between calls. After three expansions it holds three results, one appended per
  // call, in call order.
  std::vector<desk::ReachedEntry> reached;
  std::string err;
  for (const char* key : {"core:image", "core:menu", "core:tray"})
    ASSERT_TRUE(desk::expand_permission(catalogue(), "allow-new", key, &reached, &err));
  ASSERT_EQ(reached.size(), 3u);
  // Each reached entry points at the object in the module it was resolved in.
  EXPECT_EQ(reached[0].entry, &entry("core:image", "allow-new"));
  EXPECT_EQ(reached[1].entry, &entry("core:menu", "allow-new"));
  EXPECT_EQ(reached[2].entry, &entry("core:tray", "allow-new"));
}

// Members are compared as ordered vectors, so both the content and the published order of each
// default must match.
TEST(PermissionCatalogue, DefaultSets) {
  const std::map<std::string, Names> exact = {
      {"core:app",
       {"allow-version", "allow-name", "allow-desk-version", "allow-identifier",
        "allow-bundle-type", "allow-register-listener", "allow-remove-listener"}},
      {"core:webview",
       {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
        "allow-internal-toggle-devtools"}},
      {"dialog", {"allow-message", "allow-save", "allow-open"}},
      {"process", {"allow-exit", "allow-restart"}},
      {"shell", {"allow-open"}},
      {"updater", {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}},
      {"fs", {"create-app-specific-dirs", "read-app-specific-dirs-recursive", "deny-default"}},
      // The order is the published one, not the identifiers' order.
      {"core:event", {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
      {"core:image",
       {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}},
      {"core:menu",
       {"allow-new", "allow-append", "allow-prepend", "allow-insert", "allow-remove",
        "allow-remove-at", "allow-items", "allow-get", "allow-popup", "allow-create-default",
        "allow-set-as-app-menu", "allow-set-as-window-menu", "allow-text", "allow-set-text",
        "allow-is-enabled", "allow-set-enabled", "allow-set-accelerator",
        "allow-set-as-windows-menu-for-nsapp", "allow-set-as-help-menu-for-nsapp",
        "allow-is-checked", "allow-set-checked", "allow-set-icon"}},
      {"core:path",
       {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join",
        "allow-dirname", "allow-extname", "allow-basename", "allow-is-absolute"}},
      {"core:resources", {"allow-close"}},
      {"core:tray",
       {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
        "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
        "allow-set-icon-as-template", "allow-set-show-menu-on-left-click"}},
      {"core:window",
       {"allow-get-all-windows", "allow-scale-factor", "allow-inner-position",
        "allow-outer-position", "allow-inner-size", "allow-outer-size", "allow-is-fullscreen",
        "allow-is-minimized", "allow-is-maximized", "allow-is-focused", "allow-is-decorated",
        "allow-is-resizable", "allow-is-maximizable", "allow-is-minimizable", "allow-is-closable",
        "allow-is-visible", "allow-is-enabled", "allow-title", "allow-current-monitor",
        "allow-primary-monitor", "allow-monitor-from-point", "allow-available-monitors",
        "allow-cursor-position", "allow-theme", "allow-is-always-on-top",
        "allow-internal-toggle-maximize"}},
      {"notification",
       {"allow-is-permission-granted", "allow-request-permission", "allow-notify",
        "allow-register-action-types", "allow-register-listener", "allow-cancel",
        "allow-get-pending", "allow-remove-active", "allow-get-active", "allow-check-permissions",
        "allow-show", "allow-batch", "allow-list-channels", "allow-delete-channel",
        "allow-create-channel", "allow-permission-state"}},
  };
  // Each listed module's default must equal its expected list exactly, order included.
  for (const auto& [key, members] : exact)
    EXPECT_EQ(module(key).default_set->members, members) << key;

  // Spot checks on positions in the core:window default, which lists only a subset of that
  // module's allow entries.
  const Names& window = module("core:window").default_set->members;
  ASSERT_EQ(window.size(), 26u);
  EXPECT_EQ(window[0], "allow-get-all-windows");
  EXPECT_EQ(window[18], "allow-current-monitor");
  EXPECT_EQ(window[19], "allow-primary-monitor");
  EXPECT_EQ(window[20], "allow-monitor-from-point");
  EXPECT_EQ(window[25], "allow-internal-toggle-maximize");
  // State-changing window commands such as show, hide, close and every allow-set- entry are left
  // out of the default.
  for (const char* absent :
       {"allow-toggle-maximize", "allow-start-dragging", "allow-show", "allow-hide", "allow-close"})
    EXPECT_EQ(std::count(window.begin(), window.end(), absent), 0) << absent;
  EXPECT_TRUE(std::none_of(window.begin(), window.end(),
                           [](const std::string& m) { return m.starts_with("allow-set-"); }));

  const Names& notification = module("notification").default_set->members;
  // All 16 notification commands are in its default, from the first listed to the last.
  ASSERT_EQ(notification.size(), 16u);
  EXPECT_EQ(notification.front(), "allow-is-permission-granted");
  EXPECT_EQ(notification.back(), "allow-permission-state");

  // Whole-module defaults: every allow entry once.
  for (const char* key : {"core:event", "core:image", "core:menu", "core:path", "core:resources",
                          "core:tray", "notification"}) {
    // For these modules the default is every allow entry exactly once. The count is half the
    // entries and there are no duplicates; for example, core:menu has 22 members and 44 entries.
    const Names& members = module(key).default_set->members;
    EXPECT_EQ(members.size() * 2, module(key).permissions.size()) << key;
    EXPECT_EQ(std::set<std::string>(members.begin(), members.end()).size(), members.size());
  }
  // Outside fs and core, a default names only allow entries of its own module.
  for (const auto& [key, commands] : kPairRuleModules) {
    (void)commands;
    // Pair-rule modules only. The fs default also names sets such as deny-default, and the core
    // default names other modules' defaults.
    for (const auto& member : module(key).default_set->members) {
      EXPECT_TRUE(member.starts_with("allow-")) << key << " " << member;
      // The member must be an entry in this same module, not elsewhere.
      EXPECT_TRUE(module(key).permissions.contains(member)) << key << " " << member;
    }
  }
}

// In dialog, "ask" and "confirm" resolve to the message command. So five identifiers per side
// cover only three commands.
TEST(PermissionCatalogue, DialogAskAndConfirmAreMessage) {
  const struct {
    const char* id;
    Names allowed;
    Names denied;
  } cases[] = {
      {"allow-ask", {"message"}, {}},     {"allow-confirm", {"message"}, {}},
      {"allow-message", {"message"}, {}}, {"allow-open", {"open"}, {}},
      {"allow-save", {"save"}, {}},       {"deny-ask", {}, {"message"}},
      {"deny-confirm", {}, {"message"}},  {"deny-message", {}, {"message"}},
      {"deny-open", {}, {"open"}},        {"deny-save", {}, {"save"}},
  };
  // The size check rules out any dialog entry beyond the ten listed.
  ASSERT_EQ(module("dialog").permissions.size(), std::size(cases));
  for (const auto& c : cases) {
    EXPECT_EQ(entry("dialog", c.id).commands_allowed, c.allowed) << c.id;
    EXPECT_EQ(entry("dialog", c.id).commands_denied, c.denied) << c.id;
  }
}

// The expansion of a granted set, as module and command.
struct Expanded {
  // Multisets keep a command reached twice as two elements. Comparing size with the deduplicated
  // size therefore detects repeats.
  std::multiset<std::pair<std::string, std::string>> allowed, denied;
  // Sum of the scope values carried by every reached entry.
  std::size_t scope_values = 0;
};

// Expands with an empty module context, so the reference must be fully qualified, as in
// "core:default". EXPECT is used rather than ASSERT because the helper returns a value.
Expanded expand(const std::string& ref) {
  std::vector<desk::ReachedEntry> reached;
  std::string err;
  EXPECT_TRUE(desk::expand_permission(catalogue(), ref, "", &reached, &err)) << err;
  Expanded out;
  for (const auto& r : reached) {
    // Each command is paired with the module of the entry that named it.
    for (const auto& c : r.entry->commands_allowed) out.allowed.insert({r.module, c});
    for (const auto& c : r.entry->commands_denied) out.denied.insert({r.module, c});
    // scope_allowed is optional; only entries that carry scopes add their value count.
    if (r.entry->scope_allowed) out.scope_values += r.entry->scope_allowed->size();
  }
  return out;
}

// 7+4+5+22+8+1+11+4+26 gives 88 allowed commands with no repeated module/command pair. Nothing is
// denied and there are no scope values.
TEST(PermissionCatalogue, CoreDefaultStandsFor88Commands) {
  const Expanded core = expand("core:default");
  EXPECT_EQ(core.allowed.size(), 88u);
  // Equal to the multiset size, so no module/command pair is reached twice.
  EXPECT_EQ(std::set(core.allowed.begin(), core.allowed.end()).size(), 88u);
  EXPECT_TRUE(core.denied.empty());
  EXPECT_EQ(core.scope_values, 0u);
  std::map<std::string, std::size_t> per_module;
  // Counts allowed commands per module to compare with each module's default size.
  for (const auto& [m, c] : core.allowed) ++per_module[m];
  EXPECT_EQ(per_module, (std::map<std::string, std::size_t>{{"core:app", 7},
                                                            {"core:event", 4},
                                                            {"core:image", 5},
                                                            {"core:menu", 22},
                                                            {"core:path", 8},
                                                            {"core:resources", 1},
                                                            {"core:tray", 11},
                                                            {"core:webview", 4},
                                                            {"core:window", 26}}));

  // The last colon splits: "core:resources:default" is core:resources's.
  std::vector<desk::ReachedEntry> reached;
  std::string err;
  // With context "core", the reference splits at its last colon into module "core:resources" and
  // set "default". That set's only member is allow-close.
  ASSERT_TRUE(
      desk::expand_permission(catalogue(), "core:resources:default", "core", &reached, &err));
  ASSERT_EQ(reached.size(), 1u);
  // The reached entry belongs to core:resources, not to the context module "core".
  EXPECT_EQ(reached[0].module, "core:resources");
  EXPECT_EQ(reached[0].entry->identifier, "allow-close");
}

// fs entries come out in identifier order. For example, "create-app-specific-dirs" falls between
// the allow- and deny- runs, and "write-all" lands near the end.
TEST(FsPermissions, EntriesInStoredOrder) {
  // clang-format off
  const Names expected = {
      "allow-copy-file", "allow-create", "allow-exists", "allow-fstat", "allow-ftruncate",
      "allow-lstat", "allow-mkdir", "allow-open", "allow-read", "allow-read-dir", "allow-read-file",
      "allow-read-text-file", "allow-read-text-file-lines", "allow-read-text-file-lines-next",
      "allow-remove", "allow-rename", "allow-seek", "allow-size",
      "allow-start-accessing-security-scoped-resource", "allow-stat",
      "allow-stop-accessing-security-scoped-resource", "allow-truncate", "allow-unwatch",
      "allow-watch", "allow-write", "allow-write-file", "allow-write-text-file",
      "create-app-specific-dirs", "deny-copy-file", "deny-create", "deny-exists", "deny-fstat",
      "deny-ftruncate", "deny-lstat", "deny-mkdir", "deny-open", "deny-read", "deny-read-dir",
      "deny-read-file", "deny-read-text-file", "deny-read-text-file-lines",
      "deny-read-text-file-lines-next", "deny-remove", "deny-rename", "deny-seek", "deny-size",
      "deny-start-accessing-security-scoped-resource", "deny-stat",
      "deny-stop-accessing-security-scoped-resource", "deny-truncate", "deny-unwatch", "deny-watch",
      "deny-webview-data-linux", "deny-webview-data-windows", "deny-write", "deny-write-file",
      "deny-write-text-file", "read-all", "read-app-specific-dirs-recursive", "read-dirs",
      "read-files", "read-meta", "scope", "scope-app", "scope-app-index", "scope-app-recursive",
      "scope-appcache", "scope-appcache-index", "scope-appcache-recursive", "scope-appconfig",
      "scope-appconfig-index", "scope-appconfig-recursive", "scope-appdata", "scope-appdata-index",
      "scope-appdata-recursive", "scope-applocaldata", "scope-applocaldata-index",
      "scope-applocaldata-recursive", "scope-applog", "scope-applog-index",
      "scope-applog-recursive", "scope-audio", "scope-audio-index", "scope-audio-recursive",
      "scope-cache", "scope-cache-index", "scope-cache-recursive", "scope-config",
      "scope-config-index", "scope-config-recursive", "scope-data", "scope-data-index",
      "scope-data-recursive", "scope-desktop", "scope-desktop-index", "scope-desktop-recursive",
      "scope-document", "scope-document-index", "scope-document-recursive", "scope-download",
      "scope-download-index", "scope-download-recursive", "scope-exe", "scope-exe-index",
      "scope-exe-recursive", "scope-font", "scope-font-index", "scope-font-recursive", "scope-home",
      "scope-home-index", "scope-home-recursive", "scope-localdata", "scope-localdata-index",
      "scope-localdata-recursive", "scope-log", "scope-log-index", "scope-log-recursive",
      "scope-picture", "scope-picture-index", "scope-picture-recursive", "scope-public",
      "scope-public-index", "scope-public-recursive", "scope-resource", "scope-resource-index",
      "scope-resource-recursive", "scope-runtime", "scope-runtime-index", "scope-runtime-recursive",
      "scope-temp", "scope-temp-index", "scope-temp-recursive", "scope-template",
      "scope-template-index", "scope-template-recursive", "scope-video", "scope-video-index",
      "scope-video-recursive", "write-all", "write-files"
  };
  // clang-format on
  Names ids;
  // Collects identifiers in map iteration order to compare with the sorted list.
  for (const auto& [id, e] : module("fs").permissions) ids.push_back(id);
  EXPECT_EQ(ids, expected);
}

// The fs module bends the pair rule in several ways. Some allow entries name several commands. The
// create- and read- bundles list scope entry identifiers such as "scope-app-index" among their
// commands. Entries such as deny-webview-data-* and "scope" name nothing at all.
TEST(FsPermissions, CommandEntriesAndTheirExceptions) {
  const struct {
    const char* id;
    Names allowed;
    Names denied;
  } cases[] = {
      {"allow-read-text-file-lines", {"read_text_file_lines", "read_text_file_lines_next"}, {}},
      {"deny-read-text-file-lines", {}, {"read_text_file_lines"}},
      {"allow-read-text-file-lines-next", {"read_text_file_lines_next"}, {}},
      {"allow-write-file", {"write_file", "open", "write"}, {}},
      {"deny-write-file", {}, {"write_file"}},
      {"allow-copy-file", {"copy_file"}, {}},
      {"deny-start-accessing-security-scoped-resource",
       {},
       {"start_accessing_security_scoped_resource"}},
      {"create-app-specific-dirs", {"mkdir", "scope-app-index"}, {}},
      {"read-app-specific-dirs-recursive",
       {"read_dir", "read_file", "read_text_file", "read_text_file_lines",
        "read_text_file_lines_next", "exists", "scope-app-recursive"},
       {}},
      {"read-meta", {"read_dir", "stat", "lstat", "fstat", "exists", "size"}, {}},
      {"write-files",
       {"create", "copy_file", "remove", "rename", "truncate", "ftruncate", "write", "write_file",
        "write_text_file"},
       {}},
      {"deny-webview-data-linux", {}, {}},
      {"deny-webview-data-windows", {}, {}},
      {"scope", {}, {}},
  };
  for (const auto& c : cases) {
    // Each case compares both sides of the entry exactly, order included.
    const PermissionEntry& e = entry("fs", c.id);
    EXPECT_EQ(e.commands_allowed, c.allowed) << c.id;
    EXPECT_EQ(e.commands_denied, c.denied) << c.id;
    // Entries starting with "scope-" carry scope values and are checked in the scope test. "scope"
    // itself lacks the hyphen, so it must have none.
    if (!std::string(c.id).starts_with("scope-")) {
      EXPECT_FALSE(e.scope_allowed) << c.id;
    }
  }

  // Each of the 27 commands is denied once, by the entry named after it.
  std::map<std::string, Names> denied_by;
  // Maps each denied command to every entry that denies it.
  for (const auto& [id, e] : module("fs").permissions)
    for (const auto& command : e.commands_denied) denied_by[command].push_back(id);
  // fs denies 27 distinct commands.
  EXPECT_EQ(denied_by.size(), 27u);
  // Each command must be denied only by the entry named after it.
  for (const auto& [command, ids] : denied_by)
    EXPECT_EQ(ids, Names{"deny-" + hyphenated(command)}) << command;
}

// Returns an entry's scope paths in stored order, or an empty list if it has no scope. Each value
// must be an object whose only key is "path".
Names paths(const PermissionEntry& e) {
  Names out;
  if (!e.scope_allowed) return out;
  for (const auto& value : *e.scope_allowed) {
    EXPECT_EQ(value.size(), 1u) << value;
    // at() throws if a value lacks "path", and get<std::string> throws if the value is not a
    // string.
    out.push_back(value.at("path").get<std::string>());
  }
  return out;
}

TEST(FsPermissions, ScopeEntriesFromTheDirectoryVariables) {
  const struct {
    const char* id;
    Names paths;
  } cases[] = {
      {"scope-app-index", {"$APPCONFIG", "$APPDATA", "$APPLOCALDATA", "$APPCACHE", "$APPLOG"}},
      {"scope-app",
       {"$APPCONFIG", "$APPCONFIG/*", "$APPDATA", "$APPDATA/*", "$APPLOCALDATA", "$APPLOCALDATA/*",
        "$APPCACHE", "$APPCACHE/*", "$APPLOG", "$APPLOG/*"}},
      {"scope-app-recursive",
       {"$APPCONFIG", "$APPCONFIG/**", "$APPDATA", "$APPDATA/**", "$APPLOCALDATA",
        "$APPLOCALDATA/**", "$APPCACHE", "$APPCACHE/**", "$APPLOG", "$APPLOG/**"}},
      {"scope-appcache-index", {"$APPCACHE"}},
      {"scope-applocaldata-recursive", {"$APPLOCALDATA", "$APPLOCALDATA/**"}},
      {"scope-home", {"$HOME", "$HOME/*"}},
      {"scope-exe-index", {"$EXE"}},
      {"scope-video-recursive", {"$VIDEO", "$VIDEO/**"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(paths(entry("fs", c.id)), c.paths) << c.id;
    // Scope entries grant paths only and name no commands on either side.
    EXPECT_TRUE(entry("fs", c.id).commands_allowed.empty()) << c.id;
    EXPECT_TRUE(entry("fs", c.id).commands_denied.empty()) << c.id;
  }

  // Totals taken across every fs entry that carries scope values.
  std::size_t scoped = 0, values = 0;
  for (const auto& [id, e] : module("fs").permissions) {
    if (!e.scope_allowed) continue;
    // Only scope- entries may carry scope values.
    EXPECT_TRUE(id.starts_with("scope-")) << id;
    ++scoped;
    values += paths(e).size();
  }
  // There are 25 directories times 3 entries, giving 75. Values total 24 single directories at
  // 1+2+2 each, plus app at 5+10+10, giving 120+25=145.
  EXPECT_EQ(scoped, 75u);
  EXPECT_EQ(values, 145u);
}

// The fs module publishes 151 sets in identifier order. deny-default is last because every other
// set starts with "allow-".
TEST(FsPermissions, Sets) {
  const auto& sets = module("fs").permission_sets;
  ASSERT_EQ(sets.size(), 151u);
  Names ids;
  for (const auto& [id, set] : sets) ids.push_back(id);
  // The first three set identifiers in order.
  EXPECT_EQ(Names(ids.begin(), ids.begin() + 3),
            (Names{"allow-app-meta", "allow-app-meta-recursive", "allow-app-read"}));
  // The last two set identifiers; deny-default comes after every allow- set.
  EXPECT_EQ(Names(ids.end() - 2, ids.end()),
            (Names{"allow-video-write-recursive", "deny-default"}));

  const struct {
    const char* id;
    Names members;
  } cases[] = {
      {"allow-home-read", {"read-all", "scope-home"}},
      {"allow-home-meta", {"read-meta", "scope-home-index"}},
      {"allow-home-write-recursive", {"write-all", "scope-home-recursive"}},
      {"allow-app-meta-recursive", {"read-meta", "scope-app-recursive"}},
      {"allow-appcache-write", {"write-all", "scope-appcache"}},
      {"deny-default", {"deny-webview-data-linux", "deny-webview-data-windows"}},
  };
  // Each set pairs a read or write bundle entry with one scope entry.
  for (const auto& c : cases) EXPECT_EQ(sets.at(c.id).members, c.members) << c.id;

  // Entries and sets never share a name, so each lookup finds one kind.
  for (const char* id : {"read-app-specific-dirs-recursive", "read-all", "scope-app"})
    EXPECT_FALSE(sets.contains(id)) << id;
  // Set identifiers are never also entry identifiers.
  for (const char* id : {"deny-default", "allow-home-read", "allow-app-meta"})
    EXPECT_FALSE(module("fs").permissions.contains(id)) << id;
  // The read-files entry exists but no set names it.
  for (const auto& [id, set] : sets)
    for (const auto& member : set.members) EXPECT_NE(std::string(member), "read-files") << id;
}

// fs:default expands create-app-specific-dirs (2 names) and read-app-specific-dirs-recursive (7
// names) into 9 allowed names, sorted by the multiset. deny-default's two entries deny nothing.
TEST(FsPermissions, DefaultStandsForNineCommandsAndNoScope) {
  const Expanded fs = expand("fs:default");
  Names commands;
  // Every allowed command must come from the fs module itself.
  for (const auto& [m, c] : fs.allowed) {
    EXPECT_EQ(m, "fs");
    commands.push_back(c);
  }
  // Compared in the multiset's sorted order, not the order the entries list them.
  EXPECT_EQ(commands, (Names{"exists", "mkdir", "read_dir", "read_file", "read_text_file",
                             "read_text_file_lines", "read_text_file_lines_next", "scope-app-index",
                             "scope-app-recursive"}));
  EXPECT_TRUE(fs.denied.empty());
  // The scope identifiers appear only as command names, not as reached entries, so no scope values
  // are counted.
  EXPECT_EQ(fs.scope_values, 0u);
}

// Relies on PermissionCatalogue's operator==. A fresh build from the same bytes must equal the
// cached one.
TEST(PermissionCatalogue, BuildingTwiceGivesTheSameCatalogue) {
  EXPECT_EQ(build_permission_catalogue(
                {reinterpret_cast<const char*>(twk_catalogue_json), twk_catalogue_json_size}),
            catalogue());
}

// Two minimal inputs must build. In the second, "allow-b" comes from the "allow-{dir}" pattern for
// directory b, so a pattern-made set can be a default member.
TEST(PermissionCatalogue, BrokenDataThrows) {
  const std::string fs_rules = R"("directories": ["a", "b"], "directoryGroups": {"a": ["b"]},
      "scopeEntries": {"scope-{dir}": [""]}, "directorySets": {"allow-{dir}": ["scope-{dir}"]})";
  // The smallest module that builds: one command and an empty default.
  ASSERT_NO_THROW(build_permission_catalogue(R"({"m": {"commands": ["x"], "default": []}})"));
  ASSERT_NO_THROW(build_permission_catalogue(R"({"m": {"commands": [], "default": ["allow-b"],
      )" + fs_rules + "}}"));
  // Each text must throw. The cases are a non-object top level, a missing default, a repeated
  // command, a default naming an unknown entry, another module's default, an alias clashing with a
  // command, an entry and set sharing a name, a set named default, a set with an unknown member, a
  // repeated directory, and a non-string command.
  for (const std::string& text : {
           std::string(R"([])"),
           std::string(R"({"m": {"commands": ["x"]}})"),
           std::string(R"({"m": {"commands": ["x", "x"], "default": []}})"),
           std::string(R"({"m": {"commands": ["x"], "default": ["allow-y"]}})"),
           std::string(R"({"m": {"commands": ["x"], "default": ["n:default"]}})"),
           std::string(R"({"m": {"commands": ["ask"], "aliases": {"ask": "x"}, "default": []}})"),
           std::string(R"({"m": {"commands": [], "entries": {"e": []}, "sets": {"e": []},
               "default": []}})"),
           std::string(R"({"m": {"commands": [], "sets": {"default": []}, "default": []}})"),
           std::string(R"({"m": {"commands": [], "sets": {"s": ["t"]}, "default": []}})"),
           std::string(R"({"m": {"commands": [], "default": [], "directories": ["a", "a"],
               "scopeEntries": {"scope-{dir}": [""]}, "directorySets": {}}})"),
           std::string(R"({"m": {"commands": [1], "default": []}})"),
       }) {
    // The failing text is printed with the failure so the case can be found.
    EXPECT_ANY_THROW(build_permission_catalogue(text)) << text;
  }
}

}  // namespace
}  // namespace twk

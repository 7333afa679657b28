/*
 * Checks resolve_capability against a small hand-built catalogue. One test traces a core module's
 * default set and three file permissions into grant keys, origins, window patterns and scopes. The
 * other shows that well-formed options resolve while wrongly typed JSON values throw.
 */
#include "src/context/capability.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace twk {
namespace {

using nlohmann::json;
using Names = std::vector<std::string>;

// Builds an entry from its identifier, commands and optional scope values; resolution reads those
// values as allowed scope, as the $HOME check below confirms.
desk::PermissionEntry entry(const std::string& id, Names allowed, Names denied,
                            std::optional<std::vector<json>> scope = std::nullopt) {
  return {id, std::nullopt, std::move(allowed), std::move(denied), std::move(scope), std::nullopt};
}

// A core module and a plug-in with every kind of entry the resolution
// treats differently.
desk::PermissionCatalogue fixture() {
  desk::PermissionCatalogue catalogue;
  desk::ModuleManifest& win = catalogue.modules["core:win"];
  win.permissions["allow-a"] = entry("allow-a", {"a"}, {});
  win.permissions["allow-ab"] = entry("allow-ab", {"a", "b"}, {});
  win.permissions["deny-c"] = entry("deny-c", {}, {"c"});
  // The default set reaches "a" twice, through allow-a and allow-ab, and denies "c".
  win.default_set = desk::PermissionSet{"default", "", {"allow-a", "allow-ab", "deny-c"}};
  desk::ModuleManifest& files = catalogue.modules["files"];
  // read has a command and a scope, scope-tmp has a scope but no command, and nothing has neither;
  // each takes a different branch of Resolver::add.
  files.permissions["read"] = entry("read", {"read"}, {}, std::vector<json>{{{"path", "$HOME"}}});
  files.permissions["scope-tmp"] =
      entry("scope-tmp", {}, {}, std::vector<json>{{{"path", "/tmp"}}});
  files.permissions["nothing"] = entry("nothing", {}, {});
  return catalogue;
}

TEST(ResolveCapability, EntriesBecomeGrantsDenialsAndScopes) {
  const desk::ResolvedCapability capability = resolve_capability(
      R"({"windows": ["main", "doc-*"], "local": false,
          "remote": ["http://127.0.0.1:*", "http://localhost:*"],
          "permissions": ["core:win:default", "files:read", "files:scope-tmp", "files:nothing"]})",
      fixture());

  Names allowed, denied;
  // The grant maps are ordered, so the keys come out sorted: "plugin:files|read" comes before
  // "plugin:win|a".
  for (const auto& [key, grants] : capability.allowed_grants) allowed.push_back(key);
  for (const auto& [key, grants] : capability.denied_grants) denied.push_back(key);
  // Core modules lose their "core:" prefix; a command reached twice is
  // granted once.
  EXPECT_EQ(allowed, (Names{"plugin:files|read", "plugin:win|a", "plugin:win|b"}));
  EXPECT_EQ(denied, Names{"plugin:win|c"});

  // With "local" false, each key holds only the two remote grants, in the order of "remote";
  // window pattern 1 is "doc-*", which matches "doc-7".
  for (const auto* grants : {&capability.allowed_grants.at("plugin:win|a"),
                             &capability.denied_grants.at("plugin:win|c")}) {
    ASSERT_EQ(grants->size(), 2u);
    EXPECT_EQ((*grants)[0].origin.pattern_text, "http://127.0.0.1:*");
    EXPECT_EQ((*grants)[1].origin.pattern_text, "http://localhost:*");
    for (const auto& grant : *grants) {
      EXPECT_EQ(grant.origin.kind, desk::CallOrigin::Kind::Remote);
      ASSERT_EQ(grant.window_patterns.size(), 2u);
      EXPECT_TRUE(grant.window_patterns[1].matches("doc-7"));
      EXPECT_FALSE(grant.scope_ref.has_value());
    }
  }

  // A scoped entry with commands gets a numbered scope of its own; one
  // without commands scopes its whole module, even with nothing in it.
  ASSERT_EQ(capability.command_scopes.size(), 1u);
  // files:read is the only scoped entry with commands, so it holds the single numbered scope, and
  // each of its grants points at that number.
  const auto& [number, lists] = *capability.command_scopes.begin();
  EXPECT_EQ(lists.allowed, std::vector<json>{json({{"path", "$HOME"}})});
  EXPECT_TRUE(lists.denied.empty());
  for (const auto& grant : capability.allowed_grants.at("plugin:files|read"))
    EXPECT_EQ(grant.scope_ref, number);
  // scope-tmp and nothing both land in the global lists of "files"; only scope-tmp adds a path.
  ASSERT_EQ(capability.global_scopes.size(), 1u);
  EXPECT_EQ(capability.global_scopes.at("files").allowed,
            std::vector<json>{json({{"path", "/tmp"}})});
  EXPECT_FALSE(capability.checks_own_commands);
}

TEST(ResolveCapability, BadPatternsThrow) {
  const std::string permissions = R"("permissions": ["core:win:allow-a"])";
  ASSERT_NO_THROW(resolve_capability(
      R"({"windows": ["main"], "local": true, "remote": [], )" + permissions + "}", fixture()));
  // A number in "remote" and a plain string for "windows" both fail the conversion to a string
  // list, so these throw in the Resolver constructor before any pattern is compiled.
  EXPECT_ANY_THROW(resolve_capability(
      R"({"windows": ["main"], "local": true, "remote": [42], )" + permissions + "}", fixture()));
  EXPECT_ANY_THROW(resolve_capability(
      R"({"windows": "main", "local": true, "remote": [], )" + permissions + "}", fixture()));
}

}  // namespace
}  // namespace twk

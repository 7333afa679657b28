/*
 * Tests reference splitting and expansion against a small catalogue. One module key holds a colon,
 * sets nest and repeat, and two sets form a loop. Together they cover member order, cross-module
 * references, defaults and each error message.
 */
#include "desk/permissions.h"

#include <gtest/gtest.h>

namespace desk {
namespace {

// The holder only counts when the reference has no colon, as in the last two cases.
TEST(PermissionRefTest, SplitsAtTheLastColon) {
  const struct {
    const char* ref;
    const char* holder;
    PermissionRef expected;
  } cases[] = {
      {"core:resources:default", "core", {"core:resources", "default"}},
      {"core:path:allow-join", "fs", {"core:path", "allow-join"}},
      {"fs:default", "core", {"fs", "default"}},
      {"allow-version", "core:app", {"core:app", "allow-version"}},
      {"default", "core:window", {"core:window", "default"}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_permission_ref(c.ref, c.holder), c.expected) << c.ref;
}

// An entry that allows the given commands and sets nothing else.
PermissionEntry allow(const std::string& id, std::vector<std::string> commands) {
  return {id, std::nullopt, std::move(commands), {}, std::nullopt, std::nullopt};
}

// Two modules, one of which has a colon in its key, and sets that reach
// across them.
PermissionCatalogue fixture() {
  PermissionCatalogue catalogue;
  ModuleManifest& a = catalogue.modules["a"];
  a.permissions["allow-x"] = allow("allow-x", {"x"});
  a.permissions["allow-y"] = allow("allow-y", {"y"});
  // pair lists allow-y before allow-x, opposite to the map's order, so the expected output shows
  // that member order is kept.
  a.permission_sets["pair"] = {"pair", "", {"allow-y", "allow-x"}};
  a.permission_sets["twice"] = {"twice", "", {"pair", "pair"}};
  // loop reaches itself through loop-too; expansion reports the error on meeting a:loop again
  // inside itself, after allow-x was already appended.
  a.permission_sets["loop"] = {"loop", "", {"allow-x", "loop-too"}};
  a.permission_sets["loop-too"] = {"loop-too", "", {"loop"}};
  // "a:b:allow-z" splits at its last colon into module "a:b", so a's default reaches across
  // modules.
  a.default_set = PermissionSet{"default", "", {"pair", "a:b:allow-z"}};
  ModuleManifest& ab = catalogue.modules["a:b"];
  ab.permissions["allow-z"] = allow("allow-z", {"z"});
  ab.default_set = PermissionSet{"default", "", {"allow-z"}};
  return catalogue;
}

// Joins module and identifier so the expected results read as short strings.
std::vector<std::string> reached_names(const std::vector<ReachedEntry>& reached) {
  std::vector<std::string> names;
  for (const auto& r : reached) names.push_back(r.module + " " + r.entry->identifier);
  return names;
}

TEST(ExpandPermissionTest, SetsStandForTheirMembersInOrder) {
  const PermissionCatalogue catalogue = fixture();
  const struct {
    const char* ref;
    const char* holder;
    std::vector<std::string> expected;
  } cases[] = {
      {"allow-x", "a", {"a allow-x"}},
      {"a:allow-x", "", {"a allow-x"}},
      {"pair", "a", {"a allow-y", "a allow-x"}},
      // A set reached twice is no loop.
      {"twice", "a", {"a allow-y", "a allow-x", "a allow-y", "a allow-x"}},
      {"a:default", "", {"a allow-y", "a allow-x", "a:b allow-z"}},
      {"a:b:default", "a", {"a:b allow-z"}},
      {"default", "a:b", {"a:b allow-z"}},
  };
  for (const auto& c : cases) {
    std::vector<ReachedEntry> reached;
    std::string err;
    // ASSERT, because a failed expansion leaves nothing to compare; err is printed to show why it
    // failed.
    ASSERT_TRUE(expand_permission(catalogue, c.ref, c.holder, &reached, &err)) << c.ref << err;
    EXPECT_EQ(reached_names(reached), c.expected) << c.ref;
  }
}

// "b:allow-z" fails although "a:b" holds allow-z: module keys are matched whole, never by suffix.
TEST(ExpandPermissionTest, RefusesWhatNamesNothingAndSetsInsideThemselves) {
  const PermissionCatalogue catalogue = fixture();
  const struct {
    const char* ref;
    const char* holder;
    const char* err;
  } cases[] = {
      {"allow-z", "a", "unknown permission a:allow-z"},
      {"b:allow-z", "", "unknown permission b:allow-z"},
      {"allow-x", "", "unknown permission :allow-x"},
      {"nothing:default", "", "unknown permission nothing:default"},
      {"loop", "a", "permission set a:loop contains itself"},
  };
  for (const auto& c : cases) {
    std::vector<ReachedEntry> reached;
    std::string err;
    EXPECT_FALSE(expand_permission(catalogue, c.ref, c.holder, &reached, &err)) << c.ref;
    EXPECT_EQ(err, c.err);
  }
  // A module without a default set has nothing under "default".
  PermissionCatalogue bare;
  // The module exists but has no default set, so "m:default" names nothing.
  bare.modules["m"];
  std::vector<ReachedEntry> reached;
  std::string err;
  EXPECT_FALSE(expand_permission(bare, "m:default", "", &reached, &err));
}

}  // namespace
}  // namespace desk

/*
 * Looks up modules and expands a permission reference recursively. parse_permission_ref splits the
 * reference and the catalogue finds its module. An Expander then walks sets depth first, appending
 * each entry it reaches and tracking the sets still open so it can detect one that contains
 * itself.
 */
#include "desk/permissions.h"

#include <algorithm>

namespace desk {

const ModuleManifest* PermissionCatalogue::find(std::string_view module) const {
  // The map's key is std::string with the default comparator, so the view is copied into a string
  // for the lookup.
  auto it = modules.find(std::string(module));
  return it == modules.end() ? nullptr : &it->second;
}

PermissionRef parse_permission_ref(std::string_view ref, std::string_view holder_module) {
  // The last colon, not the first: "core:resources:default" belongs to
  // "core:resources", and "core" has no entry "resources:default".
  const auto colon = ref.rfind(':');
  // With no colon, "allow-version" held by "core:app" gives module "core:app" and identifier
  // "allow-version".
  if (colon == std::string_view::npos) return {std::string(holder_module), std::string(ref)};
  return {std::string(ref.substr(0, colon)), std::string(ref.substr(colon + 1))};
}

namespace {

// Lives for one expand_permission call; on failure, entries appended before the error stay in out.
struct Expander {
  const PermissionCatalogue& catalogue;
  std::vector<ReachedEntry>* out;
  std::string* err;
  // The sets being expanded, outermost first; a set met again inside
  // itself would never finish.
  std::vector<PermissionRef> open_sets;

  bool expand_set(const PermissionRef& name, const PermissionSet& set) {
    if (std::find(open_sets.begin(), open_sets.end(), name) != open_sets.end()) {
      *err = "permission set " + name.module + ":" + name.identifier + " contains itself";
      return false;
    }
    open_sets.push_back(name);
    for (const std::string& member : set.members)
      if (!expand(member, name.module)) return false;
    // Popped only after all members finish, so a set reached twice one after the other, not
    // nested, is no loop.
    open_sets.pop_back();
    return true;
  }

  bool expand(std::string_view ref, std::string_view holder_module) {
    const PermissionRef name = parse_permission_ref(ref, holder_module);
    const ModuleManifest* manifest = catalogue.find(name.module);
    // A missing module skips every lookup and ends in the unknown-permission error; with an empty
    // holder, "allow-x" reports ":allow-x".
    if (manifest) {
      // "default" is looked up only as the default set; a module without one falls through to the
      // unknown-permission error.
      if (name.identifier == "default") {
        if (manifest->default_set) return expand_set(name, *manifest->default_set);
      } else if (auto it = manifest->permissions.find(name.identifier);
                 it != manifest->permissions.end()) {
        out->push_back({name.module, &it->second});
        return true;
      } else if (auto set = manifest->permission_sets.find(name.identifier);
                 set != manifest->permission_sets.end()) {
        return expand_set(name, set->second);
      }
    }
    *err = "unknown permission " + name.module + ":" + name.identifier;
    return false;
  }
};

}  // namespace

bool expand_permission(const PermissionCatalogue& catalogue, std::string_view ref,
                       std::string_view holder_module, std::vector<ReachedEntry>* out,
                       std::string* err) {
  Expander expander{catalogue, out, err, {}};
  return expander.expand(ref, holder_module);
}

}  // namespace desk

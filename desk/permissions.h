// The permission catalogue: what every command module offers pages, as
// entries that allow or deny its commands and as named sets of them. An
// application grants permissions by naming them; the catalogue is where
// those names are looked up.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace desk {

struct PermissionEntry {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> commands_allowed;
  std::vector<std::string> commands_denied;
  std::optional<std::vector<nlohmann::json>> scope_allowed;
  std::optional<std::vector<nlohmann::json>> scope_denied;
  bool operator==(const PermissionEntry&) const = default;
};

struct PermissionSet {
  std::string identifier;
  std::string description;
  // Permission references, in the order the module publishes them.
  std::vector<std::string> members;
  bool operator==(const PermissionSet&) const = default;
};

struct ModuleManifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, PermissionEntry> permissions;
  std::map<std::string, PermissionSet> permission_sets;  // never holds "default"
  std::optional<nlohmann::json> extra_value;
  bool operator==(const ModuleManifest&) const = default;
};

// Module key ("core:window", "fs") to its manifest, in byte order.
struct PermissionCatalogue {
  std::map<std::string, ModuleManifest> modules;

  // The manifest under `module`, or null.
  const ModuleManifest* find(std::string_view module) const;
  bool operator==(const PermissionCatalogue&) const = default;
};

// A permission reference taken apart. "core:path:default" names identifier
// "default" of module "core:path": module keys may hold colons, identifiers
// never do. A plain identifier belongs to the module that holds the
// reference.
struct PermissionRef {
  std::string module;
  std::string identifier;
  bool operator==(const PermissionRef&) const = default;
};
PermissionRef parse_permission_ref(std::string_view ref, std::string_view holder_module);

// One entry that a reference stands for, with the module that holds it.
struct ReachedEntry {
  std::string module;
  const PermissionEntry* entry;
};

// Expands a reference into the entries it stands for, in member order: an
// entry stands for itself, a set for what its members stand for, and
// "default" for the module's default set. The pointers point into
// `catalogue`. Returns false, with a message in `err`, when a reference
// names nothing or a set contains itself.
bool expand_permission(const PermissionCatalogue& catalogue, std::string_view ref,
                       std::string_view holder_module, std::vector<ReachedEntry>* out,
                       std::string* err);

}  // namespace desk

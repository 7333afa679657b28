#include "src/context/catalogue.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace twk {
namespace {

using nlohmann::json;
using Names = std::vector<std::string>;

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("permission catalogue: " + what);
}

// Commands are words joined by "_", identifiers the same words joined by
// "-".
std::string hyphenated(std::string name) {
  std::replace(name.begin(), name.end(), '_', '-');
  return name;
}

std::string with_dir(std::string text, const std::string& dir) {
  static const std::string placeholder = "{dir}";
  for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder))
    text.replace(at, placeholder.size(), dir);
  return text;
}

// A directory variable's text: "$" and its name in upper case.
std::string variable_text(const std::string& name) {
  std::string text = "$" + name;
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

class ManifestBuilder {
 public:
  ManifestBuilder(const std::string& module, const json& data) : module_(module), data_(data) {}

  desk::ModuleManifest build() {
    manifest_.default_set = desk::PermissionSet{"default", "", data_.at("default").get<Names>()};
    const json& also = optional_object("allowAlso");
    for (const auto& command : data_.at("commands").get<Names>())
      add_pair(hyphenated(command), command, also.value(command, Names{}));
    // Identifiers that name their command by another word.
    for (const auto& [stem, command] : optional_object("aliases").items())
      add_pair(stem, command.get<std::string>(), {});
    for (const auto& [id, commands] : optional_object("entries").items())
      add_entry({id, std::nullopt, commands.get<Names>(), {}, std::nullopt, std::nullopt});
    for (const auto& dir : data_.value("directories", Names{})) add_directory(dir);
    for (const auto& [id, members] : optional_object("sets").items())
      add_set(id, members.get<Names>());
    return std::move(manifest_);
  }

 private:
  // The member `key` of the module's data, or an empty object; a reference
  // into the data, so that iterating it is safe.
  const json& optional_object(const char* key) const {
    static const json empty = json::object();
    auto it = data_.find(key);
    return it == data_.end() ? empty : *it;
  }

  void add_pair(const std::string& stem, const std::string& command, const Names& also_allowed) {
    Names allowed{command};
    allowed.insert(allowed.end(), also_allowed.begin(), also_allowed.end());
    add_entry({"allow-" + stem, std::nullopt, allowed, {}, std::nullopt, std::nullopt});
    add_entry({"deny-" + stem, std::nullopt, {}, {command}, std::nullopt, std::nullopt});
  }

  // Each directory variable gets its scope entries and its sets from the
  // templates; a variable that stands for a group of directories scopes
  // every one of them, in the group's order.
  void add_directory(const std::string& dir) {
    Names texts;
    const json& groups = optional_object("directoryGroups");
    if (groups.contains(dir)) {
      for (const auto& member : groups.at(dir).get<Names>()) texts.push_back(variable_text(member));
    } else {
      texts.push_back(variable_text(dir));
    }
    for (const auto& [id, suffixes] : data_.at("scopeEntries").items()) {
      std::vector<json> scope;
      for (const auto& text : texts)
        for (const auto& suffix : suffixes.get<Names>())
          scope.push_back(json{{"path", text + suffix}});
      add_entry({with_dir(id, dir), std::nullopt, {}, {}, std::move(scope), std::nullopt});
    }
    for (const auto& [id, members] : data_.at("directorySets").items()) {
      Names named;
      for (const auto& member : members.get<Names>()) named.push_back(with_dir(member, dir));
      add_set(with_dir(id, dir), std::move(named));
    }
  }

  void add_entry(desk::PermissionEntry entry) {
    std::string id = entry.identifier;
    if (!manifest_.permissions.emplace(id, std::move(entry)).second) duplicate(id);
  }

  void add_set(const std::string& id, Names members) {
    // "default" always names the default set, so a named set called that
    // could never be reached.
    if (id == "default") duplicate(id);
    desk::PermissionSet set{id, "", std::move(members)};
    if (!manifest_.permission_sets.emplace(id, std::move(set)).second) duplicate(id);
  }

  [[noreturn]] void duplicate(const std::string& id) { fail(module_ + ": " + id + " given twice"); }

  const std::string& module_;
  const json& data_;
  desk::ModuleManifest manifest_;
};

}  // namespace

desk::PermissionCatalogue build_permission_catalogue(std::string_view json_text) {
  const json data = json::parse(json_text);
  if (!data.is_object()) fail("not an object");
  desk::PermissionCatalogue catalogue;
  for (const auto& [module, manifest_data] : data.items())
    catalogue.modules.emplace(module, ManifestBuilder(module, manifest_data).build());

  // A reference that names nothing is a typo in the data: find it now, not
  // when some capability first grants the set.
  for (const auto& [module, manifest] : catalogue.modules) {
    for (const auto& [id, set] : manifest.permission_sets)
      if (manifest.permissions.contains(id)) fail(module + ": " + id + " is an entry and a set");
    std::string err;
    std::vector<desk::ReachedEntry> reached;
    if (!desk::expand_permission(catalogue, "default", module, &reached, &err)) fail(err);
    for (const auto& [id, set] : manifest.permission_sets)
      if (!desk::expand_permission(catalogue, id, module, &reached, &err)) fail(err);
  }
  return catalogue;
}

}  // namespace twk

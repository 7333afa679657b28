/*
 * Turns a capability's JSON into a desk::ResolvedCapability. resolve_capability parses the text
 * and hands the windows, local flag and remote origins to a Resolver. It then expands each named
 * permission through the catalogue and feeds every reached entry to Resolver::add, which fills the
 * grant maps and scope lists of the capability it owns. finish moves that capability out, so it
 * comes last. Malformed JSON, a permission without a module, a failed expansion or an uncompilable
 * pattern all throw.
 */
#include "src/context/capability.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace twk {
namespace {

using nlohmann::json;
using GrantMap = std::map<std::string, std::vector<desk::CommandGrant>>;

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error("capability: " + what); }

// Compiles each window label text in order; the first one that fails to compile throws, naming its
// text.
std::vector<desk::LabelPattern> label_patterns(const std::vector<std::string>& texts) {
  std::vector<desk::LabelPattern> patterns;
  for (const auto& text : texts) {
    auto pattern = desk::LabelPattern::compile(text);
    if (!pattern) fail("bad label pattern " + text);
    patterns.push_back(std::move(*pattern));
  }
  return patterns;
}

// The origin keeps both the compiled pattern and its source text, which later shows up as
// origin.pattern_text.
desk::CallOrigin remote_origin(const std::string& text) {
  auto pattern = desk::UrlPattern::compile(text);
  if (!pattern) fail("bad URL pattern " + text);
  return {desk::CallOrigin::Kind::Remote, std::move(*pattern), text};
}

// Pages call a core module's commands under the module's name without
// "core:" (core:window's commands under "window").
std::string command_key(const std::string& module, const std::string& command) {
  // Example: ("core:window", "close") gives "plugin:window|close" and ("files", "read") gives
  // "plugin:files|read"; only a leading "core:" is removed.
  const std::string_view core = "core:";
  std::string_view name = module;
  if (name.starts_with(core)) name.remove_prefix(core.size());
  return "plugin:" + std::string(name) + "|" + command;
}

class Resolver {
 public:
  // All three members must be present with matching types; a missing key, or a number inside
  // "remote", makes json::at or get throw.
  explicit Resolver(const json& data)
      : windows_(data.at("windows").get<std::vector<std::string>>()),
        local_(data.at("local").get<bool>()),
        remote_(data.at("remote").get<std::vector<std::string>>()) {}

  void add(const desk::ReachedEntry& reached) {
    const desk::PermissionEntry& entry = *reached.entry;
    const bool has_scope = entry.scope_allowed || entry.scope_denied;
    // An entry with neither allowed nor denied commands goes to its module's global lists even
    // when it carries no scope values, which still creates that module's lists.
    if (entry.commands_allowed.empty() && entry.commands_denied.empty()) {
      // Scope that names no command holds for the whole module.
      append_scope(capability_.global_scopes[reached.module], entry);
      return;
    }
    std::optional<std::uint64_t> scope_ref;
    if (has_scope) {
      // Numbers start at 1 and rise by one for each scoped entry with commands, so two such
      // entries never share a scope; unscoped entries leave scope_ref empty.
      scope_ref = next_scope_++;
      append_scope(capability_.command_scopes[*scope_ref], entry);
    }
    for (const auto& command : entry.commands_allowed)
      grant(capability_.allowed_grants, command_key(reached.module, command), scope_ref);
    for (const auto& command : entry.commands_denied)
      grant(capability_.denied_grants, command_key(reached.module, command), scope_ref);
  }

  // After this the Resolver holds a moved-from capability, so no add or second finish may follow.
  desk::ResolvedCapability finish() {
    // The application's own commands never need a grant.
    capability_.checks_own_commands = false;
    return std::move(capability_);
  }

 private:
  static void append_scope(desk::ScopeLists& lists, const desk::PermissionEntry& entry) {
    if (entry.scope_allowed)
      lists.allowed.insert(lists.allowed.end(), entry.scope_allowed->begin(),
                           entry.scope_allowed->end());
    if (entry.scope_denied)
      lists.denied.insert(lists.denied.end(), entry.scope_denied->begin(),
                          entry.scope_denied->end());
  }

  // A command that several permissions reach gets its grants once per
  // scope; each grant compiles its own patterns.
  void grant(GrantMap& grants, const std::string& key, std::optional<std::uint64_t> scope_ref) {
    // Grants are deduplicated by scope_ref alone: allow-a and allow-ab both reach "a" without
    // scope, and the second adds nothing.
    std::vector<desk::CommandGrant>& list = grants[key];
    if (std::any_of(list.begin(), list.end(),
                    [&](const desk::CommandGrant& g) { return g.scope_ref == scope_ref; }))
      return;
    // The local origin, when enabled, comes first, then one grant per remote pattern in listed
    // order; every grant compiles its own copy of the window patterns.
    if (local_) list.push_back({desk::CallOrigin{}, label_patterns(windows_), {}, scope_ref});
    for (const auto& text : remote_)
      list.push_back({remote_origin(text), label_patterns(windows_), {}, scope_ref});
  }

  std::vector<std::string> windows_;
  bool local_;
  std::vector<std::string> remote_;
  std::uint64_t next_scope_ = 1;
  desk::ResolvedCapability capability_;
};

}  // namespace

desk::ResolvedCapability resolve_capability(std::string_view json_text,
                                            const desk::PermissionCatalogue& catalogue) {
  const json data = json::parse(json_text);
  Resolver resolver(data);
  for (const auto& ref : data.at("permissions").get<std::vector<std::string>>()) {
    // A capability belongs to no module, so each permission names its own.
    if (ref.find(':') == std::string::npos) fail("permission without a module: " + ref);
    std::vector<desk::ReachedEntry> reached;
    std::string err;
    // The empty module argument is passed because the reference carries its own module;
    // expand_permission's message becomes the exception text.
    if (!desk::expand_permission(catalogue, ref, "", &reached, &err)) fail(err);
    for (const auto& entry : reached) resolver.add(entry);
  }
  return resolver.finish();
}

}  // namespace twk

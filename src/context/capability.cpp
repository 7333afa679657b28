#include "src/context/capability.h"

#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace twk {
namespace {

using nlohmann::json;

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error("capability: " + what);
}

std::vector<desk::LabelPattern> label_patterns(const std::vector<std::string>& texts) {
  std::vector<desk::LabelPattern> patterns;
  for (const auto& text : texts) {
    auto pattern = desk::LabelPattern::compile(text);
    if (!pattern) fail("bad label pattern " + text);
    patterns.push_back(std::move(*pattern));
  }
  return patterns;
}

desk::CallOrigin remote_origin(const std::string& text) {
  auto pattern = desk::UrlPattern::compile(text);
  if (!pattern) fail("bad URL pattern " + text);
  return {desk::CallOrigin::Kind::Remote, std::move(*pattern), text};
}

}  // namespace

desk::ResolvedCapability resolve_capability(std::string_view json_text) {
  const json data = json::parse(json_text);
  const auto windows = data.at("windows").get<std::vector<std::string>>();
  const bool local = data.at("local").get<bool>();
  const auto remote = data.at("remote").get<std::vector<std::string>>();

  desk::ResolvedCapability capability;
  // Pages send core commands under the module name without "core:", which
  // is how the data lists them; each grant compiles its own patterns.
  for (const auto& [module, commands] : data.at("commands").items()) {
    for (const auto& command : commands) {
      std::string key = "plugin:" + module + "|" + command.get<std::string>();
      std::vector<desk::CommandGrant> grants;
      if (local) grants.push_back({desk::CallOrigin{}, label_patterns(windows), {}, {}});
      for (const auto& text : remote)
        grants.push_back({remote_origin(text), label_patterns(windows), {}, {}});
      if (!capability.allowed_grants.emplace(key, std::move(grants)).second)
        fail("command listed twice: " + key);
    }
  }
  for (const auto& module : data.at("globalScopes"))
    capability.global_scopes.emplace(module.get<std::string>(), desk::ScopeLists{});
  // The application's own commands never need a grant.
  capability.checks_own_commands = false;
  return capability;
}

}  // namespace twk

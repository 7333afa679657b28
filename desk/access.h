// The access decision: which page may call which command. Every call the
// bridge receives goes through check_call before any handler sees it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desk/patterns.h"
#include "desk/permissions.h"

namespace desk {

// Where a call comes from, as the bridge attributes it.
struct CallSource {
  std::string window_label;
  std::string webview_label;
  std::string origin;  // the calling frame's origin, e.g. "http://127.0.0.1:3000"
  // The document of the web view the call was made in (App::document); a
  // call that outlives its document is dropped.
  std::uint64_t document = 0;
  bool operator==(const CallSource&) const = default;
};

// The origin of the application's own pages.
inline constexpr std::string_view kLocalOrigin = "twk://localhost";

struct CallOrigin {
  enum class Kind { Local, Remote };
  Kind kind = Kind::Local;
  std::optional<UrlPattern> url_pattern;  // Remote only
  std::string pattern_text;               // Remote only
  bool operator==(const CallOrigin& o) const {
    return kind == o.kind && pattern_text == o.pattern_text;
  }
};

struct CommandGrant {
  CallOrigin origin;
  std::vector<LabelPattern> window_patterns;
  std::vector<LabelPattern> webview_patterns;
  std::optional<std::uint64_t> scope_ref;
  bool operator==(const CommandGrant&) const = default;
};

struct ScopeLists {
  std::vector<nlohmann::json> allowed;
  std::vector<nlohmann::json> denied;
  bool operator==(const ScopeLists&) const = default;
};

struct ResolvedCapability {
  std::map<std::string, std::vector<CommandGrant>> allowed_grants;
  std::map<std::string, std::vector<CommandGrant>> denied_grants;
  std::map<std::uint64_t, ScopeLists> command_scopes;
  std::map<std::string, ScopeLists> global_scopes;
  bool checks_own_commands = false;
  bool operator==(const ResolvedCapability&) const = default;
};

struct AccessAuthority {
  PermissionCatalogue catalogue;
  ResolvedCapability capability;
  bool operator==(const AccessAuthority&) const = default;
};

// Decides one call. None when the call may go on to its handler; otherwise
// the text the page's call is rejected with.
std::optional<std::string> check_call(const AccessAuthority& authority, const CallSource& source,
                                      std::string_view command);

}  // namespace desk

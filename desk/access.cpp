// The access decision.
//
// Plug-in commands ("plugin:...") are admitted only through a grant under
// their own name, and never when a denied grant admits the caller. The
// application's own commands get a sender check as well: they are answered
// only for callers that some grant of the capability admits (the main
// window, showing the application's own pages or the loopback web server),
// so a page from anywhere else cannot read the disk through them. When the
// capability asks for its own commands to be checked by name, they are
// treated like plug-in commands.
#include "desk/access.h"

namespace desk {

namespace {

bool origin_admits(const CallOrigin& origin, const std::string& source_origin) {
  switch (origin.kind) {
    case CallOrigin::Kind::Local:
      return source_origin == kLocalOrigin;
    case CallOrigin::Kind::Remote:
      // An Origin header has no path; a pattern that spells one out ("/*")
      // still means that origin's pages.
      return origin.url_pattern && (origin.url_pattern->matches(source_origin) ||
                                    origin.url_pattern->matches(source_origin + "/"));
  }
  return false;
}

bool any_matches(const std::vector<LabelPattern>& patterns, const std::string& label) {
  for (const LabelPattern& p : patterns)
    if (p.matches(label)) return true;
  return false;
}

bool grant_admits(const CommandGrant& grant, const CallSource& source) {
  if (!origin_admits(grant.origin, source.origin)) return false;
  return any_matches(grant.window_patterns, source.window_label) ||
         any_matches(grant.webview_patterns, source.webview_label);
}

bool some_grant_admits(const std::map<std::string, std::vector<CommandGrant>>& grants,
                       std::string_view command, const CallSource& source) {
  auto it = grants.find(std::string(command));
  if (it == grants.end()) return false;
  for (const CommandGrant& g : it->second)
    if (grant_admits(g, source)) return true;
  return false;
}

// True when any grant of the capability, under any name, admits the caller.
bool capability_admits(const ResolvedCapability& cap, const CallSource& source) {
  for (const auto& [key, grants] : cap.allowed_grants)
    for (const CommandGrant& g : grants)
      if (grant_admits(g, source)) return true;
  return false;
}

}  // namespace

std::optional<std::string> check_call(const AccessAuthority& authority, const CallSource& source,
                                      std::string_view command) {
  const ResolvedCapability& cap = authority.capability;
  bool by_name = command.starts_with("plugin:") || cap.checks_own_commands;
  bool admitted = !some_grant_admits(cap.denied_grants, command, source) &&
                  (by_name ? some_grant_admits(cap.allowed_grants, command, source)
                           : capability_admits(cap, source));
  if (admitted) return std::nullopt;
  return "Command " + std::string(command) + " not allowed by ACL";
}

}  // namespace desk

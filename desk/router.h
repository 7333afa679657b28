// The routing of a page's call, free of any toolkit: the command name from
// the request's path, the sender check, the arguments, and the hand-off to a
// plug-in, a core module or the application's command handler. The bridge
// only carries requests here and replies back.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desk/access.h"
#include "desk/app.h"
#include "desk/call.h"
#include "desk/plugin.h"

namespace desk {

// The largest body a call may have. The arguments of every command are far
// smaller; a larger body is refused before it is held whole.
inline constexpr std::size_t kMaxCallBody = 16 * 1024 * 1024;

// "Command NAME not found".
std::string not_found_text(std::string_view command);
// The refusal of a call made by a document its web view no longer shows.
std::string stale_call_text(std::string_view command);
// The refusal of a call whose body is larger than kMaxCallBody.
std::string body_too_large_text(std::string_view command);

// The command name from an ipc request's path ("/" + the percent-encoded
// name). None when the path is not of that form or badly encoded. The name
// is bytes as the page sent them: it need not be valid UTF-8.
std::optional<std::string> command_from_path(std::string_view path);

// Reads a call's body as its arguments object. False with `error` set when
// it is not JSON or not an object.
bool parse_call_args(std::string_view body, std::string_view command, nlohmann::json& args,
                     std::string& error);

// True for the origins whose pages may read the answers of admitted calls:
// the application's own pages and pages served from 127.0.0.1.
bool origin_may_read(std::string_view origin);

// The JSON text a call is rejected with: `text` as a JSON string, with any
// ill-formed UTF-8 replaced. Never throws.
std::string reject_text(std::string_view text);

class Router {
 public:
  Router(App& app, const AccessAuthority& access, CommandHandler handler);

  // Adds a plug-in or core module; a later one with a name already taken is
  // ignored.
  void add(Plugin plugin);

  // The sender check, made from the name and the caller alone so that a
  // refused caller's body is never read: none when the call may go on,
  // otherwise the text it is rejected with.
  std::optional<std::string> admit(std::string_view command, const CallSource& source) const;
  // The document web view `webview` shows now: what a call made there is
  // attributed to when it is admitted.
  std::uint64_t document(std::string_view webview) const { return app_.document(webview); }

  // Sends an admitted call where it belongs (the sender is checked again
  // here, so no call reaches a handler unchecked). A call that nobody takes
  // is rejected with not_found_text. A call whose web view has gone on to
  // another document since it was admitted reaches no handler: it is
  // rejected with stale_call_text, which only its own, gone document could
  // have read.
  void route(Call call) const;

 private:
  void dispatch(Call& call) const;
  static void failed(Call& call, const std::string& name, const char* what);

  App& app_;
  const AccessAuthority& access_;
  CommandHandler handler_;
  std::map<std::string, Plugin, std::less<>> plugins_;
};

}  // namespace desk

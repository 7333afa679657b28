// The command bridge between pages and the application: the script every
// frame gets, the `ipc` scheme that carries the calls, and the routing of
// each call through the access decision to a plug-in or the command handler.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "desk/app.h"

namespace desk::gtk {

// The page side: defines the read-only window.__TWK_INTERNALS__.invoke.
extern const char* const kBridgeScript;

// "Command NAME not found".
std::string not_found_text(std::string_view command);

// The command name from an ipc request's path ("/" + the percent-encoded
// name). None when the path is not of that form or badly encoded.
std::optional<std::string> command_from_path(std::string_view path);

// Reads a call's body as its arguments object. False with `error` set when
// it is not JSON or not an object.
bool parse_call_args(std::string_view body, std::string_view command, nlohmann::json& args,
                     std::string& error);

// True for the origins whose pages may read the bridge's answers: the
// application's own pages and pages served from 127.0.0.1.
bool origin_may_read(std::string_view origin);

// Sends one call where it belongs: the access decision first, then a
// plug-in ("plugin:NAME|COMMAND") or the command handler. A call nobody
// takes is rejected with not_found_text.
void route_call(App& app, const AccessAuthority& access, const std::vector<Plugin>& plugins,
                const CommandHandler& handler, Call call);

// What the bridge needs from the application. Main thread only.
class BridgeHost {
 public:
  virtual ~BridgeHost() = default;
  // The label of a web view of this application, or none.
  virtual std::optional<std::string> label_of(WebKitWebView* view) const = 0;
  virtual void dispatch(Call call) = 0;
};

// Shared by the scheme handler and every reply still in flight; `host` is
// cleared when the application goes, after which replies are dropped.
struct BridgeLink {
  BridgeHost* host = nullptr;
  std::thread::id main_thread = std::this_thread::get_id();
};

// Registers the ipc scheme on `context` (CORS-enabled, secure) and adds the
// page script to `content` for every frame at document start.
void install_bridge(WebKitWebContext* context, WebKitUserContentManager* content,
                    std::shared_ptr<BridgeLink> link);

// Answers a scheme request with one complete response. Main thread.
void finish_request(WebKitURISchemeRequest* request, unsigned status, const char* content_type,
                    std::string body, std::string_view allow_origin);

}  // namespace desk::gtk

// The command bridge between pages and the application: the script every
// frame gets and the `ipc` scheme that carries the calls. It only moves
// bytes: a request becomes a Call for the application's Router, and the
// Call's one reply becomes the response.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desk/router.h"

namespace desk::gtk {

// The page side: defines the read-only window.__TWK_INTERNALS__ with
// invoke, callback and uncallback.
extern const char* const kBridgeScript;

// Shared by the scheme handler and every call still in flight; `router` is
// cleared when the application goes, after which replies are dropped.
struct BridgeLink {
  const Router* router = nullptr;
  std::thread::id main_thread = std::this_thread::get_id();
};

// Attributes the calls of `view` to the web view labelled `label` in the
// window labelled `window_label`. Calls from a view without labels are
// refused.
void set_view_labels(WebKitWebView* view, const std::string& window_label,
                     const std::string& label);

// The script that runs callback `id` with `value` in a page of the bridge.
std::string callback_script(std::uint64_t id, const nlohmann::json& value);
// The one script that runs each of `listeners` with its own {event, id,
// payload}; `payload` is JSON text in ASCII, as nlohmann's dump with
// ensure_ascii writes it. The listeners share the one payload value.
std::string listeners_script(std::string_view event, const std::vector<App::Listening>& listeners,
                             std::string_view payload);

// Registers the ipc scheme on `context` (CORS-enabled, secure) and adds the
// page script to `content` for every frame at document start.
void install_bridge(WebKitWebContext* context, WebKitUserContentManager* content,
                    std::shared_ptr<BridgeLink> link);

// Answers a scheme request with one complete response; `allow_origin`, when
// not empty, is the one origin (or "*") whose pages may read it. Main
// thread; never throws.
void finish_request(WebKitURISchemeRequest* request, unsigned status, const char* content_type,
                    std::string body, std::string_view allow_origin);

}  // namespace desk::gtk

/*
 * Builds the webview plugin's four commands over a shared WebViews implementation. Three of them
 * go through about(), which settles on a label and checks it with has() before any query runs,
 * keeping the WebViews rule that queries see only known labels. get_all_webviews takes no label
 * and lists every view the implementation returns. Each handler answers by resolving or rejecting
 * the Call it is given.
 */
#include "desk/modules/webview.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "desk/call.h"

namespace desk::plugins {

namespace {

using json = nlohmann::json;

// The label is the call's optional `label`, else the calling web view's own; a label of the wrong
// type rejects with the decoder's error. `query` gets the Call and resolves or rejects it itself.
template <typename Query>
std::function<void(App&, Call)> about(std::shared_ptr<WebViews> views, Query query) {
  return [views, query](App&, Call call) {
    std::optional<std::string> label;
    std::string error;
    if (!call.decode_optional("label", label, error)) return call.reject(error);
    const std::string& name = label ? *label : call.source().webview_label;
    if (!views->has(name)) return call.reject(unknown_webview_text(name));
    query(*views, name, call);
  };
}

}  // namespace

std::string unknown_webview_text(std::string_view label) {
  // ensure_ascii with the replace handler quotes and escapes the label and replaces invalid UTF-8
  // instead of throwing, so gone prints as "gone".
  return "no web view labelled " + json(std::string(label)).dump(-1, ' ', true,
                                                                json::error_handler_t::replace);
}

Plugin webview_module(std::shared_ptr<WebViews> views) {
  Plugin plugin{"webview", {}};
  plugin.commands["get_all_webviews"] = [views](App&, Call call) {
    json list = json::array();
    for (const WebViewInfo& v : views->all())
      list.push_back({{"label", v.label}, {"windowLabel", v.window_label}});
    call.resolve(list);
  };
  plugin.commands["webview_position"] =
      about(views, [](WebViews& v, std::string_view l, Call& call) {
        call.resolve(to_json(v.position(l)));
      });
  plugin.commands["webview_size"] = about(views, [](WebViews& v, std::string_view l, Call& call) {
    call.resolve(to_json(v.size(l)));
  });
  plugin.commands["internal_toggle_devtools"] =
      about(views, [](WebViews& v, std::string_view l, Call& call) {
        // Checked before toggling, so a refused call never reaches toggle_devtools.
        if (!v.devtools_allowed(l))
          return call.reject("developer tools are not enabled for the web view " +
                             json(std::string(l)).dump(-1, ' ', true,
                                                       json::error_handler_t::replace) +
                             ": its window's configuration does not allow them");
        v.toggle_devtools(l);
        call.resolve(json(nullptr));
      });
  return plugin;
}

}  // namespace desk::plugins

// The `webview` core module: the web views of the windows, where they sit
// in their window and how large they are (physical pixels), and the
// inspector where a window's configuration allows developer tools. The
// module decodes and answers; a toolkit part implements WebViews.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desk/plugin.h"
#include "desk/modules/window.h"

namespace desk::plugins {

struct WebViewInfo {
  std::string label;
  std::string window_label;
};

// Main thread. Queries that take a label are asked only for labels that
// has() knows.
class WebViews {
 public:
  virtual ~WebViews() = default;
  virtual bool has(std::string_view label) = 0;
  virtual std::vector<WebViewInfo> all() = 0;
  // The web view's position in its window.
  virtual PhysicalPosition position(std::string_view label) = 0;
  virtual PhysicalSize size(std::string_view label) = 0;
  // Whether the configuration of the web view's window allows developer
  // tools.
  virtual bool devtools_allowed(std::string_view label) = 0;
  // Opens the inspector, or closes it when it is open.
  virtual void toggle_devtools(std::string_view label) = 0;
};

// "no web view labelled `LABEL`".
std::string unknown_webview_text(std::string_view label);

// The module's four commands over `views`. A call's optional `label` names
// the web view; without it, the caller's own.
Plugin webview_module(std::shared_ptr<WebViews> views);

}  // namespace desk::plugins

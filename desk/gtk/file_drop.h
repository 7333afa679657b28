// Files dragged from elsewhere onto a web view reach its page as the events
// twk://drag-enter, twk://drag-over, twk://drag-drop (with the files' local
// paths and the position, physical pixels within the view) and
// twk://drag-leave, in place of the web engine's own drop handling. Drags
// that start in the page itself stay the engine's.
#pragma once

#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "desk/modules/event.h"

namespace desk::gtk {

void watch_file_drops(WebKitWebView* view, std::string label,
                      std::shared_ptr<plugins::EventBus> bus);

}  // namespace desk::gtk
